import os
import pickle
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
from numpy.linalg import LinAlgError
from sklearn.base import clone
from sklearn.covariance import empirical_covariance, shrunk_covariance

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps as pg
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps import (
    GraphPgscps, cg, homotopy_wrapper, l0_projection, line_search, objective, objective_g, orthant_method)

X3 = np.array([[5.0, 3, -1], [3, 4, 2], [-1, 2, 6]])


def chain_data(p=6, n=300, seed=0):
    prec = np.eye(p) + np.diag(np.full(p - 1, -0.4), 1) + np.diag(np.full(p - 1, -0.4), -1)
    rng = np.random.default_rng(seed)
    return rng.multivariate_normal(np.zeros(p), np.linalg.inv(prec), size=n)


def spd(p, seed):
    a = np.random.default_rng(seed).normal(size=(p, p))
    return a @ a.T / p + 0.5 * np.eye(p)


def test_module_binds_its_names_in_order():
    expected = ["np", "inv", "cholesky", "fast_logdet", "empirical_covariance", "EmpiricalCovariance",
                "shrunk_covariance", "objective", "objective_g", "l0_projection", "cg", "line_search",
                "orthant_method", "homotopy_wrapper", "GraphPgscps"]
    assert [n for n in vars(pg) if n in expected] == expected
    assert GraphPgscps.__doc__ == "GraphPgscps"


# ---- projection ---------------------------------------------------------------

def test_projection_worked_example():
    A, support = l0_projection(X3, 4)
    np.testing.assert_array_equal(A, [[5, 3, 0], [3, 4, 2], [0, 2, 6]])
    assert set(support[:2]) == {5, 7} and set(support[2:]) == {1, 3}
    assert support.dtype.kind == "i"


def test_projection_odd_budget_keeps_one_of_a_tie():
    A, support = l0_projection(X3, 3)
    assert A[0, 1] == A[1, 0] == 3
    assert (A[1, 2] != 0) + (A[2, 1] != 0) == 1
    assert not np.array_equal(A, A.T)


@pytest.mark.parametrize("budget, kept", [(0, 0), (-2, 0), (2.5, 3), (1, 1), (4, 4), (5, 4), (100, 4)])
def test_projection_budget(budget, kept):
    X = np.array([[1.0, -2], [3, 4]])
    A, support = l0_projection(X, budget)
    assert len(support) == (kept if budget < 4 else 4)
    np.testing.assert_array_equal(np.diag(A), [1, 4])
    if budget >= 4:
        np.testing.assert_array_equal(A, X)
    if budget <= 0:
        np.testing.assert_array_equal(A, np.diag([1.0, 4]))


def test_projection_leaves_input_unchanged():
    X = X3.copy()
    l0_projection(X, 2)
    np.testing.assert_array_equal(X, X3)


# ---- objective and gradient -------------------------------------------------------

@pytest.mark.parametrize("reg", [0, 0.4])
def test_objective_of_identity(reg):
    S = spd(3, 1)
    assert objective(S, np.eye(3), reg) == pytest.approx(np.trace(S) + 0.5 * reg * 3)
    assert objective(emp_cov=S, X=np.eye(3), reg=reg) == pytest.approx(np.trace(S) + 0.5 * reg * 3)


def test_objective_matches_formula_and_infinity():
    S, X = spd(4, 2), spd(4, 3)
    want = np.trace(S @ X) - np.linalg.slogdet(X)[1] + 0.5 * 0.3 * np.trace(X.T @ X)
    assert objective(S, X, reg=0.3) == pytest.approx(want, rel=1e-12)
    assert objective(S, np.diag([-1.0, 1, 1, 1])) == np.inf


