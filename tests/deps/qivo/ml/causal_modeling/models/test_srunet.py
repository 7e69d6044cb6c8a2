import copy
import pickle
import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from velora_ts_libs.deps.qivo.ml.causal_modeling.models import srunet
from velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet import SRUNet, train_SRUNet

PROGRESS = re.compile(r"^Predicted Node = (\d+) \t epoch = (\d+) \t lr = (\d+\.\d{4}) \t Training loss = "
                      r"(-?\d+\.\d{4}) \t Fit error = (-?\d+\.\d{4}) \t Delta = (\d+\.\d{6})$")
ELAPSED = re.compile(r"^Elapsed time \(1\) = \d+\.\d+(e-\d+)? seconds$")


class TorchPath(SRUNet):
    """Any subclass trains on the autograd path; this one also records the inputs it sees."""

    def forward(self, x_t):
        self.__dict__.setdefault("seen", []).append(x_t.detach().clone())
        return super().forward(x_t)


def small_net(seed=0, n=4, F_out=2, d=3, fb=2, fo=3, A=(0.0, 0.5), cls=SRUNet):
    torch.manual_seed(seed)
    return cls(n, F_out, d, d, fb, fo, list(A), "cpu")


def as_torch_path(net):
    """A copy of net that takes the autograd path (same parameters, same state)."""
    other = TorchPath.__new__(TorchPath)
    other.__dict__.update(copy.deepcopy(net).__dict__)
    return other


def series(T=200, n=4, seed=1):
    X = np.random.default_rng(seed).normal(size=(T, n))
    for t in range(1, T):
        X[t] += 0.5 * np.roll(X[t - 1], 1)
    return torch.from_numpy(X).T  # (n, T) view of a (T, n) array, as the estimator makes it


def train(model, data, **kw):
    args = dict(device="cpu", numBatches=3, batchSize=50, blk_size=20, predictedIdx=0, num_features=2,
                max_iter=10, lambda1=0.0, lambda2=0.0, lr=0.001, lr_gamma=0.99, lr_update_gap=4,
                staggerTrainWin=0, stoppingThresh=0.0, verbose=0)
    args.update(kw)
    return train_SRUNet(model, data, **args)


# ---- the network ---------------------------------------------------------------------------------

def test_module_layout():
    names = [n for n in vars(srunet) if not n.startswith("__")]
    assert names == ["time", "torch", "autograd", "nn", "F", "np", "math", "deepcopy", "SRUNet", "train_SRUNet"]
    assert SRUNet.__bases__ == (torch.nn.Module,)
    assert [n for n in vars(SRUNet) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "forward", "reset_recurrent_stats"]
    assert "__getstate__" in vars(SRUNet)


def test_construction():
    net = small_net()
    assert net.numParams == 64 == sum(p.numel() for p in net.parameters())
    assert [tuple(p.shape) for p in net.parameters()] == [(3, 6), (3,), (2, 6), (2,), (3, 6), (3,), (2, 3), (2,)]
    assert list(net.state_dict()) == ["lin_xr2phi.weight", "lin_xr2phi.bias", "lin_r.weight", "lin_r.bias",
                                      "lin_o.weight", "lin_o.bias", "lin_y.weight", "lin_y.bias"]
    assert all(p.dtype == torch.float64 for p in net.parameters())
    assert net.type == "srunet" and net.numScales == 2
    assert net.A_mask.tolist() == [[0, 0, 0, 0.5, 0.5, 0.5]] and not net.A_mask.requires_grad
    assert net.u_t_prev.shape == (1, 6) and not net.u_t_prev.requires_grad and net.u_t.requires_grad
    assert [a for a in vars(net) if not a.startswith("_") and a != "training"] == [
        "type", "n_inp_channels", "n_out_channels", "dim_iid_stats", "dim_rec_stats", "dim_final_stats",
        "dim_rec_stats_feedback", "numScales", "A_mask", "phi_t", "phi_tile", "r_t", "o_t", "y_t", "u_t",
        "u_t_prev", "numParams"]
    # the mask holds the factors as single-precision values widened to double
    odd = SRUNet(2, 1, 2, 2, 1, 1, [0.1], "cpu")
    assert odd.A_mask[0, 0].item() == float(np.float32(0.1))
    with pytest.raises(TypeError):
        SRUNet(2, 1, 2, 2, 1, 1, [0.1])


