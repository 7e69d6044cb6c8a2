import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.metrics import average_precision_score, roc_auc_score

from velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator


# ---- a plain per-threshold transcription of the evaluation ------------------------------

def ref_rates(scores, labels, t):
    labels = labels.astype(int)
    P = scores >= t
    N = scores < t
    A = labels == 1
    R = labels == 0
    acc_anom = (P & A).sum() / A.sum() if A.sum() else 1.0
    acc_norm = (N & R).sum() / R.sum() if R.sum() else 1.0
    if not A.sum():
        overall = 1.0
    elif not P.sum():
        overall = 0.0
    else:
        overall = (P & A).sum() / P.sum()
    return float(acc_norm), float(acc_anom), float(overall)


def ref_score(scores, labels, method="average", metric="anomaly_f1", k=5, validation=0.5):
    scores = np.asarray(scores, dtype=float)
    if scores.ndim == 1:
        scores = scores[:, None]
    labels = np.asarray(labels, dtype=float)
    n, ncols = scores.shape
    out = {key: np.zeros(ncols) for key in ("f", "t", "roc", "pr", "acc", "tacc")}
    for c in range(ncols):
        lab = labels if labels.ndim == 1 else labels[:, c]
        frame = pd.concat([pd.DataFrame(scores[:, c]), pd.DataFrame(lab)], axis=1)
        vals = frame.replace([np.inf, -np.inf], np.nan).dropna().values
        if len(vals) / n < validation or len(vals) == 0:
            continue
        s, l = vals[:, 0], vals[:, 1]
        lo, hi = np.min(s), np.max(s)
        span = abs(hi - lo)
        lower, upper = lo - 0.001 * span, hi + 0.001 * span
        thr = np.concatenate([[lower], np.unique(s), [upper]])  # every distinct score, however many
        rates = np.array([ref_rates(s, l, t) for t in thr])
        an, aa, ov = rates[:, 0], rates[:, 1], rates[:, 2]
        with np.errstate(invalid="ignore", divide="ignore"):
            f = 2 * an * aa / (aa + an)
        if not np.all(np.isnan(f)):
            out["f"][c] = np.nanmax(f)
            out["t"][c] = thr[np.where(f == np.nanmax(f))[0][0]]
        out["acc"][c] = np.nanmax(ov)
        out["tacc"][c] = thr[np.where(ov == np.nanmax(ov))[0][0]]
        li = l.astype(int)
        both = set(np.unique(li)) == {0, 1}
        out["roc"][c] = roc_auc_score(li, s) if both else 1.0
        out["pr"][c] = average_precision_score(li, s) if both else 1.0
    chosen = {"anomaly_f1": out["f"], "anomaly_acc": out["acc"], "roc_auc": out["roc"], "pr_auc": out["pr"]}[metric]
    if method == "average":
        ret = np.nanmean(chosen)
    else:
        srt = np.sort(chosen)
        ret = np.nanmean(srt[len(srt) - k:]) if len(srt) > k else np.nanmean(srt)
    return out, ret


def check_against_reference(ev, scores, labels, **settings):
    got = ev.score(scores, labels)
    want, ret = ref_score(scores, labels, **settings)
    np.testing.assert_array_equal(ev.best_f_measures, want["f"])
    np.testing.assert_array_equal(ev.best_thresholds, want["t"])
    np.testing.assert_array_equal(ev.best_anomaly_acc, want["acc"])
    np.testing.assert_array_equal(ev.best_thresholds_anomaly_acc, want["tacc"])
    np.testing.assert_array_equal(ev.auc_roc, want["roc"])
    np.testing.assert_array_equal(ev.auc_pr, want["pr"])
    assert got == ret


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.mark.parametrize("distinct", [7, 300, 999, 1000, 5000])
def test_sweep_equals_per_threshold_transcription(rng, distinct):
    n = 3000
    scores = rng.integers(0, distinct, size=(n, 3)) / 7.0
    labels = (rng.random(n) < 0.05).astype(float)
    scores[labels == 1, 0] += 2.0  # column 0 separates the classes
    scores[rng.random(n) < 0.02, 1] = np.nan
    scores[:5, 2] = np.inf
    check_against_reference(AnomalyScoreEvaluator(), scores, labels)


def test_one_extreme_score_leaves_the_best_of_a_long_column():
    # 1,500 distinct scores that separate the labels, one normal row far out: the best
    # threshold is still the weakest anomaly's score, missing only the extreme row
    rng = np.random.default_rng(0)
    y = np.zeros(1500)
    y[:50] = 1
    s = rng.uniform(0, 1, 1500)
    s[:50] += 2
    s[100] = 1e10
    ev = AnomalyScoreEvaluator()
    assert ev.score(s, y) == pytest.approx(2 * (1449 / 1450) / (1 + 1449 / 1450))
    assert ev.best_thresholds[0] == s[:50].min()
    s[100] = 0.5  # without it: a perfect separation
    assert ev.score(s, y) == 1.0


