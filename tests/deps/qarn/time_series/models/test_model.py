"""The statistical forecasting models of the time-series search graphs."""
import importlib
import warnings

import numpy as np
import pytest
from sklearn.base import clone

from velora_ts_libs.deps.qarn.time_series.models.base import StateSpaceEstimator
from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster

MODELS = [("arima", "ARIMAModel"), ("sarima", "SARIMAModel"), ("T2RForecaster", "T2RForecaster"),
          ("mean", "MeanModel"), ("MT2RForecaster", "MT2RForecaster"), ("zero", "ZeroModel")]


def model(module, name, **kw):
    cls = getattr(importlib.import_module(f"velora_ts_libs.deps.qarn.time_series.models.{module}"), name)
    assert issubclass(cls, StateSpaceEstimator) and cls.__module__.endswith(module)
    return cls(**kw)


@pytest.fixture(scope="module")
def series():
    rng = np.random.default_rng(0)
    t = np.arange(120, dtype=float)
    return np.c_[10 + 0.1 * t + rng.normal(0, 0.3, 120), 5 + np.sin(t / 3) + rng.normal(0, 0.1, 120)]


@pytest.mark.parametrize("module, name", MODELS)
@pytest.mark.parametrize("pred_win", [1, 3])
def test_prediction_shapes(series, module, name, pred_win):
    m = model(module, name, target_columns=[0, 1], pred_win=pred_win, lookback_win=5)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.fit(series)
        assert m.predict(series).shape == (pred_win, 2)
        assert m.predict(series, prediction_type="training").shape == (120, 2)
        assert m.predict(series[:30], prediction_type="rolling").shape == (30, 2 * pred_win)
        assert m.predict(series[:30], prediction_type="sliding").shape == (30 - 5 - pred_win + 1, 2 * pred_win)
    assert clone(m).get_params()["pred_win"] == pred_win


@pytest.mark.parametrize("module, name, first", [("zero", "ZeroModel", [0.0, 0.0]), ("mean", "MeanModel", None)])
def test_constant_models(series, module, name, first):
    m = model(module, name).fit(series)
    expected = first if first is not None else series.mean(axis=0)
    np.testing.assert_allclose(m.predict(series)[0], expected)


@pytest.mark.parametrize("module, name", [("T2RForecaster", "T2RForecaster"), ("MT2RForecaster", "MT2RForecaster")])
def test_lag_regressions_continue_a_linear_series(module, name):
    line = np.c_[np.arange(50.0), 2 * np.arange(50.0)]
    m = model(module, name, pred_win=2).fit(line)
    np.testing.assert_allclose(m.predict(line), [[50, 100], [51, 102]], atol=1e-6)
    np.testing.assert_allclose(m.predict(line, prediction_type="rolling")[10], [11, 22, 12, 24], atol=1e-6)
    # Sliding from row r uses the rows before r: rows r and r+1 are predicted.
    m.set_params(lookback_win=3)
    np.testing.assert_allclose(m.predict(line, prediction_type="sliding")[0], [3, 6, 4, 8], atol=1e-6)


@pytest.mark.parametrize("pred_win", [1, 2])
def test_rolling_and_sliding_agree_with_forecasts(series, pred_win):
    m = model("arima", "ARIMAModel", target_columns=[1], pred_win=pred_win, lookback_win=4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        m.fit(series[:80])
        rolling = m.predict(series[:40], prediction_type="rolling")
        np.testing.assert_allclose(rolling[10], m.predict(series[:11]).reshape(-1), rtol=1e-6)
        np.testing.assert_allclose(rolling[-1], m.predict(series[:40]).reshape(-1), rtol=1e-6)
        sliding = m.predict(series[:40], prediction_type="sliding")
        np.testing.assert_allclose(sliding[0], m.predict(series[:4]).reshape(-1), rtol=1e-6)


def test_errors(series):
    m = model("zero", "ZeroModel", target_columns=[0])
    m.fit(series)
    with pytest.raises(ValueError, match="prediction_type"):
        m.predict(series, prediction_type="other")
    with pytest.raises(ValueError, match="at least 3 rows"):
        model("T2RForecaster", "T2RForecaster").fit(series[:2])


def test_a_forecaster_scores_a_state_space_model(series):
    f = Forecaster([("m", model("mean", "MeanModel"))], feature_columns=[0], target_columns=[0], lookback_win=5,
                   pred_win=2)
    f.fit(series[:80])
    assert f.predict(series[80:]).shape == (2, 1)
    assert f.score(series[80:]) < 0


@pytest.mark.parametrize("pred_win, error, text", [
    (2**63 - 1, "ValueError", "pred_win must be between 0 and 10000000, got 9223372036854775807"),
    (10**7 + 1, "ValueError", "pred_win must be between 0 and 10000000, got 10000001"),
    (2.0, "TypeError", "pred_win must be an integer, got float"),
])
def test_a_forecast_beyond_the_longest_horizon_is_refused(fresh_python, pred_win, error, text):
    # in a child with a time limit: such a forecast used to be built row by row for ever
    out = fresh_python(f"""
        import numpy as np
        from velora_ts_libs.deps.qarn.time_series.models.T2RForecaster import T2RForecaster
        m = T2RForecaster(target_columns=[0], pred_win={pred_win!r}).fit(np.arange(30.0).reshape(-1, 1))
        try:
            m.predict(np.arange(30.0).reshape(-1, 1))
        except Exception as e:
            print(type(e).__name__, e)
    """, timeout=60)
    assert out.stdout.strip() == f"{error} {text}"
