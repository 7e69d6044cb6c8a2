"""GraphQUIC against scikit-learn's GraphicalLasso at matched sparsity, one BLAS thread.

Data: n = 5 p samples of a random sparse precision (about 2 non-zeros per row off the diagonal,
diagonally dominant).  For each p, GraphicalLasso is run at `alpha`; GraphQUIC's penalty is then chosen
by bisection (untimed) so that its precision has about as many non-zero off-diagonal entries as
GraphicalLasso's (GraphQUIC also penalises the diagonal, so equal penalties do not give equal
sparsity).  Timed: `fit`, ours and the peer alternating, best of `--repeat`.  Reported: p, n, the two
penalties, the non-zero counts, wall times, the ratio peer / ours (> 1: ours faster) in wall and in
process CPU time (both single-threaded, so CPU time is the steadier figure on a loaded machine), and
the agreement of the precisions (F1 of the off-diagonal supports, relative Frobenius difference).

`--save FILE` stores our precisions; `--compare FILE` reports the largest difference against a stored
run (e.g. one made with an older build), so a speed change can be checked not to move the results.

    PYTHONPATH=build/dev/site python bench/sparse_precision.py [--sizes 100 200 300 500] [--repeat 3]
"""
import argparse
import contextlib
import io
import time
import warnings

import numpy as np
from sklearn.covariance import GraphicalLasso
from threadpoolctl import threadpool_limits

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic import GraphQUIC


def sparse_precision(p, rng, per_row=2):
    P = np.zeros((p, p))
    for i in range(p):
        for j in rng.choice(p, size=per_row, replace=False):
            if j != i:
                P[i, j] = P[j, i] = rng.uniform(0.2, 0.4) * rng.choice([-1, 1])
    np.fill_diagonal(P, np.abs(P).sum(1) + 0.5)
    return P


def off_nnz(P):
    return int(np.count_nonzero(P) - np.count_nonzero(np.diag(P)))


def support_f1(A, B):
    off = ~np.eye(len(A), dtype=bool)
    a, b = (A != 0) & off, (B != 0) & off
    return 2 * np.sum(a & b) / max(np.sum(a) + np.sum(b), 1)


def quiet(fn):
    with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()) as out:
        warnings.simplefilter("ignore")
        result = fn()
    return result, out.getvalue()


def ours(X, lam):
    return quiet(lambda: GraphQUIC(regularize_param=lam).fit(X).precision_)


def peer(X, alpha):
    return quiet(lambda: GraphicalLasso(alpha=alpha, max_iter=200).fit(X).precision_)[0]


def matched_penalty(X, target, lo=1e-3, hi=1.0, steps=14):
    """Penalty whose GraphQUIC precision has about `target` off-diagonal non-zeros (log bisection)."""
    best = None
    for _ in range(steps):
        mid = np.sqrt(lo * hi)
        nnz = off_nnz(ours(X, mid)[0])
        if best is None or abs(nnz - target) < abs(best[1] - target):
            best = (mid, nnz)
        if nnz > target:
            lo = mid
        else:
            hi = mid
        if abs(nnz - target) <= max(2, target // 50):
            break
    return best[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 200, 300, 500])
    ap.add_argument("--alpha", type=float, default=0.05, help="GraphicalLasso's penalty")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--save")
    ap.add_argument("--compare")
    args = ap.parse_args()
    stored = dict(np.load(args.compare)) if args.compare else {}
    saved = {}
    print(f"{'p':>4} {'n':>5} {'alpha':>6} {'ours lam':>9} {'nnz sk':>7} {'nnz ours':>8} {'ours s':>8} "
          f"{'sklearn s':>9} {'ratio':>6} {'cpu ratio':>9} {'F1':>6} {'rel.fro':>8} {'printed':>7} {'vs stored':>10}")
    with threadpool_limits(limits=1):
        for p in args.sizes:
            n = 5 * p
            rng = np.random.default_rng(p)
            X = rng.multivariate_normal(np.zeros(p), np.linalg.inv(sparse_precision(p, rng)), size=n)
            P_sk = peer(X, args.alpha)
            lam = matched_penalty(X, off_nnz(P_sk))
            t_ours, t_sk, c_ours, c_sk = np.inf, np.inf, np.inf, np.inf
            for _ in range(args.repeat):
                t0, c0 = time.perf_counter(), time.process_time()
                P_ours, printed = ours(X, lam)
                t_ours, c_ours = min(t_ours, time.perf_counter() - t0), min(c_ours, time.process_time() - c0)
                t0, c0 = time.perf_counter(), time.process_time()
                peer(X, args.alpha)
                t_sk, c_sk = min(t_sk, time.perf_counter() - t0), min(c_sk, time.process_time() - c0)
            rel = np.linalg.norm(P_ours - P_sk) / np.linalg.norm(P_sk)
            key = f"p{p}"
            saved[key] = P_ours
            saved[key + "_lam"] = lam
            drift = "-"
            if key in stored:
                ref = GraphQUIC(regularize_param=float(stored[key + "_lam"]))
                P_ref = quiet(lambda: ref.fit(X).precision_)[0]
                drift = f"{np.max(np.abs(P_ref - stored[key])) / np.max(np.abs(stored[key])):.1e}"
            print(f"{p:>4} {n:>5} {args.alpha:>6.3f} {lam:>9.4f} {off_nnz(P_sk):>7} {off_nnz(P_ours):>8} "
                  f"{t_ours:>8.3f} {t_sk:>9.3f} {t_sk / t_ours:>6.2f} {c_sk / c_ours:>9.2f} {support_f1(P_ours, P_sk):>6.3f} "
                  f"{rel:>8.3f} {len(printed.splitlines()):>7} {drift:>10}", flush=True)
    if args.save:
        np.savez(args.save, **saved)


if __name__ == "__main__":
    main()
