import copy
import pickle
import subprocess
import sys

import numpy as np
import pytest

from velora_ts_libs.deps.qivo import forecasters
from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector


def stream(detector, values, start=0):
    out = [detector.is_anomaly(start + i, float(v)) for i, v in enumerate(values)]
    return np.array([a for a, _ in out]), np.array([s for _, s in out])


@pytest.fixture
def series():
    rng = np.random.default_rng(1)
    x = np.sin(np.arange(3000) * 2 * np.pi / 40) + 0.05 * rng.standard_normal(3000)
    x[2400] += 4.0
    return x


def test_flags_a_spike_and_ranks_it_first(series):
    det = windowed_knn_anomaly_detector(0.99, 1, 2, 1, 8, -1, None)
    labels, scores = stream(det, series)
    assert labels[2400]
    assert np.nanargmax(scores[200:]) + 200 in range(2400, 2408)
    assert det.number_of_points == 3000 and det.last_time_updated == 2999
    assert np.isnan(scores[:8]).all()  # no complete earlier window yet


def test_copies_and_pickles_continue_alike(series, tmp_path):
    det = windowed_knn_anomaly_detector(0.95, 2, 3, 1, 6, 500, "previous")
    stream(det, series[:2000])
    twins = [copy.deepcopy(det), copy.copy(det), pickle.loads(pickle.dumps(det))]
    want = stream(det, series[2000:], 2000)
    for twin in twins:
        got = stream(twin, series[2000:], 2000)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    # a fresh interpreter restores it and goes on alike
    path = tmp_path / "det.pkl"
    fresh = windowed_knn_anomaly_detector(0.95, 2, 3, 1, 6, 500, "previous")
    stream(fresh, series[:2000])
    path.write_bytes(pickle.dumps(fresh))
    code = ("import pickle,sys,numpy as np; d=pickle.load(open(sys.argv[1],'rb')); x=np.load(sys.argv[2]);"
            "print(repr([d.is_anomaly(2000+i, float(v))[1] for i, v in enumerate(x)]))")
    np.save(tmp_path / "x.npy", series[2000:2050])
    out = subprocess.run([sys.executable, "-c", code, str(path), str(tmp_path / "x.npy")], capture_output=True,
                         text=True, check=True).stdout
    assert eval(out.replace("nan", "float('nan')")) == pytest.approx(list(want[1][:50]), nan_ok=True)


def test_settings_reset_and_errors():
    det = windowed_knn_anomaly_detector()
    assert (det.confidence_interval, det.k_nearest_windows, det.min_windows, det.regular_interval,
            det.window_size, det.history_length, det.interpolator) == (0.95, 1, 2, True, 4, -1, None)
    stream(det, np.arange(50.0))
    det.reset_detector()
    assert det.number_of_points == 0
    for kwargs in [dict(confidence_interval=0), dict(k_nearest_windows=0), dict(window_size=0),
                   dict(interpolator="cubic"), dict(window_size=2.5)]:
        with pytest.raises(ValueError):
            windowed_knn_anomaly_detector(**kwargs)
    assert isinstance(det, forecasters.WindowedKnnDetector)


@pytest.mark.parametrize("state", [b"", b"\0" * 8, b"\0" * 7])
def test_a_corrupt_state_is_a_value_error(state):
    cls = forecasters.WindowedKnnDetector
    with pytest.raises(ValueError):
        cls.__new__(cls).__setstate__(state)


def test_time_stamps_that_are_not_numbers_fill_no_steps():
    det = windowed_knn_anomaly_detector(0.95, 1, 2, 1, 4, 30, "linear")
    stream(det, np.arange(10.0))
    for t in (np.nan, np.inf, -np.inf):
        det.is_anomaly(t, 5.0)
    assert det.number_of_points == 13 and det.last_time_updated == 9
    det.is_anomaly(10, 5.0)  # the next regular step fills nothing
    assert det.number_of_points == 14
