import logging
import os
import pickle
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest
from numpy.linalg import LinAlgError
from sklearn.base import clone
from sklearn.covariance import empirical_covariance, shrunk_covariance
from sklearn.exceptions import ConvergenceWarning

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic as gq
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic import (
    GraphQUIC, _objective, approximate_newton_direction, armijo_step, graph_quic, soft_threshold)


def spd(p, seed, shift=0.5):
    a = np.random.default_rng(seed).normal(size=(p, p))
    return a @ a.T / p + shift * np.eye(p)


def chain_data(p=6, n=300, seed=0):
    prec = np.eye(p) + np.diag(np.full(p - 1, -0.4), 1) + np.diag(np.full(p - 1, -0.4), -1)
    return np.random.default_rng(seed).multivariate_normal(np.zeros(p), np.linalg.inv(prec), size=n)


def naive_direction(X, W, S, sweeps, lam, tol):
    n = S.shape[1]
    D = np.zeros((n, n))
    G = S - W
    for _ in range(sweeps):
        for i in range(n):
            for j in range(i, n):
                if not (abs(G[i, j]) > lam - tol or X[i, j] != 0):
                    continue
                a = W[i, j] ** 2 + (W[i, i] * W[j, j] if i != j else 0)
                b = S[i, j] - W[i, j] + (W @ D @ W)[i, j]
                c = X[i, j] + D[i, j]
                mu = -c + np.sign(c - b / a) * max(abs(c - b / a) - lam / a, 0)
                D[i, j] += mu
                if i != j:
                    D[j, i] += mu
    return D


def test_module_binds_its_names_in_order():
    expected = ["np", "dot", "power", "inv", "empirical_covariance", "EmpiricalCovariance", "fast_logdet",
                "check_array", "shrunk_covariance", "_objective", "armijo_step", "soft_threshold",
                "approximate_newton_direction", "graph_quic", "GraphQUIC"]
    assert [n for n in vars(gq) if n in expected] == expected
    assert GraphQUIC.__doc__ == "GraphQUIC"


@pytest.mark.parametrize("z, r, want", [(3.0, 1.0, 2.0), (-3.0, 1.0, -2.0), (0.5, 1.0, 0.0), (0.0, 0.0, 0.0)])
def test_soft_threshold(z, r, want):
    assert soft_threshold(z, r) == want


def test_soft_threshold_elementwise():
    np.testing.assert_array_equal(soft_threshold(np.array([3.0, -0.2, -4]), 1.0), [2.0, 0.0, -3.0])


def test_objective_values():
    assert _objective(np.eye(2), np.eye(2), regularize_param=1) == 4
    assert _objective(np.eye(2), np.eye(2), np.eye(2), 1) == 4
    P = np.diag([2.0, 3.0])
    assert _objective(np.eye(2), P, regularize_param=0.5) == pytest.approx(5 - np.log(6) + 2.5)
    assert _objective(np.eye(2), np.array([[0.0, 1], [1, 0]])) == np.inf


@pytest.mark.parametrize("lam", [0.0, 0.05, 0.3])
def test_direction_matches_naive_coordinate_descent(lam):
    S, X = spd(5, 1), spd(5, 2, 2.0)
    W = np.linalg.inv(X)
    D = approximate_newton_direction(X, W, S, 3, lam, 1e-5)
    np.testing.assert_allclose(D, naive_direction(X, W, S, 3, lam, 1e-5), atol=1e-10)
    np.testing.assert_array_equal(D, D.T)


def test_direction_zero_sweeps_and_fixed_entries():
    I = np.eye(3)
    assert not approximate_newton_direction(I, I, I, 0, 0.1, 1e-5).any()
    D = approximate_newton_direction(I, I, I, 4, 0.1, 1e-5)
    assert not (D - np.diag(np.diag(D))).any()


def test_direction_one_by_one_moves_once():
    s, lam = 2.0, 0.5
    x, w = 1 / s, s
    D = approximate_newton_direction(np.array([[x]]), np.array([[w]]), np.array([[s]]), 1, lam, 1e-5)
    a, b = w * w, s - w
    mu = -x + np.sign(x - b / a) * max(abs(x - b / a) - lam / a, 0)
    assert D[0, 0] == pytest.approx(mu)


