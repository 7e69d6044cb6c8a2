import numpy as np
import pytest
from sklearn.base import clone
from sklearn.model_selection import GroupKFold, cross_val_score

from velora_ts_libs.deps.qarn.classification.smart_classification import SmartClassification


def classes(n=120, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0.8).astype(int)
    return X, y


def test_smart_classification_searches_with_the_cv_it_is_given():
    X, y = classes()
    folds = list(GroupKFold(n_splits=3).split(X, y, np.arange(len(X)) % 6))
    smart = SmartClassification(scoring="accuracy", total_execution_time=1)
    smart.cv = folds
    assert smart.fit(X, y) is smart
    scores = [cross_val_score(clone(p), X, y, cv=folds, scoring="accuracy").mean() for p in smart.search_.best_estimators]
    assert smart.get_best_score() == pytest.approx(max(scores))
    assert smart.predict(X).shape == (len(X),) and smart.predict_proba(X).shape == (len(X), 2)
    assert list(smart.classes_) == [0, 1]
    with pytest.raises(Exception):
        SmartClassification().get_best_score()
