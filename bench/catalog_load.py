"""Catalog load of many small fitted models, side by side with joblib.load and skops.io.load.

`--n` models (default 400) are fitted on small data: a registered block holding one of five small
scikit-learn estimators (Ridge, LogisticRegression, a depth-3 decision tree, StandardScaler, k-means
with 3 clusters) and a 100-float array, plus every tenth one a block of this package (AnomalyPCA).
Each is saved once through a one-repository local ArtifactCatalog, once with joblib.dump and once
with skops.io.dump (when skops is installed) into a plain directory; joblib and skops get the same
objects (a block's attribute dict for our test blocks, the block itself for the package's blocks).
Loads of all models run side by side, the three sides alternating, best of `--repeat` rounds; the
loaded models must predict exactly as the saved ones. skops loads with the untrusted types it
reported at save time (its safe mode, as a user who reviewed them would); the catalog loads in its
only mode, which is safe.

Run:  PYTHONPATH=build/dev/site python bench/catalog_load.py [--n 400] [--repeat 5] [--profile]
"""
import argparse
import gc
import os
import shutil
import tempfile
import time

import joblib
import numpy as np
from sklearn.cluster import KMeans
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeRegressor

from velora_ts_libs.deps.tarsel_core import ModuleBase, block
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog

try:
    import skops.io as sio
except ImportError:  # pragma: no cover - the peer is optional
    sio = None


class SmallModel(ModuleBase):
    """A fitted scikit-learn estimator and a 100-float array."""


SmallModel.__module__ = "velora_ts_libs.deps.tarsel_ts.blocks.bench.small_model"
SmallModel = block("1f4e0c3a-7b2d-4e51-9a6c-2d8b5e7f9a01", "Benchmark model", "0.0.1")(SmallModel)


def make_models(n, rng):
    from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_anomaly_pca import AnomalyPCA
    X = rng.normal(size=(60, 6))
    y = X @ rng.normal(size=6)
    makers = [lambda: Ridge().fit(X, y), lambda: LogisticRegression().fit(X, y > 0),
              lambda: DecisionTreeRegressor(max_depth=3, random_state=0).fit(X, y),
              lambda: StandardScaler().fit(X), lambda: KMeans(3, n_init=1, random_state=0).fit(X)]
    models = []
    for i in range(n):
        if i % 10 == 9:
            models.append(AnomalyPCA().fit(X))
            continue
        m = SmallModel()
        m.model_ = makers[i % len(makers)]()
        m.weights_ = rng.normal(size=100)
        models.append(m)
    return models, X


def output(m, X):
    est = m.model_ if isinstance(m, SmallModel) else m
    if isinstance(m, dict):
        est = m["model_"]
    return est.transform(X) if hasattr(est, "transform") and not hasattr(est, "predict") else est.predict(X)


def peer_object(m):
    return m.__dict__ if isinstance(m, SmallModel) else m


def timed_round(fn):
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        out = fn()
        return time.perf_counter() - t0, out
    finally:
        gc.enable()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=400)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--profile", action="store_true", help="cProfile one round of catalog loads")
    args = parser.parse_args()
    n = args.n
    models, X = make_models(n, np.random.default_rng(0))
    work = tempfile.mkdtemp(prefix="catalog-load-bench-")
    try:
        cat = ArtifactCatalog([Repository(os.path.join(work, "repo"), default_repository=True)])
        for i, m in enumerate(models):
            cat.save(m, ["en"], model_name=f"m{i}")
        plain = os.path.join(work, "plain")
        os.makedirs(plain)
        trusted = []
        for i, m in enumerate(models):
            joblib.dump(peer_object(m), os.path.join(plain, f"m{i}.joblib"))
            if sio is not None:
                path = os.path.join(plain, f"m{i}.skops")
                sio.dump(peer_object(m), path)
                trusted.append(sio.get_untrusted_types(file=path))
        sides = {"catalog": lambda: [cat.load(f"m{i}") for i in range(n)],
                 "joblib": lambda: [joblib.load(os.path.join(plain, f"m{i}.joblib")) for i in range(n)]}
        if sio is not None:
            sides["skops"] = lambda: [sio.load(os.path.join(plain, f"m{i}.skops"), trusted=trusted[i])
                                      for i in range(n)]
        if args.profile:
            import cProfile
            import pstats
            prof = cProfile.Profile()
            prof.enable()
            sides["catalog"]()
            prof.disable()
            pstats.Stats(prof).sort_stats("cumulative").print_stats(30)
        best = {k: np.inf for k in sides}
        loaded = {}
        for _ in range(args.repeat):
            for k, fn in sides.items():  # alternating
                elapsed, loaded[k] = timed_round(fn)
                best[k] = min(best[k], elapsed)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for k, got in loaded.items():
        for a, m in zip(got, models):
            assert np.array_equal(output(a, X), output(m, X)), k
    print(f"{n} small fitted models; every side's loaded models predict exactly as the saved ones")
    print(f"{'side':<10}{'best s':>10}{'per model ms':>14}{'vs joblib':>11}")
    for k, t in best.items():
        print(f"{k:<10}{t:>10.3f}{1000 * t / n:>14.3f}{t / best['joblib']:>11.2f}")


if __name__ == "__main__":
    main()
