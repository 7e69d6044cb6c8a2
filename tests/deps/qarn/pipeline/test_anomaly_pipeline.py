import logging
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.covariance import EmpiricalCovariance
from sklearn.ensemble import IsolationForest
from sklearn.metrics import make_scorer
from tests.deps.qarn.pipeline.spark_probe import WhereFitted

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2 import HotellingT2
from velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
from velora_ts_libs.deps.qarn.anomaly_detection.generalized_anomaly_model import GeneralizedAnomalyModel
from velora_ts_libs.deps.qarn.pipeline import anomaly_pipeline as mod
from velora_ts_libs.deps.qarn.pipeline.anomaly_pipeline import AnomalyPipeline, custom_loss_func


def stages():
    return [[("iso", GeneralizedAnomalyModel(IsolationForest(random_state=0), predict_function="decision_function",
                                             score_sign=-1)),
             ("cov", GeneralizedAnomalyModel(EmpiricalCovariance(), predict_function="mahalanobis"))]]


def labelled(n_train, n_valid, seed=0):
    rng = np.random.default_rng(seed)
    train = pd.DataFrame(rng.normal(size=(n_train, 3)), columns=list("abc"))
    valid = pd.DataFrame(rng.normal(size=(n_valid, 3)), columns=list("abc"))
    y = np.zeros(n_valid)
    k = max(2, n_valid // 20)
    y[:k] = 1
    valid.iloc[:k] += (4 + np.arange(k))[:, None]  # anomalies of different strengths
    return train, valid, y


class Fixed:
    """An estimator whose scores are given: predict returns a copy of them (or the very array)."""

    def __init__(self, scores, same=False):
        self.scores = scores
        self.same = same
        self.fits = 0

    def fit(self, X, y=None):
        self.fits += 1
        return self

    def predict(self, X):
        return self.scores if self.same else np.array(self.scores, copy=True)


def with_scores(scores, **kwargs):
    ap = AnomalyPipeline(**kwargs)
    ap.set_best_estimator(Fixed(np.asarray(scores, dtype=float)))
    return ap


# ---- construction, string forms, thresholds store --------------------------------------------

def test_fresh_pipeline():
    ap = AnomalyPipeline()
    assert ap.cv is None and ap.scoring is None
    assert ap._AnomalyPipeline__anomaly_scorer_obj is None and ap._AnomalyPipeline__best_thresholds is None
    assert not hasattr(ap, "execution_model")
    assert ap.get_params() == {"adaptivecontamination_threshold": 0.05, "anomaly_threshold_method": "default",
                               "contamination": 0.05, "medianabsolutedev_threshold": 2.5, "qfunction_threshold": 0.95,
                               "std_threshold": 2.0}
    text = str(ap)
    assert text.startswith(f"AnomalyPipeline(Pipeline Id={ap.pipeline_id}, Stages=[], Id Column=None")
    assert text.endswith(", Best Thresholds=None)")
    assert repr(ap).startswith(f"{type(ap)}({{") and repr(ap).endswith("})")


@pytest.mark.parametrize("value,ok", [
    (None, True), (np.array([0.5]), True), (np.array([1, 2]), True), (np.array([True]), True),
    (np.array([]), False), (np.array([[1.0]]), False), (np.array(["a"]), False), ([1.0], False),
])
def test_threshold_store(value, ok):
    ap = AnomalyPipeline()
    ap.set_best_thresholds(np.array([9.0]))
    if ok:
        ap.set_best_thresholds(value)
        assert ap.get_best_thresholds() is value
    else:
        with pytest.raises(TypeError, match="best_threshold should be None or numpy.ndarray of int/float"):
            ap.set_best_thresholds(value)
        assert ap.get_best_thresholds()[0] == 9.0


def test_scoring_set_up():
    ap = AnomalyPipeline()
    ap.set_scoring(scoring_metric="anomaly_acc", scoring_topk_param=2)
    ev = ap._AnomalyPipeline__anomaly_scorer_obj
    assert isinstance(ev, AnomalyScoreEvaluator)
    assert (ev.scoring_method, ev.scoring_metric, ev.scoring_topk_param, ev.score_validation) == (
        "average", "anomaly_acc", 2, 0.5)
    assert ap.scoring._score_func is custom_loss_func and ap.scoring._sign == 1
    ap.set_scoring("f1")
    assert ap.scoring == "f1" and ap._AnomalyPipeline__anomaly_scorer_obj is None
    assert custom_loss_func(np.array([0, 0, 1]), np.array([0.1, 0.2, 0.9])) == 1.0


# ---- execute: checks ---------------------------------------------------------------------

def test_unsupervised_needs_spark_types():
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    with pytest.warns(UserWarning, match="random_state argument not set, setting it to 42."):
        with pytest.raises(Exception, match="^training of unsupervised model is not supported for "
                                            "single_node_complete_search$"):
            ap.execute(pd.DataFrame(np.zeros((5, 2))), None, None)
    assert ap.execution_model == "un-supervised"


@pytest.mark.parametrize("validy,message", [
    (None, "validy must have some samples from positive and negative classes"),
    (np.array([0, 1, 2]), "validy must have some samples from positive and negative classes"),
    (np.array([1, 1]), "validy must have some samples from positive and negative classes"),
    (np.array([-1, 1]), "validy must have 0 and 1 class labels"),
])
def test_validation_labels_are_checked(validy, message):
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    ap.set_best_thresholds(np.array([1.0]))
    train, valid, _ = labelled(20, 3)
    with pytest.raises(Exception, match=message):
        ap.execute(train, valid, validy, random_state=0)
    assert ap.get_best_thresholds() is None and ap.cv is None and ap.scoring is None
    assert ap.execution_model == "semi-supervised"


@pytest.mark.parametrize("validy", [np.array([0.0, 1.0, 0.0]), np.array([False, True, False])])
def test_float_and_bool_labels_pass(validy):
    AnomalyPipeline()._check_validation_label(validy)


def test_anomaly_table_and_split_labels():
    ap = AnomalyPipeline()
    train, valid, y = labelled(4, 3)
    db = ap._get_anomaly_db(train, valid, y, None)
    assert ap.label_column == "qarn_anomaly_label"
    assert db["qarn_anomaly_label"].tolist() == [0.0] * 4 + list(y) and list(db.index) == [0, 1, 2, 3, 0, 1, 2]
    train["lab"] = 7.0
    valid["lab"] = 7.0
    db = ap._get_anomaly_db(train, valid, y, "lab")
    assert list(db.columns)[-1] == "lab" and db["lab"].tolist() == [0.0] * 4 + list(y)
    with pytest.raises(ValueError, match="The number of classes has to be greater than one; got 1 class"):
        ap._get_anomaly_db(train, valid, np.ones(3), None)
    assert AnomalyPipeline._get_anomaly_db_label(2, 3) == [-1.0, -1.0, 1.0, 1.0, 1.0]
    ap._set_train_validation_cv([-1.0, -1.0, 1.0])
    (tr, te), = ap.cv
    assert tr.tolist() == [0, 1] and te.tolist() == [2]


# ---- the labelled search ------------------------------------------------------------------------

def run_labelled(ap, n_train, n_valid, seed=0, **kw):
    train, valid, y = labelled(n_train, n_valid, seed)
    ap.execute(train, valid, y, n_jobs=1, random_state=0, **kw)
    return train, valid, y


def test_labelled_search_twice_on_other_sizes(caplog):
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    caplog.set_level(logging.INFO, logger=mod.LOGGER.name)
    train, valid, y = run_labelled(ap, 120, 40)
    assert "Running semi-supervised Anomaly Model" in caplog.text
    assert ap.best_score == 1.0 and ap.get_best_thresholds().shape == (1,)
    (tr, te), = ap.cv
    assert (len(tr), len(te)) == (120, 40)
    labels = ap.predict(valid)
    # the search's best score 1.0 is a perfect separation, and predict labels the rows alike
    assert labels.shape == (40, 1) and labels[:, 0].tolist() == np.where(y == 1, -1, 1).tolist()
    # the second run on other sizes builds its own split and evaluator
    run_labelled(ap, 60, 30, seed=1)
    (tr, te), = ap.cv
    assert (len(tr), len(te)) == (60, 30)
    assert ap.get_best_thresholds() is not None


def test_planted_anomalies_on_the_threshold_are_flagged():
    # the evaluator flags score >= its best threshold, the weakest anomaly's score; the
    # pipeline's threshold flags the same rows under predict's score > threshold
    ap = AnomalyPipeline()
    ap.set_stages([[("cov", GeneralizedAnomalyModel(EmpiricalCovariance(), predict_function="mahalanobis"))]])
    train, valid, y = labelled(120, 40)
    ap.execute(train, valid, y, n_jobs=1, random_state=0)
    scores = ap.predict_proba(valid)
    evaluator = ap._AnomalyPipeline__anomaly_scorer_obj
    assert ap.best_score == 1.0 and evaluator.best_thresholds[0] == scores[y == 1].min()
    assert ap.predict(valid)[:, 0].tolist() == np.where(y == 1, -1, 1).tolist()
    assert ap.get_best_thresholds()[0] == np.nextafter(scores[y == 1].min(), -np.inf)
    # a threshold the caller sets keeps its meaning: a score equal to it is normal
    ap.set_best_thresholds(np.array([scores[y == 1].min()]))
    assert (ap.predict(valid)[y == 1, 0] == -1).sum() == 1


def label_detectors():
    from velora_ts_libs.deps.qarn.anomaly_detection import algorithms as alg
    return [("eif", alg.ExtendedIsolationForest(n_estimators=10, random_state=0)),
            ("gmm", alg.GMMOutlier(random_state=0)),
            ("bgmm", alg.BayesianGMMOutlier(random_state=0)),
            ("mcd", alg.MinCovDet(random_state=0)),
            ("rpf", alg.RandomPartitionForest(n_estimators=10, random_state=0)),
            ("nsa", alg.NSA(n_estimators=10, random_state=0)),
            ("ens", alg.AnomalyEnsembler(random_state=0))]


def test_detectors_whose_predict_gives_labels_are_not_ranked(caplog):
    # their predict gives +1/-1; ranked as scores each would reach 0.0 and flag every row
    ap = AnomalyPipeline()
    ap.set_stages([label_detectors() + stages()[0][1:]])
    run_labelled(ap, 120, 40)
    assert ap.best_estimator.steps[-1][0] == "cov" and ap.best_score == 1.0
    for name, _ in label_detectors():
        assert (f"every fit of path {name} failed; its score is NaN. First error: "
                "Exception: Seems like anomaly score is label not a real value") in caplog.text


@pytest.mark.parametrize("detectors,reason", [
    (lambda: label_detectors()[2:4], "Exception: Seems like anomaly score is label not a real value"),
    # one T-squared value for the whole block of validation rows, no score per row
    (lambda: [("t2", HotellingT2())], "ValueError: anomaly scores must hold one score per validation row; "
                                      "the detector's predict gave a single value for the whole block"),
])
def test_a_search_whose_every_path_fails_says_why(detectors, reason):
    ap = AnomalyPipeline()
    ap.set_stages([detectors()])
    with warnings.catch_warnings():
        warnings.simplefilter("error", FutureWarning)  # T2 answers scikit-learn's fitted check
        with pytest.raises(RuntimeError, match="paths of the search failed") as caught:
            run_labelled(ap, 60, 20)
    assert str(caught.value).endswith(reason)
    assert ap.best_estimator is None and ap.get_best_thresholds() is None


@pytest.mark.parametrize("predictions,error,message", [
    (np.array([1, -1, 1, 1]), Exception, "Seems like anomaly score is label not a real value"),
    (np.array([[0.0], [1.0], [0.0], [0.0]]), Exception, "Seems like anomaly score is label not a real value"),
    (np.float64(3.5), ValueError, "one score per validation row"),
    (None, ValueError, "gave no anomaly scores"),
])
def test_scores_the_search_cannot_rank(predictions, error, message):
    with pytest.raises(error, match=message):
        custom_loss_func(np.array([0, 1, 0, 0]), predictions)
    assert custom_loss_func(np.array([0, 1, 0, 0]), np.array([0.1, 0.9, 0.2, 0.3])) == 1.0


def test_labelled_search_keeps_what_the_caller_set():
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    ap.set_scoring(scoring_metric="anomaly_acc")
    caller_scorer = ap.scoring
    run_labelled(ap, 80, 20)
    caller_cv = [(np.arange(60), np.arange(60, 80))]
    ap.set_cross_validation(caller_cv)
    with pytest.raises(Exception):  # the caller's folds do not fit a table of other size
        run_labelled(ap, 40, 10)
    assert ap.cv is caller_cv and ap.scoring is caller_scorer


def test_labelled_search_passes_the_time_budget():
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    with pytest.raises(ValueError, match="total_execution_time=1 is less than the max_eval_time_minute=2"):
        run_labelled(ap, 40, 10, total_execution_time=1, max_eval_time_minute=2)


def test_named_scorer_gives_no_thresholds(caplog):
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    ap.set_scoring("neg_mean_squared_error")
    run_labelled(ap, 60, 20)
    assert ap.get_best_thresholds() is None
    assert "Please set threshold using set_best_thresholds() before calling predict()." in caplog.text
    with pytest.raises(Exception, match="No thresholds set."):
        ap.predict(labelled(60, 20)[1])


def test_roc_auc_metric_ends_after_the_refit():
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    ap.set_scoring(scoring_metric="roc_auc")
    with pytest.raises(Exception, match="Not Applicable for roc_auc."):
        run_labelled(ap, 60, 20)
    assert ap.best_estimator is not None and ap.get_best_thresholds() is None


def test_fitted_pipeline_labels_alike_in_a_fresh_process(tmp_path):
    ap = AnomalyPipeline()
    ap.set_stages(stages())
    _, valid, _ = run_labelled(ap, 100, 40)
    want = ap.predict(valid)
    (tmp_path / "ap.pkl").write_bytes(pickle.dumps(ap))
    valid.to_pickle(tmp_path / "valid.pkl")
    code = ("import pickle,sys,pandas as pd; ap=pickle.load(open(sys.argv[1],'rb'));"
            "print(ap.predict(pd.read_pickle(sys.argv[2])).ravel().tolist())")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "ap.pkl"), str(tmp_path / "valid.pkl")],
                         capture_output=True, text=True, check=True).stdout
    assert eval(out) == want.ravel().tolist()


