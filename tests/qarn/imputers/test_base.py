import numpy as np
import pytest

from velora_ts_libs.qarn.imputers import base


def test_lag_matrix_sizes_that_overflow_are_refused():
    with pytest.raises(ValueError, match="array is too big"):
        base._lag_matrix(np.ones((4, 3)), 2**64 // 3 + 1)
    with pytest.raises(ValueError, match="array is too big"):
        base._from_lag_matrix(np.ones((1, 0)), 2**32, 2**32)



def test_lag_matrix_helpers():
    Y = np.arange(8.0).reshape(4, 2)
    L = base._lag_matrix(Y, 3)
    assert L.shape == (4, 6)
    np.testing.assert_array_equal(L[2], [4, 5, 2, 3, 0, 1])
    assert np.isnan(L[0, 2:]).all() and np.isnan(L[1, 4:]).all()
    np.testing.assert_array_equal(base._from_lag_matrix(L, 2, 3), Y)
    np.testing.assert_array_equal(base._lag_matrix(Y, -1), Y)
    with pytest.raises(ValueError, match="has 9 columns, not 6"):
        base._from_lag_matrix(L, 3, 3)
    np.testing.assert_array_equal(base._fill_edges(np.array([[np.nan], [1.0], [np.nan], [3.0], [np.nan]])),
                                  [[1], [1], [1], [3], [3]])
