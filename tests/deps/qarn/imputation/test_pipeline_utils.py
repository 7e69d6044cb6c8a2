"""Imputation evaluation: masking-fold splitters and cross-validation of imputers."""
import math
import numbers
import random
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sparse
from sklearn.base import BaseEstimator
from sklearn.model_selection import KFold

from velora_ts_libs.deps.qarn.imputation import pipeline_utils as pu
from velora_ts_libs.transforms.imputers import linear, previous


def imputation_mse(estimator, masked, reference):
    """Scorer of an imputer: minus the mean squared error of its fill."""
    return -float(np.mean((estimator.transform(masked) - reference) ** 2))


@pytest.fixture
def series():
    rng = np.random.default_rng(7)
    return np.cumsum(rng.normal(size=(120, 3)), axis=0)


# ---- transcriptions of the fold rules (tuple lists, the same random calls) ----------------

def _eligible(reference, missing_value):
    xy = np.where(~np.isnan(reference) & (reference != missing_value))
    return list(zip(xy[0], xy[1]))


def _count(impute_size, n, per_gap=None):
    if isinstance(impute_size, numbers.Integral):
        return impute_size if per_gap is None else math.ceil(float(impute_size) / per_gap)
    target = impute_size * n if per_gap is None else impute_size * n / per_gap
    return int(math.ceil(target))


def observed_folds(X, n_iteration=10, random_state=None, impute_size=0.1, missing_value=np.nan,
                   first_nullable=False, last_nullable=False, columns_to_ignore=None):
    random.seed(random_state)
    for _ in range(n_iteration):
        reference = X.copy()
        length = reference.shape[0]
        removed = ([0] if first_nullable == False else []) + ([length - 1] if last_nullable == False else [])  # noqa: E712
        candidates = [c for c in _eligible(reference, missing_value) if c[0] not in removed]
        if columns_to_ignore:
            candidates = [c for c in candidates if c[1] not in columns_to_ignore]
        yield random.sample(candidates, _count(impute_size, len(candidates)))


def consecutive_folds(X, n_iteration=10, random_state=None, impute_size=0.1, missing_value=np.nan, n_consecutive=2,
                      first_nullable=False, last_nullable=False, columns_to_ignore=None):
    random.seed(random_state)
    for _ in range(n_iteration):
        reference = X.copy()
        length = reference.shape[0]
        removed = [0] if first_nullable == False else []  # noqa: E712
        if last_nullable == False:  # noqa: E712
            removed += [length - 1 - i for i in range(n_consecutive - 1)] + [length - n_consecutive]
        candidates = [c for c in _eligible(reference, missing_value) if c[0] not in removed]
        if columns_to_ignore:
            candidates = [c for c in candidates if c[1] not in columns_to_ignore]
        starts = random.sample(candidates, _count(impute_size, len(candidates), n_consecutive))
        index = list(starts)
        for i in range(1, n_consecutive):
            index += [(r + i, c) for r, c in starts]
        bound = length - 1 if last_nullable == False else length  # noqa: E712
        yield [p for p in index if p[0] < bound]


def variable_folds(X, n_iteration=10, random_state=None, impute_size=0.1, missing_value=np.nan,
                   consecutive_dist=None, first_nullable=False, last_nullable=False):
    dist = pu._missing_pattern_zipf_trunc(1.5, 3) if consecutive_dist is None else consecutive_dist
    random.seed(random_state)
    for _ in range(n_iteration):
        reference = X.copy()
        length = reference.shape[0]
        removed = ([0] if first_nullable == False else []) + ([length - 1] if last_nullable == False else [])  # noqa: E712
        candidates = [c for c in _eligible(reference, missing_value) if c[0] not in removed]
        mean = (dist["length"] * dist["percentage"]).sum()
        m = _count(impute_size, len(candidates), mean)
        starts = random.sample(candidates, m)
        index = list(starts)
        lengths = np.random.default_rng(seed=random_state).choice(dist["length"], size=m, p=dist["percentage"])
        integer = isinstance(impute_size, numbers.Integral)
        for (r, c), n in zip(starts, lengths):
            if integer or n > 1:
                index += [(r + i, c) for i in range(n)]
        bound = length - 1 if last_nullable == False else length  # noqa: E712
        yield [p for p in index if p[0] < bound]