def test_forward_step():
    net = small_net()
    x = torch.randn(4, dtype=torch.float64)
    y = net.forward(x)
    assert y is net.y_t and y.shape == (1, 2) and y.requires_grad
    torch.testing.assert_close(net.r_t, F.elu(net.lin_r.bias).view(1, -1))  # the zero state feeds only biases
    phi = net.phi_t
    torch.testing.assert_close(net.u_t[0, :3], phi)
    torch.testing.assert_close(net.u_t[0, 3:], 0.5 * phi)
    assert torch.equal(net.u_t_prev, net.u_t.detach()) and not net.u_t_prev.requires_grad
    y.sum().backward()  # gradients stop at the step's own input state
    assert all(p.grad is not None for p in net.parameters())


def test_reset_and_repeatability():
    net = small_net()
    xs = torch.randn(5, 4, dtype=torch.float64)
    runs = []
    for _ in range(2):
        state = net.u_t_prev
        net.reset_recurrent_stats()
        assert net.u_t_prev is state and not state.any()
        runs.append(torch.cat([net.forward(x).detach() for x in xs]))
    assert torch.equal(runs[0], runs[1])
    frozen = small_net(A=(1.0,))
    for x in xs:
        frozen.forward(x)
    assert not frozen.u_t_prev.any()  # a factor of 1 keeps its block at the previous value


def test_torch_module_operations():
    net = small_net()
    net.forward(torch.randn(4, dtype=torch.float64))  # the last step's tensors carry a graph
    twins = [copy.deepcopy(net), pickle.loads(pickle.dumps(net))]
    x = torch.randn(4, dtype=torch.float64)
    for twin in twins:
        assert type(twin) is SRUNet
        for a, b in zip(net.parameters(), twin.parameters()):
            assert torch.equal(a, b)
        assert torch.equal(twin.u_t_prev, net.u_t_prev) and torch.equal(twin.y_t, net.y_t.detach())
    expected = net.forward(x)
    for twin in twins:
        torch.testing.assert_close(twin.forward(x), expected)
    assert net.eval() is net and net.to("cpu") is net


# ---- training ------------------------------------------------------------------------------------

def test_zero_iterations():
    net = small_net()
    before = copy.deepcopy(net.state_dict())
    model, loss = train(net, series(), max_iter=0)
    assert model is net and loss.shape == (0, 2)
    assert all(torch.equal(before[k], v) for k, v in net.state_dict().items())


@pytest.mark.parametrize("numBatches, printed", [(3, [3, 6, 9]), (1, list(range(1, 12))), (0, list(range(12)))])
@pytest.mark.parametrize("make", [lambda n: n, as_torch_path], ids=["native", "torch"])
def test_batch_cycle_and_printed_lines(capsys, numBatches, printed, make):
    model, loss = train(make(small_net()), series(), numBatches=numBatches, max_iter=12, verbose=1)
    lines = capsys.readouterr().out.splitlines()
    progress = [PROGRESS.match(line) for line in lines[0::2]]
    assert all(progress) and all(ELAPSED.match(line) for line in lines[1::2])
    assert [int(m.group(2)) for m in progress] == printed
    row = loss[printed[0]]
    assert progress[0].group(4) == f"{row[1].item():.4f}" and progress[0].group(5) == f"{row[0].item():.4f}"
    assert loss.dtype == torch.get_default_dtype() and (loss[:, 1] >= loss[:, 0]).all()


def test_no_output_without_verbose(capsys):
    train(small_net(), series(), numBatches=1, verbose=0)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("make", [lambda n: n, as_torch_path], ids=["native", "torch"])
