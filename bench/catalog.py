"""Model catalog against a plain directory of joblib files.

1,000 small models (a fitted Ridge on 10 features plus a 100-float array) are saved, listed and
loaded through a one-repository local ArtifactCatalog, and side by side written with joblib.dump,
listed with os.listdir and read with joblib.load on a plain directory. Each phase prints both
times, their ratio, the peak of traced allocations (one extra untimed run) and whether the loaded
models predict exactly as the saved ones. When skops is installed, the saves and loads of
skops.io (dump, and load with the untrusted types it reports, its safe mode) follow, with their
ratio to joblib's.

Run:  PYTHONPATH=build/dev/site python bench/catalog.py [--n 1000]
"""
import argparse
import gc
import os
import shutil
import tempfile
import time
import tracemalloc

import joblib
import numpy as np

try:
    import skops.io as sio
except ImportError:  # pragma: no cover - the peer is optional
    sio = None
from sklearn.linear_model import Ridge

from velora_ts_libs.deps.tarsel_core import ModuleBase, block
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog


class SmallModel(ModuleBase):
    """A fitted Ridge and a 100-float array."""


SmallModel.__module__ = "velora_ts_libs.deps.tarsel_ts.blocks.bench.small_model"
SmallModel = block("b3c1f1e0-0b5e-4c43-9d0e-6f1a2b3c4d5e", "Benchmark model", "0.0.1")(SmallModel)


def make_models(n, rng):
    X = rng.normal(size=(50, 10))
    models = []
    for _ in range(n):
        m = SmallModel()
        m.model_ = Ridge().fit(X, rng.normal(size=50))
        m.weights_ = rng.normal(size=100)
        models.append(m)
    return models, X


def run(label, fn, trace_fn):
    # As timeit does: no garbage collection inside the timed section (both sides alike), so
    # a full collection owed to earlier phases does not land in whichever phase runs next.
    gc.collect()
    gc.disable()
    try:
        t0 = time.perf_counter()
        out = fn()
        elapsed = time.perf_counter() - t0
    finally:
        gc.enable()
    tracemalloc.start()
    trace_fn()
    peak = tracemalloc.get_traced_memory()[1] / 2 ** 20
    tracemalloc.stop()
    return elapsed, out, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--dir", default=None, help="where both sides write (default: the temporary directory)")
    args = parser.parse_args()
    n = args.n
    rng = np.random.default_rng(0)
    models, X = make_models(n, rng)
    work = tempfile.mkdtemp(prefix="catalog-bench-", dir=args.dir)
    try:
        # ours
        cat = ArtifactCatalog([Repository(os.path.join(work, "repo"), default_repository=True)])
        spare = ArtifactCatalog([Repository(os.path.join(work, "spare"), default_repository=True)])
        t_save, _, m_save = run("save", lambda: [cat.save(m, ["en"], model_name=f"m{i}") for i, m in enumerate(models)],
                                lambda: [spare.save(m, ["en"], model_name=f"m{i}") for i, m in enumerate(models[:100])])
        t_list, listed, m_list = run("list", lambda: [cat.models() for _ in range(20)], lambda: cat.models())
        t_load, loaded, m_load = run("load", lambda: [cat.load(f"m{i}") for i in range(n)],
                                     lambda: [cat.load(f"m{i}") for i in range(100)])
        # joblib on a plain directory
        plain, spare_dir = os.path.join(work, "plain"), os.path.join(work, "plain-spare")
        os.makedirs(plain)
        os.makedirs(spare_dir)
        p_save, _, pm_save = run("save", lambda: [joblib.dump(m.__dict__, os.path.join(plain, f"m{i}.joblib"))
                                                  for i, m in enumerate(models)],
                                 lambda: [joblib.dump(m.__dict__, os.path.join(spare_dir, f"m{i}.joblib"))
                                          for i, m in enumerate(models[:100])])
        p_list, plisted, pm_list = run("list", lambda: [os.listdir(plain) for _ in range(20)], lambda: os.listdir(plain))
        p_load, ploaded, pm_load = run("load", lambda: [joblib.load(os.path.join(plain, f"m{i}.joblib")) for i in range(n)],
                                       lambda: [joblib.load(os.path.join(plain, f"m{i}.joblib")) for i in range(100)])
        if sio is not None:
            checked = os.path.join(work, "skops")
            os.makedirs(checked)
            s_save, _, _ = run("save", lambda: [sio.dump(m.__dict__, os.path.join(checked, f"m{i}.skops"))
                                                for i, m in enumerate(models)], lambda: None)
            trusted = [sio.get_untrusted_types(file=os.path.join(checked, f"m{i}.skops")) for i in range(n)]
            s_load, sloaded, _ = run("load", lambda: [sio.load(os.path.join(checked, f"m{i}.skops"), trusted=trusted[i])
                                                      for i in range(n)], lambda: None)
            assert all(np.array_equal(d["model_"].predict(X), m.model_.predict(X)) for d, m in zip(sloaded, models))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    agree = all(np.array_equal(a.model_.predict(X), m.model_.predict(X)) and np.array_equal(a.weights_, m.weights_)
                for a, m in zip(loaded, models))
    agree_peer = all(np.array_equal(d["model_"].predict(X), m.model_.predict(X)) for d, m in zip(ploaded, models))
    assert len(listed[0]) == n and len(plisted[0]) == n and agree and agree_peer
    print(f"{n} models; loaded models predict exactly as saved: {agree}")
    print(f"{'phase':<24}{'catalog s':>11}{'joblib/os s':>13}{'ratio':>8}{'peak MiB':>10}{'peer MiB':>10}")
    rows = [("save", t_save, p_save, m_save, pm_save), ("list (models() x20)", t_list, p_list, m_list, pm_list),
            ("load", t_load, p_load, m_load, pm_load)]
    for name, ours, peer, mo, mp in rows:
        print(f"{name:<24}{ours:>11.3f}{peer:>13.3f}{ours / peer:>8.2f}{mo:>10.1f}{mp:>10.1f}")
    print("(peaks: traced allocations of 100 saves / one listing / 100 loads)")
    if sio is not None:
        print(f"{'skops.io':<24}{'skops s':>11}{'vs joblib':>13}{'catalog vs skops':>18}")
        for name, ours, peer, theirs in [("save", t_save, p_save, s_save), ("load", t_load, p_load, s_load)]:
            print(f"{name:<24}{theirs:>11.3f}{theirs / peer:>13.2f}{ours / theirs:>18.2f}")


if __name__ == "__main__":
    main()