def band_masks(X, n_iteration, other_column):
    r, c = X.shape
    n = int(10 / 100 * r)
    for _ in range(n_iteration):
        mask = np.zeros(X.shape)
        for i in range(c):
            j = np.random.choice([k for k in range(c) if k != i]) if other_column else i
            start = np.random.randint(0, r - n) if n < r else 0
            mask[X[:, j].argsort()[start:start + n], i] = 1
        yield mask


def index_lists(splitter, X):
    return [fold[0] for fold in splitter.split(X)]


def as_pairs(index):
    return [(int(r), int(c)) for r, c in index]


@pytest.mark.parametrize("kwargs", [
    {}, {"impute_size": 3}, {"impute_size": 0.55, "first_nullable": True, "last_nullable": None},
    {"columns_to_ignore": [0, 2]}, {"missing_value": -1.0}, {"impute_size": np.int64(4)},
])
def test_observed_folds_equal_the_transcription(series, kwargs):
    X = series.copy()
    X[5, 1] = np.nan
    X[7, 0] = -1.0
    got = index_lists(pu.ImputationKFold(n_iteration=4, random_state=3, return_index=True, **kwargs), X)
    want = list(observed_folds(X, n_iteration=4, random_state=3, **kwargs))
    assert [as_pairs(g) for g in got] == [as_pairs(w) for w in want]
    # positions are numpy integers, as np.where gives them
    assert all(isinstance(v, np.integer) for cell in got[0] for v in cell)


@pytest.mark.parametrize("kwargs", [
    {}, {"impute_size": 5}, {"n_consecutive": 3, "last_nullable": True}, {"columns_to_ignore": [1]},
    {"impute_size": 0.3, "first_nullable": True},
])
def test_fixed_gap_folds_equal_the_transcription(series, kwargs):
    got = index_lists(pu.TsIIDConsecutiveKFold(n_iteration=4, random_state=11, return_index=True, **kwargs), series)
    want = list(consecutive_folds(series, n_iteration=4, random_state=11, **kwargs))
    assert [as_pairs(g) for g in got] == [as_pairs(w) for w in want]


@pytest.mark.parametrize("kwargs", [
    {}, {"impute_size": 10}, {"last_nullable": True, "impute_size": 0.3},
    {"consecutive_dist": {"length": np.array([2, 4]), "percentage": np.array([0.5, 0.5])}},
])
def test_variable_gap_folds_equal_the_transcription(series, capsys, kwargs):
    X = series[:, :1]
    got = index_lists(pu.TsVariableConsecutiveKFold(n_iteration=3, random_state=5, return_index=True, **kwargs), X)
    printed = capsys.readouterr().out
    want = list(variable_folds(X, n_iteration=3, random_state=5, **kwargs))
    assert [as_pairs(g) for g in got] == [as_pairs(w) for w in want]
    if kwargs.get("impute_size") == 10:  # integer branch: one line per gap
        lines = printed.splitlines()
        assert len(lines) == 3 * 7 and all(line.startswith("number:  ") for line in lines)
    else:
        assert printed == ""


def test_mcar_folds_equal_the_transcription(series):
    got = index_lists(pu.MCARImputationKFold(n_iteration=3, random_state=2, return_index=True,
                                             columns_to_ignore=[0]), series)
    random.seed(2)
    want = []
    for _ in range(3):
        cells = [c for c in _eligible(series, np.nan) if c[1] not in [0]]
        want.append(random.sample(cells, _count(0.1, len(cells))))
    assert [as_pairs(g) for g in got] == [as_pairs(w) for w in want]


@pytest.mark.parametrize("cls, other", [(pu.MARImputationKFold, True), (pu.MNARImputationKFold, False)])
def test_band_masks_equal_the_transcription(series, cls, other):
    np.random.seed(9)
    got = index_lists(cls(n_iteration=3, return_index=True), series)
    np.random.seed(9)
    want = list(band_masks(series, 3, other))
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
        assert g.sum() == 12 * 3  # a tenth of 120 rows in each of 3 columns