def test_stop_after_ten_small_changes(capsys, make):
    model, loss = train(make(small_net()), series(), numBatches=1, max_iter=20, stoppingThresh=1e9, verbose=1)
    assert (loss[:10] != 0).all() and (loss[10:] == 0).all()
    lines = capsys.readouterr().out.splitlines()
    assert PROGRESS.match(lines[-1]) and int(PROGRESS.match(lines[-1]).group(2)) == 9  # no elapsed line after it


def test_blocks_without_staggering_stay_in_their_batches():
    data = series(T=150).clone()
    outside = [t for t in range(150) if not (t < 20 or 50 <= t < 70)]
    data[:, outside] = float("nan")  # any read outside the two blocks poisons the parameters
    np.random.seed(3)
    state = np.random.get_state()[1].copy()
    native = small_net()
    train(native, data, numBatches=2, max_iter=6)
    assert all(torch.isfinite(p).all() for p in native.parameters())
    assert np.array_equal(np.random.get_state()[1], state)
    recorded = as_torch_path(small_net())
    train(recorded, data, numBatches=2, max_iter=2)
    expected = torch.cat([data[:, 0:19].T, data[:, 50:69].T])
    assert torch.equal(torch.stack(recorded.seen), expected)


@pytest.mark.parametrize("blk", [20, 50])
def test_staggered_blocks_stay_inside_the_batches(blk):
    data = series(T=150).clone()
    last = 2 * 50 - (2 if blk < 50 else 1)  # the highest time point ever read
    data[:, last + 1:] = float("nan")
    np.random.seed(0)
    net = small_net()
    train(net, data, numBatches=2, blk_size=blk, staggerTrainWin=1, max_iter=300)
    assert all(torch.isfinite(p).all() for p in net.parameters())


