import math
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.fft
import scipy.signal
import scipy.stats
from statsmodels.tsa.stattools import acf, adfuller, pacf

from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import function_map as fm
from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions as F

NAMES = [getattr(v, "__name__") for v in list(fm.MAPPING.values())[9:]]
RNG = np.random.default_rng(42)
POSITIVE = RNG.uniform(0.1, 0.9, 64)  # inside the domain of every transform
NORMAL = RNG.normal(size=64)

# Features whose domain excludes some values of a normal sample (documented NaN).
DOMAIN_LIMITED = {"sum_log_values", "geometric_mean", "box_cox", "logit", "fisher", "ans_combe",
                  "relative_differencing", "rate_of_change"}


# NaN on a constant window (zero spread), as the module documentation says.
CONSTANT_NAN = {
    "corr_coefficient", "fft_aggregated_skew", "rate_of_cumulative_sum", "autocor_length", "small_kurtosis",
    "flux_percentile_ratio_mid20", "flux_percentile_ratio_mid35", "flux_percentile_ratio_mid50",
    "flux_percentile_ratio_mid65", "flux_percentile_ratio_mid80", "anderson_darling", "box_cox", "high_low_mu",
    "pearson_skewness", "bowley_skewness", "moments", "mean_outlier_test", "std_outlier_test", "p_left",
    "auto_correlation", "agg_auto_correlation_var", "agg_auto_correlation_median", "agg_auto_correlation_mean",
    "agg_auto_correlation_std", "friedrich_coefficients", "augmented_dickey_fuller_teststat",
    "augmented_dickey_fuller_p_value", "augmented_dickey_fuller_used_lag", "partial_auto_correlation",
    "fft_aggregated_kurtosis", "max_langevin_fixed_point", "katz_fd", "fft_spectral_entropy",
    "welch_spectral_entropy", "z_score",
}
SHORT_NAN = {"friedrich_coefficients", "max_langevin_fixed_point"}  # need 4 distinct level groups
# NaN entries on short windows: lags beyond the window, or a spectrum spread over less than half a bin.
SHORT_PARTIAL = {"auto_correlation", "partial_auto_correlation", "fft_aggregated_skew", "fft_aggregated_kurtosis"}


def as_array(r):
    return np.atleast_1d(np.asarray(r, dtype=float))


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("n", [4, 8, 32])
def test_every_feature_on_short_windows(name, n):
    f = getattr(F, name)
    a = f(pd.Series(POSITIVE[:n]))
    b = f(POSITIVE[n:2 * n].copy())
    assert isinstance(a, (float, np.ndarray))
    assert type(a) is type(b)
    if isinstance(a, np.ndarray):
        assert a.dtype == np.float64 and a.ndim == 1 and a.shape == b.shape
    c = as_array(f(pd.Series(np.full(n, 0.5))))
    assert c.shape == as_array(a).shape
    if name in CONSTANT_NAN:
        assert np.isnan(c).any()
    else:
        assert np.isfinite(c).all()
    if (n > 4 or name not in SHORT_NAN) and (n > 8 or name not in SHORT_PARTIAL):
        assert np.isfinite(as_array(a)).all() and np.isfinite(as_array(b)).all()


@pytest.mark.parametrize("name", NAMES)
def test_every_feature_on_constant_and_nan_windows(name):
    f = getattr(F, name)
    width = as_array(f(NORMAL[:16])).shape
    const = as_array(f(np.full(16, 3.0)))
    assert const.shape == width
    nan_window = NORMAL[:16].copy()
    nan_window[5] = np.nan
    r = as_array(f(nan_window))
    assert r.shape == width
    if name == "count_nan":
        assert r[0] == 1.0
    elif name == "identity":
        np.testing.assert_array_equal(r, nan_window)
    else:
        assert np.isnan(r).all()
    # empty windows never crash
    as_array(f(np.array([])))
    if name not in DOMAIN_LIMITED:
        assert np.isfinite(as_array(f(NORMAL[:32]))).sum() > 0


