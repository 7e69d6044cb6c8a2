"""Matrix profiles of the engine against stumpy.

A 100,000-point random walk (and a second, unseen series: white noise with a sine, 60,000 points),
m = 100, self-join: the engine's STOMP and SCRIMP++ (run to completion) against stumpy.stump on two
threads (NUMBA_NUM_THREADS=2; the process is pinned to two cores, which caps the engine at two threads
as well). stumpy's JIT compilation is done on a short series before timing. Checks: max |profile
difference| and, where the nearest-neighbour indices differ, whether both neighbours lie at the same
distance (a tie). Each contender runs in its own process, so its peak resident memory is its own.

Run:  PYTHONPATH=build/dev/site NUMBA_NUM_THREADS=2 /work/bench-venv/bin/python bench/events_matrix_profile.py
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

M = 100
CASES = {"random walk 100k": lambda rng: np.cumsum(rng.standard_normal(100_000)),
         "noise + sine 60k": lambda rng: np.sin(np.arange(60_000) / 37.0) + rng.standard_normal(60_000)}


def series(name):
    return CASES[name](np.random.default_rng(2024))


def run_one(who, name, out):
    """Child process: time one contender and save its profile."""
    os.sched_setaffinity(0, {0, 1})
    T = series(name)
    if who == "stumpy":
        import stumpy
        stumpy.stump(T[:2000], M)  # compile outside the timing
        t0 = time.perf_counter()
        mp = stumpy.stump(T, M)
        dt = time.perf_counter() - t0
        P, I = mp[:, 0].astype(float), mp[:, 1].astype(np.int64)
    else:
        import pandas as pd
        import velora_ts_libs.deps.qivo as qivo
        from velora_ts_libs.deps.qivo.ml import matrix_profiles as mp
        ts = qivo.time_series(pd.DataFrame({"t": np.arange(len(T)), "v": T}), ts_column="t")
        fn = mp.stomp if who == "stomp" else mp.scrimp_plus_plus
        fn(qivo.time_series(pd.DataFrame({"v": T[:2000]})), M)
        t0 = time.perf_counter()
        P, I = fn(ts, M)
        dt = time.perf_counter() - t0
    np.savez(out, P=np.asarray(P), I=np.asarray(I))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": dt, "peak_mib": peak}))


def znorm_distance(T, i, j):
    a, b = T[i:i + M], T[j:j + M]
    a, b = (a - a.mean()) / a.std(), (b - b.mean()) / b.std()
    return np.sqrt(((a - b) ** 2).sum())


def main():
    env = dict(os.environ, NUMBA_NUM_THREADS="2")
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in CASES:
            T = series(name)
            res = {}
            for who in ("stumpy", "stomp", "scrimp++"):
                out = os.path.join(tmp, f"{who}.npz")
                proc = subprocess.run([sys.executable, __file__, "--run", who, name, out], env=env,
                                      capture_output=True, text=True, check=True)
                res[who] = json.loads(proc.stdout.strip().splitlines()[-1])
                res[who].update(np.load(out))
            ref = res["stumpy"]
            for who in ("stomp", "scrimp++"):
                r = res[who]
                diff = np.max(np.abs(r["P"] - ref["P"]))
                differ = np.flatnonzero(r["I"] != ref["I"])
                ties = sum(abs(znorm_distance(T, i, r["I"][i]) - znorm_distance(T, i, ref["I"][i])) <= 1e-6
                           for i in differ)
                rows.append((name, who, r["seconds"], ref["seconds"], ref["seconds"] / r["seconds"], diff,
                             len(differ), len(differ) - ties, r["peak_mib"], ref["peak_mib"]))
    head = ("series", "engine", "engine s", "stumpy s", "speed-up", "max |dP|", "idx differ", "non-tie",
            "engine MiB", "stumpy MiB")
    print(" | ".join(head))
    for r in rows:
        print(f"{r[0]} | {r[1]} | {r[2]:.2f} | {r[3]:.2f} | {r[4]:.1f}x | {r[5]:.1e} | {r[6]} | {r[7]} | "
              f"{r[8]:.0f} | {r[9]:.0f}")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        run_one(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main()
