import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2 import HotellingT2

X = np.random.default_rng(0).normal(size=(50, 3))


def test_fit_state():
    m = HotellingT2()
    assert (m.train_mean, m.train_cov, m.train_num_col, m.train_num_rows) == (None,) * 4
    assert m.get_params() == {}
    with pytest.raises(NotFittedError):
        check_is_fitted(m)
    assert m.fit(X) is m
    check_is_fitted(m)  # a Pipeline ending in it predicts without "not fitted yet" warnings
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


def test_a_one_row_block_is_scored_against_the_training_covariance():
    rng = np.random.default_rng(0)
    A = rng.standard_normal((50, 3))
    x = rng.standard_normal((1, 3)) + 2
    m = HotellingT2().fit(A)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no degrees-of-freedom warning from a covariance of one row
        value = m.anomaly_score(x)
    d = A.mean(0) - x[0]
    assert value == pytest.approx(50 / 51 * d @ np.linalg.inv(np.cov(A.T)) @ d, rel=1e-12)
    assert value == pytest.approx(8.4268, abs=1e-4)


def test_degenerate_blocks():
    m = HotellingT2().fit(X)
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


def two_sample_t2(a, b):
    n1, n2 = len(a), len(b)
    pooled = ((n1 - 1) * np.atleast_2d(np.cov(a.T)) + (n2 - 1) * np.atleast_2d(np.cov(b.T))) / (n1 + n2 - 2)
    d = a.mean(0) - b.mean(0)
    return n1 * n2 / (n1 + n2) * d @ np.linalg.inv(pooled) @ d


def test_one_column():
    train, block = X[:, :1], X[:12, :1] + 0.4
    m = HotellingT2().fit(train)
    # the squared two-sample t statistic
    t = (train.mean() - block.mean()) / np.sqrt(
        ((49 * train.var(ddof=1) + 11 * block.var(ddof=1)) / 60) * (1 / 50 + 1 / 12))
    assert m.anomaly_score(block) == pytest.approx(t ** 2)
    assert m.anomaly_score(block) == pytest.approx(two_sample_t2(train, block))
    assert m.predict(pd.DataFrame(block)) == m.decision_function(block) == m.anomaly_score(block)
    assert m.anomaly_score(train) == pytest.approx(0, abs=1e-20)
    assert HotellingT2().fit(np.full((20, 1), 2.0)).anomaly_score(np.full((5, 1), 2.0)) is None


def test_incomplete_training_rows_are_left_out():
    holey = X.copy()
    holey[[3, 17], [0, 2]] = np.nan
    complete = np.delete(X, [3, 17], axis=0)
    m, want = HotellingT2().fit(holey), HotellingT2().fit(complete)
    assert m.train_num_rows == 48 and np.isfinite(m.train_mean).all() and np.isfinite(m.train_cov).all()
    np.testing.assert_allclose(m.train_cov, want.train_cov)
    block = X[:15] + 0.2
    assert m.anomaly_score(block) == pytest.approx(want.anomaly_score(block))
    assert m.anomaly_score(block) == pytest.approx(two_sample_t2(complete, block))
    with pytest.raises(ValueError, match="complete training rows"):
        HotellingT2().fit(np.full((4, 2), np.nan))
