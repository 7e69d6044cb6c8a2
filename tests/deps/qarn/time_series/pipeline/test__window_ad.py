import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest

from velora_ts_libs.deps.qarn.anomaly_detection.generalized_anomaly_model import GeneralizedAnomalyModel
from velora_ts_libs.deps.qarn.preprocessing.transformer import DataStationarizer
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series import pipeline
from velora_ts_libs.deps.qarn.time_series.pipeline import WindowAD


@pytest.fixture
def series():
    rng = np.random.default_rng(0)
    t = np.arange(300)
    X = np.column_stack([np.sin(t / 6), np.cos(t / 9)]) + 0.05 * rng.standard_normal((300, 2))
    X[250, 1] += 3.0
    return X


def pipe(**kw):
    steps = [("DataStationarizer", DataStationarizer()), ("Flatten", Flatten()),
             ("model", GeneralizedAnomalyModel(IsolationForest(random_state=0), predict_function="decision_function",
                                               score_sign=-1))]
    return WindowAD(steps, **kw)


def test_exported_from_the_pipeline_package():
    assert "WindowAD" in pipeline.__all__ and "WindowAD" in dir(pipeline)
    assert WindowAD.__module__ == "velora_ts_libs.deps.qarn.time_series.pipeline._window_ad"


def test_settings_go_into_bare_steps(series):
    p = pipe(lookback_win=5)
    assert p.fit(series) is p
    flat = p.steps[1][1]
    assert (flat.lookback_win, flat.pred_win, flat.feature_columns, flat.target_columns) == (5, 0, [0, 1], [0, 1])
    assert p.training_error_.shape == (296,)  # one score per window; the last one ends at the last row
    assert np.argmax(p.training_error_) + 4 in range(250, 255)
    named = pipe(lookback_win=3, feature_columns=[1], target_columns=[1]).fit(series)
    assert named.steps[1][1].feature_columns == [1] and named.steps[0][1].target_columns == [1]


def test_frames_time_columns_and_none_settings(series):
    frame = pd.DataFrame(series, columns=["a", "b"])
    frame.insert(0, "time", pd.date_range("2024-01-01", periods=300, freq="min"))
    a = pipe(lookback_win=4, time_column="time").fit(frame)
    b = pipe(lookback_win=4).fit(series)
    np.testing.assert_array_equal(a.training_error_, b.training_error_)
    c = pipe(lookback_win=4, time_column=0).fit(np.column_stack([np.arange(300.0), series]))
    np.testing.assert_array_equal(c.training_error_, b.training_error_)
    bare = pipe().fit(series)  # every setting None: the steps' own look-back of one row
    assert bare.training_error_.shape == (300,) and np.argmax(bare.training_error_) == 250


def test_scores_predictions_and_history(series):
    p = pipe(lookback_win=5, store_lookback_history=True, scoring_threshold=2).fit(series[:200])
    new = series[200:]
    assert p.anomaly_score(new).shape == (96,)
    sliding = p.anomaly_score(new, prediction_type="sliding")
    assert sliding.shape == (100,) and np.argmax(sliding) in range(50, 55)
    labels = p.predict(new, prediction_type="sliding")
    assert set(np.unique(labels)) <= {-1, 1} and labels[np.argmax(sliding)] == -1 and (labels == -1).sum() < 10
    with pytest.raises(Exception, match="Lookback information is not stored inside model"):
        pipe(lookback_win=5).fit(series).anomaly_score(new, prediction_type="sliding")
    otsu = pipe(lookback_win=5, scoring_method="otsu_label", observation_window=3).fit(series)
    assert np.isfinite(otsu.threshold_) and otsu.predict(series).shape == (296,)
    back = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(back.anomaly_score(new), p.anomaly_score(new))


class FirstColumnScores:
    """A last step whose scores are the first value of each window."""

    def fit(self, X, y=None):
        return self

    def anomaly_score(self, X):
        return np.asarray(X)[:, 0]


@pytest.mark.parametrize("method", ["otsu_label", "otsu_global_label"])
def test_otsu_threshold_of_scores_spread_beyond_double_range_is_numpys_error(method):
    X = np.array([[-1e308], [0.0], [1e308], [5.0]] * 3)
    p = WindowAD([("Flatten", Flatten()), ("model", FirstColumnScores())], lookback_win=1, scoring_method=method)
    with pytest.raises(ValueError, match="finite-sized bins"), np.errstate(over="ignore", invalid="ignore"):
        p.fit(X)


def test_checks_and_parameters(series):
    with pytest.raises(ValueError, match="scoring_method"):
        pipe(scoring_method="bogus").fit(series)
    with pytest.raises(ValueError, match="observation_window"):
        pipe(observation_window=0).fit(series)
    with pytest.raises(TypeError, match="last step"):
        WindowAD([("flat", Flatten()), ("flat2", Flatten())]).fit(series)
    p = pipe(lookback_win=7)
    params = p.get_params(deep=False)
    assert params["lookback_win"] == 7 and params["pred_win"] == 0 and params["scoring_method"] is None
    assert clone(p).get_params(deep=False)["lookback_win"] == 7
    assert "Flatten__lookback_win" in p.get_params()


def test_flatten_twin_without_horizon():
    X = np.arange(20.0).reshape(10, 2)
    rows, targets = Flatten(feature_columns=[0, 1], target_columns=[1], lookback_win=3, pred_win=0).fit_transform(X)
    assert rows.shape == (8, 6) and targets.shape == (8, 1)
    np.testing.assert_array_equal(rows[0], [0, 1, 2, 3, 4, 5])
    np.testing.assert_array_equal(targets[:, 0], X[2:, 1])
    assert Flatten(feature_columns=[0], target_columns=[0], lookback_win=3, pred_win=1).fit_transform(X)[0].shape == (7, 3)


def test_data_stationarizer():
    rng = np.random.default_rng(1)
    walk = np.cumsum(rng.standard_normal(500))
    noise = rng.standard_normal(500)
    X = np.column_stack([walk, noise])
    st = DataStationarizer().fit(X)
    assert st.differenced_columns_ == [0]
    out = st.transform(X)
    np.testing.assert_allclose(out[:, 0], np.diff(walk))
    np.testing.assert_array_equal(out[:, 1], noise[1:])
    Xo, yo = st.transform(X, np.arange(500))
    assert len(yo) == 499 and yo[0] == 1
    assert DataStationarizer(feature_columns=[1], target_columns=[1]).fit(X).differenced_columns_ == []
    flat = DataStationarizer().fit(np.ones((50, 1)))
    assert flat.differenced_columns_ == [] and flat.transform(np.ones((50, 1))).shape == (50, 1)
