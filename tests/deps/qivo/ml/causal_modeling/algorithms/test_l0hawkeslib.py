import math
import subprocess
import sys

import numpy as np
import pytest

import tests.deps.qivo.ml.causal_modeling.algorithms.hawkes_reference as ref
from velora_ts_libs.deps.qivo.exceptions import TSError
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import l0hawkeslib as L

INT_NAN = np.iinfo(np.int64).max


def arrays(timestamps, labels, Nh):
    """The learner's shared arrays for a small sequence, built as the driver builds them."""
    t = np.asarray(timestamps, dtype=float)
    event_list = np.unique(labels)
    N, D = len(t) - 1, len(event_list)
    tidx = np.zeros(N + 1, dtype=np.uint64)
    indices_of = []
    for k, lab in enumerate(event_list):
        idx = np.where(labels == lab)[0]
        indices_of.append(idx)
        tidx[idx] = k
    Delta = np.full((N + 1, Nh), np.nan)
    types_of = np.full((N + 1, Nh), INT_NAN, dtype=np.int64)
    ddtt = np.zeros(N + 1)
    ddtt[0] = np.nan
    ddtt[1:] = np.diff(t)
    for n in range(1, N + 1):
        h = ref.history_of(n, Nh)
        Delta[n, : len(h)] = t[n] - t[h]
        types_of[n, : len(h)] = tidx[h]
    return dict(t=t, tidx=tidx, indices_of=indices_of, Delta=Delta, types_of=types_of, ddtt=ddtt, D=D)


@pytest.fixture
def seq():
    rng = np.random.default_rng(3)
    t = np.cumsum(rng.exponential(1.0, 60))
    t[10] = t[9]  # a tie
    labels = rng.choice(np.array(["a", "b", "c"]), 60)
    return t, labels


def quiet(fn, *a, **k):
    import contextlib
    import io

    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*a, **k)


# ---- input checks -------------------------------------------------------------------

GOOD = dict(decayfunc="power", sparse_level=0.75, prior="gg", nu_mu=0.1, nu_beta=0.1, nu_A=0.1,
            a_mu=1.001, b_mu=0.01, a_beta=1.01, b_beta=0.01)


@pytest.mark.parametrize("change, message", [
    (dict(decayfunc="linear"), "linear:decayfunc invalid"),
    (dict(sparse_level=1.0), "1.0:sparse_level must be in [0.5,1)"),
    (dict(sparse_level=0.49), "0.49:sparse_level must be in [0.5,1)"),
    (dict(prior="gau"), "gau:prior invalid"),
    (dict(nu_A=0), "L2 strengths must be positive"),
    (dict(a_beta=0.99), "Gamma prior shape must not be less than 1"),
    (dict(b_mu=0), "Gamma prior rates must be positive"),
    (dict(decayfunc="linear", nu_mu=-1), "linear:decayfunc invalid"),
])
def test_verify_input_rejects(change, message):
    with pytest.raises(TSError) as e:
        L.verify_input(**{**GOOD, **change})
    assert e.value.args == (message,)


@pytest.mark.parametrize("change", [dict(decayfunc="Exponential"), dict(decayfunc="POW"),
                                    dict(sparse_level=0.5), dict(prior="Gaussian"), dict(prior="GG"),
                                    dict(a_mu=1)])
def test_verify_input_accepts(change):
    assert L.verify_input(**{**GOOD, **change}) is None


@pytest.mark.parametrize("t, e, Nh, message", [
    ([0.0, 1.0], ["a"], 0, "Length differs:timestamp and event_types"),
    ([0.0, 1.0], ["a", "b"], 0, "timestamps must be numpy 1D array"),
    (np.array([0.0, 1.0]), ["a", "b"], 0, "event_types must be numpy 1D array"),
    (np.arange(4.0), np.array(list("abcd")), 4, "Nh is too large (cannot be greater than N)"),
    (np.arange(4.0), np.array(list("abcd")), -1, "Nh cannot be negative)"),
    (np.array([]), np.array([]), 0, "Nh is too large (cannot be greater than N)"),
    (np.array([0, 2, 1, 3.0]), np.array(list("abcd")), 1, "timestamps must be time-ordered."),
    (np.array([0, 1, 3, 2.0]), np.array(list("abcd")), 1, "timestamps must be time-ordered."),
])
def test_verify_timeorder_rejects(t, e, Nh, message):
    with pytest.raises(TSError) as err:
        L.verify_timeorder(t, e, Nh)
    assert err.value.args == (message,)


