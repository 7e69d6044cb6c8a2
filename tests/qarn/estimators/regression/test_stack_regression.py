import pickle

import numpy as np
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.validation import check_is_fitted

import velora_ts_libs.qarn.estimators.regression.stack_regression as stack_regression
from velora_ts_libs.qarn.estimators.regression.stack_regression import StackRegressor

rng = np.random.RandomState(3)
X = rng.rand(12, 4)
y = X @ [1.0, 2.0, -1.0, 0.5] + 0.1 * rng.rand(12)


class Recorder(RegressorMixin, BaseEstimator):
    """Meta model that keeps what it was given."""

    def fit(self, X, y):
        self.fit_input_ = X
        self.coef_ = 1.0
        return self

    def predict(self, X):
        self.predict_input_ = X
        return np.zeros(X.shape[0])


class Constant(RegressorMixin, BaseEstimator):
    def __init__(self, value=1.0, width=1):
        self.value = value
        self.width = width

    def fit(self, X, y):
        self.fitted_ = True
        return self

    def predict(self, X):
        out = np.full((X.shape[0], self.width), self.value)
        out[:, -1] += np.arange(X.shape[0])
        return out[:, 0] if self.width == 1 else out


def base_models():
    return [LinearRegression(), DecisionTreeRegressor(max_depth=2, random_state=0), Ridge(alpha=0.5)]


def test_module_names():
    names = [n for n in vars(stack_regression) if not n.startswith("__")]
    assert names == ["warnings", "np", "sparse", "BaseEstimator", "RegressorMixin", "clone", "StackRegressor"]
    assert StackRegressor.__bases__ == (BaseEstimator, RegressorMixin)


def test_dense_meta_input_with_x_first():
    model = StackRegressor(base_models(), Recorder()).fit(X, y)
    seen = model.meta_model_.fit_input_
    assert seen.shape == (12, 7)
    np.testing.assert_array_equal(seen[:, :4], X)
    for j, base in enumerate(model.base_models_):
        np.testing.assert_array_equal(seen[:, 4 + j], base.predict(X))
    model.predict(X)
    np.testing.assert_array_equal(model.meta_model_.predict_input_, seen)


def test_meta_features_only():
    model = StackRegressor(base_models(), Recorder(), use_meta_features_only=False).fit(X, y)
    seen = model.meta_model_.fit_input_
    assert seen.shape == (12, 3)
    np.testing.assert_array_equal(seen, model._generate_meta_features(X))


@pytest.mark.parametrize("flag, sparse_out, shape", [(True, True, (12, 7)), (False, False, (12, 3))])
def test_sparse_input(flag, sparse_out, shape):
    Xs = sp.csr_matrix(X)
    models = [Constant(1.0), Constant(2.0), Constant(3.0)]
    model = StackRegressor(models, Recorder(), use_meta_features_only=flag).fit(Xs, y)
    seen = model.meta_model_.fit_input_
    assert sp.issparse(seen) is sparse_out and seen.shape == shape
    dense = seen.toarray() if sparse_out else seen
    np.testing.assert_array_equal(dense[:, -1], 3.0 + np.arange(12))
    if flag:
        np.testing.assert_array_equal(dense[:, :4], X)
    model.predict(Xs)
    assert sp.issparse(model.meta_model_.predict_input_) is sparse_out


def test_two_column_base_model_block_in_place():
    models = [Constant(1.0), Constant(5.0, width=2), Constant(9.0)]
    features = StackRegressor(models, Recorder()).fit(X, y)._generate_meta_features(X)
    expected = np.column_stack([1.0 + np.arange(12), np.full(12, 5.0), 5.0 + np.arange(12), 9.0 + np.arange(12)])
    np.testing.assert_array_equal(features, expected)


