import math

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.metaestimators import _BaseComposition

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import mmpc_utils
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.mmpc_utils import mmpcBase
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest


class ScriptedTest:
    """A conditional-independence test whose p-values come from a function of the call."""

    measure = "scripted"

    def __init__(self, pvalue=lambda parent, target, cond: 0.5):
        self.pvalue = pvalue
        self.calls = []
        self.params = []

    def set_data(self, data):
        self.data = data

    def run_test(self, parent, target, cond, tau_max=1):
        self.calls.append((parent, target, cond, tau_max))
        return self.pvalue(parent, target, cond)

    def set_params(self, **params):
        self.params.append(params)


def engine(test=None, T=20, N=4, **kw):
    return mmpcBase(np.zeros((T, N)), cond_ind_test=test or ScriptedTest(), **kw)


def test_module_layout():
    assert mmpc_utils.__doc__ == "MMPC algorithm utility routines"
    names = [n for n in vars(mmpc_utils) if not n.startswith("__")]
    assert names == ["it", "np", "BaseEstimator", "TransformerMixin", "_BaseComposition", "mmpcBase"]
    assert mmpcBase.__bases__ == (_BaseComposition, BaseEstimator, TransformerMixin)
    methods = [n for n, v in vars(mmpcBase).items() if callable(v)]
    assert methods == ["__init__", "_set_data", "set_params", "_run_phase1_single", "_pval", "_assoc",
                       "_minassoc", "run_phase1", "run_phase2", "_run_phase2_single", "_maxpval", "fit", "predict"]


def test_constructor_hands_the_data_over_and_derives_the_rest():
    data = np.random.default_rng(0).normal(size=(500, 4))
    test = ScriptedTest()
    e = mmpcBase(data, cond_ind_test=test)
    assert test.data is data
    assert (e.T, e.N) == (500, 4)
    assert e.selected_variables.dtype.kind == "i" and list(e.selected_variables) == [0, 1, 2, 3]
    assert sorted(e.dataframe_idx) == list(range(498))
    assert list(mmpcBase(data, cond_ind_test=test).dataframe_idx) == list(e.dataframe_idx)
    assert (e.verbosity, e.K, e.tau_max, e.phase1_alpha, e.subsample, e.seed) == (0, 2, 1, 0.2, 1.0, 0)
    assert mmpcBase(data, cond_ind_test=test, selected_variables=[]).selected_variables == []


def test_subsample_keeps_the_head_of_the_seeded_permutation():
    data = np.zeros((11, 2))
    np.random.seed(5)
    perm = np.arange(9)
    np.random.shuffle(perm)
    e = mmpcBase(data, cond_ind_test=ScriptedTest(), subsample=0.5, seed=5)
    assert list(e.dataframe_idx) == list(perm[:4])


@pytest.mark.parametrize("selected", [[4], [-1], [0, 7]])
def test_selected_variables_out_of_range(selected):
    with pytest.raises(ValueError, match="^selected_variables must be within 0..N-1$"):
        engine(selected_variables=selected)


def test_constructor_failures():
    with pytest.raises(AttributeError):
        mmpcBase(np.zeros((5, 2)))
    with pytest.raises(ValueError, match="too many values to unpack"):
        mmpcBase(np.zeros((5, 2, 2)), cond_ind_test=ScriptedTest())
    with pytest.raises(AssertionError, match="needs a 2-D array"):
        mmpcBase(np.zeros(5), cond_ind_test=ParCorrTest())


def test_get_params_repr_and_set_params():
    test = ScriptedTest()
    e = engine(test)
    params = e.get_params(deep=False)
    assert params["dataset"] is None and params["cond_ind_test"] is test
    assert "mmpcBase(" in repr(e)
    assert e.set_params(cond_ind_test__x=1) is e
    assert test.params == [{"x": 1}]
    e.set_params(verbosity=2)
    assert e.verbosity == 2 and test.params[-1] == {}
    e.set_params(K=3, cond_ind_test__a__b=4)
    assert e.K == 3 and test.params[-1] == {"a__b": 4}
    with pytest.raises(ValueError, match="^Invalid parameter foo for estimator mmpcBase\\(") as err:
        e.set_params(K=5, foo=1)
    assert "Check the list of available parameters with `estimator.get_params().keys()`." in str(err.value)
    assert e.K == 5 and len(test.params) == 3  # applied before the bad name, test not called