def test_verify_timeorder_conversions():
    e = np.array(list("abcd"))
    t = np.array([0.0, 1.0, 1.0, 2.0])
    out_t, out_e = L.verify_timeorder(t, e, 3)
    assert out_t is t and out_e is e
    ti = np.array([0, 1, 1, 2])
    out_t, _ = L.verify_timeorder(ti, e, 3)
    assert out_t.dtype == np.float64 and out_t is not ti and list(out_t) == [0, 1, 1, 2]
    out_t, _ = L.verify_timeorder(ti.astype(np.float32), e, 3)
    assert out_t.dtype == np.float64
    # NaN passes the order test and is sorted last, both arrays by the same permutation
    tn = np.array([0.0, np.nan, 2.0, 3.0])
    out_t, out_e = L.verify_timeorder(tn, e, 3)
    assert list(out_t[:3]) == [0.0, 2.0, 3.0] and np.isnan(out_t[3])
    assert list(out_e) == ["a", "c", "d", "b"]
    assert np.isnan(tn[1])  # caller's array untouched


@pytest.mark.parametrize("n, Nh, expected", [(1, 3, [0]), (3, 3, [0, 1, 2]), (5, 3, [2, 3, 4]),
                                             (4, 0, []), (0, 0, [])])
def test_history_of(n, Nh, expected):
    assert list(L.history_of(n, Nh)) == expected


@pytest.mark.parametrize("n", [0, -1])
def test_history_of_invalid(n):
    with pytest.raises(TSError) as e:
        L.history_of(n, 3)
    assert e.value.args == (f"{n}:Invalid index",)


def test_exclude_zeroth_instance():
    assert list(L.exclude_zeroth_instance(np.array([0, 3, 7]))) == [3, 7]
    a = np.array([3, 7])
    out = L.exclude_zeroth_instance(a)
    assert list(out) == [3, 7] and out is not a
    assert L.exclude_zeroth_instance(np.array([], dtype=int)).size == 0


# ---- decay kernels ----------------------------------------------------------------

def test_forms_at_zero_and_large_u():
    b, eta = 0.7, 2.5
    assert L.decay_exponential(b, 0.0) == b
    assert L.decay_power(b, 0.0, eta) == pytest.approx(eta * b)
    for f in (L.decay_integral_exponential(b, 0.0), L.decay_integral_power(b, 0.0, eta)):
        assert f == -1.0
    for f in (L.dh_derivative_exponential(b, 0.0), L.dh_derivative_power(b, 0.0, eta),
              L.ln_decay_derivative_exponential(b, 0.0), L.ln_decay_derivative_power(b, 0.0, eta)):
        assert f == 0.0
    assert -1e-9 < L.decay_integral_power(b, 1e6, eta) < 0
    assert L.decay_exponential(b, 1e4) == 0.0


def test_forms_match_formulas_and_derivatives():
    b, eta, h = 0.9, 2.0, 1e-6
    u = np.array([0.0, 0.5, 2.0, 10.0])
    np.testing.assert_allclose(L.decay_power(b, u, eta), (eta * b) * (1 + b * u) ** (-eta - 1))
    np.testing.assert_allclose(L.decay_exponential(b, u), b * np.exp(-b * u))
    num = (L.decay_integral_power(b + h, u, eta) - L.decay_integral_power(b - h, u, eta)) / (2 * h)
    np.testing.assert_allclose(num, L.dh_derivative_power(b, u, eta), atol=1e-8)
    num = (np.log(L.decay_power(b + h, u, eta)) - np.log(L.decay_power(b - h, u, eta))) / (2 * h)
    np.testing.assert_allclose(num, L.ln_decay_derivative_power(b, u, eta) + 1 / b, atol=1e-7)


def test_dispatchers():
    u = np.array([[0.0, 1.0], [2.0, 3.0]])
    assert np.array_equal(L.decay(0.5, u, "Power", 2), L.decay_power(0.5, u, 2))
    assert np.array_equal(L.decay(0.5, u, "EXPONENTIAL", 2), L.decay_exponential(0.5, u))
    assert np.array_equal(L.decay_integral(0.5, u, "pow", eta=3, extra=1), L.decay_integral_power(0.5, u, 3))
    assert L.decay(0.5, u, "exp", 2).shape == (2, 2)
    assert np.ndim(L.dh_derivative(0.5, 1.0, "exp", 2)) == 0
    assert L.ln_decay_derivative(0.5, 1.0, "exp", 2) == -1.0
    for func, text in (("gauss", "gauss:undefined decay func type"), ("", ":undefined decay func type")):
        with pytest.raises(TSError) as e:
            L.decay(1.0, 1.0, func, 2)
        assert e.value.args == (text,)


# ---- initial values, probabilities ---------------------------------------------------------

def test_read_only_arrays_are_read():
    t = np.array([0.0, 1.0, 3.0, 4.0])
    tidx = np.array([1, 0, 1, 1], dtype=np.uint64)
    want = L.initialize_mu(t, tidx, 1.001, 0.01)
    t.flags.writeable = tidx.flags.writeable = False
    np.testing.assert_array_equal(L.initialize_mu(t, tidx, 1.001, 0.01), want)


