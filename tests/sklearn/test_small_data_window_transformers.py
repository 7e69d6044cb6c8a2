import numpy as np
import pytest

from velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers import WindowTransformerMTS
from velora_ts_libs.sklearn.small_data_window_transformers import (
    SmallDataWindowTargetTransformer, SmallDataWindowTransformer)

nan = np.nan


def table(n, cols):
    return 10.0 * np.arange(n)[:, None] + np.arange(cols)[None, :]


def test_window_rows_are_time_major_and_row_aligned():
    X = table(4, 2)
    W = SmallDataWindowTransformer(lookback_window=3).fit(X).transform(X)
    assert W.shape == (4, 6)
    np.testing.assert_array_equal(W[0], [nan, nan, nan, nan, 0, 1])
    np.testing.assert_array_equal(W[3], [10, 11, 20, 21, 30, 31])
    # the newest step is the last n_columns values: the row itself
    np.testing.assert_array_equal(W[:, -2:], X)


def test_lookahead_columns_follow_the_look_back():
    X = table(3, 3)
    W = SmallDataWindowTransformer(lookback_window=1, lookahead_window=1, lookahead_columns=[2]).transform(X)
    np.testing.assert_array_equal(W, [[0, 1, 2, 12], [10, 11, 12, 22], [20, 21, 22, nan]])
    with pytest.raises(ValueError, match="lookahead_columns names column 5"):
        SmallDataWindowTransformer(lookahead_window=1, lookahead_columns=[5]).transform(X)


@pytest.mark.parametrize("params", [{"lookback_window": 0}, {"lookback_window": 2.0}, {"lookahead_window": -1}])
def test_bad_window_sizes_are_refused(params):
    with pytest.raises(ValueError, match="must be an int"):
        SmallDataWindowTransformer(**params).transform(table(3, 1))


@pytest.mark.parametrize("h, want", [
    (1, [[10, 11], [20, 21], [nan, nan]]),
    (2, [[10, 11, 20, 21], [20, 21, nan, nan], [nan, nan, nan, nan]]),
])
def test_next_step_target_one_row_per_row(h, want):
    y = table(3, 2)
    np.testing.assert_array_equal(SmallDataWindowTargetTransformer(prediction_horizon=h).transform(X=y), want)


def test_one_dimensional_target_is_one_column_and_three_dimensions_refused():
    out = SmallDataWindowTargetTransformer().transform(np.array([1.0, 2.0, 3.0]))
    np.testing.assert_array_equal(out, [[2], [3], [nan]])
    with pytest.raises(ValueError, match="2-D table"):
        SmallDataWindowTargetTransformer().transform(np.zeros((2, 2, 2)))


# a window length whose product with the column count wraps around 2**64
WRAPS_WITH_THREE = 2**64 // 3 + 1


@pytest.mark.parametrize("make", [
    lambda: SmallDataWindowTransformer(lookback_window=WRAPS_WITH_THREE),
    lambda: SmallDataWindowTransformer(lookback_window=1, lookahead_window=WRAPS_WITH_THREE),
    lambda: SmallDataWindowTargetTransformer(prediction_horizon=WRAPS_WITH_THREE),
    lambda: WindowTransformerMTS(lookback_window=WRAPS_WITH_THREE),
])
def test_window_sizes_that_overflow_are_refused(make):
    X = np.ones((4, 3))
    with pytest.raises(ValueError, match="array is too big"):
        make().fit(X).transform(X)


def test_long_windows_of_a_table_without_columns_are_empty_rows():
    X = np.ones((4, 0))
    assert SmallDataWindowTransformer(lookback_window=2**60).fit(X).transform(X).shape == (4, 0)
    assert WindowTransformerMTS(lookback_window=2**60).fit(X).transform(X).shape == (4, 0)
    assert SmallDataWindowTargetTransformer(prediction_horizon=2**60).fit(X).transform(X).shape == (4, 0)
