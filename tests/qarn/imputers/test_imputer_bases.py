"""Imputer bases: flattened, interpolation, decomposition and predictive imputers."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import RandomForestRegressor
from sklearn.impute import KNNImputer
from sklearn.preprocessing import StandardScaler

from velora_ts_libs.qarn.imputers import base, decomposition_imputers as dec, interpolators as itp
from velora_ts_libs.qarn.imputers.predictive_imputer import PredictiveImputer


@pytest.fixture
def truth_and_gaps():
    rng = np.random.default_rng(0)
    t = np.arange(100)
    truth = np.c_[np.sin(t / 5), np.cos(t / 7), t / 50.0]
    masked = truth.copy()
    masked[rng.random(masked.shape) < 0.1] = np.nan
    return truth, masked


def test_lag_matrix_sizes_that_overflow_are_refused():
    with pytest.raises(ValueError, match="array is too big"):
        base._lag_matrix(np.ones((4, 3)), 2**64 // 3 + 1)
    with pytest.raises(ValueError, match="array is too big"):
        base._from_lag_matrix(np.ones((1, 0)), 2**32, 2**32)


def test_lag_matrix_helpers():
    Y = np.arange(8.0).reshape(4, 2)
    L = base._lag_matrix(Y, 3)
    assert L.shape == (4, 6)
    np.testing.assert_array_equal(L[2], [4, 5, 2, 3, 0, 1])
    assert np.isnan(L[0, 2:]).all() and np.isnan(L[1, 4:]).all()
    np.testing.assert_array_equal(base._from_lag_matrix(L, 2, 3), Y)
    np.testing.assert_array_equal(base._lag_matrix(Y, -1), Y)
    with pytest.raises(ValueError, match="has 9 columns, not 6"):
        base._from_lag_matrix(L, 3, 3)
    np.testing.assert_array_equal(base._fill_edges(np.array([[np.nan], [1.0], [np.nan], [3.0], [np.nan]])),
                                  [[1], [1], [1], [3], [3]])


IMPUTERS = [
    itp.PreMLImputer(), itp.LinearImputer(), itp.PolynomialImputer(), itp.SplineImputer(), itp.CubicImputer(),
    itp.QuadraticImputer(), itp.AkimaImputer(), itp.BaryCentricImputer(),
    base.FlattenImputer(order=4), base.FlattenImputer(order=3, base_imputer=itp.LinearImputer()),
    dec.PCAImputer(), dec.KernelPCAImputer(), dec.TruncatedSVDImputer(), dec.IncrementalPCAImputer(),
    dec.NMFImputer(random_state=0), dec.PCAImputer(scaler=StandardScaler(), n_components=20),
    PredictiveImputer(base_model=RandomForestRegressor(n_estimators=5, random_state=0)),
]


@pytest.mark.parametrize("imputer", IMPUTERS, ids=lambda i: type(i).__name__)
def test_fill_every_gap_keep_observed_cells_and_shape(imputer, truth_and_gaps):
    truth, masked = truth_and_gaps
    out = clone(imputer).fit(masked).transform(masked)
    assert out.shape == masked.shape and not np.isnan(out).any()
    seen = ~np.isnan(masked)
    np.testing.assert_array_equal(out[seen], masked[seen])
    assert np.abs(out - truth).max() < 1.0


@pytest.mark.parametrize("cls", [itp.LinearImputer, itp.CubicImputer, itp.AkimaImputer, itp.BaryCentricImputer])
def test_interpolation_is_exact_on_its_own_curves(cls):
    t = np.arange(30.0)
    truth = np.c_[2 * t + 1, 0.5 * t - 3]
    masked = truth.copy()
    masked[[4, 5, 17, 25], 0] = np.nan
    masked[[9, 10, 11], 1] = np.nan
    np.testing.assert_allclose(cls().fit_transform(masked), truth, atol=1e-9)


def test_time_column_is_the_axis_and_is_kept():
    t = np.array([0.0, 1.0, 3.0, 4.0, 10.0])
    X = np.c_[t, 2 * t]
    X[2, 1] = X[4, 1] = np.nan
    out = itp.LinearImputer(time_column=0).fit_transform(X)
    np.testing.assert_array_equal(out[:, 0], t)
    assert out[2, 1] == 6.0 and out[4, 1] == 8.0  # the last cell: forward fill
    kept = itp.LinearImputer(time_column=0, enable_fillna=False).fit_transform(X)
    assert np.isnan(kept[4, 1])


def test_marker_one_dimension_and_column_checks():
    X = np.array([1.0, -1.0, 3.0, -1.0, 5.0])
    np.testing.assert_array_equal(itp.LinearImputer(missing_values=-1).fit_transform(X), [1, 2, 3, 4, 5])
    fitted = itp.LinearImputer().fit(np.ones((3, 2)))
    with pytest.raises(ValueError, match="VELORATSLIBS0145E"):
        fitted.transform(np.ones((3, 3)))
    with pytest.raises(IndexError, match="VELORATSLIBS0142E"):
        itp.LinearImputer(time_column=4).fit(np.ones((3, 2)))


def test_model_imputers_fit_clones_of_their_parts(truth_and_gaps):
    _, masked = truth_and_gaps
    model, basis = KNNImputer(), itp.LinearImputer()
    f = base.FlattenImputer(order=3, base_imputer=basis, model_imputer=model).fit(masked)
    assert f.model_imputer_ is not model and f.base_imputer_ is not basis
    assert not hasattr(model, "n_features_in_")
    rf = RandomForestRegressor(n_estimators=3, random_state=0)
    p = PredictiveImputer(base_model=rf).fit(masked)
    assert all(m is not rf for m in p.models_.values()) and sorted(p.models_) == [0, 1, 2]
    assert not hasattr(rf, "estimators_")


def test_new_data_and_errors(truth_and_gaps):
    truth, masked = truth_and_gaps
    other = truth.copy()
    other[[3, 40, 77], [0, 1, 2]] = np.nan
    for imputer in (dec.PCAImputer().fit(masked), base.FlattenImputer(order=3).fit(masked),
                    PredictiveImputer(base_model=RandomForestRegressor(n_estimators=3)).fit(masked)):
        out = imputer.transform(other)
        assert not np.isnan(out).any()
    with pytest.raises(ValueError, match="base_model"):
        PredictiveImputer().fit(masked)
    with pytest.raises(Exception):
        dec.PCAImputer().transform(masked)  # not fitted
