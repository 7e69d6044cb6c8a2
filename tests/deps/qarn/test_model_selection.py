import numpy as np
import pytest
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import cross_val_score

from velora_ts_libs.deps.qarn.model_selection import TimeSeriesTrainTestSplit


@pytest.mark.parametrize("n, n_train", [(120, 96), (10, 8), (5, 4), (2, 1)])
def test_time_series_train_test_split_is_one_chronological_split(n, n_train):
    splitter = TimeSeriesTrainTestSplit()
    assert splitter.get_n_splits() == 1 and repr(splitter) == "TimeSeriesTrainTestSplit()"
    ((train, test),) = list(splitter.split(np.zeros((n, 2))))
    assert train.tolist() == list(range(n_train)) and test.tolist() == list(range(n_train, n))
    assert len(cross_val_score(LinearRegression(), np.arange(n * 4.0).reshape(-1, 2)[: max(n, 4)],
                               np.arange(max(n, 4)), cv=splitter, scoring="neg_mean_absolute_error")) == 1


def test_split_refuses_a_single_sample():
    with pytest.raises(ValueError, match="at least 2 samples"):
        list(TimeSeriesTrainTestSplit().split(np.zeros((1, 1))))
