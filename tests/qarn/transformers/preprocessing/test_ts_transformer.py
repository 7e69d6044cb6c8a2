import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import velora_ts_libs.qarn.transformers.preprocessing.ts_transformer as tt
from velora_ts_libs.qarn.transformers.feature_engineering import base
from velora_ts_libs.utils.messages.messages import Messages

TTT = tt.TimeTensorTransformer


def table(rows, cols, dtype=float):
    """Value 10*row + col, so every cell names its position."""
    return (10 * np.arange(rows)[:, None] + np.arange(cols)[None, :]).astype(dtype)


def naive_cut(X, fcols, tcols, acols, L, P, S):
    """The windows, targets and look-ahead blocks, one window at a time."""
    xs, ys, ls = [], [], []
    for i in range(L + S, len(X) - P + 1):
        xs.append(X[i - L:i][:, fcols])
        ys.append(X[i:i + P][:, tcols] if P > 1 else X[i + P - 1][tcols])
        if acols:
            ls.append(X[i:i + P][:, acols])
    return np.array(xs), np.array(ys), np.array(ls)


# ---- module ----------------------------------------------------------------------

def test_module_names_in_binding_order():
    expected = ["List", "Optional", "cpu_count", "Parallel", "delayed", "np", "pd", "check_array",
                "check_is_fitted", "check_random_state", "DataTransformer", "TargetTransformer", "mapper",
                "Messages", "get_max_lookback", "PD_FUNC_LIST_SS", "FUNC_LIST_ASS", "FUNC_LIST_WT",
                "FUNC_LIST_FFT", "FUNC_LIST_HOF", "PD_FUNC_LIST_HOF", "FUNC_LIST_UNION", "PD_FUNC_LIST_UNION",
                "TimeTensorTransformer", "Flatten", "NormalizedFlatten", "DifferenceFlatten",
                "DifferenceFlattenX", "DifferenceNormalizedFlatten", "LocalizedFlatten", "LocalizedFlattenX",
                "NormalizedFlattenX"]
    names = list(vars(tt))
    assert [n for n in names if n in expected] == expected
    assert tt.DataTransformer is base.DataTransformer and tt.TargetTransformer is base.TargetTransformer


def test_tables():
    assert tt.PD_FUNC_LIST_SS == ["mean", "max", "min", "median", "sum", "std", "var"]
    assert len(tt.FUNC_LIST_ASS) == 13 and tt.FUNC_LIST_ASS[2] == "absoluate_sum_of_change"
    assert tt.FUNC_LIST_WT == ["wavelet_feature_haar"] and tt.FUNC_LIST_FFT == ["fft_coefficient_real"]
    assert tt.FUNC_LIST_HOF == ["quantile_25", "quantile_75", "quantile_range"]
    assert tt.PD_FUNC_LIST_HOF == ["sum", "skew", "kurt"]
    tt.FUNC_LIST_ASS.append("extra")
    try:
        assert "extra" not in tt.FUNC_LIST_UNION
    finally:
        tt.FUNC_LIST_ASS.pop()
    union = tt.FUNC_LIST_UNION
    assert len(union) == 18 and union[0] == "rate_of_change" and union[-1] == "quantile_range"
    assert union == tt.FUNC_LIST_ASS + tt.FUNC_LIST_WT + tt.FUNC_LIST_FFT + tt.FUNC_LIST_HOF
    assert all(union is not part for part in (tt.FUNC_LIST_ASS, tt.FUNC_LIST_WT, tt.FUNC_LIST_FFT, tt.FUNC_LIST_HOF))
    assert tt.PD_FUNC_LIST_UNION == ["mean", "max", "min", "median", "sum", "std", "var", "sum", "skew", "kurt"]


TARGET_CLASSES = ["NormalizedFlatten", "DifferenceFlatten", "DifferenceFlattenX", "DifferenceNormalizedFlatten",
                  "LocalizedFlatten", "LocalizedFlattenX", "NormalizedFlattenX"]

