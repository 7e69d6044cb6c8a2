"""The engine's windowed k-nearest-neighbour detector against pyod and stumpy.

A 100,000-point noisy sine with six injected discords (spikes, a flat run, a shape change) is
scored three ways, window 16 and k 1, on 2 cores:
  - velora: the engine detector streaming every point (full history: each window against every
    earlier non-overlapping window), one is_anomaly call per point;
  - pyod KNN(n_neighbors=1) fitted on the matrix of all windows (n_jobs=2), training scores;
  - stumpy aamp (non-normalised matrix profile, numba on 2 threads).
Each score profile gives its top 20 discords (peaks at least one window apart, after the first
1,000 points, where a stream has no history yet); every injected discord must be among each top 20.
Goal: velora ahead of both (pyod took about 21 s, stumpy about 100 s on such a machine).

Run:  PYTHONPATH=build/dev/site python bench/knn_detector.py [--quick]
"""
import argparse
import os
import time

os.environ.setdefault("NUMBA_NUM_THREADS", "2")

import numpy as np  # noqa: E402

from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector  # noqa: E402

WINDOW = 16
SKIP = 1000


def series(n, seed=0):
    rng = np.random.default_rng(seed)
    x = np.sin(np.arange(n) * 2 * np.pi / 50) + 0.05 * rng.standard_normal(n)
    spots = (np.linspace(0.15, 0.9, 6) * n).astype(int)
    x[spots[0]] += 2.5
    x[spots[1]] -= 2.5
    x[spots[2]:spots[2] + 30] = x[spots[2]]
    x[spots[3]:spots[3] + 25] = np.sin(np.arange(25) * 2 * np.pi / 12)
    x[spots[4]] += 1.8
    x[spots[5]:spots[5] + 10] += 1.0
    return x, spots


def top_discords(profile, end_offset, k=20):
    """Start positions of the k highest peaks, suppressing a window around each one.
    end_offset turns a profile position into the first row of its window."""
    p = np.nan_to_num(np.asarray(profile, dtype=float), nan=-np.inf).copy()
    p[: max(0, SKIP - end_offset)] = -np.inf
    found = []
    for _ in range(k):
        i = int(np.argmax(p))
        if not np.isfinite(p[i]):
            break
        found.append(i + end_offset)
        p[max(0, i - WINDOW): i + WINDOW] = -np.inf
    return found


def hits(found, spots):
    return sum(any(abs(f - s) <= 2 * WINDOW for f in found) for s in spots)


def run_velora(x):
    det = windowed_knn_anomaly_detector(0.99, 1, 2, 1, WINDOW, -1, None)
    t0 = time.perf_counter()
    scores = np.array([det.is_anomaly(i, v)[1] for i, v in enumerate(x.tolist())])
    return time.perf_counter() - t0, top_discords(scores, -(WINDOW - 1))


def run_pyod(x):
    from pyod.models.knn import KNN
    from numpy.lib.stride_tricks import sliding_window_view

    windows = sliding_window_view(x, WINDOW).copy()
    t0 = time.perf_counter()
    model = KNN(n_neighbors=1, n_jobs=2).fit(windows)
    return time.perf_counter() - t0, top_discords(model.decision_scores_, 0)


def run_stumpy(x):
    import stumpy

    stumpy.aamp(x[:1000], WINDOW)  # compile outside the timing
    t0 = time.perf_counter()
    mp = stumpy.aamp(x, WINDOW)
    return time.perf_counter() - t0, top_discords(mp[:, 0].astype(float), 0)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="20,000 points")
    args = parser.parse_args()
    n = 20_000 if args.quick else 100_000
    x, spots = series(n)
    print(f"\n== windowed k-NN discords: {n} points, window {WINDOW}, k 1, six injected discords ==")
    print(f"{'method':<8} {'time s':>8} {'velora ahead':>13} {'discords in top 20':>19}")
    results = [("velora", run_velora(x))]
    for name, fn in (("pyod", run_pyod), ("stumpy", run_stumpy)):
        try:
            results.append((name, fn(x)))
        except ImportError as e:
            print(f"{name:<8} not installed ({e})")
    base = results[0][1][0]
    for name, (t, found) in results:
        print(f"{name:<8} {t:8.2f} {t / base:12.1f}x {hits(found, spots):>12} of {len(spots)}")
