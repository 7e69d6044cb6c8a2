"""Cross-validation of an imputer over masking folds against the plain scikit-learn loop.

cross_validate_impute(IterativeImputer(max_iter=5), 5,000 x 10, 10 ImputationKFold folds) with
n_jobs=1 and n_jobs=2, against `for masked, reference in cv.split(X): scorer(clone(est).fit(masked),
masked, reference)` on the same folds (scores checked equal first).  The process is pinned to 2
cores and BLAS runs on one thread per process, so "2 jobs" means 2 cores.  Also: the time to make
one fold of a 100,000 x 10 table.

Goals: n_jobs=1 <= 1.05x the loop, n_jobs=2 <= 0.65x, <= 0.2 s per fold of the large table.

Run:  PYTHONPATH=build/dev/site python bench/imputation_evaluation.py
"""
import os
import time
import warnings

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
from sklearn.base import clone  # noqa: E402
from sklearn.experimental import enable_iterative_imputer  # noqa: E402,F401
from sklearn.impute import IterativeImputer  # noqa: E402

from velora_ts_libs.deps.qarn.imputation.pipeline_utils import ImputationKFold, cross_validate_impute  # noqa: E402


def imputation_mse(estimator, masked, reference):
    return -float(np.mean((estimator.transform(masked) - reference) ** 2))


def table(rows, seed):
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(rows, 3))
    return latent @ rng.normal(size=(3, 10)) + 0.2 * rng.normal(size=(rows, 10))


def plain_loop(estimator, X, cv):
    return np.array([imputation_mse(clone(estimator).fit(masked), masked, reference)
                     for masked, reference in cv.split(X)])


def best_of(fn, repeat=3):
    best, out = np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    warnings.simplefilter("ignore")
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    X = table(5_000, 1)
    est = IterativeImputer(max_iter=5, random_state=0)
    cv = ImputationKFold(n_iteration=10, random_state=3)
    loop_t, loop_scores = best_of(lambda: plain_loop(est, X, cv))
    one_t, one = best_of(lambda: cross_validate_impute(est, X, scoring=imputation_mse, cv=cv, n_jobs=1))
    cross_validate_impute(est, X, scoring=imputation_mse, cv=cv, n_jobs=2)  # workers started outside the timing
    two_t, two = best_of(lambda: cross_validate_impute(est, X, scoring=imputation_mse, cv=cv, n_jobs=2))
    np.testing.assert_allclose(one["test_score"], loop_scores)
    np.testing.assert_allclose(two["test_score"], loop_scores)
    print("\n== cross_validate_impute vs a plain loop: 5,000 x 10, IterativeImputer(max_iter=5), 10 folds, 2 cores ==")
    print(f"{'side':<24} {'time s':>8} {'ratio':>7} {'goal':>7}")
    print(f"{'plain loop':<24} {loop_t:>8.3f} {1:>7.3f}")
    print(f"{'cross_validate n_jobs=1':<24} {one_t:>8.3f} {one_t / loop_t:>7.3f} {'<=1.05':>7}")
    print(f"{'cross_validate n_jobs=2':<24} {two_t:>8.3f} {two_t / loop_t:>7.3f} {'<=0.65':>7}")

    big = table(100_000, 2)
    splitter = ImputationKFold(n_iteration=5, random_state=0)
    t0 = time.perf_counter()
    folds = sum(1 for _ in splitter.split(big))
    per_fold = (time.perf_counter() - t0) / folds
    print(f"\nfolds of a 100,000 x 10 table: {per_fold:.3f} s per fold (goal <= 0.2)")


if __name__ == "__main__":
    main()
