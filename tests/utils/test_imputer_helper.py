import numpy as np

from velora_ts_libs.utils import imputer_helper


def test_missing_value_helpers():
    X = np.array([[1.0, np.nan], [np.nan, 2.0]])
    assert imputer_helper.count_missing(X) == 2 and imputer_helper.has_missing(X)
    assert imputer_helper.count_missing([1, 2]) == 0 and not imputer_helper.has_missing(np.ones((0, 3)))
