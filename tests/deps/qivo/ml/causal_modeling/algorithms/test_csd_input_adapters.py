import io
import os
import pickle

import numpy as np
import pandas as pd
import pytest

import velora_ts_libs.deps.qivo as qivo
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import csd_input_adapters as ca
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters import (
    PADDING_INDEX_MARKER, InputAdapterRawToEncoded, embedder, staticPCAEmbedder,
    timeEquidistantToWindowed as TW, timeStampedToTimeEquidistant as TS)

MIN = TS._min_distance_bucket_assignment_function
CAUSAL = TS._causal_bucket_assignment_function


# ---- templates ---------------------------------------------------------------------------

@pytest.mark.parametrize("cls, methods", [(InputAdapterRawToEncoded, ["fit", "encode", "save", "load"]),
                                          (embedder, ["fit", "transform", "save", "load"])])
def test_templates_are_abstract(cls, methods):
    assert cls.__abstractmethods__ == frozenset(methods)
    with pytest.raises(TypeError, match="abstract"):
        cls()
    partial = type("Partial", (cls,), {m: (lambda self, *a, **k: 1) for m in methods[:-1]})
    with pytest.raises(TypeError):
        partial()
    full = type("Full", (cls,), {m: (lambda self, *a, **k: getattr(super(type(self), self), name)(*a))
                                 for m in methods for name in [m]})
    obj = full(1, 2, key=3)  # the constructor ignores its arguments
    for m in methods:
        with pytest.raises(NotImplementedError):
            getattr(obj, m)()
    assert PADDING_INDEX_MARKER == -1 and ca.QIVO_TIMESTAMP_COLNAME == "timestamps"


# ---- staticPCAEmbedder ---------------------------------------------------------------------

@pytest.fixture
def codes():
    return np.random.default_rng(0).normal(size=(4, 10, 6))


def test_pca_embedder_shapes_and_round_trip(codes, tmp_path, capsys):
    e = staticPCAEmbedder(6, 3)
    assert (e.orig_dim, e.proj_dim, e.pcaobj, e.verbose_prefix) == (6, 3, None, "staticPCAEmbedder")
    out = e.fit(codes)
    assert out.shape == (4, 10, 3)
    assert capsys.readouterr().out == "staticPCAEmbedder (INFO): Generating standardization object.\n"
    np.testing.assert_allclose(e.transform(codes.reshape(40, 6)), out.reshape(40, 3))
    np.testing.assert_allclose(e.transform(codes.tolist()), out)
    fn = str(tmp_path / "pca.pkl")
    e.save(fn)
    d = pickle.load(open(fn, "rb"))
    assert list(d) == ["pcaobj", "stdscaler", "proj_dim", "orig_dim"]
    fresh = staticPCAEmbedder(1, 1, standardize=False, verbose=False)
    fresh.load(fn)
    np.testing.assert_allclose(fresh.transform(codes), out)
    buf = io.BytesIO()
    e.save(buf)
    buf.seek(0)
    other = staticPCAEmbedder(6, 3)
    other.load(buf)
    assert other.proj_dim == 3 and not buf.closed


def test_pca_embedder_without_standardisation(codes, tmp_path, capsys):
    e = staticPCAEmbedder(6, 2, standardize=False)
    e.fit(codes[0])
    assert capsys.readouterr().out == ""
    fn = str(tmp_path / "p.pkl")
    e.save(fn)
    assert pickle.load(open(fn, "rb"))["stdscaler"] is None


def test_pca_embedder_errors(tmp_path):
    class Mine(staticPCAEmbedder):
        pass
    e = Mine(3, 2)
    with pytest.raises(AssertionError):
        e.transform(np.zeros((2, 3)))
    with pytest.raises(RuntimeError, match=r"^Mine \(ERROR\): Need to call fit\(\) before save\(\)$"):
        e.save(str(tmp_path / "x"))
    assert not (tmp_path / "x").exists()
    with pytest.raises(AssertionError):
        e.fit(np.zeros(3))
    with pytest.raises(AssertionError):
        e.fit((1, 2))
    e.fit(np.random.default_rng(1).normal(size=(5, 3)))
    for call in (e.save, e.load):
        with pytest.raises(ValueError, match=r"^Mine \(ERROR\): unsupported handle type <class 'int'>$"):
            call(5)


