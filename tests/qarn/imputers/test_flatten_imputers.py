"""Flattened iterative and k-nearest-neighbour imputers."""
import inspect

import numpy as np
from sklearn.impute import KNNImputer

from velora_ts_libs.qarn.imputers.base import FlattenImputer
from velora_ts_libs.qarn.imputers.extended_iterative_imputer import ExtendedIterativeImputer
from velora_ts_libs.qarn.imputers.flatten_imputers import FlattenIterativeImputer, FlattenKNNImputer
from velora_ts_libs.qarn.imputers.interpolators import PreMLImputer


def test_constructors_hand_the_base_their_six_values():
    it = FlattenIterativeImputer()
    assert (it.time_column, it.enable_fillna, it.order) == (-1, True, -1) and it.missing_values is np.nan
    assert isinstance(it.base_imputer, PreMLImputer) and isinstance(it.model_imputer, ExtendedIterativeImputer)
    assert it.model_imputer.random_state == 1
    assert FlattenIterativeImputer().model_imputer is it.model_imputer  # one default per class
    knn = FlattenKNNImputer(0, -999.0, False, 5)
    assert (knn.time_column, knn.missing_values, knn.enable_fillna, knn.order) == (0, -999.0, False, 5)
    assert isinstance(knn.model_imputer, KNNImputer) and knn.base_imputer is not it.base_imputer
    mine = KNNImputer(n_neighbors=2)
    assert FlattenKNNImputer(model_imputer=mine, order=5).model_imputer is mine
    assert list(inspect.signature(FlattenKNNImputer).parameters) == [
        "time_column", "missing_values", "enable_fillna", "order", "base_imputer", "model_imputer"]
    assert FlattenKNNImputer.__bases__ == (FlattenImputer,)


def test_docstring():
    assert FlattenKNNImputer.__doc__ == (
        "\n    Flatten KNNImputer.\n    Parameters:\n        time_column (int): time column.\n"
        "        missing_values (obj): missing value to be imputed.\n"
        "        enable_fillna (boolean): fill the backword and forward.\n        order (int): lookback window.\n"
        "        base_imputer(obj): base imputer object.\n        model_imputer(obj): model imputer object.\n    ")


def test_fitting_one_object_leaves_the_shared_default_unfitted():
    rng = np.random.default_rng(0)
    X = np.cumsum(rng.normal(size=(80, 2)), axis=0)
    X[rng.random(X.shape) < 0.1] = np.nan
    a, b = FlattenIterativeImputer(order=3), FlattenIterativeImputer(order=3)
    a.fit(X)
    assert not hasattr(a.model_imputer, "new_imputation_sequence_")
    out = a.transform(X)
    assert not np.isnan(out).any() and b.model_imputer is a.model_imputer