SIGNATURES = {
    "TimeTensorTransformer": [("feature_col_index", inspect._empty), ("target_col_index", inspect._empty),
                              ("look_ahead_fcol_index", None), ("lookback_win", 1), ("pred_win", 1),
                              ("skip_observation", 0)],
    "NormalizedFlatten": [("feature_col_index", inspect._empty), ("target_col_index", inspect._empty),
                          ("lookback_win", 1), ("pred_win", 1), ("skip_observation", 0)],
    "DifferenceNormalizedFlatten": [("feature_col_index", inspect._empty), ("target_col_index", inspect._empty),
                                    ("lookback_win", 1), ("pred_win", 1)],
    "LocalizedFlattenX": [("feature_col_index", inspect._empty), ("target_col_index", inspect._empty),
                          ("look_ahead_fcol_index", []), ("lookback_win", 1), ("pred_win", 1),
                          ("skip_observation", 0)],
}
SIGNATURES["Flatten"] = SIGNATURES["DifferenceFlattenX"] = SIGNATURES["TimeTensorTransformer"]
SIGNATURES["DifferenceFlatten"] = SIGNATURES["LocalizedFlatten"] = SIGNATURES["NormalizedFlattenX"] = \
    SIGNATURES["NormalizedFlatten"]


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_classes_bases_and_signatures(name):
    cls = getattr(tt, name)
    assert cls.__module__ == tt.__name__ and cls.__qualname__ == name
    params = list(inspect.signature(cls.__init__).parameters.values())[1:]
    assert [(p.name, p.default) for p in params] == SIGNATURES[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    assert issubclass(cls, tt.TimeTensorTransformer)
    assert issubclass(cls, tt.TargetTransformer) == (name in TARGET_CLASSES)
    assert cls.fit.__qualname__.endswith(".fit")


def test_flatten_has_a_single_base_and_methods_are_in_order():
    assert tt.Flatten.__bases__ == (tt.TimeTensorTransformer,)
    assert tt.DifferenceNormalizedFlatten.__bases__ == (tt.DifferenceFlatten,)
    def methods(cls):
        return [k for k in vars(cls) if (not k.startswith("__") or k == "__setstate__") and not k.startswith("_sk")]
    assert methods(TTT) == [
        "_check_meta_data", "_adjust_indices", "_check_window_params", "_apply_custom_transformer_func",
        "_apply_transformer_func", "fit", "o_transform", "transform", "n_transform", "__setstate__"]
    assert TTT.fit.__qualname__ == "TimeTensorTransformer.fit"
    assert methods(tt.LocalizedFlattenX) == [
        "_pre_fit", "_check_window_params", "_check_meta_data", "fit", "transform", "inverse_transform"]


# ---- TimeTensorTransformer: construction and checks ----------------------------------

def test_constructor_attributes():
    a, b = TTT([0, 1], [1]), TTT([0, 1], [1])
    assert (a.lookback_win, a.pred_win, a.skip_observation, a.look_ahead_fcol_index) == (1, 1, 0, [])
    assert a.look_ahead_fcol_index is not b.look_ahead_fcol_index
    assert a._input_data_dim == (None, 2) and a._output_data_dim == (None, (1, 2))
    cols = [0, 1]
    assert TTT(cols, [1]).feature_col_index is cols
    with pytest.raises(TypeError):
        TTT(None, [1])


def test_row_check(messages):
    t = TTT([0], [1], lookback_win=3, pred_win=2)
    t._check_meta_data((5, 4))
    with pytest.raises(Exception, match="VELORATSLIBS0029E") as e:
        t._check_meta_data((4, 4))
    assert type(e.value) is Exception
    assert messages.calls[-1] == ("VELORATSLIBS0029E", ("3", "2", "4"))
    with pytest.raises(Exception, match="0029E"):
        TTT([0], [1], lookback_win=3, pred_win=2, skip_observation=1)._check_meta_data((5, 4))
    TTT([0], [1], lookback_win=3, pred_win=2, skip_observation=1)._check_meta_data((6, 4))


def test_row_check_with_list_and_whole_history(messages):
    t = TTT([0, 1], [1], lookback_win=[3, [0, 4]], skip_observation=1)
    t._check_meta_data((7, 2))
    with pytest.raises(Exception):
        t._check_meta_data((6, 2))
    assert messages.calls[-1] == ("VELORATSLIBS0029E", ("[3, [0, 4]]", "1", "6"))
    TTT([0], [0], lookback_win=-1)._check_meta_data((0, 1))


def test_none_columns(messages):
    t = TTT([0], [0])
    t.feature_col_index = None
    t.target_col_index = None
    with pytest.raises(Exception, match="VELORATSLIBS0027E"):
        t.fit(table(5, 2))
    t.feature_col_index = [0]
    with pytest.raises(Exception, match="VELORATSLIBS0028E"):
        t.fit(table(5, 2))
    assert messages.calls == [("VELORATSLIBS0027E", ()), ("VELORATSLIBS0028E", ())]


def test_list_length_is_checked_after_the_rows():
    with pytest.raises(Exception, match="^1 or more feature columns should have mapping lookback window$"):
        TTT([0], [0], lookback_win=[2, 3]).fit(table(10, 2))
    with pytest.raises(Exception, match="0029E"):
        TTT([0], [0], lookback_win=[2, 30]).fit(table(10, 2))


class Bounded(TTT):
    lookback_win_min = 3
    pred_win_min = 0


@pytest.mark.parametrize("lookback_win, pred_win, error", [
    (3, 1, ("VELORATSLIBS0030E", ("3",))), (4, 1, None), ([2, [0, 3]], 1, None),
    (4, 0, ("VELORATSLIBS0031E", ("0",))), (1, 1, ("VELORATSLIBS0030E", ("3",))),
])
def test_bounds(messages, lookback_win, pred_win, error):
    t = Bounded([0, 1], [1], lookback_win=lookback_win, pred_win=pred_win)
    if error is None:
        assert t.fit(table(10, 2)) is t
    else:
        with pytest.raises(Exception, match=error[0]):
            t.fit(table(10, 2))
        assert messages.calls[-1] == error


def test_skip_observation_checks():
    with pytest.raises(Exception, match="^skip observation should be greater than 0$"):
        TTT([0], [0], skip_observation=-1).fit(table(5, 1))
    assert TTT([0], [0], skip_observation=0).fit(table(5, 1)).n_features_ == 1


def test_fit():
    t = TTT([0, 1], [2])
    assert t.fit(table(10, 5)) is t and t.n_features_ == 5 and type(t.n_features_) is int
    bad = table(10, 5)
    bad[3, 3] = np.nan
    u = TTT([0, 1], [2])
    with pytest.raises(ValueError):
        u.fit(bad)
    assert not hasattr(u, "n_features_")


def test_adjust_indices():
    t = TTT([0, 1, 2], [2]).fit(table(5, 3))
    t._adjust_indices()
    assert t.feature_col_index == [] and t.target_col_index == []
    t._adjust_indices(target_columns=[0], feature_columns=[0, 1])
    assert (t.feature_col_index, t.target_col_index, t.n_features_, t._input_data_dim) == ([0, 1], [0], 3, (None, 3))
    assert "feature and target columns" in TTT._adjust_indices.__doc__
    assert str(inspect.signature(TTT._adjust_indices)) == (
        "(self, target_columns: Optional[List[int]] = None, feature_columns: Optional[List[int]] = None)")


def test_setstate_fills_missing_attributes():
    t = TTT([0], [0], look_ahead_fcol_index=[1], skip_observation=2)
    state = t.__getstate__()
    old = {k: v for k, v in state.items() if k not in ("skip_observation", "look_ahead_fcol_index")}
    r = TTT.__new__(TTT)
    r.__setstate__(old)
    assert r.skip_observation == 0 and r.look_ahead_fcol_index == []
    r.__setstate__(state)
    assert r.skip_observation == 2 and r.look_ahead_fcol_index == [1]


# ---- cutting ----------------------------------------------------------------------------

def cut(X, lookback_win=2, pred_win=1, skip_observation=0, look_ahead=None, fcols=(0, 1), tcols=(2,)):
    t = TTT(list(fcols), list(tcols), look_ahead_fcol_index=look_ahead, lookback_win=lookback_win,
            pred_win=pred_win, skip_observation=skip_observation)
    return t.fit(X).transform(X)


def test_worked_example_cutting():
    X = table(6, 3)
    x, y, lx = cut(X)
    assert x.shape == (4, 2, 2) and y.shape == (4, 1) and lx.shape == (0,)
    np.testing.assert_array_equal(x[0], [[0, 1], [10, 11]])
    np.testing.assert_array_equal(x[3], [[30, 31], [40, 41]])
    assert y[0, 0] == 22 and y[3, 0] == 52
    x, y, lx = cut(X, pred_win=2)
    assert x.shape[0] == 3 and y.shape == (3, 2, 1)
    np.testing.assert_array_equal(y[0].ravel(), [22, 32])
    x, y, _ = cut(X, skip_observation=1)
    assert x.shape[0] == 3
    np.testing.assert_array_equal(x[0], [[10, 11], [20, 21]])
    _, _, lx = cut(X, pred_win=2, look_ahead=[1])
    assert lx.shape == (3, 2, 1)
    np.testing.assert_array_equal(lx[0].ravel(), [21, 31])
    x, y, _ = cut(X, lookback_win=[2, [0, 2]])
    assert x.shape == (3, 3, 2)
    x, y, lx = cut(X, lookback_win=-1, skip_observation=1)
    np.testing.assert_array_equal(x, [10, 11, 20, 21, 30, 31, 40, 41, 50, 51])
    np.testing.assert_array_equal(y, x)
    assert y is not x and not np.shares_memory(x, y) and lx.shape == (0,)


def test_exactly_one_window_and_one_row_short(messages):
    X = table(5, 3)
    x, _, _ = cut(X, lookback_win=2, pred_win=2, skip_observation=1)
    assert x.shape[0] == 1
    with pytest.raises(Exception, match="0029E"):
        cut(X, lookback_win=2, pred_win=2, skip_observation=2)


@pytest.mark.parametrize("lookback_win, text", [(0, "0"), ([0], "[0]")])
def test_zero_span(messages, lookback_win, text):
    t = TTT([0], [1], lookback_win=lookback_win).fit(table(5, 2))
    with pytest.raises(Exception, match="VELORATSLIBS0033E"):
        t.transform(table(5, 2))
    assert messages.calls[-1] == ("VELORATSLIBS0033E", (text,))


def test_list_minus_one_is_whole_history():
    x, y, lx = cut(table(4, 3), lookback_win=[-1], fcols=(1,))
    np.testing.assert_array_equal(x, table(4, 3)[:, 1])


def test_pred_win_zero_targets_the_last_window_row():
    X = table(6, 3)
    x, y, lx = cut(X, lookback_win=2, pred_win=0, look_ahead=[1])
    assert x.shape[0] == 5 and y.shape == (5, 1) and lx.shape == (5, 0, 1)
    np.testing.assert_array_equal(y.ravel(), X[1:6, 2])


def test_older_cutting_when_skip_is_absent():
    X = table(6, 3)
    t = TTT([0, 1], [2], lookback_win=2, skip_observation=1, look_ahead_fcol_index=[1]).fit(X)
    del t.skip_observation
    out = t.transform(X)
    assert len(out) == 2 and out[0].shape == (4, 2, 2)
    np.testing.assert_array_equal(out[0][0], [[0, 1], [10, 11]])


@pytest.mark.parametrize("dtype", ["int8", "int32", "int64", "uint16", "float32", "float64", "bool", "U3",
                                   "datetime64[s]", ">f8", ">i4"])
@pytest.mark.parametrize("order", ["C", "F"])
def test_cutting_matches_naive_and_keeps_the_type(dtype, order):
    rng = np.random.default_rng(0)
    X = np.asarray(rng.integers(0, 100, size=(23, 5)).astype(dtype), order=order)
    for L, P, S, a in [(3, 1, 0, []), (4, 3, 2, [4, 0]), (1, 2, 1, [1])]:
        x, y, lx = cut(X, lookback_win=L, pred_win=P, skip_observation=S, look_ahead=a, fcols=(3, 0, 3),
                       tcols=(1, 4))
        ex, ey, el = naive_cut(X, [3, 0, 3], [1, 4], a, L, P, S)
        assert x.dtype == X.dtype and y.dtype == X.dtype
        np.testing.assert_array_equal(x, ex)
        np.testing.assert_array_equal(y, ey)
        if a:
            np.testing.assert_array_equal(lx, el)


def test_strided_and_frame_inputs_give_the_same_windows():
    X = table(40, 6)
    view = X[::2, ::-2]
    expected = cut(np.ascontiguousarray(view), lookback_win=3, pred_win=2)
    for variant in (view, pd.DataFrame(view, columns=list("abc"))):
        for got, exp in zip(cut(variant, lookback_win=3, pred_win=2), expected):
            np.testing.assert_array_equal(got, exp)


def test_object_tables_become_float():
    X = table(6, 3).astype(object)
    X[:, 1] = "x"  # a column no window reads
    x, y, lx = cut(X, fcols=(0,), tcols=(2,), look_ahead=[0])
    assert x.dtype == float and y.dtype == float and lx.dtype == float
    np.testing.assert_array_equal(x[:, :, 0], [[0, 10], [10, 20], [20, 30], [30, 40]])


def test_cutting_errors(messages):
    t = TTT([0], [1], lookback_win=2)
    with pytest.raises(Exception, match="0029E"):  # the row check comes before the fitted check
        t.transform(table(2, 2))
    with pytest.raises(NotFittedError):
        t.transform(table(5, 2))
    t.fit(table(5, 2))
    with pytest.raises(ValueError, match="VELORATSLIBS0032E"):
        t.transform(table(5, 3))
    assert messages.calls[-1] == ("VELORATSLIBS0032E", ())
    with pytest.raises(AttributeError):
        t.transform([[1, 2]] * 5)
    assert t.transform(table(9, 2))[0].shape[0] == 7  # the same instance cuts other lengths
    x1 = t.transform(table(9, 2))
    x2 = t.transform(table(9, 2), np.zeros(9))
    np.testing.assert_array_equal(x1[0], x2[0])


def test_negative_skip_at_transform_is_refused():
    t = TTT([0], [1], lookback_win=2).fit(table(5, 2))
    t.skip_observation = -1
    with pytest.raises(Exception, match="skip observation"):
        t.transform(table(5, 2))


# ---- per-window features ------------------------------------------------------------------

def fake_mapper(name):
    functions = {"energy": lambda v: float(np.sum(np.asarray(v) ** 2)), "pair": lambda v: [1.0, 2.0],
                 "one": lambda v: np.array([7.0]), "trip": lambda v: np.array([1.0, 2.0, 3.0]), "mean": "mean"}
    return functions[name]


@pytest.fixture
def mapper(monkeypatch):
    monkeypatch.setattr(tt, "mapper", fake_mapper)


def test_apply_transformer_func_layout(mapper):
    t = TTT([0, 1], [0])
    df = pd.DataFrame(np.array([[1.0, 2.0], [3.0, 4.0]]))
    out = t._apply_transformer_func(df, func_list=["energy"], pd_func_list=["mean", "max"])
    assert list(out.columns) == ["c0_energy", "c0_mean", "c0_max", "c1_energy", "c1_mean", "c1_max"]
    assert list(out.index) == [0]
    np.testing.assert_allclose(out.values, [[10.0, 2.0, 3.0, 20.0, 3.0, 4.0]])
    assert t._apply_transformer_func(df) is None
    assert list(t._apply_transformer_func(df, pd_func_list=["mean"]).columns) == ["c0_mean", "c1_mean"]
    named = pd.DataFrame({"a": [1.0], "b": [2.0]})
    assert list(t._apply_transformer_func(named, func_list=["trip"]).columns) == \
        ["ca_trip_0", "ca_trip_1", "ca_trip_2", "cb_trip_0", "cb_trip_1", "cb_trip_2"]


def test_features_from_the_registry():
    df = pd.DataFrame(np.array([[1.0, 0.0], [2.0, 1.0], [4.0, 1.0]]))
    out = TTT([0, 1], [0])._apply_transformer_func(df, func_list=["abs_energy", "fft_coefficient_real"],
                                                    pd_func_list=["mean"])
    assert list(out.columns[:4]) == ["c0_abs_energy", "c0_fft_coefficient_real_0", "c0_fft_coefficient_real_1",
                                     "c0_mean"]
    assert out.shape[0] == 1 and out["c0_abs_energy"][0] == 21.0 and out["c1_mean"][0] == pytest.approx(2 / 3)


def test_apply_custom_transformer_func(mapper):
    t = TTT([0], [0])
    out = t._apply_custom_transformer_func(["pair", "one", "energy"], pd.Series([1.0, 2.0]))
    assert list(out.columns) == ["pair_0", "pair_1", "one_0", "energy"]
    np.testing.assert_allclose(out.values, [[1.0, 2.0, 7.0, 5.0]])
    empty = t._apply_custom_transformer_func([], pd.Series([1.0]))
    assert empty.shape == (1, 0)
    with pytest.raises(KeyError):
        t._apply_custom_transformer_func(["nope"], pd.Series([1.0]))
    with pytest.raises(TypeError):
        t._apply_custom_transformer_func(["mean"], pd.Series([1.0]))


# ---- Flatten ---------------------------------------------------------------------------------

def flat(X, fcols=(0, 1), tcols=(3,), **kw):
    f = tt.Flatten(list(fcols), list(tcols), **kw)
    return f.fit(X).transform(X)


def test_flatten_constructor():
    f = tt.Flatten([0, 1], [2])
    assert f.look_ahead_fcol_index == [] and f._input_data_dim == (None, 2) and f._output_data_dim == (None, 2)
    assert tt.Flatten([0, 1], [2], lookback_win=3)._output_data_dim == (None, 6)


def test_flatten_worked_examples():
    # a, b = columns 0, 1; c = column 2; u, v = columns 3, 4
    X = table(9, 5)
    rows, targets = flat(X, lookback_win=3)
    np.testing.assert_array_equal(rows[0], [0, 1, 10, 11, 20, 21])
    assert targets.shape == (6, 1) and targets[0, 0] == 33
    rows, targets = flat(X, lookback_win=3, look_ahead_fcol_index=[2])
    np.testing.assert_array_equal(rows[0], [0, 1, 10, 11, 20, 21, 32])
    rows, targets = flat(X, lookback_win=3, pred_win=2, look_ahead_fcol_index=[2])
    np.testing.assert_array_equal(rows[0], [0, 1, 10, 11, 20, 21, 32, 42])
    assert targets.shape == (5, 2)
    rows, _ = flat(X, lookback_win=[2, [1, 3]])
    np.testing.assert_array_equal(rows[0], [20, 30, 31, 11])  # a(i-2), a(i-1), b(i-1), b(i-3), i = 4
    rows, targets = flat(X, tcols=(3, 4), lookback_win=2, pred_win=2, look_ahead_fcol_index=[2])
    np.testing.assert_array_equal(rows[0], [0, 1, 10, 11, 22, 32])
    np.testing.assert_array_equal(targets[0], [23, 24, 33, 34])


def test_flatten_two_targets_two_look_ahead_columns():
    rows, targets = flat(table(8, 5), tcols=(3, 4), lookback_win=1, pred_win=2, look_ahead_fcol_index=[2, 0])
    np.testing.assert_array_equal(targets[0], [13, 14, 23, 24])
    np.testing.assert_array_equal(rows[0], [0, 1, 12, 10, 22, 20])


def test_flatten_list_look_back_types():
    X = table(9, 5, dtype=int)
    rows, _ = flat(X, lookback_win=[2, [1, 3]])
    assert rows.dtype == np.float64
    assert flat(X, lookback_win=2)[0].dtype == X.dtype
    assert flat(X.astype(np.float32), lookback_win=2)[0].dtype == np.float32
    rows, _ = flat(X, fcols=(0,), lookback_win=[[3, 1]])
    np.testing.assert_array_equal(rows[0], [10, 30])
    with pytest.raises(IndexError):
        flat(X, fcols=(0,), lookback_win=[[0, 2]])


def test_flatten_lag_rows_match_naive():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 4))
    lw = [3, [1, 5, 2, 2], 1]
    rows, _ = flat(X, fcols=(2, 0, 1), lookback_win=lw, skip_observation=2, pred_win=2)
    L = 6
    expected = []
    for i in range(L + 2, 30 - 2 + 1):
        w = X[i - L:i][:, [2, 0, 1]]
        expected.append(np.concatenate([w[-3:, 0], w[[L - 1, L - 5, L - 2, L - 2], 1], w[-1:, 2]]))
    np.testing.assert_array_equal(rows, expected)


