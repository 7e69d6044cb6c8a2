"""The sliding-window anomaly model against a plain loop of IsolationForest fits, one window at a time.

A noisy sine of `--rows` rows (default 2,000) scored with the default windows (100 training rows, 7
buffer rows, 30 test rows, jump 1): SlidingWindowAnomalyModel(IsolationForest(random_state=0)) with
n_jobs=1 and n_jobs=4, alternating, against the loop a user would write (fit a forest on each training
block, average its labels on the test block).  Best of `--repeat`; the values must agree exactly.
Scikit-learn's forest fit is Python work under the interpreter lock, so the speed-up of n_jobs comes
from worker processes; it needs idle cores (on a loaded machine the ratio says little).

    PYTHONPATH=build/dev/site python bench/sliding_window.py [--rows 2000] [--trees 100] [--repeat 2]
"""
import argparse
import contextlib
import io
import time

import numpy as np
from sklearn.ensemble import IsolationForest

from velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model import SlidingWindowAnomalyModel


def plain_loop(x, trees):
    values = [np.nan] * 137
    for s in range(len(x) - 137):
        forest = IsolationForest(n_estimators=trees, random_state=0).fit(x[s:s + 100].reshape(-1, 1))
        values.append(np.nanmean(forest.predict(x[s + 107:s + 137].reshape(-1, 1))))
    return values


def ours(x, trees, jobs):
    model = SlidingWindowAnomalyModel(base_learner=IsolationForest(n_estimators=trees, random_state=0), n_jobs=jobs)
    with contextlib.redirect_stderr(io.StringIO()):
        return model.predict(x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2000)
    ap.add_argument("--trees", type=int, default=100)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    x = np.sin(np.arange(args.rows) / 7.0) + np.random.default_rng(2).normal(scale=0.2, size=args.rows)
    runs = {"plain loop": lambda: plain_loop(x, args.trees), "ours n_jobs=1": lambda: ours(x, args.trees, 1),
            "ours n_jobs=4": lambda: ours(x, args.trees, 4)}
    best, out = {k: np.inf for k in runs}, {}
    for _ in range(args.repeat):
        for name, fn in runs.items():
            t0 = time.perf_counter()
            out[name] = fn()
            best[name] = min(best[name], time.perf_counter() - t0)
    ref = out["plain loop"]
    print(f"== {args.rows} rows, {args.rows - 137} windows, IsolationForest({args.trees} trees) ==")
    print(f"{'method':<15} {'time s':>8} {'vs loop':>8} {'ms/window':>10} {'same values':>12}")
    for name in runs:
        same = all((np.isnan(a) and np.isnan(b)) or a == b for a, b in zip(ref, out[name]))
        print(f"{name:<15} {best[name]:>8.2f} {best['plain loop'] / best[name]:>8.2f} "
              f"{1000 * best[name] / (args.rows - 137):>10.1f} {str(same):>12}")


if __name__ == "__main__":
    main()