def test_score_forms():
    ap = with_scores([0.1, 0.2, 0.9, 0.3])
    ap.set_best_thresholds(np.array([0.5]))
    ap.execution_model = "un-supervised"
    ap.scoring = "em_score"
    with pytest.raises(Exception, match="scoring should be string : https://"):
        ap.score(None, [1, 1, -1, 1])
    ap.scoring = "f1"
    assert ap.score(None, np.array([1, 1, -1, -1])) == pytest.approx(0.8)
    ap.best_estimator = None
    with pytest.raises(Exception, match="Either best_estimator is not set or scoring is not set"):
        ap.score(None, None)


# ---- threshold rules --------------------------------------------------------------------------

SCORES = np.array([0.1, 0.4, 0.2, 0.3, 0.25, 0.35, 0.15, 0.5, 2.0, 0.22])


@pytest.mark.parametrize("kwargs,expected", [
    ({}, SCORES.mean() + 2.0 * SCORES.std()),
    ({"anomaly_threshold_method": "std", "std_threshold": 1.0}, SCORES.mean() + SCORES.std()),
    ({"anomaly_threshold_method": "contamination", "contamination": 0.5}, np.median(SCORES)),
    ({"anomaly_threshold_method": "contamination"}, np.percentile(SCORES, 95)),
    ({"anomaly_threshold_method": "qfunction", "qfunction_threshold": 0.5}, SCORES.mean()),
    ({"anomaly_threshold_method": "qfunction"}, SCORES.mean() + 1.6448536 * SCORES.std()),
    ({"anomaly_threshold_method": "qfunction", "qfunction_threshold": 0.01}, SCORES.mean() - 2.3263479 * SCORES.std()),
    ({"anomaly_threshold_method": "medianabsolutedev"},
     np.median(SCORES) + 2.5 * stats.median_abs_deviation(SCORES) / 0.6745),
    ({"anomaly_threshold_method": "medianabsolutedev", "medianabsolutedev_threshold": 0}, 0),
    ({"anomaly_threshold_method": "adaptivecontamination", "adaptivecontamination_threshold": 0.05}, 2.0),
    ({"anomaly_threshold_method": "adaptivecontamination", "adaptivecontamination_threshold": 0.5}, 0.5),
])
def test_threshold_rules(kwargs, expected):
    ap = with_scores(SCORES, **kwargs)
    ap._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert ap.get_best_thresholds()[0] == pytest.approx(expected, rel=1e-6)
    assert ap.best_estimator.fits == 1