def test_folds_of_a_4x5_table():
    X = np.arange(20, dtype=float).reshape(4, 5)
    folds = list(pu.ImputationKFold(n_iteration=5, random_state=0).split(X))
    assert len(folds) == 5
    for masked, reference in folds:
        hidden = np.argwhere(np.isnan(masked))
        assert len(hidden) == 1 and hidden[0][0] in (1, 2)
        np.testing.assert_array_equal(reference, X)
        assert reference is not X
    both = next(iter(pu.ImputationKFold(first_nullable=True, last_nullable=True, random_state=0).split(X)))
    assert np.isnan(both[0]).sum() == 2
    assert len(list(pu.ImputationKFold(n_iteration=0).split(X))) == 0
    assert next(iter(pu.MCARImputationKFold(impute_size=0.1, random_state=0).split(X)))[0].dtype == float
    assert np.isnan(next(iter(pu.MCARImputationKFold(impute_size=0.1, random_state=0).split(X)))[0]).sum() == 2


def test_markers_integer_tables_and_index_pairs():
    X = np.arange(40).reshape(8, 5)
    X[3, 3] = -1
    masked, reference = next(iter(pu.ImputationKFold(impute_size=25, missing_value=-1, random_state=4).split(X)))
    assert reference.dtype == X.dtype and masked.dtype == np.float64
    assert masked[3, 3] == -1.0 and (masked == -1.0).sum() == 26  # 25 hidden cells + the marker cell
    index, same = next(iter(pu.ImputationKFold(impute_size=2, return_index=True, random_state=4).split(X)))
    assert index is same and len(index) == 2
    mask, same = next(iter(pu.MARImputationKFold(return_index=True).split(X.astype(float))))
    assert mask is same and mask.shape == X.shape


def test_one_row_table_and_checks_at_the_first_fold():
    one = np.ones((1, 3))
    masked, reference = next(iter(pu.ImputationKFold(random_state=0).split(one)))
    np.testing.assert_array_equal(masked, reference)
    with pytest.raises(ValueError, match="Sample larger than population"):
        next(iter(pu.ImputationKFold(impute_size=1).split(one)))
    lazy = pu.ImputationKFold().split(np.ones(5))  # nothing is checked yet
    with pytest.raises(ValueError, match="^Expects a matrix as an input$"):
        next(iter(lazy))
    with pytest.raises(ValueError, match="^Expect the consecutive length at least 2$"):
        next(iter(pu.TsIIDConsecutiveKFold(n_consecutive=1).split(np.ones((5, 1)))))
    for bad in (np.ones((6, 2)), np.ones(6)):
        with pytest.raises(ValueError, match="^timeseries KFold expects a single-column matrix as an input$"):
            next(iter(pu.TsVariableConsecutiveKFold().split(bad)))
    with pytest.raises(ValueError):
        next(iter(pu.MARImputationKFold().split(np.ones((20, 1)))))


def test_gap_edges_and_splitter_attributes(capsys):
    X = np.arange(10, dtype=float).reshape(-1, 1)
    splitter = pu.TsIIDConsecutiveKFold(n_iteration=20, random_state=1, return_index=True)
    for index, _ in splitter.split(X):
        (s, _), (s1, _) = index
        assert 1 <= s <= 7 and s1 == s + 1
    tail = pu.TsIIDConsecutiveKFold(n_iteration=30, impute_size=1, n_consecutive=3, last_nullable=True,
                                    random_state=2, return_index=True)
    for index, _ in tail.split(X):
        rows = sorted(int(r) for r, _ in index)
        assert rows == list(range(rows[0], min(rows[0] + 3, 10)))
    noisy = pu.TsIIDConsecutiveKFold(enable_debug=True)
    assert len(capsys.readouterr().out.splitlines()) == 7
    assert not hasattr(noisy, "enable_debug") and noisy.n_splits == 10 and not hasattr(noisy, "n_iteration")
    assert noisy.get_n_splits() == 10
    pu.TsVariableConsecutiveKFold(enable_debug=True)
    assert "percentage" in capsys.readouterr().out
    pu.ImputationKFold(enable_debug=True)
    assert len(capsys.readouterr().out.splitlines()) == 6


def test_debug_folds_print_their_lists(capsys):
    list(pu.ImputationKFold(n_iteration=1, enable_debug=True, random_state=0).split(np.ones((4, 2))))
    out = capsys.readouterr().out
    for label in ("data:", "removed index list:", "xy:", "xy[0]:", "xy[1]:", "init_idx:"):
        assert label in out
    assert out.rstrip().endswith("4")


