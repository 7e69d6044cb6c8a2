import inspect
import multiprocessing
import pickle
import random

import numpy as np
import pandas as pd
import pytest
from joblib import Parallel, delayed
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import velora_ts_libs.qarn.transformers.preprocessing.ts_transformer as tt
from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import function_map

FIXED = {
    "WaveletFeatures": (["wavelet_feature_haar"], None),
    "FFTFeatures": (["fft_coefficient_real"], None),
    "SummaryStatistics": (None, ["mean", "max", "min", "median", "sum", "std", "var"]),
    "AdvancedSummaryStatistics": (tt.FUNC_LIST_ASS, None),
    "HigherOrderStatistics": (["quantile_25", "quantile_75", "quantile_range"], ["sum", "skew", "kurt"]),
    "TimeSeriesFeatureUnion": (tt.FUNC_LIST_UNION, tt.PD_FUNC_LIST_UNION),
}


def data(rows=40, cols=3, seed=0, constant_col=None):
    X = np.random.default_rng(seed).standard_normal((rows, cols)) * 3 + 1
    if constant_col is not None:
        X[:, constant_col] = 0.1
    return X


def reference_rows(X, fcols, L, P, func_list, pd_func_list):
    """Feature rows built window by window from the registry functions and Series.agg."""
    rows = []
    for i in range(L, len(X) - P + 1):
        row = []
        for c in fcols:
            s = pd.Series(X[i - L:i, c])
            for name in func_list or []:
                r = function_map.mapper(name)(s)
                row.extend(list(r) if isinstance(r, (list, np.ndarray)) else [r])
            if pd_func_list is not None:
                row.extend(s.agg(pd_func_list).tolist())
        rows.append(row)
    return np.array(rows)


# ---- module tables ------------------------------------------------------------------

def test_tables():
    assert tt.PD_FUNC_LIST_SS == ["mean", "max", "min", "median", "sum", "std", "var"]
    assert len(tt.FUNC_LIST_ASS) == 13 and tt.FUNC_LIST_ASS[-1] == "corr_coefficient"
    assert tt.FUNC_LIST_UNION == tt.FUNC_LIST_ASS + tt.FUNC_LIST_WT + tt.FUNC_LIST_FFT + tt.FUNC_LIST_HOF
    assert tt.PD_FUNC_LIST_UNION == tt.PD_FUNC_LIST_SS + ["sum", "skew", "kurt"]
    for cls in list(FIXED) + ["customTimeSeriesFeatures", "RandomTimeTensorTransformer"]:
        assert getattr(tt, cls).__bases__ == (tt.TimeTensorTransformer,)
    assert tt.RandomTimeSeriesFeatures.__bases__ == (tt.RandomTimeTensorTransformer,)


# ---- construction -------------------------------------------------------------------

@pytest.mark.parametrize("name", list(FIXED))
def test_fixed_constructor(name):
    cls = getattr(tt, name)
    default = inspect.signature(cls).parameters["n_jobs"].default
    assert default == multiprocessing.cpu_count() - 1
    t = cls([0, 2], [1], lookback_win=5, pred_win=2, n_jobs=3)
    assert (t.feature_col_index, t.target_col_index, t.lookback_win, t.pred_win, t.n_jobs) == ([0, 2], [1], 5, 2, 3)
    assert (t.skip_observation, t.look_ahead_fcol_index, t.lookback_win_min, t.pred_win_min) == (0, [], 3, 0)
    assert t._input_data_dim == (None, 2) and t._output_data_dim == (None, (5, 2))
    assert clone(t).get_params() == t.get_params()


@pytest.mark.parametrize("n_jobs, stored", [(0, 1), (-1, 1), (3, 3)])
def test_n_jobs_below_one_is_one(n_jobs, stored):
    assert tt.SummaryStatistics([0], [0], n_jobs=n_jobs).n_jobs == stored
    assert tt.customTimeSeriesFeatures([0], [0], None, ["mean"], n_jobs=n_jobs).n_jobs == stored
    assert tt.RandomTimeSeriesFeatures([0], [0], n_jobs=n_jobs).n_jobs == stored


def test_custom_keeps_list_objects():
    fl, pl = ["abs_energy"], ["mean"]
    t = tt.customTimeSeriesFeatures([0], [0], fl, pl)
    assert t.func_list is fl and t.pd_func_list is pl
    assert list(inspect.signature(tt.customTimeSeriesFeatures).parameters)[:4] == [
        "feature_col_index", "target_col_index", "func_list", "pd_func_list"]


