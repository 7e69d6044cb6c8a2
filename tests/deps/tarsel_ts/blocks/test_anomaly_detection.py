"""The block library's generalized anomaly model over detectors of the algorithm package."""
import pickle

import numpy as np
import pytest
from sklearn.ensemble import IsolationForest

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms as algorithms
from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection import GeneralizedAnomalyModel


def test_generalized_anomaly_model_orients_scores_and_fits_a_clone(spiky):
    forest = IsolationForest(random_state=0)
    gam = GeneralizedAnomalyModel(base_learner=forest, predict_function="decision_function", score_sign=-1).fit(spiky)
    np.testing.assert_allclose(gam.anomaly_score(spiky), -gam.model_.decision_function(spiky))
    assert not hasattr(forest, "estimators_") and int(np.argmax(gam.anomaly_score(spiky))) == 250
    with pytest.raises(ValueError, match="score_sign"):
        GeneralizedAnomalyModel(base_learner=forest, score_sign=2).fit(spiky)


def test_generalized_anomaly_model_fits_a_fit_and_score_learner_once(spiky):
    calls = []

    class CountingLOF(algorithms.ExtendedLocalOutlierFactor):
        def fit_predict_score(self, X, y=None):
            calls.append(len(X))
            return super().fit_predict_score(X, y)

    gam = GeneralizedAnomalyModel(base_learner=CountingLOF(), predict_function="fit_predict_score", score_sign=-1)
    first = gam.fit(spiky).anomaly_score(spiky)
    assert calls == [400] and int(np.argmax(first)) == 250
    np.testing.assert_array_equal(gam.anomaly_score(spiky.copy()), first)  # another object: scored anew
    assert calls == [400, 400]
    import pickle
    plain = GeneralizedAnomalyModel(base_learner=algorithms.ExtendedLocalOutlierFactor(),
                                    predict_function="fit_predict_score", score_sign=-1).fit(spiky)
    assert plain._fit_scores is not None and pickle.loads(pickle.dumps(plain))._fit_scores is None