def test_initial_values_and_ln_gamma_sum():
    t = np.array([0.0, 1.0, 3.0, 4.0])
    tidx = np.array([1, 0, 1, 1], dtype=np.uint64)
    mu = L.initialize_mu(t, tidx, 1.001, 0.01)
    np.testing.assert_allclose(mu, [(1 + 0.001) / 4.01, (3 + 0.001) / 4.01])
    assert np.array_equal(L.initialize_A(t, tidx, 0.1, 5.0), np.ones((2, 2)))
    assert np.array_equal(L.initialize_A(t[:1], tidx[:1], 0.1, 5.0), np.ones((1, 1)))
    with pytest.raises(IndexError, match="index -1 is out of bounds"):
        L.initialize_mu(t[:0], tidx[:0], 1.001, 0.01)
    x = np.array([1.0, 2.0, 4.0])
    assert L.ln_gamma_sum(x, 1, 0.5) == L.ln_gamma_sum(x, 1.0, 0.5) == -3.5
    assert L.ln_gamma_sum(x, 2.0, 0.5) == pytest.approx(math.log(8) - 3.5)
    assert L.ln_gamma_sum(np.array([1.0]), 3.3, 0.7) == pytest.approx(-0.7)
    assert L.ln_gamma_sum(np.array([0.0, 1.0]), 2.0, 1.0) == -math.inf


@pytest.mark.parametrize("decayfunc", ["exp", "power"])
def test_initialize_and_update_q(seq, decayfunc):
    t, labels = seq
    Nh = 4
    a = arrays(t, labels, Nh)
    beta = np.array([0.8, 1.2, 0.5])
    qself, qhist = L.initialize_q(t, a["tidx"], Nh, decayfunc, beta=beta, eta=2)
    assert np.isnan(qself[0]) and np.isnan(qhist[0]).all()
    d = ref.decay(beta[a["tidx"][1]], t[1] - t[0], decayfunc, 2)
    assert qself[1] == pytest.approx(1 / (1 + d)) and qhist[1, 0] == pytest.approx(d / (1 + d))
    assert np.isnan(qhist[1, 1:]).all() and np.isnan(qhist[3, 3]) and not np.isnan(qhist[4]).any()
    np.testing.assert_allclose(qself[1:] + np.nansum(qhist[1:], axis=1), 1.0)

    mu = np.array([0.3, 0.2, 0.6])
    A = np.array([[0.1, 0.0, 0.4], [0.5, 0.2, 0.0], [0.0, 0.3, 0.1]])
    ref_q, ref_h = qself.copy(), qhist.copy()
    alias = qhist
    out = L.update_q(qself, qhist, a["tidx"], mu, beta, a["Delta"], 2, A, decayfunc)
    assert out[0] is qself and out[1] is qhist and alias is qhist
    for n in range(1, len(t)):
        k = a["tidx"][n]
        h = ref.history_of(n, Nh)
        w = A[k, a["tidx"][h].astype(int)] * ref.decay(beta[k], a["Delta"][n, : len(h)], decayfunc, 2)
        lam = mu[k] + w.sum()
        ref_q[n], ref_h[n, : len(h)] = mu[k] / lam, w / lam
    np.testing.assert_allclose(qself, ref_q, rtol=1e-12)
    np.testing.assert_allclose(qhist, ref_h, rtol=1e-12)
    np.testing.assert_allclose(qself[1:] + np.nansum(qhist[1:], axis=1), 1.0)
    assert np.isnan(qself[0]) and np.isnan(qhist[0]).all()


def test_q_functions_with_genesis_only():
    t, tidx = np.array([1.0]), np.array([0], dtype=np.uint64)
    qself, qhist = L.initialize_q(t, tidx, 0, "power", beta=np.ones(1), eta=2)
    assert qself.shape == (1,) and np.isnan(qself[0]) and qhist.shape == (1, 0)
    out = L.update_q(qself, qhist, tidx, np.ones(1), np.ones(1), np.zeros((1, 0)), 2, np.ones((1, 1)), "x")
    assert out[0] is qself


def test_update_q_bad_decayfunc():
    t = np.arange(3.0)
    tidx = np.zeros(3, dtype=np.uint64)
    a = arrays(t, np.array(["a"] * 3), 1)
    qself, qhist = L.initialize_q(t, tidx, 1, "exp", beta=np.ones(1), eta=2)
    with pytest.raises(TSError, match="lin:undefined decay func type"):
        L.update_q(qself, qhist, tidx, np.ones(1), np.ones(1), a["Delta"], 2, np.ones((1, 1)), "lin")


# ---- MM updates --------------------------------------------------------------------------

@pytest.fixture
def mm_state(seq):
    t, labels = seq
    Nh = 5
    a = arrays(t, labels, Nh)
    beta = np.array([0.8, 1.2, 0.5])
    qself, qhist = L.initialize_q(t, a["tidx"], Nh, "power", beta=beta, eta=2)
    return a, beta, qself, qhist