LABELS = np.array([0, 1, 0, 1, 0, 0])
SCORES = np.array([[0.1, 0.7], [0.9, 0.2], [0.2, 0.3], [0.8, 0.6], [0.3, 0.1], [0.95, 0.4]])


@pytest.mark.parametrize("scores,labels", [
    (SCORES[:, 0], pd.DataFrame({"y": LABELS})),
    (SCORES[:, 0], pd.DataFrame(LABELS)),                                   # unnamed column
    (SCORES[:, 0], pd.DataFrame({"y": LABELS}, index=list("fedcba"))),      # other row labels
    (pd.Series(SCORES[:, 0], index=[5, 4, 3, 2, 1, 0]), pd.Series(LABELS, index=list("abcdef"))),
    (pd.DataFrame(SCORES[:, :1], index=list("uvwxyz")), pd.Series(LABELS)),
    (pd.DataFrame(SCORES, index=list("uvwxyz"), columns=["b", "a"]), pd.DataFrame({"a": LABELS, "b": LABELS})),
    (SCORES, pd.DataFrame(np.column_stack([LABELS, LABELS[::-1]]), index=list("uvwxyz"))),
])
@pytest.mark.parametrize("metric", ["roc_auc", "anomaly_f1"])
def test_frames_and_series_are_taken_by_position(scores, labels, metric):
    want = AnomalyScoreEvaluator(scoring_metric=metric)
    expected = want.score(np.asarray(scores), np.asarray(labels))
    ev = AnomalyScoreEvaluator(scoring_metric=metric)
    assert ev.score(scores, labels) == expected
    for name in ("best_f_measures", "best_thresholds", "auc_roc", "auc_pr"):
        np.testing.assert_array_equal(getattr(ev, name), getattr(want, name))


@pytest.mark.parametrize("metric", ["anomaly_f1", "anomaly_acc", "roc_auc", "pr_auc"])
@pytest.mark.parametrize("method,k", [("average", 5), ("topk", 1), ("topk", 2), ("topk", 9)])
def test_combinations_follow_the_transcription(rng, metric, method, k):
    scores = pd.DataFrame(rng.normal(size=(400, 4)))
    labels = (rng.random(400) < 0.1).astype(int)
    scores.iloc[labels == 1, 1] += 3
    ev = AnomalyScoreEvaluator(method, metric, k, 0.5)
    check_against_reference(ev, scores, labels, method=method, metric=metric, k=k)


def test_two_dimensional_labels_judge_their_own_column(rng):
    scores = rng.normal(size=(200, 2))
    labels = np.zeros((200, 2))
    labels[:10, 0] = 1
    labels[-10:, 1] = 1
    scores[:10, 0] += 5
    scores[-10:, 1] += 5
    check_against_reference(AnomalyScoreEvaluator(), scores, labels)
    assert np.all(AnomalyScoreEvaluator().score(scores, labels) == 1.0)


def test_constant_column_is_judged_at_its_value():
    ev = AnomalyScoreEvaluator()
    ev.score(np.full(6, 2.5), np.array([0, 0, 1, 0, 1, 0]))
    assert ev.best_f_measures[0] == 0.0
    assert ev.best_thresholds[0] == 2.5


def test_validity_share_and_skipped_columns():
    scores = np.array([[1.0, 0.3], [2.0, np.nan], [3.0, np.inf], [4.0, 0.8]])
    labels = np.array([0, 0, 1, 1])
    ev = AnomalyScoreEvaluator()
    ev.score(scores, labels)  # column 1 keeps exactly half of its rows: judged
    assert ev.auc_roc[1] == 1.0 and ev.best_f_measures[1] == 1.0
    scores[3, 1] = -np.inf
    ev.score(scores, labels)  # one usable row fewer: skipped
    assert [ev.best_f_measures[1], ev.best_thresholds[1], ev.auc_roc[1], ev.auc_pr[1]] == [0, 0, 0, 0]


def test_first_column_skipped_second_judged():
    scores = np.array([[np.nan, 0.1], [np.nan, 0.2], [np.nan, 0.9], [np.nan, 0.15], [np.nan, 0.3]])
    labels = np.array([0, 0, 1, 1, 0])
    avg = AnomalyScoreEvaluator().score(scores, labels)
    best = AnomalyScoreEvaluator().best_f_measures
    ev = AnomalyScoreEvaluator()
    ev.score(scores, labels)
    assert avg == ev.best_f_measures[1] / 2
    assert AnomalyScoreEvaluator("topk", "anomaly_f1", 1).score(scores, labels) == ev.best_f_measures[1]
    assert best is None