def test_direction_needs_two_dimensions():
    with pytest.raises(ValueError, match="unpack"):
        approximate_newton_direction(np.eye(2), np.eye(2), np.ones(2), 1, 0.1, 1e-5)


def test_armijo_full_step():
    S = spd(4, 3)
    I = np.eye(4)
    D = approximate_newton_direction(I, I, S, 20, 0.05, 1e-5)
    cost = _objective(S, I, None, 0.05)
    newX, newW, L, new_cost = armijo_step(S, I, I, D, cost, 0.05)
    alpha = (newX - I)[D != 0][0] / D[D != 0][0]
    assert alpha in [0.5 ** k for k in range(10)]
    np.testing.assert_allclose(newX, I + alpha * D)
    np.testing.assert_allclose(newW, np.linalg.inv(newX), atol=1e-12)
    np.testing.assert_allclose(L @ L.T, newX, atol=1e-12)
    assert new_cost < cost and new_cost == pytest.approx(_objective(S, newX, None, 0.05))


def trial_records(caplog):
    return [r.getMessage() for r in caplog.records if r.name == gq.__name__ and r.levelno == logging.DEBUG]


def test_armijo_logs_failed_trials_and_prints_nothing(capsys, caplog):
    S, I = np.eye(2), np.eye(2)
    D = np.array([[-3.0, 0], [0, 0]])  # the full step is indefinite, half of it is not
    with caplog.at_level(logging.DEBUG, logger=gq.__name__):
        newX, *_ = armijo_step(S, I, I, D, _objective(S, I, None, 0.1), 0.1)
    assert trial_records(caplog)[0] == "error: Matrix is not positive definite"
    assert capsys.readouterr().out == ""
    assert newX[0, 0] > 0


def test_armijo_gives_up_on_non_finite_direction(capsys, caplog):
    I = np.eye(2)
    with pytest.warns(ConvergenceWarning), caplog.at_level(logging.DEBUG, logger=gq.__name__):
        newX, newW, L, cost = armijo_step(I, I, I, np.full((2, 2), np.nan), 2.0, 0.1)
    np.testing.assert_array_equal(newX, I)
    assert cost == 2.0
    assert len(trial_records(caplog)) == 100 and capsys.readouterr().out == ""


def test_indefinite_trials_of_a_fit_print_nothing(capsys, caplog):
    # a large penalty: the full first Newton step leaves the positive definite cone
    with caplog.at_level(logging.DEBUG, logger=gq.__name__):
        model = GraphQUIC(regularize_param=2.0).fit(chain_data())
    assert trial_records(caplog) and capsys.readouterr().out == ""
    assert np.all(np.linalg.eigvalsh(model.precision_) > 0)


def test_graph_quic_unpenalised_shortcut():
    S = spd(3, 4)
    P, C, cost, n_iter = graph_quic(S, regularize_param=0, max_iter=0, cov_init=np.eye(3))
    assert C is S and n_iter == 0
    np.testing.assert_allclose(P, np.linalg.inv(S))
    assert cost == pytest.approx(3 - np.linalg.slogdet(P)[1])
    with pytest.raises(LinAlgError):
        graph_quic(np.ones((2, 2)), regularize_param=0.0)


def test_graph_quic_optimality_conditions():
    S = spd(10, 5, 0.3)
    lam = 0.08
    P, C, costs, n_iter = graph_quic(S, regularize_param=lam, max_iter=100)
    assert len(costs) == n_iter + 2
    G = S - np.linalg.inv(P)
    nz = P != 0
    np.testing.assert_allclose(G[nz] + lam * np.sign(P[nz]), 0, atol=1e-3)
    assert np.all(np.abs(G[~nz]) <= lam + 1e-3) and (~nz).any()
    assert np.all(np.diff(costs) <= 1e-12)
    np.testing.assert_allclose(C, np.linalg.inv(P), atol=1e-10)


def test_graph_quic_one_variable_minimiser():
    for lam in (0.1, 1.0):
        P, *_ = graph_quic(np.array([[2.0]]), regularize_param=lam)
        assert P[0, 0] == pytest.approx(1 / (2 + lam))