@pytest.mark.parametrize("prior", ["gg", "Gaussian", "gamma"])
@pytest.mark.parametrize("decayfunc", ["exp", "pow"])
def test_update_beta_variants_agree(mm_state, prior, decayfunc):
    a, beta0, qself, qhist = mm_state
    A = np.array([[0.1, 0.0, 0.4], [0.5, 0.2, 0.0], [0.0, 0.3, 0.1]])
    b1, b3 = beta0.copy(), beta0.copy()
    args = (decayfunc, 2, prior, 0.1, 1.01, 0.01)
    r1 = L.update_beta(b1, *args, a["tidx"], A, a["indices_of"], qself, qhist, a["Delta"], a["ddtt"])
    r3 = L.update_beta3(b3, *args, a["types_of"], a["tidx"], A, a["indices_of"], qself, qhist, a["Delta"], a["ddtt"])
    assert r1 is b1 and r3 is b3
    np.testing.assert_allclose(b1, b3, rtol=1e-12)
    # against the equations: the kernel term over the type's own events, the compensator term
    # over every interval, whatever type fires at its end
    form = "gauss" if prior.lower().startswith("gauss") else "gamma" if prior.startswith("gamma") else "gg"
    num = [np.sum(1 - qself[ix[ix != 0]]) for ix in a["indices_of"]]
    den = np.zeros(3)
    for n in range(1, len(a["t"])):
        h = ref.history_of(n, 5)
        dn, types, d = a["Delta"][n, : len(h)], a["tidx"][h].astype(int), a["tidx"][n]
        den[d] -= np.sum(ref.ln_decay_derivative(beta0[d], dn, decayfunc, 2) * qhist[n, : len(h)])
        for k in range(3):
            den[k] += np.sum(A[k, types] * (ref.dh_derivative(beta0[k], dn, decayfunc, 2)
                                            - ref.dh_derivative(beta0[k], dn - a["ddtt"][n], decayfunc, 2)))
    for k in range(3):
        assert b1[k] == pytest.approx(ref.prior_update(num[k], den[k], 0.1, 1.01, 0.01, form), rel=1e-12)


def test_update_beta_genesis_only_type_and_unknown_prior():
    t = np.arange(5.0)
    labels = np.array(["z", "a", "a", "a", "a"])  # "z" occurs only at position 0
    a = arrays(t, labels, 2)
    qself, qhist = L.initialize_q(t, a["tidx"], 2, "exp", beta=np.ones(2), eta=2)
    # no events of its own (count 0), but its kernels still run over every span: with unit impacts
    # its exposure is the beta-derivative u exp(-u) summed over the sources
    spans = np.array([t[min(j + 2, 4)] - t[j] for j in range(5)])
    den = np.sum(spans * np.exp(-spans))
    for prior, expected in (("gauss", 0.0), ("gamma", 0.5 / (den + 0.01)),
                            ("gg", (-(den + 0.01) + math.sqrt((den + 0.01)**2 + 4.0 * 0.5 * 0.1)) / 0.2)):
        beta = np.ones(2)
        L.update_beta(beta, "exp", 2, prior, 0.1, 1.5, 0.01, a["tidx"], np.ones((2, 2)), a["indices_of"],
                      qself, qhist, a["Delta"], a["ddtt"])
        assert beta[1] == pytest.approx(expected, rel=1e-12)
    beta = np.array([3.0, 4.0])
    L.update_beta(beta, "exp", 2, "other", 0.1, 1.5, 0.01, a["tidx"], np.ones((2, 2)), a["indices_of"],
                  qself, qhist, a["Delta"], a["ddtt"])
    assert list(beta) == [3.0, 4.0]


def test_update_mu(mm_state):
    a, _, qself, _ = mm_state
    mu = np.zeros(3)
    out = L.update_mu(mu, "GAM", qself, a["indices_of"], a["ddtt"], 0.1, 1.001, 0.01)
    assert out is mu
    span = a["t"][-1] - a["t"][0]  # every baseline runs over the whole window
    for k in range(3):
        ix = a["indices_of"][k][a["indices_of"][k] != 0]
        assert mu[k] == pytest.approx((qself[ix].sum() + 0.001) / (span + 0.01), rel=1e-12)
    # update_mu uses the short prefixes; beta's prefixes would not match "gau"
    L.update_mu(mu, "gau", qself, a["indices_of"], a["ddtt"], 0.1, 1.001, 0.01)
    ix = a["indices_of"][0][a["indices_of"][0] != 0]
    assert mu[0] == pytest.approx(ref.prior_update(qself[ix].sum(), span, 0.1, 0, 0, "gauss"))
    assert L.update_mu(np.array([]), "gg", qself, [], a["ddtt"], 0.1, 1.001, 0.01).size == 0


