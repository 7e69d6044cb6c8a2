import pickle

import numpy as np
import pytest
from plim.methods.l2f.l2f_scalable import NormedL2F


def test_normed_l2f_forecasts_a_seasonal_series():
    t = np.arange(400)
    X = np.c_[np.sin(2 * np.pi * t / 25), 3 + 2 * np.sin(2 * np.pi * t / 25 + 1)]
    model = NormedL2F(lookback_win=25, prediction_horizon=5, alpha=1e-6).fit(X[:350])
    np.testing.assert_allclose(model.predict(), X[350:355], atol=0.05)
    np.testing.assert_allclose(model.predict(X[:375], prediction_horizon=3), X[375:378], atol=0.05)
    assert NormedL2F(feature_columns=[1], lookback_win=25).fit(X).predict().shape == (1, 1)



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
