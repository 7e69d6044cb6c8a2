import numpy as np
import pytest

from velora_ts_libs.anomaly_detection.estimators.api.base import TSADEstimator


def test_base_estimator():
    est = TSADEstimator()
    for call in (lambda: est.fit(None), lambda: est.predict(), lambda: est.anomaly_score()):
        with pytest.raises(NotImplementedError):
            call()
    X = np.arange(12.0).reshape(4, 3)
    np.testing.assert_array_equal(est._get_exogenous_matrix(X, [2, 0], -1), X[:, [2, 0]])
    np.testing.assert_array_equal(est._get_exogenous_matrix(X, [0, 1], 0), X[:, [1]])
    assert est.get_pipeline_name() == "TSADEstimator"