@pytest.mark.parametrize("tau", [math.log(3), 0.0])
def test_update_A_variants_agree(mm_state, tau):
    a, beta, _, qhist = mm_state
    results = []
    for variant in ("A", "A3"):
        A = np.full((3, 3), 9.0)
        Q, H = np.full((3, 3), 7.0), np.full((3, 3), 7.0)
        if variant == "A":
            out = L.update_A(A, Q, H, a["tidx"], a["indices_of"], qhist, 0.1, tau, 0.01, "power", 2, beta,
                             a["Delta"], a["ddtt"])
        else:
            out = L.update_A3(A, Q, H, a["types_of"], a["tidx"], a["indices_of"], qhist, 0.1, tau, 0.01, "power",
                              2, beta, a["Delta"], a["ddtt"])
        assert out[0] is A
        results.append((A, Q, H, out[1], out[2]))
    (A1, Q1, H1, l1, s1), (A3, Q3, H3, l3, s3) = results
    np.testing.assert_allclose(A1, A3, rtol=1e-12)
    np.testing.assert_allclose(Q1, Q3, rtol=1e-12)
    np.testing.assert_allclose(H1, H3, rtol=1e-12)
    assert l1 == l3
    # coefficients against the definitions: Q over the type's own events, H over every interval
    Qr, Hr = np.zeros((3, 3)), np.zeros((3, 3))
    for n in range(1, len(a["t"])):
        d = a["tidx"][n]
        h = ref.history_of(n, 5)
        for i, p in enumerate(h):
            l_ = a["tidx"][p]
            Qr[d, l_] += qhist[n, i]
            for k in range(3):
                Hr[k, l_] += (ref.decay_integral(beta[k], a["Delta"][n, i], "power", 2)
                              - ref.decay_integral(beta[k], a["Delta"][n, i] - a["ddtt"][n], "power", 2))
    np.testing.assert_allclose(Q1, Qr, rtol=1e-12)
    np.testing.assert_allclose(H1, Hr, rtol=1e-12)
    if tau > 0:
        assert list(s1) == ["l0norm", "x", "x_sparse", "x_noL0"]
        np.testing.assert_array_equal(A1.ravel(), s1["x"])
    else:
        closed = (-Hr + np.sqrt(Hr**2 + 4.0 * Qr * 0.1)) / 0.2
        np.testing.assert_allclose(A1, closed, rtol=1e-12)
        assert l1 == np.count_nonzero(A1) and s1 is None


@pytest.mark.parametrize("variant", ["A", "A3"])
def test_genesis_only_type_is_charged_but_gets_no_impact(variant):
    rng = np.random.default_rng(8)
    t = np.cumsum(rng.exponential(1.0, 40))
    labels = np.array(["z"] + list(rng.choice(np.array(["a", "b"]), 39)))  # "z" only at position 0
    Nh, z = 3, 2
    a = arrays(t, labels, Nh)
    beta = np.array([0.8, 1.2, 0.5])
    _, qhist = L.initialize_q(t, a["tidx"], Nh, "exp", beta=beta, eta=2)
    # Fortran-ordered work arrays take the path through a copy: the caller's arrays get the values
    A, Q, H = (np.asfortranarray(np.full((3, 3), 9.0)) for _ in range(3))
    if variant == "A":
        L.update_A(A, Q, H, a["tidx"], a["indices_of"], qhist, 0.1, math.log(3), 0.01, "exp", 2, beta,
                   a["Delta"], a["ddtt"])
    else:
        L.update_A3(A, Q, H, a["types_of"], a["tidx"], a["indices_of"], qhist, 0.1, math.log(3), 0.01, "exp",
                    2, beta, a["Delta"], a["ddtt"])
    # its kernels run over the span of every source event, so its row of H is positive ...
    N = len(t) - 1
    spans = np.array([t[min(j + Nh, N)] - t[j] for j in range(N + 1)])
    src = a["tidx"].astype(int)
    expected = [np.sum(1 - np.exp(-beta[z] * spans[src == l])) for l in range(3)]
    np.testing.assert_allclose(H[z], expected, rtol=1e-12)
    assert (H[z] > 0).all()
    # ... but with no events of its own nothing is attributed to it, and its impacts stay 0
    assert (Q[z] == 0).all() and (A[z] == 0).all()
    mu = np.zeros(3)
    qself = np.full(len(t), 0.5)
    L.update_mu(mu, "gamma", qself, a["indices_of"], a["ddtt"], 0.1, 1.5, 0.01)
    assert mu[z] == pytest.approx(0.5 / (t[-1] - t[0] + 0.01), rel=1e-12)