def test_zipf_table():
    table = pu._missing_pattern_zipf_trunc(1.5, 3)
    assert list(table.columns) == ["length", "percentage"] and list(table["length"]) == [1, 2, 3]
    np.testing.assert_allclose(table["percentage"], [0.646829, 0.228689, 0.124482], atol=1e-6)
    assert pu._missing_pattern_zipf_trunc(2, 1)["percentage"].tolist() == [1.0]
    assert len(pu._missing_pattern_zipf_trunc(1.5, 0)) == 0


def test_draws_leave_the_generator_as_random_sample_does(series, monkeypatch):
    list(pu.ImputationKFold(n_iteration=3, random_state=21).split(series))
    after_split = random.random()
    list(observed_folds(series, n_iteration=3, random_state=21))
    assert random.random() == after_split
    calls = []
    real = random.sample
    monkeypatch.setattr(random, "sample", lambda population, k: calls.append(k) or real(population, k))
    folds = index_lists(pu.ImputationKFold(n_iteration=2, random_state=21, return_index=True), series)
    assert len(calls) == 2
    assert [as_pairs(f) for f in folds] == [as_pairs(w) for w in observed_folds(series, n_iteration=2, random_state=21)]


def test_runs_repeat_with_a_seed_and_gap_lengths_repeat_per_fold():
    X = np.random.default_rng(0).normal(size=(200, 1))
    splitter = pu.TsVariableConsecutiveKFold(n_iteration=3, random_state=8, return_index=True)
    assert [as_pairs(i) for i in index_lists(splitter, X)] == [as_pairs(i) for i in index_lists(splitter, X)]


# ---- scoring helpers -------------------------------------------------------------------------

class WithScore:
    def fit(self, X, y=None):
        return self

    def score(self, X, y=None):
        return 1.0


PREFIX = "The list/tuple elements must be unique strings of predefined scorers. "


@pytest.mark.parametrize("scoring, message", [
    (["r2", "r2"], PREFIX + "Duplicate elements were found in the given list. \"['r2', 'r2']\""),
    ([], PREFIX + "Empty list was given. '[]'"),
    ([len], PREFIX + "One or more of the elements were callables."),
    ([3], PREFIX + "Non-string types were found in the given list. Got '[3]'"),
    ([[1]], PREFIX),
    ({}, "An empty dict was passed. '{}'"),
    ({1: "r2"}, "Non-string types were found in the keys of the given dict. scoring=\"{1: 'r2'}\""),
    (5, "scoring should either be a single string or callable for single metric evaluation or a list/tuple of "
        "strings or a dict of scorer name mapped to the callable for multiple metric evaluation. Got 5 of type "
        "<class 'int'>"),
])
def test_multimetric_scoring_errors(scoring, message):
    with pytest.raises(ValueError) as info:
        pu._check_multimetric_scoring(WithScore(), scoring=scoring)
    assert str(info.value).startswith(message)
    if message == PREFIX:
        assert str(info.value) == PREFIX


def test_multimetric_scoring_shapes():
    scorers, multi = pu._check_multimetric_scoring(WithScore())
    assert list(scorers) == ["score"] and multi is False
    scorers, multi = pu._check_multimetric_scoring(WithScore(), scoring=("r2", "neg_mean_absolute_error"))
    assert list(scorers) == ["r2", "neg_mean_absolute_error"] and multi is True


def test_score_unwraps_and_checks_numbers():
    seen = []

    def two_args(est, X):
        seen.append(X)
        return np.float64(2.5)

    assert pu._score(None, "X", None, two_args) == 2.5 and type(pu._score(None, "X", None, two_args)) is float
    assert pu._score(None, "X", "y", lambda e, X, y: np.array([3.0])) == 3.0
    with pytest.raises(ValueError, match=r"^scoring must return a number, got \[1. 2.\] \(<class 'numpy.ndarray'>\)"):
        pu._score(None, "X", "y", lambda e, X, y: np.array([1.0, 2.0]))
    with pytest.raises(ValueError, match=r"\(scorer=bad\)$"):
        pu._multimetric_score(None, "X", "y", {"good": lambda e, X, y: 1, "bad": lambda e, X, y: "x"})
    out = pu._aggregate_score_dicts([{"a": 1, "b": 2}, {"a": 3, "b": 4}])
    assert list(out) == ["a", "b"] and out["a"].tolist() == [1, 3]


