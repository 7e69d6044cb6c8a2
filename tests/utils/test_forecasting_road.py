"""The forecasting road end to end: the product pipeline over the windowed regressor."""
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "sklearn"))
from road_doubles import StepRegressor  # noqa: E402

from velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators import (  # noqa: E402
    VeloraWindowTransformedTargetRegressor)
from velora_ts_libs.sklearn.small_data_window_transformers import SmallDataWindowTransformer  # noqa: E402
from velora_ts_libs.utils.ts_pipeline import TSPipeline  # noqa: E402

nan = np.nan


def trend(t):
    return np.column_stack([5 + 2.0 * t, 100 - 3.0 * t])


def endogenous_road(h=3, lookback=4):
    model = VeloraWindowTransformedTargetRegressor(
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                            ("imputer", SimpleImputer()), ("step", StepRegressor(n_features=2, n_targets=2))]),
        lookback_window=lookback, prediction_horizon=h)
    return TSPipeline([("model", model)], target_columns=[0, 1], feature_columns=[0, 1], prediction_horizon=h)


@pytest.fixture
def trained():
    t = np.arange(50.0)
    X = np.column_stack([trend(t), np.sin(t)])  # a third column the endogenous pipeline drops
    return endogenous_road().fit(X)


def test_endogenous_road_forecasts_a_noiseless_trend_exactly(trained):
    model = trained.steps[-1][1]
    assert model.target_columns == [0, 1] and model.feature_columns == [0, 1]
    out = trained.predict()
    assert out is model.forecasts_
    np.testing.assert_allclose(out, trend(np.arange(50.0, 53)), atol=1e-9)
    np.testing.assert_allclose(trained.predict(forecast_window=2), trend(np.arange(50.0, 52)), atol=1e-9)
    # longer windows run in rounds of the horizon
    np.testing.assert_allclose(trained.predict(forecast_window=10), trend(np.arange(50.0, 60)), atol=1e-9)


def test_new_rows_shift_the_forecast(trained):
    new = np.column_stack([trend(np.arange(50.0, 55)), np.zeros(5)])
    np.testing.assert_allclose(trained.predict(new), trend(np.arange(55.0, 58)), atol=1e-9)
    np.testing.assert_allclose(trained.predict(new[:, :2], forecast_window=7), trend(np.arange(55.0, 62)),
                               atol=1e-9)


def test_a_fitted_pipeline_forecasts_the_same_in_a_fresh_process(trained, tmp_path, fresh_python):
    path = tmp_path / "road.pkl"
    path.write_bytes(pickle.dumps(trained))
    new = trend(np.arange(50.0, 53))
    want = np.concatenate([trained.predict(forecast_window=8).ravel(), trained.predict(new).ravel()])
    code = f"""
        import pickle, sys
        import numpy as np
        sys.path.insert(0, {str(Path(__file__).resolve().parents[1] / "sklearn")!r})
        p = pickle.loads(open({str(path)!r}, "rb").read())
        new = np.array({new.tolist()!r})
        got = np.concatenate([p.predict(forecast_window=8).ravel(), p.predict(new).ravel()])
        print(repr(got.tolist()))
    """
    got = eval(fresh_python(code).stdout.strip())
    assert got == want.tolist()


def exogenous_road(h=3, lookback=3):
    model = VeloraWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0],
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                            ("imputer", SimpleImputer()), ("ridge", Ridge(alpha=1e-3))]),
        lookback_window=lookback, prediction_horizon=h)
    return TSPipeline([("model", model)], target_columns=[0], feature_columns=[0, 1], prediction_horizon=h)


def test_exogenous_road_completes_future_rows_and_predicts_in_rounds():
    rng = np.random.default_rng(4)
    t = np.arange(80.0)
    exog = np.repeat(rng.integers(0, 5, size=16), 5).astype(float)
    target = 0.5 * t % 7 + 2 * exog + 0.01 * rng.normal(size=80)
    X = np.column_stack([target, exog])
    p = exogenous_road().fit(X)
    assert p.exogenous_state_.tolist() == [exog[-1]]
    new = X[-4:].copy()
    new[-1, 1] = 9.0  # the newest exogenous value the caller knows
    partial = np.array([[nan], [7.0], [nan], [nan]])
    out = p.predict(new, forecast_window=7, supporting_features=partial)
    # the future block: NaN takes the latest value above it, after the state and X's newest rows
    np.testing.assert_array_equal(p.future_exogenous_cache_.ravel(), [9, 7, 7, 7, 7, 7, 7, 7, 7])
    model = p.steps[-1][1]
    history, want = new, []
    for k in range(3):
        F = p.future_exogenous_cache_[3 * k:3 * k + 3]
        P = model.predict(history, supporting_features=F)
        want.append(P)
        history = np.vstack([history, np.hstack([P, F])])  # predictions beside their exogenous rows
    np.testing.assert_array_equal(out, np.vstack(want)[:7])
    assert out.shape == (7, 1)
    back = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(back.predict(new, forecast_window=7, supporting_features=partial), out)
    # without new rows the block starts from the saved state
    p.predict(forecast_window=2)
    np.testing.assert_array_equal(p.future_exogenous_cache_.ravel(), [exog[-1]] * 3)
