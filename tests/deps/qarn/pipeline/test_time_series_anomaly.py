"""The time-series anomaly search: preset and an end-to-end run with real PredAD paths."""
import numpy as np
from sklearn.dummy import DummyRegressor
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import TimeSeriesSplit

from velora_ts_libs.deps.qarn.pipeline.time_series_anomaly import TimeSeriesAnomaly
from velora_ts_libs.deps.qarn.pipeline.time_series_prediction import TimeSeriesPredictionPipeline
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import PredAD

PREDICTION_KEYS = ["feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history",
                   "time_column"]


def is_ts_scorer(scoring):
    return repr(scoring) == "make_ts_scorer(mean_absolute_error, greater_is_better=False)"


def test_anomaly_preset_takes_any_window_values():
    search = TimeSeriesAnomaly([0, 1], [0])
    assert isinstance(search.cv, TimeSeriesSplit) and search.cv.n_splits == 2 and is_ts_scorer(search.scoring)
    assert search._pipeline_type is PredAD
    keywords = search._pipeline_init_param
    assert list(keywords) == PREDICTION_KEYS
    assert keywords["pred_win"] is None and keywords["store_lookback_history"] is True
    loose = TimeSeriesAnomaly([0, 1], [0], lookback_win=[3], pred_win=2.5)
    assert loose._pipeline_init_param["lookback_win"] == [3] and loose._pipeline_init_param["pred_win"] == 2.5
    assert TimeSeriesAnomaly.__doc__ == TimeSeriesPredictionPipeline.__doc__
    assert issubclass(TimeSeriesAnomaly, TimeSeriesPredictionPipeline)

    search.cv = 1
    search._init_execution_params()
    assert search.cv == 1
    search.cv = None
    search._init_execution_params()
    assert isinstance(search.cv, TimeSeriesSplit) and search.cv.n_splits == 2


def spiky_sine(n=300, at=250):
    x = np.sin(np.arange(n) / 5.0) + 0.01 * np.random.default_rng(0).normal(size=n)
    x[at] += 3
    return x.reshape(-1, 1)


def test_anomaly_search_runs_pred_ad_paths_and_the_best_finds_the_spike():
    series = spiky_sine()
    search = TimeSeriesAnomaly([0], [0], lookback_win=10, pred_win=1)
    search.add_stages([[("flatten", Flatten())], [("lr", LinearRegression()), ("mean", DummyRegressor())]])
    best, score = search.execute(series[:200], n_jobs=1)
    assert isinstance(best, PredAD) and [name for name, _ in best.steps] == ["flatten", "lr"]
    assert score > search.best_scores[1]
    search.fit(series[:200])
    scores = best.anomaly_score(series[200:])
    assert np.argmax(scores) == 50  # stored history: window k forecasts row 200 + k
