"""Benchmark of MMPC causal discovery against a plain numpy/statsmodels transcription.

Data: sparse stable VAR(1) series, every variable driven by its own past and by two other
variables (random signs and sizes), N = 20, T = 2000 and N = 50, T = 1000.
Compared, in this process (each run in a forked child, so its peak RSS is its own):
  * MMPC().fit(frame, beta=0.01) of velora_ts_libs;
  * the same MMPC-p method written plainly: phase 1 and phase 2 in Python, every test building its
    lagged design frame with pandas, shuffling it, and taking the partial correlation from the
    residuals of two statsmodels OLS fits, with a Student-t p-value from scipy.
Reported: wall time, tests per second, whether the two adjacency matrices are identical,
precision and recall of the edges against the true graph, peak RSS.

Run:  PYTHONPATH=build/dev/site python bench/causal_mmpc.py [--sizes 20x2000 50x1000] [--beta 0.01]
"""
import argparse
import itertools as it
import multiprocessing as mp
import resource
import time

import numpy as np
import pandas as pd
import statsmodels.api as sm
from scipy import stats

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.MMPC import MMPC


def sparse_var1(N, T, seed=0):
    """X_t = A X_{t-1} + e_t with two parents per variable besides itself; spectral radius 0.8."""
    rng = np.random.default_rng(seed)
    A = np.diag(rng.uniform(0.2, 0.4, N))
    truth = np.zeros((N, N), dtype=int)
    for i in range(N):
        parents = rng.choice([j for j in range(N) if j != i], size=2, replace=False)
        A[i, parents] = rng.choice([-1, 1], size=2) * rng.uniform(0.4, 0.6, size=2)
        truth[i, parents] = 1
    A *= 0.8 / max(abs(np.linalg.eigvals(A)))
    X = np.zeros((T + 100, N))
    e = rng.normal(size=X.shape)
    for t in range(1, len(X)):
        X[t] = A @ X[t - 1] + e[t]
    return pd.DataFrame(X[100:]), truth


# ---- the plain transcription ---------------------------------------------------------------------

class PlainMMPC:
    """MMPC-p as a data scientist would write it with pandas and statsmodels."""

    def __init__(self, data, alpha=0.2, K=2, tau=1, seed=0):
        self.data, self.alpha, self.K, self.tau, self.seed = data, alpha, K, tau, seed
        self.tests = 0

    def pvalue(self, x, y, z):
        T, L = self.data.shape[0], self.tau
        cols = [self.data[0:T - L, x], self.data[L:T, y]] + [self.data[L - s:T - s, y] for s in range(1, L + 1)]
        for c in z:
            cols += [self.data[L - s:T - s, c] for s in range(1, L + 1)]
        design = np.column_stack(cols)
        np.random.shuffle(design)
        frame = pd.DataFrame(design, columns=[str(i) for i in range(design.shape[1])])
        cond = sm.add_constant(frame[[str(i) for i in range(2, design.shape[1])]])
        rx = sm.OLS(frame["0"], cond).fit().resid
        ry = sm.OLS(frame["1"], cond).fit().resid
        r = float(np.clip(np.corrcoef(rx, ry)[0, 1], -1, 1))
        df = len(frame) - 2 - (design.shape[1] - 2)
        self.tests += 1
        return 2 * stats.t.sf(abs(r) * np.sqrt(df / (1 - r * r)), df)

    def assoc(self, x, y, z):
        return self.alpha - min(self.alpha, self.pvalue(x, y, z))

    def minassoc(self, var, target, cpc, minassocs, last):
        if not cpc:
            return self.assoc(var, target, [])
        m = min(self.alpha, minassocs[var])
        for size in range(len(cpc), max(-1, len(cpc) - self.K - 1), -1):
            if m == 0.0:
                return m
            for S in it.combinations(cpc, size):
                if last in S:
                    m = min(m, self.assoc(var, target, list(S)))
        return m

    def parents(self, target):
        np.random.seed(self.seed)
        np.random.shuffle(np.arange(self.data.shape[0] - 2 * self.tau))
        nodes = [v for v in range(self.data.shape[1]) if v != target]
        cpc, minassocs, last = [], {n: self.alpha for n in nodes}, None
        while True:
            best, best_node = 0, None
            for n in nodes:
                if n in cpc:
                    continue
                minassocs[n] = self.minassoc(n, target, cpc, minassocs, last)
                if minassocs[n] > best:
                    best, best_node = minassocs[n], n
            if best_node is None:
                break
            cpc.append(best_node)
            last = best_node
        pvalues = {}
        for _ in range(len(cpc)):
            var = cpc.pop(0)
            top = 0.0
            for size in range(len(cpc), -1, -1):
                if top == 1.0:
                    break
                for S in it.combinations(cpc, size):
                    top = max(top, self.pvalue(var, target, list(S)))
            if top != 1:
                pvalues[var] = top
                cpc.append(var)
        return pvalues

    def fit(self, beta):
        N = self.data.shape[1]
        A = np.zeros((N, N), dtype=int)
        for target in range(N):
            for parent, p in self.parents(target).items():
                if p <= beta:
                    A[target, parent] = 1
        return A


# ---- measurement ---------------------------------------------------------------------------------

def ours(frame, beta):
    return MMPC().fit(frame, beta=beta).A_pred, None


def plain(frame, beta):
    ref = PlainMMPC(frame.to_numpy().astype(float))
    return ref.fit(beta), ref.tests


def _child(conn, fn, frame, beta):
    t0 = time.perf_counter()
    A, tests = fn(frame, beta)
    seconds = time.perf_counter() - t0
    conn.send((A, tests, seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))


def measure(fn, frame, beta):
    parent, child = mp.Pipe()
    proc = mp.get_context("fork").Process(target=_child, args=(child, fn, frame, beta))
    proc.start()
    result = parent.recv()
    proc.join()
    return result


def precision_recall(A, truth):
    tp = int(np.sum((A == 1) & (truth == 1)))
    return tp / max(1, int(A.sum())), tp / int(truth.sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", nargs="+", default=["20x2000", "50x1000"])
    ap.add_argument("--beta", type=float, default=0.01)
    args = ap.parse_args()
    rows = []
    for size in args.sizes:
        N, T = map(int, size.split("x"))
        frame, truth = sparse_var1(N, T)
        A_ours, _, t_ours, rss_ours = measure(ours, frame, args.beta)
        A_ref, tests, t_ref, rss_ref = measure(plain, frame, args.beta)
        p_o, r_o = precision_recall(A_ours, truth)
        p_r, r_r = precision_recall(A_ref, truth)
        rows.append((f"N={N} T={T}", tests, t_ours, t_ref, tests / t_ours, tests / t_ref, t_ref / t_ours,
                     np.array_equal(A_ours, A_ref), p_o, r_o, p_r, r_r, rss_ours, rss_ref))
    print(f"MMPC (beta={args.beta}) against the numpy/statsmodels transcription")
    print("| case | tests | ours s | plain s | ours tests/s | plain tests/s | speed-up | same A_pred "
          "| precision ours/plain | recall ours/plain | peak RSS MB ours/plain |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        print(f"| {r[0]} | {r[1]} | {r[2]:.3f} | {r[3]:.1f} | {r[4]:,.0f} | {r[5]:,.0f} | {r[6]:.0f}x | {r[7]} "
              f"| {r[8]:.2f}/{r[10]:.2f} | {r[9]:.2f}/{r[11]:.2f} | {r[12]:.0f}/{r[13]:.0f} |")


if __name__ == "__main__":
    main()