def test_constructor_type_errors():
    with pytest.raises(TypeError):
        tt.SummaryStatistics(None, [0])
    with pytest.raises(TypeError):
        tt.SummaryStatistics([0], [0], n_jobs=None)


# ---- window parameters and data checks --------------------------------------------------

@pytest.mark.parametrize("kwargs, mid, arg", [
    (dict(), "VELORATSLIBS0030E", "3"),
    (dict(lookback_win=3), "VELORATSLIBS0030E", "3"),
    (dict(lookback_win=4, pred_win=0), "VELORATSLIBS0031E", "0"),
])
def test_window_param_errors(messages, kwargs, mid, arg):
    t = tt.HigherOrderStatistics([0], [0], **kwargs)
    with pytest.raises(Exception, match=f"^{mid}\\|{arg}$"):
        t.fit(data())


def test_lookback_list():
    X = data(20, 2)
    f, _ = tt.SummaryStatistics([0, 1], [0], lookback_win=[2, 5], n_jobs=1).fit(X).transform(X)
    assert f.shape == (20 - 5 - 1 + 1, 14)
    with pytest.raises(Exception, match="1 or more feature columns should have mapping lookback window"):
        tt.SummaryStatistics([0, 1], [0], lookback_win=[5]).fit(X)


def test_row_count(messages):
    t = tt.SummaryStatistics([0], [0], lookback_win=4, pred_win=2, n_jobs=1)
    f, y = t.fit(data(6)).transform(data(6))
    assert f.shape == (1, 7) and y.shape == (1, 2)
    with pytest.raises(Exception, match="^VELORATSLIBS0029E\\|4\\|2\\|5$"):
        t.fit(data(5))


def test_data_errors(messages):
    t = tt.SummaryStatistics([0], [0], lookback_win=4, n_jobs=1)
    X = data()
    X[3, 1] = np.nan
    with pytest.raises(ValueError):
        t.fit(X)
    t.fit(data())
    with pytest.raises(ValueError, match="^VELORATSLIBS0032E\\|$"):
        t.transform(data(cols=4))
    with pytest.raises(NotFittedError):
        tt.SummaryStatistics([0], [0], lookback_win=4).transform(data())


# ---- values -----------------------------------------------------------------------------

@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("name", list(FIXED))
def test_values_equal_pandas(name, n_jobs):
    X = data(50, 3, seed=1, constant_col=1)
    func_list, pd_func_list = FIXED[name]
    t = getattr(tt, name)([2, 1, 0], [0], lookback_win=7, n_jobs=n_jobs).fit(X)
    f, y = t.transform(X)
    ref = reference_rows(X, [2, 1, 0], 7, 1, func_list, pd_func_list)
    np.testing.assert_array_equal(f, ref)
    assert f.dtype == np.float64 and t._output_data_dim == (None, ref.shape[1])
    np.testing.assert_array_equal(y, X[7:, [0]])


@pytest.mark.parametrize("name", ["SummaryStatistics", "HigherOrderStatistics"])
def test_long_windows_equal_pandas(name):
    X = data(320, 2, seed=8) * 1e3
    func_list, pd_func_list = FIXED[name]
    f, _ = getattr(tt, name)([0, 1], [0], lookback_win=300, n_jobs=1).fit(X).transform(X)
    np.testing.assert_array_equal(f, reference_rows(X, [0, 1], 300, 1, func_list, pd_func_list))


def test_summary_statistics_layout():
    X = np.array([[1, 5], [2, 5], [3, 5], [10, 5], [0, 5]], dtype=float)
    f, _ = tt.SummaryStatistics([0, 1], [0], lookback_win=4, n_jobs=1).fit(X).transform(X)
    # mean max min median sum std var of column 0, then of the constant column 1
    np.testing.assert_allclose(f[0], [4, 10, 1, 2.5, 16, np.sqrt(50 / 3), 50 / 3, 5, 5, 5, 5, 20, 0, 0])


def test_constant_windows_skew_kurt_zero():
    X = np.full((12, 1), 0.1)
    f, _ = tt.HigherOrderStatistics([0], [0], lookback_win=5, n_jobs=1).fit(X).transform(X)
    np.testing.assert_array_equal(f[:, 4:], 0.0)
    ref = pd.Series(X[:5, 0]).agg(["skew", "kurt"]).tolist()
    assert ref == [0.0, 0.0]


def test_union_has_two_sum_columns():
    X = data(30, 2)
    f, _ = tt.TimeSeriesFeatureUnion([0, 1], [0], lookback_win=6, n_jobs=1).fit(X).transform(X)
    per_var = f.shape[1] // 2
    pandas_cols = f[:, per_var - 10:per_var]
    np.testing.assert_array_equal(pandas_cols[:, 4], pandas_cols[:, 7])


