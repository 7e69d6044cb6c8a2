import math
from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

import velora_ts_libs.deps.qivo as qivo
from velora_ts_libs.deps.qivo.data_structures import Observation
from velora_ts_libs.deps.qivo.data_structures import context as engine_context
from velora_ts_libs.deps.qivo.ml import matrix_profiles as mp


# ---- forwarding, against a recording engine ----------------------------------------------

class Pair:
    def __init__(self, left, right):
        self._l, self._r = left, right

    def left(self):
        return iter(self._l)

    def right(self):
        return iter(self._r)


class EngineObservation:
    def __init__(self, tick, value):
        self.tick, self.value = tick, value

    def getTimeTick(self):
        return self.tick

    def getValue(self):
        return self.value


class Recorder:
    """A context whose engine entries record their calls and answer with fixed results."""

    def __init__(self, answer=None):
        self.calls = []
        self.answer = answer if answer is not None else Pair([1.0, 2.0], [3, 4])
        entry = SimpleNamespace(MatrixProfiles=self._entry("MatrixProfiles"),
                                PythonConnector=self._entry("PythonConnector"))
        self.packages = SimpleNamespace(time_series=SimpleNamespace(ml=SimpleNamespace(matrix_profile=entry)))
        self.java_bridge = SimpleNamespace(convert_to_java_list=self._record("convert_to_java_list",
                                                                             lambda *a: ("J", a[-1])))

    def _record(self, name, result):
        def call(*args):
            self.calls.append((name, args))
            return result(*args)
        return call

    def _entry(self, owner):
        names = ["stamp", "stomp", "scrimpPlusPlus", "discords", "motifs", "fluss"]
        return SimpleNamespace(**{n: self._record(f"{owner}.{n}", lambda *a: self.answer) for n in names})


@pytest.fixture
def recorder():
    ctx = Recorder()
    return ctx, SimpleNamespace(_tsc=ctx, _j_ts="JTS")


@pytest.mark.parametrize("kwargs, expected", [
    ({}, ("JTS", 8, 0.2)),
    ({"sampling": 0.5}, ("JTS", 8, 0.5)),
    ({"num_threads": 0}, ("JTS", 8, None, 0.2, 0)),
    ({"sampling": 0.3, "num_threads": 4}, ("JTS", 8, None, 0.3, 4)),
])
def test_stamp_call_forms(recorder, kwargs, expected):
    ctx, ts = recorder
    assert mp.stamp(ts, 8, **kwargs) == ([1.0, 2.0], [3, 4])
    assert ctx.calls == [("MatrixProfiles.stamp", expected)]


def test_stomp_and_scrimp_forward_and_return_lists(recorder):
    ctx, ts = recorder
    out = mp.stomp(ts, 5)
    assert out == ([1.0, 2.0], [3, 4]) and isinstance(out, tuple) and isinstance(out[0], list)
    mp.scrimp_plus_plus(ts, 5)
    mp.scrimp_plus_plus(ts, 5, 0.5, 10)
    assert ctx.calls == [("MatrixProfiles.stomp", ("JTS", 5)),
                         ("MatrixProfiles.scrimpPlusPlus", ("JTS", 5, 0.25, -1)),
                         ("MatrixProfiles.scrimpPlusPlus", ("JTS", 5, 0.5, 10))]


def test_defaults_keep_their_kinds():
    import inspect
    d = {name: {k: p.default for k, p in inspect.signature(getattr(mp, name)).parameters.items()
                if p.default is not inspect.Parameter.empty}
         for name in ("stamp", "scrimp_plus_plus", "motifs", "fluss")}
    assert d == {"stamp": {"sampling": 0.2, "num_threads": None},
                 "scrimp_plus_plus": {"relative_step_size": 0.25, "runtime": -1},
                 "motifs": {"max_motifs": 3, "radius": 2.0, "n_neighbors": -1, "exclusion_zone": -1.0},
                 "fluss": {"m": -1}}
    assert type(d["scrimp_plus_plus"]["runtime"]) is int and type(d["motifs"]["exclusion_zone"]) is float


def test_empty_engine_pair_gives_two_empty_lists(recorder):
    ctx, ts = recorder
    ctx.answer = Pair([], [])
    assert mp.stomp(ts, 5) == ([], [])
    assert mp.__py_result(Pair((x for x in [1]), iter([2]))) == ([1], [2])


