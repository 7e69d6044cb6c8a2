"""Side-by-side timings of the anomaly-detection algorithms.

Sparse precision: GraphQUIC and GraphPgscps against scikit-learn's GraphicalLasso on samples of a
chain-graph precision (p = 50, 100, 200; n = 10 p): time, support F1 against the true graph and the
objectives.  Neighbour detector: NearestNeighborAnomalyModel on 20,000 x 10 rows against the bare
scikit-learn NearestNeighbors queries it is built on, and against pyod's KNN when pyod is installed
(rank agreement of the scores).  Sliding-window model: n_jobs 1 against all cores.

Run:  PYTHONPATH=build/dev/site python bench/anomaly_detectors.py [--quick]
"""
import argparse
import os

import numpy as np
from scipy.stats import spearmanr
from sklearn.covariance import GraphicalLasso, empirical_covariance
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import NearestNeighbors

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps import GraphPgscps
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic import GraphQUIC
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model import SlidingWindowAnomalyModel

from _timing import timed


def chain(p, rho=-0.4):
    return np.eye(p) + rho * (np.eye(p, k=1) + np.eye(p, k=-1))


def support_f1(P, truth):
    off = ~np.eye(len(P), dtype=bool)
    est, ref = (P != 0) & off, (truth != 0) & off
    tp = np.sum(est & ref)
    return 2 * tp / max(np.sum(est) + np.sum(ref), 1)


def objectives(S, P, lam):
    ld = np.linalg.slogdet(P)[1]
    smooth = np.sum(P * S) - ld
    off = np.abs(P).sum() - np.abs(np.diag(P)).sum()
    return smooth + lam * np.abs(P).sum(), smooth + lam * off


def bench_precision(sizes, lam):
    print(f"\n== sparse precision, chain graph, n = 10 p, penalty {lam} ==")
    print(f"{'p':>4} {'method':<16} {'time s':>8} {'ratio':>7} {'F1':>6} {'obj(L1 all)':>12} {'obj(L1 off)':>12} {'peak MiB':>9}")
    rng = np.random.default_rng(0)
    for p in sizes:
        truth = chain(p)
        X = rng.multivariate_normal(np.zeros(p), np.linalg.inv(truth), size=10 * p)
        S = empirical_covariance(X)
        runs = [
            ("GraphicalLasso", lambda: GraphicalLasso(alpha=lam, max_iter=200).fit(X).precision_),
            ("GraphQUIC", lambda: GraphQUIC(regularize_param=lam).fit(X).precision_),
            ("GraphPgscps", lambda: GraphPgscps(sparsity=p + 2 * (p - 1)).fit(X).precision_),
        ]
        base = None
        for name, fn in runs:
            t, P, peak = timed(fn, 1)
            base = base or t
            o_all, o_off = objectives(S, P, lam)
            print(f"{p:>4} {name:<16} {t:>8.3f} {base / t:>7.2f} {support_f1(P, truth):>6.3f} {o_all:>12.4f} "
                  f"{o_off:>12.4f} {peak:>9.1f}")


def bench_neighbours(n, d, k=10):
    print(f"\n== nearest-neighbour detector, {n} x {d}, k = {k} ==")
    rng = np.random.default_rng(1)
    X, Xt = rng.normal(size=(n, d)), rng.normal(size=(n, d))

    def bare_fit():
        nn = NearestNeighbors(n_neighbors=k).fit(X)
        return nn, nn.kneighbors(X, n_neighbors=k + 1)[0]

    t_bare_fit, (nn, _), _ = timed(bare_fit, 3)
    t_bare_q, _, _ = timed(lambda: nn.kneighbors(Xt)[0], 3)
    model = NearestNeighborAnomalyModel(n_neighbors=k)
    t_fit, _, peak_fit = timed(lambda: model.fit(X), 3)
    t_q, ours, peak_q = timed(lambda: model.anomaly_score(Xt), 3)
    print(f"fit:   bare {t_bare_fit:.3f} s, model {t_fit:.3f} s, overhead {100 * (t_fit / t_bare_fit - 1):+.1f}% "
          f"(peak {peak_fit:.1f} MiB)")
    print(f"score: bare {t_bare_q:.3f} s, model {t_q:.3f} s, overhead {100 * (t_q / t_bare_q - 1):+.1f}% "
          f"(peak {peak_q:.1f} MiB)")
    try:
        from pyod.models.knn import KNN
    except ImportError:
        print("pyod is not installed: KNN comparison skipped")
        return
    knn = KNN(n_neighbors=k, method="mean", contamination=0.01)
    t_pf, _, _ = timed(lambda: knn.fit(X), 3)
    t_pq, theirs, _ = timed(lambda: knn.decision_function(Xt), 3)
    rho_train = spearmanr(model.train_score_, knn.decision_scores_)[0]
    rho_test = spearmanr(ours, theirs)[0]
    print(f"pyod KNN: fit {t_pf:.3f} s (ratio {t_pf / t_fit:.2f}), score {t_pq:.3f} s (ratio {t_pq / t_q:.2f}); "
          f"rank agreement train {rho_train:.6f}, test {rho_test:.6f}")


def bench_sliding(n_rows, trees):
    print(f"\n== sliding-window model, {n_rows} rows, IsolationForest({trees} trees) ==")
    series = np.sin(np.arange(n_rows) / 7.0) + np.random.default_rng(2).normal(scale=0.2, size=n_rows)
    results = {}
    for jobs in (1, os.cpu_count()):
        model = SlidingWindowAnomalyModel(base_learner=IsolationForest(n_estimators=trees, random_state=0),
                                          n_jobs=jobs)
        import contextlib, io
        with contextlib.redirect_stderr(io.StringIO()), contextlib.redirect_stdout(io.StringIO()):
            t, out, _ = timed(lambda: model.predict(series), 1, trace=False)
        results[jobs] = (t, out)
        print(f"n_jobs={jobs:<3} {t:8.3f} s")
    (t1, o1), (tn, on) = results[1], results[os.cpu_count()]
    same = all((a is None and b is None) or np.isnan(a) and np.isnan(b) or a == b for a, b in zip(o1, on))
    print(f"speed-up {t1 / tn:.2f} with {os.cpu_count()} threads; identical values: {same}")
    import resource
    print(f"process peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes")
    args = ap.parse_args()
    for lam in (0.1, 0.2):
        bench_precision([50, 100] if args.quick else [50, 100, 200], lam=lam)
    bench_neighbours(5000 if args.quick else 20000, 10)
    bench_sliding(250 if args.quick else 400, 20)


if __name__ == "__main__":
    main()
