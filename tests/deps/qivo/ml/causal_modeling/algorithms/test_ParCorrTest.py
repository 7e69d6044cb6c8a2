import numpy as np
import pandas as pd
import pytest
from scipy import stats

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import ParCorrTest as module
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest import LinearCorrelation, ParCorrTest


def var1_series(T=400, N=5, seed=0):
    """A stable VAR(1) with a few cross effects, so lags and partial correlations matter."""
    rng = np.random.default_rng(seed)
    A = 0.3 * np.eye(N)
    for (i, j), a in {(1, 0): 0.5, (2, 1): 0.4, (3, 1): -0.3, (4, 3): 0.2}.items():
        if i < N:
            A[i, j] = a
    X = np.zeros((T, N))
    for t in range(1, T):
        X[t] = X[t - 1] @ A.T + rng.normal(size=N)
    return X


def design(X, x, y, z, L, s_x=None):
    """The design matrix with x at lag s_x (L when not given)."""
    T = X.shape[0]
    s_x = L if s_x is None else s_x
    cols = [X[L - s_x:T - s_x, x], X[L:T, y]] + [X[L - s:T - s, y] for s in range(1, L + 1)]
    for c in z:
        cols += [X[L - s:T - s, c] for s in range(1, L + 1)]
    return np.column_stack(cols)


def ols_pvalue(D):
    """Two-sided t-test of the correlation of the OLS residuals of columns 0 and 1 on the rest."""
    Z = np.column_stack([np.ones(len(D)), D[:, 2:]])
    rx = D[:, 0] - Z @ np.linalg.lstsq(Z, D[:, 0], rcond=None)[0]
    ry = D[:, 1] - Z @ np.linalg.lstsq(Z, D[:, 1], rcond=None)[0]
    r = rx @ ry / np.sqrt((rx @ rx) * (ry @ ry))
    df = len(D) - 2 - (D.shape[1] - 2)
    return 2 * stats.t.sf(abs(r) * np.sqrt(df / (1 - r * r)), df)


def over_lags(X, x, y, z, L):
    """x tested at every lag 1..L: the smallest p-value, Bonferroni-corrected."""
    return min(1.0, L * min(ols_pvalue(design(X, x, y, z, L, s)) for s in range(1, L + 1)))


class Capture(ParCorrTest):
    """Records what run_test hands to the linear-correlation call."""

    def call_pnb_linear_correlation(self, array_tested, x, y, z):
        self.seen = getattr(self, "seen", []) + [(array_tested.copy(), x, y, list(z))]
        return super().call_pnb_linear_correlation(array_tested, x, y, z)


def test_module_layout():
    names = [n for n in vars(module) if not n.startswith("__")]
    assert names == ["np", "LinearCorrelation", "pd", "ParCorrTest"]
    assert ParCorrTest.__bases__ == (object,)
    assert ParCorrTest.__doc__ == ("Processes inputs and invokes the partial correlation test using "
                                   "LinearCorrelation function from pybnesian library.")
    assert [n for n in vars(ParCorrTest) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "set_data", "run_test", "call_pnb_linear_correlation", "set_params"]
    assert vars(ParCorrTest()) == {"measure": "Partial Correlation Test"}


def test_set_data_keeps_the_array_and_checks_it():
    X = var1_series(T=50, N=3)
    t = ParCorrTest()
    assert t.set_data(X) is None
    assert (t.T, t.N) == (50, 3) and t.data is X
    with pytest.raises(AssertionError, match="^ParCorrTest class can be initialized only with a numpy ndarray$"):
        t.set_data([[1.0, 2.0], [3.0, 4.0]])
    with pytest.raises(AssertionError, match="^ParCorrTest class needs a 2-D array$"):
        t.set_data(np.zeros(5))


