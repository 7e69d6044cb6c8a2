"""The forecaster end to end with the package's own forecasting engine."""
import pickle

import numpy as np
import pytest

from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster
from velora_ts_libs.pelmora.pelmora_utils import PelMoraUtils


def seasonal(n=1024, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 50 + 10 * np.sin(2 * np.pi * t / 24) + 0.02 * t + rng.normal(0, 0.5, n)


@pytest.fixture(scope="module")
def hw_fitted():
    y = seasonal()
    f = PelMoraForecaster(algorithm="hw", algorithm_type="additive", min_training_data=0.99, prediction_horizon=24)
    return f.fit(y[:1000, None]), y


def test_holt_winters_additive_forecast(hw_fitted):
    f, y = hw_fitted
    assert f.is_fitted_ and f.model_id == "st_6" and f.model_name == "hw_additive"
    forecast = f.predict()
    assert forecast.shape == (24, 1)
    assert PelMoraUtils.adjusted_smape(y[1000:], forecast[:, 0]) < 5.0


@pytest.mark.parametrize("algorithm, kw", [
    ("hw", dict(algorithm_type="multiplicative")), ("arima", {}), ("bats", {}), ("autoforecaster", {}),
])
def test_other_algorithms_fit_and_forecast(algorithm, kw):
    y = seasonal(524, seed=1)
    f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=24, **kw).fit(y[:500, None])
    assert f.is_fitted_
    assert PelMoraUtils.adjusted_smape(y[500:], f.predict()[:, 0]) < 10.0


def test_pickle_restores_in_a_fresh_process(hw_fitted, tmp_path, fresh_python):
    f, _ = hw_fitted
    path = tmp_path / "forecaster.pkl"
    path.write_bytes(pickle.dumps(f))
    expected = f.predict()
    proc = fresh_python(f"""
        import pickle
        import numpy as np
        f = pickle.loads(open({str(path)!r}, "rb").read())
        np.save({str(tmp_path / "out.npy")!r}, f.predict())
        print(len(f.model), len(f.model_dumps))
    """)
    assert proc.stdout.split() == ["1", "1"]
    np.testing.assert_array_equal(np.load(tmp_path / "out.npy"), expected)


def test_sliding_prediction_over_200_rows():
    y = seasonal(600, seed=2)
    f = PelMoraForecaster(algorithm="hw", algorithm_type="additive", min_training_data=0.99)
    f.fit(y[:400, None])
    out = f.predict(y[400:600, None], prediction_type="sliding")
    assert out.shape == (200, 1) and np.isfinite(out).all()
    # each row forecasts the next one from the rows before it
    assert PelMoraUtils.adjusted_smape(y[400:600], out[:, 0]) < 5.0


def test_refit_moves_models_forward():
    y = seasonal(600, seed=3)
    f = PelMoraForecaster(algorithm="hw", algorithm_type="additive", min_training_data=0.99, prediction_horizon=5)
    f.fit(y[:400, None])
    before = f.predict()
    f.fit(y[400:500, None])
    assert f.model[0].last_time_updated == 499
    assert not np.array_equal(before, f.predict())


def test_exogenous_model_with_supporting_features():
    rng = np.random.default_rng(4)
    n = 300
    x = rng.normal(0, 1, n + 10)
    target = 5 + 3 * x + rng.normal(0, 0.1, n + 10)
    data = np.column_stack([target, x])
    f = PelMoraForecaster(algorithm="arimax", feature_column_indices=[0, 1], target_column_indices=[0],
                          log_transformed=False, prediction_horizon=10)
    f.fit(data[:n])
    assert f.is_fitted_ and f.is_exogenous_pipeline_ and f.n_features_ == 1
    forecast = f.predict(supporting_features=data[n:, 1:])
    assert forecast.shape == (10, 1)
    np.testing.assert_allclose(forecast[:, 0], target[n:], atol=0.5)


