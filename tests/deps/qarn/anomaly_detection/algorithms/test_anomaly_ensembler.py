import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler import AnomalyEnsembler
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel

rng = np.random.default_rng(0)
X = np.vstack([rng.normal(size=(80, 3)), [[6.0, 6, 6], [-6, 5, -6]]])


@pytest.fixture(scope="module")
def fitted():
    return AnomalyEnsembler().fit(X)


@pytest.mark.parametrize("predict_only, width", [(False, 10), (True, 6)])
def test_stacked_width(predict_only, width):
    m = AnomalyEnsembler(predict_only=predict_only).fit(X)
    assert m.tree_.n_features_in_ == width
    assert isinstance(m.mdl3_, NearestNeighborAnomalyModel)


def test_scores_and_labels(fitted):
    s = fitted.anomaly_score(X)
    np.testing.assert_array_equal(fitted.decision_function(X), s)
    labels = fitted.predict(X)
    assert labels.dtype.kind == "i"
    np.testing.assert_array_equal(labels == -1, s > 0)
    assert labels[-1] == -1 and labels[-2] == -1
    np.testing.assert_array_equal(labels, fitted.tree_.predict(np.column_stack([X] + [
        c.reshape(-1, 1) for c in (fitted.mdl1_.predict(X), fitted.mdl1_.decision_function(X),
                                   fitted.mdl2_.predict(X), fitted.mdl2_.decision_function(X),
                                   fitted.mdl3_.decision_function(X), fitted.mdl4_.predict(X),
                                   fitted.mdl4_.decision_function(X))])))


def test_same_seed_same_result(fitted):
    again = AnomalyEnsembler().fit(X)
    np.testing.assert_array_equal(again.anomaly_score(X), fitted.anomaly_score(X))
    other = AnomalyEnsembler(random_state=7).fit(X)
    assert not np.array_equal(other.anomaly_score(X), fitted.anomaly_score(X))


def test_data_frame_matches_array(fitted):
    m = AnomalyEnsembler().fit(pd.DataFrame(X))
    np.testing.assert_allclose(m.anomaly_score(pd.DataFrame(X)), fitted.anomaly_score(X))


def test_minimum_rows():
    with pytest.raises(ValueError):
        AnomalyEnsembler().fit(X[:10])
    AnomalyEnsembler().fit(X[:11])


def test_unfitted_and_protocol(fitted):
    with pytest.raises(AttributeError):
        AnomalyEnsembler().anomaly_score(X)
    assert AnomalyEnsembler().get_params() == dict(random_state=42, predict_only=False)
    assert "Ensemble model based Anomaly." in AnomalyEnsembler.__doc__
    back = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(back.anomaly_score(X), fitted.anomaly_score(X))
    assert clone(fitted).get_params() == fitted.get_params()