def test_set_params_with_the_default_test():
    t = ParCorrTest()
    e = mmpcBase(np.random.default_rng(0).normal(size=(30, 3)), cond_ind_test=t)
    assert e.set_params(seed=3, cond_ind_test__measure="pc") is e
    assert e.seed == 3 and t.measure == "pc"


@pytest.mark.parametrize("p, expected", [(0.05, 0.15), (0.2, 0.0), (0.7, 0.0)])
def test_assoc(p, expected):
    e = engine(ScriptedTest(lambda *a: p))
    assert e._assoc(1, 0, [], 0.2, 1) == pytest.approx(expected)
    assert math.isnan(engine(ScriptedTest(lambda *a: float("nan")))._assoc(1, 0, [], 0.2, 1))


def test_failing_tests_count_as_independence(capsys):
    def bad(*a):
        raise ValueError("bad")

    e = engine(ScriptedTest(bad))
    # the failure is a warning, not a line on stdout
    with pytest.warns(RuntimeWarning, match=r"^exception found: bad\. skipping test\.$") as caught:
        assert e._pval(1, 0, [], 1) == 1.0
        assert e._assoc(1, 0, [], 0.2, 1) == 0
    assert len(caught) == 2 and capsys.readouterr().out == ""

    def interrupt(*a):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        engine(ScriptedTest(interrupt))._pval(1, 0, [], 1)


@pytest.mark.parametrize("K, sets", [
    (2, [[0, 1, 2], [0, 2], [1, 2], [2]]),
    (1, [[0, 1, 2], [0, 2], [1, 2]]),
    (0, [[0, 1, 2]]),
])
def test_minassoc_tests_only_sets_with_the_last_admitted_node(K, sets):
    test = ScriptedTest(lambda *a: 0.1)
    e = engine(test, N=5, K=K)
    e._minassocs = {3: 0.2}
    e.last_node_added = 2
    assert e._minassoc(3, 4, [0, 1, 2], 0.2, 1) == pytest.approx(0.1)
    assert [c[2] for c in test.calls] == sets and all(isinstance(c[2], list) for c in test.calls)


def test_minassoc_stops_at_zero_and_starts_from_the_stored_minimum():
    test = ScriptedTest(lambda *a: 0.1)
    e = engine(test, N=5)
    e._minassocs = {3: 0.0}
    e.last_node_added = 2
    assert e._minassoc(3, 4, [0, 1, 2], 0.2, 1) == 0.0 and test.calls == []
    e._minassocs = {3: 0.05}
    assert e._minassoc(3, 4, [0, 1, 2], 0.2, 1) == 0.05  # stored minimum below every new association


def test_phase1_forward_selection_ties_and_empty_results():
    # p-values by parent: 0 and 2 equally strong, 1 strong until 2 is admitted, 3 weak
    def p(parent, target, cond):
        if parent == 1:
            return 0.9 if 2 in cond else 0.01
        return {0: 0.001, 2: 0.001, 3: 0.5}[parent]

    test = ScriptedTest(p)
    e = engine(test, N=5, selected_variables=[4])
    r = e.run_phase1(0.2)
    assert list(r) == ["parents", "minassocs"]
    assert r["parents"] == {4: [0, 2]} and e.CPC == {4: [0, 2]}
    assert r["parents"][4] is e.CPC[4] and r is not e.CPC
    assert list(r["minassocs"][4]) == [0, 1, 2, 3]
    assert r["minassocs"][4][0] == pytest.approx(0.199) and r["minassocs"][4][1] == 0.0
    assert r["minassocs"][4][3] == 0.0 and e.last_node_added == 2
    empty = engine(ScriptedTest(lambda *a: 0.3), selected_variables=[1]).run_phase1(0.2)
    assert empty["parents"] == {1: []}
    assert engine(ScriptedTest(lambda *a: 0.3), selected_variables=[1]).fit(None).pvalues_of_edges == {1: {}}


def test_selected_parents_may_include_the_target():
    test = ScriptedTest(lambda *a: 0.3)
    e = engine(test, selected_variables=[0], selected_parents=[0, 1])
    e.run_phase1(0.2)
    assert [c[0] for c in test.calls] == [0, 1]
    test.calls.clear()
    engine(test, selected_variables=[0]).run_phase1(0.2)
    assert [c[0] for c in test.calls] == [1, 2, 3]


