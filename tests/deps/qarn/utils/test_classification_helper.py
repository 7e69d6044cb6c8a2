import pytest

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
