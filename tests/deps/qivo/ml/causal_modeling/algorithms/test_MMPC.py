import inspect
import warnings
import pickle

import networkx as nx
import numpy as np
import pandas as pd
import pytest
from graphviz import Digraph

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import MMPC as module
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators import CausalityEstimator
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.MMPC import MMPC, MMPCInputDatatypeAdapter
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.mmpc_utils import mmpcBase
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest
from velora_ts_libs.deps.qivo.time_series import time_series


def var1_chain(T=1000, N=4, seed=0, columns=None):
    """x0 -> x1 -> x2 -> ... with lag 1, each variable also driven by its own past."""
    rng = np.random.default_rng(seed)
    X = np.zeros((T, N))
    e = rng.normal(size=(T, N))
    for t in range(1, T):
        X[t, 0] = 0.5 * X[t - 1, 0] + e[t, 0]
        for j in range(1, N):
            X[t, j] = 0.6 * X[t - 1, j - 1] + 0.2 * X[t - 1, j] + e[t, j]
    return pd.DataFrame(X, columns=columns)


class FixedTest:
    """p-value by (parent, target) pair, 0.9 for every other pair."""

    measure = "fixed"

    def __init__(self, table):
        self.table = table

    def set_data(self, data):
        self.data = data

    def run_test(self, parent, target, cond, tau_max=1):
        return self.table.get((parent, target), 0.9)

    def set_params(self, **params):
        pass


def test_module_layout():
    assert module.__doc__ == "MMPC algorithm implementation and interface classes"
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["np", "pd", "nx", "Digraph", "velora_ts_libs", "time_series", "CausalityEstimator",
                     "mmpcBase", "ParCorrTest", "MMPCInputDatatypeAdapter", "MMPC"]
    assert MMPC.__bases__ == (CausalityEstimator,)
    assert [n for n in vars(MMPC) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "fit", "get_weighted_causes", "causalgraph_as_adjmatrix", "causalgraph_as_networkx",
        "causalgraph_as_graphviz"]
    assert MMPC().get_params() == {} and vars(MMPC()) == {}
    default = inspect.signature(MMPC.fit).parameters["cond_ind_test"].default
    assert type(default) is ParCorrTest
    assert list(inspect.signature(MMPC.fit).parameters) == [
        "self", "data", "cond_ind_test", "K", "verbosity", "phase1_alpha", "beta", "tau_max", "seed"]


def test_recovers_a_var1_chain_exactly():
    data = var1_chain()
    m = MMPC()
    assert m.fit(data, beta=0.001) is m
    expected = np.zeros((4, 4), dtype=int)
    expected[1, 0] = expected[2, 1] = expected[3, 2] = 1
    assert m.A_pred.dtype == np.zeros(1, dtype=int).dtype
    assert np.array_equal(m.A_pred, expected)
    assert list(m.targets) == [0, 1, 2, 3] and m.vars.equals(data.columns)
    assert list(m.mmpc_parcorr_phase1_results) == ["CPC", "minassocs"]
    assert list(m.mmpc_parcorr_phase2_results) == ["trimmed_CPC", "pvalues"]
    assert m.mmpc_parcorr_phase2_results["trimmed_CPC"][2][0] == 1
    assert isinstance(m.mmpc, mmpcBase) and list(m.mmpc.selected_variables) == [3]
    assert m.mmpc.tau_max == 1  # fit's tau_max goes to the phases, not to the engine


def test_phase1_results_are_the_engines():
    data = var1_chain(T=300)
    m = MMPC().fit(data, tau_max=2, K=1)
    r = m.mmpc.run_phase1(m.mmpc.phase1_alpha, tau_max=2)
    assert r["parents"] == {3: m.mmpc_parcorr_phase1_results["CPC"][3]}
    assert list(m.mmpc_parcorr_phase1_results["minassocs"]) == [0, 1, 2, 3]


def test_beta_is_inclusive_and_only_cuts_the_graph():
    table = {(1, 0): 0.05, (2, 0): 0.050001, (0, 2): 0.01}
    m = MMPC().fit(pd.DataFrame(np.zeros((10, 3)), columns=list("abc")), cond_ind_test=FixedTest(table),
                   phase1_alpha=0.2, beta=0.05)
    assert m.A_pred.tolist() == [[0, 1, 0], [0, 0, 0], [1, 0, 0]]
    assert m.mmpc_parcorr_phase2_results["trimmed_CPC"] == {0: [1, 2], 1: [], 2: [0]}
    assert m.mmpc_parcorr_phase2_results["pvalues"][0] == {1: 0.05, 2: 0.050001}