def test_robust_statistics_and_two_columns():
    two = np.column_stack([SCORES, SCORES * 10])
    ap = with_scores(two, anomaly_threshold_method="medianabsolutedev")
    ap._generate_anomaly_threshold_for_unsupervised_modeling(None)
    m = np.median(two, axis=0)
    mad = stats.median_abs_deviation(two, axis=0)
    assert ap.train_median == m.tolist() and ap.train_mad == pytest.approx(mad.tolist())
    assert ap.get_best_thresholds().tolist() == pytest.approx((m + 2.5 * mad / 0.6745).tolist())
    assert ap.predict(None)[8].tolist() == [-1, -1]
    ap = with_scores(two)
    ap._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert ap.get_best_thresholds().shape == (2,)
    labels = ap.predict(None)
    assert labels.shape == (10, 2) and labels[8].tolist() == [-1, -1]


@pytest.mark.parametrize("kwargs,message", [
    ({"anomaly_threshold_method": "robustqfunction"}, "Wrong anomaly_threshold_method option"),
    ({"anomaly_threshold_method": "Default"}, "Wrong anomaly_threshold_method option"),
    ({"anomaly_threshold_method": None}, "Wrong anomaly_threshold_method option"),
    ({"anomaly_threshold_method": "contamination", "contamination": 0}, "between 0. to 0.5, excluding 0"),
    ({"anomaly_threshold_method": "adaptivecontamination", "adaptivecontamination_threshold": 0.6}, "between 0."),
    ({"std_threshold": 0}, "std_threshold"),
])
def test_refused_rules_train_nothing(kwargs, message):
    ap = with_scores(SCORES, **kwargs)
    ap.set_best_thresholds(np.array([7.0]))
    with pytest.raises(Exception, match=message):
        ap._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert ap.best_estimator.fits == 0 and ap.get_best_thresholds()[0] == 7.0