@pytest.mark.parametrize("algorithm", ["hw", "bats"])
def test_training_equals_feeding_row_by_row(algorithm):
    y = seasonal(300, seed=5)
    f = PelMoraForecaster(algorithm=algorithm, min_training_data=0.99, log_transformed=False,
                          prediction_horizon=6).fit(y[:, None])
    g = PelMoraForecaster(algorithm=algorithm, min_training_data=0.99, log_transformed=False)
    g._totalsamples = 300
    g.all_args.update(f.all_args)
    reference = g._getModel(**g.all_args)
    for t, v in enumerate(y):
        reference.update_model(t, float(v))
    assert reference.last_time_updated == f.model[0].last_time_updated
    expected = [reference.forecast_at(299.0 + k) for k in range(1, 7)]
    np.testing.assert_array_equal(f.predict()[:, 0], expected)


# ---- short series, the caller's season, widths and horizons ---------------------------------

def monthly(n, seed=6):
    """Four years of a clear monthly season on a trend: too short for the season selector."""
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 100 + 0.5 * t + 12 * np.sin(2 * np.pi * t / 12) + 6 * np.cos(4 * np.pi * t / 12) + rng.normal(0, 0.5, n)


@pytest.mark.parametrize("algorithm", ["bats", "autoforecaster", "BATS"])
@pytest.mark.parametrize("rows", [5, 7])
def test_short_series_fail_in_fit_naming_the_minimum(algorithm, rows):
    f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=3)
    with pytest.raises(ValueError, match=f"{algorithm} needs at least 8 training rows, got {rows}"):
        f.fit(np.arange(1.0, rows + 1)[:, None])
    assert not hasattr(f, "is_fitted_")


@pytest.mark.parametrize("algorithm", ["bats", "autoforecaster", "hw"])
def test_eight_rows_are_enough(algorithm):
    y = np.array([10.0, 12, 13, 15, 16, 18, 19, 21])
    f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=3, samples_per_season=1).fit(y[:, None])
    assert f.is_fitted_
    forecast = f.predict()
    assert forecast.shape == (3, 1) and np.all(np.abs(forecast[:, 0] - 23) < 6)


@pytest.mark.parametrize("algorithm_type", ["additive", "multiplicative"])
def test_holt_winters_without_season_is_holts_trend(algorithm_type):
    # yearly data: a season of 1 means no seasonal component
    y = 20 + 1.5 * np.arange(25)
    f = PelMoraForecaster(algorithm="hw", algorithm_type=algorithm_type, samples_per_season=1, log_transform=False,
                          prediction_horizon=4).fit(y[:, None])
    assert f.is_fitted_
    np.testing.assert_allclose(f.predict()[:, 0], 20 + 1.5 * np.arange(25, 29), rtol=1e-3)


@pytest.mark.parametrize("algorithm, kw", [
    ("hw", {}), ("hw", dict(algorithm_type="multiplicative")), ("arima", {}), ("bats", {}), ("autoforecaster", {}),
])
def test_the_callers_season_is_used(algorithm, kw):
    y = monthly(60)
    train, test = y[:48], y[48:]

    def forecast(season):
        f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=12, samples_per_season=season, **kw)
        return f.fit(train[:, None]).predict()[:, 0]

    with_season, without = forecast(12), forecast(1)
    assert PelMoraUtils.adjusted_smape(test, with_season) < 2.5
    assert PelMoraUtils.adjusted_smape(test, without) > 2 * PelMoraUtils.adjusted_smape(test, with_season)


def test_a_season_found_in_the_data_is_not_taken_for_the_callers():
    # the first fit writes the season it found; a refit finds it again, and set_params gives a new one
    y = monthly(60)
    f = PelMoraForecaster(algorithm="autoforecaster", prediction_horizon=12).fit(y[:, None])
    found = f.all_args["samples_per_season"]
    f.fit(y[:, None], _reset_model=True)
    assert f._season_from_data and f.all_args["samples_per_season"] == found
    f.set_params(**dict(f.all_args, samples_per_season=12))
    f.fit(y[:48, None], _reset_model=True)
    assert f.all_args["samples_per_season"] == 12 and not hasattr(f, "_season_from_data")


