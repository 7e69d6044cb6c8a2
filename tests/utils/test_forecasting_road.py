"""The forecasting road end to end: the product pipeline over the windowed regressor."""
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.base import clone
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


# ---- training pairs, column positions ------------------------------------------------

def linear_model(lookback, h, estimator=None, **columns):
    from sklearn.linear_model import LinearRegression
    return VeloraWindowTransformedTargetRegressor(
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                            ("imputer", SimpleImputer()), ("model", estimator or LinearRegression())]),
        lookback_window=lookback, prediction_horizon=h, **columns)


@pytest.mark.parametrize("lookback, h", [(5, 3), (1, 1), (3, 6)])
def test_a_straight_line_is_forecast_on_its_line(lookback, h):
    # the last training row has no next value: it is not a training pair
    y = np.arange(100.0).reshape(-1, 1)
    model = linear_model(lookback, h).fit(y, None)
    np.testing.assert_allclose(model.predict().ravel(), np.arange(100.0, 100 + h), atol=1e-8)
    np.testing.assert_allclose(model.predict(np.array([[100.0], [101.0]])).ravel(), np.arange(102.0, 102 + h),
                               atol=1e-8)
    two = np.column_stack([y[:, 0], 50 - 0.5 * y[:, 0]])
    np.testing.assert_allclose(linear_model(lookback, h).fit(two, None).predict(),
                               np.column_stack([np.arange(100.0, 100 + h), 50 - 0.5 * np.arange(100.0, 100 + h)]),
                               atol=1e-8)


def exogenous_table(n=90):
    rng = np.random.default_rng(3)
    exog = np.repeat(rng.integers(0, 6, size=n // 5 + 1), 5)[:n].astype(float)
    target = 10 + 0.2 * np.arange(n) + 3 * exog + 0.05 * rng.normal(size=n)
    return target, exog, rng.normal(size=n)


@pytest.mark.parametrize("layout", [
    ("exog", "target"),
    ("target", "unused", "exog"),
    ("unused", "exog", "target"),
    ("exog", "target", "unused"),
])
def test_rounds_keep_every_column_at_its_position(layout):
    target, exog, unused = exogenous_table()
    values = {"target": target, "exog": exog, "unused": unused}

    def road(names):
        X = np.column_stack([values[n] for n in names])
        t, e = names.index("target"), names.index("exog")
        model = linear_model(4, 3, Ridge(alpha=1e-3), feature_columns=[t, e], target_columns=[t])
        return TSPipeline([("model", model)], target_columns=[t], feature_columns=[t, e],
                          prediction_horizon=3).fit(X[:80]), X

    reference, Xr = road(("target", "exog"))
    p, X = road(layout)
    future = Xr[80:87, 1:2]
    for kw in ({}, {"supporting_features": future}):
        want = reference.predict(forecast_window=7, **kw)
        np.testing.assert_array_equal(p.predict(forecast_window=7, **kw), want)
        np.testing.assert_array_equal(p.predict(X[76:80], forecast_window=8, **kw),
                                      reference.predict(Xr[76:80], forecast_window=8, **kw))


@pytest.mark.parametrize("targets, width", [([2, 3], 4), ([3, 1], 4), ([1, 0], 2), ([2], 3)])
def test_an_endogenous_pipeline_forecasts_its_own_target_columns(targets, width):
    t = np.arange(60.0)
    table = np.column_stack([np.sin(t / (2 + c)) + 0.1 * c * t for c in range(width)])

    def road(cols):
        return TSPipeline([("model", linear_model(4, 3))], target_columns=cols, feature_columns=cols,
                          prediction_horizon=3)

    p = road(targets).fit(table[:50])
    reference = road(list(range(len(targets)))).fit(table[:50, targets])
    for q in (p, clone(p), pickle.loads(pickle.dumps(p))):
        if q is not p:
            q.fit(table[:50])
        np.testing.assert_array_equal(q.predict(forecast_window=5), reference.predict(forecast_window=5))
        # new rows of the training width, or of the targets alone
        np.testing.assert_array_equal(q.predict(table[50:54]), reference.predict(table[50:54, targets]))
        if len(targets) < width:
            np.testing.assert_array_equal(q.predict(table[50:54, targets]),
                                          reference.predict(table[50:54, targets]))


def test_an_endogenous_pipeline_refuses_targets_outside_its_table():
    p = TSPipeline([("model", linear_model(4, 3))], target_columns=[2, 5], feature_columns=[2, 5],
                   prediction_horizon=3)
    with pytest.raises(ValueError, match=r"^The target columns \[2, 5\] are not columns of a table of 4 columns\.$"):
        p.fit(np.ones((20, 4)))
    # a table of the targets alone is taken as it is
    p.fit(np.arange(40.0).reshape(20, 2))
    np.testing.assert_allclose(p.predict(), [[40, 41], [42, 43], [44, 45]], atol=1e-8)


def test_the_regressor_layout_is_checked_when_fitting():
    from sklearn.linear_model import LinearRegression
    y = np.arange(30.0).reshape(-1, 1)
    for regressor in (Pipeline([("model", LinearRegression())]), LinearRegression(), None):
        model = VeloraWindowTransformedTargetRegressor(regressor=regressor, lookback_window=3)
        with pytest.raises(ValueError, match="^The regressor must be a scikit-learn Pipeline of a window step"):
            model.fit(y, None)
        assert not hasattr(model, "regressor_")
