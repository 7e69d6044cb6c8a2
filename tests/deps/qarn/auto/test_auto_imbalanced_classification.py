import pytest
from imblearn.under_sampling import RandomUnderSampler
from sklearn.datasets import make_classification
from sklearn.linear_model import LogisticRegression

from velora_ts_libs.deps.qarn.auto.auto_classification import AutoClassification
from velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification import AutoImbalancedClassification
from velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier import ImbalancedClassifier


@pytest.fixture(scope="module")
def data():
    return make_classification(200, 6, n_informative=3, weights=[0.85], random_state=0)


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