@pytest.mark.parametrize("labels,roc,acc_anom_is_one", [
    ([0, 0, 0, 0], 1.0, True),   # no anomaly
    ([1, 1, 1, 1], 1.0, False),  # no normal row
])
def test_single_class_columns(labels, roc, acc_anom_is_one):
    ev = AnomalyScoreEvaluator()
    ev.score(np.array([0.1, 0.4, 0.2, 0.3]), np.array(labels))
    assert ev.auc_roc[0] == roc and ev.auc_pr[0] == 1.0
    if not acc_anom_is_one:
        assert ev.best_f_measures[0] == 1.0
        assert ev.best_thresholds[0] == pytest.approx(0.1 - 0.0003)  # the lower bound


def test_labels_outside_zero_and_one_go_to_scikit_learn():
    ev = AnomalyScoreEvaluator()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ev.score(np.array([0.1, 0.4, 0.2, 0.3]), np.array([0, 1, 2, 0]))
    assert ev.auc_roc[0] == 1.0  # scikit-learn refuses three classes: 1
    ev.score(np.array([0.1, 0.5, 0.3]), np.array([1, 2, 2]))
    assert ev.auc_roc[0] == roc_auc_score([1, 2, 2], [0.1, 0.5, 0.3])


def test_errors_and_fixed_results():
    assert AnomalyScoreEvaluator().score(None, np.array([1])) == 0
    assert AnomalyScoreEvaluator("Average").score(np.array([1.0, 2.0]), np.array([0, 1])) == 0
    assert AnomalyScoreEvaluator(scoring_metric="f1").score(np.array([1.0, 2.0]), np.array([0, 1])) == 0
    ev = AnomalyScoreEvaluator("topk", "anomaly_f1", 0)
    with pytest.raises(Exception, match="scoring_topk_param is not > 1"):
        ev.score(np.array([1.0, 2.0]), np.array([0, 1]))
    assert ev.best_f_measures is not None and ev.ret_score is None
    with pytest.raises(ZeroDivisionError):
        AnomalyScoreEvaluator().score(np.zeros((0, 2)), np.zeros(0))
    for metric, text in [("roc_auc", "Not Applicable for roc_auc."), ("pr_auc", "Not Applicable for pr_auc."),
                         ("other", "Unknown scoring metric.")]:
        with pytest.raises(Exception, match=text):
            AnomalyScoreEvaluator(scoring_metric=metric).get_best_thresholds()
    assert AnomalyScoreEvaluator().get_best_thresholds() is None
    assert AnomalyScoreEvaluator(scoring_metric="anomaly_acc").get_best_thresholds() is None
    every_nan = AnomalyScoreEvaluator("topk", "roc_auc", 2)
    assert every_nan.score(np.full((4, 2), np.nan), np.array([0, 1, 0, 1])) == 0.0


def test_ties_go_to_the_lowest_threshold():
    ev = AnomalyScoreEvaluator()
    ev.score(np.array([0.0, 1.0, 2.0, 3.0]), np.array([0, 0, 1, 1]))
    assert ev.best_thresholds[0] == 2.0 and ev.best_f_measures[0] == 1.0


def test_accuracy_for_threshold_and_average_return_score():
    ev = AnomalyScoreEvaluator()
    assert ev.compute_accuracy_for_threshold(np.array([1.0, 2.0, 3.0]), np.array([0, 1, 1]), 2.0) == (1.0, 1.0, 1.0)
    assert ev.compute_accuracy_for_threshold(np.array([1.0, 2.0, 3.0]), np.array([0, 0, 0]), 5) == (1.0, 1.0, 1.0)
    arr = np.array([0.2, np.nan, 0.9, 0.5])
    assert ev.get_average_return_score(arr, 2) == pytest.approx(0.9)  # the NaN sorts last and is ignored
    assert ev.get_average_return_score(arr, 9) == pytest.approx(np.nanmean(arr))
    assert np.isnan(arr[1]) and arr[0] == 0.2


def test_a_subclass_override_is_called_per_threshold():
    calls = []

    class Counting(AnomalyScoreEvaluator):
        def compute_accuracy_for_threshold(self, scores, test_data_label_col, threshold):
            calls.append(threshold)
            if threshold > 2.5:
                raise IndexError("dropped")
            return super().compute_accuracy_for_threshold(scores, test_data_label_col, threshold)

        def get_average_return_score(self, attribute_wise_score, topk_param):
            return 42.0

    ev = Counting("topk")
    assert ev.score(np.array([1.0, 2.0, 3.0]), np.array([0, 1, 1])) == 42.0
    assert len(calls) == 5  # two bounds and three distinct scores
    assert ev.best_thresholds[0] == 2.0


def test_pickles_with_results():
    ev = AnomalyScoreEvaluator("topk", "anomaly_acc", 3, 0.4)
    ev.score(np.array([0.1, 0.9, 0.2]), np.array([0, 1, 0]))
    back = pickle.loads(pickle.dumps(ev))
    assert back.scoring_method == "topk" and back.score_validation == 0.4
    np.testing.assert_array_equal(back.best_thresholds_anomaly_acc, ev.best_thresholds_anomaly_acc)
