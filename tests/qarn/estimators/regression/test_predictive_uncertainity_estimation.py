import pickle

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.ensemble import BaggingRegressor
from sklearn.linear_model import LinearRegression

import velora_ts_libs.qarn.estimators.regression.predictive_uncertainity_estimation as pue_module
from velora_ts_libs.qarn.estimators.regression.predictive_uncertainity_estimation import (
    PredictiveUncertaintyEstimator,
)
from velora_ts_libs.utils.messages.messages import Messages

rng = np.random.RandomState(7)
X = rng.rand(15, 4)
y = X @ [2.0, -1.0, 0.5, 1.0] + 0.2 * rng.rand(15)


class Member:
    """A fitted member that returns a fixed prediction and counts its calls."""

    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)
        self.calls = 0

    def predict(self, X):
        self.calls += 1
        return self.values


class Ensemble:
    def __init__(self, members):
        self.estimators_ = members


def estimator(bagging_models, aggr_type="mean"):
    est = PredictiveUncertaintyEstimator()
    est.bagging_models = bagging_models
    est.aggr_type = aggr_type
    return est


# Five members, three rows: member values per row.
STACK = np.array([[1.0, 10.0, -3.0], [2.0, 20.0, -1.0], [4.0, 30.0, 0.0], [8.0, 40.0, 2.0], [16.0, 50.0, 7.0]])


def fixed_estimator(column=False, aggr_type="mean"):
    members = [Member(row[:, None] if column else row) for row in STACK]
    return estimator([Ensemble(members[:2]), Ensemble(members[2:])], aggr_type)


def test_module_names_and_bases():
    names = [n for n in vars(pue_module) if not n.startswith("__")]
    assert names == ["warnings", "np", "BaseEstimator", "RegressorMixin", "LinearRegression",
                     "BaggingRegressor", "Messages", "PredictiveUncertaintyEstimator"]
    assert PredictiveUncertaintyEstimator.__bases__ == (BaseEstimator, RegressorMixin)


def test_two_bagging_ensembles_pool_twenty_members():
    bags = [BaggingRegressor(LinearRegression(), n_estimators=10, random_state=s) for s in (0, 1)]
    est = estimator(bags)
    assert est.fit(X, y) is est
    members = [m.predict(X) for bag in bags for m in bag.estimators_]
    assert len(members) == 20
    np.testing.assert_allclose(est.predict(X), np.mean(members, axis=0))
    est.aggr_type = "median"
    np.testing.assert_allclose(est.predict(X), np.median(members, axis=0))
    assert est.score(X, y) > 0.9


@pytest.mark.parametrize("frame", [False, True])
@pytest.mark.parametrize("options", [{}, {"max_features": 2}, {"max_features": 3, "bootstrap_features": True}])
def test_members_predict_on_their_drawn_features(options, frame):
    bag = BaggingRegressor(LinearRegression(), n_estimators=6, random_state=0, **options).fit(X, y)
    Xin = pd.DataFrame(X) if frame else X
    # BaggingRegressor.predict is the mean of its members on their own feature subsets.
    np.testing.assert_allclose(estimator([bag]).predict(Xin), bag.predict(X))
    np.testing.assert_allclose(estimator([bag]).predict_interval(Xin, 100)[:, 1],
                               np.max([m.predict(X[:, f]) for m, f in zip(bag.estimators_, bag.estimators_features_)],
                                      axis=0))
    if options:
        sparse_X = sp.csr_matrix(X)
        np.testing.assert_allclose(estimator([bag]).predict(sparse_X), bag.predict(X))
        assert any(len(f) < 4 or len(set(f)) < 4 for f in bag.estimators_features_)


@pytest.mark.parametrize("column", [False, True])
def test_predict_and_interval_shapes(column):
    est = fixed_estimator(column)
    np.testing.assert_allclose(est.predict(None), STACK.mean(axis=0))
    interval = est.predict_interval(None)
    assert interval.shape == (3, 2)
    np.testing.assert_allclose(interval, np.percentile(STACK, [2.5, 97.5], axis=0).T)


@pytest.mark.parametrize("percentile, lower_q, upper_q", [
    (95, 2.5, 97.5), (100, 0, 100), (0, 50, 50), (-10, 55, 45), (50.0, 25, 75), (99, 0.5, 99.5),
])
def test_interval_percentiles(percentile, lower_q, upper_q):
    interval = fixed_estimator().predict_interval(None, percentile=percentile)
    np.testing.assert_allclose(interval[:, 0], np.percentile(STACK, lower_q, axis=0))
    np.testing.assert_allclose(interval[:, 1], np.percentile(STACK, upper_q, axis=0))