# ---- re-gridding ---------------------------------------------------------------------------

def user(fn):
    """The same assignment as a user function: takes the general path."""
    return lambda grid, t: fn(grid, t)


PATHS = [pytest.param(lambda f: f, id="native"), pytest.param(user, id="general")]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("assign, drop_n, events, times, positions", [
    (MIN, None, [10, 30, 0, 0, 40, 50], [0, 1, 2, 3, 4, 5], [0, 2, -1, -1, 3, 4]),
    (MIN, 2, [10, 30, 0, 40, 50], [0, 1, 2, 4, 5], [0, 2, -1, 3, 4]),
    (MIN, 1, [10, 30, 40, 50], [0, 1, 4, 5], [0, 2, 3, 4]),
    (CAUSAL, None, [10, 30, 0, 0, 40], [0, 1, 2, 3, 4], [0, 2, -1, -1, 3]),
])
def test_regridding_examples(path, assign, drop_n, events, times, positions, capsys):
    r = TS(1.0, 0, bucket_assignment_func=path(assign), verbose=True)
    ev, t, pos = r.transform(np.array([10, 20, 30, 40, 50]), np.array([0.0, 0.8, 1.1, 4.2, 4.6]),
                             drop_n_consecutive_paddings=drop_n)
    assert ev.tolist() == events and t.tolist() == times and pos.tolist() == positions
    assert ev.dtype == np.int64 and t.dtype == np.float64 and pos.dtype == np.int64
    out = capsys.readouterr().out
    dropped = 1 if assign is MIN else 2
    assert out.endswith(f"timeStampedToTimeEquidistant (INFO): Aligned 5 original objects onto {len(events)} grid "
                        f"points (resolution 1)\n Padded 2 (pads/obj = 0.4000)\n Dropped {dropped} (drops/obj = "
                        f"{dropped / 5:.4f})\n")
    assert out.startswith("\n\n\n")  # the three phases, each too short for progress lines
    if drop_n == 2:
        assert "(INFO): Skipped total 1 frames due to consecutive padding (length=2)\n" in out


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("assign, events, positions", [(MIN, [1, 0, 3, 4], [0, -1, 2, 3]),
                                                       (CAUSAL, [1, 3, 0, 4], [0, 2, -1, 3])])
def test_half_way_rounding(path, assign, events, positions):
    r = TS(1, 0, bucket_assignment_func=path(assign), verbose=False)
    ev, _, pos = r.transform([1, 2, 3, 4], [0.0, 0.5, 1.5, 3.0])
    assert ev.tolist() == events and pos.tolist() == positions


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("drop_n, kept_times", [(None, [0, 1, 2, 3, 4, 5, 6]), (5, [0, 1, 2, 3, 4, 5, 6]),
                                                (4, [0, 1, 2, 3, 4, 6]), (2, [0, 1, 2, 6]), (1, [0, 1, 6])])
def test_padding_runs(path, drop_n, kept_times):
    r = TS(1.0, 0, bucket_assignment_func=path(MIN), verbose=False)
    _, t, _ = r.transform([1, 2, 3], [0.0, 1.0, 6.0], drop_n_consecutive_paddings=drop_n)
    assert t.tolist() == kept_times


@pytest.mark.parametrize("path", PATHS)
def test_vectors_collisions_and_single_events(path):
    r = TS(1.0, [0, 0], bucket_assignment_func=path(MIN), verbose=False)
    assert isinstance(r.padding_object, np.ndarray)
    ev, t, pos = r.transform([[1, 1], [2, 2], [3, 3]], [5.0, 5.0, 5.0])
    assert ev.tolist() == [[1, 1]] and t.tolist() == [5.0] and pos.tolist() == [0]
    ev, t, pos = r.transform([[7, 8]], [2.5])
    assert ev.tolist() == [[7, 8]] and t.tolist() == [2.5] and pos.tolist() == [0]
    ev, _, pos = r.transform(np.array([[1, 2], [3, 4]]), np.array([0.0, 4.2]))
    assert ev.tolist() == [[1, 2], [0, 0], [0, 0], [0, 0], [3, 4]] and pos.tolist() == [0, -1, -1, -1, 1]


