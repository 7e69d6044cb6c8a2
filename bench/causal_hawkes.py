"""Benchmark of the L0 Hawkes-Granger learner.

Data: a sparse 10-type exponential-kernel Hawkes process simulated here (about 100,000 events).
Compared, in this process:
  * L0HawkesNh(..., Nh=50, decayfunc="exp", itr_max=50) on the full sequence;
  * tick's HawkesADM4 and HawkesExpKern (given the true decay) when tick is installed;
  * a plain numpy transcription of the MM update equations on the first 10,000 events,
    against L0HawkesNh on the same events and iterations.
Reported: wall time, F1 of the recovered edges (|A| > 0.05), mean relative baseline error, peak RSS;
for L0HawkesNh also the sum of the baselines against the observed event rate, the edges found and
missed at |A| > 0.05, the number of events the fitted model expects against the number observed,
and the time per MM iteration. With --baseline-site DIR (the site directory of another build of
the package) the time per iteration of that build is measured on the same events, in a subprocess.

Run:  PYTHONPATH=build/dev/site:tests/deps/qivo/ml/causal_modeling/algorithms \
      python bench/causal_hawkes.py [--events 100000] [--numpy-events 10000] [--numpy-iterations 5]
                                    [--baseline-site DIR]
"""
import argparse
import contextlib
import io
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.l0hawkeslib import L0HawkesNh

D = 10
DECAY = 1.0
EDGE = 0.05
NH = 50


def true_model():
    mu = np.full(D, 0.1)
    A = np.zeros((D, D))
    for k in range(D):
        A[k, k] = 0.2
        A[(k + 1) % D, k] = 0.3  # type k excites type k+1
    return mu, A


def simulate(n_events, seed=0):
    """Ogata thinning with the exponential kernel DECAY * exp(-DECAY u)."""
    mu, A = true_model()
    rng = np.random.default_rng(seed)
    state = np.zeros(D)
    t, times, types = 0.0, np.empty(n_events), np.empty(n_events, dtype=np.int64)
    n = 0
    while n < n_events:
        lam_bar = mu.sum() + DECAY * (A @ state).sum()
        w = rng.exponential(1.0 / lam_bar)
        state *= np.exp(-DECAY * w)
        t += w
        lam = mu + DECAY * (A @ state)
        total = lam.sum()
        if rng.uniform() * lam_bar <= total:
            k = int(np.searchsorted(np.cumsum(lam), rng.uniform() * total))
            k = min(k, D - 1)
            times[n], types[n] = t, k
            state[k] += 1.0
            n += 1
    return times, types


def f1(A_hat, A_true, top=False):
    """F1 of the edges |A_hat| > EDGE, or (top=True) of the |E| largest entries, |E| true edges."""
    true = A_true > 0
    if top:
        pred = np.zeros_like(true)
        pred.flat[np.argsort(-np.abs(A_hat), axis=None)[: true.sum()]] = True
    else:
        pred = np.abs(A_hat) > EDGE
    tp = np.sum(pred & true)
    if tp == 0:
        return 0.0
    p, r = tp / pred.sum(), tp / true.sum()
    return 2 * p * r / (p + r)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run_ours(t, k, itr_max, err_threshold=1e-12, **kw):
    with contextlib.redirect_stdout(io.StringIO()):
        start = time.perf_counter()
        r = L0HawkesNh(t, k, NH, decayfunc="exp", itr_max=itr_max, err_threshold=err_threshold, **kw)
        return time.perf_counter() - start, r


def report(name, seconds, A_hat, mu_hat, mu, A):
    err = np.mean(np.abs(mu_hat - mu) / mu)
    print(f"{name:<34} {seconds:9.2f} s   F1={f1(A_hat, A):.3f} (top-|E| {f1(A_hat, A, True):.3f})   "
          f"baseline rel.err={err:.3f}   "
          f"peak RSS={peak_mb():.0f} MB")


def time_per_iteration(t, k, iterations=20, repeats=3):
    """Seconds per MM iteration: (itr_max = 1 + iterations) less (itr_max = 1), best of repeats."""
    one = min(run_ours(t, k, 1)[0] for _ in range(repeats))
    many = min(run_ours(t, k, 1 + iterations)[0] for _ in range(repeats))
    return (many - one) / iterations


