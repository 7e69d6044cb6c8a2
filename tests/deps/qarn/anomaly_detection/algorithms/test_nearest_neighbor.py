import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier
from sklearn.exceptions import NotFittedError

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor as nnm
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel

TRAIN = np.array([[0.0], [1.0], [2.0], [3.0]])
LN15 = np.log(1.5)


def fitted(k=2, **kw):
    return NearestNeighborAnomalyModel(n_neighbors=k, **kw).fit(TRAIN)


def test_worked_example():
    m = fitted()
    np.testing.assert_allclose(m.train_score_, [LN15, 0, 0, LN15])
    assert m.train_mean_ == pytest.approx(LN15 / 2) and m.train_std_ == pytest.approx(LN15 / 2)
    np.testing.assert_allclose(m.anomaly_score(np.array([[10.0], [3.5], [1.5]])), [np.log(7.5), 0, np.log(0.5)])
    labels = m.predict(np.array([[10.0], [3.5], [1.5]]))
    np.testing.assert_array_equal(labels, [-1.0, 1.0, -1.0])
    assert labels.dtype == np.float64
    assert m.get_training_error().mean() == pytest.approx(m.train_mean_)


def test_plain_mode_counts_training_row_at_zero_distance():
    assert fitted().anomaly_score(np.array([[1.0]]))[0] == pytest.approx(np.log(0.5))
    assert fitted(k=1).anomaly_score(np.array([[1.0]]))[0] == 0.0


def test_duplicates_give_zero_deviation():
    X = np.repeat(np.arange(3.0), 3)[:, None]
    m = NearestNeighborAnomalyModel(n_neighbors=2).fit(X)
    assert not m.train_score_.any() and m.train_std_ == 0


def test_efficient_mode():
    X = np.random.default_rng(1).normal(size=(40, 3))
    plain = NearestNeighborAnomalyModel().fit(X)
    eff = NearestNeighborAnomalyModel(mode="efficient").fit(X)
    one = X[:1] + 0.1
    assert eff.anomaly_score(one) == pytest.approx(plain.anomaly_score(one))
    pair = np.array([[5.0, 5, 5], [5.1, 5, 5]])
    d_train = plain.model_.kneighbors(pair)[0]
    joined = np.sort(np.hstack([d_train, np.full((2, 1), 0.1)]), axis=1)[:, :10]
    np.testing.assert_allclose(eff.anomaly_score(pair), np.log(joined.mean(1)))
    assert np.all(eff.anomaly_score(pair) < plain.anomaly_score(pair))


@pytest.mark.parametrize("z, label", [(2.0, -1.0), (-2.0, -1.0), (1.99, 1.0), (0.0, 1.0)])
def test_threshold_is_inclusive_and_two_sided(z, label):
    m = fitted()
    m.train_mean_, m.train_std_ = 0.0, 1.0
    m.anomaly_score = lambda X: np.full(len(X), z)
    assert m.predict(TRAIN[:1])[0] == label


def test_decision_function_equals_anomaly_score():
    m = fitted()
    X = np.array([[0.3], [7.0]])
    np.testing.assert_array_equal(m.decision_function(X), m.anomaly_score(X))


def test_not_fitted():
    m = NearestNeighborAnomalyModel()
    for call in (m.anomaly_score, m.predict, m.decision_function):
        with pytest.raises(NotFittedError):
            call(TRAIN)
    with pytest.raises(AttributeError):
        m.get_training_error()


def test_set_params():
    m = fitted()
    assert m.set_params(n_neighbors=1) is m
    with pytest.raises(NotFittedError):
        m.predict(TRAIN)
    m.fit(TRAIN)
    assert m.model_.n_neighbors == 1
    m.set_params(anomaly_threshold=0.5, mode="efficient")
    assert m.anomaly_threshold == 0.5 and m.mode == "efficient"
    with pytest.raises(ValueError, match="Invalid parameter 'bogus'"):
        m.set_params(bogus=1, anomaly_threshold=9)
    assert m.anomaly_threshold == 0.5


def test_estimator_protocol():
    m = fitted()
    assert is_classifier(m)
    assert m.get_params() == dict(n_neighbors=2, anomaly_threshold=2.0, mode="default")
    c = clone(m)
    assert c.get_params() == m.get_params() and not hasattr(c, "model_")
    back = pickle.loads(pickle.dumps(m))
    np.testing.assert_array_equal(back.predict(TRAIN), m.predict(TRAIN))
    probe = np.array([[10.0], [3.5], [1.5]])
    assert m.score(probe, [-1.0, 1.0, 1.0]) == pytest.approx(2 / 3)
    assert NearestNeighborAnomalyModel.__doc__ == "Nearest Neighbor based Algorithm"


def test_refit_and_data_frames():
    X = np.random.default_rng(2).normal(size=(30, 2))
    m = NearestNeighborAnomalyModel().fit(pd.DataFrame(X))
    np.testing.assert_allclose(m.anomaly_score(pd.DataFrame(X[:5])), NearestNeighborAnomalyModel().fit(X).anomaly_score(X[:5]))
    m.fit(X[:15])
    assert len(m.train_score_) == 15


def test_needs_more_rows_than_neighbours():
    with pytest.raises(ValueError):
        NearestNeighborAnomalyModel().fit(np.zeros((10, 2)))
    NearestNeighborAnomalyModel().fit(np.random.default_rng(0).normal(size=(11, 2)))


def test_pickle_in_fresh_process(fresh_python, tmp_path):
    path = tmp_path / "nn.pkl"
    m = fitted()
    path.write_bytes(pickle.dumps(m))
    out = fresh_python(f"""
        import pickle, numpy as np
        m = pickle.loads(open({str(path)!r}, 'rb').read())
        print(m.predict(np.array([[10.0], [3.5], [1.5]])).tolist())
    """).stdout
    assert eval(out) == [-1.0, 1.0, -1.0]