def naive_lag_rows(windows, lookback_win, ahead=None):
    """Each window's picked lags (every value, row after row, for an int look-back)
    followed by its look-ahead block, one window at a time."""
    windows = np.asarray(windows)
    rows = []
    for k, w in enumerate(windows):
        if isinstance(lookback_win, list):
            lags = []
            for j, e in enumerate(lookback_win):
                lags += [w[len(w) - p, j] for p in e] if isinstance(e, list) else list(w[len(w) - e:, j])
        else:
            lags = list(np.ravel(w))
        rows.append(lags + ([] if ahead is None else list(np.ravel(ahead[k]))))
    return rows


@pytest.mark.parametrize("dtype", ["int8", "float32", "bool", "U3", object, ">f8"])
@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("lookback_win, acols", [([2, [1, 3]], []), ([[2], 1], [2, 0]), (3, [1]), (2, [])])
def test_flatten_rows_over_every_table_type(dtype, order, lookback_win, acols):
    X = np.asarray(table(12, 4).astype(dtype if dtype != "U3" else int).astype(dtype), order=order)
    rows, _ = flat(X, fcols=(1, 0), tcols=(3,), lookback_win=lookback_win, pred_win=2, skip_observation=1,
                   look_ahead_fcol_index=acols)
    values = X.astype(float) if dtype is object else X
    windows, _, ahead = naive_cut(values, [1, 0], [3], acols, tt.get_max_lookback(lookback_win), 2, 1)
    expected = np.array(naive_lag_rows(windows, lookback_win, ahead if acols else None))
    kept = np.float64 if dtype is object else X.dtype
    assert rows.dtype == (np.result_type(np.float64, kept) if isinstance(lookback_win, list) else kept)
    np.testing.assert_array_equal(rows, expected.astype(rows.dtype))