def test_discords_wrap_engine_observations(recorder):
    ctx, ts = recorder
    ctx.answer = [EngineObservation(10, 2.5), EngineObservation(30, 1.5)]
    out = mp.discords(ts, [0.1, 0.2], 4, 2)
    assert ctx.calls == [("convert_to_java_list", (ctx, [0.1, 0.2])),
                         ("PythonConnector.discords", ("JTS", ("J", [0.1, 0.2]), 4, 2))]
    assert all(type(o) is Observation and o._tsc is ctx for o in out)
    assert [(o.getTimeTick(), o.getValue()) for o in out] == [(10, 2.5), (30, 1.5)]
    ctx.answer = []
    assert mp.discords(ts, [], 1, 1) == []


def test_motifs_take_any_indexable_pair(recorder):
    ctx, ts = recorder
    ctx.answer = Pair([iter([1, 2]), []], [0.5, 0.7])
    profile = mp.stamp(ts, 4)
    ctx.calls.clear()
    out = mp.motifs(ts, profile, 2, 1.5, 3, 2.0)
    assert out == ([[1, 2], []], [0.5, 0.7])
    assert ctx.calls == [("convert_to_java_list", (ctx, profile[0])),
                         ("convert_to_java_list", (ctx, profile[1])),
                         ("PythonConnector.motifs", ("JTS", ("J", profile[0]), ("J", profile[1]), 2, 1.5, 3, 2.0))]


def test_fluss_reaches_the_engine_without_a_series(monkeypatch):
    ctx = Recorder(answer=[0.5, 1.0])
    monkeypatch.setattr(engine_context, "get_or_create", lambda: ctx)
    assert mp.fluss([3, 2, 1], 2) == [0.5, 1.0]
    assert ctx.calls == [("convert_to_java_list", ([3, 2, 1],)), ("PythonConnector.fluss", (("J", [3, 2, 1]), 2))]


# ---- the engine's matrix profiles ---------------------------------------------------------

def naive_profile(T, m):
    """All-pairs z-normalised distances, stumpy's conventions, smallest index on ties."""
    l = len(T) - m + 1
    S = np.lib.stride_tricks.sliding_window_view(T, m)
    flat = S.max(axis=1) == S.min(axis=1)
    Z = (S - S.mean(axis=1, keepdims=True)) / np.where(flat, 1, S.std(axis=1))[:, None]
    D = np.sqrt(np.maximum(((Z[:, None, :] - Z[None, :, :]) ** 2).sum(-1), 0))
    D[flat[:, None] & flat[None, :]] = 0
    D[flat[:, None] ^ flat[None, :]] = math.sqrt(m)
    excl = math.ceil(m / 4)
    i = np.arange(l)
    D[np.abs(i[:, None] - i[None, :]) <= excl] = np.inf
    return D.min(axis=1), D


def series(values, step=1000):
    return qivo.time_series(pd.DataFrame({"t": np.arange(len(values)) * step, "v": values}), ts_column="t")


@pytest.fixture(scope="module")
def walk():
    rng = np.random.default_rng(3)
    T = np.cumsum(rng.standard_normal(400)) + 200
    T[150:190] = T[150]  # a flat stretch: constant subsequences
    return T


@pytest.mark.parametrize("m", [3, 16, 40])
def test_profiles_equal_the_naive_reference(walk, m):
    want, D = naive_profile(walk, m)
    ts = series(walk)
    results = {"stomp": mp.stomp(ts, m), "scrimp": mp.scrimp_plus_plus(ts, m),
               "stamp": mp.stamp(ts, m, 1.0), "stamp5": mp.stamp(ts, m, 1.0, 3)}
    for name, (P, I) in results.items():
        np.testing.assert_allclose(P, want, atol=1e-6, err_msg=name)
        # every index names a neighbour at the reported distance
        np.testing.assert_allclose(D[np.arange(len(I)), I], P, atol=1e-6, err_msg=name)


def test_partial_stamp_reports_true_neighbour_distances(walk):
    want, D = naive_profile(walk, 20)
    P, I = mp.stamp(series(walk), 20, 0.1, 2)
    P, I = np.array(P), np.array(I)
    seen = I >= 0
    assert seen.any() and np.all(P[seen] >= want[seen] - 1e-9)
    np.testing.assert_allclose(D[np.flatnonzero(seen), I[seen]], P[seen], atol=1e-6)
    assert np.all(np.isinf(P[~seen]))