def test_index_param_value_and_the_sklearn_hook():
    import sklearn.model_selection._validation as validation
    assert validation._index_param_value is pu._index_param_value
    X = np.ones((4, 2))
    for v in (3, None, np.arange(3)):
        assert pu._index_param_value(X, v, [0, 1]) is v
    np.testing.assert_array_equal(pu._index_param_value(X, np.arange(4), [3, 1]), [3, 1])
    picked = pu._index_param_value(X, sparse.coo_matrix(np.eye(4)), [2, 0])
    assert sparse.isspmatrix_csr(picked) and picked.toarray().tolist() == [[0, 0, 1, 0], [1, 0, 0, 0]]


# ---- cross-validation --------------------------------------------------------------------------

def test_cross_validate_result_layout_and_clones(series):
    imputer = linear()
    result = pu.cross_validate_impute(imputer, series, scoring={"mse": imputation_mse, "again": imputation_mse},
                                      cv=pu.ImputationKFold(n_iteration=3, random_state=0), return_estimator=True)
    assert list(result) == ["fit_time", "score_time", "estimator", "test_mse", "test_again"]
    assert all(len(result[k]) == 3 for k in result)
    assert len({id(e) for e in result["estimator"]}) == 3 and imputer not in result["estimator"]
    assert not hasattr(imputer, "n_features_in_")
    np.testing.assert_array_equal(result["test_mse"], result["test_again"])
    single = pu.cross_val_score_impute(linear(), series, scoring=imputation_mse,
                                       cv=pu.ImputationKFold(n_iteration=3, random_state=0))
    np.testing.assert_array_equal(single, result["test_mse"])


def test_folds_match_a_plain_loop(series):
    cv = pu.ImputationKFold(n_iteration=4, random_state=1)
    scores = pu.cross_val_score_impute(previous(), series, scoring=imputation_mse, cv=cv)
    loop = [imputation_mse(previous().fit(masked), masked, reference) for masked, reference in cv.split(series)]
    np.testing.assert_allclose(scores, loop)


def test_preset_and_callers_scorer_travel_to_worker_processes(series):
    cv = pu.ImputationKFold(n_iteration=4, random_state=1)
    parallel = pu.cross_val_score_impute(linear(), series, scoring=imputation_mse, cv=cv, n_jobs=2)
    serial = pu.cross_val_score_impute(linear(), series, scoring=imputation_mse, cv=cv, n_jobs=1)
    np.testing.assert_allclose(parallel, serial)


class Failing(BaseEstimator):
    def fit(self, X, y=None):
        raise RuntimeError("no fit today")


def test_error_score_policies(series):
    cv = pu.ImputationKFold(n_iteration=2, random_state=0)
    with pytest.warns(pu.FitFailedWarning) as caught:
        result = pu.cross_validate_impute(Failing(), series, scoring=imputation_mse, cv=cv, error_score=np.nan)
    assert np.isnan(result["test_score"]).all() and (result["score_time"] == 0.0).all()
    assert len(caught) == 2 and "set to nan. Details: \nRuntimeError: no fit today" in str(caught[0].message)
    with pytest.warns(pu.FitFailedWarning, match="set to 0.000000"):
        pu.cross_validate_impute(Failing(), series, scoring=imputation_mse, cv=cv, error_score=0)
    with pytest.warns(FutureWarning, match="From version 0.22"), pytest.raises(RuntimeError, match="no fit today"):
        pu.cross_validate_impute(Failing(), series, scoring=imputation_mse, cv=cv)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeError):
            pu.cross_validate_impute(Failing(), series, scoring=imputation_mse, cv=cv, error_score="raise")
    with pytest.raises(ValueError, match="error_score must be the string 'raise' or a numeric value"):
        pu.cross_validate_impute(Failing(), series, scoring=imputation_mse, cv=cv, error_score="Raise")
    pu.cross_validate_impute(linear(), series, scoring=imputation_mse, cv=cv, error_score="Raise")
    with pytest.raises(ValueError, match="^True value is not supported for return_train_score"):
        pu.cross_validate_impute(linear(), series, scoring=imputation_mse, cv=cv, return_train_score=True)


def test_progress_lines(series, capsys):
    cv = pu.ImputationKFold(n_iteration=2, random_state=0)
    pu.cross_val_score_impute(linear(), series, scoring=imputation_mse, cv=cv, verbose=1)
    assert "[CV] " not in capsys.readouterr().out
    pu.cross_validate_impute(linear(), series, scoring=imputation_mse, cv=cv, verbose=2)
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("[CV] ")]
    assert len(lines) == 2 and all(len(line) == len("[CV] ") + 1 + 64 and ", total=" in line for line in lines)
    pu.cross_val_score_impute(linear(), series, scoring=imputation_mse, cv=cv, verbose=3)
    assert ", score=-" in capsys.readouterr().out
    pu.cross_validate_impute(linear(), series, scoring={"a": imputation_mse, "b": imputation_mse}, cv=cv, verbose=3)
    out = capsys.readouterr().out
    assert ", a=-" in out and ", b=-" in out


