import logging
import os
import pickle

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.anomaly_detection.estimators.pelmora import window_ad
from velora_ts_libs.anomaly_detection.estimators.pelmora.window_ad import WindowedKNNAnomalyDetector


@pytest.fixture
def X():
    rng = np.random.default_rng(4)
    t = np.arange(600)
    return np.column_stack([np.sin(2 * np.pi * t / 30), np.cos(2 * np.pi * t / 30)]) + 0.02 * rng.standard_normal((600, 2))


def test_constructor_state():
    det = WindowedKNNAnomalyDetector(ts_icol_loc=0, extra="x")
    assert det.ts_icol_loc == [] and det.get_model_params() == {"extra": "x"}
    assert (det.model_family, det.model_name, det.model_description) == ("WindowedKNN",) * 3
    assert det.anomaly_detector == [] and det.n_targets_ == -1 and det.run_mode == "test"
    assert det.get_pipeline_name() == "WindowKNN" and det.get_anomaly_flag(None, 1) is None
    with pytest.raises(NotImplementedError, match="Anomaly score method not yet implemented."):
        det.anomaly_score(np.zeros((2, 2)))
    assert window_ad.EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}
    assert window_ad.logger.level == logging.WARNING


def test_fit_and_predict_flag_a_spike(X):
    det = WindowedKNNAnomalyDetector(confidence_interval=0.999, window_size=6, target_column_indices=[0, 1])
    assert det.fit(X[:500]) is det
    assert det.n_targets_ == 2 and len(det.anomaly_detector) == 2 and det.history_length == 500
    new = X[500:].copy()
    new[40, 1] += 2.0
    labels = det.predict(new)
    assert labels.shape == (100,) and labels[40] == -1
    assert (labels == -1).sum() <= 10
    np.testing.assert_array_equal(det.predict(new), labels)  # the fitted detectors are untouched
    assert det.predict(new[:1]).shape == (1,)
    back = pickle.loads(pickle.dumps(det))
    np.testing.assert_array_equal(back.predict(new), labels)


@pytest.mark.parametrize("history,kept", [(-1, 500), (3, 500), (5, 5)])
def test_history_length_rule(X, history, kept):
    det = WindowedKNNAnomalyDetector(history_length=history, k_nearest_windows=1, window_size=4)
    det.fit(X[:500])
    assert det.history_length == kept


def test_columns_time_stamps_and_refit(X):
    det = WindowedKNNAnomalyDetector(target_column_indices=[0], feature_column_indices=[0, 1])
    det.fit(X)
    assert det.exog_column_indices == [1] and det.n_features_ == 1 and det.last_exogenous_values is not None
    assert det._timestamps[:3] == [0, 1, 2]
    old = det.anomaly_detector[0]
    det.fit(X, _reset_model=False)
    assert det.anomaly_detector[0] is old and len(det.anomaly_detector) == 2
    det.fit(X)
    assert len(det.anomaly_detector) == 1 and old.number_of_points == 0  # reset before dropping
    every = WindowedKNNAnomalyDetector().fit(X)  # -1: every column
    assert every.n_targets_ == 2 and every.predict(X[:5]).shape == (5,)
    # a time column assigned after construction
    frame = np.column_stack([np.arange(600) * 60.0, X])
    timed = WindowedKNNAnomalyDetector(target_column_indices=[1, 2])
    timed.ts_icol_loc = [0]
    timed.fit(frame[:500])
    assert timed._timestamps[1] == 60.0
    assert timed.predict(frame[500:]).shape == (100,)
    timed.ts_icol_loc = [5]
    with pytest.raises(RuntimeError, match="Time stamp column out of range."):
        timed.fit(frame)



