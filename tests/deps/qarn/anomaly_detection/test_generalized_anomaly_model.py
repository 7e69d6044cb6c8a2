import numpy as np
import pytest
from sklearn.covariance import EmpiricalCovariance
from sklearn.ensemble import IsolationForest

from velora_ts_libs.deps.qarn.anomaly_detection.conformal_anomaly_score import get_ad_threshold
from velora_ts_libs.deps.qarn.anomaly_detection.generalized_anomaly_model import GeneralizedAnomalyModel


@pytest.fixture
def X():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(300, 2))
    X[10] = [7, 7]
    return X


@pytest.mark.parametrize("learner,method,sign", [
    (IsolationForest(random_state=0), "decision_function", -1),
    (EmpiricalCovariance(), "mahalanobis", 1),
])
def test_scores_are_oriented_and_learner_stays_unfitted(X, learner, method, sign):
    model = GeneralizedAnomalyModel(base_learner=learner, predict_function=method, score_sign=sign).fit(X)
    s = model.anomaly_score(X)
    assert np.argmax(s) == 10 and s.shape == (300,)
    np.testing.assert_array_equal(model.predict(X), s)
    np.testing.assert_array_equal(model.training_error_, s)
    assert not hasattr(learner, "location_") and not hasattr(learner, "estimators_")
    assert model.model_ is not learner


def test_fit_function_and_errors(X):
    class Learner:
        def train(self, X):
            self.mean = X.mean(axis=0)
            return self

        def distance(self, X):
            return np.abs(X - self.mean).sum(axis=1)

    model = GeneralizedAnomalyModel(Learner(), fit_function="train", predict_function="distance").fit(X)
    assert np.argmax(model.anomaly_score(X)) == 10
    with pytest.raises(ValueError, match="base_learner"):
        GeneralizedAnomalyModel().fit(X)
    with pytest.raises(Exception):
        GeneralizedAnomalyModel(Learner()).anomaly_score(X)


def test_conformal_threshold():
    scores = np.arange(1.0, 100.0)  # 99 scores: rank ceil(100 * 0.9) = 90
    assert get_ad_threshold(scores, prob=0.9) == 90.0
    assert get_ad_threshold(np.append(scores, np.nan), 0.99) == 99.0
    assert np.isnan(get_ad_threshold(np.array([np.nan])))
    with pytest.raises(ValueError):
        get_ad_threshold(scores, prob=1.5)