class RecordsFit(BaseEstimator):
    def fit(self, X, y=None, **params):
        self.seen_ = params
        return self

    def transform(self, X):
        return np.nan_to_num(X)


def test_fit_params_reach_every_fit_unchanged(series):
    weights = np.arange(len(series), dtype=float)
    est = RecordsFit()
    out = pu._fit_and_score_impute(est, series, None, imputation_mse, series.copy(), series, 0, None,
                                   {"weights": weights, "alpha": 2}, return_estimator=True)
    assert out[-1] is est and est.seen_["alpha"] == 2 and est.seen_["weights"] is weights


def test_fold_that_does_not_unpack_and_empty_runs(series):
    class Three:
        def split(self, X, y=None, groups=None):
            yield (X, X, X)

    with pytest.raises(ValueError, match="too many values to unpack"):
        pu.cross_validate_impute(linear(), series, scoring=imputation_mse, cv=Three())
    with pytest.raises(ValueError):
        pu.cross_validate_impute(linear(), series, scoring=imputation_mse, cv=pu.ImputationKFold(n_iteration=0))


# ---- what cv and scoring mean for imputers -------------------------------------------------------

class ReportsFolds(BaseEstimator):
    """An imputer that fills with zeros and remembers what it was fitted on."""

    def fit(self, X, y=None):
        self.fitted_on_ = np.array(X)
        return self

    def transform(self, X):
        return np.nan_to_num(X)


def records(estimator, masked, reference):
    """A scorer that checks it receives the fold's masked copy and its reference."""
    assert masked.shape == reference.shape and np.isnan(masked).any() and not np.isnan(reference).any()
    assert np.array_equal(estimator.fitted_on_, masked, equal_nan=True)
    return imputation_mse(estimator, masked, reference)


@pytest.mark.parametrize("cv, folds", [(5, 5), (2, 2), (np.int64(3), 3), ("warn", 5), (None, 5)])
def test_an_int_cv_means_the_masking_splitter(series, cv, folds):
    result = pu.cross_validate_impute(ReportsFolds(), series, scoring=records, cv=cv, error_score="raise")
    assert len(result["test_score"]) == folds and np.all(result["test_score"] < 0)
    assert len(pu.cross_val_score_impute(ReportsFolds(), series, scoring=records, cv=cv)) == folds


@pytest.mark.parametrize("cv, message", [
    (KFold(3), "yields row indices; imputation cross-validation takes folds \\(masked copy, reference\\) from a "
               "masking splitter: ImputationKFold, MCARImputationKFold"),
    (0, "cv=0: a number of folds is at least 1"),
])
def test_row_index_splitters_are_refused(series, cv, message):
    with pytest.raises(ValueError, match=message):
        pu.cross_validate_impute(ReportsFolds(), series, scoring=records, cv=cv)


@pytest.mark.parametrize("scoring, message", [
    (None, "scoring is None and ReportsFolds has no score method: pass a callable scorer\\(imputer, X_masked, "
           "X_reference\\)"),
    ("neg_mean_squared_error", "names scikit-learn scorers, which call predict, and ReportsFolds has no predict"),
    (["r2", "neg_mean_absolute_error"], "has no predict method: pass a callable scorer"),
    ({"mse": "neg_mean_squared_error"}, "has no predict method"),
])
def test_scorers_an_imputer_cannot_serve_are_refused_with_the_call_form(series, scoring, message):
    cv = pu.ImputationKFold(n_iteration=2, random_state=0)
    with pytest.raises(ValueError, match=message):
        pu.cross_validate_impute(ReportsFolds(), series, scoring=scoring, cv=cv)
    with pytest.raises(ValueError, match=message):
        pu.cross_val_score_impute(ReportsFolds(), series, scoring=scoring if isinstance(scoring, str) or
                                  scoring is None else "r2", cv=cv)
    assert "def neg_rmse(imputer, X_masked, X_reference)" in pu.cross_validate_impute.__doc__
