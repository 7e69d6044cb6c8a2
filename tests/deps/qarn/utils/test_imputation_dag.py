import numpy as np
import pytest

from velora_ts_libs.deps.qarn.imputation import interpolators
from velora_ts_libs.deps.qarn.utils.imputation_dag import get_timeseries_imputers_dag


def test_one_stage_of_seven_new_imputers():
    a, b = get_timeseries_imputers_dag(), get_timeseries_imputers_dag()
    assert len(a) == 1 and [n for n, _ in a[0]] == ["akimaimputer", "barycentricimputer", "cubicimputer",
                                                    "quadraticimputer", "linearimputer", "polynomialimputer",
                                                    "splineImputer"]
    assert [type(e) for _, e in a[0]] == [interpolators.AkimaImputer, interpolators.BaryCentricImputer,
                                          interpolators.CubicImputer, interpolators.QuadraticImputer,
                                          interpolators.LinearImputer, interpolators.PolynomialImputer,
                                          interpolators.SplineImputer]
    assert not {id(e) for _, e in a[0]} & {id(e) for _, e in b[0]}
    with pytest.raises(TypeError):
        get_timeseries_imputers_dag(1)


def test_the_imputers_fill_gaps():
    x = np.sin(np.arange(40) / 4.0).reshape(-1, 1)
    x[[5, 17, 30]] = np.nan
    for _, imputer in get_timeseries_imputers_dag()[0]:
        filled = np.asarray(imputer.fit_transform(x))
        assert filled.shape == x.shape and not np.isnan(filled).any()
