"""Side-by-side timings of anomaly-score evaluation.

1. Label-free criteria: Excess-Mass and Mass-Volume of a detector on 10,000 x 5 held-out rows with
   100,000 uniform points, against a numpy/scikit-learn transcription of the same criterion under the
   same seed of numpy's global generator. The detector caches its scores, so the criterion itself is
   timed (the uniform draw is part of both). Goal: equal values, 10x faster each.
2. Labelled evaluation: AnomalyScoreEvaluator on 10 score columns of 10^6 rows (500 distinct scores,
   1 % anomalies) against scikit-learn's roc_curve, precision_recall_curve, roc_auc_score and
   average_precision_score per column (best harmonic mean of the two rates read off the ROC curve).
   Goal: equal values, faster.
3. Long columns: the same on 3 columns of 10^6 rows of continuous scores (about 10^6 distinct values
   each, 1 % anomalies that the scores separate), with one normal row scored 1e10 per column. The
   best harmonic mean is read off scikit-learn's full ROC curve (every distinct score a threshold),
   so it is the exhaustive best. Goal: the same best values, faster.

Run:  PYTHONPATH=build/dev/site python bench/anomaly_evaluation.py [--quick]
"""
import argparse

import numpy as np
from sklearn.metrics import (
    auc,
    average_precision_score,
    precision_recall_curve,
    roc_auc_score,
    roc_curve,
)

from velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
from velora_ts_libs.deps.qarn.anomaly_detection.unsupervised_anomaly_score_evaluation import (
    EM_score_parameter,
    MV_score_parameter,
)

from _timing import timed


# ---- 1. label-free criteria ------------------------------------------------------------------

class CachedScores:
    """Distance from the centre of the held-out rows, computed once per input shape."""

    def __init__(self, center):
        self.center = center
        self.cache = {}

    def predict(self, X):
        key = (X.shape, float(X[0, 0]), float(X[-1, -1]))
        if key not in self.cache:
            self.cache[key] = np.round(np.linalg.norm(X - self.center, axis=1), 3)
        return self.cache[key]


def em_transcription(clf, X, lim_inf, lim_sup, n_features, n_generated, t_max):
    volume_support = (lim_sup - lim_inf).prod()
    t = np.arange(0, 100 / volume_support, 0.01 / volume_support)
    X_unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X = clf.predict(X)
    s_unif = clf.predict(X_unif)
    EM_t = np.zeros(t.shape[0])
    n_samples = s_X.shape[0]
    EM_t[0] = 1.0
    for u in np.unique(s_X):
        EM_t = np.maximum(EM_t, 1.0 / n_samples * (s_X > u).sum() - t * (s_unif > u).sum() / n_generated * volume_support)
    amax = np.argmax(EM_t <= t_max) + 1
    if amax == 1:
        amax = -1
    return auc(t[:amax], EM_t[:amax])


def mv_transcription(clf, X, lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max):
    axis_alpha = np.arange(alpha_min, alpha_max, 0.0001)
    volume_support = (lim_sup - lim_inf).prod()
    X_unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X = clf.predict(X)
    s_unif = clf.predict(X_unif)
    n_samples = s_X.shape[0]
    s_X_argsort = s_X.argsort()
    mass, cpt, u = 0, 0, s_X[s_X_argsort[-1]]
    mv = np.zeros(axis_alpha.shape[0])
    for i in range(axis_alpha.shape[0]):
        while mass < axis_alpha[i]:
            cpt += 1
            u = s_X[s_X_argsort[-cpt]]
            mass = 1.0 / n_samples * cpt
        mv[i] = float((s_unif >= u).sum()) / n_generated * volume_support
    return auc(axis_alpha, mv)