@pytest.mark.parametrize("P, k, shape, first", [
    (1, 1, (6, 1), [40]),
    (1, 2, (6, 2), [40, 41]),
    (2, 1, (5, 2), [40, 50]),
    (2, 2, (5, 4), [40, 41, 50, 51]),
])
def test_targets(P, k, shape, first):
    X = 10 * np.arange(10)[:, None] + np.arange(3)[None, :] + 0.0
    t = tt.SummaryStatistics([2], list(range(k)), lookback_win=4, pred_win=P, n_jobs=1).fit(X)
    f, y = t.transform(X, X[:, 0])
    assert y.shape == shape and y[0].tolist() == first
    assert f.shape[0] == shape[0]


def test_frame_equals_array():
    X = data()
    t = tt.HigherOrderStatistics([0, 1], [2], lookback_win=5, n_jobs=1).fit(X)
    a = t.transform(X)
    b = t.transform(pd.DataFrame(X, columns=list("abc")))
    np.testing.assert_array_equal(a[0], b[0])
    np.testing.assert_array_equal(a[1], b[1])


@pytest.mark.parametrize("n_jobs", [1, 2])
@pytest.mark.parametrize("func_list, pd_func_list", [
    (None, ["sem", "mean"]),             # a pandas name the batch does not cover
    (["abs_energy"], ["prod", "skew"]),
    (None, ["count"]),                   # pandas keeps this one as an integer
])
def test_per_window_route(func_list, pd_func_list, n_jobs):
    X = data(30, 2, seed=4)
    t = tt.customTimeSeriesFeatures([0, 1], [0], func_list, pd_func_list, lookback_win=5, n_jobs=n_jobs).fit(X)
    f, _ = t.transform(X)
    windows = tt.TimeTensorTransformer.transform(t, X)[0]
    ref = np.array([t._apply_transformer_func(pd.DataFrame(w), func_list=func_list, pd_func_list=pd_func_list)
                    .values.flatten().tolist() for w in windows])
    np.testing.assert_array_equal(f, ref)
    assert f.dtype == ref.dtype


def test_integer_data():
    X = np.arange(60).reshape(20, 3) % 7
    for pd_func_list, dtype in [(["mean", "sum", "kurt", "median", "std", "skew", "count"], np.float64),
                                (["max", "sum"], np.int64)]:
        t = tt.customTimeSeriesFeatures([0, 1], [2], None, pd_func_list, lookback_win=4, n_jobs=1).fit(X)
        f, _ = t.transform(X)
        ref = reference_rows(X, [0, 1], 4, 1, None, pd_func_list)
        np.testing.assert_array_equal(f, ref)
        assert f.dtype == dtype


def test_overridden_routine_is_used():
    class Doubled(tt.SummaryStatistics):
        def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
            return 2 * super()._apply_transformer_func(df, func_list=func_list, pd_func_list=pd_func_list)

    X = data()
    a = tt.SummaryStatistics([0], [0], lookback_win=4, n_jobs=1).fit(X).transform(X)[0]
    b = Doubled([0], [0], lookback_win=4, n_jobs=1).fit(X).transform(X)[0]
    np.testing.assert_allclose(b, 2 * a)


# ---- custom feature errors ------------------------------------------------------------------

def test_custom_mean_only():
    X = data(20, 2)
    f, _ = tt.customTimeSeriesFeatures([0, 1], [0], None, ["mean"], lookback_win=4, n_jobs=1).fit(X).transform(X)
    assert f.shape == (16, 2)
    np.testing.assert_allclose(f[0], X[:4].mean(axis=0)[:2])


@pytest.mark.parametrize("func_list, error", [(["mean"], TypeError), (["no_such_feature"], KeyError)])
def test_custom_bad_names(func_list, error):
    X = data()
    t = tt.customTimeSeriesFeatures([0], [0], func_list, None, lookback_win=4, n_jobs=1).fit(X)
    with pytest.raises(error):
        t.transform(X)


def test_no_features_is_a_clear_error():
    X = data()
    t = tt.customTimeSeriesFeatures([0], [0], None, None, lookback_win=4, n_jobs=1).fit(X)
    with pytest.raises(ValueError, match="func_list and pd_func_list are both None"):
        t.transform(X)
    t = tt.SummaryStatistics([], [0], lookback_win=4, n_jobs=1).fit(X)
    with pytest.raises(ValueError, match="feature_col_index is empty"):
        t.transform(X)
    assert t._output_data_dim == (None, (4, 0))


# ---- pickling and workers ---------------------------------------------------------------------