class Recut(tt.Flatten):
    """A Flatten whose cutting hands its arrays over in another layout and type."""

    def __init__(self, feature_col_index, target_col_index, look_ahead_fcol_index=None, lookback_win=1,
                 pred_win=1, skip_observation=0, recut="fortran"):
        super().__init__(feature_col_index, target_col_index, look_ahead_fcol_index, lookback_win, pred_win,
                         skip_observation)
        self.recut = recut

    def n_transform(self, X, y=None):
        windows, targets, ahead = super().n_transform(X, y)
        if self.recut == "fortran":  # windows (N, L, F) column-major, look-ahead rows reversed
            ahead = np.asarray(ahead)
            return np.asfortranarray(windows.astype(np.float32)), targets, ahead[:, ::-1] if ahead.ndim == 3 else ahead
        if self.recut == "flat":  # windows as flat rows, int look-ahead
            return windows.reshape(len(windows), -1), targets, np.asarray(ahead).astype(np.int16)
        return windows.astype(object), targets, ahead  # object values are moved by numpy


@pytest.mark.parametrize("recut", ["fortran", "flat", "object"])
@pytest.mark.parametrize("lookback_win, acols", [(3, [2]), (2, []), ([2, [1, 3]], [0, 2]), ([[2], 1], [])])
def test_flatten_rows_over_a_subclass_cutting(recut, lookback_win, acols):
    X = np.random.default_rng(4).normal(size=(15, 3))
    t = Recut([0, 1], [2], look_ahead_fcol_index=acols, lookback_win=lookback_win, pred_win=2, recut=recut).fit(X)
    windows, targets, ahead = t.n_transform(X)
    if isinstance(lookback_win, list) and recut == "flat":
        with pytest.raises(IndexError, match="invalid index to scalar variable."):
            t.transform(X)
        return
    rows, got_targets = t.transform(X)
    expected = np.array(naive_lag_rows(windows, lookback_win, ahead if acols else None))
    types = ([np.float64] if isinstance(lookback_win, list) else []) + [np.asarray(windows).dtype] + (
        [np.asarray(ahead).dtype] if acols else [])
    assert rows.dtype == np.result_type(*types)
    np.testing.assert_array_equal(rows, expected.astype(rows.dtype))
    np.testing.assert_array_equal(got_targets, np.asarray(targets).reshape(len(rows), -1))