def test_rows_of_another_width_are_refused():
    y = np.column_stack([monthly(60), monthly(60, seed=8)])
    f = PelMoraForecaster(algorithm="hw", samples_per_season=12, prediction_horizon=2).fit(y)
    assert f.n_features_in_ == 2
    with pytest.raises(ValueError, match="X has 3 features, but PelMoraForecaster is expecting 2 features"):
        f.predict(np.column_stack([y, y[:, :1]]))
    with pytest.raises(ValueError, match="X has 1 features"):
        f.predict(y[:, :1], prediction_type="sliding")
    assert f.predict(y[-5:]).shape == (2, 2)
    # a forecaster pickled before the width was kept takes any width, as it did
    state = f.__getstate__()
    del state["n_features_in_"]
    g = PelMoraForecaster.__new__(PelMoraForecaster)
    g.__setstate__(state)
    assert g.predict(np.column_stack([y, y[:, :1]])[-5:]).shape == (2, 2)


def test_far_horizons_are_refused_and_long_ones_cost_linear_time(fresh_python):
    # stepping 200,000 steps at a quadratic cost takes far longer than the subprocess's time limit
    proc = fresh_python("""
        import numpy as np
        from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster
        X = (10 + np.sin(np.arange(200) / 3))[:, None]
        for algorithm in ("hw", "autoforecaster"):
            f = PelMoraForecaster(algorithm=algorithm, samples_per_season=12).fit(X)
            try:
                f.predict(prediction_horizon=10**19)
            except ValueError as e:
                print(e)
            print(f.predict(prediction_horizon=200_000).shape)
            print(f.predict(X[-3:], prediction_horizon=200_000).shape)
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "prediction_horizon of 10000000000000000000 steps is beyond the limit of 10000000 steps"
    assert lines[1:3] == ["(200000, 1)"] * 2 and lines[3:] == lines[:3]


def test_ctrl_c_stops_a_long_forecast(interrupted_python):
    rc, first, rest = interrupted_python("""
        import numpy as np
        from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster
        f = PelMoraForecaster(algorithm="hw", samples_per_season=12).fit((10 + np.sin(np.arange(200) / 3))[:, None])
        print("fitted", flush=True)
        try:
            f.predict(prediction_horizon=10_000_000)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """, delay=1.0)
    assert (first, rest) == ("fitted", "interrupted")


def published_names():
    from velora_ts_libs.utils.pelmora import Forecasters

    return [v for k, v in vars(Forecasters).items() if not k.startswith("_")]


@pytest.mark.parametrize("algorithm", published_names())
def test_every_published_name_builds_and_trains_an_engine_model(algorithm):
    from velora_ts_libs.pelmora.pelmora_forecasters import EXOGENOUS_MODELS

    rng = np.random.default_rng(7)
    x = rng.normal(0, 1, 120)
    data = np.column_stack([seasonal(120, seed=2) + 2 * x, x])
    if algorithm in EXOGENOUS_MODELS:
        f = PelMoraForecaster(algorithm=algorithm, feature_column_indices=[0, 1], target_column_indices=[0])
        f.fit(data[:110])
        forecast = f.predict(supporting_features=data[110:, 1:])
    else:
        f = PelMoraForecaster(algorithm=algorithm, target_column_indices=[0]).fit(data[:110])
        forecast = f.predict()
    assert f.is_fitted_ and len(f.model) == 1
    assert f.is_exogenous_pipeline_ == (algorithm in EXOGENOUS_MODELS)
    assert forecast.shape == (1, 1) and np.isfinite(forecast).all()