def test_gradient_uses_symmetrised_inverse():
    S, X = spd(3, 4), spd(3, 5)
    X[0, 1] += 0.3
    grad, invX = objective_g(S, X, reg=0.2)
    W = np.linalg.inv(X)
    W = 0.5 * (W + W.T)
    np.testing.assert_allclose(invX, W, rtol=1e-12)
    np.testing.assert_allclose(grad, S - W + 0.2 * X, rtol=1e-12)
    grad, invX = objective_g(S, np.eye(3), 0.5)
    np.testing.assert_allclose(grad, S - np.eye(3) + 0.5 * np.eye(3))
    np.testing.assert_array_equal(invX, np.eye(3))


def test_gradient_of_singular_matrix_raises():
    with pytest.raises(LinAlgError, match="Singular matrix"):
        objective_g(np.eye(2), np.ones((2, 2)))


# ---- conjugate gradient and line search ------------------------------------------------

def naive_cg(support, W, G, reg=0, K=10, eps_r=1e-4):
    n = G.shape[0]
    mask = np.zeros(n * n, bool)
    mask[support] = True
    P = lambda v: np.where(mask, v, 0.0)
    g = P(G.ravel())
    x = np.zeros(n * n)
    r = -1.0 * g
    p = r
    k = 0
    while k <= min(n * n, K) and np.max(r) > eps_r:
        y = P((W @ (p.reshape(n, n) @ W)).ravel()) + reg * p
        rtr = r @ r
        alpha = rtr / (p @ y)
        x = x + alpha * p
        rn = r - alpha * y
        beta = rn @ rn / rtr
        p = rn + beta * p
        r = rn
        k += 1
    D = x.reshape(n, n)
    q = g @ x + 0.5 * np.trace(D @ P((W @ D @ W).ravel()).reshape(n, n)) + 0.5 * reg * np.trace(D.T @ D)
    return D, q


@pytest.mark.parametrize("reg", [0, 0.3])
def test_cg_matches_dense_iteration(reg):
    W, G = spd(5, 7), np.random.default_rng(8).normal(size=(5, 5))
    support = [0, 3, 6, 7, 12, 15, 21, 24]
    D, q = cg(support, W, G, reg=reg)
    Dref, qref = naive_cg(support, W, G, reg)
    np.testing.assert_allclose(D, Dref, atol=1e-10)
    assert q == pytest.approx(qref, rel=1e-9)


@pytest.mark.parametrize("support, grad", [([], -np.ones((3, 3))), ([0, 1, 5], np.full((3, 3), 5.0))])
def test_cg_without_pass(support, grad):
    D, q = cg(support, np.eye(3), grad)
    assert q == 0 and not D.any()


def test_cg_mirror_pair():
    G = np.zeros((3, 3))
    G[0, 1] = G[1, 0] = -0.7
    D, q = cg([1, 3], np.eye(3), G)
    assert D[0, 1] == pytest.approx(0.7) and D[1, 0] == pytest.approx(0.7)
    assert q == pytest.approx(-0.49)
    D, q = cg(np.array([1]), np.eye(3), G)
    assert D[0, 1] == pytest.approx(0.7) and D[1, 0] == 0 and q == pytest.approx(-0.49)


def test_cg_rejects_bad_positions():
    with pytest.raises(IndexError):
        cg([9], np.eye(3), -np.ones((3, 3)))
    D, _ = cg([-1], np.eye(3), -np.ones((3, 3)))
    assert D[2, 2] != 0


def test_line_search_first_trial_and_projection():
    S = spd(4, 9)
    grad, _ = objective_g(S, np.eye(4))
    f = objective(S, np.eye(4))
    Xnew, fnew, alpha, support = line_search(S, np.eye(4), -0.1 * grad, 0, f, 2, eta=0)
    assert alpha == 1 and type(alpha) is int
    assert np.count_nonzero(Xnew - np.diag(np.diag(Xnew))) <= 2
    assert fnew < f and fnew == pytest.approx(objective(S, Xnew))


