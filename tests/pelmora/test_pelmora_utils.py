import logging
import sys
import types

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.pelmora.pelmora_utils import PelMoraUtils as P


def test_module_logger_level():
    assert logging.getLogger("velora_ts_libs.pelmora.pelmora_utils").level == logging.WARNING
    assert P.debug is False


def test_single_split_without_time_column():
    X = np.arange(30).reshape(10, 3)
    X_train, X_test, y_train, y_test = P.ts_train_test_split(X, None)
    np.testing.assert_array_equal(X_train, X[:8])
    assert X_test == [[8], [9]]
    np.testing.assert_array_equal(y_train, X[:8])
    np.testing.assert_array_equal(y_test, X[8:])
    again = P.ts_train_test_split(X, np.zeros(10))
    np.testing.assert_array_equal(again[3], y_test)


def test_single_split_with_time_column():
    X = np.column_stack([np.arange(100, 110), np.arange(10), np.arange(10) * 2])
    X_train, X_test, y_train, y_test = P.ts_train_test_split(X, None, ts_icol_loc=[0])
    assert X_test == [[108], [109]]
    np.testing.assert_array_equal(y_test, [[8, 16], [9, 18]])
    assert X_train.shape == (8, 3)


def test_folds(capsys):
    X = np.arange(18).reshape(9, 2)
    X_train_ary, X_test_ary, y_train_ary, y_test_ary = P.ts_train_test_splits(X, n_splits=2)
    assert X_test_ary == [[[3], [4], [5]], [[6], [7], [8]]]
    np.testing.assert_array_equal(X_train_ary[0], X[:3])
    np.testing.assert_array_equal(y_train_ary[1], X[:6])
    np.testing.assert_array_equal(y_test_ary[0], X[3:6])
    df = pd.DataFrame(X)
    out = P.ts_train_test_splits(df, ts_icol_loc=[0])
    assert out[1][0] == [[6], [8], [10]]
    assert out[3][0] == [[7], [9], [11]]
    assert isinstance(out[0][0], pd.DataFrame)
    assert capsys.readouterr().out == ""


def test_folds_debug_output(capsys, monkeypatch):
    monkeypatch.setattr(P, "debug", True)
    P.ts_train_test_splits(np.arange(9).reshape(9, 1))
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["TRAIN: [0 1 2] TEST: [3 4 5]", "TRAIN: [0 1 2 3 4 5] TEST: [6 7 8]"]


@pytest.mark.parametrize(
    "t, p, want",
    [([0, 0], [0, 0], 0.0), ([1], [3], 100.0), ([1, np.nan], [1, 5], 0.0),
     ([[1, 2], [3, 4]], [1, 2, 3, 5], 100.0 * (2 / 9) / 4)],
)
def test_adjusted_smape(t, p, want):
    assert P.adjusted_smape(t, p) == pytest.approx(want)


def test_adjusted_smape_size_mismatch(caplog):
    with caplog.at_level(logging.ERROR):
        assert P.adjusted_smape([1, 2, 3], [1, 2]) is None
    assert [r.message for r in caplog.records] == [
        "adjusted_smape computation error",
        "Size of Ground Truth and Predicted Values do not match!, returning None.",
    ]


def test_smape_and_mape():
    assert P.smape([1], [3]) == pytest.approx(100.0)
    with np.errstate(all="ignore"):
        assert np.isnan(P.smape([0], [0]))
        assert P.mean_absolute_percentage_error([0], [1]) == np.inf
    assert P.mean_absolute_percentage_error([2], [1]) == pytest.approx(50.0)
    assert P.mean_absolute_percentage_error([1, 2], [1, 2, 3]) is None
    assert P.smape(["a"], [1]) is None


def test_compute_metrics(capsys, caplog):
    assert P.compute_metrics([1, np.nan, 3], [1, 2, 3]) == (0.0, 0.0, 1.0, 0.0)
    with caplog.at_level(logging.WARNING):
        assert P.compute_metrics(None, [1]) == (None,) * 4
        assert P.compute_metrics([1, 2], [1, 2, 3]) == (None,) * 4
    assert "y_pred or y_true is None" in caplog.text and "not in the same dimension" in caplog.text
    assert P.compute_metrics([np.nan, np.nan], [1, 2]) == (None,) * 4
    assert capsys.readouterr().out.startswith("== Error in computing metrics: ")
    P.compute_metrics([1, 2], [1, 3], verbose=True)
    out = capsys.readouterr().out
    assert out.startswith("\n=== Evaluation metrics:\n MAE                  :       0.50\n")
    assert " SMAPE                : " in out