@pytest.mark.parametrize("cfg", [
    dict(numBatches=5, batchSize=40, blk_size=12, predictedIdx=1, lambda1=0.05, lambda2=0.4, lr=0.01,
         lr_gamma=0.9, lr_update_gap=4, staggerTrainWin=1, verbose=0),
    dict(numBatches=3, batchSize=60, blk_size=60, predictedIdx=0, lambda1=0.2, lambda2=2.0, lr=0.02,
         lr_gamma=0.5, lr_update_gap=3, staggerTrainWin=1, verbose=1),
], ids=["staggered", "whole-batch"])
def test_native_trainer_equals_the_torch_path(capsys, cfg):
    torch.manual_seed(11)
    net = SRUNet(6, 2, 8, 8, 5, 7, [0.0, 0.05, 0.9], "cpu")
    twin = as_torch_path(net)
    data = series(T=200, n=6)
    np.random.seed(4)
    _, loss_native = train(net, data, max_iter=50, num_features=2, **cfg)
    out_native, after_native = capsys.readouterr().out, np.random.get_state()[1].copy()
    np.random.seed(4)
    _, loss_torch = train(twin, data, max_iter=50, num_features=2, **cfg)
    out_torch, after_torch = capsys.readouterr().out, np.random.get_state()[1].copy()
    assert np.array_equal(after_native, after_torch)  # the same draws of the block offsets
    assert len(twin.seen) == 50 * (cfg["blk_size"] - 1)  # the twin did train on the autograd path
    for (name, a), b in zip(net.named_parameters(), twin.parameters()):
        assert torch.allclose(a, b, rtol=1e-9, atol=1e-12), name
    torch.testing.assert_close(loss_native, loss_torch, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(net.u_t_prev, twin.u_t_prev, rtol=1e-9, atol=1e-12)
    strip = lambda out: [l for l in out.splitlines() if not l.startswith("Elapsed")]
    assert strip(out_native) == strip(out_torch)


def test_learning_rate_schedule_in_the_progress_lines(capsys):
    train(small_net(), series(), numBatches=1, max_iter=7, lr=1.0, lr_gamma=0.5, lr_update_gap=2, verbose=1)
    rates = [l.split("lr = ")[1].split(" ")[0] for l in capsys.readouterr().out.splitlines() if l.startswith("Pred")]
    assert rates == ["0.5000", "0.5000", "0.2500", "0.2500", "0.1250", "0.1250"]  # iterations 1..6


@pytest.mark.parametrize("make", [lambda n: n, as_torch_path], ids=["native", "torch"])
def test_zero_penalties_scale_only_tiny_groups(make):
    net = make(small_net(n=4, F_out=2))
    with torch.no_grad():
        W = net.lin_xr2phi.weight
        W[:, 0:2] = 1e-11
        W[:, 2:4] = 0.0
    before = {k: v.clone() for k, v in net.state_dict().items()}
    train(net, series(), max_iter=1, lr=0.0)
    after = net.state_dict()
    torch.testing.assert_close(after["lin_xr2phi.weight"][:, 0:2], before["lin_xr2phi.weight"][:, 0:2] * (
        before["lin_xr2phi.weight"][:, 0:2].norm() / 1e-8), rtol=1e-12, atol=0)
    assert not after["lin_xr2phi.weight"][:, 2:4].any()
    for k in before:
        if k != "lin_xr2phi.weight":
            assert torch.equal(before[k], after[k])


def test_large_penalties_zero_weights_exactly():
    net = small_net()
    _, loss = train(net, series(), max_iter=30, lambda1=5.0, lambda2=50.0, lr=0.01)
    W = net.lin_xr2phi.weight.detach()
    assert not W.any() and not net.lin_y.weight.detach().any()
    assert (loss[:, 1] >= loss[:, 0]).all()


def test_negative_penalty_is_refused_after_the_first_step():
    net = small_net()
    before = copy.deepcopy(net.state_dict())
    with pytest.raises(RuntimeError, match="lambda must be in range"):
        train(net, series(), lambda1=-1.0)
    assert not torch.equal(before["lin_y.bias"], net.lin_y.bias.detach())


def test_the_state_after_training_is_the_last_steps():
    data = series()
    net, twin = small_net(), as_torch_path(small_net())
    held = net.u_t_prev
    train(net, data, numBatches=2, max_iter=3, blk_size=5)
    train(twin, data, numBatches=2, max_iter=3, blk_size=5)
    torch.testing.assert_close(net.u_t_prev, twin.u_t_prev, rtol=1e-12, atol=1e-14)
    assert net.u_t_prev.any() and not held.any()  # the first block's reset zeroed the state in place


def test_signature():
    with pytest.raises(TypeError):
        train_SRUNet(small_net(), series())


@pytest.mark.parametrize("name, value, text", [
    ("numBatches", 3.0, "numBatches must be an integer, got float"),
    ("batchSize", None, "batchSize must be an integer, got NoneType"),
    ("blk_size", "20", "blk_size must be an integer, got str"),
    ("predictedIdx", [0], "predictedIdx must be an integer, got list"),
    ("max_iter", 10.5, "max_iter must be an integer, got float"),
])
def test_counts_that_are_not_integers_are_type_errors(fresh_python, name, value, text):
    # in a child: such a count used to be read as a NULL integer and crash the interpreter
    out = fresh_python(f"""
        import torch
        from velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet import SRUNet, train_SRUNet
        net = SRUNet(4, 2, 3, 3, 2, 3, [0.0, 0.5], "cpu")
        args = dict(device="cpu", numBatches=3, batchSize=50, blk_size=20, predictedIdx=0, num_features=2,
                    max_iter=10, lambda1=0.0, lambda2=0.0, lr=0.001, lr_gamma=0.99, lr_update_gap=4,
                    staggerTrainWin=0, stoppingThresh=0.0, verbose=0)
        args[{name!r}] = {value!r}
        try:
            train_SRUNet(net, torch.zeros(4, 200, dtype=torch.float64), **args)
        except TypeError as e:
            print(e)
    """)
    assert out.stdout.strip() == text