def test_graphs_point_from_cause_to_effect():
    table = {(0, 2): 0.01}
    m = MMPC().fit(pd.DataFrame(np.zeros((10, 3)), columns=["x", "y", "z"]), cond_ind_test=FixedTest(table))
    G = m.causalgraph_as_networkx()
    assert isinstance(G, nx.DiGraph) and list(G.nodes) == ["x", "y", "z"] and list(G.edges) == [("x", "z")]
    g = m.causalgraph_as_graphviz()
    assert isinstance(g, Digraph)
    assert g.body == ["\tx\n", "\ty\n", "\tz\n", "\tx -> z\n"]
    A = m.causalgraph_as_adjmatrix()
    assert A is m.A_pred
    A[2, 0] = 0
    assert list(m.causalgraph_as_networkx().edges) == [] and m.causalgraph_as_graphviz().body[-1] == "\tz\n"


def test_integer_labels():
    m = MMPC().fit(pd.DataFrame(np.zeros((10, 3))), cond_ind_test=FixedTest({(2, 0): 0.0}))
    assert list(m.causalgraph_as_networkx().edges) == [(2, 0)]
    # graphviz names nodes by text: integer labels go in as their decimal text
    assert m.causalgraph_as_graphviz().body == ["\t0\n", "\t1\n", "\t2\n", "\t2 -> 0\n"]


def test_one_column_and_refit_on_fewer_columns():
    m = MMPC().fit(var1_chain(T=200))
    m.fit(pd.DataFrame({"only": np.arange(20.0)}))
    assert m.A_pred.shape == (1, 1) and list(m.targets) == [0] and list(m.vars) == ["only"]
    assert m.mmpc_parcorr_phase2_results == {"trimmed_CPC": {0: []}, "pvalues": {0: {}}}


def test_get_weighted_causes_and_bad_input():
    assert MMPC().get_weighted_causes(1, 2, a=3) is None
    assert MMPC.get_weighted_causes.__doc__ == "Not Implemented"
    with pytest.raises(AttributeError):
        MMPC().causalgraph_as_networkx()


def test_a_numpy_array_is_taken_as_a_frame_of_its_columns():
    data = var1_chain(T=300)
    from_frame = MMPC().fit(data).A_pred
    est = MMPC().fit(data.to_numpy())
    assert np.array_equal(est.A_pred, from_frame) and list(est.vars) == list(range(data.shape[1]))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"tau_max": 1.5}, TypeError, "^tau_max must be an integer, got float$"),
    ({"tau_max": 0}, ValueError, "^tau_max must be at least 1, got 0$"),
    ({"tau_max": -1}, ValueError, "^tau_max must be at least 1, got -1$"),
    ({"tau_max": 200}, ValueError, r"^tau_max=200 needs more than 402 rows of data, got 300$"),
    ({"K": 1.0}, TypeError, "^K must be an integer, got float$"),
    ({"K": -1}, ValueError, "^K must be at least 0, got -1$"),
    ({"phase1_alpha": "0.2"}, TypeError, "^phase1_alpha must be a real number, got str$"),
    ({"beta": None}, TypeError, "^beta must be a real number, got NoneType$"),
])
def test_bad_arguments_are_refused_before_any_test(capsys, kwargs, error, text):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no test may run (and fail softly) first
        with pytest.raises(error, match=text):
            MMPC().fit(var1_chain(T=300), **kwargs)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("data, error, text", [
    (np.zeros((10, 2, 2)), ValueError, "^data must be 2-D"),
    ([[1.0, 2.0]] * 10, TypeError, "^data must be a pandas DataFrame or a 2-D numpy array .* not list;"),
])
def test_data_that_is_not_a_table_is_refused(data, error, text):
    with pytest.raises(error, match=text):
        MMPC().fit(data)


@pytest.mark.parametrize("bad", [np.nan, np.inf])
def test_missing_values_are_refused_naming_the_column(bad):
    data = var1_chain(T=300)
    data.iloc[17, 2] = bad
    with pytest.raises(ValueError, match=rf"^data holds 1 missing or infinite value \(the first in column {data.columns[2]!r}\)"):
        MMPC().fit(data)


def test_an_edge_is_found_at_any_lag_up_to_tau_max():
    # A VAR(1): every edge acts at lag 1, so a deeper look-back must still find it.
    rng = np.random.default_rng(5)
    edges = {(1, 0), (2, 1), (2, 3), (4, 3)}  # (effect, cause)
    A = 0.4 * np.eye(5)
    for i, j in edges:
        A[i, j] = 0.4
    X = np.zeros((1100, 5))
    for t in range(1, 1100):
        X[t] = X[t - 1] @ A.T + rng.normal(size=5)
    data = pd.DataFrame(X[100:])
    for tau_max in (1, 3, 5):
        found = set(zip(*np.nonzero(MMPC().fit(data, tau_max=tau_max).A_pred)))
        assert edges <= found and len(found - edges) <= 2, tau_max