@pytest.mark.parametrize("q", [0, -0.5, 1, 1.5])
def test_qfunction_check_comes_after_the_statistics(q):
    ap = with_scores(SCORES, anomaly_threshold_method="qfunction", qfunction_threshold=q)
    with pytest.raises(ValueError, match="qfunction_threshold should be between 0 and 1"):
        ap._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert ap.train_mean == [SCORES.mean()] and ap.get_best_thresholds() is None


class Scaled:
    """Scores: the first column of X times k."""

    def __init__(self, k):
        self.k = k

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.asarray(X)[:, 0] * self.k


NORMAL_ROWS = pd.DataFrame(np.random.default_rng(0).standard_normal((1000, 2)))


@pytest.mark.parametrize("kwargs,share", [
    ({"anomaly_threshold_method": "medianabsolutedev"}, (0.002, 0.03)),   # median + 2.5 sigma
    ({"anomaly_threshold_method": "qfunction"}, (0.03, 0.07)),            # about 1 - 0.95
    ({"anomaly_threshold_method": "qfunction", "qfunction_threshold": 0.99}, (0.003, 0.02)),
    ({"anomaly_threshold_method": "default"}, (0.01, 0.04)),
    ({"anomaly_threshold_method": "contamination"}, (0.049, 0.051)),
    ({"anomaly_threshold_method": "adaptivecontamination"}, (0.0, 0.05)),
    ({"anomaly_threshold_method": "otsu"}, (0.3, 0.7)),  # a two-class split: a unimodal sample near its middle
])
def test_label_free_rules_flag_a_small_share_whatever_the_scale(kwargs, share):
    flagged = []
    for k in (0.01, 1.0, 100.0):
        ap = AnomalyPipeline(**kwargs)
        ap.best_estimator = Scaled(k)
        ap._generate_anomaly_threshold_for_unsupervised_modeling(NORMAL_ROWS)
        flagged.append(np.mean(ap.predict(NORMAL_ROWS) == -1))
    assert flagged == pytest.approx([flagged[1]] * 3, abs=0.002)
    assert share[0] <= flagged[1] <= share[1]