def test_flatten_look_ahead_only_and_whole_history():
    X = table(6, 3)
    rows, _ = flat(X, fcols=(), tcols=(0,), lookback_win=2, pred_win=2, look_ahead_fcol_index=[1])
    np.testing.assert_array_equal(rows, [[21, 31], [31, 41], [41, 51]])
    rows, targets = flat(X, fcols=(0, 1), tcols=(2,), lookback_win=-1)
    assert rows.shape == (12, 1)
    np.testing.assert_array_equal(rows.ravel(), X[:, :2].ravel())
    np.testing.assert_array_equal(targets.ravel(), X[:, :2].ravel())


def test_flatten_older_instances():
    X = table(6, 3)
    f = tt.Flatten([0, 1], [2], look_ahead_fcol_index=[1], lookback_win=2, skip_observation=1).fit(X)
    state = f.__getstate__()
    restored = tt.Flatten.__new__(tt.Flatten)
    restored.__setstate__({k: v for k, v in state.items() if k not in ("skip_observation", "look_ahead_fcol_index")})
    rows, _ = restored.transform(X)
    assert rows.shape == (4, 4)
    del f.skip_observation
    rows, targets = f.transform(X)
    assert rows.shape == (4, 4)  # from the first row, no look-ahead block
    np.testing.assert_array_equal(rows[0], [0, 1, 10, 11])
    with pytest.raises(ValueError):
        tt.Flatten([0], [1]).fit(X).old_transform(X)


# ---- per-variable flatten family ----------------------------------------------------------

PER_VARIABLE = ["NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten"]


@pytest.mark.parametrize("name", PER_VARIABLE)
@pytest.mark.parametrize("f, t", [([0, 1], [1, 0]), ([0, 0, 1], [0, 1, 1]), ([0, 1], [0, 1, 2]), ([1], [2])])
def test_per_variable_column_check(messages, name, f, t):
    with pytest.raises(Exception, match="VELORATSLIBS0035E"):
        getattr(tt, name)(f, t)
    assert messages.calls[-1] == ("VELORATSLIBS0035E", ())


def test_per_variable_constructors():
    n = tt.NormalizedFlatten([3, 5], [3, 5])
    assert n._input_data_dim == (None, 2) and n._output_data_dim == (None, 2)
    assert tt.DifferenceNormalizedFlatten([1], [1]).skip_observation == 0
    assert tt.LocalizedFlatten([0, 1], [0, 1], lookback_win=3)._output_data_dim == (None, 6)


def rows_of(name, X, cols=(0, 1), **kw):
    t = getattr(tt, name)(list(cols), list(cols), **kw)
    return t, t.fit(X).transform(X)


def test_row_layout():
    X = table(10, 2)
    t, (f, y) = rows_of("LocalizedFlatten", X, lookback_win=3)
    assert f.shape == (14, 3) and y.shape == (14, 1)
    for w in range(7):
        np.testing.assert_array_equal(f[2 * w + 1], X[w:w + 3, 1])
        assert y[2 * w + 1, 0] == X[w + 3, 1]
    _, (f, y) = rows_of("LocalizedFlatten", X, cols=(0,), lookback_win=3, pred_win=3)
    assert y.shape == (5, 3)
    _, (f, y) = rows_of("LocalizedFlatten", X, lookback_win=3, pred_win=3)
    assert y.shape == (10, 3)
    np.testing.assert_array_equal(y[2 * 1 + 1], X[4:7, 1])


def test_normalized_constant_row():
    X = np.array([[5.0, 1], [5, 2], [5, 4], [7, 8], [9, 16]])
    t, (f, y) = rows_of("NormalizedFlatten", X, lookback_win=3)
    assert t._x_mean[0, 0] == 5 and t._x_std[0, 0] == 1.0
    np.testing.assert_array_equal(f[0], [0, 0, 0])
    assert y[0, 0] == 2.0  # 7 - 5
    np.testing.assert_allclose(t._x_std[1, 0], np.std([1, 2, 4]))
    assert t._x_mean.shape == (4, 1)


def test_look_back_of_one():
    X = table(6, 2)
    t, (f, y) = rows_of("NormalizedFlatten", X, lookback_win=1)
    assert np.all(t._x_std == 1.0) and np.all(f == 0)
    _, (_, dy) = rows_of("DifferenceFlatten", X, lookback_win=1)
    np.testing.assert_array_equal(y, dy)
    _, (df, _) = rows_of("DifferenceFlatten", X, lookback_win=1)
    assert df.shape == (10, 0)
    t, (f, y) = rows_of("DifferenceNormalizedFlatten", X, lookback_win=1)
    assert f.shape == (10, 0) and np.all(np.isnan(y)) and np.all(np.isnan(t._x_mean))


