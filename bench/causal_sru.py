"""Benchmark of SRU network training: the native trainer against a plain torch training loop.

Data: a Lorenz-96 system, N = 10 nodes with one feature each (forcing 10, RK4 steps of 0.01,
sampled every 0.1), T = 1000 points, standardised. Default dimensions of SRU (statistics
vectors of 20, five time scales), batches of 50 (20 batches: one epoch = 20 iterations), blocks
of 20 with staggering, both penalties on.
Compared, in this process, from the same initial weights and the same block offsets:
  * train_SRUNet of velora_ts_libs on an SRUNet (the native trainer);
  * train_SRUNet on a subclass of SRUNet (the same function's autograd path);
  * the training loop written plainly with torch: an nn.Module with the same layers, autograd,
    torch.optim.Adam and StepLR, soft-thresholding with nn.Softshrink.
Reported: seconds per epoch per node, speed-up, the largest difference of the loss records and
the largest relative difference of the trained parameters, peak RSS; then a whole SRU.fit.

Run:  PYTHONPATH=build/dev/site python bench/causal_sru.py [--epochs 3] [--fit-iters 200]
"""
import argparse
import copy
import math
import multiprocessing as mp
import resource
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.sru import SRU
from velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet import SRUNet, train_SRUNet

N, T, BATCH, BLOCK = 10, 1000, 50, 20
A = [0.0, 0.01, 0.05, 0.1, 0.99]
DIM = 20
SETTINGS = dict(lambda1=0.001, lambda2=0.01, lr=0.005, lr_gamma=0.99, lr_update_gap=4, staggerTrainWin=1,
                stoppingThresh=1e-12, verbose=0)


def lorenz96(n=N, steps=T, forcing=10.0, dt=0.01, every=10, seed=0):
    rng = np.random.default_rng(seed)
    x = forcing + rng.normal(scale=0.1, size=n)

    def f(v):
        return (np.roll(v, -1) - np.roll(v, 2)) * np.roll(v, 1) - v + forcing

    out = []
    for i in range((steps + 100) * every):
        k1 = f(x)
        k2 = f(x + dt / 2 * k1)
        k3 = f(x + dt / 2 * k2)
        k4 = f(x + dt * k3)
        x = x + dt / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
        if i % every == 0:
            out.append(x.copy())
    X = np.array(out[100:100 + steps])
    return (X - X.mean(0)) / X.std(0)


# ---- the plain torch loop ------------------------------------------------------------------------

class PlainSRU(nn.Module):
    def __init__(self, n_in, n_out, d, fb, fo, factors):
        super().__init__()
        self.S = len(factors)
        self.mask = torch.tensor(np.repeat(np.float32(factors), d), dtype=torch.float64).view(1, -1)
        self.lin_xr2phi = nn.Linear(n_in + fb, d, dtype=torch.float64)
        self.lin_r = nn.Linear(self.S * d, fb, dtype=torch.float64)
        self.lin_o = nn.Linear(self.S * d, fo, dtype=torch.float64)
        self.lin_y = nn.Linear(fo, n_out, dtype=torch.float64)
        self.u_prev = torch.zeros(1, self.S * d, dtype=torch.float64)

    def forward(self, x):
        r = F.elu(self.lin_r(self.u_prev))
        phi = F.elu(self.lin_xr2phi(torch.cat((x, torch.flatten(r)))))
        u = self.mask * self.u_prev + (1 - self.mask) * phi.repeat(1, self.S)
        self.u_prev = u.detach()
        return self.lin_y(F.elu(self.lin_o(u)))


