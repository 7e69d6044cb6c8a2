"""Flatten and NormalizedFlatten against numpy and pandas on the same windows.

A 100,000 x 16 table, look-back 64, prediction window 8, every column a feature
and a target. The numpy reference cuts the windows with sliding_window_view and
copies them; the pandas reference builds the same lag matrix with DataFrame.shift.
All results are checked equal before anything is timed. Run:

    PYTHONPATH=build/dev/site python bench/windows_flatten.py [rows]
"""
import gc
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view

from velora_ts_libs.qarn.transformers.preprocessing.ts_transformer import Flatten, NormalizedFlatten

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
COLS, L, P = 16, 64, 8
REPEATS = 3


def ours_flatten(X):
    f = Flatten(list(range(COLS)), list(range(COLS)), lookback_win=L, pred_win=P).fit(X)
    return f.transform(X)


def numpy_flatten(X):
    n = len(X) - L - P + 1
    flat = X.ravel()
    # window k of the C-ordered table is one run of L*COLS values starting at row k
    rows = sliding_window_view(flat, L * COLS)[::COLS][:n].copy()
    targets = sliding_window_view(flat[L * COLS:], P * COLS)[::COLS][:n].copy()
    return rows, targets


def pandas_flatten(X):
    n = len(X) - L - P + 1
    df = pd.DataFrame(X)
    lags = pd.concat([df.shift(L - r) for r in range(L)], axis=1)
    ahead = pd.concat([df.shift(-s) for s in range(P)], axis=1)
    return lags.iloc[L:L + n].to_numpy(), ahead.iloc[L:L + n].to_numpy()


def ours_normalized(X):
    t = NormalizedFlatten(list(range(COLS)), list(range(COLS)), lookback_win=L, pred_win=P).fit(X)
    return t.transform(X)


def normalise(rows, targets):
    mean = rows.mean(axis=1, keepdims=True)
    std = rows.std(axis=1, keepdims=True)
    std[std == 0] = 1.0
    return (rows - mean) / std, (targets - mean) / std


def numpy_normalized(X):
    n = len(X) - L - P + 1
    # (window, variable, time) views, copied into one row per window and variable
    rows = np.ascontiguousarray(sliding_window_view(X, L, axis=0)[:n].reshape(n * COLS, L))
    targets = np.ascontiguousarray(sliding_window_view(X[L:], P, axis=0)[:n].reshape(n * COLS, P))
    return normalise(rows, targets)


def numpy_rows_copy(X):
    """The per-variable rows copied without scaling: the memory-bound floor."""
    n = len(X) - L - P + 1
    rows = np.ascontiguousarray(sliding_window_view(X, L, axis=0)[:n].reshape(n * COLS, L))
    targets = np.ascontiguousarray(sliding_window_view(X[L:], P, axis=0)[:n].reshape(n * COLS, P))
    return rows, targets


def pandas_normalized(X):
    lags, ahead = pandas_flatten(X)
    n = len(lags)
    rows = lags.reshape(n, L, COLS).transpose(0, 2, 1).reshape(n * COLS, L)
    targets = ahead.reshape(n, P, COLS).transpose(0, 2, 1).reshape(n * COLS, P)
    return normalise(rows, targets)


def measure(fn, X):
    best = float("inf")
    for _ in range(REPEATS):
        gc.collect()
        start = time.perf_counter()
        out = fn(X)
        best = min(best, time.perf_counter() - start)
        del out
    gc.collect()
    tracemalloc.start()
    out = fn(X)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del out
    return best, peak


def check(a, b, exact):
    for u, v in zip(a, b):
        assert u.shape == v.shape, (u.shape, v.shape)
        if exact:
            np.testing.assert_array_equal(u, v)
        else:
            np.testing.assert_allclose(u, v, rtol=1e-9, atol=1e-9)


def main():
    X = np.random.default_rng(0).normal(size=(ROWS, COLS))
    out_mb = (ROWS - L - P + 1) * COLS * (L + P) * 8 / 2**20
    print(f"table {ROWS} x {COLS}, lookback_win {L}, pred_win {P}; output {out_mb:.0f} MiB per method")
    cases = [("Flatten", ours_flatten, numpy_flatten, pandas_flatten, None, True),
             ("NormalizedFlatten", ours_normalized, numpy_normalized, pandas_normalized, numpy_rows_copy, True)]
    print(f"{'transformer':<18} {'method':<8} {'seconds':>8} {'peak MiB':>9} {'ours/this':>10}")
    for name, ours, numpy_ref, pandas_ref, floor, exact in cases:
        reference = numpy_ref(X)
        check(ours(X), reference, exact)
        check(pandas_ref(X), reference, exact)
        del reference
        methods = [("ours", ours), ("numpy", numpy_ref), ("pandas", pandas_ref)]
        if floor is not None:
            methods.append(("np-copy", floor))  # same rows unscaled: not checked, a lower bound
        results = {label: measure(fn, X) for label, fn in methods}
        for label, (seconds, peak) in results.items():
            ratio = results["ours"][0] / seconds
            print(f"{name:<18} {label:<8} {seconds:8.3f} {peak / 2**20:9.0f} {ratio:10.2f}")


if __name__ == "__main__":
    main()
