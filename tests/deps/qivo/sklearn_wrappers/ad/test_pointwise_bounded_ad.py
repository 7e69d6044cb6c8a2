import numpy as np
import pytest

from velora_ts_libs.deps.qivo.sklearn_wrappers.ad.pointwise_bounded_ad import PointwiseBoundedAnomalyDetector


def test_bounded_detector_flags_a_spike_against_the_engine_forecast():
    t = np.arange(300.0)
    rng = np.random.default_rng(2)
    y = 10 + 0.05 * t + rng.normal(scale=0.1, size=300)
    train, test = np.c_[t[:200], y[:200]], np.c_[t[200:], y[200:]].copy()
    test[50, 1] += 3.0
    det = PointwiseBoundedAnomalyDetector(algorithm="arima", ts_icol_loc=0).fit(train)
    scores = det.anomaly_score(test)
    assert int(np.argmax(scores)) == 50 and det.predict(test)[50] == -1
    np.testing.assert_array_equal(det.anomaly_score(test), scores)  # scoring leaves the fit as it was
    with pytest.raises(ValueError, match="algorithm"):
        PointwiseBoundedAnomalyDetector(algorithm="nope").fit(train)