def test_input_kinds_agree():
    x = [3, 1, 4, 1, 5, 9, 2, 6]
    want = F.trend_slop(np.array(x, dtype=float))
    for arg in (x, tuple(x), np.array(x), np.array(x, dtype=np.float32), pd.Series(x),
                pd.Series(x, dtype="Int64"), pd.Series(x, index=list("abcdefgh")), np.array(x, float)[::1]):
        assert F.trend_slop(arg) == pytest.approx(want)
    assert math.isnan(F.trend_slop(pd.Series([1, None, 3], dtype="Float64")))
    with pytest.raises(ValueError):
        F.trend_slop(np.ones((3, 2)))


X = np.array([2.0, 7.0, 1.0, 8.0, 2.0, 8.0, 1.0, 8.0, 2.0, 8.0, 4.0, 5.0, 9.0, 0.5, 3.0, 3.0, 6.0, 2.5])
LONG = np.cumsum(np.random.default_rng(3).normal(size=120)) + 50


def _apen(x, m=2, rf=0.2):
    r = rf * np.std(x)
    n = len(x)

    def phi(m):
        e = np.array([x[i:i + m] for i in range(n - m + 1)])
        c = (np.abs(e[:, None] - e[None, :]).max(axis=2) <= r).mean(axis=0)
        return np.log(c).mean()

    return abs(phi(m) - phi(m + 1))


