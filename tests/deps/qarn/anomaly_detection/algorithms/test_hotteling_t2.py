import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2 import HotellingT2

X = np.random.default_rng(0).normal(size=(50, 3))


def test_fit_state():
    m = HotellingT2()
    assert (m.train_mean, m.train_cov, m.train_num_col, m.train_num_rows) == (None,) * 4
    assert m.get_params() == {}
    assert m.fit(X) is m
    np.testing.assert_allclose(m.train_mean, X.mean(0))
    np.testing.assert_allclose(m.train_cov, np.cov(X.T))
    assert (m.train_num_col, m.train_num_rows) == (3, 50)


def test_identical_block_scores_zero():
    assert HotellingT2().fit(X).anomaly_score(X) == pytest.approx(0, abs=1e-20)


def test_shifted_block():
    c = np.array([0.5, -0.2, 0.1])
    m = HotellingT2().fit(X)
    want = 50 / 2 * c @ np.linalg.inv(np.cov(X.T)) @ c
    assert m.anomaly_score(X + c) == pytest.approx(want)
    assert m.predict(X + c) == m.decision_function(X + c) == m.anomaly_score(X + c)
    assert m.predict(pd.DataFrame(X + c)) == pytest.approx(want)


def test_incomplete_rows_are_dropped():
    m = HotellingT2().fit(X)
    block = X[:20] + 0.3
    holey = np.vstack([block, [[np.nan, 1, 1], [1, np.nan, 1]]])
    assert m.anomaly_score(holey) == pytest.approx(m.anomaly_score(block))


def test_degenerate_blocks():
    m = HotellingT2().fit(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        value = m.anomaly_score(X[:1])
    assert value is None or np.isnan(value)
    one = HotellingT2().fit(X[:, :1])
    assert one.anomaly_score(X[:10, :1]) is None
    const = np.column_stack([X[:, :2], np.full(50, 3.0)])
    assert HotellingT2().fit(const).anomaly_score(const[:10]) is None


def test_errors():
    m = HotellingT2()
    with pytest.raises(Exception, match="^You must call fit method$"):
        m.predict(X)
    with pytest.raises(Exception, match="^Column does not match$"):
        m.anomaly_score(X)
    m.fit(X)
    with pytest.raises(Exception, match="^Column does not match$"):
        m.decision_function(np.ones((5, 4)))


def test_refit_and_pickle():
    m = HotellingT2().fit(X)
    back = pickle.loads(pickle.dumps(m))
    assert back.anomaly_score(X + 1) == pytest.approx(m.anomaly_score(X + 1))
    m.fit(X[:, :2])
    assert m.train_num_col == 2 and m.anomaly_score(X[:, :2]) == pytest.approx(0, abs=1e-20)
