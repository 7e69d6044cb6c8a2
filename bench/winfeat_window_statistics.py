"""Window statistics: SummaryStatistics and HigherOrderStatistics against pandas rolling and tsfresh.

Run from the repository with the package on the path, e.g.
    PYTHONPATH=build/dev/site python bench/winfeat_window_statistics.py
tsfresh is optional (it is compared when it imports); --tsfresh-windows limits how many of the
windows it computes, since it is orders of magnitude slower (the ratio is per window).
"""
import argparse
import time
import tracemalloc

import numpy as np
import pandas as pd

from velora_ts_libs.qarn.transformers.preprocessing.ts_transformer import (
    HigherOrderStatistics, SummaryStatistics)


def measure(fn, repeat):
    """Best wall time of `repeat` runs and the peak traced memory of one run."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return out, best, peak / 2**20


def ours(cls, X, L, n_jobs):
    t = cls(list(range(X.shape[1])), [0], lookback_win=L, n_jobs=n_jobs).fit(X)
    return t.transform(X)[0]


def interleave(blocks, n_windows):
    """Per-feature arrays (rows, variables) into our layout: variable after variable."""
    return np.stack(blocks, axis=2)[:n_windows].reshape(n_windows, -1)


def pandas_summary(df, L):
    r = df.rolling(L).agg(["mean", "max", "min", "median", "sum", "std", "var"])
    # window j of the transformer ends at row j + L - 1; the last row only serves as a target
    return r.values[L - 1:-1]


def pandas_higher_order(df, L):
    roll = df.rolling(L)
    q25, q75 = roll.quantile(0.25).values, roll.quantile(0.75).values
    agg = roll.agg(["sum", "skew", "kurt"]).values.reshape(len(df), df.shape[1], 3)
    blocks = [q25, q75, q75 - q25, agg[:, :, 0], agg[:, :, 1], agg[:, :, 2]]
    return np.stack(blocks, axis=2).reshape(len(df), -1)[L - 1:-1]


TSFRESH_PARAMS = {
    "summary": ({"mean": None, "maximum": None, "minimum": None, "median": None, "sum_values": None,
                 "standard_deviation": None, "variance": None},
                ["mean", "maximum", "minimum", "median", "sum_values", "standard_deviation", "variance"]),
    "higher": ({"quantile": [{"q": 0.25}, {"q": 0.75}], "sum_values": None, "skewness": None, "kurtosis": None},
               ["quantile__q_0.25", "quantile__q_0.75", None, "sum_values", "skewness", "kurtosis"]),
}


def tsfresh_features(kind, X, L, n_windows, n_jobs):
    from tsfresh import extract_features
    idx = np.arange(n_windows)[:, None] + np.arange(L)[None, :]
    windows = X[idx]                                   # (n_windows, L, variables)
    names = [f"v{c}" for c in range(X.shape[1])]
    long = pd.DataFrame(windows.reshape(-1, X.shape[1]), columns=names)
    long["id"] = np.repeat(np.arange(n_windows), L)
    long["time"] = np.tile(np.arange(L), n_windows)
    params, order = TSFRESH_PARAMS[kind]
    out = extract_features(long, column_id="id", column_sort="time", default_fc_parameters=params,
                           n_jobs=n_jobs, disable_progressbar=True)
    cols = []
    for v in names:
        for feat in order:
            if feat is None:   # interquartile range
                cols.append(out[f"{v}__quantile__q_0.75"].values - out[f"{v}__quantile__q_0.25"].values)
            else:
                cols.append(out[f"{v}__{feat}"].values)
    res = np.stack(cols, axis=1)
    if kind == "summary":
        # tsfresh's standard deviation and variance are population statistics (N): rescale to N-1
        per = len(order)
        for c in range(X.shape[1]):
            res[:, c * per + 5] *= np.sqrt(L / (L - 1))
            res[:, c * per + 6] *= L / (L - 1)
    return res


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=20000)
    p.add_argument("--cols", type=int, default=8)
    p.add_argument("--lookback", type=int, default=32)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--tsfresh-windows", type=int, default=2000)
    p.add_argument("--no-tsfresh", action="store_true")
    a = p.parse_args()

    X = np.random.default_rng(0).standard_normal((a.rows, a.cols)) * 2 + 5
    df = pd.DataFrame(X)
    L = a.lookback
    n_windows = a.rows - L
    try:
        if a.no_tsfresh:
            raise ImportError
        import tsfresh  # noqa: F401
        have_tsfresh = True
    except ImportError:
        have_tsfresh = False

    cases = [("SummaryStatistics", SummaryStatistics, pandas_summary, "summary"),
             ("HigherOrderStatistics", HigherOrderStatistics, pandas_higher_order, "higher")]
    print(f"table {a.rows} x {a.cols}, look-back {L}, {n_windows} windows")
    print(f"{'transformer':24s} {'n_jobs':>6s} {'ours s':>8s} {'MiB':>6s} {'pandas s':>9s} {'MiB':>6s} "
          f"{'pd/ours':>8s} {'tsfresh s/win':>13s} {'ts/ours':>9s}")
    for name, cls, pandas_fn, kind in cases:
        ref, t_pd, m_pd = measure(lambda: pandas_fn(df, L), a.repeat)
        for n_jobs in (1, 4):
            got, t_ours, m_ours = measure(lambda: ours(cls, X, L, n_jobs), a.repeat)
            np.testing.assert_allclose(got, ref, rtol=1e-7, atol=1e-9)
            ts_col, ratio_ts = "-", "-"
            if have_tsfresh:
                k = min(a.tsfresh_windows, n_windows)
                ts, t_ts, _ = measure(lambda: tsfresh_features(kind, X, L, k, n_jobs), 1)
                np.testing.assert_allclose(got[:k], ts, rtol=1e-7, atol=1e-9)
                per_win_ts = t_ts / k
                ts_col = f"{per_win_ts:.2e}"
                ratio_ts = f"{per_win_ts * n_windows / t_ours:.0f}x"
            print(f"{name:24s} {n_jobs:6d} {t_ours:8.4f} {m_ours:6.1f} {t_pd:9.4f} {m_pd:6.1f} "
                  f"{t_pd / t_ours:7.1f}x {ts_col:>13s} {ratio_ts:>9s}")
    print("values checked equal (rtol 1e-7) against pandas rolling" + (" and tsfresh" if have_tsfresh else ""))


if __name__ == "__main__":
    main()
