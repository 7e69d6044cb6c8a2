import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline

from velora_ts_libs.deps.qarn.utils.no_op import NoOp


def test_class_shape():
    assert NoOp.__bases__ == (BaseEstimator, TransformerMixin)
    assert NoOp.__module__ == "velora_ts_libs.deps.qarn.utils.no_op"
    assert "[[PCA(), NoOp()], [RandomForestRegressor()]]" in NoOp.__doc__
    assert NoOp.fit.__doc__ == "No operation fit"
    assert NoOp.transform.__doc__ == "No operation transform"
    assert NoOp().get_params() == {}
    assert repr(NoOp()) == "NoOp()"


@pytest.mark.parametrize("X", [np.arange(6.0).reshape(3, 2), pd.DataFrame({"a": [1, 2]}), [[1, 2], [3, 4]]])
def test_transform_returns_the_very_input(X):
    step = NoOp()
    assert step.fit(X, [1, 0]) is step
    assert step.transform(X) is X
    assert step.transform(X, "ignored", 3) is X
    assert step.transform(X=X) is X
    assert step.fit_transform(X) is X


def test_fit_takes_any_positional_arguments_and_no_keywords():
    step = NoOp()
    assert step.fit() is step
    assert step.fit(1, 2, 3) is step
    with pytest.raises(TypeError):
        step.fit(np.zeros((2, 2)), sample_weight=[1, 1])
    with pytest.raises(TypeError):
        step.transform()


def test_in_a_pipeline_the_step_passes_data_through():
    X = np.random.default_rng(0).normal(size=(20, 3))
    y = X @ [1.0, 2.0, 3.0]
    with_noop = Pipeline([("skip", NoOp()), ("lr", LinearRegression())]).fit(X, y)
    plain = LinearRegression().fit(X, y)
    np.testing.assert_allclose(with_noop.predict(X), plain.predict(X))