def _anderson(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return scipy.stats.anderson(x).statistic


def _spectral_entropy(psd):
    p = psd / psd.sum()
    p = p[p > 0]
    return -(p * np.log2(p)).sum() / np.log2(len(psd))


REFERENCE = [
    ("quantile_25", X, np.quantile(X, 0.25)),
    ("quantile_75", X, np.quantile(X, 0.75)),
    ("quantile_range", X, np.quantile(X, 0.75) - np.quantile(X, 0.25)),
    ("rate_of_change", X, (X[-1] - X[0]) / X[0]),
    ("absoluate_sum_of_changes", X, np.abs(np.diff(X)).sum()),
    ("trend_slop", X, np.polyfit(np.arange(len(X)), X, 1)[0]),
    ("abs_energy", X, (X ** 2).sum()),
    ("mean_second_derivative_central", X, np.mean((X[2:] - 2 * X[1:-1] + X[:-2]) / 2)),
    ("corr_coefficient", X, np.corrcoef(np.arange(len(X)), X)[0, 1]),
    ("fft_coefficient_real", X, np.fft.rfft(X).real),
    ("fft_coefficient_abs", X, np.abs(np.fft.rfft(X))),
    ("variance", X, np.var(X)),
    ("last_location_of_maximum", X, 1 - np.argmax(X[::-1]) / len(X)),
    ("first_location_of_minimum", X, np.argmin(X) / len(X)),
    ("ratio_beyond_r_sigma", X, np.mean(np.abs(X - X.mean()) > X.std())),
    ("percentage_of_reoccurring_values_to_all_values", X, 4 / 11),
    ("sum_of_reoccurring_data_points", X, 2 * 3 + 8 * 4 + 1 * 2 + 3 * 2),
    ("ratio_unique_value_number_to_time_series_length", X, 11 / 18),
    ("small_kurtosis", X, scipy.stats.kurtosis(X, bias=False)),
    ("median_abs_dev", X, scipy.stats.median_abs_deviation(X)),
    ("anderson_darling", X, _anderson(X)),
    ("cumsum", X, np.cumsum(X)),
    ("box_cox", X, scipy.stats.boxcox(X)[0]),
    ("differencing", X, np.diff(X)),
    ("moments", X, [X.mean(), X.var(), scipy.stats.skew(X), scipy.stats.kurtosis(X)]),
    ("piecewise_aggregate_mean", X, [a.mean() for a in np.array_split(X, 8)]),
    ("piecewise_aggregate_median", X, [np.median(a) for a in np.array_split(X, 8)]),
    ("trimmed_mean", X, scipy.stats.trim_mean(X, 0.1)),
    ("coefficient_variation", X, scipy.stats.variation(X)),
    ("mle_gaussian", X, [X.mean(), X.std()]),
    ("approximate_entropy", X, _apen(X)),
    ("auto_correlation", X, acf(X, adjusted=True, nlags=9)),
    ("auto_covariance", X, acf(X, nlags=10)[1:] * X.var()),
    ("time_reversal_asymmetry_statistic", X, np.mean(X[2:] ** 2 * X[1:-1] - X[1:-1] * X[:-2] ** 2)),
    ("c3", X, np.mean(X[2:] * X[1:-1] * X[:-2])),
    ("cid_ce", X, np.sqrt(np.sum(np.diff(X) ** 2))),
    ("agg_auto_correlation_mean", X, acf(X, adjusted=True, nlags=17)[1:].mean()),
    ("agg_auto_correlation_var", X, acf(X, adjusted=True, nlags=17)[1:].var()),
    ("energy_ratio_by_chunks", X, [(a ** 2).sum() / (X ** 2).sum() for a in np.array_split(X, 10)]),
    ("partial_auto_correlation", X, np.append(pacf(X, nlags=8, method="ld"), np.nan)),
    ("partial_auto_correlation", LONG, pacf(LONG, nlags=9, method="ld")),
    ("augmented_dickey_fuller_teststat", LONG, adfuller(LONG, autolag="AIC")[0]),
    ("augmented_dickey_fuller_p_value", LONG, adfuller(LONG, autolag="AIC")[1]),
    ("augmented_dickey_fuller_used_lag", LONG, adfuller(LONG, autolag="AIC")[2]),
    ("augmented_dickey_fuller_teststat", X, adfuller(X, autolag="AIC")[0]),
    ("augmented_dickey_fuller_used_lag", X, adfuller(X, autolag="AIC")[2]),
    ("fft_spectral_entropy", X, _spectral_entropy(scipy.signal.periodogram(X)[1])),
    ("welch_spectral_entropy", X, _spectral_entropy(scipy.signal.welch(X, nperseg=len(X))[1])),
    ("welch_spectral_entropy", np.tile(LONG, 3), _spectral_entropy(scipy.signal.welch(np.tile(LONG, 3))[1])),
    ("svd_entropy", X, (lambda s: -(s * np.log2(s)).sum() / np.log2(3))(
        (lambda w: w / w.sum())(np.linalg.svd(np.array([X[i:i + 3] for i in range(len(X) - 2)]), compute_uv=False)))),
    ("discrete_cosine", X, scipy.fft.dct(X)),
    ("sum_log_values", X, np.log(X).sum()),
    ("geometric_mean", X, scipy.stats.gmean(X)),
    ("z_score", X, scipy.stats.zscore(X)),
    ("identity", X, X),
    ("count_nan", np.array([1.0, np.nan, 2.0, np.nan]), 2.0),
]


@pytest.mark.parametrize("name,x,want", REFERENCE, ids=[r[0] for r in REFERENCE])
def test_against_reference(name, x, want):
    got = getattr(F, name)(x)
    np.testing.assert_allclose(as_array(got), as_array(want), rtol=1e-7, atol=1e-9)


def test_wavelet_haar_pyramid():
    r = F.wavelet_features([4.0, 2.0, 5.0, 5.0])
    s = 1 / np.sqrt(2)
    np.testing.assert_allclose(r, [8.0, -2.0, 2 * s, 0.0])
    x = NORMAL[:13]
    assert np.sum(F.wavelet_features(x) ** 2) == pytest.approx(np.sum(x ** 2))


def test_friedrich_and_langevin_on_a_drift():
    x = np.zeros(400)
    rng = np.random.default_rng(7)
    for i in range(1, 400):  # dx = -0.5 (x - 2) + noise: fixed point near 2
        x[i] = x[i - 1] - 0.5 * (x[i - 1] - 2.0) + 0.3 * rng.normal()
    coef = F.friedrich_coefficients(x)
    assert coef.shape == (4,)
    roots = np.roots(coef)
    assert np.min(np.abs(roots - 2.0)) < 0.2  # the drift vanishes near the fixed point
    assert F.max_langevin_fixed_point(x) == pytest.approx(np.max(roots.real))


@pytest.mark.parametrize("name,x,want", [
    ("count_above_mean", [1, 2, 3, 10], 1.0),
    ("longest_strike_below_mean", [1, 1, 1, 10, 1], 3.0),
    ("has_duplicate_max", [3, 1, 3], 1.0),
    ("has_duplicate_min", [3, 1, 3], 0.0),
    ("large_standard_deviation", [0, 0, 0, 10], 1.0),
    ("symmetry_looking", [1, 2, 3, 4], 1.0),
    ("mean_crossing_points", [0, 2, 0, 2], 3.0),
    ("flat_spots", [1, 1, 1, 5, 9], 3.0),
    ("proportion_values_zero", [0, 1, 0, 2], 0.5),
    ("mode_abs_change", [0, 1, 2, 4, 5], 1.0),
    ("unique_prop", [1, 1, 2, 3], 0.5),
    ("index_mass_quantile", [1, 1, 1, 1], [0.25, 0.25, 0.5, 0.5, 0.5, 0.75, 0.75, 1.0, 1.0]),
    # exact shares of 30, 60 and 70 % reach their level at that index, not the next one
    ("index_mass_quantile", [1] * 10, [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]),
    ("mle_uniform", [3, -1, 2], [-1.0, 3.0]),
    ("quantize", [0, 5, 10], [0.0, 5.0, 9.0]),
    ("logit", [0.5, 0.0, 2.0], [0.0, np.nan, np.nan]),
    ("past_value", [1, 2, 7], 7.0),
    ("delta_diff", [1, 2, 7], 5.0),
])
def test_small_worked_values(name, x, want):
    np.testing.assert_allclose(as_array(getattr(F, name)(np.array(x, dtype=float))), as_array(want))


def test_signatures_and_docs():
    import inspect
    for name in NAMES:
        f = getattr(F, name)
        assert list(inspect.signature(f).parameters) == ["x"]
        assert f.__doc__ and "\n" not in f.__doc__.strip()
        assert f.__module__ == F.__name__


# ---- features named after tsfresh's calculators compute tsfresh's definitions (default parameters)

def _tsfresh_references():
    from tsfresh.feature_extraction import feature_calculators as fc

    def fft(kind):
        return lambda x: dict(fc.fft_aggregated(x, [{"aggtype": kind}]))[f'aggtype_"{kind}"']

    def agg(f_agg):
        return lambda x: dict(fc.agg_autocorrelation(x, [{"f_agg": f_agg, "maxlag": 40}]))[
            f'f_agg_"{f_agg}"__maxlag_40']

    return {
        "fft_aggregated_centroid": fft("centroid"),
        "fft_aggregated_variance": fft("variance"),
        "fft_aggregated_skew": fft("skew"),
        "fft_aggregated_kurtosis": fft("kurtosis"),
        "auto_correlation": lambda x: [fc.autocorrelation(x, lag) for lag in range(10)],
        "agg_auto_correlation_mean": agg("mean"),
        "agg_auto_correlation_median": agg("median"),
        "agg_auto_correlation_var": agg("var"),
        "agg_auto_correlation_std": agg("std"),
        "partial_auto_correlation": lambda x: [v for _, v in fc.partial_autocorrelation(
            x, [{"lag": lag} for lag in range(10)])],
        "friedrich_coefficients": lambda x: [v for _, v in fc.friedrich_coefficients(
            x, [{"coeff": c, "m": 3, "r": 30} for c in range(4)])],
        "max_langevin_fixed_point": lambda x: fc.max_langevin_fixed_point(x, r=30, m=3),
    }


def _windows():
    rng = np.random.default_rng(11)
    out = []
    for n in (7, 12, 31, 61, 90, 257):  # 31, 61 and 91: quantile edges fall on data points
        out.append(rng.normal(size=n))
        out.append(np.cumsum(rng.normal(size=n)) + 5.0)
    out.append(np.sin(np.arange(120) / 3.0) + 0.1 * rng.normal(size=120))
    out.append(np.round(rng.normal(size=91) * 3))  # ties between levels
    return out


@pytest.mark.parametrize("name", list(_tsfresh_references()))
def test_features_match_tsfresh(name):
    reference = _tsfresh_references()[name]
    for x in _windows():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            want = as_array(reference(x.copy()))
        got = as_array(getattr(F, name)(x))
        np.testing.assert_allclose(got, want, rtol=1e-7, atol=1e-9, err_msg=f"{name}, window of {len(x)}")
