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


def _rounds_on_the_whole_matrix(imputer, X, fit):
    """The decomposition rounds as a plain reading of them: every round reconstructs the whole
    lag matrix from a fresh copy of it (the reference the imputer's in-place rounds must match)."""
    from sklearn import decomposition

    L = base._lag_matrix(X, imputer.order)
    keep = np.flatnonzero(~np.all(np.isnan(L), axis=0)) if fit else imputer.lag_columns_
    means = np.nanmean(L[:, keep], axis=0) if fit else imputer.fill_values_
    part = np.ascontiguousarray(L[:, keep])
    missing = np.isnan(part)
    basis = clone(imputer.base_imputer or itp.PreMLImputer()) if fit else imputer.base_imputer_
    Z = np.array(basis.fit_transform(part) if fit else basis.transform(part), dtype=float)
    left = np.isnan(Z)
    Z[left] = means[np.nonzero(left)[1]]
    shift = imputer._shift(Z)
    if fit:
        kw = {k: getattr(imputer, k) for k in imputer._decomposer_keywords}
        limit = min(Z.shape[1] - 1, *Z.shape) if imputer._strictly_fewer_components else min(Z.shape)
        k = max(1, min(imputer.n_components, limit))
        model = getattr(decomposition, imputer._decomposer)(n_components=k, **kw, **imputer._decomposer_settings)
    else:
        model = imputer.decomposer_
    for _ in range(imputer.max_iter):
        if fit:
            model = clone(model).fit(Z - shift)
        R = model.inverse_transform(model.transform(Z - shift)) + shift
        old, now = Z[missing], R[missing]
        change, size = np.linalg.norm(now - old), np.linalg.norm(old)
        Z[missing] = now
        if change <= imputer.tol * (size if size > 0 else 1.0):
            break
    L[:, keep] = Z
    return model, base._from_lag_matrix(L, X.shape[1], imputer.order)


@pytest.mark.parametrize("imputer,rows,empty_column", [
    (dec.PCAImputer(), 20_000, False), (dec.PCAImputer(order=3, max_iter=4, n_components=2), 300, True),
    (dec.IncrementalPCAImputer(), 14_000, True), (dec.KernelPCAImputer(), 120, False),
    (dec.NMFImputer(random_state=0), 200, True), (dec.PCAImputer(base_imputer=KNNImputer()), 300, True),
], ids=lambda v: type(v).__name__ if not isinstance(v, (int, bool)) else str(v))
def test_decomposition_rounds_in_place_match_whole_matrix_rounds(imputer, rows, empty_column):
    # 14,000 rows and more make the rounds work over more than one block of rows; an empty
    # column leaves lag columns without values, which the rounds leave out.
    rng = np.random.default_rng(3)
    t = np.arange(rows)[:, None]
    X = np.sin(t / 9 + np.arange(4)) + 0.05 * rng.normal(size=(rows, 4))
    X[rng.random(X.shape) < 0.15] = np.nan
    if empty_column:
        X[:, 2] = np.nan
    fitted = clone(imputer).fit(X)
    L = base._lag_matrix(X, fitted.order)
    np.testing.assert_array_equal(fitted.fill_values_, np.nanmean(L[:, fitted.lag_columns_], axis=0))
    model, _ = _rounds_on_the_whole_matrix(fitted, X, fit=True)
    name = "components_" if hasattr(model, "components_") else "eigenvectors_"
    np.testing.assert_allclose(getattr(fitted.decomposer_, name), getattr(model, name), rtol=1e-10, atol=1e-12)
    _, want = _rounds_on_the_whole_matrix(fitted, X, fit=False)
    np.testing.assert_allclose(fitted._impute(X, None), want, rtol=1e-12, atol=1e-12)
