import numpy as np
import pytest

from velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers import (
    StandardRowMeanCenterMTS, WindowTransformerMTS)


def table(n, cols):
    return 10.0 * np.arange(n)[:, None] + np.arange(cols)[None, :]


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