@pytest.mark.parametrize("alpha_min, expected", [(1e-8, 2.0 ** -27), (1e-4, 2.0 ** -14)])
def test_line_search_zero_direction_fails(alpha_min, expected):
    S = spd(3, 10)
    f = objective(S, np.eye(3))
    _, fnew, alpha, _ = line_search(S, np.eye(3), np.zeros((3, 3)), 0, f, 4, alpha_min=alpha_min)
    assert alpha == expected and fnew == f


def run_bounded(code, seconds=60):
    """Runs code in a fresh interpreter that must finish within `seconds`."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=seconds)


SHRINK_CALLS = {
    "refused": ["orthant_method(np.eye(3), S, 6, gamma=1.0)", "orthant_method(np.eye(3), S, 6, gamma=0)",
                "orthant_method(np.eye(3), S, 6, gamma=float('nan'))",
                "line_search(S, np.eye(3), np.zeros((3, 3)), 0, f, 4, gamma=1.0)",
                "line_search(S, np.eye(3), np.zeros((3, 3)), 0, f, 4, gamma=2.0)"],
    # a zero direction is never accepted; the step underflows to a value a shrink keeps
    "stalled": [(0.0, 0.9), (-1.0, 0.5), (0.0, 0.5)],
}


def test_line_searches_end():
    """Shrink factors outside (0, 1) are refused, and a step that stops shrinking ends the
    search as failed; in a fresh interpreter with a time limit, as the faults were endless loops."""
    proc = run_bounded(f"""
        import numpy as np
        from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps import objective, orthant_method, line_search
        S = np.array([[2.0, 0.5, 0.1], [0.5, 1.5, 0.2], [0.1, 0.2, 1.0]])
        f = objective(S, np.eye(3))
        for call in {SHRINK_CALLS["refused"]!r}:
            try:
                eval(call)
                print("accepted:", call)
            except ValueError as e:
                print(e)
        for alpha_min, gamma in {SHRINK_CALLS["stalled"]!r}:
            print(line_search(S, np.eye(3), np.zeros((3, 3)), 0, f, 4, alpha_min=alpha_min, gamma=gamma)[2])
    """)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    refused = len(SHRINK_CALLS["refused"])
    assert all(line.startswith("gamma must lie strictly between 0 and 1, got ") for line in lines[:refused]), lines
    assert [float(a) <= alpha_min for a, (alpha_min, _) in zip(lines[refused:], SHRINK_CALLS["stalled"])] == [True] * 3


def test_a_long_line_search_stops_on_ctrl_c(interrupted_python):
    # a zero direction is never accepted, and a step shrinking by 1 - 1e-9 takes about 7e11
    # trials to underflow
    rc, first, rest = interrupted_python("""
        import numpy as np
        from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps import objective, line_search
        S = np.array([[2.0, 0.5, 0.1], [0.5, 1.5, 0.2], [0.1, 0.2, 1.0]])
        f = objective(S, np.eye(3))
        print("searching", flush=True)
        try:
            line_search(S, np.eye(3), np.zeros((3, 3)), 0, f, 4, alpha_min=0.0, gamma=1 - 1e-9)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    assert (rc, first, rest) == (0, "searching", "interrupted")


def test_line_search_without_trial():
    with pytest.raises(UnboundLocalError):
        line_search(np.eye(2), np.eye(2), np.zeros((2, 2)), 0, 2.0, 2, alpha_min=1)


# ---- orthant method and homotopy --------------------------------------------------------

def offdiag_nnz(X):
    return np.count_nonzero(X - np.diag(np.diag(X)))


@pytest.mark.parametrize("sparsity", [10, 16, 24])
def test_homotopy_result_is_sparse_spd(sparsity):
    p = 6
    S = empirical_covariance(chain_data(p))
    X, f = homotopy_wrapper(S, sparsity)
    np.testing.assert_array_equal(X, X.T)
    assert np.all(np.linalg.eigvalsh(X) > 0)
    assert offdiag_nnz(X) <= max(p + 2, sparsity - p)
    assert f == pytest.approx(objective(S, X), abs=1e-9)
    assert f < objective(S, np.eye(p))


