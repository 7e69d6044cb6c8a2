"""Imputers against the tools users would otherwise pick.

1. ExtendedIterativeImputer against scikit-learn's IterativeImputer: 10,000 x 20 correlated table,
   10 % of the cells missing completely at random, max_iter=10; fit and transform timed in
   alternation (best of several), outputs checked identical first.  Goal: ratio <= 1.02.
2. The `previous` preset (default_value=0) against pandas: pd.DataFrame(A).ffill().fillna(0).to_numpy()
   on 1,000,000 x 10 with 5 % NaN, the table in C order and in Fortran order; arrays checked identical
   first.  Goal: time <= 0.3x pandas in either order.

BLAS runs on one thread (both iterative imputers make the same BLAS calls), so thread contention on a
shared machine does not drown the difference being measured.

Run:  PYTHONPATH=build/dev/site python bench/imputers.py [--quick]
"""
import argparse
import os
import time
import tracemalloc
import warnings

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np
import pandas as pd
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer

from velora_ts_libs.qarn.imputers.extended_iterative_imputer import ExtendedIterativeImputer
from velora_ts_libs.transforms.imputers import previous


def best_of(fn, repeat):
    best, out = np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def peak_mib(fn):
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1] / 2 ** 20
    tracemalloc.stop()
    return peak


def bench_iterative(rows, repeat):
    rng = np.random.default_rng(11)
    latent = rng.normal(size=(rows, 5))
    A = latent @ rng.normal(size=(5, 20)) + 0.3 * rng.normal(size=(rows, 20))
    A[rng.random(A.shape) < 0.10] = np.nan
    ours, theirs = ExtendedIterativeImputer(max_iter=10, random_state=0), IterativeImputer(max_iter=10, random_state=0)
    np.testing.assert_array_equal(ours.fit(A).transform(A), theirs.fit(A).transform(A))
    times = {(step, side): [] for step in ("fit", "transform") for side in ("ours", "sklearn")}
    for i in range(repeat):  # alternate (and swap the order), so load changes hit both sides alike
        pair = (("ours", ours), ("sklearn", theirs))
        for name, est in pair if i % 2 == 0 else pair[::-1]:
            times["fit", name].append(best_of(lambda: est.fit(A), 1)[0])
            times["transform", name].append(best_of(lambda: est.transform(A), 1)[0])
    print(f"\n== ExtendedIterativeImputer vs IterativeImputer: {rows:,} x 20, 10 % MCAR, max_iter=10 "
          f"(identical output) ==")
    print(f"{'step':<10} {'ours s':>8} {'sklearn s':>10} {'ratio':>7} {'median paired ratio':>20}")
    for step in ("fit", "transform"):
        a, b = np.array(times[step, "ours"]), np.array(times[step, "sklearn"])
        print(f"{step:<10} {a.min():>8.3f} {b.min():>10.3f} {a.min() / b.min():>7.3f} {np.median(a / b):>20.3f}")
    print("goal: ratio <= 1.02")


def bench_previous(rows, repeat):
    rng = np.random.default_rng(5)
    base = rng.normal(size=(rows, 10))
    base[rng.random(base.shape) < 0.05] = np.nan
    imputer = previous(default_value=0)
    print(f"\n== previous(default_value=0).transform vs pandas ffill().fillna(0): {rows:,} x 10, 5 % NaN "
          f"(identical arrays) ==")
    print(f"{'order':<8} {'ours s':>8} {'pandas s':>9} {'ratio':>7} {'speed-up':>9} {'ours MiB':>9} {'pandas MiB':>11}")
    for order in ("C", "F"):
        A = np.array(base, order=order)
        np.testing.assert_array_equal(imputer.transform(A), pd.DataFrame(A).ffill().fillna(0).to_numpy())
        ours = theirs = np.inf
        for _ in range(repeat):  # alternate, so load changes hit both sides alike
            ours = min(ours, best_of(lambda: imputer.transform(A), 1)[0])
            theirs = min(theirs, best_of(lambda: pd.DataFrame(A).ffill().fillna(0).to_numpy(), 1)[0])
        print(f"{order:<8} {ours:>8.4f} {theirs:>9.4f} {ours / theirs:>7.3f} {theirs / ours:>8.1f}x "
              f"{peak_mib(lambda: imputer.transform(A)):>9.1f} "
              f"{peak_mib(lambda: pd.DataFrame(A).ffill().fillna(0).to_numpy()):>11.1f}")
    print("goal: ratio <= 0.3 in either order")


def main():
    warnings.simplefilter("ignore")  # convergence notices of the iterative imputers
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    bench_iterative(2_000 if args.quick else 10_000, 2 if args.quick else 10)
    bench_previous(100_000 if args.quick else 1_000_000, 3 if args.quick else 10)


if __name__ == "__main__":
    main()