def test_solver_entry_states(capsys):
    nu, eps, tau = 0.1, 0.01, math.log(3)
    q = np.array([0.0, 0.0, 50.0, 0.02, 1.0])
    h = np.array([1.0, -0.05, 2.0, 1.0, 1.0])
    r = L.L0L2sqlog_plus_linear(q, h, tau, nu, eps)
    assert list(r) == ["l0norm", "x", "x_sparse", "x_noL0"]
    x, xs, xn = r["x"], r["x_sparse"], r["x_noL0"]
    assert x[0] == xs[0] == xn[0] == 0.0                    # q = 0, h > 0
    assert xn[1] == pytest.approx(0.05 / nu)                # q = 0, h < 0: -h / nu
    assert x[2] > eps and xs[2] == x[2]                     # strong entry stays on
    assert x[3] == eps and xs[3] == 0.0                     # weak entry switched off to epsilon
    assert r["l0norm"] == np.sum(x > eps) and isinstance(r["l0norm"], np.integer)
    assert capsys.readouterr().out == ""
    # tau = 0 switches nothing off
    r0 = L.L0L2sqlog_plus_linear(q, h, 0.0, nu, eps)
    np.testing.assert_allclose(r0["x"], r0["x_noL0"])
    # a non-finite objective prints one notice and still returns
    rn = L.L0L2sqlog_plus_linear(np.array([np.nan, 1.0]), np.array([1.0, np.nan]), tau, nu, eps)
    assert capsys.readouterr().out == "L0L2sqlog_plus_linear: strange value in log\n"
    assert np.isnan(rn["x"]).all() and np.isnan(rn["x_sparse"]).all()


def test_solver_epsilon_boundary():
    eps, nu = 0.5, 2.0
    q = np.array([1.0])
    h = q / eps - nu * eps  # the unpenalised maximiser is epsilon itself
    r = L.L0L2sqlog_plus_linear(q, h, 10.0, nu, eps)
    assert r["x"][0] == pytest.approx(eps) and r["l0norm"] == 0 and r["x_sparse"][0] == 0.0


# ---- driver -------------------------------------------------------------------------------

def test_driver_result_structure_and_prints(seq, capsys):
    t, labels = seq
    r = L.L0HawkesNh(t, labels, 4, itr_max=25, decayfunc="Power")
    out = capsys.readouterr().out.splitlines()
    assert list(r) == ["event_list", "learned_params", "regularizer_params", "training_data"]
    lp = r["learned_params"]
    assert list(lp) == ["mu", "beta", "A", "A_epsilon", "l0norm", "qself", "qhist", "l0l2sol", "loglik"]
    assert list(r["regularizer_params"]) == ["decayfunc", "prior", "nu_A", "sparse_level", "tau", "epsilon",
                                             "nu_mu", "nu_beta", "a_mu", "b_mu", "a_beta", "b_beta"]
    assert list(r["training_data"]) == ["timestamps", "event_types", "event_types_idx"]
    assert r["regularizer_params"]["decayfunc"] == "Power"
    assert r["regularizer_params"]["tau"] == pytest.approx(math.log(3))
    assert list(r["event_list"]) == ["a", "b", "c"]
    assert r["training_data"]["event_types_idx"].dtype == np.uint64
    np.testing.assert_array_equal(lp["A"], lp["l0l2sol"]["x_sparse"].reshape(3, 3))
    assert lp["qhist"].shape == (60, 4) and len(lp["loglik"]) == 25
    np.testing.assert_allclose(lp["qself"][1:] + np.nansum(lp["qhist"][1:], axis=1), 1.0)
    assert out[0] == "---- N(#events)=59, D(#types)=3, Nh(hist.size)=4"
    assert out[1] == "---- itr_max=25,residual threshold=0.0001"
    assert out[2].startswith("  10:residual(mu,beta,A)=(") and out[3].startswith("  20:residual")
    fields = out[2].split("=(")[1].split(")")[0].split(",")
    assert all(len(f) == 7 and len(f.split(".")[1]) == 5 for f in fields)
    assert out[-3] == "\tsparse_level=0.75(tau=1.099), nu_A=0.1, eps=0.01"
    assert out[-2] == "\tdecayfunc=Power, nu_beta=0.1, a_beta=1.01, b_beta=0.01"
    assert out[-1] == f"\tprior=gg, nu_mu=0.1, a_mu=1.001, b_mu=0.01, final loglik={lp['loglik'][-1]}"


@pytest.mark.parametrize("kw", [dict(), dict(decayfunc="exp", prior="gauss"), dict(prior="gamma", sparse_level=0.5),
                                dict(decayfunc="Exp", eta=1.5), dict(eta=3)])