def test_homotopy_recovers_chain():
    p = 6
    S = empirical_covariance(chain_data(p, n=2000))
    X, _ = homotopy_wrapper(S, p + 2 * (p - 1))
    band = np.abs(np.subtract.outer(range(p), range(p))) == 1
    assert np.all(X[band] < 0) and not X[~band & ~np.eye(p, dtype=bool)].any()


@pytest.mark.parametrize("num_runs, error", [(-1, UnboundLocalError), (-2, ValueError)])
def test_homotopy_run_count_errors(num_runs, error):
    with pytest.raises(error):
        homotopy_wrapper(np.eye(3), 5, num_runs=num_runs)


def test_orthant_single_iteration_and_ignored_cg_maxiter():
    S = spd(4, 11)
    X1, f1 = orthant_method(np.eye(4), S, 10, outer_maxiter=1)
    np.testing.assert_array_equal(X1, X1.T)
    a = orthant_method(np.eye(4), S, 10)
    b = orthant_method(np.eye(4), S, 10, cg_maxiter=3)
    np.testing.assert_array_equal(a[0], b[0])


def test_orthant_corrects_spectrum(capsys):
    X0 = np.eye(3)
    X0[0, 0] = -2
    X, f = orthant_method(X0, spd(3, 12), 10, outer_maxiter=3)
    assert capsys.readouterr().out == "Correcting spectrum.\n"
    assert np.isfinite(f)


# ---- estimator ------------------------------------------------------------------------

def test_defaults_and_params():
    est = GraphPgscps()
    assert est.get_params() == dict(sparsity=10, eta=0.001, gamma=0.5, alpha_min=0.0001, eps_outer=0.0001,
                                    eps_cg=0.0001, outer_maxiter=100, cg_maxiter=None, reg=0)
    assert est.store_precision is True and not hasattr(est, "assume_centered")
    assert est.set_params(eta=0.5) is est and est.eta == 0.5


def test_fit_attributes_and_inherited_operations():
    X = chain_data()
    est = GraphPgscps(sparsity=16).fit(X=X)
    np.testing.assert_allclose(est.location_, X.mean(0))
    assert est.get_precision() is est.precision_
    np.testing.assert_allclose(est.covariance_, np.linalg.inv(est.precision_))
    d = X - X.mean(0)
    np.testing.assert_allclose(est.mahalanobis(X[:5]), np.einsum("ij,jk,ik->i", d[:5], est.precision_, d[:5]))
    assert np.isfinite(est.score(X))
    # a pipeline's y is taken and ignored
    precision = est.precision_
    np.testing.assert_array_equal(est.fit(X, np.zeros(len(X))).precision_, precision)


def test_unused_settings_change_nothing():
    X = chain_data()
    a = GraphPgscps().fit(X)
    b = GraphPgscps(eta=0.1, gamma=0.3, alpha_min=1e-3, eps_outer=1e-2, eps_cg=1e-2, outer_maxiter=3,
                    cg_maxiter=2).fit(X)
    np.testing.assert_array_equal(a.precision_, b.precision_)
    assert a.objective_function_value == b.objective_function_value


def test_data_frame_location_is_an_array():
    X = chain_data()
    est = GraphPgscps().fit(pd.DataFrame(X, columns=list("abcdef")))
    assert type(est.location_) is np.ndarray
    np.testing.assert_allclose(est.mahalanobis(X[:3]), GraphPgscps().fit(X).mahalanobis(X[:3]))


def fail_first(times):
    calls = []

    def solver(M, **kw):
        calls.append(M)
        if len(calls) <= times:
            raise FloatingPointError("overflow")
        return homotopy_wrapper(M, **kw)
    return solver, calls