def test_scalar_padding_becomes_a_row_for_single_column_events():
    r = TS(1.0, 9.5, verbose=False)
    ev, _, _ = r.transform(np.array([[1], [2]]), np.array([0.0, 2.0]))
    assert ev.tolist() == [[1.0], [9.5], [2.0]] and ev.dtype == np.float64
    assert isinstance(r.padding_object, np.ndarray) and r.padding_object.tolist() == [9.5]
    with pytest.raises(AssertionError):
        r.transform(np.array([1, 2]), np.array([0.0, 1.0]))


@pytest.mark.parametrize("events, stamps, padding, error", [
    ((1, 2), [0.0, 1.0], 0, AssertionError),
    ([1, 2], [0.0], 0, AssertionError),
    ([[1, 2]], [0.0], [0, 0, 0], AssertionError),
    ([[1, 2]], [0.0], None, AttributeError),
    ([1, 2], [0.0, 1.0], [0], AssertionError),
    ([], [], 0, IndexError),
    ([1, 2], [5.0, 1.0], 0, AssertionError),
])
def test_regridding_failures(events, stamps, padding, error):
    with pytest.raises(error):
        TS(1.0, padding, verbose=False).transform(events, stamps)


@pytest.mark.parametrize("drop_n", [0, -3])
def test_drop_n_below_one_is_refused(drop_n):
    with pytest.raises(ValueError, match="at least 1"):
        TS(1.0, 0, verbose=False).transform([1, 2], [0.0, 5.0], drop_n_consecutive_paddings=drop_n)


@pytest.mark.parametrize("path", PATHS)
def test_output_of_padding_only_is_empty(path):
    ev, t, pos = TS(1.0, 0, bucket_assignment_func=path(MIN), verbose=False).transform(
        np.array([0, 0]), np.array([0.0, 3.0]))
    assert ev.shape == t.shape == pos.shape == (0,)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_resolution_zero_and_bad_functions():
    with pytest.raises((OverflowError, ValueError)):
        TS(0.0, 0, verbose=False).transform([1, 2], [0.0, 1.0])
    with pytest.raises(IndexError):
        TS(1.0, 0, bucket_assignment_func=lambda g, t: 99, verbose=False).transform([1, 2], [0.0, 1.0])


def test_progress_lines_from_one_hundred_items(capsys):
    n = 250
    TS(1.0, 0, verbose=True).transform(np.arange(1, n + 1), np.arange(n, dtype=float))
    out = capsys.readouterr().out
    lines = out.split("\r")
    first = [x for x in lines if "Bucket distribution" in x]
    assert first[0] == "timeStampedToTimeEquidistant (INFO): Bucket distribution: 0% "
    assert len(first) == 125 and first[-1].endswith(": 100% ")  # every second item: ceil(100*248/250)
    assert out.count("Candidate reconciliation") == 125 and out.count("Generating output arrays") == 125


def test_native_and_general_paths_agree_on_random_events():
    rng = np.random.default_rng(4)
    t = np.sort(rng.uniform(0, 500, 3000))
    codes = rng.integers(0, 9, (3000, 3))
    for assign in (MIN, CAUSAL):
        fast = TS(0.37, [9, 9, 9], bucket_assignment_func=assign, verbose=False).transform(codes, t, 4)
        slow = TS(0.37, [9, 9, 9], bucket_assignment_func=user(assign), verbose=False).transform(codes, t, 4)
        for a, b in zip(fast, slow):
            np.testing.assert_array_equal(a, b)


