import copy
import os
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


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_a_window_far_longer_than_the_stream_costs_nothing_up_front(fresh_python):
    # in a child limited to 1 GiB of address space: a window (or history) of 10**9 values used
    # to be allocated in full when the detector was made (16 GB)
    out = fresh_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import numpy as np
        from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector
        for window, history in [(10**9, -1), (10**9, 50), (4, 10**9)]:
            det = windowed_knn_anomaly_detector(0.95, 1, 2, 1, window, history, None)
            results = [det.is_anomaly(i, float(np.sin(i))) for i in range(200)]
            print(window, history, det.number_of_points, sum(a for a, _ in results))
    """)
    assert out.stdout.splitlines() == [
        "1000000000 -1 200 0", "1000000000 50 200 0", "4 1000000000 200 0"]


def test_a_large_history_scores_as_a_short_one(series):
    # the ring grows with the stream: a history longer than the stream gives the same scores as
    # a history just long enough
    a, b = windowed_knn_anomaly_detector(0.9, 2, 2, 1, 5, 10**9), windowed_knn_anomaly_detector(0.9, 2, 2, 1, 5, -1)
    flags_a, scores_a = stream(a, series)
    flags_b, scores_b = stream(b, series)
    np.testing.assert_array_equal(flags_a, flags_b)
    np.testing.assert_allclose(scores_a, scores_b, equal_nan=True)
    assert pickle.loads(pickle.dumps(a)).is_anomaly(len(series), 0.0) == a.is_anomaly(len(series), 0.0)


@pytest.mark.parametrize("kwargs", [dict(window_size=2**40), dict(k_nearest_windows=2**33),
                                    dict(history_length=10**16), dict(min_windows=-2**40)])
def test_sizes_beyond_what_the_detector_holds_are_value_errors(kwargs):
    with pytest.raises(ValueError, match="must lie between"):
        windowed_knn_anomaly_detector(**kwargs)


def test_a_long_fill_of_missing_steps_stops_on_ctrl_c(interrupted_python):
    # a time stamp 10**12 intervals on fills that many steps (the history allows it): Ctrl-C ends it
    rc, first, rest = interrupted_python("""
        from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector
        det = windowed_knn_anomaly_detector(0.95, 1, 2, 1, 4, 10**15, "linear")
        for i in range(10):
            det.is_anomaly(i, float(i))
        print("filling", flush=True)
        try:
            det.is_anomaly(10**12, 1.0)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert (rc, first, rest) == (0, "filling", "interrupted")
