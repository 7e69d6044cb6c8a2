import numpy as np
import pandas as pd
import pytest
from sklearn.ensemble import IsolationForest
from sklearn.metrics import auc
from sklearn.model_selection import KFold

from velora_ts_libs.deps.qarn.anomaly_detection import unsupervised_anomaly_score_evaluation as mod
from velora_ts_libs.deps.qarn.anomaly_detection.unsupervised_anomaly_score_evaluation import (
    AL_score_parameter,
    EM_score_parameter,
    MV_score_parameter,
    unsupervised_anomaly_cross_val_score,
)


# ---- numpy transcriptions of the three criteria -------------------------------------------

def em_ref(clf, x, lim_inf, lim_sup, n_features, n_generated, t_max):
    volume_support = (lim_sup - lim_inf).prod()
    t = np.arange(0, 100 / volume_support, 0.01 / volume_support)
    X_unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X = clf.predict(x)
    s_unif = clf.predict(X_unif)
    EM_t = np.zeros(t.shape[0])
    n = s_X.shape[0]
    EM_t[0] = 1.0
    for u in np.unique(s_X):
        EM_t = np.maximum(EM_t, 1.0 / n * (s_X > u).sum() - t * (s_unif > u).sum() / n_generated * volume_support)
    amax = np.argmax(EM_t <= t_max) + 1
    if amax == 1:
        amax = -1
    return auc(t[:amax], EM_t[:amax])


def mv_ref(clf, x, lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max):
    axis_alpha = np.arange(alpha_min, alpha_max, 0.0001)
    volume_support = (lim_sup - lim_inf).prod()
    X_unif = np.random.uniform(lim_inf, lim_sup, size=(n_generated, n_features))
    s_X = clf.predict(x)
    s_unif = clf.predict(X_unif)
    n = s_X.shape[0]
    order = np.argsort(s_X)
    mass, cpt, u = 0, 0, s_X[order[-1]]
    mv = np.zeros(axis_alpha.shape[0])
    for i in range(axis_alpha.shape[0]):
        while mass < axis_alpha[i]:
            cpt += 1
            u = s_X[order[-cpt]]
            mass = 1.0 / n * cpt
        mv[i] = float((s_unif >= u).sum()) / n_generated * volume_support
    return auc(axis_alpha, mv)


def al_ref(clf, x, X_range, n_features, n_generated, alpha_min, alpha_max):
    U = np.zeros((n_generated, n_features))
    for l in range(n_features):
        U[:, l] = np.random.uniform(X_range[0, l], X_range[1, l], n_generated)
    score_U = clf.predict(U)
    score_test = clf.predict(x)
    vol_tot_cube = np.prod(X_range[1, :] - X_range[0, :])
    alphas = np.arange(alpha_min, alpha_max, 0.05)
    offsets_p = np.percentile(score_test, 100 * (1 - alphas))
    vol_p = np.array([np.mean(score_U >= offset) for offset in offsets_p])
    return auc(alphas, vol_p * vol_tot_cube)


class ScoreDetector:
    """Scores rows by their distance from the training mean (ties on purpose: rounded)."""

    def fit(self, X):
        self.center_ = np.asarray(X).mean(axis=0)
        return self

    def predict(self, X):
        return np.round(np.linalg.norm(np.asarray(X) - self.center_, axis=1), 2)


@pytest.fixture
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    X[:, 2] *= 5
    return X


def builtin_refs(clf, x):
    lo, hi = np.min(x), np.max(x)
    return {
        "em_score": lambda: em_ref(clf, x, lo, hi, x.shape[1], 10000, 0.9),
        "mv_score": lambda: mv_ref(clf, x, lo, hi, x.shape[1], 10000, 0.9, 0.999),
        "al_score": lambda: al_ref(clf, x, np.vstack([x.min(axis=0), x.max(axis=0)]), x.shape[1], 10000, 0.9, 0.999),
    }


@pytest.mark.parametrize("scoring", ["em_score", "mv_score", "al_score"])
def test_driver_equals_numpy_transcription_under_one_seed(data, scoring):
    np.random.seed(3)
    got = unsupervised_anomaly_cross_val_score(ScoreDetector(), data, cv=3, scoring=scoring)
    assert list(got) == ["test_score", "fit_time", "score_time"]
    np.random.seed(3)
    want = []
    for train, test in KFold(3).split(data):
        clf = ScoreDetector().fit(data[train])
        want.append(builtin_refs(clf, data[test])[scoring]())
    assert got["test_score"] == want
    assert all(t >= 0 for t in got["fit_time"] + got["score_time"])


