"""The classes the blocks wrap and the block library's own steps, on real data."""
import pickle

import numpy as np
import pandas as pd
import pytest
from plim.methods.l2f.l2f_scalable import NormedL2F

from velora_ts_libs.deps.qarn.time_series.augmentor import Noise
from velora_ts_libs.deps.qivo.sklearn_wrappers.ad.pointwise_bounded_ad import PointwiseBoundedAnomalyDetector


def test_log_block_and_noise():
    from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log import Log as LogBlock
    frame = pd.DataFrame({"a": [0.0, 3.0], "b": [1.0, 4.0]})
    out = LogBlock().fit(frame).transform(frame)
    assert isinstance(out, np.ndarray)  # frames reach the wrapped transform as numpy arrays
    np.testing.assert_allclose(out, np.log1p(frame.to_numpy()))
    rng = np.random.default_rng(0)
    data = rng.normal(scale=[1.0, 10.0], size=(2000, 2))
    noisy = Noise(noise_level=0.1, random_state=0).fit(data).transform(data)
    np.testing.assert_allclose((noisy - data).std(0), [0.1, 1.0], rtol=0.1)


def test_normed_l2f_forecasts_a_seasonal_series():
    t = np.arange(400)
    X = np.c_[np.sin(2 * np.pi * t / 25), 3 + 2 * np.sin(2 * np.pi * t / 25 + 1)]
    model = NormedL2F(lookback_win=25, prediction_horizon=5, alpha=1e-6).fit(X[:350])
    np.testing.assert_allclose(model.predict(), X[350:355], atol=0.05)
    np.testing.assert_allclose(model.predict(X[:375], prediction_horizon=3), X[375:378], atol=0.05)
    assert NormedL2F(feature_columns=[1], lookback_win=25).fit(X).predict().shape == (1, 1)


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


def test_normed_l2f_checks_the_width_it_was_fitted_on():
    t = np.arange(100)
    X = np.c_[np.sin(t / 5), np.cos(t / 5), np.sin(t / 7)]
    model = NormedL2F(lookback_win=5).fit(X)
    assert model.n_features_in_ == 3
    for width in (2, 4):
        with pytest.raises(ValueError, match="^X has %d features, but NormedL2F is expecting 3 features as input.$"
                           % width):
            model.predict(np.c_[X, X][:, :width])
    assert model.predict(X).shape == (1, 3)
    del model.n_features_in_  # fitted before the width was recorded: no check, as before
    assert pickle.loads(pickle.dumps(model)).predict(X[:, :2]).shape == (1, 2)
