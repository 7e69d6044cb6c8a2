import pickle

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone

from velora_ts_libs.deps.qarn.utils.custom_prediction import CustomPrediction


def test_class_shape():
    assert CustomPrediction.__bases__ == (BaseEstimator,)
    assert CustomPrediction.fit.__doc__.startswith("Fit is no-op here.\n\ny : ignored")
    assert CustomPrediction().get_params() == {"column_names": None}


def test_predict_returns_the_stored_object():
    answer = ["a", "b"]
    model = CustomPrediction(column_names=answer)
    assert model.predict(np.zeros((5, 2))) is answer     # before fit, and not one value per row
    assert model.fit(np.zeros((3, 1))) is model
    assert model.predict(None) is answer
    assert model.predict(X=[1]) is answer
    assert model.get_params() == {"column_names": answer}
    assert CustomPrediction().predict([[1, 2]]) is None


def test_fit_and_predict_need_x():
    with pytest.raises(TypeError):
        CustomPrediction().fit()
    with pytest.raises(TypeError):
        CustomPrediction().predict()


def test_clone_and_pickle():
    model = CustomPrediction(column_names=[1, 2])
    assert clone(model).column_names == [1, 2]
    assert pickle.loads(pickle.dumps(model)).predict(None) == [1, 2]