def test_clone_keeps_the_time_column(X):
    from sklearn.base import clone

    assert clone(WindowedKNNAnomalyDetector()).ts_icol_loc == []
    frame = np.column_stack([np.arange(600) * 60.0, X])
    timed = WindowedKNNAnomalyDetector(target_column_indices=[1, 2])
    timed.ts_icol_loc = [0]
    copy = clone(timed)
    assert copy.ts_icol_loc == [0] and copy.ts_icol_loc is not timed.ts_icol_loc
    assert copy.fit(frame[:500])._timestamps[1] == 60.0

@pytest.mark.filterwarnings("ignore:invalid value encountered in log1p")
def test_log_transform_is_recorded_and_applied(X):
    pos = X + 3
    det = WindowedKNNAnomalyDetector(log_transform=True).fit(pos[:500])
    assert det.log_transformed is True
    plain = WindowedKNNAnomalyDetector().fit(np.log1p(pos[:500] + 1))
    np.testing.assert_array_equal(det.predict(pos[500:]), plain.predict(np.log1p(pos[500:] + 1)))
    neg = WindowedKNNAnomalyDetector(log_transform=True).fit(X - 5)
    assert neg.log_transformed is False


def test_prediction_errors(X, caplog):
    det = WindowedKNNAnomalyDetector()
    with pytest.raises(Exception, match=" Model not Fitted!!"):
        det.predict(X)
    assert "WindowedKNN Model not Fitted!!" in caplog.text
    det.fit(X)
    for bad in (None, np.zeros((0, 2))):
        with pytest.raises(ValueError, match="X Cannot be None"):
            det.predict(bad)


def test_training_failure_is_wrapped(X, caplog):
    det = WindowedKNNAnomalyDetector(target_column_indices=[0], extra=1)
    det.fit(X)

    class Broken:
        def is_anomaly(self, ts, value):
            raise ValueError("broken detector")

    det.anomaly_detector = [Broken()]
    det.n_targets_ = 1
    with pytest.raises(Exception) as info:
        det.train_ad_model([np.ones(3)])
    assert type(info.value) is Exception and isinstance(info.value.args[0], ValueError)
    assert "** Failed to train model at col: 0 i: 0 due to: broken detector" in caplog.text


def test_failing_target_is_skipped_in_predict(X, capsys):
    det = WindowedKNNAnomalyDetector(target_column_indices=[0, 1]).fit(X)

    class Failing:
        def is_anomaly(self, ts, value):
            raise RuntimeError("no")

        def __deepcopy__(self, memo):
            return self

    det.anomaly_detector[1] = Failing()
    labels = det.predict(X[:3])
    assert labels.shape == (3,)
    assert "Skipping Update model, current Timestamp" in capsys.readouterr().out


@pytest.mark.parametrize("kwargs, columns", [({}, [0, 1]), (dict(target_column_indices=[-1]), [0, 1, 2]),
                                             (dict(target_column_indices=[0, 0]), [0, 1, 2])])
def test_targets_without_their_column_in_x_are_index_errors(fresh_python, kwargs, columns):
    # in a child: predict used to read past the end of its list of target series and crash
    out = fresh_python(f"""
        import numpy as np
        from velora_ts_libs.anomaly_detection.estimators.pelmora.window_ad import WindowedKNNAnomalyDetector
        X = np.random.default_rng(0).normal(size=(40, 3))
        det = WindowedKNNAnomalyDetector(**{kwargs!r}).fit(X)
        try:
            det.predict(X[:, {columns!r}])
        except IndexError as e:
            print(e)
    """)
    assert "target columns, but" in out.stdout and "targets were fitted" in out.stdout


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_a_window_longer_than_the_history_is_not_allocated(fresh_python):
    # in a child limited to 1 GiB: the detectors' window of 10**9 values was allocated in full
    out = fresh_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import numpy as np
        from velora_ts_libs.anomaly_detection.estimators.pelmora.window_ad import WindowedKNNAnomalyDetector
        X = np.random.default_rng(0).normal(size=(40, 2))
        print(WindowedKNNAnomalyDetector(window_size=10**9).fit(X).predict(X[:5]).tolist())
    """)
    assert out.stdout.strip() == "[1, 1, 1, 1, 1]"
