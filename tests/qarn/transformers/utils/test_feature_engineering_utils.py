import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.qarn.transformers.utils import feature_engineering_utils as feu


@pytest.mark.parametrize("value", [[1, 2, 3], (1, 2, 3), np.array([1, 2, 3]), pd.Series([1, 2, 3]),
                                   np.array([[1], [2], [3]]), np.array([[1, 2, 3]]), pd.DataFrame({"a": [1, 2, 3]}),
                                   np.array([1, 2, 3], dtype=np.float32), [True, False, True]])
def test_check_accepts_one_dimensional_numbers(value):
    out = feu.check_single_dimensional_array(value)
    assert isinstance(out, np.ndarray) and out.ndim == 1 and out.dtype == np.float64
    np.testing.assert_array_equal(out, np.asarray(value, dtype=float).ravel())


@pytest.mark.parametrize("value,error", [(None, TypeError), ("abc", TypeError), (5.0, ValueError),
                                         (np.ones((2, 3)), ValueError), (["a", "b"], TypeError),
                                         (np.array([1 + 2j]), TypeError)])
def test_check_rejects(value, error):
    with pytest.raises(error):
        feu.check_single_dimensional_array(value)


def test_check_keeps_order_and_does_not_alter_input():
    x = np.array([3.0, np.nan, 1.0])
    out = feu.check_single_dimensional_array(x)
    np.testing.assert_array_equal(out, x)
    assert out is x  # a float64 vector is used as it is


def test_remove_nan_and_zero():
    np.testing.assert_array_equal(feu.remove_nan_single_dimensional_array([1, np.nan, 0, 2]), [1, 0, 2])
    np.testing.assert_array_equal(feu.remove_zero_single_dimensional_array([1, np.nan, 0, 2]), [1, np.nan, 2])
