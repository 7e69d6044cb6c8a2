import numpy as np
import pytest

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.bayesian_gmm_outlier import BayesianGMMOutlier
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.gmm_outlier import GMMOutlier


@pytest.fixture
def X():
    rng = np.random.default_rng(1)
    X = np.vstack([rng.normal(0, 1, (200, 2)), rng.normal(6, 1, (200, 2))])
    X[0] = [3, 12]
    return X


@pytest.mark.parametrize("cls", [GMMOutlier, BayesianGMMOutlier])
@pytest.mark.parametrize("method,share", [("quantile", 0.05), ("stddev", None)])
@pytest.mark.parametrize("cov", ["full", "tied", "diag", "spherical"])
def test_mixture_outliers(X, cls, method, share, cov):
    det = cls(n_components=2, covariance_type=cov, method=method, random_state=42).fit(X)
    d = det.decision_function(X)
    assert np.argmax(d) == 0 and det.predict(X)[0] == -1
    if share:
        assert abs((det.predict(X) == -1).mean() - share) < 0.01
    np.testing.assert_allclose(det.anomaly_score(X) - det.threshold_, d)


def test_mixture_method_is_checked(X):
    with pytest.raises(ValueError, match="method"):
        GMMOutlier(method="other").fit(X)
