"""Sound saved models still load: a fitted instance of every scikit-learn estimator, and the models the
release before the table of admitted globals saved (saved_before/)."""
import os
import pickle
import warnings

import numpy as np
import pytest
from sklearn.utils import all_estimators

from velora_ts_libs.deps.tarsel_core import load

from tests.support import admitted_table

admitted_table.estimator_rows()  # the experimental estimators enabled, as this package enables them
_NAMES = [name for name, _ in all_estimators()]


@pytest.fixture(scope="module")
def fitted():
    """Every estimator fitted once on 30 rows (about ten seconds for all of them together)."""
    return dict(admitted_table.fitted_estimators())


@pytest.mark.parametrize("name", _NAMES)
def test_a_fitted_estimator_of_every_class_saves_and_loads_as_it_was(tmp_path, block_class, fitted, name):
    estimator = fitted[name]
    assert not isinstance(estimator, Exception), estimator
    model = block_class()
    model.model_ = estimator
    model.save(str(tmp_path))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing of a sound model is reset
        back = load(str(tmp_path)).model_
    # the same object as an unrestricted round trip makes (numpy makes dtypes anew on both ways)
    assert type(back) is type(estimator)
    assert pickle.dumps(back, protocol=5) == pickle.dumps(pickle.loads(pickle.dumps(estimator, protocol=5)), protocol=5)


_BEFORE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "saved_before")


@pytest.mark.parametrize("name", sorted(n for n in os.listdir(_BEFORE) if os.path.isdir(os.path.join(_BEFORE, n))
                                        and not n.startswith("__")))
def test_models_saved_by_the_release_before_load_and_answer_as_then(block_class, name):
    folder = os.path.join(_BEFORE, name)
    model = load(os.path.join(folder, "model"))
    with open(os.path.join(folder, "method")) as f:
        method = f.read()
    X = np.load(os.path.join(folder, "X.npy"))
    np.testing.assert_array_equal(getattr(model.model_, method)(X), np.load(os.path.join(folder, "expected.npy")))
    assert model.rng_.random() == np.random.default_rng(7).random()
    assert model.values_["tags"] == ("a", "b")