def test_factories_equal_numpy_transcription(data):
    clf = ScoreDetector().fit(data)
    lo, hi = data.min(axis=0), data.max(axis=0)
    cases = [
        (EM_score_parameter(lo, hi, 3, 5000, 0.8), lambda: em_ref(clf, data, lo, hi, 3, 5000, 0.8)),
        (MV_score_parameter(lo, hi, 3, 5000, 0.5, 0.99), lambda: mv_ref(clf, data, lo, hi, 3, 5000, 0.5, 0.99)),
        (AL_score_parameter(np.vstack([lo, hi]), 3, 5000, 0.5, 0.99),
         lambda: al_ref(clf, data, np.vstack([lo, hi]), 3, 5000, 0.5, 0.99)),
    ]
    for scorer, ref in cases:
        np.random.seed(11)
        got = scorer(clf, data)
        np.random.seed(11)
        assert got == ref()
    assert EM_score_parameter(lo, hi, 3, 10, 0.9).__name__ == "EM_score"


def test_em_with_a_real_detector_matches(data):
    clf = IsolationForest(random_state=0).fit(data)

    class Scores:  # negated decision function: higher is more anomalous
        def predict(self, X):
            return -clf.decision_function(X)

    np.random.seed(1)
    got = EM_score_parameter(np.min(data), np.max(data), 3, 2000, 0.9)(Scores(), data)
    np.random.seed(1)
    assert got == em_ref(Scores(), data, np.min(data), np.max(data), 3, 2000, 0.9)


def test_folds_and_data_frames(data):
    splits = []

    class Recording(ScoreDetector):
        def fit(self, X):
            splits.append(len(X))
            return super().fit(X)

    for cv, count in [(None, 5), (0, 5), (3, 3)]:
        splits.clear()
        out = unsupervised_anomaly_cross_val_score(Recording(), data, cv=cv)
        assert len(out["test_score"]) == count == len(splits)
    np.random.seed(2)
    a = unsupervised_anomaly_cross_val_score(ScoreDetector(), pd.DataFrame(data), scoring="mv_score",
                                             return_train_score=True, verbose=3)
    np.random.seed(2)
    b = unsupervised_anomaly_cross_val_score(ScoreDetector(), data, scoring="mv_score")
    assert a["test_score"] == b["test_score"]
    with pytest.raises(AttributeError):
        unsupervised_anomaly_cross_val_score(ScoreDetector(), data, cv=True)

    class NoFolds:
        def split(self, X):
            return iter(())

    assert unsupervised_anomaly_cross_val_score(ScoreDetector(), data, cv=NoFolds()) == {
        "test_score": [], "fit_time": [], "score_time": []}


@pytest.mark.parametrize("scoring", ["auc", None, lambda *a: 0])
def test_unknown_scorer_fits_nothing(data, scoring):
    clf = ScoreDetector()
    with pytest.raises(Exception, match="scorer not supported"):
        unsupervised_anomaly_cross_val_score(clf, data, scoring=scoring)
    assert not hasattr(clf, "center_")


def test_zero_volume_box_gives_nan_with_a_warning():
    X = np.ones((50, 2))
    with pytest.warns(RuntimeWarning, match="zero volume"):
        out = unsupervised_anomaly_cross_val_score(ScoreDetector(), X, cv=2)
    assert all(np.isnan(v) for v in out["test_score"])


def test_mass_level_beyond_the_scores_is_an_index_error(data):
    clf = ScoreDetector().fit(data)
    scorer = MV_score_parameter(np.min(data), np.max(data), 3, 100, 1.0, 1.5)
    with pytest.raises(IndexError, match="out of bounds"):
        scorer(clf, data[:10])


@pytest.mark.parametrize("n_generated, error", [(-5, ValueError), (2 ** 62, ValueError), (2 ** 64 + 3, ValueError),
                                                (10.5, TypeError)])
def test_sample_sizes_numpy_cannot_draw_get_numpy_errors(data, n_generated, error):
    clf = ScoreDetector().fit(data)
    scorer = EM_score_parameter(np.min(data), np.max(data), 3, n_generated, 0.9)
    with pytest.raises(error) as e:
        scorer(clf, data)
    with pytest.raises(error) as want:
        np.random.uniform(0, 1, size=(n_generated, 3))
    assert str(e.value) == str(want.value)


def test_module_imports_dill_and_time():
    assert mod.dill.__name__ == "dill" and mod.time.__name__ == "time"


def test_draws_follow_numpy_and_a_replaced_generator_is_used(data, monkeypatch):
    clf = ScoreDetector().fit(data)
    scorer = EM_score_parameter(np.min(data), np.max(data), 3, 1000, 0.9)
    np.random.seed(5)
    scorer(clf, data)
    after = np.random.random()
    np.random.seed(5)
    np.random.uniform(np.min(data), np.max(data), size=(1000, 3))
    assert after == np.random.random()  # the global generator moved on as numpy's own draw moves it
    calls = []

    def replaced(low, high, size=None):
        calls.append(size)
        return np.zeros(size)

    monkeypatch.setattr(np.random, "uniform", replaced)
    scorer(clf, data)
    assert calls == [(1000, 3)]
    with pytest.raises(OverflowError):
        monkeypatch.undo()
        MV_score_parameter(np.array([0.0]), np.array([np.inf]), 1, 10, 0.9, 0.95)(clf, data[:, :1])
