import numpy as np
import pytest

from velora_ts_libs.qarn.imputers import interpolators as itp


@pytest.mark.parametrize("cls", [itp.LinearImputer, itp.CubicImputer, itp.AkimaImputer, itp.BaryCentricImputer])
def test_interpolation_is_exact_on_its_own_curves(cls):
    t = np.arange(30.0)
    truth = np.c_[2 * t + 1, 0.5 * t - 3]
    masked = truth.copy()
    masked[[4, 5, 17, 25], 0] = np.nan
    masked[[9, 10, 11], 1] = np.nan
    np.testing.assert_allclose(cls().fit_transform(masked), truth, atol=1e-9)



def test_time_column_is_the_axis_and_is_kept():
    t = np.array([0.0, 1.0, 3.0, 4.0, 10.0])
    X = np.c_[t, 2 * t]
    X[2, 1] = X[4, 1] = np.nan
    out = itp.LinearImputer(time_column=0).fit_transform(X)
    np.testing.assert_array_equal(out[:, 0], t)
    assert out[2, 1] == 6.0 and out[4, 1] == 8.0  # the last cell: forward fill
    kept = itp.LinearImputer(time_column=0, enable_fillna=False).fit_transform(X)
    assert np.isnan(kept[4, 1])



def test_marker_one_dimension_and_column_checks():
    X = np.array([1.0, -1.0, 3.0, -1.0, 5.0])
    np.testing.assert_array_equal(itp.LinearImputer(missing_values=-1).fit_transform(X), [1, 2, 3, 4, 5])
    fitted = itp.LinearImputer().fit(np.ones((3, 2)))
    with pytest.raises(ValueError, match="VELORATSLIBS0145E"):
        fitted.transform(np.ones((3, 3)))
    with pytest.raises(IndexError, match="VELORATSLIBS0142E"):
        itp.LinearImputer(time_column=4).fit(np.ones((3, 2)))
