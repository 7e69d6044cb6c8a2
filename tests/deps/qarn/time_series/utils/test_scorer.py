import pickle

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.metrics import mean_absolute_error

from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster
from velora_ts_libs.deps.qarn.time_series.utils.scorer import make_ts_scorer


def forecaster(history, lookback=3, pred_win=2, final=None):
    return Forecaster([("flatten", Flatten()), ("model", final or LinearRegression())], feature_columns=[0],
                      target_columns=[0], lookback_win=lookback, pred_win=pred_win, store_lookback_history=history)


@pytest.mark.parametrize("history", [True, False])
def test_ts_scorer_matches_the_forecasters_own_score(history):
    ramp = np.arange(120.0).reshape(-1, 1)
    scorer = make_ts_scorer(mean_absolute_error, greater_is_better=False)
    assert repr(scorer) == "make_ts_scorer(mean_absolute_error, greater_is_better=False)"
    good = forecaster(history).fit(ramp[:96])
    assert scorer(good, ramp[96:]) == pytest.approx(0, abs=1e-9)
    assert scorer(good, ramp[96:], None) == pytest.approx(good.score(ramp[96:]))
    from sklearn.dummy import DummyRegressor
    mean = forecaster(history, final=DummyRegressor()).fit(ramp[:96])
    assert scorer(mean, ramp[96:]) == pytest.approx(mean.score(ramp[96:]))
    assert scorer(mean, ramp[96:]) < -1
    plus = make_ts_scorer(mean_absolute_error, True)
    assert plus(mean, ramp[96:]) == pytest.approx(-scorer(mean, ramp[96:]))
    weights = np.ones(24 - 1 if history else 24 - 1 - 3)
    assert scorer(mean, ramp[96:], sample_weight=weights) == pytest.approx(scorer(mean, ramp[96:]))
    assert pickle.loads(pickle.dumps(scorer))(good, ramp[96:]) == pytest.approx(0, abs=1e-9)
