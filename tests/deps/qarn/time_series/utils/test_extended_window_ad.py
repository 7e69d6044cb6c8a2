import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.deps.qarn.time_series.pipeline import WindowAD
from velora_ts_libs.deps.qarn.time_series.utils import windowad_pipeline_collection as col
from velora_ts_libs.deps.qarn.time_series.utils.extended_window_ad import ExtendedWindowAD


def make(cls, **kw):
    return cls(col.get_windowad_anomaly_estimator("IsolationForest", 5, [0, 1]).steps, lookback_win=5, **kw)


@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    t = np.arange(120)
    X = np.column_stack([np.sin(t / 4), np.cos(t / 6)]) + 0.05 * rng.standard_normal((120, 2))
    X[115, 0] += 4.0
    return X[:100], X[100:]


def test_fit_keeps_the_rows_only(data):
    train, new = data
    ewad = make(ExtendedWindowAD)
    assert ewad.fit(train, "ignored") is ewad and ewad.trainX_ is train
    assert not hasattr(ewad, "training_error_") and not hasattr(ewad.steps[2][1], "model_")
    assert ewad.steps[1][1].pred_win == 0  # the steps were prepared


def test_scores_equal_a_windowad_on_the_joined_rows(data):
    train, new = data
    ewad = make(ExtendedWindowAD).fit(train)
    scores = ewad.anomaly_score(new)
    assert scores.shape == (20,) and np.argmax(scores) in range(15, 20)
    plain = make(WindowAD).fit(np.concatenate([train, new]))
    np.testing.assert_array_equal(scores, plain.training_error_[-20:])
    np.testing.assert_array_equal(ewad.training_error_, plain.training_error_[:-20])
    np.testing.assert_array_equal(ewad.anomaly_score(new, "forecast"), scores)
    np.testing.assert_array_equal(ewad.anomaly_score(new, prediction_type="sliding"), scores)
    other = ewad.anomaly_score(new[:10])
    assert other.shape == (10,) and len(ewad.training_error_) == len(plain.training_error_) - 20
    empty = ewad.anomaly_score(new[:0])
    assert empty.shape == (0,) and len(ewad.training_error_) == len(plain.training_error_) - 20


def test_frames_and_errors(data):
    train, new = data
    ewad = make(ExtendedWindowAD).fit(pd.DataFrame(train))
    assert ewad.anomaly_score(pd.DataFrame(new)).shape == (20,)
    with pytest.raises(AttributeError):
        make(ExtendedWindowAD).anomaly_score(new)
    with pytest.raises(ValueError):
        make(ExtendedWindowAD).fit(train).anomaly_score(new[:, :1])