@pytest.mark.parametrize("scores,message", [
    (np.array([1.0, 2.0, 1.0, 2.0, 1.0, 2.0]), "Seems like anomaly score is label not a real value"),
    (np.array([1.0, 2.0, 3.0, 4.0, 5.0]), "Cannot Generate Statistics for single record, requiered atleast 6 records"),
])
def test_statistics_refuse_labels_and_few_rows(scores, message):
    with pytest.raises(Exception, match=message):
        with_scores(scores).generate_base_anomaly_score_statistics(None)
    with pytest.raises(Exception, match="best_estimator not found. Please execute the pipeline."):
        AnomalyPipeline().generate_base_anomaly_score_statistics(None)


# ---- Grubbs and Otsu against transcriptions -----------------------------------------------------------

def grubbs_reference(y, alpha, max_outliers):
    y = np.asarray(y, dtype=float)
    for _ in range(max_outliers):
        n = len(y)
        t = stats.t.ppf(1 - alpha / (2 * n), n - 2)
        gc = (n - 1) * np.sqrt(np.square(t)) / (np.sqrt(n) * np.sqrt(n - 2 + np.square(t)))
        with np.errstate(invalid="ignore", divide="ignore"):
            dev = np.abs(y - y.mean())
            g = dev.max() / y.std()
        if not g > gc:
            break
        y = np.delete(y, np.argmax(dev))
    return np.max(y)