def bench_unsupervised(n, n_generated):
    print(f"\n== label-free criteria: {n} x 5 held-out rows, {n_generated} uniform points, cached scores ==")
    print(f"{'criterion':<10} {'velora s':>9} {'numpy s':>9} {'ratio':>7} {'equal':>6} {'peak MiB ours/numpy':>20}")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(n, 5))
    lo, hi = X.min(axis=0), X.max(axis=0)
    clf = CachedScores(X.mean(axis=0))
    cases = [
        ("EM", EM_score_parameter(lo, hi, 5, n_generated, 0.9),
         lambda: em_transcription(clf, X, lo, hi, 5, n_generated, 0.9)),
        ("MV", MV_score_parameter(lo, hi, 5, n_generated, 0.9, 0.999),
         lambda: mv_transcription(clf, X, lo, hi, 5, n_generated, 0.9, 0.999)),
    ]
    for name, ours, theirs in cases:
        def run_ours():
            np.random.seed(7)
            return ours(clf, X)

        def run_theirs():
            np.random.seed(7)
            return theirs()

        run_ours(), run_theirs()  # fill the score cache for both draws
        t_ours, v_ours, p_ours = timed(run_ours)
        t_ref, v_ref, p_ref = timed(run_theirs, repeat=1)
        print(f"{name:<10} {t_ours:9.4f} {t_ref:9.4f} {t_ref / t_ours:6.1f}x {str(v_ours == v_ref):>6} "
              f"{p_ours:9.1f}/{p_ref:.1f}")


# ---- 2. labelled evaluation ------------------------------------------------------------------

def sklearn_evaluation(scores, labels):
    """Per column: the ROC and PR curves, ROC-AUC, average precision and the best harmonic mean of
    the true-positive and true-negative rates over the thresholds of the ROC curve."""
    out = []
    for c in range(scores.shape[1]):
        s = scores[:, c]
        fpr, tpr, _ = roc_curve(labels, s, drop_intermediate=False)
        precision_recall_curve(labels, s)
        tnr = 1 - fpr
        with np.errstate(invalid="ignore"):
            f = 2 * tnr * tpr / (tpr + tnr)
        out.append((np.nanmax(f), roc_auc_score(labels, s), average_precision_score(labels, s)))
    return np.array(out)


def compare_with_sklearn(scores, labels):
    """Times the evaluator and the scikit-learn reading of the same columns, checks they agree and
    prints one row: times, ratio, equal AUCs, equal best harmonic means (the smallest over the
    columns, ours and the exhaustive one) and peak memory."""
    ev = AnomalyScoreEvaluator()
    t_ours, _, p_ours = timed(lambda: ev.score(scores, labels), repeat=2)
    t_ref, ref, p_ref = timed(lambda: sklearn_evaluation(scores, labels), repeat=1)
    same_auc = np.array_equal(ev.auc_roc, ref[:, 1]) and np.array_equal(ev.auc_pr, ref[:, 2])
    close_f = np.allclose(ev.best_f_measures, ref[:, 0], rtol=1e-12, atol=0)
    print(f"{'':<10} {'velora s':>9} {'sklearn s':>10} {'ratio':>7} {'AUCs equal':>11} {'best F equal':>13} "
          f"{'best F ours':>12} {'exhaustive':>11} {'peak MiB ours/sklearn':>22}")
    print(f"{'evaluator':<10} {t_ours:9.3f} {t_ref:10.3f} {t_ref / t_ours:6.1f}x {str(same_auc):>11} "
          f"{str(close_f):>13} {ev.best_f_measures.min():12.6f} {ref[:, 0].min():11.6f} "
          f"{p_ours:10.1f}/{p_ref:.1f}")


def bench_labelled(rows, cols):
    print(f"\n== labelled evaluation: {cols} columns x {rows} rows, 500 distinct scores, 1 % anomalies ==")
    rng = np.random.default_rng(1)
    labels = (rng.random(rows) < 0.01).astype(int)
    scores = rng.integers(0, 500, size=(rows, cols)).astype(float)
    scores[labels == 1] += rng.integers(0, 250, size=(labels.sum(), cols))
    scores = np.minimum(scores, 499) / 10
    compare_with_sklearn(scores, labels)


def bench_long_columns(rows, cols):
    print(f"\n== long columns: {cols} columns x {rows} rows of distinct scores, 1 % anomalies, one score 1e10 ==")
    rng = np.random.default_rng(2)
    labels = (rng.random(rows) < 0.01).astype(int)
    scores = rng.random((rows, cols))
    scores[labels == 1] += 1.0  # the classes separate
    scores[np.flatnonzero(labels == 0)[:1]] = 1e10  # one extreme normal row
    compare_with_sklearn(scores, labels)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="smaller data")
    args = parser.parse_args()
    if args.quick:
        bench_unsupervised(2000, 20000)
        bench_labelled(100_000, 3)
        bench_long_columns(100_000, 3)
    else:
        bench_unsupervised(10_000, 100_000)
        bench_labelled(1_000_000, 10)
        bench_long_columns(1_000_000, 3)