def test_default_test_holds_the_last_data():
    default = inspect.signature(MMPC.fit).parameters["cond_ind_test"].default
    data = var1_chain(T=100)
    MMPC().fit(data)
    assert np.array_equal(default.data, data.to_numpy())


def test_the_engine_seeds_the_global_generator_per_target():
    data = var1_chain(T=200)
    np.random.seed(123)
    MMPC().fit(data)
    a = np.random.random()
    np.random.seed(999)
    MMPC().fit(data)
    assert np.random.random() == a


# ---- input adapter ------------------------------------------------------------------------------

def test_adapter_frames():
    frame = pd.DataFrame({"t": [1, 2, 3], "a": [1.0, 2.0, 3.0], "b": [4.0, 5.0, 6.0]})
    assert MMPCInputDatatypeAdapter.from_data(frame) is frame
    out = MMPCInputDatatypeAdapter.from_data(frame, "t")
    assert list(out.columns) == ["a", "b"] and list(frame.columns) == ["t", "a", "b"]
    zero = pd.DataFrame({0: [1, 2], 1: [3, 4]})
    assert list(MMPCInputDatatypeAdapter.from_dataframe(zero, 0).columns) == [1]
    with pytest.raises(KeyError):
        MMPCInputDatatypeAdapter.from_dataframe(frame, "missing")


@pytest.mark.parametrize("ts_column, kept", [(None, [0, 1, 2, 3]), (0, [1, 2, 3]), ("2", [0, 1, 3]), (2.7, [0, 1, 3]),
                                             (-1, [0, 1, 2])])
def test_adapter_arrays(ts_column, kept):
    a = np.arange(12.0).reshape(3, 4)
    out = MMPCInputDatatypeAdapter.from_data(a, ts_column)
    assert list(out.columns) == list(range(len(kept)))
    assert np.array_equal(out.to_numpy(), a[:, kept])
    assert not np.shares_memory(out.to_numpy(), a)


def test_adapter_engine_series():
    frame = pd.DataFrame({"when": [3, 1, 2], "u": [1.0, 2.0, 3.0], "v": [4.0, 5.0, 6.0]})
    series = time_series(frame, ts_column="when")
    out = MMPCInputDatatypeAdapter.from_data(series)
    assert list(out.columns) == ["u", "v"] and list(out["u"]) == [2.0, 3.0, 1.0]
    assert list(MMPCInputDatatypeAdapter.from_data(series, "u").columns) == ["timestamp", "v"]
    assert list(MMPCInputDatatypeAdapter.from_timeseries(series, None).columns) == ["timestamp", "u", "v"]
    with pytest.raises(TypeError):
        MMPCInputDatatypeAdapter.from_timeseries(series)


def test_adapter_refuses_other_types():
    with pytest.raises(TypeError, match="from_data converts"):
        MMPCInputDatatypeAdapter.from_data([[1, 2], [3, 4]])


def test_adapter_feeds_the_estimator():
    chain = var1_chain(T=800)
    stamped = np.column_stack([np.arange(800), chain.to_numpy()])
    m = MMPC().fit(MMPCInputDatatypeAdapter.from_data(stamped, 0), beta=0.001)
    assert list(m.causalgraph_as_networkx().edges) == [(0, 1), (1, 2), (2, 3)]


def test_fitted_estimator_pickles_into_a_fresh_process(tmp_path, fresh_python):
    data = var1_chain(T=500, columns=["a", "b", "c", "d"])
    m = MMPC().fit(data, beta=0.001)
    path = tmp_path / "mmpc.pkl"
    path.write_bytes(pickle.dumps(m))
    data.to_pickle(tmp_path / "data.pkl")
    out = fresh_python(f"""
        import pickle
        import pandas as pd
        m = pickle.loads(open({str(path)!r}, "rb").read())
        print(m.A_pred.tolist())
        print(sorted(m.causalgraph_as_networkx().edges))
        print(m.causalgraph_as_graphviz().source.count("->"))
        again = type(m)().fit(pd.read_pickle({str(tmp_path / "data.pkl")!r}), beta=0.001)
        print(again.mmpc_parcorr_phase2_results == m.mmpc_parcorr_phase2_results)
    """).stdout.splitlines()
    assert out[0] == str(m.A_pred.tolist())
    assert out[1] == str(sorted(m.causalgraph_as_networkx().edges))
    assert out[2] == "3" and out[3] == "True"
