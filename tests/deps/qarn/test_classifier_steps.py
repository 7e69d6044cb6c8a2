import numpy as np
import pytest
from imblearn.under_sampling import RandomUnderSampler
from sklearn.base import clone
from sklearn.cluster import KMeans
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB
from sklearn.neighbors import KNeighborsClassifier
from sklearn.svm import SVC, LinearSVC
from sklearn.tree import DecisionTreeRegressor

from velora_ts_libs.deps.qarn.auto.auto_classification import AutoClassification
from velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification import AutoImbalancedClassification
from velora_ts_libs.deps.qarn.auto.base_auto import QARNAutoPipeline
from velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier import ImbalancedClassifier
from velora_ts_libs.deps.qarn.feature_engineering.model_based_feature_generator import ModelbasedFeatureGenerator
from velora_ts_libs.deps.qarn.feature_selection.variance_based_feature_selection import (
    LowVarianceFeatureElimination)
from velora_ts_libs.deps.qarn.utils.no_op import NoOp


@pytest.fixture(scope="module")
def data():
    return make_classification(200, 6, n_informative=3, weights=[0.85], random_state=0)


@pytest.mark.parametrize("model, extra", [(LogisticRegression(), 2), (LinearSVC(), 1), (KMeans(4, n_init=2), 4),
                                          (DecisionTreeRegressor(max_depth=2), 1)])
def test_model_outputs_are_appended(data, model, extra):
    X, y = data
    gen = ModelbasedFeatureGenerator(model)
    Z = gen.fit(X, y).transform(X)
    assert Z.shape == (200, 6 + extra) and np.array_equal(Z[:, :6], X)
    assert not hasattr(model, "n_features_in_")          # the model given is copied
    with pytest.raises(NotFittedError):
        ModelbasedFeatureGenerator(model).transform(X)


def test_low_variance_elimination_is_scale_free(data):
    X, _ = data
    Z = np.c_[X * 1e-6, np.full(200, 3.0), np.r_[np.zeros(199), 1.0]]
    sel = LowVarianceFeatureElimination().fit(Z)
    assert sel.get_support().tolist() == [True] * 6 + [False, True] and sel.variances_[6] == 0
    sel = LowVarianceFeatureElimination(threshold=0.01).fit(Z)      # one spike in 200 rows: 0.005
    assert sel.get_support().tolist() == [True] * 6 + [False, False] and sel.transform(Z).shape == (200, 6)
    with pytest.raises(ValueError, match="threshold"):
        LowVarianceFeatureElimination(threshold=0.5).fit(X)


def test_imbalanced_classifier_resamples_copies(data):
    X, y = data
    sampler, model = RandomUnderSampler(random_state=0), KNeighborsClassifier()
    clf = ImbalancedClassifier(base_sampler=sampler, base_model=model).fit(X, y)
    minority = int(np.sum(y == 1))
    assert np.bincount(clf.model_._y).tolist() == [minority, minority] and clf.classes_.tolist() == [0, 1]
    assert not hasattr(model, "classes_") and not hasattr(sampler, "sampling_strategy_")
    assert clf.predict_proba(X).shape == (200, 2) and clf.score(X, y) > 0.7
    assert not hasattr(ImbalancedClassifier(base_model=SVC()), "predict_proba")
    assert hasattr(ImbalancedClassifier(base_model=SVC()), "decision_function")
    assert len(ImbalancedClassifier(base_model=GaussianNB()).fit(X, y).model_.class_count_) == 2
    with pytest.raises(ValueError, match="base_model"):
        ImbalancedClassifier().fit(X, y)
    assert clone(clf).get_params()["base_sampler"] is not sampler


def test_automatic_classification(data):
    X, y = data
    stages = [[("skip", NoOp())], [("lr", LogisticRegression()), ("nb", GaussianNB())]]
    clf = AutoClassification(stages=stages, n_jobs=1, cv=3)
    assert isinstance(clf, QARNAutoPipeline)
    with pytest.raises(NotFittedError):
        clf.predict(X)
    assert clf.fit(X, y) is clf
    assert clf.best_path_info in ("skip -> lr", "skip -> nb") and clf.classes_.tolist() == [0, 1]
    assert clf.score(X, y) == clf.best_estimator_so_far.score(X, y)
    assert clf.predict_proba(X).shape == (200, 2) and len(clf.search_.best_scores) == 2
    copy = clone(clf)
    assert [[n for n, _ in s] for s in copy.stages] == [["skip"], ["lr", "nb"]]
    assert copy.best_estimator_so_far is not None
    with pytest.raises(TypeError):
        AutoClassification(stages)                     # keywords only


def test_automatic_imbalanced_classification_defaults(data):
    X, y = data
    clf = AutoImbalancedClassification(stages=[[("lr", LogisticRegression()),
                                                ("pair", ImbalancedClassifier(RandomUnderSampler(random_state=0),
                                                                              LogisticRegression()))]],
                                       n_jobs=1, param_grid={"lr__C": [0.01, 1.0]},
                                       execution_platform="single_node_complete_search")
    clf.fit(X, y)
    assert clf.search_.scoring == "balanced_accuracy" and clf.number_of_combinations == 3
    from velora_ts_libs.deps.qarn.utils import classification_dag as cd
    assert clf._initialize_default_stages() is cd.auto_imbalanced_classification_dag
    assert AutoClassification()._initialize_default_stages() is cd.auto_classification_dag
