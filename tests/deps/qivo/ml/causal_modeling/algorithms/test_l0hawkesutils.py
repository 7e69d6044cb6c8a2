import builtins
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

from velora_ts_libs.deps.qivo.exceptions import TSError  # noqa: E402
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import l0hawkesutils as U  # noqa: E402


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


# ---- time-difference labels ------------------------------------------------------------

@pytest.mark.parametrize("dt, unit, label", [
    (62.3, "s", "1m"), (89, "s", "1m"), (90, "s", "2m"), (150, "s", "2m"), (58.5, "s", "58s"),
    (59.5, "s", "60s"), (59.6, "s", "60s"), (3.7, "", "4"), (-5, "m", "-5m"), (-5, "s", "-5s"),
    (1.9e9, "ns", "1s"), (999.6, "ns", "1000ns"), (59999, "ms", "59s"), (1500, "ms", "1s"),
    (999.6e3, "us", "1000ms"), (7200, "s", "2h"), (3 * 86400, "s", "3D"), (365 * 86400, "s", "365D"),
    (100, "m", "2h"), (1440, "m", "1D"), (23.6, "h", "24h"), (8760, "h", "1y"), (729.4, "D", "729D"),
    (730, "D", "2y"), (np.float64(62.3), "s", "1m"), (5e4, "us", "50ms"), (2e6, "ns", "2ms"),
])
def test_rounded_time_label(dt, unit, label):
    assert U.rounded_time_label(dt, unit) == label


@pytest.mark.parametrize("dt, expected", [(3599.9, (60, "m")), (86400 - 1, (24, "h")), (59.4, (59, "s")),
                                          (np.float64(90000.0), (1, "D"))])
def test_rounded_time_label_second(dt, expected):
    value, unit = U.rounded_time_label_second(dt)
    assert (value, unit) == expected and type(value) is int


@pytest.mark.parametrize("dt, unit, error", [(5, "M", ValueError), (5, None, ValueError),
                                             (float("nan"), "s", ValueError), (float("nan"), "", ValueError),
                                             (float("inf"), "", OverflowError)])
def test_rounded_time_label_failures(dt, unit, error):
    with pytest.raises(error):
        U.rounded_time_label(dt, unit)


# ---- triggering-probability chart ---------------------------------------------------------

def chart_inputs(N=30, Nh=10):
    rng = np.random.default_rng(0)
    t = np.cumsum(rng.exponential(10.0, N + 1))
    types = np.array([f"host-x-{'abc'[i % 3]}" for i in range(N + 1)])
    qhist = np.full((N + 1, Nh), np.nan)
    qself = np.full(N + 1, np.nan)
    for n in range(1, N + 1):
        h = min(n, Nh)
        w = rng.uniform(0.0, 1.0, h + 1)
        w /= w.sum()
        qhist[n, :h], qself[n] = w[:h], w[h]
    return qself, qhist, t, types


def test_chart_contents(capsys):
    qself, qhist, t, types = chart_inputs()
    fig, ax = U.show_causal_triggers_of(20, qself, qhist, t, types)
    assert capsys.readouterr().out == "num_bars has been adjusted to Nh=10\n"
    heights = [p.get_height() for p in ax.patches]
    np.testing.assert_allclose(heights, list(qhist[20]) + [qself[20]])
    colors = [p.get_facecolor() for p in ax.patches]
    assert colors[-1] == matplotlib.colors.to_rgba("red") and colors[0] == matplotlib.colors.to_rgba("black")
    ticks = [x.get_text() for x in ax.get_xticklabels()]
    assert ticks == list(types[10:21]) and ax.get_xticklabels()[-1].get_color() == "red"
    assert ax.get_title() == f"n=20 (type:{types[20]}) t[n]={t[20]:.1f}"
    assert ax.get_ylim() == pytest.approx((0, max(heights) * 1.15))
    labels = ax.texts
    assert 1 <= len(labels) <= 5
    order = np.argsort(-np.array(heights))[:5]
    expected = [k for k in order if k != 10 and heights[k] > 0.01]
    assert [a.get_text() for a in labels] == [str(int(np.round(t[20] - t[10 + k]))) for k in expected]


