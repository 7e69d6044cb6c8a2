"""Plain numpy transcription of the L0 Hawkes MM learner, used as a reference in tests and
benchmarks. Slow on purpose: one history row at a time, as the equations read.

Every interval (t_{n-1}, t_n] charges the compensator of every type k: its baseline times the
interval's length plus, for each history event of n, the integral of the type-k kernel over the
interval, whatever type fires at t_n. The baseline, impact and decay updates use the same charges."""
import numpy as np

INT_NAN = np.iinfo(np.int64).max


def history_of(n, Nh):
    return np.arange(n - Nh, n) if n >= Nh else np.arange(0, n)


def decay(beta, u, func, eta):
    if func.lower().startswith("exp"):
        return beta * np.exp(-beta * u)
    return (eta * beta) * (1 + beta * u) ** (-eta - 1)


def decay_integral(beta, u, func, eta):
    if func.lower().startswith("exp"):
        return -np.exp(-beta * u)
    return -((1 + beta * u) ** (-eta))


def dh_derivative(beta, u, func, eta):
    if func.lower().startswith("exp"):
        return u * np.exp(-beta * u)
    return (eta * u) * (1 + beta * u) ** (-eta - 1)


def ln_decay_derivative(beta, u, func, eta):
    if func.lower().startswith("exp"):
        return -u
    return (-(eta + 1) * u) / (1 + beta * u)


def prior_update(N, D, nu, a, b, form):
    if form == "gauss":
        return (-D + np.sqrt(D**2 + 4.0 * N * nu)) / (2.0 * nu)
    if form == "gamma":
        return (N + a - 1) / (D + b)
    D, N = D + b, N + a - 1
    return (-D + np.sqrt(D**2 + 4.0 * N * nu)) / (2.0 * nu)


def solve_l0l2(qvec, hvec, tau, nu, epsilon):
    a_bar = (-hvec + np.sqrt(hvec**2 + 4.0 * nu * qvec)) / (2 * nu)
    a_bar[a_bar < 0] = 0
    x = a_bar.copy()
    mask0 = a_bar != 0
    a1 = x[mask0]
    x1 = a1.copy()
    q1, h1 = qvec[mask0], hvec[mask0]
    with np.errstate(divide="ignore", invalid="ignore"):
        phi_a = q1 * np.log(a1) - h1 * a1 - 0.5 * nu * a1**2
        phi_e = q1 * np.log(epsilon) - h1 * epsilon - 0.5 * nu * epsilon**2
    gain = phi_e - phi_a + tau
    x1[(a1 >= epsilon) & (gain > 0)] = epsilon
    x[mask0] = x1
    x_sparse = x.copy()
    x_sparse[x <= epsilon] = 0
    return {"l0norm": np.sum(x > epsilon), "x": x, "x_sparse": x_sparse, "x_noL0": a_bar}


