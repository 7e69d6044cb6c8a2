"""Benchmark of the window feature functions and the fast Lomb-Scargle periodogram.

(a) every window feature over 10,000 windows of length 64, against a plain numpy version (where one is
    short to write) and against tsfresh's feature calculators where tsfresh has the same feature;
(b) ``__fasper__`` against astropy's fast Lomb-Scargle at n = 1,000 and 10,000 on the same frequency grid.

Run on demand, from an environment that also has tsfresh and astropy (a throwaway venv is enough):

    python -m venv --system-site-packages /tmp/benchvenv && /tmp/benchvenv/bin/pip install tsfresh astropy
    PYTHONPATH=build/dev/site /tmp/benchvenv/bin/python bench/features_bench.py [--windows N] [--skip-fasper]

Peak memory of (b) is the peak resident size of a fresh process that runs one method.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import pandas as pd
import scipy.fft
import scipy.signal
import scipy.stats

from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import function_map as fm
from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions as F

warnings.filterwarnings("ignore")

# ---------------------------------------------------------------- plain numpy versions

NUMPY = {
    "quantile_25": lambda x: np.quantile(x, 0.25),
    "quantile_75": lambda x: np.quantile(x, 0.75),
    "quantile_range": lambda x: np.subtract(*np.quantile(x, [0.75, 0.25])),
    "absoluate_sum_of_changes": lambda x: np.abs(np.diff(x)).sum(),
    "trend_slop": lambda x: np.polyfit(np.arange(len(x)), x, 1)[0],
    "abs_energy": lambda x: np.dot(x, x),
    "mean_abs_change": lambda x: np.abs(np.diff(x)).mean(),
    "count_above_mean": lambda x: float((x > x.mean()).sum()),
    "corr_coefficient": lambda x: np.corrcoef(np.arange(len(x)), x)[0, 1],
    "fft_coefficient_real": lambda x: np.fft.rfft(x).real,
    "fft_coefficient_abs": lambda x: np.abs(np.fft.rfft(x)),
    "variance": lambda x: np.var(x),
    "first_location_of_maximum": lambda x: np.argmax(x) / len(x),
    "ratio_beyond_r_sigma": lambda x: np.mean(np.abs(x - x.mean()) > x.std()),
    "small_kurtosis": lambda x: scipy.stats.kurtosis(x, bias=False),
    "median_abs_dev": lambda x: np.median(np.abs(x - np.median(x))),
    "cumsum": np.cumsum,
    "differencing": np.diff,
    "moments": lambda x: np.array([x.mean(), x.var(), scipy.stats.skew(x), scipy.stats.kurtosis(x)]),
    "piecewise_aggregate_mean": lambda x: np.array([a.mean() for a in np.array_split(x, 8)]),
    "trimmed_mean": lambda x: scipy.stats.trim_mean(x, 0.1),
    "mle_gaussian": lambda x: np.array([x.mean(), x.std()]),
    "time_reversal_asymmetry_statistic": lambda x: np.mean(x[2:] ** 2 * x[1:-1] - x[1:-1] * x[:-2] ** 2),
    "c3": lambda x: np.mean(x[2:] * x[1:-1] * x[:-2]),
    "cid_ce": lambda x: np.sqrt(np.sum(np.diff(x) ** 2)),
    "energy_ratio_by_chunks": lambda x: np.array([np.dot(a, a) for a in np.array_split(x, 10)]) / np.dot(x, x),
    "discrete_cosine": lambda x: scipy.fft.dct(x),
    "z_score": lambda x: (x - x.mean()) / x.std(),
    "identity": lambda x: x.copy(),
}

# ---------------------------------------------------------------- tsfresh counterparts


def tsfresh_table():
    from tsfresh.feature_extraction import feature_calculators as fc

    def many(fn, params):
        return lambda x: np.array([v for _, v in fn(x, params)], dtype=float)

    return {
        "quantile_25": lambda x: fc.quantile(x, 0.25),
        "quantile_75": lambda x: fc.quantile(x, 0.75),
        "absoluate_sum_of_changes": fc.absolute_sum_of_changes,
        "trend_slop": many(fc.linear_trend, [{"attr": "slope"}]),
        "corr_coefficient": many(fc.linear_trend, [{"attr": "rvalue"}]),
        "abs_energy": fc.abs_energy,
        "mean_abs_change": fc.mean_abs_change,
        "mean_change": fc.mean_change,
        "mean_second_derivative_central": fc.mean_second_derivative_central,
        "count_above_mean": fc.count_above_mean,
        "count_below_mean": fc.count_below_mean,
        "fft_coefficient_real": many(fc.fft_coefficient, [{"coeff": k, "attr": "real"} for k in range(33)]),
        "fft_coefficient_abs": many(fc.fft_coefficient, [{"coeff": k, "attr": "abs"} for k in range(33)]),
        "fft_aggregated_centroid": many(fc.fft_aggregated, [{"aggtype": "centroid"}]),
        "fft_aggregated_variance": many(fc.fft_aggregated, [{"aggtype": "variance"}]),
        "fft_aggregated_skew": many(fc.fft_aggregated, [{"aggtype": "skew"}]),
        "fft_aggregated_kurtosis": many(fc.fft_aggregated, [{"aggtype": "kurtosis"}]),
        "variance": fc.variance,
        "last_location_of_maximum": fc.last_location_of_maximum,
        "last_location_of_minimum": fc.last_location_of_minimum,
        "first_location_of_maximum": fc.first_location_of_maximum,
        "first_location_of_minimum": fc.first_location_of_minimum,
        "ratio_beyond_r_sigma": lambda x: fc.ratio_beyond_r_sigma(x, 1),
        "large_standard_deviation": lambda x: fc.large_standard_deviation(x, 0.25),
        "longest_strike_below_mean": fc.longest_strike_below_mean,
        "longest_strike_above_mean": fc.longest_strike_above_mean,
        "percentage_of_reoccurring_datapoints_to_all_datapoints":
            fc.percentage_of_reoccurring_datapoints_to_all_datapoints,
        "percentage_of_reoccurring_values_to_all_values": fc.percentage_of_reoccurring_values_to_all_values,
        "sum_of_reoccurring_values": fc.sum_of_reoccurring_values,
        "sum_of_reoccurring_data_points": fc.sum_of_reoccurring_data_points,
        "ratio_unique_value_number_to_time_series_length": fc.ratio_value_number_to_time_series_length,
        "variance_larger_than_standard_deviation": fc.variance_larger_than_standard_deviation,
        "has_duplicate_max": fc.has_duplicate_max,
        "has_duplicate_min": fc.has_duplicate_min,
        "has_duplicate": fc.has_duplicate,
        "approximate_entropy": lambda x: fc.approximate_entropy(x, 2, 0.2),
        "auto_correlation": lambda x: np.array([fc.autocorrelation(x, k) for k in range(1, 11)]),
        "time_reversal_asymmetry_statistic": lambda x: fc.time_reversal_asymmetry_statistic(x, 1),
        "c3": lambda x: fc.c3(x, 1),
        "cid_ce": lambda x: fc.cid_ce(x, False),
        "symmetry_looking": many(fc.symmetry_looking, [{"r": 0.1}]),
        "agg_auto_correlation_mean": many(fc.agg_autocorrelation, [{"f_agg": "mean", "maxlag": 40}]),
        "agg_auto_correlation_median": many(fc.agg_autocorrelation, [{"f_agg": "median", "maxlag": 40}]),
        "agg_auto_correlation_var": many(fc.agg_autocorrelation, [{"f_agg": "var", "maxlag": 40}]),
        "agg_auto_correlation_std": many(fc.agg_autocorrelation, [{"f_agg": "std", "maxlag": 40}]),
        "energy_ratio_by_chunks": many(fc.energy_ratio_by_chunks,
                                       [{"num_segments": 10, "segment_focus": i} for i in range(10)]),
        "index_mass_quantile": many(fc.index_mass_quantile, [{"q": q / 10} for q in range(1, 10)]),
        "friedrich_coefficients": many(fc.friedrich_coefficients, [{"m": 3, "r": 30, "coeff": i} for i in range(4)]),
        "max_langevin_fixed_point": lambda x: fc.max_langevin_fixed_point(x, 3, 30),
        "augmented_dickey_fuller_teststat": many(fc.augmented_dickey_fuller, [{"attr": "teststat"}]),
        "augmented_dickey_fuller_p_value": many(fc.augmented_dickey_fuller, [{"attr": "pvalue"}]),
        "augmented_dickey_fuller_used_lag": many(fc.augmented_dickey_fuller, [{"attr": "usedlag"}]),
        "partial_auto_correlation": many(fc.partial_autocorrelation, [{"lag": k} for k in range(1, 11)]),
        "normalised_count_above_mean": lambda x: fc.count_above_mean(x) / len(x),
    }


# ---------------------------------------------------------------- timing helpers


def time_calls(fn, windows, budget):
    """Seconds for fn over all windows; extrapolated from a prefix when the budget would be exceeded."""
    t0 = time.perf_counter()
    probe = min(len(windows), 200)
    for w in windows[:probe]:
        fn(w)
    dt = time.perf_counter() - t0
    if dt / probe * len(windows) <= budget:
        t0 = time.perf_counter()
        for w in windows:
            fn(w)
        return time.perf_counter() - t0, False
    return dt / probe * len(windows), True


def agree(a, b):
    a = np.atleast_1d(np.asarray(a, dtype=float))
    b = np.atleast_1d(np.asarray(b, dtype=float))
    return a.shape == b.shape and np.allclose(a, b, rtol=1e-6, atol=1e-9, equal_nan=True)


def bench_windows(n_windows, length, budget):
    rng = np.random.default_rng(0)
    windows = list(np.cumsum(rng.normal(size=(n_windows, length)), axis=1) + 50.0)
    series = [pd.Series(w) for w in windows]
    try:
        ts = tsfresh_table()
    except ImportError:
        ts = {}
        print("tsfresh is not installed: its column stays empty")
    names = [f.__name__ for f in list(fm.MAPPING.values())[9:]]
    rows = []
    tot = {"ours": 0.0, "ours_series": 0.0, "ours_shared": 0.0, "ts_shared": 0.0, "ours_np": 0.0, "np": 0.0}
    for name in names:
        f = getattr(F, name)
        ours, _ = time_calls(f, windows, budget)
        tot["ours"] += ours
        row = {"feature": name, "ours_us": ours / n_windows * 1e6}
        if name in NUMPY:
            t_np, _ = time_calls(NUMPY[name], windows, budget)
            row.update(numpy_us=t_np / n_windows * 1e6, vs_numpy=t_np / ours,
                       numpy_agree=all(agree(f(w), NUMPY[name](w)) for w in windows[:50]))
            tot["ours_np"] += ours
            tot["np"] += t_np
        if name in ts:
            t_ts, extrapolated = time_calls(ts[name], windows, budget)
            row.update(tsfresh_us=t_ts / n_windows * 1e6, vs_tsfresh=t_ts / ours, extrapolated=extrapolated,
                       tsfresh_agree=all(agree(f(w), ts[name](w)) for w in windows[:50]))
            tot["ours_shared"] += ours
            tot["ts_shared"] += t_ts
        rows.append(row)
    t_series, _ = time_calls(lambda s: [getattr(F, n)(s) for n in names], series, budget * 20)
    tot["ours_series"] = t_series
    return pd.DataFrame(rows), tot


# ---------------------------------------------------------------- periodogram

RUNNER = r"""
import resource, sys, time
import numpy as np
which, n, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rng = np.random.default_rng(0)
t = np.sort(rng.uniform(0, 100, n))
y = np.sin(2 * np.pi * 0.37 * t) + 0.5 * rng.normal(size=n)
nout = int(0.5 * 6.0 * 100.0 * n)
freq = (np.arange(nout) + 1.0) / ((t.max() - t.min()) * 6.0)
if which == "ours":
    from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions_bivariate as fb
    t0 = time.perf_counter()
    wk1, power, nout, jmax, prob = fb.__fasper__(t, y, 6.0, 100.0)
    dt = time.perf_counter() - t0
