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
