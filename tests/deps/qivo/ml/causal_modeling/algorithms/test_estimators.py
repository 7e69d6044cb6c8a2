import abc
import inspect

import pytest
from sklearn.base import BaseEstimator

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import estimators
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators import CausalityEstimator


def test_module_layout():
    assert estimators.__doc__ == "\nCausalityEstimator class: to be inherited by causal algorithm implementations\n"
    assert estimators.ABC is abc.ABC
    assert estimators.BaseEstimator is BaseEstimator


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2), {"a": 3})])
def test_construction_stores_nothing(args, kwargs):
    est = CausalityEstimator(*args, **kwargs)
    assert est.__dict__ == {}


@pytest.mark.parametrize("call", [lambda e: e.fit([[1]], [1]), lambda e: e.get_weighted_causes()])
def test_default_operations_refuse(call):
    with pytest.raises(NotImplementedError) as err:
        call(CausalityEstimator())
    assert err.value.args == () and str(err.value) == ""


def test_abstract_marks_and_bases():
    assert CausalityEstimator.__bases__ == (BaseEstimator,)
    assert type(CausalityEstimator) is type and not issubclass(CausalityEstimator, abc.ABC)
    assert not inspect.isabstract(CausalityEstimator)
    assert CausalityEstimator.fit.__isabstractmethod__ is True
    assert CausalityEstimator.get_weighted_causes.__isabstractmethod__ is True
    assert not getattr(CausalityEstimator.__init__, "__isabstractmethod__", False)
    assert [n for n in vars(CausalityEstimator) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "fit", "get_weighted_causes"]


def test_subclass_overriding_fit_only():
    class OnlyFit(CausalityEstimator):
        def __init__(self, alpha=1.0):
            super().__init__()
            self.alpha = alpha

        def fit(self, X):
            return self

    est = OnlyFit(alpha=2.0)
    assert est.fit(None) is est and est.get_params() == {"alpha": 2.0}
    assert repr(est) == "OnlyFit(alpha=2.0)"
    with pytest.raises(NotImplementedError):
        est.get_weighted_causes()
