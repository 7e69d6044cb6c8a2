import pickle

import numpy as np
import pytest
from sklearn.base import clone

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest


@pytest.fixture
def X():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(400, 3))
    X[5] = [6, -6, 6]
    return X


@pytest.mark.parametrize("extension_level", [None, 0, 1])
def test_isolated_row_scores_highest(X, extension_level):
    eif = ExtendedIsolationForest(random_state=1, extension_level=extension_level).fit(X)
    s = eif.anomaly_score(X)
    assert np.argmax(s) == 5 and 0 < s.min() and s.max() <= 1
    np.testing.assert_array_equal(eif.score_samples(X), -s)
    assert eif.predict(X)[5] == -1 and (eif.predict(X) == -1).mean() < 0.2


def test_seeded_pickled_and_cloned(X):
    a = ExtendedIsolationForest(random_state=3, n_estimators=20).fit(X)
    b = ExtendedIsolationForest(random_state=3, n_estimators=20).fit(X)
    np.testing.assert_array_equal(a.anomaly_score(X), b.anomaly_score(X))
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(a)).anomaly_score(X), a.anomaly_score(X))
    assert clone(a).get_params() == a.get_params()


def test_contamination_and_errors(X):
    eif = ExtendedIsolationForest(contamination=0.05, random_state=0).fit(X)
    assert abs((eif.predict(X) == -1).mean() - 0.05) < 0.01
    assert ExtendedIsolationForest(max_samples=0.5, random_state=0).fit(X).max_samples_ == 200
    with pytest.raises(ValueError):
        ExtendedIsolationForest(extension_level=3).fit(X)
    with pytest.raises(ValueError, match="features"):
        ExtendedIsolationForest().fit(X).anomaly_score(X[:, :2])
    with pytest.raises(Exception):
        ExtendedIsolationForest().anomaly_score(X)


@pytest.mark.parametrize("setting", [dict(n_estimators=0), dict(n_estimators=-1), dict(n_estimators=2 ** 70),
                                     dict(max_samples=0), dict(max_samples=-3), dict(extension_level=-1)])
def test_counts_out_of_range_name_the_setting(X, setting):
    name, = setting
    with pytest.raises(ValueError, match=f"^{name} must be an integer of at least"):
        ExtendedIsolationForest(**setting).fit(X)


def test_numpy_integer_settings(X):
    a = ExtendedIsolationForest(n_estimators=np.int64(5), max_samples=np.int32(64), random_state=2).fit(X)
    b = ExtendedIsolationForest(n_estimators=5, max_samples=64, random_state=2).fit(X)
    np.testing.assert_array_equal(a.anomaly_score(X), b.anomaly_score(X))


def test_a_forest_of_very_many_trees_stops_on_ctrl_c(interrupted_python):
    rc, first, rest = interrupted_python("""
        import numpy as np
        from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_isolation_forest import (
            ExtendedIsolationForest)
        X = np.random.default_rng(0).normal(size=(50, 3))
        print("fitting", flush=True)
        try:
            ExtendedIsolationForest(n_estimators=10**12, max_samples=4).fit(X)
        except KeyboardInterrupt:
            print("interrupted")
    """, delay=1.0)
    assert (rc, first, rest) == (0, "fitting", "interrupted")