def test_graph_quic_start_and_iteration_count():
    S = np.diag([2.0, 3, 4])
    P, C, costs, n_iter = graph_quic(S, tol=0, max_iter=4)
    assert n_iter == 3 and len(costs) == 5
    assert costs[0] == pytest.approx(_objective(S, np.linalg.inv(S), None, 0.1))
    with pytest.raises(UnboundLocalError):
        graph_quic(S, max_iter=0)


def test_graph_quic_start_from_given_covariance(monkeypatch):
    S, init = spd(3, 6), spd(3, 7)
    P, C, costs, _ = graph_quic(S, cov_init=init, max_iter=1)
    start = 0.95 * init
    np.fill_diagonal(start, np.diag(S))
    assert costs[0] == pytest.approx(_objective(S, np.linalg.inv(start), None, 0.1))


def test_graph_quic_verbose_lines(capsys):
    graph_quic(spd(3, 8), verbose=True, max_iter=2, tol=0)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and lines[0].startswith("[graph_quic] Iteration   0, cost ")


def test_estimator_defaults():
    est = GraphQUIC()
    assert est.get_params() == dict(regularize_param=0.1, beta=0.5, sigma=0.5, tol=1e-05, inner_tol=1e-05,
                                    max_iter=50, max_Newton_iter=100, verbose=False, assume_centered=False)
    assert est.store_precision is True


def test_fit_passes_its_settings(monkeypatch):
    seen = []
    monkeypatch.setattr(gq, "graph_quic", lambda M, **kw: seen.append(kw) or graph_quic(M, **kw))
    est = GraphQUIC(max_iter=7).fit(chain_data())
    assert seen == [dict(regularize_param=0.1, beta=0.5, sigma=0.5, tol=1e-05, inner_tol=1e-05, max_iter=7,
                         max_Newton_iter=100, verbose=False)]
    assert isinstance(est.costs, list) and est.n_iter_ == len(est.costs) - 2


def test_fit_attributes():
    X = chain_data()
    est = GraphQUIC().fit(X)
    np.testing.assert_allclose(est.location_, X.mean(0))
    assert est.get_precision() is est.precision_
    assert np.isfinite(est.score(X)) and est.mahalanobis(X[:3]).shape == (3,)
    c = GraphQUIC(assume_centered=True).fit(X)
    assert not c.location_.any()


@pytest.mark.parametrize("X", [np.ones((5, 1)), np.array([[1.0, np.nan], [2, 3], [4, 5]]), np.ones((1, 3))])
def test_fit_rejects_bad_input(X):
    est = GraphQUIC()
    with pytest.raises(ValueError):
        est.fit(X)
    assert not hasattr(est, "location_")


def test_fit_ignores_y():
    np.testing.assert_array_equal(GraphQUIC().fit(chain_data(), np.zeros(300)).precision_,
                                  GraphQUIC().fit(chain_data()).precision_)


def test_shrinkage_retries_exhausted(monkeypatch):
    calls = []

    def failing(M, **kw):
        calls.append(kw)
        raise FloatingPointError("overflow")
    monkeypatch.setattr(gq, "graph_quic", failing)
    est = GraphQUIC()
    with pytest.raises(FloatingPointError):
        est.fit(chain_data())
    assert len(calls) == 11 and all(c == calls[0] for c in calls)
    assert not hasattr(est, "precision_") and not hasattr(est, "location_")


def test_shrinkage_retry_succeeds(monkeypatch):
    X = chain_data()
    calls = []

    def flaky(M, **kw):
        calls.append(M)
        if len(calls) == 1:
            raise FloatingPointError
        return graph_quic(M, **kw)
    monkeypatch.setattr(gq, "graph_quic", flaky)
    est = GraphQUIC().fit(X)
    np.testing.assert_allclose(calls[1], shrunk_covariance(empirical_covariance(X), 0.1))
    assert est.precision_.shape == (6, 6)