def test_native_and_general_paths_agree_on_odd_time_stamps():
    codes = np.arange(8)
    for t in ([0.0, 1.2, np.nan, 2.9, 4.0, np.nan, 6.2, 7.0], [0.0, 0.4, np.inf, 3.0, -np.inf, 5.5, 6.0, 7.0],
              [0.0, np.nan, 0.2, 0.3, 0.4, 0.5, 0.6, 1.0]):
        t = np.array(t)
        for assign in (MIN, CAUSAL):
            fast = TS(1.0, 9, bucket_assignment_func=assign, verbose=False).transform(codes, t)
            slow = TS(1.0, 9, bucket_assignment_func=user(assign), verbose=False).transform(codes, t)
            for a, b in zip(fast, slow):
                np.testing.assert_array_equal(a, b)


def test_engine_series_path():
    frame = pd.DataFrame({"t": [0.0, 0.8, 1.1, 4.2, 4.6], "v": [10.0, 20.0, 30.0, 40.0, 50.0]})
    ts, pos = TS(1.0, 0, bucket_assignment_func=MIN, verbose=False).transform(qivo.time_series(frame, ts_column="t"), None)
    assert isinstance(ts, qivo.data_structures.time_series.TimeSeries.TimeSeries)
    assert pos.tolist() == [0, 2, -1, -1, 3, 4]
    df = ts.to_df()
    assert df.iloc[:, 0].tolist() == [0, 1, 2, 3, 4, 5] and df.iloc[:, 1].tolist() == [10, 30, 0, 0, 40, 50]
    with pytest.raises(AssertionError):
        TS(1.0, 0)._transform_ts(np.zeros(3))


def test_static_helpers():
    assert TS._default_reconciliation_function(1.0, np.array([5, 6, 7]), np.array([0.5, 1.5, 1.2])) == 2
    assert TS._default_reconciliation_function(1.0, [5, 6], np.array([0.5, 1.5])) == 0
    with pytest.raises(AssertionError):
        TS._default_reconciliation_function(1.0, [5], [0.5])
    e, t, i = TS._sort_events_by_time(np.array([1, 2, 3]), np.array([3.0, 1.0, 1.0]))
    assert e.tolist() == [2, 3, 1] and t.tolist() == [1, 1, 3] and i == [1, 2, 0]
    assert TS._is_sorted_ascending([1, 1, 2]) and TS._is_sorted_ascending([]) and not TS._is_sorted_ascending([2, 1])
    r = TS(2.0, 0)
    assert r._bucket_assignment_func is CAUSAL and r.reconciliation_func is TS._default_reconciliation_function


# ---- windowing -----------------------------------------------------------------------------

SEVEN = np.arange(1, 8)


