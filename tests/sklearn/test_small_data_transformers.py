import numpy as np
import pytest

from velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers import (
    StandardRowMeanCenterMTS, WindowTransformerMTS)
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


def test_series_major_windows_edge_padded():
    X = table(4, 2)
    Xw, second = WindowTransformerMTS(lookback_window=3).fit_transform(X)
    assert second is None and Xw.shape == (4, 6)
    np.testing.assert_array_equal(Xw[0], [0, 0, 0, 1, 1, 1])
    np.testing.assert_array_equal(Xw[1], [0, 0, 10, 1, 1, 11])
    np.testing.assert_array_equal(Xw[3], [10, 20, 30, 11, 21, 31])


@pytest.mark.parametrize("n, rows", [(6, 3), (3, 2), (1, 0)])
def test_training_pairs_take_the_next_value_of_every_series(n, rows):
    X = table(n, 2)
    Xw, yw = WindowTransformerMTS(lookback_window=3).fit_transform(X, X[:, :1])
    assert Xw.shape == (rows, 6) and yw.shape == (rows, 2)
    for w, nxt in zip(Xw, yw):
        # the next value of a series continues its block
        np.testing.assert_array_equal(nxt, [w[2] + 10, w[5] + 10])
    if n > 3:  # whole windows only when the table has them
        assert not np.any(Xw[:, 0] == Xw[:, 1])


def test_row_mean_centring_round_trip_on_the_same_instance():
    rng = np.random.default_rng(0)
    Xw = rng.normal(5, 3, size=(6, 8))  # two series of four values
    Xw[1, :4] = 2.0  # a constant block
    y = rng.normal(size=(6, 2))
    rm = StandardRowMeanCenterMTS(lookback_window=4, random_state=1)
    Xc, yc = rm.fit_transform(Xw, y)
    blocks = Xc.reshape(6, 2, 4)
    np.testing.assert_allclose(blocks.mean(axis=2), 0, atol=1e-12)
    np.testing.assert_allclose(np.delete(blocks.std(axis=2).ravel(), 2), 1)
    np.testing.assert_allclose(rm.inverse_transform(yc), y)
    Xc2, none = StandardRowMeanCenterMTS(lookback_window=4).fit_transform(X=Xw)
    assert none is None and np.array_equal(Xc, Xc2)


@pytest.mark.parametrize("args, match", [
    ((np.zeros((2, 7)),), "whole blocks"),
    ((np.zeros((2, 8)), np.zeros((2, 3))), "do not match"),
])
def test_row_mean_centring_shape_errors(args, match):
    with pytest.raises(ValueError, match=match):
        StandardRowMeanCenterMTS(lookback_window=4).fit_transform(*args)


def test_inverse_transform_needs_matching_statistics():
    rm = StandardRowMeanCenterMTS(lookback_window=2)
    with pytest.raises(ValueError, match="statistics"):
        rm.inverse_transform(np.zeros((1, 1)))
    rm.fit_transform(np.zeros((3, 4)))
    with pytest.raises(ValueError, match="do not match"):
        rm.inverse_transform(np.zeros((3, 1)))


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