def test_clone_pickle_refit(fresh_python, tmp_path):
    X = chain_data()
    est = GraphQUIC(regularize_param=0.05).fit(X)
    assert clone(est).get_params() == est.get_params()
    path = tmp_path / "q.pkl"
    path.write_bytes(pickle.dumps(est))
    out = fresh_python(f"""
        import pickle
        est = pickle.loads(open({str(path)!r}, 'rb').read())
        print(est.precision_.sum(), est.n_iter_)
    """).stdout.split()
    assert float(out[0]) == pytest.approx(est.precision_.sum()) and int(out[1]) == est.n_iter_
    old = est.precision_
    est.fit(X[:, :4])
    assert est.precision_.shape == (4, 4) and old.shape == (6, 6)


def test_recovers_chain_support():
    p = 8
    est = GraphQUIC(regularize_param=0.1, tol=1e-8).fit(chain_data(p, n=3000, seed=3))
    band = np.abs(np.subtract.outer(range(p), range(p))) == 1
    off = ~np.eye(p, dtype=bool)
    assert np.all(est.precision_[band] < 0)
    assert np.abs(est.precision_[off & ~band]).max() < 0.02
    assert np.count_nonzero(est.precision_[off & ~band]) < np.count_nonzero(off & ~band) / 2


@pytest.mark.parametrize("constant", [[0], [2], [0, 3]])
def test_a_constant_column_has_a_finite_minimiser(constant):
    # The penalty holds the diagonal too, so the problem on S is the off-diagonal one on S + lam I.
    from sklearn.covariance import graphical_lasso
    X = chain_data(5, n=400, seed=4)
    X[:, constant] = 1.5
    lam = 0.1
    est = GraphQUIC(regularize_param=lam, tol=1e-10, max_iter=200).fit(X)
    S = empirical_covariance(X)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)  # its gap reaches 0 below a tolerance of 0
        _, want = graphical_lasso(S + lam * np.eye(5), alpha=lam, tol=1e-10, max_iter=500)
    np.testing.assert_allclose(est.precision_, want, atol=2e-4)
    np.testing.assert_allclose(np.diag(est.precision_)[constant], 1 / lam, rtol=1e-6)


def test_graph_quic_stops_after_first_iteration():
    P, C, costs, n_iter = graph_quic(spd(4, 9), tol=1e9)
    assert n_iter == 0 and len(costs) == 2


def test_graph_quic_raise_policy():
    S = np.array([[1e300, 0.0], [0.0, 1.0]])
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError, match="overflow"):
            _objective(S, np.diag([1e300, 1.0]))


HUGE_COUNTS = """
    import sys, numpy as np
    from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic import GraphQUIC, approximate_newton_direction
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 30))
    S = np.cov(X.T, bias=True)
    D = approximate_newton_direction(np.eye(30), np.eye(30), S, 2 ** 31, 0.05, 1e-5)
    P = GraphQUIC(max_Newton_iter=2 ** 63 - 1).fit(X).precision_
    Q = GraphQUIC().fit(X).precision_
    print(np.max(np.abs(D - approximate_newton_direction(np.eye(30), np.eye(30), S, 100, 0.05, 1e-5))),
          np.max(np.abs(P - Q)))
"""


def test_huge_sweep_counts_end_at_convergence():
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(HUGE_COUNTS)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode == 0, proc.stderr
    d_diff, p_diff = map(float, proc.stdout.split())
    assert d_diff < 1e-12 and p_diff < 1e-10


def test_many_sweeps_agree_with_the_coordinate_descent():
    # converged early or not, the direction is the fixed point the plain loop reaches
    S, X = spd(6, 5), spd(6, 6, 2.0)
    W = np.linalg.inv(X)
    np.testing.assert_allclose(approximate_newton_direction(X, W, S, 60, 0.05, 1e-5),
                               naive_direction(X, W, S, 60, 0.05, 1e-5), atol=1e-12)


ENDLESS = """
    import numpy as np
    from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic import graph_quic
    S = np.cov(np.random.default_rng(0).normal(size=(400, 60)).T)
    print("started", flush=True)
    try:
        graph_quic(S, regularize_param=0.05, tol=0, max_iter=2 ** 62)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def test_ctrl_c_stops_an_endless_solve(interrupted_python):
    rc, first, rest = interrupted_python(ENDLESS, delay=1.0)
    assert first == "started" and "interrupted" in rest
