"""The time-series prediction search: preset, path keyword dictionaries, refused meta data, the input
hook, and end-to-end runs on the single-node back end with real Forecaster paths."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.dummy import DummyRegressor
from sklearn.linear_model import LinearRegression

from velora_ts_libs.deps.qarn.model_selection import TimeSeriesTrainTestSplit
from velora_ts_libs.deps.qarn.pipeline.time_series_anomaly import TimeSeriesAnomaly
from velora_ts_libs.deps.qarn.pipeline.time_series_prediction import TimeSeriesPredictionPipeline
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster

PREDICTION_KEYS = ["feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history",
                   "time_column"]

NOT_INTEGER = "prediction window should be integer"

LENGTHS = "length of lookback window and feature columns must be identical"

NO_META = "Method add_input_meta_data is not supported for Time Series Pipeline."


def is_ts_scorer(scoring):
    return repr(scoring) == "make_ts_scorer(mean_absolute_error, greater_is_better=False)"


@pytest.mark.parametrize("kwargs, message", [
    ({}, NOT_INTEGER),
    ({"pred_win": 2.0}, NOT_INTEGER),
    ({"pred_win": np.int64(2)}, NOT_INTEGER),
    ({"pred_win": None, "lookback_win": [3, 5]}, NOT_INTEGER),
    ({"pred_win": 1, "lookback_win": [3, 5]}, LENGTHS),
    ({"pred_win": True}, None),
    ({"pred_win": 1, "lookback_win": (3, 5)}, None),
    ({"pred_win": 1, "lookback_win": [[1, 2], [4], 6]}, None),
])
def test_prediction_preset_validates_the_windows(kwargs, message):
    if message is None:
        search = TimeSeriesPredictionPipeline([0, 1, 2], [0], **kwargs)
        assert search.pred_win is kwargs["pred_win"]
    else:
        with pytest.raises(Exception) as raised:
            TimeSeriesPredictionPipeline([0, 1, 2], [0], **kwargs)
        assert type(raised.value) is Exception and str(raised.value) == message


def test_prediction_preset_and_its_snapshot():
    lookback, features = [3, 4], [0, 1]
    search = TimeSeriesPredictionPipeline(features, [0], lookback, 2, 5)
    assert isinstance(search.cv, TimeSeriesTrainTestSplit) and is_ts_scorer(search.scoring)
    assert search._pipeline_type is Forecaster
    keywords = search._pipeline_init_param
    assert list(keywords) == PREDICTION_KEYS
    assert keywords["lookback_win"] is lookback and keywords["feature_columns"] is features
    assert keywords["store_lookback_history"] is True and keywords["time_column"] == 5
    assert search.best_estimator is None and search.best_score is None and search.number_of_combinations == 0

    search.pred_win = 7
    assert search._pipeline_init_param["pred_win"] == 2  # a snapshot until the preset runs again
    scorer, splitter = search.scoring, search.cv
    search._init_execution_params()
    assert search._pipeline_init_param["pred_win"] == 7 and search._pipeline_init_param is not keywords
    assert search.scoring is scorer and search.cv is splitter

    for cv, replaced in [(1, True), (1.0, True), (True, True), (2, False), (None, True)]:
        search.cv = cv
        search._init_execution_params()
        assert isinstance(search.cv, TimeSeriesTrainTestSplit) if replaced else search.cv == cv
    assert search.get_params()["store_lookback_history"] is True
    assert clone(search)._pipeline_init_param == search._pipeline_init_param


def test_prediction_scoring_is_set_through_the_base_class():
    class Guarded(TimeSeriesPredictionPipeline):
        def set_scoring(self, scoring):
            raise AssertionError("the instance's set_scoring is not the one the preset calls")

    assert is_ts_scorer(Guarded([0], [0], pred_win=1).scoring)


@pytest.mark.parametrize("search", [TimeSeriesPredictionPipeline([0], [0], pred_win=1), TimeSeriesAnomaly([0], [0])])
def test_meta_data_is_refused_and_the_input_hook_takes_arrays_and_frames(search):
    with pytest.raises(NotImplementedError, match=NO_META):
        search.add_input_meta_data()
    with pytest.raises(NotImplementedError, match=NO_META):
        search.add_input_meta_data(time_column="t", label_column="y")
    assert search.time_column is None and search.label_column is None

    frame = pd.DataFrame({"b": [1.0, 2.0], "a": [3.0, 4.0]})
    y = pd.Series([5, 6])
    X, y_out = search._specialdatatransforms(frame, y)
    assert isinstance(X, np.ndarray) and X[:, 0].tolist() == [1.0, 2.0] and y_out is y
    array = np.zeros((2, 2))
    assert search._specialdatatransforms(array, None)[0] is array
    assert search._specialdatatransforms(np.float64(1.5), "y") == (np.float64(1.5), "y")
    for bad in ([[1.0, 2.0]], pd.Series([1.0, 2.0])):
        with pytest.raises(ValueError, match="X is not an instance of numpy array"):
            search._specialdatatransforms(bad, None)


def test_add_stages_keeps_the_nodes_of_both_lists():
    search = TimeSeriesPredictionPipeline([0], [0], 3, 1)
    assert search.add_stages([[("flatten", Flatten())], [("lr", LinearRegression())]]) is None
    search.add_stages([[("flatten2", Flatten())], [("mean", DummyRegressor()), ("lr2", LinearRegression())]])
    assert [[name for name, _ in path] for path in search.paths] == [
        ["flatten", "lr"], ["flatten2", "mean"], ["flatten2", "lr2"]]
    search.set_stages([[("flatten", Flatten())], [("mean", DummyRegressor())]])
    assert len(search.paths) == 1


def ramp_search(**kwargs):
    search = TimeSeriesPredictionPipeline([0], [0], lookback_win=3, pred_win=1, **kwargs)
    search.add_stages([[("flatten", Flatten())], [("lr", LinearRegression()), ("mean", DummyRegressor())]])
    return search


def test_prediction_search_finds_the_linear_forecaster_on_a_ramp():
    ramp = np.arange(120.0).reshape(-1, 1)
    search = ramp_search()
    best, score = search.execute(ramp, n_jobs=1)
    assert isinstance(best, Forecaster) and best is search.best_estimator
    assert [name for name, _ in best.steps] == ["flatten", "lr"]
    params = best.get_params(deep=False)
    assert {k: params[k] for k in PREDICTION_KEYS} == search._pipeline_init_param
    assert score == pytest.approx(0, abs=1e-9)
    assert search.best_scores[1] < -1  # the mean model
    assert search._is_execution_finished == "completed"

    assert search.fit(ramp) is best
    assert best.predict()[0, 0] == pytest.approx(120.0)  # the next value after the history
    assert search.predict(ramp[-3:])[0, 0] == pytest.approx(120.0)
    assert search.predict(pd.DataFrame(ramp[-10:]), prediction_type="training").shape == (7, 1)
    assert search.score(ramp[-30:]) <= 0
    restored = pickle.loads(pickle.dumps(search))
    assert restored.predict(ramp[-3:])[0, 0] == pytest.approx(120.0)


def test_a_refused_input_keeps_its_error_and_leaves_the_search_usable():
    search = ramp_search()
    with pytest.raises(ValueError, match="X is not an instance of numpy array"):
        search.execute(np.arange(120.0).reshape(-1, 1).tolist(), n_jobs=1)
    assert search._is_execution_finished == "not started"
    best, score = search.execute(pd.DataFrame(np.arange(120.0)), n_jobs=1)
    assert score == pytest.approx(0, abs=1e-9)
    with pytest.raises(ValueError, match="X is not an instance of numpy array"):
        search.predict([[1.0]])
