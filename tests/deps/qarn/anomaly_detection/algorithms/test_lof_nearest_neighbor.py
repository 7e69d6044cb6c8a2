import pickle

import numpy as np
import pytest
from sklearn.base import clone, is_classifier
from sklearn.exceptions import NotFittedError

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.lof_nearest_neighbor import LOFNearestNeighborAnomalyModel

X = np.random.default_rng(0).normal(size=(60, 3))
PROBE = np.vstack([X[:5], [[8.0, 8, 8]]])


def test_construction_builds_the_detector():
    m = LOFNearestNeighborAnomalyModel(n_neighbors=7)
    assert m.model.n_neighbors == 7 and m.model.novelty is True
    assert not hasattr(m, "train_mean")
    assert m.get_params() == dict(n_neighbors=7, anomaly_threshold=2.0)
    assert "An example of Nearest Neighbor based Algorithm." in LOFNearestNeighborAnomalyModel.__doc__


def test_scores_and_labels():
    m = LOFNearestNeighborAnomalyModel().fit(X)
    np.testing.assert_array_equal(m.anomaly_score(PROBE), -1 * m.model.decision_function(PROBE))
    np.testing.assert_array_equal(m.decision_function(PROBE), m.anomaly_score(PROBE))
    train = m.anomaly_score(X)
    assert m.train_mean == pytest.approx(train.mean()) and m.train_std == pytest.approx(train.std())
    labels = m.predict(PROBE)
    assert labels.dtype == np.float64 and labels[-1] == -1.0 and set(labels) <= {1.0, -1.0}


def test_threshold_is_inclusive():
    m = LOFNearestNeighborAnomalyModel().fit(X)
    m.train_mean, m.train_std = 0.0, 1.0
    m.anomaly_score = lambda X: np.array([2.0, -2.0, 1.99])
    np.testing.assert_array_equal(m.predict(X[:3]), [-1.0, -1.0, 1.0])


def test_set_params_applies_at_next_fit():
    m = LOFNearestNeighborAnomalyModel().fit(X)
    before = m.anomaly_score(PROBE)
    assert m.set_params(n_neighbors=5) is m and m.model.n_neighbors == 5
    np.testing.assert_array_equal(m.anomaly_score(PROBE), before)
    m.fit(X)
    assert not np.array_equal(m.anomaly_score(PROBE), before)
    m.set_params(anomaly_threshold=3.0)
    assert m.anomaly_threshold == 3.0
    with pytest.raises(ValueError, match="Invalid parameter"):
        m.set_params(mode="x")


def test_missing_detector_messages():
    m = LOFNearestNeighborAnomalyModel()
    m.model = None
    for call, text in [(m.fit, "You must have classifier for training!"), (m.predict, "You must have trained model!"),
                       (m.anomaly_score, "You must have classifier."), (m.decision_function, "You must have classifier.")]:
        with pytest.raises(RuntimeError, match=f"^{text}$"):
            call(X)


def test_not_fitted():
    with pytest.raises(NotFittedError):
        LOFNearestNeighborAnomalyModel().anomaly_score(X)


def test_deterministic_clone_pickle():
    a = LOFNearestNeighborAnomalyModel().fit(X)
    b = clone(a).fit(X)
    assert b.model is not a.model
    np.testing.assert_array_equal(a.predict(PROBE), b.predict(PROBE))
    back = pickle.loads(pickle.dumps(a))
    np.testing.assert_array_equal(back.anomaly_score(PROBE), a.anomaly_score(PROBE))
    assert is_classifier(a)
