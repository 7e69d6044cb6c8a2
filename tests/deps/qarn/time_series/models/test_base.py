from sklearn.base import BaseEstimator

from velora_ts_libs.deps.qarn.time_series.models.base import StateSpaceEstimator
from velora_ts_libs.deps.qarn.utils.time_series_utils import get_max_lookback
from velora_ts_libs.qarn.estimators.utils import time_series


def test_state_space_marker_and_lookback_utility():
    assert issubclass(StateSpaceEstimator, BaseEstimator)
    assert StateSpaceEstimator().get_params() == {}
    assert get_max_lookback is time_series.get_max_lookback
    assert get_max_lookback([2, [0, 5], 3]) == 6