@pytest.mark.parametrize("mode, rows", [
    (TW.PADDING_MODE_NOPADDING, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    (TW.PADDING_MODE_TAILPADDING, [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6], [5, 6, -1], [6, -1, -1]]),
    (TW.PADDING_MODE_HEADPADDING, [[-1, -1, 0], [-1, 0, 1], [0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
    ("tailpadding", [[0, 1, 2], [1, 2, 3], [2, 3, 4], [3, 4, 5], [4, 5, 6]]),
])
def test_window_modes(mode, rows):
    w = TW(3, padding_mode=mode, verbose=False)
    out = w.fit(SEVEN)
    assert w.getOriginalIndexes().tolist() == rows
    idx = np.array(rows)
    assert out.tolist() == np.where(idx < 0, 0, SEVEN[idx]).tolist()
    assert out.dtype == (np.float64 if (idx < 0).any() else SEVEN.dtype)
    assert TW.PADDING_MODE_TAILPADDING == "tailnopadding" and TW.PADDING_INDEX_MARKER == -1


@pytest.mark.parametrize("mode, starts", [(TW.PADDING_MODE_NOPADDING, [0, 2, 4]),
                                          (TW.PADDING_MODE_TAILPADDING, [0, 2, 4, 6])])
def test_window_steps(mode, starts):
    w = TW(3, step=2, padding_mode=mode, verbose=False)
    w.fit(SEVEN)
    assert w.getOriginalIndexes()[:, 0].tolist() == starts


def test_window_length_one_and_vectors():
    w = TW(1, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False)
    assert w.fit(SEVEN).tolist() == [[v] for v in SEVEN]
    x = np.arange(8).reshape(4, 2)
    w = TW(2, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False)
    out = w.fit(x, zeroobj=[9, 9])
    assert out.dtype == np.int64 and out[-1].tolist() == [[6, 7], [9, 9]]


def test_drops_keep_index_rows_aligned(capsys):
    x = np.array([[1, 1], [0, 0], [0, 0], [0, 0], [2, 2]])
    w = TW(2, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=True)
    out = w.fit(x, zeroobj=[0, 0], dropz=True)
    idx = w.getOriginalIndexes()
    assert idx.tolist() == [[0, 1], [3, 4], [4, -1]] and len(out) == len(idx)
    assert capsys.readouterr().out == "timeEquidistantToWindowed (INFO): Dropped 2 (40.0%) windows due to all-pad.\n"
    w.fit(x, zeroobj=[5, 5], dropz=True)
    assert capsys.readouterr().out == "timeEquidistantToWindowed (INFO): Dropped 0 (0.0%) windows due to all-pad.\n"
    w = TW(2, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False)
    w.fit(x, zeroobj=[0, 9], drop_non_head=True)
    assert w.getOriginalIndexes()[:, 0].tolist() == [0, 4]  # only feature 0 is compared
    w.fit(x, zeroobj=[0, 0], drop_non_tail=True)
    assert w.getOriginalIndexes().tolist() == [[3, 4]]
    w.fit(x.astype(float), zeroobj=[0.0, 0.0], dropz=True)
    assert len(w.getOriginalIndexes()) == 3
    stored = w.getOriginalIndexes()
    assert w.getOriginalIndexes() is stored


def test_no_window_fits():
    w = TW(5, verbose=False)
    out = w.fit(np.arange(6).reshape(3, 2))
    assert out.shape == (0, 5, 2) and w.getOriginalIndexes().shape == (0, 5)
    assert w.getOriginalIndexes().dtype == np.int64
    assert TW(3, verbose=False).fit(np.array([])).shape == (0, 3)


def test_windowing_failures():
    w = TW(2, padding_mode=TW.PADDING_MODE_TAILPADDING, verbose=False)
    with pytest.raises(AssertionError):
        w.fit([1, 2, 3])
    with pytest.raises(AssertionError):
        w.fit(np.zeros((3, 2)), zeroobj=[0, 0, 0])
    with pytest.raises(ValueError):
        w.fit(np.zeros((3, 2, 2)))
    with pytest.raises(AssertionError):
        TW(1, verbose=False).fit(np.zeros((3, 2)), drop_non_tail=True)
    with pytest.raises(ValueError):
        TW(2, step=0).fit(SEVEN)
    with pytest.raises(AttributeError):
        TW(2).getOriginalIndexes()
    assert TW(2, step=-1, verbose=False).fit(SEVEN).shape == (0, 2)


def test_window_helpers_and_engine_series():
    w = TW(2, verbose=False)
    d = np.arange(3)
    idx = np.array([[0, -1], [2, 1]])
    assert w._grep_data_by_index(d, idx, zeroobj=np.array(7)).tolist() == [[0, 7], [2, 1]]
    assert idx.tolist() == [[0, -1], [2, 1]]
    assert w._drop_all_zero_windows(np.array([[-1, -1], [0, -1], [-1, -1]])).tolist() == [[0, -1]]
    ts = qivo.time_series(pd.DataFrame({"t": [1, 2, 3], "v": [4.0, 5.0, 6.0]}), ts_column="t")
    assert w.fit(ts).tolist() == [[[4.0], [5.0]], [[5.0], [6.0]]]


class _Hostile:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def test_pca_parameter_file_restores_nothing_but_its_objects(tmp_path):
    marker = tmp_path / "ran"
    fn = tmp_path / "params.pkl"
    fn.write_bytes(pickle.dumps({"pcaobj": _Hostile(marker), "stdscaler": None, "proj_dim": 1, "orig_dim": 1}))
    with pytest.raises(pickle.UnpicklingError, match="posix.system"):
        staticPCAEmbedder(1, 1).load(str(fn))
    assert not marker.exists()