else:
    from astropy.timeseries import LombScargle
    t0 = time.perf_counter()
    power = LombScargle(t, y).power(freq, method="fast", assume_regular_frequency=True)
    dt = time.perf_counter() - t0
np.save(out, power)
print(dt, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024)
"""


def bench_fasper(sizes):
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in sizes:
            res = {}
            for which in ("ours", "astropy"):
                out = os.path.join(tmp, f"{which}_{n}.npy")
                proc = subprocess.run([sys.executable, "-c", RUNNER, which, str(n), out], capture_output=True,
                                      text=True, env=dict(os.environ))
                if proc.returncode != 0:
                    print(f"{which} n={n} failed:\n{proc.stderr[-2000:]}")
                    res[which] = None
                    continue
                dt, rss = proc.stdout.split()
                res[which] = (float(dt), int(rss), np.load(out))
            if res.get("ours") and res.get("astropy"):
                (t_o, m_o, p_o), (t_a, m_a, p_a) = res["ours"], res["astropy"]
                rows.append({"n": n, "ours_s": t_o, "astropy_s": t_a, "speedup": t_a / t_o,
                             "ours_peak_MiB": m_o / 2 ** 20, "astropy_peak_MiB": m_a / 2 ** 20,
                             "same_peak": int(np.argmax(p_o)) == int(np.argmax(p_a)),
                             "power_corr": float(np.corrcoef(p_o, p_a)[0, 1])})
    return pd.DataFrame(rows)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--windows", type=int, default=10_000)
    ap.add_argument("--length", type=int, default=64)
    ap.add_argument("--budget", type=float, default=20.0, help="seconds per feature before extrapolating")
    ap.add_argument("--skip-fasper", action="store_true")
    args = ap.parse_args()

    pd.set_option("display.width", 200, "display.max_rows", 200)
    table, tot = bench_windows(args.windows, args.length, args.budget)
    print(table.to_string(index=False, float_format=lambda v: f"{v:.2f}"))
    print(f"\nall 128 features, {args.windows} windows of {args.length}: {tot['ours']:.2f} s on numpy windows, "
          f"{tot['ours_series']:.2f} s on pandas Series windows")
    if tot["np"]:
        print(f"features with a numpy version: ours {tot['ours_np']:.2f} s, numpy {tot['np']:.2f} s, "
              f"ratio {tot['np'] / tot['ours_np']:.1f}x")
    if tot["ts_shared"]:
        shared = table.dropna(subset=["vs_tsfresh"])
        print(f"features shared with tsfresh ({len(shared)}): ours {tot['ours_shared']:.2f} s, tsfresh "
              f"{tot['ts_shared']:.2f} s, ratio {tot['ts_shared'] / tot['ours_shared']:.1f}x; per-feature ratio "
              f"min {shared.vs_tsfresh.min():.1f}x, median {shared.vs_tsfresh.median():.1f}x; "
              f"values agree on {int(shared.tsfresh_agree.sum())} of {len(shared)}")
    if not args.skip_fasper:
        print()
        print(bench_fasper([1_000, 10_000]).to_string(index=False, float_format=lambda v: f"{v:.3f}"))


if __name__ == "__main__":
    main()