def test_chart_first_event_and_options(capsys):
    qself, qhist, t, types = chart_inputs()
    fig, ax = U.show_causal_triggers_of(1, qself, qhist, t, types, num_bars=11, short_event_type=True)
    assert capsys.readouterr().out == ""
    assert len(ax.patches) == 2 and [x.get_text() for x in ax.get_xticklabels()] == ["a", "b"]
    assert ax.get_title().startswith("n=1 (type:host-x-b)")
    fig, ax = U.show_causal_triggers_of(25, qself, qhist, t, types, num_bars=1)
    assert len(ax.patches) == 1 and len(ax.texts) == 0
    fig, ax = U.show_causal_triggers_of(25, qself, qhist, t, types, num_bars_annotated=0)
    assert len(ax.texts) == 0
    fig, ax = U.show_causal_triggers_of(25, qself, qhist, t, types, threshold_probability=1.0)
    assert len(ax.texts) == 0


def test_chart_dates_in_title():
    qself, qhist, _, types = chart_inputs(N=3, Nh=2)
    t = np.array([18259.0, 18260.0, 18261.0, 18262.0])
    fig, ax = U.show_causal_triggers_of(3, qself, qhist, t, types, time_unit="D", num_bars=3)
    assert ax.get_title().endswith("t[n]=2020-01-01 00:00:00")
    assert all(a.get_text().endswith("D") for a in ax.texts)


@pytest.mark.parametrize("n", [0, 31])
def test_chart_invalid_n(n):
    qself, qhist, t, types = chart_inputs()
    with pytest.raises(TSError) as e:
        U.show_causal_triggers_of(n, qself, qhist, t, types, num_bars=5)
    assert e.value.args == (f"n={n} is invalid. Must be in [1,N].",)


def test_chart_size_and_unit_errors():
    qself, qhist, t, types = chart_inputs()
    with pytest.raises(TSError, match="qself or qhist size inconsistent with timestamps"):
        U.show_causal_triggers_of(3, qself[:-1], qhist, t, types, num_bars=5)
    with pytest.raises(TSError, match="invalid time_unit"):
        U.show_causal_triggers_of(3, qself, qhist, t, types, time_unit=5, num_bars=5)
    with pytest.raises(TypeError):
        U.show_causal_triggers_of(3, qself, qhist, t)


def test_missing_matplotlib_prints_hint(monkeypatch, capsys):
    real_import = builtins.__import__

    def fake_import(name, *args, **kwargs):
        if name.startswith("matplotlib"):
            raise ImportError("No module named 'matplotlib'")
        return real_import(name, *args, **kwargs)

    qself, qhist, t, types = chart_inputs()
    monkeypatch.setattr(builtins, "__import__", fake_import)
    for mod in [m for m in sys.modules if m.startswith("matplotlib")]:
        monkeypatch.delitem(sys.modules, mod)
    with pytest.raises(ImportError):
        U.show_causal_triggers_of(3, qself, qhist, t, types, num_bars=5)
    assert "Install by running:\npip install matplotlib" in capsys.readouterr().out


# ---- model figures -------------------------------------------------------------------------------

def result(D=3, n_iter=50):
    rng = np.random.default_rng(1)
    A = rng.uniform(0, 1, (D, D))
    loglik = list(np.linspace(-100, -50, n_iter))
    loglik[5] = 0.0  # the title shows the last entry, not the largest
    return {"event_list": np.array(["a-b-first", "second", "c-third"][:D]),
            "learned_params": {"mu": rng.uniform(0, 1, D), "beta": rng.uniform(0, 1, D), "A": A,
                               "loglik": loglik, "qself": None}}


