import numpy as np
import pytest
from sklearn.cluster import KMeans
from sklearn.datasets import make_classification
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.svm import LinearSVC
from sklearn.tree import DecisionTreeRegressor

from velora_ts_libs.deps.qarn.feature_engineering.model_based_feature_generator import ModelbasedFeatureGenerator


@pytest.fixture(scope="module")
def data():
    return make_classification(200, 6, n_informative=3, weights=[0.85], random_state=0)


@pytest.mark.parametrize("model, extra", [(LogisticRegression(), 2), (LinearSVC(), 1), (KMeans(4, n_init=2), 4),
                                          (DecisionTreeRegressor(max_depth=2), 1)])
def test_model_outputs_are_appended(data, model, extra):
    X, y = data
    gen = ModelbasedFeatureGenerator(model)
    Z = gen.fit(X, y).transform(X)
    assert Z.shape == (200, 6 + extra) and np.array_equal(Z[:, :6], X)
    assert not hasattr(model, "n_features_in_")          # the model given is copied
    with pytest.raises(NotFittedError):
        ModelbasedFeatureGenerator(model).transform(X)
