import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import Classifier


def labelled_series(n_groups=6, n=60, seed=0):
    rng = np.random.default_rng(seed)
    rows, groups = [], []
    for g in range(n_groups):
        label = (g // 2) % 2
        values = rng.normal(size=n) + 3 * label
        rows.append(np.c_[values, np.full(n, label)])
        groups.append(np.full(n, g))
    return np.vstack(rows), np.concatenate(groups)


def test_classifier_labels_every_row_from_its_window():
    X, _ = labelled_series()
    keywords = dict(feature_columns=[0], target_columns=[1], lookback_win=5, pred_win=1, skip_observation=3,
                    time_column=None, id_column=None)
    clf = Classifier([("flatten", Flatten()), ("model", LogisticRegression())], **keywords)
    assert {k: clf.get_params(deep=False)[k] for k in keywords} == keywords
    assert clf.fit(X) is clf
    assert clf.steps[0][1].lookback_win == 5  # the settings reached the window step
    labels = clf.predict(X)
    assert labels.shape == (len(X),) and (labels == X[:, 1]).mean() > 0.9
    assert clf.predict_proba(X).shape == (len(X), 2) and list(clf.classes_) == [0.0, 1.0]
    assert clf.score(X) == pytest.approx((labels == X[:, 1]).mean())
    # y given apart from X; the skipped rows are not learned from
    only_tail = Classifier([("flatten", Flatten()), ("model", DecisionTreeClassifier(random_state=0))],
                           feature_columns=[0], target_columns=[1], lookback_win=2, skip_observation=len(X) - 60)
    only_tail.fit(X, X[:, 1])
    assert list(only_tail.classes_) == [X[-1, 1]]
    with pytest.raises(ValueError, match="skip_observation"):
        clone(only_tail).set_params(skip_observation=len(X)).fit(X, X[:, 1])


def test_classifier_without_window_steps_and_with_row_wise_steps():
    X, _ = labelled_series()
    bare = Classifier([("model", LogisticRegression())], feature_columns=[0], target_columns=[1]).fit(X)
    assert bare.score(X) > 0.9
    scaled = Classifier([("scale", StandardScaler()), ("model", LogisticRegression())], target_columns=[1]).fit(X[:, :1], X[:, 1])
    assert scaled.predict(X[:, :1]).shape == (len(X),)
    wrong = Classifier([("flatten", Flatten(lookback_win=4)), ("model", LogisticRegression())],
                       feature_columns=[0], target_columns=[1])
    with pytest.raises(ValueError, match="lookback_win and pred_win must be those of the steps"):
        wrong.fit(X)