def test_driver_matches_numpy_transcription(seq, kw):
    t, labels = seq
    r = quiet(L.L0HawkesNh, t, labels, 6, itr_max=15, **kw)
    mu, beta, A, loglik = ref.fit(t, labels, 6, itr_max=15, **kw)
    lp = r["learned_params"]
    np.testing.assert_allclose(lp["mu"], mu, rtol=1e-9)
    np.testing.assert_allclose(lp["beta"], beta, rtol=1e-9)
    np.testing.assert_allclose(lp["A"], A, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(lp["loglik"], loglik, rtol=1e-9)


@pytest.mark.parametrize("kw, expected", [
    # mu, beta, A, first and last log-likelihood
    (dict(decayfunc="exp"),
     (0.8736293268711393, 0.34131354671135483, 0.17120635504745962, -83.82891279841859, -79.13884353565649)),
    (dict(decayfunc="power", prior="gamma", sparse_level=0.5),
     (0.942846136138688, 0.35570050272126635, 0.08664098196469183, -83.85174328193008, -77.93385792413422)),
    (dict(decayfunc="power", eta=3, prior="gauss"),
     (0.9668446640752393, 0.3063086582488328, 0.054702240236039756, -85.4966468482421, -78.94452317073674)),
])
def test_single_type_fit_is_unchanged(kw, expected):
    # With one type, the type that fires is the only one to charge, so these values, fitted when
    # only the firing type's compensator was charged, must not move.
    rng = np.random.default_rng(5)
    t = np.cumsum(rng.exponential(1.0, 80))
    t[20] = t[19]
    lp = quiet(L.L0HawkesNh, t, np.array(["a"] * 80), 6, itr_max=12, **kw)["learned_params"]
    got = (lp["mu"][0], lp["beta"][0], lp["A_epsilon"][0, 0], lp["loglik"][0], lp["loglik"][-1])
    np.testing.assert_allclose(got, expected, rtol=1e-10)


def test_driver_convergence_and_reporting(seq, capsys):
    t, labels = seq
    r = L.L0HawkesNh(t, labels, 3, itr_max=500, err_threshold=0.01, reporting_interval=1)
    out = capsys.readouterr().out.splitlines()
    n_iter = len(r["learned_params"]["loglik"])
    assert n_iter < 500
    conv = [i for i, line in enumerate(out) if line.startswith("---- Converged(th=0.01) at itr=")]
    assert len(conv) == 1 and out[conv[0]].endswith(f"itr={n_iter}")
    assert out[conv[0] + 1].startswith("\tfinal residual(mu,beta,A)=(")
    assert not out[2].startswith("   1:") and out[2].startswith("   2:residual(mu,beta,A)=(0.")
    assert len([line for line in out if "residual(mu,beta,A)=(" in line and ":" in line[:5]]) == n_iter - 2


def test_driver_edge_settings(seq):
    t, labels = seq
    r = quiet(L.L0HawkesNh, t, labels, 0, itr_max=3, sparse_level=0.5)
    lp = r["learned_params"]
    assert lp["qhist"].shape == (60, 0) and (lp["qself"][1:] == 1).all()
    assert lp["A"] is not lp["A_epsilon"] and np.array_equal(lp["A"], lp["A_epsilon"])
    assert lp["l0l2sol"] is None and lp["l0norm"] == np.count_nonzero(lp["A_epsilon"])
    # out-of-order input is reordered by the NaN rule only; integer stamps come back as floats
    ti = np.arange(10)
    r = quiet(L.L0HawkesNh, ti, np.array(list("ababababab")), 2, itr_max=2)
    assert r["training_data"]["timestamps"].dtype == np.float64


def test_driver_genesis_type_is_counted():
    t = np.arange(8.0)
    labels = np.array(["z"] + ["a", "b"] * 3 + ["a"])
    r = quiet(L.L0HawkesNh, t, labels, 2, itr_max=2)
    assert list(r["event_list"]) == ["a", "b", "z"] and r["learned_params"]["A"].shape == (3, 3)


@pytest.mark.parametrize("itr_max", [0, -2])
def test_driver_itr_max_below_one(seq, itr_max, capsys):
    t, labels = seq
    with pytest.raises(TSError, match="itr_max must be at least 1"):
        L.L0HawkesNh(t, labels, 3, itr_max=itr_max)
    assert capsys.readouterr().out == ""


def test_driver_checks_before_printing(seq, capsys):
    t, labels = seq
    with pytest.raises(TSError, match="prior invalid"):
        L.L0HawkesNh(t, labels, 3, prior="laplace")
    with pytest.raises(TSError, match="Nh is too large"):
        L.L0HawkesNh(t, labels, 60)
    assert capsys.readouterr().out == ""


def simulate(mu, A, beta, n_events, seed):
    """Ogata thinning of a multivariate Hawkes process with the kernel beta exp(-beta u);
    A[k, l] is the impact of a type-l event on type k. Returns (times, type indices)."""
    rng = np.random.default_rng(seed)
    D = len(mu)
    base = float(np.sum(mu))
    rates = [float(m) for m in mu]
    jump = [[beta * float(A[k, l]) for k in range(D)] for l in range(D)]
    ex, total, scale = [0.0] * D, 0.0, 1.0  # excitation per type (times scale) and its sum
    t, times, types = 0.0, [], []
    while len(times) < n_events:
        expo, unif = rng.standard_exponential(n_events), rng.random((n_events, 2))
        for w, (u1, u2) in zip(expo, unif):
            lam_bar = base + scale * total  # the intensity only decays until the next event
            t += w / lam_bar
            scale *= math.exp(-beta * w / lam_bar)
            lam = base + scale * total
            if u1 * lam_bar > lam:
                continue
            v, k, acc = u2 * lam, 0, rates[0] + scale * ex[0]
            while acc < v and k < D - 1:
                k += 1
                acc += rates[k] + scale * ex[k]
            times.append(t)
            types.append(k)
            if scale < 1e-150:
                ex, total, scale = [x * scale for x in ex], total * scale, 1.0
            for m in range(D):
                ex[m] += jump[k][m] / scale
            total += sum(jump[k]) / scale
            if len(times) == n_events:
                break
    return np.array(times), np.array(types)


def exact_loglik(t, types, Nh, mu, beta, A):
    """Log-likelihood of the exponential-kernel Hawkes model whose events see their Nh predecessors:
    the log-intensities of the events, less every type's integrated intensity, charged per source."""
    N = len(t) - 1
    lam = mu[types[1:]].copy()
    for lag in range(1, Nh + 1):
        n = np.arange(lag, N + 1)
        d, j = types[n], types[n - lag]
        lam[n - 1] += A[d, j] * beta[d] * np.exp(-beta[d] * (t[n] - t[n - lag]))
    # source j acts on every type k over (t_j, t_min(j+Nh, N)]
    j = np.arange(N + 1)
    span = t[np.minimum(j + Nh, N)] - t
    charged = np.sum(A[:, types] * -np.expm1(-np.outer(beta, span)))
    expected_events = (t[N] - t[0]) * mu.sum() + charged
    return np.log(lam).sum() - expected_events, expected_events


def test_recovers_which_type_triggers_which():
    t, k = simulate(np.array([0.4, 0.2]), np.array([[0.1, 0.0], [0.7, 0.1]]), 1.5, 3000, seed=11)
    labels = np.array(["type%d" % i for i in k])
    r = quiet(L.L0HawkesNh, t, labels, 20, decayfunc="exp", itr_max=60)
    A = r["learned_params"]["A"]
    assert A[1, 0] > 0.4               # type0 -> type1 found
    assert A[1, 0] > 10 * A[0, 1]      # far stronger than the absent type1 -> type0 edge


def test_recovers_a_five_type_process():
    mu = np.array([0.05, 0.08, 0.12, 0.07, 0.10])
    A = np.zeros((5, 5))
    for k, l, a in [(1, 0, 0.4), (2, 1, 0.3), (3, 2, 0.25), (4, 3, 0.35), (0, 4, 0.2), (2, 2, 0.3), (4, 1, 0.2)]:
        A[k, l] = a
    t, types = simulate(mu, A, 1.0, 50_000, seed=1)
    Nh = 20
    r = quiet(L.L0HawkesNh, t, types, Nh, decayfunc="exp", itr_max=300)
    lp = r["learned_params"]
    assert len(lp["loglik"]) < 300  # converged
    edges = A > 0
    np.testing.assert_allclose(lp["mu"], mu, rtol=0.1)
    np.testing.assert_allclose(lp["beta"], 1.0, rtol=0.1)
    np.testing.assert_allclose(lp["A"][edges], A[edges], rtol=0.1)
    assert (lp["A"][~edges] == 0).all()
    N, T = len(t) - 1, t[-1] - t[0]
    assert lp["mu"].sum() <= N / T
    # the fitted model expects as many events as occurred
    ll, expected_events = exact_loglik(t, types, Nh, lp["mu"], lp["beta"], lp["A_epsilon"])
    assert expected_events == pytest.approx(N, rel=1e-3)
    # the reported log-likelihood is the exact one plus the priors ("gg"), and it never decreases
    prior = sum(-0.5 * 0.1 * np.sum(x**2) + (a - 1) * np.sum(np.log(x)) - 0.01 * np.sum(x)
                for x, a in ((lp["mu"], 1.001), (lp["beta"], 1.01)))
    prior += -0.5 * 0.1 * np.sum(lp["A_epsilon"]**2) - math.log(3) * lp["l0norm"]
    assert lp["loglik"][-1] == pytest.approx(ll + prior, rel=1e-9)
    assert (np.diff(lp["loglik"]) >= 0).all()


def test_module_imports_no_numpy_at_load():
    code = ("import sys; import velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.l0hawkeslib as m; "
            "print('numpy' in sys.modules, 'velora_ts_libs.deps.qivo.exceptions' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]
