import numpy as np
import pytest
from imblearn.under_sampling import RandomUnderSampler
from sklearn.base import clone
from sklearn.datasets import make_classification
from sklearn.naive_bayes import GaussianNB
from sklearn.neighbors import KNeighborsClassifier
from sklearn.svm import SVC

from velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier import ImbalancedClassifier


@pytest.fixture(scope="module")
def data():
    return make_classification(200, 6, n_informative=3, weights=[0.85], random_state=0)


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