@pytest.mark.parametrize("seed", range(8))
def test_grubbs_equals_the_loop(seed):
    rng = np.random.default_rng(seed)
    y = np.round(rng.normal(size=80), 1)
    y[rng.integers(0, 80, 4)] = [6.0, -5.0, 4.5, 7.5]
    ap = AnomalyPipeline()
    assert ap._get_anomaly_threshold_based_on_grubbs(y, 0.05, 20) == grubbs_reference(y, 0.05, 20)
    assert ap._get_anomaly_threshold_based_on_grubbs(y, 0.05, 0) == y.max()
    assert ap._get_anomaly_threshold_based_on_grubbs(np.full(10, 3.0), 0.05, 5) == 3.0
    G, pos = ap._grubbs_stat(y)
    assert pos == np.argmax(np.abs(y - y.mean())) and ap._check_G_values(G, 1.0) == bool(G > 1.0)


def test_grubbs_asks_a_method_of_one_size_per_round():
    class OneSize(AnomalyPipeline):
        def _calculate_critical_value(self, size, alpha):
            return 2.0 + 0 * np.sum(size)  # one number, whatever it is asked

    y = np.r_[np.zeros(30), [9.0, 8.0, 7.0]]
    y[:30] = np.linspace(-1, 1, 30)
    asked = []

    class Recorded(OneSize):
        def _calculate_critical_value(self, size, alpha):
            asked.append(size)
            return super()._calculate_critical_value(size, alpha)

    assert Recorded()._get_anomaly_threshold_based_on_grubbs(y, 0.05, 3) == 1.0
    assert [int(np.size(a)) for a in asked] == [3, 1, 1, 1] and asked[1:] == [33, 32, 31]


def otsu_reference(x, bins_num=256):
    counts, edges = np.histogram(x, bins=bins_num)
    mids = (edges[:-1] + edges[1:]) / 2.0
    w1 = np.cumsum(counts)
    w2 = np.cumsum(counts[::-1])[::-1]
    m1 = np.cumsum(counts * mids) / w1
    m2 = (np.cumsum((counts * mids)[::-1]) / w2[::-1])[::-1]
    v = w1[:-1] * w2[1:] * (m1[:-1] - m2[1:]) ** 2
    return mids[np.argmax(v)]