@pytest.mark.parametrize("x, y, z, L, names", [
    (0, 1, [], 1, ["2"]),
    (0, 1, [2], 2, ["2", "3", "4", "5"]),
    (3, 0, [1, 2], 1, ["2", "3", "4"]),
])
def test_design_matrix_layout_and_call(x, y, z, L, names):
    X = var1_series(T=60, N=4)
    t = Capture()
    t.set_data(X)
    p = t.run_test(x, y, z, L)
    assert len(t.seen) == L  # one design matrix for each lag of x, 1 .. L
    for s, (array, nx, ny, seen_names) in enumerate(t.seen, start=1):
        assert (nx, ny, seen_names) == ("0", "1", names)
        expected = design(X, x, y, z, L, s)
        assert array.shape == (60 - L, 2 + L * (1 + len(z)))
        # rows are shuffled, each row kept whole: compare as sets of rows
        assert sorted(map(tuple, array)) == sorted(map(tuple, expected))
    assert p == pytest.approx(over_lags(X, x, y, z, L), abs=1e-9)
    assert t.data is X and np.array_equal(X, var1_series(T=60, N=4))


CASES = [(0, 1, [], 1), (1, 0, [], 1), (0, 2, [1], 1), (2, 4, [0, 3], 2), (4, 3, [1, 2, 0], 3),
         (1, 2, [4], 4)]


@pytest.mark.parametrize("x, y, z, L", CASES)
def test_pvalues_equal_an_ols_residual_reference(x, y, z, L):
    X = var1_series()
    t = ParCorrTest()
    t.set_data(X)
    assert t.run_test(x, y, z, L) == pytest.approx(over_lags(X, x, y, z, L), abs=1e-9, rel=1e-9)


def test_the_cached_path_and_the_design_matrix_path_agree():
    X = var1_series()
    fast, slow = ParCorrTest(), Capture()
    fast.set_data(X)
    slow.set_data(X)
    for x, y, z, L in CASES:
        np.random.seed(1)
        a = fast.run_test(x, y, z, L)
        after_fast = np.random.random()
        np.random.seed(1)
        b = slow.run_test(x, y, z, L)
        after_slow = np.random.random()
        assert a == pytest.approx(b, rel=1e-10, abs=1e-13)
        assert after_fast == after_slow  # the same draws from the global generator


@pytest.mark.parametrize("L", [1, 3])
def test_the_global_generator_advances_as_a_row_shuffle_does(L):
    X = var1_series(T=120, N=3)
    t = ParCorrTest()
    t.set_data(X)
    np.random.seed(7)
    t.run_test(0, 1, [2], L)
    t.run_test(2, 0, [], L)
    after = np.random.get_state()[1]
    np.random.seed(7)
    for x, y, z in ((0, 1, [2]), (2, 0, [])):
        for s in range(1, L + 1):  # a shuffle of each lag's design matrix
            np.random.shuffle(design(X, x, y, z, L, s))
    assert np.array_equal(after, np.random.get_state()[1])


def test_tuple_conditioning_sets_are_lists():
    X = var1_series()
    t = ParCorrTest()
    t.set_data(X)
    assert t.run_test(0, 3, (1, 2), 2) == t.run_test(0, 3, [1, 2], 2)


@pytest.mark.parametrize("args, text", [
    ((5, 0, [], 1), "x should be an integer index less than total number of vars"),
    ((0, 5, [], 1), "y should be an integer index less than total number of vars"),
    ((0, 1, {2}, 1), "z should be a list of integers"),
    ((0, 1, [], 0), "tau_max should be at least 1"),
])
def test_argument_checks(args, text):
    t = ParCorrTest()
    t.set_data(var1_series(T=30))
    with pytest.raises(AssertionError, match="^" + text + "$"):
        t.run_test(*args)


@pytest.mark.parametrize("T, z", [(3, []), (2, []), (6, [0, 2, 3, 4])])
def test_too_few_rows_is_a_value_error(T, z):
    t = ParCorrTest()
    t.set_data(var1_series(T=30)[:T])
    with pytest.raises(ValueError, match="^not enough rows"):
        t.run_test(0, 1, z, 2)


def test_out_of_range_conditioning_variable_is_an_index_error():
    t = ParCorrTest()
    t.set_data(var1_series(T=30, N=3))
    with pytest.raises(IndexError):
        t.run_test(0, 1, [7], 1)


def test_new_data_replaces_the_cached_covariances():
    a, b = var1_series(seed=1), var1_series(seed=2)
    t = ParCorrTest()
    t.set_data(a)
    pa = t.run_test(0, 1, [2], 1)
    t.set_data(b)
    assert t.run_test(0, 1, [2], 1) == pytest.approx(ols_pvalue(design(b, 0, 1, [2], 1)), abs=1e-9)
    t.data = a  # replaced without set_data: still the data's own p-value
    assert t.run_test(0, 1, [2], 1) == pytest.approx(pa, rel=1e-12)