@pytest.mark.parametrize(
    "n, seasons, want",
    [(500, None, 500), (5000, None, 1000), (5000, [24], 2200), (2000, [24], 2000), (5000, [168, 24], 1000),
     (5000, [24, 2000], 1587), (3000, [1000, 24], 1374), (5000, [100, 600], 1200), (1500, [24, 1100], 1100),
     (100000, [24, 20000], 2200), (100000, [50000], 10885), (10**7, [5 * 10**6], 300000)],
)
def test_bats_init_samples(n, seasons, want):
    assert P.get_bats_init_samples(n, seasons) == want


def test_bats_init_samples_sorts_callers_list():
    s = [168, 24]
    P.get_bats_init_samples(5000, s)
    assert s == [24, 168]


@pytest.mark.parametrize(
    "data_len, sizes",
    [(1000, [1000, 750, 500, 250, -1]), (1001, [1001, 751, 501, 251, -1]),
     (400000, [300000, 225000, 150000, 75000, -1]), (1000000, [300000, 225000, 150000, 75000, -1])],
)
def test_arima_init_size(data_len, sizes):
    assert [P.get_arima_init_size(i, data_len) for i in range(5)] == sizes


class _Selector:
    answer = []

    def __init__(self, delta):
        self.delta = delta

    def get_multi_season_length(self, k, X):
        return list(self.answer)


def _context(answer):
    sel = type("Sel", (_Selector,), {"answer": answer})
    return types.SimpleNamespace(forecasters=types.SimpleNamespace(season_selector=sel))


def test_season_periodicity_with_context(caplog):
    assert P.get_regular_season_periodicity([1, 2], pm_context=_context([168, 24])) == (168, [24, 168])
    with caplog.at_level(logging.WARNING):
        assert P.get_regular_season_periodicity([1, 2], pm_context=_context([])) == (-1, [])
    assert "Cannot find seasons" in caplog.text


def test_season_periodicity_does_not_swallow_interrupts():
    class Boom(_Selector):
        def get_multi_season_length(self, k, X):
            raise KeyboardInterrupt

    ctx = types.SimpleNamespace(forecasters=types.SimpleNamespace(season_selector=Boom))
    with pytest.raises(KeyboardInterrupt):
        P.get_regular_season_periodicity([1], pm_context=ctx)


def test_season_periodicity_through_engine(monkeypatch):
    monkeypatch.delenv("QIVO_LAZY_JVM", raising=False)
    t = np.arange(5000)
    x = np.sin(2 * np.pi * t / 24) + np.random.default_rng(0).normal(0, 0.3, t.size)
    assert P.get_init_samples(list(x), upper_limit=200, lower_limit=8) == (48, 24, 2200, 24)
    import os

    assert os.environ["QIVO_LAZY_JVM"] == "true"


def test_season_periodicity_engine_missing(monkeypatch, capsys, caplog):
    monkeypatch.setitem(sys.modules, "velora_ts_libs.deps.qivo", None)
    with caplog.at_level(logging.WARNING):
        assert P.get_regular_season_periodicity([1.0] * 50) == (-1, None)
    assert capsys.readouterr().out == "Exception importing qivo\nException importing qivo twice\n"
    assert "Cannot find seasons" in caplog.text


@pytest.mark.parametrize(
    "n, kw, want",
    [(1000, {}, (250, 125, 1000, -1)), (1000, {"upper_limit": 200, "lower_limit": 8}, (200, 100, 1000, -1)),
     (20, {}, (10, 5, 20, -1)), (5, {}, (10, 5, 8, -1))],
)
def test_init_samples_without_season(n, kw, want):
    assert P.get_init_samples([1.0] * n, pm_context=_context([]), **kw) == want


def test_init_samples_long_season_ignores_upper_limit():
    assert P.get_init_samples([1.0] * 5000, pm_context=_context([700]), upper_limit=300)[0] == 1400
