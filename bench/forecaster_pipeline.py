"""Forecaster pipeline against the reduction forecasters users would otherwise pick.

Forecaster([twin Flatten, LinearRegression]) with a look-back of 24 rows and a horizon of 6 on a
200,000-row series, against sktime's make_reduction(LinearRegression(), window_length=24,
strategy="multioutput") and skforecast's ForecasterDirect(LinearRegression(), steps=6, lags=24).
Each side runs in a fresh interpreter: fit + forecast wall time (after imports and data) and the
peak resident memory of the process. The forecasts are checked against sktime's (1e-6) first.
BLAS runs on one thread on every side (the three fit the same least-squares problem), so the
timings compare the pipelines rather than thread contention on a shared machine.

Run:  PYTHONPATH=build/dev/site /work/bench-venv/bin/python bench/forecaster_pipeline.py [--rows N]
Goal: time <= 0.7x the faster peer, peak RSS <= 1.3x the smaller.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

WINDOW, HORIZON = 24, 6


def series(rows):
    """A noisy series with a trend, a daily and a weekly season and a level shift: nothing tuned."""
    rng = np.random.default_rng(2024)
    t = np.arange(rows, dtype=float)
    level = np.where(t > rows * 0.6, 3.0, 0.0)
    return 0.0005 * t + 2 * np.sin(2 * np.pi * t / 24) + np.cos(2 * np.pi * t / 168) + level + rng.normal(0, 0.3, rows)


def run_ours(y):
    from sklearn.linear_model import LinearRegression
    from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
    from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster

    X = y.reshape(-1, 1)
    t0 = time.perf_counter()
    f = Forecaster([("window", Flatten()), ("lr", LinearRegression())], feature_columns=[0], target_columns=[0],
                   lookback_win=WINDOW, pred_win=HORIZON, store_lookback_history=True)
    f.fit(X)
    forecast = f.predict().astype(float).ravel()
    return time.perf_counter() - t0, forecast


def run_sktime(y):
    import pandas as pd
    from sklearn.linear_model import LinearRegression
    from sktime.forecasting.compose import make_reduction

    s = pd.Series(y)
    t0 = time.perf_counter()
    fh = np.arange(1, HORIZON + 1)
    f = make_reduction(LinearRegression(), window_length=WINDOW, strategy="multioutput")
    f.fit(s, fh=fh)
    forecast = f.predict(fh=fh).to_numpy()
    return time.perf_counter() - t0, forecast


def run_skforecast(y):
    import pandas as pd
    from sklearn.linear_model import LinearRegression
    from skforecast.direct import ForecasterDirect

    s = pd.Series(y)
    t0 = time.perf_counter()
    f = ForecasterDirect(LinearRegression(), steps=HORIZON, lags=WINDOW)
    f.fit(s)
    forecast = f.predict(steps=HORIZON).to_numpy()
    return time.perf_counter() - t0, forecast


SIDES = {"velora Forecaster": run_ours, "sktime make_reduction": run_sktime, "skforecast ForecasterDirect": run_skforecast}


def side(name, rows, repeat):
    import warnings
    warnings.simplefilter("ignore")
    y = series(rows)
    fn = SIDES[name]
    fn(y[: WINDOW * 10])  # imports and first-call set-up outside the timing
    best, forecast = min((fn(y) for _ in range(repeat)), key=lambda r: r[0])
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # MiB (Linux reports KiB)
    print(json.dumps({"time": best, "rss": peak, "forecast": list(map(float, forecast))}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=200_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--side")
    args = parser.parse_args()
    if args.side:
        return side(args.side, args.rows, args.repeat)

    results = {}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    for name in SIDES:
        out = subprocess.run([sys.executable, __file__, "--side", name, "--rows", str(args.rows), "--repeat",
                              str(args.repeat)], capture_output=True, text=True, env=env)
        if out.returncode:
            print(f"{name}: failed\n{out.stderr[-2000:]}")
            continue
        results[name] = json.loads(out.stdout.strip().splitlines()[-1])

    ours = results["velora Forecaster"]
    print(f"\n== forecaster pipeline: {args.rows:,} rows, look-back {WINDOW}, horizon {HORIZON} ==")
    print(f"{'side':<28} {'fit+forecast s':>14} {'peak RSS MiB':>13} {'max |diff| vs sktime':>22}")
    reference = np.array(results["sktime make_reduction"]["forecast"]) if "sktime make_reduction" in results else None
    for name, r in results.items():
        diff = np.abs(np.array(r["forecast"]) - reference).max() if reference is not None else float("nan")
        print(f"{name:<28} {r['time']:>14.3f} {r['rss']:>13.0f} {diff:>22.2e}")
    if reference is not None:
        assert np.allclose(ours["forecast"], reference, atol=1e-6), "forecasts differ from sktime's"
    peers = [r for n, r in results.items() if n != "velora Forecaster"]
    if peers:
        fastest = min(r["time"] for r in peers)
        smallest = min(r["rss"] for r in peers)
        print(f"time ratio to the faster peer: {ours['time'] / fastest:.3f} (goal <= 0.7); "
              f"RSS ratio to the smaller: {ours['rss'] / smallest:.3f} (goal <= 1.3)")


if __name__ == "__main__":
    main()
