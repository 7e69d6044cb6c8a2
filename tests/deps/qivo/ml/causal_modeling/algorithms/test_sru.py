import os
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
import torch

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import sru as module
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.sru import SRU, SRUInputDatatypeAdapter
from velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet import SRUNet

Adapter = SRUInputDatatypeAdapter


def driven_series(T=300, N=3, F=1, seed=0):
    """Node 0 drives node 1 (through every feature); node 2 is on its own."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(T, N, F))
    for t in range(1, T):
        X[t, 1] += 0.9 * np.tanh(X[t - 1, 0])
    return X.reshape(T, N * F)


def small_sru(N=3, F=1, **kw):
    args = dict(dim_stats=6, A=[0.0, 0.5, 0.9], max_iters=40, batch_size=50, block_size=20, mu1=0.001, mu2=0.01,
                learning_rate=0.01)
    args.update(kw)
    return SRU(N, F, **args)


@pytest.fixture(scope="module")
def fitted():
    torch.manual_seed(0)
    np.random.seed(0)
    X = driven_series()
    return small_sru().fit(pd.DataFrame(X, columns=["p", "q", "r"])), X


# ---- module and adapter --------------------------------------------------------------------------

def test_module_layout():
    assert module.__doc__ == "\nSRU algorithm implementation and interface classes\n"
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["np", "pd", "os", "torch", "velora_ts_libs", "multi_time_series", "time_series", "tes",
                     "CausalityEstimator", "srunet", "SRUNet", "train_SRUNet", "SRUInputDatatypeAdapter", "SRU"]
    assert SRU.__bases__ == (CausalityEstimator,)
    assert [n for n in vars(Adapter) if not n.startswith("__")] == ["from_array", "from_dataframe", "from_data"]
    assert isinstance(vars(Adapter)["from_array"], staticmethod)
    assert not isinstance(vars(Adapter)["from_dataframe"], (staticmethod, classmethod))


PAIRS = [("north", "lo"), ("north", "hi"), ("south", "lo"), ("south", "hi")]


@pytest.mark.parametrize("labels, kind, pairs", [
    ([["north", "south"], ["lo", "hi"]], "product", PAIRS),
    (PAIRS, "tuples", PAIRS),
    ([["north", "north", "south", "south"], ["lo", "hi", "lo", "hi"]], "arrays", PAIRS),
    (["a", "b", "c", "d"], "single_feature", [(x, "feature_1") for x in "abcd"]),
    ([2, 2], "sizes", [("node_1", "feature_1"), ("node_1", "feature_2"), ("node_2", "feature_1"),
                       ("node_2", "feature_2")]),
    ([1, 3], "sizes", [("node_1", "feature_1"), ("node_2", "feature_1"), ("node_2", "feature_2"),
                       ("node_2", "feature_3")]),
])
def test_adapter_array_kinds(labels, kind, pairs):
    data = np.arange(12, dtype=np.int32).reshape(3, 4)
    frame = Adapter.from_data(data, labels, kind)
    assert list(frame.columns) == pairs and list(frame.columns.names) == ["nodes", "features"]
    assert list(frame.index) == [0, 1, 2] and frame.to_numpy().dtype == np.int32
    assert np.array_equal(frame.to_numpy(), data)


def test_sizes_name_the_tenth_node_plainly():
    frame = Adapter.from_array(np.zeros((2, 10)), [1] * 10, "sizes")
    assert frame.columns[-1] == ("node_10", "feature_1")


@pytest.mark.parametrize("labels, kind", [
    ([2, 2], "sizes"), ([["a"], ["x"], ["y"]], "product"), ([("a", "x", "y")] * 5, "tuples"),
    ([["a", "b"], ["x"]], "arrays"), (["a", "b"], "single_feature"),
])
def test_adapter_checks(labels, kind):
    with pytest.raises(AssertionError):
        Adapter.from_array(np.zeros((3, 5)), labels, kind)


def test_adapter_refusals():
    with pytest.raises(ValueError, match="labels_kind"):
        Adapter.from_array(np.zeros((3, 2)), ["a", "b"], None)
    with pytest.raises(TypeError):
        Adapter.from_data([[1.0, 2.0]], ["a", "b"], "single_feature")
    with pytest.raises(ValueError, match="unpack"):
        Adapter.from_array(np.zeros(3), ["a"], "single_feature")


def test_adapter_frames():
    plain = pd.DataFrame({"east": [1.0, 2.0], "west": [3.0, 4.0]}, index=[10, 11])
    out = Adapter.from_data(plain, ["ignored"], "ignored")
    assert list(out.columns) == [("east", "feature_1"), ("west", "feature_1")]
    assert list(out.index) == [10, 11] and list(plain.columns) == ["east", "west"]
    two = pd.DataFrame(np.zeros((2, 2)), columns=pd.MultiIndex.from_tuples([("a", "x"), ("b", "x")], names=["u", "v"]))
    out = Adapter.from_dataframe(two)
    assert list(out.columns.names) == ["nodes", "features"] and list(two.columns.names) == ["u", "v"]


# ---- estimator -----------------------------------------------------------------------------------

def test_constructor():
    s = SRU(3, 1)
    assert (s.dim_iid_stats, s.dim_rec_stats, s.dim_final_stats, s.dim_rec_stats_feedback) == (20, 20, 20, 20)
    assert (s.n_inp_channels, s.n_out_channels, s.nodename_list) == (3, 1, None)
    s = SRU(3, 1, dim_stats=8, dim_final_stats=4)
    assert (s.dim_iid_stats, s.dim_rec_stats, s.dim_final_stats, s.dim_rec_stats_feedback) == (8, 8, 4, 8)
    assert SRU(2, 2).A is SRU(4, 1).A and SRU(2, 2).A == [0.0, 0.01, 0.05, 0.1, 0.99]
    assert SRU(2, 2).get_params()["num_nodes"] == 2
    with pytest.raises(NotImplementedError):
        SRU(2, 2).get_weighted_causes()


def test_fit_and_weighted_graph(fitted):
    s, X = fitted
    assert s.nodename_list == ["p", "q", "r"] and s.device == torch.device("cpu")
    assert list(s.weight_dict) == ["p", "q", "r"]
    assert all(w.shape == (6, 3) and w.dtype == np.float64 for w in s.weight_dict.values())
    assert all(l.shape == (40, 2) for l in s.loss_pairs_dict.values())
    assert list(s.model_state_dict_dict["q"]) == list(SRUNet(3, 1, 6, 6, 6, 6, [0.0], "cpu").state_dict())
    assert s.hidden_state_dict["q"].shape == (1, 18)
    g = s.compute_weighted_graph()
    assert g.shape == (3, 3) and g.max() == 1.0
    assert g[1, 0] > g[1, 2]  # p drives q
    W = s.weight_dict["q"]
    assert g[1, 0] == pytest.approx(np.linalg.norm(W[:, 0:1]) / max(
        np.linalg.norm(s.weight_dict[n][:, j:j + 1]) for n in "pqr" for j in range(3)))


def test_native_training_matches_a_torch_path_fit(fitted, monkeypatch):
    s, X = fitted
    import velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet as srunet

    class Autograd(srunet.SRUNet):
        pass

    monkeypatch.setattr(srunet, "SRUNet", Autograd)
    torch.manual_seed(0)
    np.random.seed(0)
    other = small_sru(max_iters=15).fit(pd.DataFrame(X, columns=["p", "q", "r"]))
    torch.manual_seed(0)
    np.random.seed(0)
    monkeypatch.undo()
    native = small_sru(max_iters=15).fit(pd.DataFrame(X, columns=["p", "q", "r"]))
    for node in "pqr":
        np.testing.assert_allclose(native.weight_dict[node], other.weight_dict[node], rtol=1e-9, atol=1e-12)
        torch.testing.assert_close(native.loss_pairs_dict[node], other.loss_pairs_dict[node], rtol=1e-5, atol=1e-5)


def test_fit_layout_checks():
    cols = pd.MultiIndex.from_tuples([("p", "f"), ("q", "f"), ("p", "g"), ("q", "g")])
    with pytest.raises(AssertionError):
        SRU(2, 2).fit(pd.DataFrame(np.zeros((60, 4)), columns=cols))
    cols = pd.MultiIndex.from_tuples([("p", "f"), ("p", "g"), ("q", "g"), ("q", "f")])
    with pytest.raises(AssertionError):
        SRU(2, 2).fit(pd.DataFrame(np.zeros((60, 4)), columns=cols))
    s = SRU(3, 1)
    with pytest.raises(AssertionError):
        s.fit(pd.DataFrame(np.zeros((60, 2)), columns=["a", "b"]))
    assert s.nodename_list == ["a", "b"]


def test_two_features_per_node_and_channel_order():
    np.random.seed(1)
    cols = pd.MultiIndex.from_tuples([("p", "f"), ("p", "g"), ("q", "f"), ("q", "g")])
    s = small_sru(N=2, F=2, max_iters=5).fit(pd.DataFrame(driven_series(T=120, N=2, F=2), columns=cols))
    assert s.nodename_list == ["p", "q"] and s.weight_dict["p"].shape == (6, 4)
    assert s.compute_weighted_graph().shape == (2, 2)


@pytest.mark.parametrize("T, stagger", [(40, 1), (60, 1)])
def test_series_too_short_for_the_schedule(T, stagger):
    s = small_sru(batch_size=50, block_size=20, staggering_train_window=stagger)
    if T == 60:  # one whole batch: every block fits
        s.fit(driven_series(T=60), ["a", "b", "c"], "single_feature")
        return
    with pytest.raises(ValueError, match="too short for the training schedule"):
        s.fit(driven_series(T=T), ["a", "b", "c"], "single_feature")
    assert not hasattr(s, "weight_dict")


def test_short_series_without_staggering_trains_on_the_first_block():
    np.random.seed(0)
    s = small_sru(batch_size=50, block_size=20, staggering_train_window=0, max_iters=5)
    s.fit(driven_series(T=40), ["a", "b", "c"], "single_feature")
    assert s.loss_pairs_dict["a"].shape == (5, 2)
    with pytest.raises(ValueError, match="block_size must be at least 2"):
        small_sru(block_size=1).fit(driven_series(T=200), ["a", "b", "c"], "single_feature")


def test_integer_and_read_only_frames_train():
    X = (driven_series(T=120) * 10).astype(np.int64)
    view = pd.DataFrame(X)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = small_sru(max_iters=5).fit(view)
    assert s.nodename_list == [0, 1, 2]
    g = s.compute_weighted_graph()  # integer node labels build the message text as well
    assert g.shape == (3, 3)
    ro = driven_series(T=120)
    ro.flags.writeable = False
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        small_sru(max_iters=5).fit(ro, ["a", "b", "c"], "single_feature")


def test_weighted_graph_checks_and_zero_weights(fitted):
    s, X = fitted
    other = SRU(3, 1, dim_stats=6)
    other.nodename_list = ["p", "q", "r"]
    other.weight_dict = {k: np.zeros((6, 3)) for k in "pqr"}
    with pytest.warns(RuntimeWarning):
        assert np.isnan(other.compute_weighted_graph()).all()
    other.weight_dict["q"] = np.ones((6, 4))
    with pytest.raises(AssertionError, match="^Node:q, expected weight matrix shape: 1 x 3$"):
        other.compute_weighted_graph()
    other.weight_dict["q"] = np.ones((5, 3))
    with pytest.raises(AssertionError, match="^Node:q, expected weight matrix shape: 1 x 3$"):
        other.compute_weighted_graph()
    with pytest.raises(TypeError):
        SRU(3, 1).compute_weighted_graph()


# ---- model files and deviations -------------------------------------------------------------------

def test_save_and_load(fitted, tmp_path):
    s, X = fitted
    folder = tmp_path / "deep" / "models"
    (tmp_path / "deep").mkdir()
    s.save_models(str(folder))
    assert sorted(os.listdir(folder)) == ["model_p.pickle", "model_q.pickle", "model_r.pickle"]
    (folder / "notes.txt").write_text("keep")
    s.save_models(str(folder))
    assert (folder / "notes.txt").read_text() == "keep"
    content = torch.load(folder / "model_q.pickle", weights_only=True)
    assert list(content) == ["state_dict", "hidden_state"]
    s.load_models(str(folder))
    assert list(s.model_dict) == ["p", "q", "r"] and not s.model_dict["q"].training
    assert not s.model_dict["q"].u_t_prev.any()
    for k, v in s.model_state_dict_dict["q"].items():
        assert torch.equal(s.model_dict["q"].state_dict()[k], v)
    assert torch.equal(s.hidden_state_dict["q"], content["hidden_state"])


@pytest.mark.parametrize("label", ["../x", "a/b", "a\\b", ".", "..", "x\0y"])
def test_labels_that_could_leave_the_folder_are_refused(fitted, tmp_path, label):
    s, X = fitted
    bad = SRU(3, 1, dim_stats=6, A=[0.0, 0.5, 0.9])
    bad.__dict__.update({k: v for k, v in s.__dict__.items() if k != "nodename_list"})
    bad.nodename_list = ["p", label, "r"]
    bad.model_state_dict_dict = {"p": s.model_state_dict_dict["p"], label: s.model_state_dict_dict["q"],
                                 "r": s.model_state_dict_dict["r"]}
    folder = tmp_path / "out"
    with pytest.raises(ValueError, match="cannot name a model file"):
        bad.save_models(str(folder))
    assert not folder.exists() and not (tmp_path / "x").exists()
    with pytest.raises(ValueError, match="cannot name a model file"):
        bad.load_models(str(tmp_path))


def test_model_files_hold_tensors_only(fitted, tmp_path):
    s, X = fitted
    s.save_models(str(tmp_path))
    torch.save({"state_dict": s.model_state_dict_dict["p"], "hidden_state": object()},
               tmp_path / "model_p.pickle")
    with pytest.raises(pickle.UnpicklingError):
        s.load_models(str(tmp_path))


def test_load_failures_keep_the_previous_models(fitted, tmp_path):
    s, X = fitted
    s.save_models(str(tmp_path))
    s.load_models(str(tmp_path))
    models = s.model_dict
    os.remove(tmp_path / "model_r.pickle")
    with pytest.raises(FileNotFoundError):
        s.load_models(str(tmp_path))
    assert s.model_dict is models
    with pytest.raises(TypeError):
        SRU(2, 1).load_models(str(tmp_path))


def test_prediction_deviations(fitted, tmp_path):
    s, X = fitted
    s.save_models(str(tmp_path))
    s.load_models(str(tmp_path))
    test = torch.from_numpy(driven_series(T=30, seed=5))
    keep1 = s.compute_prediction_deviations(test)
    keep2 = s.compute_prediction_deviations(test)
    assert len(keep1) == 29 and all(isinstance(v, np.float64) for v in keep1)
    assert keep1 != keep2  # "keep" carries the states on
    assert s.compute_prediction_deviations(test, hidden_state="zero") == s.compute_prediction_deviations(
        test, hidden_state="zero")
    model_mode = s.compute_prediction_deviations(test, hidden_state="model")
    assert model_mode == s.compute_prediction_deviations(test, hidden_state="model")
    # one step from the training state, by hand
    net = s.model_dict["q"]
    net.u_t_prev = s.hidden_state_dict["q"].clone()
    pred = net.forward(test[0]).detach().numpy().ravel()
    per_node = []
    for i, label in enumerate("pqr"):
        m = s.model_dict[label]
        m.u_t_prev = s.hidden_state_dict[label].clone()
        per_node.append(np.linalg.norm(test[1, i:i + 1].numpy() - m.forward(test[0]).detach().numpy().ravel()))
    assert model_mode[0] == pytest.approx(np.mean(per_node), rel=1e-12)
    assert pred.shape == (1,)
    assert s.compute_prediction_deviations(test[:1]) == []


def test_concurrent_lists(fitted, tmp_path):
    s, X = fitted
    s.save_models(str(tmp_path))
    s.load_models(str(tmp_path))
    test = torch.from_numpy(driven_series(T=3, seed=6))
    q_state = s.model_dict["q"].u_t_prev.clone()
    out = s.compute_prediction_deviations(test, concurrent_lists=[["p"], ["p", "q"]])
    assert len(out) == 2
    s.load_models(str(tmp_path))
    p_only = s.compute_prediction_deviations(test[:2], concurrent_lists=[["p"]])
    assert out[0] == p_only[0]
    assert torch.equal(q_state, torch.zeros_like(q_state))
    with pytest.warns(RuntimeWarning):
        assert np.isnan(s.compute_prediction_deviations(test[:2], concurrent_lists=[[]])[0])
    with pytest.raises(KeyError):
        s.compute_prediction_deviations(test[:2], concurrent_lists=[["nobody"]])
    with pytest.raises(AttributeError):
        fresh = small_sru()
        fresh.__dict__.update({k: v for k, v in s.__dict__.items() if k != "model_dict"})
        fresh.compute_prediction_deviations(test)


def test_loaded_estimator_pickles_into_a_fresh_process(fitted, tmp_path, fresh_python):
    s, X = fitted
    s.save_models(str(tmp_path / "m"))
    s.load_models(str(tmp_path / "m"))
    test = torch.from_numpy(driven_series(T=20, seed=9))
    s.compute_prediction_deviations(test[:3])  # the networks have run: pickling still works
    blob = tmp_path / "sru.pkl"
    blob.write_bytes(pickle.dumps(s))
    torch.save(test, tmp_path / "test.pt")
    here = [s.compute_prediction_deviations(test, hidden_state=mode) for mode in ("model", "zero")]
    out = fresh_python(f"""
        import pickle, torch
        s = pickle.loads(open({str(blob)!r}, "rb").read())
        test = torch.load({str(tmp_path / "test.pt")!r}, weights_only=True)
        for mode in ("model", "zero"):
            print(repr([float(v) for v in s.compute_prediction_deviations(test, hidden_state=mode)]))
        print(repr(s.compute_weighted_graph().tolist()))
    """).stdout.splitlines()
    assert out[0] == repr([float(v) for v in here[0]]) and out[1] == repr([float(v) for v in here[1]])
    assert out[2] == repr(s.compute_weighted_graph().tolist())


@pytest.mark.parametrize("kw, text", [
    (dict(batch_size=40.0), "batch_size must be an integer, got float"),
    (dict(block_size="5"), "block_size must be an integer, got str"),
    (dict(max_iters=2.5), "max_iters must be an integer, got float"),
])
def test_counts_that_are_not_integers_are_type_errors(fresh_python, kw, text):
    # in a child: a float count used to be read as a NULL integer and crash the interpreter
    out = fresh_python(f"""
        import numpy as np
        from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.sru import SRU
        args = dict(dim_stats=4, A=[0.0, 0.5], max_iters=2, batch_size=40, block_size=5)
        args.update({kw!r})
        try:
            SRU(3, 1, **args).fit(np.random.default_rng(0).normal(size=(60, 3)), ["a", "b", "c"], "single_feature")
        except TypeError as e:
            print(e)
    """)
    assert out.stdout.strip() == text


@pytest.mark.parametrize("method", ["load_models", "save_models"])
def test_saving_or_loading_an_unfitted_estimator_says_what_it_needs(tmp_path, method):
    with pytest.raises(TypeError, match=rf"^SRU\.{method} needs a fitted estimator .*call fit first"):
        getattr(SRU(2, 1), method)(str(tmp_path / "m"))
    assert not (tmp_path / "m").exists()