def test_pickle_and_loky_workers():
    X = data(40, 3, seed=2)
    t = tt.HigherOrderStatistics([0, 1], [2], lookback_win=6, n_jobs=1).fit(X)
    expected = t.transform(X)[0]
    t2 = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(t2.transform(X)[0], expected)
    results = Parallel(n_jobs=2, backend="loky")(delayed(t.transform)(X) for _ in range(2))
    for f, _ in results:
        np.testing.assert_array_equal(f, expected)


# ---- random windows -------------------------------------------------------------------------------

def rttt(**kw):
    kw.setdefault("lookback_win", 5)
    return tt.RandomTimeTensorTransformer([0, 1], [2], **kw)


@pytest.mark.parametrize("n_intervals, n", [("sqrt", 10), ("log", 4), (0.25, 25), (1.0, 100), (np.float32(0.5), 50)])
def test_random_counts(n_intervals, n):
    X = data(100)
    w, y = rttt(n_intervals=n_intervals, random_state=0).fit(X).transform(X)
    assert w.shape == (n, 5, 2) and y.shape == (n, 1)


@pytest.mark.parametrize("n_intervals", [10, 1, 0.0, 1.5, -0.5, "SQRT", True])
def test_random_bad_intervals(messages, n_intervals):
    X = data(100)
    with pytest.raises(ValueError, match=f"^VELORATSLIBS0034E\\|{n_intervals}$"):
        rttt(n_intervals=n_intervals).fit(X).transform(X)


@pytest.mark.parametrize("lookback_win", [0, -3])
def test_random_lookback_not_positive(messages, lookback_win):
    X = data(100)
    t = rttt(lookback_win=lookback_win).fit(X)
    with pytest.raises(Exception, match=f"^VELORATSLIBS0033E\\|{lookback_win}$"):
        t.transform(X)


def test_random_windows_match_base_windows():
    X = data(100)
    t = rttt(n_intervals=0.3, random_state=7).fit(X)
    w, y = t.transform(X)
    rng = np.random.RandomState(7)
    ends = np.sort(rng.randint(5, 100, size=30))
    all_w, all_y, la = t.predict_transform(X)
    assert all_w.shape == (95, 5, 2) and la.size == 0
    np.testing.assert_array_equal(w, all_w[ends - 5])
    np.testing.assert_array_equal(y, all_y[ends - 5])
    np.testing.assert_array_equal(w, t.transform(X)[0])   # integer seed: same draw


def test_random_state_none_uses_numpy_global():
    X = data(100)
    t = rttt().fit(X)
    np.random.seed(3)
    a = t.transform(X)[0]
    np.random.seed(3)
    b = t.transform(X)[0]
    np.testing.assert_array_equal(a, b)
    rs = np.random.RandomState(1)
    t2 = rttt(random_state=rs).fit(X)
    assert not np.array_equal(t2.transform(X)[0], t2.transform(X)[0])


def test_random_small_and_pred_win():
    X = data(6)
    w, y = rttt(lookback_win=5, n_intervals="log").fit(X).transform(X)
    assert w.shape == (1, 5, 2)
    X = data(100)
    w, y = rttt(pred_win=3, random_state=0).fit(X).transform(X)
    assert y.shape == (10, 3, 1)


def test_random_errors(messages):
    X = data(100)
    with pytest.raises(NotFittedError):
        rttt().transform(X)
    with pytest.raises(ValueError, match="^VELORATSLIBS0032E\\|$"):
        rttt().fit(X).transform(data(100, 4))
    with pytest.raises(TypeError):
        rttt(lookback_win=[5, 5]).fit(X).transform(X)


# ---- random feature sets ------------------------------------------------------------------------------

@pytest.fixture
def draw(monkeypatch):
    """Make the registry's draw return a chosen pair."""
    def set_pair(pair):
        monkeypatch.setattr(function_map, "get_random_featureset", lambda n: (
            None if pair[0] is None else list(pair[0]), None if pair[1] is None else list(pair[1])))
    return set_pair


def rtsf(**kw):
    kw.setdefault("lookback_win", 5)
    kw.setdefault("n_jobs", 1)
    return tt.RandomTimeSeriesFeatures([0, 1], [2], **kw)


def test_random_features_defaults(messages):
    X = data(100)
    t = tt.RandomTimeSeriesFeatures([0, 1], [2]).fit(X)
    assert t.func_list is not None
    for call in (t.transform, t.predict_transform):
        with pytest.raises(Exception, match="^VELORATSLIBS0030E\\|3$"):
            call(X)
    with pytest.raises(Exception, match="^VELORATSLIBS0031E\\|0$"):
        rtsf(pred_win=0).fit(X).transform(X)