def test_interval_extremes_exact():
    interval = fixed_estimator().predict_interval(None, 100)
    np.testing.assert_array_equal(interval, [[1.0, 16.0], [10.0, 50.0], [-3.0, 7.0]])
    np.testing.assert_array_equal(fixed_estimator().predict_interval(None, 0), [[4.0, 4.0], [30.0, 30.0], [0.0, 0.0]])
    with pytest.raises(ValueError):
        fixed_estimator().predict_interval(None, 120)


def test_multi_output_members():
    outputs = [rng.rand(4, 3) for _ in range(6)]
    est = estimator([Ensemble([Member(o) for o in outputs])])
    np.testing.assert_allclose(est.predict(None), np.mean(outputs, axis=0))
    interval = est.predict_interval(None, 80)
    assert interval.shape == (3, 4, 2)
    np.testing.assert_allclose(interval[:, :, 0], np.percentile(outputs, 10, axis=0).T)
    np.testing.assert_allclose(interval[:, :, 1], np.percentile(outputs, 90, axis=0).T)


@pytest.mark.parametrize("aggr_type", ["Mean", "average", None, 3])
def test_unknown_aggregation(aggr_type):
    est = fixed_estimator(aggr_type=aggr_type)
    with pytest.raises(Exception) as info:
        est.predict(None)
    assert type(info.value) is Exception
    assert str(info.value) == Messages.get_message(aggr_type, message_id="VELORATSLIBS0054E")
    members = [m for ens in est.bagging_models for m in ens.estimators_]
    assert [m.calls for m in members] == [1] * 5
    assert est.predict_interval(None).shape == (3, 2)


def test_missing_attributes_and_unfitted_ensemble():
    est = PredictiveUncertaintyEstimator()
    for call in (lambda: est.fit(X, y), lambda: est.predict(X), lambda: est.predict_interval(X)):
        with pytest.raises(AttributeError, match="bagging_models"):
            call()
    est.bagging_models = [BaggingRegressor()]
    with pytest.raises(AttributeError, match="aggr_type|estimators_"):
        est.predict(X)
    with pytest.raises(TypeError):
        est.fit(X)
    with pytest.raises(TypeError):
        est.predict_interval(X, 90, 1)


@pytest.mark.parametrize("bagging_models", [[], [Ensemble([]), Ensemble([])]])
def test_empty_member_stack_is_reported(bagging_models):
    est = estimator(bagging_models)
    for call in (est.predict, est.predict_interval):
        with pytest.raises(ValueError, match="no fitted members"):
            call(X)


def test_no_constructor_arguments_params_clone_repr():
    with pytest.raises(TypeError):
        PredictiveUncertaintyEstimator(bagging_models=[])
    est = fixed_estimator()
    assert est.get_params() == {}
    copy = clone(est)
    assert not hasattr(copy, "bagging_models") and not hasattr(copy, "aggr_type")
    assert repr(est) == "PredictiveUncertaintyEstimator()"


def test_pickle_in_fresh_process(fresh_python, tmp_path):
    bag = BaggingRegressor(LinearRegression(), n_estimators=4, max_features=3, random_state=0).fit(X, y)
    est = estimator([bag], "median")
    path = tmp_path / "pue.pkl"
    path.write_bytes(pickle.dumps((est, X)))
    proc = fresh_python(f"""
        import pickle
        est, X = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(est).__qualname__, est.aggr_type, repr(est.predict_interval(X[:2], 50).tolist()))
    """)
    name, aggr, values = proc.stdout.strip().split(" ", 2)
    assert (name, aggr) == ("PredictiveUncertaintyEstimator", "median")
    np.testing.assert_allclose(eval(values), est.predict_interval(X[:2], 50))


def test_import_installs_warning_filters(fresh_python):
    proc = fresh_python("""
        import warnings
        import velora_ts_libs.qarn.estimators.regression.predictive_uncertainity_estimation
        first, second = warnings.filters[:2]
        print(first[0], first[2].__name__, second[0], second[2].__name__)
        warnings.warn("hidden deprecation", DeprecationWarning)
        warnings.warn("hidden future", FutureWarning)
        warnings.warn("shown user", UserWarning)
    """, "-W", "default")
    assert proc.stdout.strip() == "ignore FutureWarning ignore DeprecationWarning"
    assert "hidden" not in proc.stderr and "shown user" in proc.stderr
