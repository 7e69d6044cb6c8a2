import logging
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.covariance import GraphicalLasso, empirical_covariance, graphical_lasso, shrunk_covariance

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso as agl
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso import AnomalyGraphLasso

X = np.random.default_rng(0).normal(size=(80, 4)) @ np.array(
    [[1, 0.5, 0, 0], [0, 1, 0.3, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])


def test_module_contents():
    expected = ["logging", "SKLGraphLasso", "empirical_covariance", "shrunk_covariance", "graphical_lasso",
                "LOGGER", "AnomalyGraphLasso"]
    assert [n for n in vars(agl) if n in expected] == expected
    assert agl.SKLGraphLasso is GraphicalLasso and agl.LOGGER.name == agl.__name__
    assert AnomalyGraphLasso.__doc__ == "AnomalyGraphLasso"


def test_plain_fit_matches_base_class():
    a = AnomalyGraphLasso(alpha=0.05).fit(X)
    b = GraphicalLasso(alpha=0.05).fit(X)
    np.testing.assert_allclose(a.precision_, b.precision_)
    assert a.get_params() == b.get_params()


def test_other_errors_are_logged_and_replaced(caplog):
    with caplog.at_level(logging.ERROR, logger=agl.__name__):
        with pytest.raises(Exception, match="^Error while training AnomalyGraphLasso$") as info:
            AnomalyGraphLasso().fit(X[:, :1])
    assert type(info.value) is Exception
    assert isinstance(info.value.__context__, ValueError)
    assert len(caplog.records) == 1 and caplog.records[0].exc_info is not None


def failing_base(monkeypatch):
    # only the estimator's own base fit fails; graphical_lasso's inner fits run as usual
    real = GraphicalLasso.fit

    def fit(self, X, y=None):
        if not isinstance(self, AnomalyGraphLasso):
            return real(self, X, y)
        self.location_ = np.full(X.shape[1], 7.0)
        raise FloatingPointError("overflow")
    monkeypatch.setattr(GraphicalLasso, "fit", fit)


def test_fallback_after_floating_point_error(monkeypatch):
    failing_base(monkeypatch)
    returned = {}

    def glasso(M, alpha, return_n_iter):
        returned["res"] = graphical_lasso(M, alpha=alpha, return_n_iter=return_n_iter)
        returned["M"] = M
        return returned["res"]
    monkeypatch.setattr(agl, "graphical_lasso", glasso)
    est = AnomalyGraphLasso(alpha=0.05, assume_centered=True).fit(X)
    np.testing.assert_allclose(returned["M"], shrunk_covariance(empirical_covariance(X), 0.1))
    cov, prec, n_iter = returned["res"]
    np.testing.assert_array_equal(est.covariance_, cov)
    assert est.covariance_ is not cov and est.precision_ is not prec and est.n_iter_ == n_iter
    np.testing.assert_array_equal(est.location_, 7.0)


def test_fallback_exhausted_raises_and_rolls_back(monkeypatch, caplog):
    est = AnomalyGraphLasso(alpha=0.05).fit(X)
    old = est.precision_
    failing_base(monkeypatch)
    calls = []

    def glasso(M, alpha, return_n_iter):
        calls.append(M)
        raise FloatingPointError("invalid")
    monkeypatch.setattr(agl, "graphical_lasso", glasso)
    with caplog.at_level(logging.ERROR):
        with pytest.raises(FloatingPointError):
            est.fit(X)
    assert len(calls) == 10 and not caplog.records
    assert est.precision_ is old and not np.all(est.location_ == 7.0)


def test_error_inside_fallback_propagates(monkeypatch, caplog):
    failing_base(monkeypatch)
    monkeypatch.setattr(agl, "graphical_lasso", lambda M, **kw: (_ for _ in ()).throw(ValueError("boom")))
    with pytest.raises(ValueError, match="boom"):
        AnomalyGraphLasso().fit(X)
    assert not caplog.records


def test_fit_ignores_y_and_pickles():
    est = AnomalyGraphLasso(alpha=0.1).fit(X)
    np.testing.assert_array_equal(AnomalyGraphLasso(alpha=0.1).fit(X, np.zeros(len(X))).precision_, est.precision_)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.precision_, est.precision_)
    assert clone(est).get_params() == est.get_params()
