import logging

import numpy as np
import pytest
from sklearn.model_selection import TimeSeriesSplit
from sklearn.multioutput import MultiOutputRegressor
from sklearn.svm import LinearSVR

from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster
from velora_ts_libs.deps.qarn.utils import timeseries_pred_dag as tp
from velora_ts_libs.deps.qarn.utils.no_op import NoOp


def names(graph):
    return [[n for n, _ in stage] for stage in graph]


def test_machine_learning_graphs():
    ml = tp.get_ML_forcaster_dag()
    assert [len(s) for s in ml] == [9, 6, 2] and "SkipTransformer" not in names(ml)[0]
    assert names(ml)[1] == ["Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics",
                            "AdvancedSummaryStatistics", "HigherOrderStatistics"]
    ext = tp.get_extended_ML_forcaster_dag()
    assert [len(s) for s in ext] == [10, 5, 9] and isinstance(ext[0][0][1], NoOp)
    assert names(ext)[2][-2:] == ["xgboost", "lightGBM"]
    assert ext[2][-2][1].random_state is None and ext[2][-1][1].random_state == 42
    fast = tp.get_fast_ML_forecaster_dag()
    assert [len(s) for s in fast] == [5, 6]
    for graph in (ml, ext, fast):
        flat = [n for s in names(graph) for n in s]
        assert len(flat) == len(set(flat))
        assert all(n == type(e).__name__ for s in graph for n, e in s if n not in ("SkipTransformer", "xgboost",
                                                                                    "lightGBM"))


@pytest.mark.parametrize("multi_output, wrapped", [(False, False), (None, False), (0, False), (1, True), (True, True)])
def test_benchmarked_graph(multi_output, wrapped):
    g = tp.get_benchmarked_ML_forcaster_dag(multi_output)
    assert [len(s) for s in g] == [7, 5, 4]
    assert names(g)[2] == ["LinearRegression", "LinearSVR", "HuberRegressor", "RandomForestRegressor"]
    svr = g[2][1][1]
    assert isinstance(svr, MultiOutputRegressor) is wrapped
    inner = svr.estimator if wrapped else svr
    assert isinstance(inner, LinearSVR) and inner.random_state == 0 and g[2][3][1].get_params()[
        "estimator__random_state" if wrapped else "random_state"] == 0


def test_statistical_and_debugging_graphs():
    assert names(tp.get_stats_forcaster_dag()) == [["ARIMAModel", "SARIMAModel", "T2RForecaster"]]
    assert names(tp.get_stats_forcaster_dag(1)) == [["MeanModel", "MT2RForecaster", "ZeroModel"]]
    assert names(tp.STATS_FORECAST_DAG_Multi_Output_DAG) == [["MeanModel", "MT2RForecaster", "ZeroModel"]]
    assert names(tp.DEBUG_DAG) == names(tp.get_debugging_dag()) == [["ZeroModel"]]


def test_constants_are_shared_and_functions_build_anew(monkeypatch):
    assert tp.ML_FORECAST_DAG is tp.ML_FORECAST_DAG
    a, b = tp.get_ML_forcaster_dag(), tp.get_ML_forcaster_dag()
    assert not {id(e) for s in a for _, e in s} & {id(e) for s in b for _, e in s}
    monkeypatch.setattr(tp, "RANDOM_STATE", 7)
    monkeypatch.setattr(tp, "xgboost_installed", False)
    ext = tp.get_extended_ML_forcaster_dag()
    assert "xgboost" not in names(ext)[2] and ext[2][1][1].random_state == 7
    assert "xgboost" in names(tp.Extended_ML_Forecast_DAG)[2]
    assert tp.Extended_ML_Forecast_DAG[2][1][1].random_state == 42


@pytest.mark.parametrize("call", [lambda: tp.get_fast_ML_forecaster_dag(1),
                                  lambda: tp.get_benchmarked_ML_forcaster_dag(1, 2),
                                  lambda: tp.get_stats_forcaster_dag(other=1)])
def test_arguments_are_refused(call):
    with pytest.raises(TypeError):
        call()


def test_load_without_xgboost_and_lightgbm(fresh_python):
    proc = fresh_python("""
        import logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append((record.levelname, record.getMessage()))
        logging.getLogger("velora_ts_libs.deps.qarn.utils.timeseries_pred_dag").addHandler(Keep())
        sys.modules["xgboost"] = None
        sys.modules["lightgbm"] = None
        from velora_ts_libs.deps.qarn.utils import timeseries_pred_dag as tp
        assert records == [("ERROR", "ImportError in timeseries_pred_dag : xgboost is not installed "),
                           ("ERROR", "ImportError in timeseries_pred_dag : lightgbm is not installed ")], records
        assert not tp.xgboost_installed and not tp.lgbm_installed
        assert not hasattr(tp, "XGBRegressor") and not hasattr(tp, "lgb")
        assert len(tp.Extended_ML_Forecast_DAG[2]) == 7
        assert tp.Extended_ML_Forecast_DAG[2][-1][0] == "GradientBoostingRegressor"
        try:
            import velora_ts_libs.deps.qarn.utils.classification_dag
        except ImportError:
            pass
        else:
            raise AssertionError("the classification graphs loaded without xgboost")
    """)
    assert proc.returncode == 0


def test_forecaster_search_over_the_fast_graph():
    rng = np.random.default_rng(0)
    t = np.arange(300, dtype=float)
    X = (10 + np.sin(2 * np.pi * t / 12) + 0.01 * t + 0.1 * rng.standard_normal(300)).reshape(-1, 1)
    p = QARNPipeline()
    p.set_stages(tp.get_fast_ML_forecaster_dag())
    p.set_pipeline_type_for_path(Forecaster)
    p.set_pipeline_init_param_for_path({"feature_columns": [0], "target_columns": [0], "lookback_win": 12,
                                        "pred_win": 1})
    p.set_cross_validation(TimeSeriesSplit(3))
    best, score = p.execute(X, None, n_jobs=2)
    assert isinstance(best, Forecaster) and len(p.best_scores) == 30 and not np.isnan(p.best_scores).any()
    assert score == max(p.best_scores) and best.predict(X).shape == (1, 1)
    assert not any(hasattr(e, "n_features_in_") for s in tp.FAST_ML_Forecast_DAG for _, e in s)