def plain_train(model, data, numBatches, predictedIdx, Fdim, max_iter, lambda1, lambda2, lr, lr_gamma,
                lr_update_gap, staggerTrainWin, stoppingThresh, verbose):
    n = data.shape[0]
    params = list(model.parameters())
    snapshot = [p.detach().clone() for p in params]
    lossVec = torch.zeros(max_iter, 2)
    mse = nn.MSELoss(reduction="sum")
    opt = torch.optim.Adam(model.parameters(), lr=lr)
    sched = torch.optim.lr_scheduler.StepLR(opt, step_size=lr_update_gap, gamma=lr_gamma)
    batch, stop_count = 0, 0
    W = model.lin_xr2phi.weight
    for e in range(max_iter):
        with torch.no_grad():
            for s, p in zip(snapshot, params):
                s.copy_(p)
        batch = batch + 1 if batch < numBatches else 1
        offset = math.floor(np.random.uniform() * (BATCH - BLOCK)) if staggerTrainWin else 0
        start = (batch - 1) * BATCH + offset
        opt.zero_grad()
        model.u_prev = torch.zeros_like(model.u_prev)
        losses = [(1 / (BLOCK - 1)) * mse(model(data[:, t]).flatten(),
                                          data[predictedIdx * Fdim:(predictedIdx + 1) * Fdim, t + 1])
                  for t in range(start, start + BLOCK - 1)]
        sum(losses).backward()
        lossVec[e][0] = sum(l.item() for l in losses)
        opt.step()
        with torch.no_grad():
            shrink = nn.Softshrink(lambda1 * lr)
            W[:, n:] = shrink(W[:, n:])
            for p in (model.lin_xr2phi.bias, model.lin_r.weight, model.lin_r.bias, model.lin_o.weight,
                      model.lin_o.bias, model.lin_y.weight, model.lin_y.bias):
                p.copy_(shrink(p))
            norms = [torch.norm(W[:, k * Fdim:(k + 1) * Fdim]) for k in range(n // Fdim)]
            group = nn.Softshrink(lambda2 * lr)
            for k, g in enumerate(norms):
                W[:, k * Fdim:(k + 1) * Fdim] *= group(g) / torch.clamp(g, min=1e-8)
            l1 = sum(torch.sum(torch.abs(x)) for x in (
                model.lin_y.weight, model.lin_y.bias, W[:, n:], model.lin_xr2phi.bias, model.lin_o.weight,
                model.lin_o.bias, model.lin_r.weight, model.lin_r.bias))
            lossVec[e][1] = lossVec[e][1] + lambda1 * l1
            lossVec[e][1] = lossVec[e][1] + lambda2 * sum(torch.norm(W[:, c]) for c in range(n))
        sched.step()
        lossVec[e][1] = lossVec[e][1] + lossVec[e][0]
        with torch.no_grad():
            delta = sum(torch.sum((p - s) ** 2) for p, s in zip(params, snapshot))
        stop_count = stop_count + 1 if delta < stoppingThresh else 0
        if stop_count == 10:
            break
    return model, lossVec


# ---- measurement ---------------------------------------------------------------------------------

def fresh_net(seed=0):
    torch.manual_seed(seed)
    return SRUNet(N, 1, DIM, DIM, DIM, DIM, A, "cpu")


class AutogradSRUNet(SRUNet):
    """Any subclass takes train_SRUNet's autograd path."""


def run(kind, data, iters, node):
    net = fresh_net()
    np.random.seed(1)
    t0 = time.perf_counter()
    if kind == "plain":
        plain = PlainSRU(N, 1, DIM, DIM, DIM, A)
        plain.load_state_dict(net.state_dict())
        model, loss = plain_train(plain, data, T // BATCH, node, 1, iters, **SETTINGS)
    else:
        if kind == "autograd":
            net = AutogradSRUNet.__new__(AutogradSRUNet)
            net.__dict__.update(copy.deepcopy(fresh_net()).__dict__)
        model, loss = train_SRUNet(net, data, "cpu", T // BATCH, BATCH, BLOCK, node, 1, iters, **SETTINGS)
    seconds = time.perf_counter() - t0
    # numpy copies: tensors would cross the process boundary through shared memory
    params = [p.detach().numpy().copy() for p in model.parameters()]
    return seconds, loss.numpy().copy(), params


def _child(conn, *args):
    result = run(*args)
    conn.send(result + (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,))


def measure(*args):
    parent, child = mp.Pipe()
    proc = mp.get_context("fork").Process(target=_child, args=(child,) + args)
    proc.start()
    result = parent.recv()
    proc.join()
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--epochs", type=int, default=3)
    ap.add_argument("--node", type=int, default=3)
    ap.add_argument("--fit-iters", type=int, default=200)
    args = ap.parse_args()
    X = lorenz96()
    data = torch.from_numpy(X).T
    iters = args.epochs * (T // BATCH)
    results = {kind: measure(kind, data, iters, args.node) for kind in ("native", "autograd", "plain")}
    ref_loss, ref_params = results["plain"][1], results["plain"][2]
    print(f"SRU training, Lorenz-96 N={N} T={T}, default dimensions, {iters} iterations "
          f"({args.epochs} epochs of {T // BATCH}) for node {args.node}")
    print("| trainer | s per epoch per node | speed-up vs plain torch | max |loss - plain| "
          "| max rel. param diff vs plain | peak RSS MB |")
    print("|---|---|---|---|---|---|")
    for kind, label in (("native", "train_SRUNet, native"), ("autograd", "train_SRUNet, autograd path"),
                        ("plain", "plain torch loop")):
        seconds, loss, params, rss = results[kind]
        per_epoch = seconds / args.epochs
        loss_diff = np.abs(loss - ref_loss).max()
        rel = max(np.abs(p - q).max() / np.abs(q).max() for p, q in zip(params, ref_params))
        print(f"| {label} | {per_epoch:.4f} | {results['plain'][0] / seconds:.1f}x | {loss_diff:.1e} "
              f"| {rel:.1e} | {rss:.0f} |")
    torch.manual_seed(0)
    np.random.seed(0)
    t0 = time.perf_counter()
    sru = SRU(N, 1, max_iters=args.fit_iters, mu1=0.001, mu2=0.01, learning_rate=0.005).fit(
        X, [f"x{i}" for i in range(N)], "single_feature")
    seconds = time.perf_counter() - t0
    graph = sru.compute_weighted_graph()
    # Lorenz-96: node i is driven by i-2, i-1 and i+1
    truth = np.zeros((N, N), dtype=bool)
    for i in range(N):
        truth[i, [(i - 2) % N, (i - 1) % N, (i + 1) % N]] = True
    off = ~np.eye(N, dtype=bool)
    order = np.argsort(-graph[off])
    top = np.zeros(off.sum(), dtype=bool)
    top[order[:truth[off].sum()]] = True
    print(f"\nSRU.fit, {N} nodes x {args.fit_iters} iterations: {seconds:.2f} s "
          f"({seconds / N / args.fit_iters * 1e3:.2f} ms per iteration); "
          f"the {truth[off].sum()} strongest off-diagonal weights hold {int((top & truth[off]).sum())} true edges")


if __name__ == "__main__":
    main()
