"""The time-series classification search: preset, meta data and an end-to-end run with real
Classifier paths."""
import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import get_scorer
from sklearn.model_selection import GroupKFold
from sklearn.tree import DecisionTreeClassifier

from velora_ts_libs.deps.qarn.pipeline.time_series_classifier import TimeSeriesClassificationPipeline
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import Classifier

CLASSIFICATION_KEYS = ["feature_columns", "target_columns", "lookback_win", "pred_win", "skip_observation",
                       "time_column", "id_column"]


def test_classification_preset_and_meta_data():
    search = TimeSeriesClassificationPipeline([0, 1], [2])
    assert isinstance(search.cv, GroupKFold) and search.cv.n_splits == 2
    assert search.scoring is not None and repr(search.scoring) == repr(get_scorer("neg_mean_absolute_error"))
    assert search._pipeline_type is Classifier
    keywords = search._pipeline_init_param
    assert list(keywords) == CLASSIFICATION_KEYS
    assert keywords["skip_observation"] == 0
    assert [keywords[k] for k in ("lookback_win", "pred_win", "time_column", "id_column")] == [None] * 4

    third = TimeSeriesClassificationPipeline([0, 1], [2], 4)
    assert third.time_column == 4 and third.lookback_win is None
    loose = TimeSeriesClassificationPipeline([0, 1], [2], pred_win=2.5, lookback_win=[1, 2, 3, 4])
    assert loose._pipeline_init_param["pred_win"] == 2.5

    search.cv = 1
    search._init_execution_params()
    assert isinstance(search.cv, GroupKFold)
    search.cv = 5
    search._init_execution_params()
    assert search.cv == 5
    search.add_input_meta_data(label_column="label")
    assert search.label_column == "label"


def labelled_series(n_groups=6, n=60, seed=0):
    rng = np.random.default_rng(seed)
    rows, groups = [], []
    for g in range(n_groups):
        label = (g // 2) % 2
        rows.append(np.c_[rng.normal(size=n) + 3 * label, np.full(n, label)])
        groups.append(np.full(n, g))
    return np.vstack(rows), np.concatenate(groups)


def test_classification_search_folds_by_group_and_serves_the_best_classifier():
    X, groups = labelled_series()
    search = TimeSeriesClassificationPipeline([0], [1], lookback_win=4, pred_win=1, skip_observation=2)
    search.add_stages([[("flatten", Flatten())], [("lr", LogisticRegression()),
                                                  ("tree", DecisionTreeClassifier(random_state=0))]])
    search.set_groups(groups)
    best, score = search.execute(X, X[:, 1], n_jobs=1)
    assert isinstance(best, Classifier) and best.skip_observation == 2 and best.lookback_win == 4
    assert len(search.best_scores) == 2 and not np.isnan(search.best_scores).any()
    assert -0.2 < score <= 0
    assert search.fit(X, X[:, 1]) is best
    assert (search.predict(X) == X[:, 1]).mean() > 0.9
    assert search.score(X, X[:, 1]) == pytest.approx(score, abs=0.2)

    search.set_groups(groups[:-1])
    with pytest.raises(ValueError, match="Inconsistent number of samples in groups"):
        search.execute(X, X[:, 1], n_jobs=1)
    assert search._is_execution_finished != "started"
