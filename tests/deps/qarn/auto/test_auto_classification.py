import pytest
from sklearn.base import clone
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.naive_bayes import GaussianNB

from velora_ts_libs.deps.qarn.auto.auto_classification import AutoClassification
from velora_ts_libs.deps.qarn.auto.base_auto import QARNAutoPipeline
from velora_ts_libs.deps.qarn.utils.no_op import NoOp


@pytest.fixture(scope="module")
def data():
    return make_classification(200, 6, n_informative=3, weights=[0.85], random_state=0)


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