def fit(timestamps, event_types, Nh, sparse_level=0.75, decayfunc="power", prior="gg", itr_max=50,
        err_threshold=1e-4, nu_mu=0.1, nu_beta=0.1, nu_A=0.1, epsilon=0.01, a_mu=1.001, b_mu=0.01,
        a_beta=1.01, b_beta=0.01, eta=2):
    """Returns (mu, beta, A_final, loglik list)."""
    t = np.asarray(timestamps, dtype=float)
    event_list = np.unique(event_types)
    N, D = len(t) - 1, len(event_list)
    tau = np.log(sparse_level / (1 - sparse_level))
    tidx = np.zeros(N + 1, dtype=np.uint64)
    indices_of = []
    for k, lab in enumerate(event_list):
        idx = np.where(event_types == lab)[0]
        indices_of.append(idx)
        tidx[idx] = k
    Delta = np.full((N + 1, Nh), np.nan)
    ddtt = np.zeros(N + 1)
    ddtt[0] = np.nan
    ddtt[1:] = np.diff(t)
    for n in range(1, N + 1):
        h = history_of(n, Nh)
        Delta[n, : len(h)] = t[n] - t[h]
    T = t[N] - t[0]
    mu = np.array([((np.sum(tidx == k) + a_mu) - 1) / (T + b_mu) for k in range(D)])
    beta = mu.copy()
    A = np.ones((D, D))
    qself = np.ones(N + 1)
    qself[0] = np.nan
    qhist = np.full((N + 1, Nh), np.nan)
    for n in range(1, N + 1):
        h = history_of(n, Nh)
        d = decay(beta[tidx[n]], t[n] - t[h], decayfunc, eta)
        s = d.sum() + 1.0
        qself[n] = 1.0 / s
        qhist[n, : len(h)] = d / s
    p = prior.lower()
    form_mu = "gauss" if p.startswith("gau") else "gamma" if p.startswith("gam") else "gg"
    form_beta = "gauss" if p.startswith("gauss") else "gamma" if p.startswith("gamma") else "gg"
    idx_nz = [ix[ix != 0] for ix in indices_of]
    mu_old, beta_old, A_old = 2 * mu, 2 * beta, 2 * A
    loglik = []
    sol = None
    span = ddtt[1:].sum()  # the observed window, every baseline's exposure
    col = np.arange(D)[:, None]
    for itr in range(itr_max):
        for k in range(D):
            mu[k] = prior_update(qself[idx_nz[k]].sum(), span, nu_mu, a_mu, b_mu, form_mu)
        Q = np.zeros((D, D))
        H = np.zeros((D, D))
        for n in range(1, N + 1):
            h = history_of(n, Nh)
            L = len(h)
            types = tidx[h].astype(np.int64)
            dn = Delta[n, :L]
            np.add.at(Q[tidx[n]], types, qhist[n, :L])
            # (D, L): the integral of each type's kernel over the interval, per history event
            hn = decay_integral(beta[:, None], dn, decayfunc, eta) - decay_integral(
                beta[:, None], dn - ddtt[n], decayfunc, eta)
            np.add.at(H, (col, types[None, :]), hn)
        if tau > 0:
            sol = solve_l0l2(Q.flatten(), H.flatten(), tau, nu_A, epsilon)
            A[:, :] = sol["x"].reshape(D, D)
            l0norm = sol["l0norm"]
        else:
            qv, hv = Q.flatten(), H.flatten()
            A[:, :] = ((-hv + np.sqrt(hv**2 + 4.0 * qv * nu_A)) / (2.0 * nu_A)).reshape(D, D)
            l0norm = np.count_nonzero(A)
        num = np.array([np.sum(1 - qself[idx_nz[k]]) for k in range(D)])
        den = np.zeros(D)
        for n in range(1, N + 1):
            h = history_of(n, Nh)
            L = len(h)
            types = tidx[h].astype(np.int64)
            dn = Delta[n, :L]
            k = tidx[n]
            den[k] -= np.sum(ln_decay_derivative(beta[k], dn, decayfunc, eta) * qhist[n, :L])
            dh = dh_derivative(beta[:, None], dn, decayfunc, eta) - dh_derivative(
                beta[:, None], dn - ddtt[n], decayfunc, eta)
            den += np.sum(A[:, types] * dh, axis=1)
        for k in range(D):
            beta[k] = prior_update(num[k], den[k], nu_beta, a_beta, b_beta, form_beta)
        ll0 = ll1 = 0.0
        for n in range(1, N + 1):
            k = tidx[n]
            h = history_of(n, Nh)
            L = len(h)
            types = tidx[h].astype(np.int64)
            dn = Delta[n, :L]
            w = A[k, types] * decay(beta[k], dn, decayfunc, eta)
            lam = mu[k] + w.sum()
            qself[n] = mu[k] / lam
            qhist[n, :L] = w / lam
            ll0 += np.log(lam)
            hn = decay_integral(beta[:, None], dn, decayfunc, eta) - decay_integral(
                beta[:, None], dn - ddtt[n], decayfunc, eta)
            ll1 = (ll1 - ddtt[n] * mu.sum()) - np.sum(A[:, types] * hn)
        reg = 0.0
        if form_mu in ("gauss", "gg"):
            reg += -0.5 * nu_mu * np.sum(mu**2) - 0.5 * nu_beta * np.sum(beta**2)
        if form_mu in ("gamma", "gg"):
            for x, a, b in ((mu, a_mu, b_mu), (beta, a_beta, b_beta)):
                reg += -b * x.sum() if a == 1 else (a - 1) * np.log(x).sum() - b * x.sum()
        reg += -0.5 * nu_A * np.sum(A**2) - tau * l0norm
        loglik.append(ll0 + ll1 + reg)
        errs = [abs(1 - np.sum(x * xo) / np.sum(x * x)) for x, xo in ((beta, beta_old), (mu, mu_old), (A, A_old))]
        if all(e < err_threshold for e in errs):
            break
        beta_old[:], mu_old[:], A_old[:, :] = beta, mu, A
    A_final = sol["x_sparse"].reshape(D, D) if tau > 0 else A.copy()
    return mu, beta, A_final, loglik
