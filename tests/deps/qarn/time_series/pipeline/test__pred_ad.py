import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import PredAD


def spiky_sine(n=300, at=250):
    x = np.sin(np.arange(n) / 5.0) + 0.01 * np.random.default_rng(0).normal(size=n)
    x[at] += 3
    return x.reshape(-1, 1)


@pytest.mark.parametrize("history", [True, False])
def test_pred_ad_scores_the_spike_window_highest(history):
    X = spiky_sine()
    keywords = dict(feature_columns=[0], target_columns=[0], lookback_win=10, pred_win=1,
                    store_lookback_history=history, time_column=None)
    detector = PredAD([("flatten", Flatten()), ("model", LinearRegression())], **keywords)
    assert {k: v for k, v in detector.get_params(deep=False).items() if k in keywords} == keywords
    detector.fit(X[:200])
    assert detector.train_error_mean_ > 0 and detector.train_error_std_ > 0
    scores = detector.anomaly_score(X[200:])
    assert len(scores) == len(detector.predict(X[200:], prediction_type="sliding"))
    first = 0 if history else 10  # the window whose forecast is row 200 + k (+ look-back without history)
    assert np.argmax(scores) + first == 50
    assert scores.max() > 10 and np.median(scores) < 2
    assert clone(detector).get_params(deep=False).keys() == detector.get_params(deep=False).keys()