def test_short_runtime_still_gives_true_distances():
    rng = np.random.default_rng(5)
    T = np.cumsum(rng.standard_normal(3000))
    P, I = mp.scrimp_plus_plus(series(T), 50, 0.25, 1e-4)
    ok = np.array(I) >= 0
    exact = np.array(mp.stomp(series(T), 50)[0])
    assert np.all(np.array(P)[ok] >= exact[ok] - 1e-9)


def test_planted_motif_is_the_first_group():
    rng = np.random.default_rng(11)
    T = rng.standard_normal(1000)
    shape = 4 * np.sin(np.linspace(0, 3 * np.pi, 30) ** 1.5)
    for at in (100, 450, 800):
        T[at:at + 30] = shape + 0.01 * rng.standard_normal(30)
    ts = series(T)
    P, I = mp.stomp(ts, 30)
    groups, dists = mp.motifs(ts, (P, I), max_motifs=2, radius=3.0)
    assert sorted(groups[0]) == [100, 450, 800] and dists[0] == pytest.approx(min(P))
    assert len(groups) == 2 and not set(groups[1]) & set(groups[0])
    assert len(mp.motifs(ts, (P, I), max_motifs=1, radius=3.0, n_neighbors=0)[0][0]) == 2


def test_planted_discord_and_regime_change():
    rng = np.random.default_rng(12)
    t = np.arange(1200)
    T = np.where(t < 600, np.sin(2 * np.pi * t / 40), 0.6 * np.sin(2 * np.pi * t / 17) ** 3)
    T = T + 0.02 * rng.standard_normal(t.size)
    T[300:312] += 1.5 * rng.standard_normal(12)  # a burst of noise: the discord
    ts = series(T)
    m = 40
    P, I = mp.stomp(ts, m)
    first, second = mp.discords(ts, P, m, 2)
    assert 260_000 <= first.getTimeTick() <= 312_000 and first.getValue() == pytest.approx(max(P))
    assert abs(second.getTimeTick() - first.getTimeTick()) > m * 1000
    cac = np.array(mp.fluss(I, m))
    assert cac.min() >= 0 and cac.max() <= 1 and np.all(cac[:5 * m] == 1) and np.all(cac[-5 * m:] == 1)
    assert abs(int(np.argmin(cac)) - 600) <= 40


@pytest.mark.parametrize("values, m, error", [
    (np.r_[np.arange(10.0), np.nan], 4, "NaN"),
    (np.r_[np.arange(10.0), np.inf], 4, "NaN"),
    (np.arange(10.0), 2, "m=2"),
    (np.arange(10.0), 11, "m=11"),
])
def test_bad_input_raises_value_error(values, m, error):
    with pytest.raises(ValueError, match=error):
        mp.stomp(series(values), m)


def test_engine_refuses_bad_settings():
    ts = series(np.sin(np.arange(50.0)))
    with pytest.raises(ValueError):
        mp.stamp(ts, 5, 0.0)
    with pytest.raises(ValueError):
        mp.scrimp_plus_plus(ts, 5, 0.0)
    two = qivo.time_series(pd.DataFrame({"a": [1.0] * 10, "b": [2.0] * 10}))
    with pytest.raises(ValueError, match="one value column"):
        mp.stomp(two, 3)
    P, I = mp.stomp(ts, 5)
    with pytest.raises(ValueError):
        mp.motifs(ts, (P[:-1], I))


@pytest.mark.parametrize("call", [
    lambda ts: mp.stomp(ts, 4),
    lambda ts: mp.stamp(ts, 4),
    lambda ts: mp.scrimp_plus_plus(ts, 4),
    lambda ts: mp.discords(ts, [0.0] * 7, 1, 1),
    lambda ts: mp.motifs(ts, ([0.0] * 7, [0] * 7)),
])
@pytest.mark.parametrize("values", [np.arange(10.0), list(range(10)), pd.Series(np.arange(10.0))])
def test_a_plain_sequence_is_told_how_to_build_a_series(call, values):
    with pytest.raises(TypeError, match=r"^ts must be an engine time series, not \w+: build one .*time_series\("):
        call(values)


@pytest.mark.parametrize("call", [mp.stomp, mp.stamp, mp.scrimp_plus_plus])
def test_a_window_length_that_is_not_an_integer_names_m(call):
    ts = series(np.sin(np.arange(50.0)))
    with pytest.raises(TypeError, match="^m must be an integer, got float$"):
        call(ts, 2.5)
    assert len(call(ts, np.int64(5))[0]) == 46  # a numpy integer is an integer
