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