@pytest.mark.parametrize("name", PER_VARIABLE)
@pytest.mark.parametrize("pred_win, cols", [(1, (0, 1)), (3, (0,)), (3, (2, 0, 1))])
def test_round_trip(name, pred_win, cols):
    X = np.random.default_rng(1).normal(size=(25, 3)) * 10
    t, (f, y) = rows_of(name, X, cols=cols, lookback_win=4, pred_win=pred_win)
    back = t.inverse_transform(y)
    assert back.shape == y.shape
    raw = getattr(tt, "LocalizedFlatten")(list(cols), list(cols), lookback_win=4, pred_win=pred_win).fit(X).transform(X)[1]
    np.testing.assert_allclose(back, raw, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(t.inverse_transform(y.ravel()), raw, rtol=1e-12, atol=1e-12)


def test_per_variable_values():
    X = np.array([[1.0], [2], [4], [7], [11], [16]])
    t, (f, y) = rows_of("DifferenceFlatten", X, cols=(0,), lookback_win=3)
    np.testing.assert_array_equal(f, [[1, 2], [2, 3], [3, 4]])
    np.testing.assert_array_equal(y.ravel(), [3, 4, 5])
    np.testing.assert_array_equal(t._x_last.ravel(), [4, 7, 11])
    t, (f, y) = rows_of("DifferenceNormalizedFlatten", X, cols=(0,), lookback_win=3)
    np.testing.assert_allclose(f, [[-1, 1]] * 3)
    np.testing.assert_allclose(y.ravel(), [(3 - 1.5) / 0.5, (4 - 2.5) / 0.5, (5 - 3.5) / 0.5])
    t, (f, y) = rows_of("NormalizedFlatten", X, cols=(0,), lookback_win=3)
    m, s = np.mean([1, 2, 4]), np.std([1, 2, 4])
    np.testing.assert_allclose(f[0], (np.array([1, 2, 4]) - m) / s)
    np.testing.assert_allclose(y[0, 0], (7 - m) / s)


@pytest.mark.parametrize("dtype, normalized", [("int64", "float64"), ("int32", "float64"), ("uint8", "float64"),
                                               ("float32", "float32"), ("float64", "float64")])
def test_element_types(dtype, normalized):
    X = (np.arange(30).reshape(10, 3) ** 2 % 17).astype(dtype)
    _, (f, y) = rows_of("DifferenceFlatten", X, lookback_win=3)
    assert f.dtype == X.dtype and y.dtype == X.dtype
    _, (f, y) = rows_of("LocalizedFlatten", X, lookback_win=3)
    assert f.dtype == X.dtype
    t, (f, y) = rows_of("NormalizedFlatten", X, lookback_win=3)
    assert f.dtype == normalized and t._x_std.dtype == normalized
    t, (f, y) = rows_of("DifferenceNormalizedFlatten", X, lookback_win=3)
    assert f.dtype == normalized and t._x_last.dtype == X.dtype


class ViaWindows:
    """Mixin whose own cutting makes the family build its rows from the windows."""

    def n_transform(self, X, y=None):
        return super().n_transform(X, y)


@pytest.mark.parametrize("name", PER_VARIABLE)
@pytest.mark.parametrize("dtype", ["float64", "float32", "int16", "uint8", "bool", "float16", object, ">f8"])
def test_rows_from_windows_equal_rows_from_table(name, dtype):
    rng = np.random.default_rng(5)
    X = rng.integers(0, 9, size=(20, 4)).astype(dtype)
    cls = getattr(tt, name)
    sub = type("Sub", (ViaWindows, cls), {})
    for cols, pred_win in [((1, 3), 1), ((2,), 3), ((0, 2, 3), 2)]:
        kwargs = dict(lookback_win=4, pred_win=pred_win)
        if name != "DifferenceNormalizedFlatten":
            kwargs["skip_observation"] = 1
        a = cls(list(cols), list(cols), **kwargs).fit(X)
        b = sub(list(cols), list(cols), **kwargs).fit(X)
        if dtype == "bool" and "Difference" in name:
            with pytest.raises(TypeError):
                b.transform(X)
            continue
        fa, ya = a.transform(X)
        fb, yb = b.transform(X)
        np.testing.assert_allclose(fa.astype(float), fb.astype(float), rtol=2e-3 if dtype == "float16" else 1e-6)
        np.testing.assert_allclose(ya.astype(float), yb.astype(float), rtol=2e-3 if dtype == "float16" else 1e-6)


def recording_cut(base, calls):
    """A subclass of `base` with a cutting of its own that records each call."""
    def transform(self, X, y=None):
        calls.append("transform")
        return super(cls, self).transform(X, y)
    cls = type("Recording" + base.__name__, (base,), {"transform": transform})
    return cls


@pytest.mark.parametrize("name, kwargs", [("Flatten", dict(lookback_win=[2, [1, 3]])),
                                          ("Flatten", dict(lookback_win=3, look_ahead_fcol_index=[1]))] +
                         [(name, dict(lookback_win=4)) for name in PER_VARIABLE])
def test_a_cutting_between_the_class_and_its_base_is_used(name, kwargs):
    # Sub's method order: Sub, <name>, Recording<base>, <base>: the rows come
    # through the recording cutting, and equal the plain class's rows.
    cls = getattr(tt, name)
    base = tt.DifferenceFlatten if name == "DifferenceNormalizedFlatten" else TTT
    calls = []
    sub = type("Sub", (cls, recording_cut(base, calls)), {})
    assert sub.__mro__[2].__name__ == "Recording" + base.__name__
    X = np.random.default_rng(12).normal(size=(30, 3))
    cols, kwargs = [0, 2], dict(kwargs, pred_win=2)
    expected = cls(cols, cols, **kwargs).fit(X).transform(X)
    got = sub(cols, cols, **kwargs).fit(X).transform(X)
    assert calls == ["transform"]
    for u, v in zip(expected, got):
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("name, kwargs", [("Flatten", dict(lookback_win=[2, [1, 3]])),
                                          ("Flatten", dict(lookback_win=3, look_ahead_fcol_index=[1])),
                                          ("NormalizedFlatten", dict(lookback_win=3))])
def test_an_instance_cutting_is_used(name, kwargs):
    X = np.random.default_rng(13).normal(size=(20, 3))
    t = getattr(tt, name)([0, 2], [0, 2], **kwargs).fit(X)
    expected = t.transform(X)
    calls = []
    def n_transform(X, y=None):
        calls.append("n_transform")
        return TTT.n_transform(t, X, y)
    t.n_transform = n_transform
    got = t.transform(X)
    assert calls == ["n_transform"]
    for u, v in zip(expected, got):
        np.testing.assert_array_equal(u, v)


def test_statistics_follow_the_latest_transform():
    X1 = table(8, 1)
    X2 = table(8, 1) * 3 + 1
    t = tt.NormalizedFlatten([0], [0], lookback_win=3).fit(X1)
    _, y1 = t.transform(X1)
    _, y2 = t.transform(X2)
    np.testing.assert_allclose(t.inverse_transform(y2).ravel(), X2[3:, 0])
    f1, _ = t.transform(X1, np.ones(8))
    np.testing.assert_array_equal(f1, t.transform(X1)[0])


def test_inverse_before_transform():
    with pytest.raises(AttributeError, match="_x_std"):
        tt.NormalizedFlatten([0], [0]).inverse_transform(np.zeros((2, 1)))
    with pytest.raises(AttributeError, match="_x_last"):
        tt.DifferenceFlatten([0], [0]).inverse_transform(np.zeros((2, 1)))
    with pytest.raises(AttributeError, match="_x_std"):
        tt.DifferenceNormalizedFlatten([0], [0]).inverse_transform(np.zeros((2, 1)))
    np.testing.assert_array_equal(tt.LocalizedFlatten([0], [0], pred_win=2).inverse_transform(np.arange(4)),
                                  [[0, 1], [2, 3]])


def test_inverse_broadcasting():
    t = tt.NormalizedFlatten([0], [0], lookback_win=2).fit(table(6, 1))
    t.transform(table(6, 1))
    assert t.inverse_transform(np.zeros(1)).shape == (4, 1)
    with pytest.raises(ValueError):
        t.inverse_transform(np.zeros(3))
    with pytest.raises(ValueError):
        tt.NormalizedFlatten([0], [0], pred_win=2).inverse_transform(np.zeros(3))


def test_per_variable_whole_history_is_refused():
    with pytest.raises(ValueError, match="look-back"):
        rows_of("NormalizedFlatten", table(6, 2), lookback_win=-1)


# ---- exogenous flatten family -----------------------------------------------------------------

def test_difference_x_worked_example():
    X = table(10, 3)
    t = tt.DifferenceFlattenX([0, 1, 2], [0], lookback_win=3).fit(X)
    assert t.flatten_features_ == [1, 2]
    inner, flatten = t.tmp_difference_flatten_, t.tmp_flatten_
    assert (inner.lookback_win, inner.skip_observation, flatten.lookback_win, flatten.skip_observation) == (3, 0, 3, 0)
    rows, targets = t.transform(X)
    assert rows.shape == (7, 2 + 6) and targets.shape == (7, 1)
    np.testing.assert_array_equal(rows[0], [10, 10, 1, 2, 11, 12, 21, 22])
    np.testing.assert_array_equal(targets.ravel(), [30 - 20] * 7)


def test_difference_x_two_targets():
    X = table(10, 3)
    t = tt.DifferenceFlattenX([0, 1, 2], [0, 1], lookback_win=3).fit(X)
    rows, targets = t.transform(X)
    assert rows.shape == (14, 2 + 3)
    np.testing.assert_array_equal(rows[0, 2:], rows[1, 2:])
    np.testing.assert_array_equal(rows[0, 2:], [2, 12, 22])
    np.testing.assert_array_equal(t.inverse_transform(targets).ravel(), X[3:, :2].ravel())


def test_list_look_back_split():
    X = table(12, 3)
    t = tt.DifferenceFlattenX([0, 1, 2], [0], lookback_win=[3, 5, 2]).fit(X)
    assert t.diff_lookback_win_ == [3] and t.flatten_lookback_win_ == [5, 2]
    assert t.tmp_difference_flatten_.skip_observation == 2 and t.tmp_flatten_.skip_observation == 0
    rows, _ = t.transform(X)
    assert rows.shape[0] == 12 - 1 - 5 + 1
    np.testing.assert_array_equal(rows[0], [10, 10, 1, 11, 21, 31, 41, 32, 42])
    t = tt.DifferenceFlattenX([0, 1, 2], [1, 0], lookback_win=[3, 5, 2]).fit(X)
    assert t.diff_lookback_win_ == [3, 5] and t.flatten_lookback_win_ == [2]


def test_feature_columns_should_be_larger():
    with pytest.raises(Exception, match="^feature columns should be larger$"):
        tt.DifferenceFlattenX([0, 1], [0, 1]).fit(table(5, 2))
    t = tt.LocalizedFlattenX([0, 0, 1], [0, 1]).fit(table(5, 2))
    assert t.flatten_features_ == []


def test_look_ahead_mode():
    X = table(10, 3)
    t = tt.DifferenceFlattenX([0], [0], look_ahead_fcol_index=[1], lookback_win=4, pred_win=2).fit(X)
    f = t.tmp_flatten_
    assert (f.feature_col_index, f.look_ahead_fcol_index, f.lookback_win, f.skip_observation) == ([], [1], 4, 0)
    rows, targets = t.transform(X)
    np.testing.assert_array_equal(rows[0], [10, 10, 10, 41, 51])
    np.testing.assert_array_equal(t.inverse_transform(targets), [[40, 50], [50, 60], [60, 70], [70, 80], [80, 90]])
    t = tt.LocalizedFlattenX([0, 2], [0], look_ahead_fcol_index=[1], lookback_win=2).fit(X)
    assert t.flatten_features_ == []
    np.testing.assert_array_equal(t.transform(X)[0][0], [0, 10, 21])


def test_look_ahead_with_a_longer_non_target_look_back_is_refused_at_fit():
    with pytest.raises(ValueError, match="look-ahead"):
        tt.DifferenceFlattenX([0, 2], [0], look_ahead_fcol_index=[1], lookback_win=[3, 5]).fit(table(12, 3))
    t = tt.DifferenceFlattenX([0, 2], [0], look_ahead_fcol_index=[1], lookback_win=[5, 3]).fit(table(12, 3))
    assert t.transform(table(12, 3))[0].shape == (7, 4 + 1)


def test_exogenous_checks():
    with pytest.raises(Exception, match="^1 or more `target_col_index` are not present in `feature_col_index`$"):
        tt.DifferenceFlattenX([0, 1], [3], lookback_win=[1, 2, 3]).fit(table(5, 4))
    with pytest.raises(Exception, match="^1 or more feature columns should have mapping lookback window$"):
        tt.NormalizedFlattenX([0, 1, 2], [0], lookback_win=[3, 4]).fit(table(9, 4))
    t = tt.LocalizedFlattenX([0, 1], [0])
    t.feature_col_index = None
    with pytest.raises(Exception, match="^`feature_col_index` is set to `None`. Set the value for `feature_col_index`$"):
        t.fit(table(5, 2))
    t = tt.LocalizedFlattenX([0, 1], [0])
    t.target_col_index = None
    with pytest.raises(Exception, match="^`target_col_index` is set to `None`"):
        t.fit(table(5, 2))
    for cls in (tt.DifferenceFlattenX, tt.LocalizedFlattenX, tt.NormalizedFlattenX):
        with pytest.raises(NotFittedError):
            cls([0, 1], [0]).transform(table(5, 2))
        with pytest.raises(NotFittedError):
            cls([0, 1], [0]).inverse_transform(np.zeros((1, 1)))


def test_construction_skip_plays_no_part():
    X = table(10, 3)
    a = tt.LocalizedFlattenX([0, 1, 2], [1], lookback_win=3).fit(X).transform(X)
    b = tt.LocalizedFlattenX([0, 1, 2], [1], lookback_win=3, skip_observation=5).fit(X).transform(X)
    for u, v in zip(a, b):
        np.testing.assert_array_equal(u, v)


def test_normalized_x():
    X = np.random.default_rng(2).normal(size=(15, 3))
    t = tt.NormalizedFlattenX([0, 1, 2], [2, 0], lookback_win=3, pred_win=2).fit(X)
    assert isinstance(t.tmp_localized_flatten_, tt.NormalizedFlatten)
    assert t.tmp_flatten_.look_ahead_fcol_index == []
    rows, targets = t.transform(X)
    assert rows.shape == (2 * 11, 3 + 3)
    back = t.inverse_transform(targets)
    np.testing.assert_allclose(back[0], X[3:5, 2])  # window 0, target column 2 first
    np.testing.assert_allclose(back[1], X[3:5, 0])
    with pytest.raises(TypeError):
        tt.NormalizedFlattenX([0, 1], [0], look_ahead_fcol_index=[1])


def test_look_ahead_lists_are_per_instance():
    a, b = tt.LocalizedFlattenX([0, 1], [0]), tt.LocalizedFlattenX([0, 1], [0])
    assert a.look_ahead_fcol_index == [] and a.look_ahead_fcol_index is not b.look_ahead_fcol_index
    a.look_ahead_fcol_index.append(1)
    assert tt.LocalizedFlattenX([0, 1], [0]).look_ahead_fcol_index == []
    c, d = tt.DifferenceFlattenX([0, 1], [0]), tt.DifferenceFlattenX([0, 1], [0])
    assert c.look_ahead_fcol_index is not d.look_ahead_fcol_index


@pytest.mark.parametrize("name", ["DifferenceFlattenX", "LocalizedFlattenX", "NormalizedFlattenX"])
def test_exogenous_round_trip(name):
    X = np.random.default_rng(4).normal(size=(30, 4))
    t = getattr(tt, name)([0, 1, 2, 3], [3, 1], lookback_win=[2, 4, 3, 5], pred_win=3).fit(X)
    rows, targets = t.transform(X)
    back = t.inverse_transform(targets)
    N = 30 - 3 - 5 + 1
    expected = np.stack([X[5 + w:8 + w, c] for w in range(N) for c in (3, 1)])
    np.testing.assert_allclose(back, expected, atol=1e-12)


# ---- estimator protocol and persistence ---------------------------------------------------------

def make(name):
    X = np.random.default_rng(6).normal(size=(20, 3))
    if name in ("TimeTensorTransformer", "Flatten"):
        est = getattr(tt, name)([0, 1], [2], look_ahead_fcol_index=[1], lookback_win=3, pred_win=2,
                                skip_observation=1)
    elif name in PER_VARIABLE:
        est = getattr(tt, name)([0, 2], [0, 2], lookback_win=3, pred_win=2)
    else:
        est = getattr(tt, name)([0, 1, 2], [0, 2], lookback_win=3, pred_win=2)
    return est.fit(X), X


ALL = ["TimeTensorTransformer", "Flatten"] + PER_VARIABLE + ["DifferenceFlattenX", "LocalizedFlattenX",
                                                            "NormalizedFlattenX"]


@pytest.mark.parametrize("name", ALL)
def test_clone_and_params(name):
    est, X = make(name)
    params = est.get_params()
    assert set(params) == set(SIGNATURES[name if name in SIGNATURES else "NormalizedFlatten"][i][0]
                              for i in range(len(SIGNATURES.get(name, SIGNATURES["NormalizedFlatten"]))))
    copy = clone(est)
    assert copy.get_params() == params and not hasattr(copy, "n_features_")
    copy.set_params(lookback_win=2)
    assert copy.lookback_win == 2 and est.lookback_win == 3
    assert name in repr(est)


def test_pickle_in_a_fresh_process(fresh_python, tmp_path):
    fitted = []
    for name in ALL:
        est, X = make(name)
        fitted.append((name, est, X, est.transform(X)))
    path = tmp_path / "fitted.pkl"
    path.write_bytes(pickle.dumps(fitted))
    fresh_python(f"""
        import pickle, numpy as np
        for name, est, X, expected in pickle.loads(open({str(path)!r}, "rb").read()):
            assert type(est).__name__ == name
            got = est.transform(X)
            for a, b in zip(got, expected):
                np.testing.assert_array_equal(a, b)
            if hasattr(est, "inverse_transform"):
                np.testing.assert_allclose(est.inverse_transform(got[1]), est.inverse_transform(expected[1]))
    """)


@pytest.mark.parametrize("name", ALL)
def test_old_pickles_are_restored(name):
    est, X = make(name)
    expected = est.transform(X)
    for obj in [est] + [v for k, v in vars(est).items() if k.startswith("tmp_")]:
        if type(obj).__name__ in ("TimeTensorTransformer", "Flatten"):
            continue  # their cutting depends on the skip; checked in the tests above
        obj.__dict__.pop("look_ahead_fcol_index", None)
        if obj.skip_observation == 0:
            del obj.skip_observation
    restored = pickle.loads(pickle.dumps(est))
    assert hasattr(restored, "skip_observation") and restored.look_ahead_fcol_index is not None
    for a, b in zip(restored.transform(X), expected):
        np.testing.assert_array_equal(a, b)


def test_messages_come_from_the_catalogue():
    t = TTT([0], [1], lookback_win=3)
    with pytest.raises(Exception) as e:
        t.fit(table(3, 2))
    assert str(e.value) == Messages.get_message("3", "1", "3", message_id="VELORATSLIBS0029E")


@pytest.mark.parametrize("pred_win", [1, 2])
@pytest.mark.parametrize("dtype", ["float64", "float32", "int32", "uint8", "bool", object, "U2"])
@pytest.mark.parametrize("lookback_win, look_ahead", [([3, [1, 5, 2, 2], 1], []), ([[4], 2, [1]], [1, 3]),
                                                      ([0, -2, [6]], [0]), (3, [1, 3]), (1, [0]), (4, [])])
def test_flatten_rows_from_table_equal_rows_from_windows(dtype, lookback_win, look_ahead, pred_win):
    X = np.random.default_rng(8).integers(0, 50, size=(25, 4)).astype(dtype)
    if dtype == "U2" and isinstance(lookback_win, list):
        return  # list look-backs make float rows
    sub = type("Sub", (ViaWindows, tt.Flatten), {})
    kwargs = dict(look_ahead_fcol_index=look_ahead, lookback_win=lookback_win, pred_win=pred_win,
                  skip_observation=1)
    a = tt.Flatten([2, 0, 1], [3], **kwargs).fit(X).transform(X)
    b = sub([2, 0, 1], [3], **kwargs).fit(X).transform(X)
    for u, v in zip(a, b):
        assert u.dtype == v.dtype
        np.testing.assert_array_equal(u, v)


@pytest.mark.parametrize("lookback_win, fci", [([[0, 2], 1], [0, 1]), ([[1.5], [2]], [0, 1]), ([2, 3], [0])])
def test_flatten_lag_errors_in_both_paths(lookback_win, fci):
    X = table(10, 3)
    sub = type("Sub", (ViaWindows, tt.Flatten), {})
    for cls in (tt.Flatten, sub):
        f = cls([0, 1], [2], lookback_win=2).fit(X)
        f.lookback_win, f.feature_col_index = lookback_win, fci  # transform checks no window parameters
        with pytest.raises(IndexError):
            f.transform(X)


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
@pytest.mark.parametrize("lookback_win", [3, 8, 64, 129])
def test_normalized_rows_equal_numpy_bit_for_bit(dtype, lookback_win):
    X = (np.random.default_rng(9).normal(size=(300, 2)) * 100).astype(dtype)
    n = len(X) - lookback_win - 2 + 1
    A = np.lib.stride_tricks.sliding_window_view(X, lookback_win, axis=0)[:n].reshape(-1, lookback_win).copy()
    B = np.lib.stride_tricks.sliding_window_view(X[lookback_win:], 2, axis=0)[:n].reshape(-1, 2).copy()
    t = tt.NormalizedFlatten([0, 1], [0, 1], lookback_win=lookback_win, pred_win=2).fit(X)
    f, y = t.transform(X)
    mean, std = A.mean(axis=1).reshape(-1, 1), A.std(axis=1).reshape(-1, 1)
    std[std == 0] = 1.0
    for got, expected in [(t._x_mean, mean), (t._x_std, std), (f, (A - mean) / std), (y, (B - mean) / std)]:
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)
    t = tt.DifferenceNormalizedFlatten([0, 1], [0, 1], lookback_win=lookback_win, pred_win=2).fit(X)
    f, y = t.transform(X)
    D, E = np.diff(A, axis=1), B - A[:, -1:]
    mean, std = D.mean(axis=1).reshape(-1, 1), D.std(axis=1).reshape(-1, 1)
    std[std == 0] = 1.0
    np.testing.assert_array_equal(f, (D - mean) / std)
    np.testing.assert_array_equal(y, (E - mean) / std)


def traced_peak(fn):
    import tracemalloc
    tracemalloc.start()
    try:
        out = fn()
        return tracemalloc.get_traced_memory()[1], out
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("name", PER_VARIABLE)
def test_per_variable_rows_are_built_without_cutting_windows_first(name):
    X = np.random.default_rng(10).normal(size=(2000, 4))
    t = getattr(tt, name)([0, 1, 2, 3], [0, 1, 2, 3], lookback_win=50).fit(X)
    peak, (f, y) = traced_peak(lambda: t.transform(X))
    windows_bytes = (2000 - 50) * 50 * 4 * 8
    assert peak < f.nbytes + y.nbytes + windows_bytes // 2


def test_sparse_lags_are_gathered_without_cutting_windows_first():
    X = np.random.default_rng(11).normal(size=(5000, 4))
    f = tt.Flatten([0, 1, 2, 3], [0], lookback_win=[[1, 200]] * 4).fit(X)
    peak, (rows, _) = traced_peak(lambda: f.transform(X))
    assert rows.shape == (4799, 8)
    assert peak < (4800 * 201 * 4 * 8) // 10
