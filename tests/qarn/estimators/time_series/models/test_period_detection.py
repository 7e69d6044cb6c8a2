import numpy as np
import pytest
import scipy.signal
from scipy.interpolate import LSQUnivariateSpline

from velora_ts_libs.qarn.estimators.time_series.models import period_detection as pdm


def test_constant_series_has_no_peaks_or_period():
    assert pdm.periodogram_peaks(np.ones(200)) is None
    assert pdm.guess_period(np.ones(200)) == 0


def test_twelve_samples():
    periods, power = pdm.periodogram(np.random.default_rng(0).normal(size=12))
    assert periods.tolist() == [6] and power.tolist() == [0.0]
    assert pdm.periodogram_peaks(np.random.default_rng(0).normal(size=12)) is None


def test_periodogram_matches_welch_reference():
    x = np.random.default_rng(1).normal(size=3000)
    periods, power = pdm.periodogram(x)
    assert periods[0] == 512 and periods[-1] == 4 and np.all(np.diff(periods) < 0)
    assert 1024 not in periods
    # naive reference of the same steps
    f, p = scipy.signal.welch(x, 1.0, scaling="spectrum", nperseg=1024)
    ref_p = np.round(1.0 / f[1:]).astype(int)
    ref_w = list(p[1:])
    per, pw = [], []
    for a, b in zip(ref_p, ref_w):
        if per and per[-1] == a:
            pw[-1] = pw[-1] if abs(pw[-1]) > abs(b) else b
        else:
            per.append(a)
            pw.append(b)
    keep = [i for i, q in enumerate(per) if 4 <= q <= 512]
    assert periods.tolist() == [per[i] for i in keep]
    np.testing.assert_array_equal(power, [pw[i] for i in keep])


def test_sine_peak_and_bracket():
    x = np.sin(2 * np.pi * np.arange(3000) / 32)
    peaks = pdm.periodogram_peaks(x)
    assert peaks[0][0] == 32 and peaks[0][2:] == [31, 33]


@pytest.mark.parametrize("thresh", [0.0, -1.0])
def test_peaks_terminate_for_non_positive_threshold(thresh):
    x = np.sin(2 * np.pi * np.arange(300) / 10) + np.random.default_rng(2).normal(size=300)
    periods, _ = pdm.periodogram(x)
    peaks = pdm.periodogram_peaks(x, thresh=thresh)
    assert sorted(p[0] for p in peaks) == sorted(periods.tolist())


def test_peaks_above_one_and_nan():
    x = np.sin(2 * np.pi * np.arange(300) / 10)
    assert pdm.periodogram_peaks(x, thresh=1.5) is None
    assert len(pdm.periodogram_peaks(x, thresh=1.0)) >= 1
    y = x.copy()
    y[5] = np.nan
    with pytest.raises(ValueError):
        pdm.periodogram_peaks(y)


def test_median_filter():
    x = np.array([1, 9, 2, 8, 3])
    out = pdm.median_filter(x, 3)
    assert out.tolist() == [1, 2, 8, 3, 3] and out.dtype == x.dtype
    np.testing.assert_array_equal(pdm.median_filter(x, 1), x)
    assert pdm.median_filter(x, 1) is not x
    r = np.random.default_rng(3).normal(size=200)
    np.testing.assert_array_equal(pdm.median_filter(r, 4), pdm.median_filter(r, 5))
    ref = r.copy()
    for i in range(2, 198):
        ref[i] = np.median(r[i - 2 : i + 3])
    np.testing.assert_array_equal(pdm.median_filter(r, 5), ref)
    with pytest.raises(ValueError):
        pdm.median_filter(x, 0)


