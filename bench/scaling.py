"""How the cost of three main paths grows with their input, so that a change that breaks a slope shows.

Paths and sizes (each size runs in a fresh interpreter, so one size's caches and heap do not
carry into the next):
  - save:     ArtifactCatalog.save of one more version of a name whose history holds L versions
              (L = 100, 1,000, 5,000); the history is built first and is not timed;
  - forecast: PelMoraForecaster() (hw, its default season: a quarter of the training length)
              .fit on n values of a seasonal series with a trend (n = 1,000, 4,000, 16,000);
  - pca:      the `pca` imputer preset's fit_transform on a 10-column table with 10 % of the cells
              missing (10^6 and 10^7 cells).
Each row gives the wall time of the measured call, the peak of traced allocations during it
(numpy and pandas buffers included), how far the process's resident size rose above its size
before the call (native work space included) and the traced peak over the input's size; each path ends with the
log-log slope fitted over its sizes (time ~ size^slope): about 1 is linear, 2 quadratic.

Run:  PYTHONPATH=build/dev/site python bench/scaling.py [--paths save forecast pca] [--quick]
      [--timeout 900]   (a size that takes longer is reported as such; the slope uses the others)
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import tracemalloc

import numpy as np

SIZES = {"save": [100, 1_000, 5_000], "forecast": [1_000, 4_000, 16_000], "pca": [1_000_000, 10_000_000]}
QUICK = {"save": [100, 400, 1_600], "forecast": [500, 1_000, 2_000], "pca": [100_000, 1_000_000]}
UNIT = {"save": "versions", "forecast": "values", "pca": "cells"}


def rss_mib():
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def measure(fn):
    """Wall time of fn(), the peak of the allocations traced while it ran and how far the
    process's resident size rose above its size before the call (MiB; native work space
    included, which tracing does not see)."""
    before = rss_mib()
    tracemalloc.start()
    t0 = time.perf_counter()
    fn()
    elapsed = time.perf_counter() - t0
    peak = tracemalloc.get_traced_memory()[1] / 2 ** 20
    tracemalloc.stop()
    rise = max(0.0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024 - before)
    return elapsed, peak, rise


def run_save(size):
    from velora_ts_libs.deps.tarsel_core import ModuleBase, block
    from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
    from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog

    class TinyModel(ModuleBase):
        """A model of a few floats."""

    TinyModel.__module__ = "velora_ts_libs.deps.tarsel_ts.blocks.bench.tiny_model"
    TinyModel = block("5f0e4a52-6c1d-4e55-9a3e-2b7c8d9e0f11", "Scaling model", "0.0.1")(TinyModel)
    model = TinyModel()
    model.weights_ = np.arange(8.0)
    with tempfile.TemporaryDirectory(prefix="scaling-save-") as work:
        cat = ArtifactCatalog([Repository(os.path.join(work, "repo"), default_repository=True)])
        for _ in range(size):
            cat.save(model, ["en"], model_name="history")
        elapsed, peak, rise = measure(lambda: cat.save(model, ["en"], model_name="history"))
    return {"time": elapsed, "peak": peak, "rss": rise, "input": None}


def run_forecast(size):
    from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster

    rng = np.random.default_rng(1)
    t = np.arange(size)
    y = 100 + 0.01 * t + 10 * np.sin(2 * np.pi * t / 24) + rng.normal(0, 1, size)
    f = PelMoraForecaster()
    elapsed, peak, rise = measure(lambda: f.fit(y[:, None]))
    return {"time": elapsed, "peak": peak, "rss": rise, "input": y.nbytes / 2 ** 20}


def run_pca(size):
    from velora_ts_libs.transforms.imputers import pca

    rng = np.random.default_rng(2)
    rows, cols = size // 10, 10
    t = np.arange(rows)[:, None]
    X = np.sin(2 * np.pi * t / 50 + np.arange(cols)) + 0.1 * rng.normal(size=(rows, cols))
    X[rng.random(X.shape) < 0.1] = np.nan
    imputer = pca()
    elapsed, peak, rise = measure(lambda: imputer.fit_transform(X))
    return {"time": elapsed, "peak": peak, "rss": rise, "input": X.nbytes / 2 ** 20}


RUNS = {"save": run_save, "forecast": run_forecast, "pca": run_pca}


def one(path, size, timeout):
    """The measurement of one size in a fresh interpreter (None when it timed out)."""
    cmd = [sys.executable, __file__, "--one", path, str(size)]
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def slope(xs, ys):
    if len(xs) < 2:
        return float("nan")
    return float(np.polyfit(np.log(xs), np.log(ys), 1)[0])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--paths", nargs="+", default=list(RUNS), choices=list(RUNS))
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for a check that the script runs")
    ap.add_argument("--timeout", type=float, default=900.0, help="seconds allowed to one size")
    ap.add_argument("--one", nargs=2, metavar=("PATH", "SIZE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.one:
        print(json.dumps(RUNS[args.one[0]](int(args.one[1]))))
        return
    sizes = QUICK if args.quick else SIZES
    print(f"{'path':<10}{'size':>12} {'unit':<9}{'time s':>10}{'peak MiB':>11}{'rss+ MiB':>10}{'input MiB':>11}"
          f"{'peak/input':>12}")
    for path in args.paths:
        done = []
        for size in sizes[path]:
            r = one(path, size, args.timeout)
            if r is None:
                print(f"{path:<10}{size:>12,} {UNIT[path]:<9}{'> ' + format(args.timeout, '.0f'):>10}")
                continue
            ratio = f"{r['peak'] / r['input']:.1f}" if r["input"] else "-"
            inp = f"{r['input']:.1f}" if r["input"] else "-"
            print(f"{path:<10}{size:>12,} {UNIT[path]:<9}{r['time']:>10.3f}{r['peak']:>11.1f}{r['rss']:>10.1f}{inp:>11}"
                  f"{ratio:>12}")
            done.append((size, r))
        xs = [s for s, _ in done]
        print(f"{path:<10} slope of time {slope(xs, [r['time'] for _, r in done]):.2f}, "
              f"of peak memory {slope(xs, [max(r['peak'], 1e-3) for _, r in done]):.2f}")


if __name__ == "__main__":
    main()