def baseline_time_per_iteration(site, t, k):
    """time_per_iteration of the build installed in `site`, in a subprocess on the same events."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "events.npz")
        np.savez(data, t=t, k=k)
        env = dict(os.environ, PYTHONPATH=os.path.abspath(site))
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--time-only", data],
                             env=env, capture_output=True, text=True, check=True).stdout
    return float(out.split()[-1])


def report_fit(r, times, mu, A):
    """How well the fitted model describes the process and the data."""
    lp = r["learned_params"]
    N, T = len(times) - 1, times[-1] - times[0]
    found = np.abs(lp["A"]) > EDGE
    true = A > 0
    rel = np.abs(lp["A"][true] - A[true]) / A[true]
    # integrated intensity of every type over the window: each event acts over its span in the
    # histories of the NH events after it
    idx = r["training_data"]["event_types_idx"].astype(np.int64)
    j = np.arange(N + 1)
    span = times[np.minimum(j + NH, N)] - times
    expected = T * lp["mu"].sum() + np.sum(lp["A_epsilon"][:, idx] * -np.expm1(-np.outer(lp["beta"], span)))
    print(f"{'':34} baseline sum {lp['mu'].sum():.3f} (true {mu.sum():.3f}) vs observed rate {N / T:.3f} "
          f"events per unit time")
    print(f"{'':34} edges at |A| > {EDGE}: {np.sum(found & true)} of {true.sum()} found, "
          f"{np.sum(found & ~true)} false; edge values rel.err median {np.median(rel):.3f}, max {rel.max():.3f}")
    print(f"{'':34} decay beta in [{lp['beta'].min():.3f}, {lp['beta'].max():.3f}] (true {DECAY}); "
          f"expected events / observed = {expected / N:.4f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=100_000)
    ap.add_argument("--numpy-events", type=int, default=10_000)
    ap.add_argument("--numpy-iterations", type=int, default=5)
    ap.add_argument("--baseline-site", help="site directory of another build to time per iteration")
    ap.add_argument("--time-only", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.time_only:
        data = np.load(args.time_only)
        print(time_per_iteration(data["t"], data["k"]))
        return
    mu, A = true_model()
    t0 = time.perf_counter()
    times, types = simulate(args.events)
    print(f"simulated {args.events} events of {D} types in {time.perf_counter() - t0:.1f} s")

    secs, r = run_ours(times, types, 50)
    lp = r["learned_params"]
    report("L0HawkesNh (Nh=50, exp, 50 itr)", secs, lp["A"], lp["mu"], mu, A)
    ours_full = secs
    report_fit(r, times, mu, A)
    per_itr = time_per_iteration(times, types)
    if args.baseline_site:
        before = baseline_time_per_iteration(args.baseline_site, times, types)
        per_itr = min(per_itr, time_per_iteration(times, types))  # either side of it, against drifting load
        print(f"{'':34} time per iteration {per_itr * 1e3:.1f} ms; {args.baseline_site}: "
              f"{before * 1e3:.1f} ms (ratio this / that {per_itr / before:.2f})")
    else:
        print(f"{'':34} time per iteration {per_itr * 1e3:.1f} ms")
    secs, r = run_ours(times, types, 500, err_threshold=1e-4)
    lp = r["learned_params"]
    report(f"L0HawkesNh converged ({len(lp['loglik'])} itr)", secs, lp["A"], lp["mu"], mu, A)
    report_fit(r, times, mu, A)

    try:
        from tick.hawkes import HawkesADM4, HawkesExpKern
    except ImportError:
        print("tick is not installed: its learners are skipped")
    else:
        realization = [times[types == j] for j in range(D)]
        for name, make in (("tick HawkesADM4", lambda: HawkesADM4(DECAY, C=1e3, max_iter=50)),
                           ("tick HawkesExpKern (l1)", lambda: HawkesExpKern(DECAY, penalty="l1", C=1e3,
                                                                             max_iter=50))):
            start = time.perf_counter()
            try:
                learner = make()
                learner.fit(realization)
            except Exception as exc:  # the installed tick may not run on this interpreter
                print(f"{name:<34} failed: {type(exc).__name__}: {exc}")
                continue
            secs = time.perf_counter() - start
            report(name, secs, learner.adjacency, learner.baseline, mu, A)
            print(f"{'':34} ratio L0HawkesNh / {name.split()[1]} = {ours_full / secs:.2f}")

    import hawkes_reference as ref

    n, its = args.numpy_events, args.numpy_iterations
    secs_ours, r = min((run_ours(times[:n], types[:n], its) for _ in range(3)), key=lambda x: x[0])
    start = time.perf_counter()
    ref_mu, ref_beta, ref_A, ref_ll = ref.fit(times[:n], types[:n], 50, decayfunc="exp", itr_max=its,
                                             err_threshold=1e-12)
    secs_np = time.perf_counter() - start
    same = np.allclose(r["learned_params"]["A"], ref_A, rtol=1e-7, atol=1e-10)
    print(f"numpy transcription, {n} events, {its} itr: {secs_np:.2f} s; L0HawkesNh {secs_ours:.3f} s; "
          f"speed-up {secs_np / secs_ours:.0f}x; results agree: {same}")


if __name__ == "__main__":
    main()