@pytest.mark.parametrize(
    "window, error, message",
    [
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
        ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_median_filter_window_is_a_c_long(window, error, message):
    with pytest.raises(error, match=message):
        pdm.median_filter(np.arange(5.0), window)


def test_aglet():
    t = np.arange(30)
    line = 2.0 - 0.3 * t
    for w in range(2, 31):
        np.testing.assert_allclose(pdm.aglet(line, w), line, atol=1e-12)
    np.testing.assert_array_equal(pdm.aglet(line, 1), line)
    src = np.sin(t / 3.0)
    dst = np.zeros(30)
    out = pdm.aglet(src, 6, dst)
    assert out is dst and np.all(dst[3:27] == 0) and np.any(dst[:3] != 0)
    ints = pdm.aglet(np.array([0, 10, 0, 10, 0, 10]), 4)
    assert ints.dtype.kind == "i"
    for bad in (0, 31):
        with pytest.raises(ValueError):
            pdm.aglet(line, bad)


def test_aglet_needs_one_value_per_row():
    # len() counts rows: a table without columns has rows but no values to read
    with pytest.raises(ValueError, match="one-dimensional"):
        pdm.aglet(np.zeros((8, 0)), 3)
    np.testing.assert_allclose(pdm.aglet(np.arange(8.0).reshape(8, 1), 3).ravel(), np.arange(8.0))


def test_fit_median_trend_window_seven():
    x = np.random.default_rng(4).normal(size=30)
    trend = pdm.fit_median_trend(x, 4)
    for i in range(3, 27):
        assert trend[i] == np.median(x[i - 3 : i + 4])
    np.testing.assert_array_equal(trend, pdm.fit_median_trend(x, 4.5))


def test_spline_filter_matches_reference():
    x = np.random.default_rng(5).normal(size=50)
    idx = np.arange(50)
    knots = np.linspace(0, 49, 4)[1:-2]
    np.testing.assert_allclose(pdm.spline_filter(x, 1), LSQUnivariateSpline(idx, x, knots)(idx))


@pytest.mark.parametrize(
    "data, period, mse, seasons",
    [([1, 2, 1, 2, 1, 2], 2, 0.0, [1.0, 2.0]), ([0, 0, 2, 2], 2, 4.0, [1.0, 1.0])],
)
def test_generalized_cross_validation_error(data, period, mse, seasons):
    got, s = pdm.generalized_cross_validation_error(np.array(data, dtype=float), period)
    assert got == mse and s.tolist() == seasons


def test_generalized_cross_validation_error_nan():
    got, _ = pdm.generalized_cross_validation_error(np.array([1.0, 3, 1, 3]), np.int64(3))
    assert np.isnan(got)


def test_guess_period_sine_on_trend():
    t = np.arange(400)
    assert pdm.guess_period(np.sin(2 * np.pi * t / 20) + 0.05 * t) == 20


def test_guess_period_noise_and_tiny():
    assert pdm.guess_period(np.random.default_rng(6).normal(size=400)) == 0
    assert pdm.guess_period(np.array([1.0, 2.0, 3.0, 4.0])) == 0
    with pytest.raises(ValueError):
        pdm.guess_period(np.array([1.0, 2.0]))


def test_guess_period_uses_module_globals(monkeypatch):
    calls = []
    real = pdm.generalized_cross_validation_error

    def spy(data, period):
        calls.append(int(period))
        return real(data, period)

    monkeypatch.setattr(pdm, "generalized_cross_validation_error", spy)
    t = np.arange(400)
    assert pdm.guess_period(np.sin(2 * np.pi * t / 20) + 0.05 * t) == 20
    assert calls == sorted(set(calls)) and 20 in calls


@pytest.mark.parametrize("periods,power,match", [
    ([8], [1.0, 2.0, 3.0, 4.0], "1 periods for 4 power values"),
    ([8, 4, 2, 1, 0], [1.0, 2.0], "5 periods for 2 power values"),
    ([8.0, float("nan"), 4.0], [1.0, 2.0, 3.0], "finite"),
    ([8.0, float("inf"), 4.0], [1.0, 2.0, 3.0], "finite"),
    ([8.0, 2.0**63 + 2048, 4.0], [1.0, 2.0, 3.0], "below 2\\*\\*63"),
])
def test_peaks_check_the_spectrum_they_are_given(monkeypatch, periods, power, match):
    # periodogram is looked up at call time: a replacement's result is checked
    monkeypatch.setattr(pdm, "periodogram", lambda data, lo, hi: (np.array(periods), np.array(power)))
    with pytest.raises(ValueError, match=match):
        pdm.periodogram_peaks(np.arange(50.0))


def test_peaks_of_a_replaced_periodogram(monkeypatch):
    monkeypatch.setattr(pdm, "periodogram", lambda data, lo, hi: (np.array([9.0, 6, 3]), np.array([1.0, 5, 2])))
    assert pdm.periodogram_peaks(np.arange(50.0), thresh=0.3) == [[6, 5.0, 3, 9], [3, 2.0, 3, 6]]