def test_set_params_sets_attributes_and_returns_the_test():
    t = ParCorrTest()
    assert t.set_params() is t
    assert t.set_params(measure="other", extra=3) is t
    assert (t.measure, t.extra) == ("other", 3)


def test_linear_correlation_forms():
    X = var1_series()
    frame = pd.DataFrame(design(X, 1, 2, [0, 3], 1), columns=[str(i) for i in range(5)])
    lc = LinearCorrelation(frame)
    D = frame.to_numpy()
    assert lc.pvalue("0", "1") == pytest.approx(stats.pearsonr(D[:, 0], D[:, 1]).pvalue, rel=1e-9)
    assert lc.pvalue("0", "1", "2") == pytest.approx(ols_pvalue(D[:, :3]), rel=1e-9)
    assert lc.pvalue("0", "1", ["2", "3", "4"]) == pytest.approx(ols_pvalue(D), rel=1e-9)
    t = ParCorrTest()
    assert t.call_pnb_linear_correlation(D, "0", "1", []) == lc.pvalue("0", "1")
    assert t.call_pnb_linear_correlation(D, "0", "1", ["2"]) == lc.pvalue("0", "1", "2")
    with pytest.raises(AssertionError, match="^Expects a numpy ndarray$"):
        t.call_pnb_linear_correlation(frame, "0", "1", [])


def test_degenerate_columns_give_independence():
    rng = np.random.default_rng(3)
    x, y, w = rng.normal(size=(3, 200))
    frame = pd.DataFrame({"x": x, "y": y, "c": np.ones(200), "w": w, "x2": 2 * x + w})
    lc = LinearCorrelation(frame)
    assert lc.pvalue("c", "y") == 1.0  # constant: nothing to correlate
    assert lc.pvalue("x2", "y", ["x", "w"]) == 1.0  # x2 is determined by the conditioning set
    # a repeated conditioning column leaves the partial correlation as it is (df counts columns)
    Z = np.column_stack([np.ones(200), w])
    rx, ry = (v - Z @ np.linalg.lstsq(Z, v, rcond=None)[0] for v in (x, y))
    r = rx @ ry / np.sqrt((rx @ rx) * (ry @ ry))
    expected = 2 * stats.t.sf(abs(r) * np.sqrt(196 / (1 - r * r)), 196)
    assert lc.pvalue("x", "y", ["w", "w"]) == pytest.approx(expected, rel=1e-9)


def test_checks_are_skipped_under_optimize(fresh_python):
    out = fresh_python("""
        import numpy as np
        from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest
        t = ParCorrTest()
        t.set_data(np.random.default_rng(0).normal(size=(50, 3)))
        try:
            t.run_test(3, 0, [], 1)
        except IndexError as e:
            print("IndexError")
        print(t.run_test(0, 1, (2,), 1) == t.run_test(0, 1, [2], 1))
    """, "-O").stdout.split()
    assert out == ["IndexError", "True"]


@pytest.mark.parametrize("args, error, text", [
    ((1.5, 1, [2], 1), TypeError, "x must be an integer, got float"),
    ((0, 1.0, [2], 1), TypeError, "y must be an integer, got float"),
    ((0, 1, ["a"], 1), TypeError, "z must be an integer, got str"),
    ((0, 1, [(2,)], 1), TypeError, "z must be an integer, got tuple"),
    ((0, 1, [2], 1.5), TypeError, "tau_max must be an integer, got float"),
    ((0, 1, [2], 10**12), ValueError, "not enough rows"),
])
def test_malformed_indices_are_errors_not_crashes(fresh_python, args, error, text):
    # run in a child: before, these read a NULL integer and crashed the interpreter (or, for a
    # huge lag depth, listed 10**12 lags before finding that the series is too short)
    out = fresh_python(f"""
        import numpy as np
        from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest
        t = ParCorrTest()
        t.set_data(np.random.default_rng(0).normal(size=(40, 3)))
        try:
            t.run_test(*{args!r})
        except Exception as e:
            print(type(e).__name__, e)
    """)
    assert out.stdout.startswith(f"{error.__name__} {text}")