def test_show_model_figures():
    r = result()
    A_before = r["learned_params"]["A"].copy()
    out = U.show_model(r)
    assert list(out) == ["loglik", "beta_mu", "A"] and all(list(v) == ["fig", "ax"] for v in out.values())
    ax = out["loglik"]["ax"]
    assert ax.get_title() == "log-likelihood (maximum={:.7g})".format(-50.0)
    x, _ = ax.get_lines()[0].get_data()
    assert list(x) == list(range(11, 51)) and ax.get_xlabel() == "Number of MM iterations"
    bax = out["beta_mu"]["ax"]
    assert len(bax) == 2 and bax[0].get_title() == "beta" and bax[1].get_title() == "mu"
    assert [t.get_text() for t in bax[0].get_yticklabels()] == ["c-third", "second", "a-b-first"]
    assert out["A"]["ax"].get_title() == "A "
    mesh = out["A"]["ax"].collections[0].get_array().reshape(3, 3)
    assert np.all(np.diag(mesh) == 0)
    np.testing.assert_array_equal(r["learned_params"]["A"], A_before)


def test_show_model_options():
    r = result(n_iter=8)
    out = U.show_model(r, note=" run1", show_diagonal=True, shorten_mode=1)
    assert out["A"]["ax"].get_title() == "A  run1"
    assert out["loglik"]["ax"].get_title().endswith(") run1")
    assert len(out["loglik"]["ax"].get_lines()[0].get_xdata()) == 0
    mesh = out["A"]["ax"].collections[0].get_array().reshape(3, 3)
    np.testing.assert_allclose(np.diag(mesh), np.diag(r["learned_params"]["A"]))
    assert [t.get_text() for t in out["A"]["ax"].get_xticklabels()] == ["first", "second", "third"]
    r2 = {"event_list": np.array([3, 1]), "learned_params": {**result(2)["learned_params"]}}
    out = U.show_model(r2, shorten_mode=True)
    assert [t.get_text() for t in out["beta_mu"]["ax"][0].get_yticklabels()] == ["1", "3"]


@pytest.mark.parametrize("res, mode, message", [
    ({"event_list": []}, 0, "event_list or learned_params not found"),
    ({"learned_params": {}}, 7, "event_list or learned_params not found"),
    ({"event_list": [], "learned_params": {"mu": 1, "beta": 1, "A": 1}}, 0, "mu/beta/loglik/A not found"),
])
def test_show_model_key_errors(res, mode, message):
    with pytest.raises(TSError) as e:
        U.show_model(res, shorten_mode=mode)
    assert e.value.args == (message,)


@pytest.mark.parametrize("mode", [2, "1"])
def test_show_model_invalid_mode(mode):
    n_before = len(plt.get_fignums())
    with pytest.raises(TSError):
        U.show_model(result(), shorten_mode=mode)
    assert len(plt.get_fignums()) == n_before


# ---- event raster ---------------------------------------------------------------------------

def test_event_raster():
    t = np.array([3.0, 1.0, 2.0, 5.0])
    types = np.array(["b", "a", "c", "a"])
    event_list, mod, fig, axes = U.show_multivariate_points(t, types)
    assert list(event_list) == ["a", "b", "c"] and mod is plt and len(axes) == 3
    assert isinstance(axes, np.ndarray)
    np.testing.assert_array_equal(axes[0].collections[0].get_offsets()[:, 0], [1.0, 5.0])
    np.testing.assert_array_equal(axes[2].collections[0].get_offsets()[:, 0], [2.0])
    assert all(not ax.axison for ax in axes)
    assert tuple(fig.get_size_inches()) == (12, 2)
    sc = axes[1].collections[0]
    assert sc.get_sizes()[0] == 100 and sc.get_alpha() == 0.5
    _, _, fig, axes = U.show_multivariate_points(t, np.array(["x"] * 4), figsize=(4, 1))
    assert isinstance(axes, list) and len(axes) == 1


def test_module_loads_without_plotting_imports():
    code = ("import sys; import velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.l0hawkesutils as m; "
            "print(any(k.split('.')[0] in ('numpy', 'pandas', 'matplotlib', 'seaborn') for k in sys.modules)); "
            "print(m.__doc__ == '\\nL0 Hawkes algorithm utility routines\\n')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "True"]
