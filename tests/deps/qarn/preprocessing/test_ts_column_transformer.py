import pickle

import numpy as np
import pytest
from sklearn.preprocessing import FunctionTransformer

from velora_ts_libs.deps.qarn.preprocessing.ts_column_transformer import TSColumnTransformer


@pytest.fixture
def table():
    return np.arange(60, dtype=float).reshape(20, 3) ** 1.1


def test_column_transformer_appends_derived_columns(table):
    square = FunctionTransformer(np.square)
    ct = TSColumnTransformer([("sq", square, [0]), ("both", FunctionTransformer(lambda A: A.sum(axis=1)), [1, 2])])
    out = ct.fit_transform(table)
    assert out.shape == (20, 5)
    np.testing.assert_array_equal(out[:, :3], table)
    np.testing.assert_allclose(out[:, 3], table[:, 0] ** 2)
    np.testing.assert_allclose(out[:, 4], table[:, 1] + table[:, 2])
    assert ct.transformers_[0][1] is not square
    assert TSColumnTransformer([]).fit(table).transform(table).shape == (20, 3)


def test_column_transformer_checks_the_width_it_was_fitted_on(table):
    ct = TSColumnTransformer([("sq", FunctionTransformer(np.square), [0])]).fit(table)
    assert ct.n_features_in_ == 3
    with pytest.raises(ValueError, match="^X has 4 features, but TSColumnTransformer is expecting 3 features as input.$"):
        ct.transform(np.c_[table, table[:, :1]])
    old = pickle.loads(pickle.dumps(ct))
    del old.n_features_in_  # fitted before the width was recorded: no check, as before
    assert old.transform(np.c_[table, table[:, :1]]).shape == (20, 5)
