import numpy as np
import pytest

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.negative_sample_anomaly import NSA


@pytest.fixture
def X():
    rng = np.random.default_rng(1)
    X = np.vstack([rng.normal(0, 1, (200, 2)), rng.normal(6, 1, (200, 2))])
    X[0] = [3, 12]
    return X


def test_negative_samples(X):
    det = NSA(scale=True, sample_ratio=0.4, sample_delta=0.05, random_state=0).fit(X)
    s = det.anomaly_score(X)
    assert s[0] >= np.quantile(s, 0.95) and set(np.unique(det.predict(X))) <= {-1, 1}
    np.testing.assert_array_equal(NSA(random_state=0).fit(X).anomaly_score(X), s)
    assert NSA(scale=False, random_state=0).fit(X).anomaly_score(X).shape == (400,)