def test_otsu_equals_the_transcription_and_handles_constants():
    rng = np.random.default_rng(2)
    x = np.concatenate([rng.normal(0, 1, 500), rng.normal(6, 1, 100)])
    ap = AnomalyPipeline()
    assert ap._otsu_threshold(x) == otsu_reference(x)
    assert ap._otsu_threshold(x, is_normalized=True, bins_num=32) == otsu_reference(x, 32)
    assert ap._otsu_threshold(np.append(x, np.nan)) == otsu_reference(x)
    assert ap._otsu_threshold(np.full(20, 4.0)) == 4.0
    assert ap._otsu_threshold(x, bins_num=1) == (x.min() + x.max()) / 2  # one bin: its midpoint
    with pytest.raises(ValueError):  # a single edge makes no bin (the histogram once read past its end)
        ap._otsu_threshold(x, bins_num=[0.5])
    # a range beyond double's and bin counts beyond any array are numpy's errors
    with pytest.raises(ValueError, match="finite-sized bins"), np.errstate(over="ignore", invalid="ignore"):
        ap._otsu_threshold(np.array([-1e308, 0.0, 1e308, 5.0]), bins_num=4)
    with pytest.raises(ValueError, match="Maximum allowed size exceeded"):
        ap._otsu_threshold(x, bins_num=2 ** 70)
    ap = with_scores(np.full(20, 4.0), anomaly_threshold_method="otsu")
    ap._generate_anomaly_threshold_for_unsupervised_modeling(None)
    assert (ap.predict(None) == 1).all()  # a constant series flags nothing



def test_otsu_histogram_bins_every_value_as_numpy_does():
    # values on decimal grid points sit within an ulp of the bin edges numpy computes
    rng = np.random.default_rng(5)
    grid = np.round(rng.uniform(-1, 1, 2000), 1)
    heavy = np.concatenate([rng.standard_cauchy(3000), [1e6, -1e6]])
    ap = AnomalyPipeline()
    for x in (grid, heavy, np.arange(7.0), np.array([1.0, 2.0])):
        for bins in (2, 3, 10, 20, 256, 1000, np.int64(64)):
            assert ap._otsu_threshold(x, bins_num=bins) == otsu_reference(x, bins), (x[:3], bins)
        assert ap._otsu_threshold(x, bins_num="auto") == otsu_reference(x, "auto")
    assert ap._otsu_threshold(grid, bins_num=1) == np.histogram(grid, bins=1)[1].mean()
    with pytest.raises(ValueError):
        ap._otsu_threshold(np.array([0.0, np.inf, 1.0]))

# ---- labelling -----------------------------------------------------------------------------

def test_predict_labels_a_copy():
    scores = np.array([0.1, 0.5, 0.9, np.nan])
    ap = AnomalyPipeline()
    ap.set_best_estimator(Fixed(scores, same=True))
    with pytest.raises(Exception, match="No thresholds set."):
        ap.predict(None)
    ap.set_best_thresholds(np.array([0.5]))
    labels = ap.predict(None)
    assert np.array_equal(scores, [0.1, 0.5, 0.9, np.nan], equal_nan=True)  # untouched
    assert labels.shape == (4, 1) and labels.dtype.kind == "f"
    assert labels[:3, 0].tolist() == [1.0, 1.0, -1.0] and np.isnan(labels[3, 0])
    ap.set_best_estimator(Fixed(np.array([0.1, 0.9])))
    out = ap.predict(None, extra=1)
    assert out.dtype.kind == "i" and out.tolist() == [[1], [-1]]
    ap.set_best_estimator(Fixed(None))
    ap.best_estimator.predict = lambda X: pd.Series([0.2, 0.7])
    assert ap.predict(None).tolist() == [1, -1]
    assert ap.predict_proba(None).tolist() == [0.2, 0.7]
    ap.best_estimator.predict = lambda X: pd.DataFrame({"a": [0.2, 0.7], "b": [0.9, 0.1]})
    assert ap.predict(None).tolist() == [[1, -1], [-1, 1]]
    for call in (AnomalyPipeline().predict, AnomalyPipeline().predict_proba):
        with pytest.raises(Exception, match="Train the model first by calling execute/fit method."):
            call(None)