def test_shrinkage_retry(monkeypatch):
    X = chain_data()
    solver, calls = fail_first(1)
    monkeypatch.setattr(pg, "homotopy_wrapper", solver)
    est = GraphPgscps().fit(X)
    emp = empirical_covariance(X)
    np.testing.assert_allclose(calls[1], shrunk_covariance(emp, shrinkage=0.1))
    np.testing.assert_array_equal(est.precision_, homotopy_wrapper(calls[1], sparsity=10, reg=0)[0])


def test_exhausted_retries_raise_and_keep_the_old_fit(monkeypatch):
    X = chain_data()
    est = GraphPgscps().fit(X)
    before = {k: v for k, v in vars(est).items()}
    shrinks = []
    real_shrunk = pg.shrunk_covariance
    monkeypatch.setattr(pg, "shrunk_covariance", lambda c, shrinkage: shrinks.append(shrinkage) or real_shrunk(c, shrinkage))
    solver, calls = fail_first(100)
    monkeypatch.setattr(pg, "homotopy_wrapper", solver)
    with pytest.raises(FloatingPointError):
        est.fit(X + 5)
    assert len(calls) == 11
    assert shrinks[-1] == 0.9999999999999999 and len(shrinks) == 10
    assert vars(est).keys() == before.keys()
    assert all(vars(est)[k] is before[k] for k in before)
    fresh = GraphPgscps()
    with pytest.raises(FloatingPointError):
        fresh.fit(X)
    assert not hasattr(fresh, "precision_") and not hasattr(fresh, "location_")


def test_other_errors_stop_the_retries(monkeypatch):
    calls = []

    def solver(M, **kw):
        calls.append(1)
        if len(calls) < 4:
            raise FloatingPointError
        raise LinAlgError("bad")
    monkeypatch.setattr(pg, "homotopy_wrapper", solver)
    with pytest.raises(LinAlgError):
        GraphPgscps().fit(chain_data())
    assert len(calls) == 4


def test_numpy_raise_policy_reaches_the_solver():
    S = np.array([[1e300, 0.0], [0.0, 1.0]])
    with np.errstate(over="raise"):
        with pytest.raises(FloatingPointError, match="overflow"):
            objective(S, np.diag([1e300, 1.0]), reg=1.0)
    with np.errstate(over="ignore"):
        assert objective(S, np.diag([1e300, 1.0]), reg=1.0) == np.inf


def test_clone_pickle_refit():
    X = chain_data()
    est = GraphPgscps(sparsity=12).fit(X)
    back = pickle.loads(pickle.dumps(est))
    np.testing.assert_array_equal(back.precision_, est.precision_)
    c = clone(est)
    assert c.get_params() == est.get_params() and not hasattr(c, "precision_")
    est.fit(X[:, ::-1])
    np.testing.assert_allclose(est.location_, X[:, ::-1].mean(0))


def test_pickle_in_fresh_process(fresh_python, tmp_path):
    X = chain_data()
    est = GraphPgscps().fit(X)
    path = tmp_path / "m.pkl"
    path.write_bytes(pickle.dumps(est))
    np.save(tmp_path / "x.npy", X[:4])
    out = fresh_python(f"""
        import pickle, numpy as np
        est = pickle.loads(open({str(path)!r}, 'rb').read())
        print(repr(est.mahalanobis(np.load({str(tmp_path / 'x.npy')!r})).tolist()))
    """).stdout
    np.testing.assert_allclose(eval(out), est.mahalanobis(X[:4]))


def test_comparisons_with_nan_are_quiet():
    S = spd(3, 13)
    f = objective(S, np.eye(3))
    with np.errstate(all="raise"):
        _, _, alpha, _ = line_search(S, np.eye(3), np.zeros((3, 3)), np.nan, f, 4, alpha_min=1e-4)
    assert alpha <= 1e-4


def test_homotopy_single_run_stays_at_level_n():
    S = spd(4, 14)
    X, f = homotopy_wrapper(S, 12, num_runs=0)
    Y, g = orthant_method(np.eye(4), S, 4, eps_outer=1e-4)
    np.testing.assert_array_equal(X, Y)
    assert f == g
