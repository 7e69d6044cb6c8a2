"""Fill-rule interpolator: the last earlier value, the next later value or a constant."""
import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from velora_ts_libs.pelmora.pelmora_interpolator import PelMoraInterpolator

nan = np.nan
X = np.array([[nan, 1.0, 10.0],
              [2.0, nan, 11.0],
              [nan, nan, nan],
              [4.0, 5.0, 13.0],
              [nan, nan, 14.0]])


def make(rule, **kw):
    args = dict(append_tranform=False, ts_icol_loc=-1, ts_ocol_loc=-1, missing_val_identifier=nan, default_value=0.0)
    args.update(kw)
    return PelMoraInterpolator(rule, **args)


@pytest.mark.parametrize("rule, kw, expected", [
    ("prev", {}, [[0, 1, 10], [2, 1, 11], [2, 1, 11], [4, 5, 13], [4, 5, 14]]),
    ("next", {"default_value": -9}, [[2, 1, 10], [2, 5, 11], [4, 5, 13], [4, 5, 13], [-9, -9, 14]]),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": 7}, [[7, 1, 10], [2, 7, 11], [7, 7, 7], [4, 5, 13], [7, 7, 14]]),
    ("fill", {"default_value": 3}, [[3, 1, 10], [2, 3, 11], [3, 3, 3], [4, 5, 13], [3, 3, 14]]),
    ("prev", {"ts_icol_loc": 2}, [[0, 1, 10], [2, 1, 11], [2, 1, nan], [4, 5, 13], [4, 5, 14]]),
    ("prev", {"ts_ocol_loc": [1]}, [[nan, 1, 10], [2, 1, 11], [nan, 1, nan], [4, 5, 13], [nan, 5, 14]]),
])
@pytest.mark.parametrize("order", ["C", "F"])
def test_rules(rule, kw, expected, order):
    table = np.array(X, order=order)
    out = make(rule, **kw).transform(table)
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))
    assert out is not table and np.isnan(table[0, 0])  # input untouched
    appended = make(rule, append_tranform=True, **kw).transform(table)
    np.testing.assert_array_equal(appended[:, :3], X)
    assert appended.shape[1] == 3 + len(kw.get("ts_ocol_loc", [0, 1, 2])) - (1 if "ts_icol_loc" in kw else 0)


def test_matches_pandas_forward_fill_with_a_marker_and_without_fit():
    rng = np.random.default_rng(1)
    A = rng.normal(size=(3000, 4))
    A[rng.random(A.shape) < 0.2] = nan
    np.testing.assert_array_equal(make("prev").transform(A), pd.DataFrame(A).ffill().fillna(0).to_numpy())
    np.testing.assert_array_equal(make("next", default_value=1).transform(A),
                                  pd.DataFrame(A).bfill().fillna(1).to_numpy())
    B = np.where(np.isnan(A), -999.0, A)
    np.testing.assert_array_equal(make("prev", missing_val_identifier=-999).transform(B),
                                  pd.DataFrame(A).ffill().fillna(0).to_numpy())


def test_large_tables_in_parallel_chunks():
    rng = np.random.default_rng(2)
    A = rng.normal(size=(200_000, 3))
    A[rng.random(A.shape) < 0.5] = nan
    A[:150_000, 1] = nan  # a long run crossing chunk boundaries
    np.testing.assert_array_equal(make("prev").transform(A), pd.DataFrame(A).ffill().fillna(0).to_numpy())
    np.testing.assert_array_equal(make("next").transform(A), pd.DataFrame(A).bfill().fillna(0).to_numpy())
    F = np.asfortranarray(A)  # filled in its own layout
    out = make("prev").transform(F)
    assert out.flags.f_contiguous
    np.testing.assert_array_equal(out, pd.DataFrame(A).ffill().fillna(0).to_numpy())
    np.testing.assert_array_equal(make("next").transform(F), pd.DataFrame(A).bfill().fillna(0).to_numpy())


def test_shapes_append_and_inputs():
    assert make("prev").transform(np.empty((4, 0))).shape == (4, 0)
    np.testing.assert_array_equal(make("prev").transform([nan, 1.0, nan]), [0.0, 1.0, 1.0])
    np.testing.assert_array_equal(make("prev").transform(pd.DataFrame(X[:2, :2])), [[0, 1], [2, 1]])
    both = make("prev", append_tranform=True, ts_ocol_loc=1).transform(X)
    assert both.shape == (5, 4)
    np.testing.assert_array_equal(both[:, :3], X)
    np.testing.assert_array_equal(both[:, 3], [1, 1, 1, 5, 5])
    assert make("prev").fit(X) is not None and make("prev").fit_transform(X).shape == X.shape


def test_parameters_and_errors():
    p = make("prev", default_value=0)
    assert p.get_params() == {"interpolator_type": "prev", "append_tranform": False, "ts_icol_loc": -1,
                              "ts_ocol_loc": -1, "missing_val_identifier": p.missing_val_identifier,
                              "default_value": 0, "imputer_fill_type": None, "imputer_fill_value": None}
    assert clone(p).default_value == 0
    with pytest.raises(ValueError, match="VELORATSLIBS0140E.*'linear'"):
        make("linear").transform(X)
    with pytest.raises(ValueError, match="VELORATSLIBS0141E"):
        make("fill", imputer_fill_type="mean").transform(X)
    with pytest.raises(IndexError, match="VELORATSLIBS0142E"):
        make("prev", ts_ocol_loc=5).transform(X)
    with pytest.raises(ValueError, match="VELORATSLIBS0144E"):
        make("prev", missing_val_identifier="x").transform(X)
    with pytest.raises(ValueError, match="VELORATSLIBS0143E"):
        make("prev").transform(np.ones((2, 2, 2)))