def test_stand_alone_rules():
    ap = AnomalyPipeline()
    x = np.append(SCORES, np.nan)
    assert ap._contamination_threshold(x) == np.nanpercentile(x, 95)
    assert ap._std_threshold(x) == pytest.approx(SCORES.mean() + SCORES.std())
    assert ap._qfunction_threshold(x, 0.5) == pytest.approx(SCORES.mean())
    assert ap._medianabsolutedev_threshold(x) == pytest.approx(
        np.median(SCORES) + 2.5 * stats.median_abs_deviation(SCORES) / 0.6745)
    assert ap._max_threshold(x) == pytest.approx(2.2)
    assert ap._max_threshold(-x) == pytest.approx(-0.1 * 0.9)  # above the largest score, also below 0
    assert ap._adaptive_contamination_threshold(x, 0.2) == grubbs_reference(SCORES, 0.05, 2)
    assert ap._conformal_anomaly_threshold(SCORES, prob=0.8) == 0.5  # rank ceil(11 * 0.8) = 9
    labels = ap._kmean_threshold(SCORES.reshape(-1, 1))
    assert set(labels) == {0, 1} and labels[8] != labels[0]


# The label-free anomaly search on a real local Spark (local[2]); skipped where pyspark is missing.

@pytest.fixture(scope="module")
def spark_workers_find_the_probe():
    spark = pytest.importorskip("pyspark")
    # Spark's Python workers start from the driver's environment.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    yield
    if spark.SparkContext._active_spark_context is not None:
        spark.SparkContext._active_spark_context.stop()


def series(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=list("abc"))
    X.iloc[-3:] += 6
    return X


def pipeline(tmp_path, **kwargs):
    ap = AnomalyPipeline(**kwargs)
    log = str(tmp_path / "fits.log")
    ap.set_stages([[("near", WhereFitted(log=log)), ("far", WhereFitted(log=log, spread=2.0))]])
    ap.set_environment_config({"SparkConf": {"master": "local[2]", "spark.ui.enabled": "false"}})
    return ap, log


@pytest.mark.heavy
@pytest.mark.parametrize("scoring", [None, "mv_score", "al_score"])
def test_label_free_search_fits_candidates_in_spark_tasks(spark_workers_find_the_probe, tmp_path, scoring):
    ap, log = pipeline(tmp_path, anomaly_threshold_method="contamination", contamination=0.05)
    if scoring:
        ap.set_scoring(scoring)
    X = series()
    ap.execute(X, None, None, exectype="spark_node_random_search", random_state=0, num_option_per_pipeline=1)
    assert ap.execution_model == "un-supervised"
    assert ap.scoring == (scoring or "em_score")
    places = [line.split()[0] for line in open(log)]
    assert "task" in places  # candidate fits ran inside Spark tasks
    assert np.isfinite(ap.best_score)
    if scoring:  # lower-is-better criteria come back negated, so the largest wins
        assert ap.best_score <= 0
    labels = ap.predict(X)
    assert labels.shape == (300, 1) and (labels[-3:] == -1).all()


@pytest.mark.heavy
def test_label_free_run_after_a_labelled_run(spark_workers_find_the_probe, tmp_path):
    ap, _ = pipeline(tmp_path)
    X = series(200)
    valid = series(60, seed=1)
    y = np.zeros(60)
    y[-3:] = 1
    ap.execute(X, valid, y, exectype="single_node_complete_search", random_state=0, n_jobs=1)
    assert ap.get_best_thresholds() is not None
    ap.execute(X, None, None, exectype="spark_node_complete_search", random_state=0)
    assert ap.scoring == "em_score" and ap._AnomalyPipeline__anomaly_scorer_obj is None
    assert ap.get_best_thresholds().shape == (1,)