@pytest.mark.parametrize("pair, func_list, pd_func_list", [
    ((["mean", "std", "kurt"], None), ["identity"], ["mean", "std", "kurt"]),
    ((None, ["abs_energy", "cumsum"]), ["abs_energy", "cumsum", "identity"], None),
    ((None, ["identity", "abs_energy"]), ["identity", "abs_energy"], None),
    ((None, None), ["identity"], None),
])
def test_random_feature_sets(draw, pair, func_list, pd_func_list):
    draw(pair)
    X = data(100)
    t = rtsf(random_state=0).fit(X)
    assert t.func_list == func_list and t.pd_func_list == pd_func_list
    f, y = t.predict_transform(X)
    ref = reference_rows(X, [0, 1], 5, 1, func_list, pd_func_list)
    np.testing.assert_array_equal(f, ref)
    assert t._output_data_dim == (None, ref.shape[1])
    f, y = t.transform(X)
    assert f.shape == (10, ref.shape[1]) and y.shape == (10, 1)


def test_random_features_real_draws():
    X = data(60)
    assert rtsf(n_random_features=0).fit(X).func_list == ["identity"]
    t = rtsf(n_random_features=137).fit(X)
    assert len(t.func_list) + len(t.pd_func_list) == 137
    with pytest.raises(ValueError):
        rtsf(n_random_features=138).fit(X)
    random.seed(5)
    a = rtsf(random_state=7).fit(X)
    random.seed(5)
    b = rtsf(random_state=7).fit(X)
    assert (a.func_list, a.pd_func_list) == (b.func_list, b.pd_func_list)
    np.testing.assert_array_equal(a.transform(X)[0], b.transform(X)[0])


def test_random_features_baseline_rules(draw):
    X = data(60)
    draw((["mean", "skew"], None))
    t = rtsf(baseline_feature=None).fit(X)
    assert t.func_list is None
    assert t.transform(X)[0].shape[1] == 4
    t = rtsf(baseline_feature="mean").fit(X)
    assert t.func_list == ["mean"]
    with pytest.raises(TypeError):
        t.transform(X)
    draw((None, None))
    t = rtsf(baseline_feature=None).fit(X)
    with pytest.raises(ValueError, match="both None"):
        t.predict_transform(X)


def test_random_features_keep_set(draw):
    X = data(60)
    draw((["sum"], ["abs_energy"]))
    t = rtsf().fit(X)
    draw((["max"], None))
    t.fit(data(70, 4))
    assert (t.func_list, t.pd_func_list, t.n_features_) == (["abs_energy", "identity"], ["sum"], 4)
    t.func_list = t.pd_func_list = None
    t.fit(X)
    assert (t.func_list, t.pd_func_list) == (["identity"], ["max"])
    assert "func_list" not in t.get_params() and clone(t).func_list is None
    assert pickle.loads(pickle.dumps(t)).pd_func_list == ["max"]


def test_random_features_modes(draw):
    draw((["mean"], ["abs_energy"]))
    X = data(100)
    t = rtsf(random_state=1).fit(X)
    assert t.transform(X)[0].shape[0] == 10
    assert t.predict_transform(X)[0].shape[0] == 95
    with pytest.raises(Exception, match=r"Not Supported\.\.\."):
        t._transform(X, mode="test")


def test_random_features_in_loky_workers(draw):
    draw((["median", "kurt"], ["quantile_25"]))
    X = data(80, seed=9)
    t = rtsf(random_state=3, n_jobs=1).fit(X)
    expected = t.predict_transform(X)[0]
    out = Parallel(n_jobs=2, backend="loky")(delayed(t.predict_transform)(X) for _ in range(2))
    for f, _ in out:
        np.testing.assert_array_equal(f, expected)


@pytest.mark.parametrize("lookback_win", [6, 33])
def test_every_registry_function_matches_the_routine(lookback_win):
    names = [k for k in function_map.MAPPING if not isinstance(function_map.MAPPING[k], str)]
    X = data(lookback_win + 12, 2, seed=5)
    X[:, 1] = np.round(X[:, 1])                          # repeated values
    t = tt.customTimeSeriesFeatures([0, 1], [0], names, None, lookback_win=lookback_win, n_jobs=2).fit(X)
    with np.errstate(all="ignore"):
        f, _ = t.transform(X)
        windows = tt.TimeTensorTransformer.transform(t, X)[0]
        ref = np.array([t._apply_transformer_func(pd.DataFrame(w), func_list=names).values.flatten().tolist()
                        for w in windows])
    np.testing.assert_array_equal(f, ref)