def scripted_phase2(pvalue, candidates=("a", "b", "c")):
    test = ScriptedTest(pvalue)
    e = engine(test, selected_variables=[9 - 9])
    e.CPC = {0: list(candidates)}
    return e, test


def test_phase2_rotation():
    e, test = scripted_phase2(lambda parent, target, cond: 1.0 if parent == "b" and cond == [] else 0.01)
    r = e.run_phase2()
    assert [(c[0], c[2]) for c in test.calls] == [
        ("a", ("b", "c")), ("a", ("b",)), ("a", ("c",)), ("a", []),
        ("b", ("c", "a")), ("b", ("c",)), ("b", ("a",)), ("b", []),
        ("c", ("a",)), ("c", [])]
    assert r == {"parents": {0: ["a", "c"]}, "pvalues": {0: {"a": 0.01, "c": 0.01}}}
    assert e.CPC == {0: ["a", "b", "c"]}  # phase 2 works on a copy


def test_phase2_stops_at_the_next_size_after_a_one():
    e, test = scripted_phase2(lambda parent, target, cond: 1.0 if parent == "b" and cond == ("c", "a") else 0.01)
    r = e.run_phase2()
    assert [c[2] for c in test.calls if c[0] == "b"] == [("c", "a")]
    assert r["parents"] == {0: ["a", "c"]}


def test_phase2_keeps_the_largest_pvalue_and_single_candidates():
    values = iter([0.01, 0.3, 0.04, 0.02])
    e, test = scripted_phase2(lambda *a: next(values), candidates=(5, 6))
    e.CPC = {0: [5]}
    e.run_phase2()
    assert [c[2] for c in test.calls] == [[]]
    values = iter([0.01, 0.3, 0.04, 0.02] + [0.5] * 8)
    e, test = scripted_phase2(lambda *a: next(values), candidates=(5, 6, 7))
    r = e.run_phase2()
    assert r["pvalues"][0][5] == 0.3


def test_verbosity_levels(capsys):
    def p(parent, target, cond):
        return 0.01 if parent == 1 else 0.5

    for level in (0, 1, 2):
        engine(ScriptedTest(p), N=3, selected_variables=[0], verbosity=level).fit(None)
        out = capsys.readouterr().out
        if level == 0:
            assert out == ""
            continue
        assert out.startswith(
            "##########################\n# Starting phase 1 of MMPC\n##########################\n\n\n"
            "Parameters:\nselected_variables = [0]\nindependence test = scripted\ntau_max = 1\n"
            "phase1_alpha = 0.2\n\n\n\n## Variable 0\n")
        assert "##########################\n# Starting phase 2 of MMPC\n##########################\n" in out
        assert "#candidate parents of variable X0 after Phase 1:\nvariable: 1 minassoc=0.190000\n\n" in out
        assert "## Variable $X^0$\n" in out
        assert out.endswith("p-value of no edge between X^1 --> X^0 : 0.010000\n")
        assert ("\t\t link X1 --> X0 , S: [], assoc: 0.19" in out) == (level == 2)
        assert ("Node X1 added to candidate parents of X0" in out) == (level == 2)
        assert ("\t\t no link X1 --> X0 , S: [], pval: 0.01" in out) == (level == 2)


def test_predict():
    e = engine(ScriptedTest(lambda *a: 0.01), N=2)
    with pytest.raises(Exception, match="^please provide data$"):
        e.predict()
    result = e.predict(np.ones((3, 3)))
    assert result is e.pvalues_of_edges and set(result) == {0, 1}
    assert e.predict() is result


def test_fit_uses_the_constructors_data():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(200, 3))
    X[1:, 1] += 0.8 * X[:-1, 0]
    a = mmpcBase(X, cond_ind_test=ParCorrTest()).fit(X).pvalues_of_edges
    b = mmpcBase(X, cond_ind_test=ParCorrTest()).fit(np.zeros((3, 3))).pvalues_of_edges
    assert a == b and 0 in a[1]


def test_too_short_series_make_every_test_fail_softly(capsys):
    e = mmpcBase(np.random.default_rng(0).normal(size=(4, 3)), cond_ind_test=ParCorrTest())
    with pytest.warns(RuntimeWarning, match="^exception found: not enough rows"):
        assert e._pval(1, 0, [2], 1) == 1.0
    with pytest.warns(RuntimeWarning):
        e.fit(None)
    assert capsys.readouterr().out == ""
    assert e.pvalues_of_edges == {0: {}, 1: {}, 2: {}}
