import numpy as np
import pytest
from sklearn.linear_model import LogisticRegression

from velora_ts_libs.deps.qarn.auto.auto_classification import AutoClassification
from velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification import AutoImbalancedClassification
from velora_ts_libs.deps.qarn.utils import classification_dag as cd
from velora_ts_libs.deps.qarn.utils.classification_helper import prepare_classifier


def test_default_stages_are_the_shared_graphs():
    a, b = prepare_classifier(), prepare_classifier(mode="1", stages=None)
    assert type(a) is AutoClassification and a.stages is cd.auto_classification_dag and b.stages is a.stages
    c = prepare_classifier("2")
    assert type(c) is AutoImbalancedClassification and c.stages is cd.auto_imbalanced_classification_dag


def test_given_stages_and_keywords_pass_unchanged():
    stages = object()
    c = prepare_classifier("2", stages=stages, cv=5, total_execution_time=3)
    assert c.stages is stages and c.cv == 5 and c.total_execution_time == 3


@pytest.mark.parametrize("mode", [1, "3", None])
def test_other_modes_are_refused(mode):
    with pytest.raises(NotImplementedError, match="multi-class prediction is not supported"):
        prepare_classifier(mode)


def test_one_positional_argument():
    with pytest.raises(TypeError):
        prepare_classifier("1", "2")


@pytest.mark.parametrize("X, y", [
    ([[0.0, np.nan]] * 30, [0, 1] * 15),
    ([[0.0, np.inf]] * 30, [0, 1] * 15),
    ([["a", "b"]] * 30, [0, 1] * 15),
    (np.zeros((30, 2, 2)), [0, 1] * 15),
    (np.zeros(30), [0, 1] * 15),
    (np.zeros((30, 2)), [0, 1] * 10),
    (np.zeros((30, 2)), np.linspace(0, 1, 30)),
])
@pytest.mark.parametrize("mode", ["1", "2"])
def test_malformed_input_is_refused_before_any_path_is_built(monkeypatch, mode, X, y):
    from velora_ts_libs.deps.qarn.auto import auto_classification

    class NoSearch:
        def __init__(self, *args, **kwargs):
            raise AssertionError("a search was built")

    monkeypatch.setattr(auto_classification, "QARNPipeline", NoSearch)
    with pytest.raises(ValueError):
        prepare_classifier(mode).fit(X, y)
    with pytest.raises(ValueError):
        AutoClassification(stages=[[("lr", LogisticRegression())]]).fit(np.zeros((30, 2)), [0, 1] * 10)