def test_refit_true_leaves_caller_models_unfitted():
    bases, meta = base_models(), LinearRegression()
    model = StackRegressor(bases, meta).fit(X, y)
    for est in [*bases, meta]:
        with pytest.raises(NotFittedError):
            check_is_fitted(est)
    assert model.base_models_ is not bases and model.meta_model_ is not meta
    assert [type(m) for m in model.base_models_] == [type(m) for m in bases]


def test_refit_false_fits_caller_models():
    bases, meta = base_models(), LinearRegression()
    model = StackRegressor(bases, meta, refit=False).fit(X, y)
    assert model.base_models_ is bases and model.meta_model_ is meta
    for est in [*bases, meta]:
        check_is_fitted(est)


def test_predict_matches_manual_stack():
    model = StackRegressor(base_models(), LinearRegression()).fit(X, y)
    manual = np.hstack((X, np.column_stack([m.predict(X) for m in model.base_models_])))
    np.testing.assert_allclose(model.predict(X), model.meta_model_.predict(manual))
    assert model.score(X, y) > 0.9


def test_failures():
    with pytest.raises(AttributeError, match="base_models_"):
        StackRegressor(base_models(), LinearRegression()).predict(X)
    with pytest.raises(ValueError):
        StackRegressor([], LinearRegression()).fit(X, y)
    with pytest.raises(TypeError):
        StackRegressor(base_models(), LinearRegression()).fit(X)
    with pytest.raises(TypeError):
        StackRegressor(base_models())
    with pytest.raises(TypeError):
        StackRegressor(["not an estimator"], LinearRegression()).fit(X, y)


def test_params_clone_repr():
    model = StackRegressor(base_models(), Ridge(), use_meta_features_only=False)
    params = model.get_params(deep=False)
    assert list(params) == ["base_models", "meta_model", "refit", "use_meta_features_only"]
    assert params["use_meta_features_only"] is False and params["refit"] is True
    assert "meta_model__alpha" in model.get_params(deep=True)
    copy = clone(model)
    assert copy.meta_model is not model.meta_model and copy.use_meta_features_only is False
    assert repr(StackRegressor([Ridge()], Ridge())) == "StackRegressor(base_models=[Ridge()], meta_model=Ridge())"


def test_pickle_in_fresh_process(fresh_python, tmp_path):
    model = StackRegressor(base_models(), LinearRegression()).fit(X, y)
    path = tmp_path / "stack.pkl"
    path.write_bytes(pickle.dumps((model, X)))
    proc = fresh_python(f"""
        import pickle
        model, X = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(model).__module__, repr(list(model.predict(X[:2]))))
    """)
    module, values = proc.stdout.strip().split(" ", 1)
    assert module == "velora_ts_libs.qarn.estimators.regression.stack_regression"
    np.testing.assert_allclose(eval(values, {"np": np}), model.predict(X[:2]))


def test_import_installs_warning_filters(fresh_python):
    proc = fresh_python("""
        import warnings
        import velora_ts_libs.qarn.estimators.regression.stack_regression
        first, second = warnings.filters[:2]
        print(first[0], first[2].__name__, second[0], second[2].__name__)
        warnings.warn("hidden deprecation", DeprecationWarning)
        warnings.warn("hidden future", FutureWarning)
        warnings.warn("shown user", UserWarning)
        warnings.simplefilter("always", DeprecationWarning)
        warnings.warn("shown again", DeprecationWarning)
    """, "-W", "default")
    assert proc.stdout.strip() == "ignore FutureWarning ignore DeprecationWarning"
    assert "hidden" not in proc.stderr
    assert "shown user" in proc.stderr and "shown again" in proc.stderr


def test_runs_in_loky_workers():
    from sklearn.model_selection import cross_val_score

    model = StackRegressor([LinearRegression(), Ridge(alpha=0.1)], LinearRegression())
    parallel = cross_val_score(model, X, y, cv=3, n_jobs=2)
    np.testing.assert_allclose(parallel, cross_val_score(model, X, y, cv=3, n_jobs=1))
