import numpy as np
import pytest

from sklearn.model_selection import KFold

from velora_ts_libs.deps.qarn.imputation import interpolators
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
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


def neg_rmse(pipeline, X, y=None):
    """The search scorer of the graph's documentation: hide every fourth inner row, fill, compare."""
    X = np.asarray(X, dtype=float)
    hidden = np.zeros(X.shape, dtype=bool)
    hidden[1:-1:4] = True
    masked = np.where(hidden, np.nan, X)
    filled = pipeline.transform(masked)
    return -np.sqrt(np.mean((filled[hidden] - X[hidden]) ** 2))


def test_the_graph_is_searched_with_a_scorer_and_refused_without_one():
    X = np.sin(np.arange(120) / 6.0).reshape(-1, 1)
    search = QARNPipeline()
    search.set_stages(get_timeseries_imputers_dag())
    search.set_cross_validation(KFold(3))
    with pytest.raises(TypeError, match="has no score method and the search has no scoring: set one with "
                                        "set_scoring"):
        search.execute(X, n_jobs=1)
    search = QARNPipeline()
    search.set_stages(get_timeseries_imputers_dag())
    search.set_cross_validation(KFold(3))
    search.set_scoring(neg_rmse)
    best, score = search.execute(X, n_jobs=1)
    assert best is not None and -0.1 < score <= 0
    assert "search.set_scoring(neg_rmse)" in get_timeseries_imputers_dag.__doc__
