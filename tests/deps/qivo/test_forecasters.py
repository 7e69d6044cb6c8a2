import copy
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

from velora_ts_libs.deps.qivo import forecasters as fc
from velora_ts_libs.deps.qivo import forecasters
from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector

SEASON = np.array([3, 5, 2, -1, -4, -6, -3, 0, 1, 2, 0.5, 0.5])


def additive(t):
    t = np.asarray(t)
    return 10.0 + 0.5 * t + SEASON[t % 12]


def noisy_seasonal(n, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n)
    return 50 + 0.1 * t + 5 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 0.5, n)


def fed(model, y, times=None):
    times = list(range(len(y))) if times is None else times
    for t, v in zip(times, y):
        model.update_model(t, float(v))
    return model


MODELS = {
    "hws_season": lambda: fc.hws(samples_per_season=12, initial_training_seasons=10, algorithm_type="additive"),
    "hws_detect": lambda: fc.hws(is_season_length=False, number_of_samples=120, algorithm_type="additive"),
    "hws_mult": lambda: fc.hws(is_season_length=False, number_of_samples=120, algorithm_type="multiplicative"),
    "arima": lambda: fc.arima(min_training_data=120, use_full_error_history=True, force_model=False),
    "arima_auto_size": lambda: fc.arima(min_training_data=-1),
    "arma": lambda: fc.arma(min_training_data=120, p_min=0, p_max=2, q_min=0, q_max=2),
    "bats": lambda: fc.bats(training_sample_size=120, box_cox_transform=False),
    "bats_boxcox": lambda: fc.bats(training_sample_size=120, box_cox_transform=True),
    "auto": lambda: fc.auto(min_training_data=120, error_history_length=2),
}


@pytest.mark.parametrize("name", sorted(MODELS))
def test_model_initialises_forecasts_and_resets(name):
    m = MODELS[name]()
    assert not m.is_initialized()
    assert m.last_time_updated == -1
    y = noisy_seasonal(120)
    fed(m, y[:119])
    if name != "arima_auto_size":
        assert not m.is_initialized()
    fed(m, y[119:], times=[119])
    assert m.is_initialized()
    assert m.last_time_updated == 119
    assert m.average_interval == 1.0
    f = m.forecast_at(125)
    assert np.isfinite(f) and abs(f - (50 + 0.1 * 125 + 5 * np.sin(2 * np.pi * 125 / 12))) < 10
    m.reset_model()
    assert not m.is_initialized()
    with pytest.raises(RuntimeError):
        m.forecast_at(125)


@pytest.mark.parametrize("name", sorted(MODELS))
def test_pickle_round_trip_keeps_whole_state(name, fresh_python):
    m = fed(MODELS[name](), noisy_seasonal(130))
    blob = pickle.dumps(m)
    c = pickle.loads(blob)
    assert c is not m and c.is_initialized() == m.is_initialized()
    assert c.last_time_updated == m.last_time_updated and c.average_interval == m.average_interval
    expected = [m.forecast_at(130 + h) for h in range(5)]
    assert [c.forecast_at(130 + h) for h in range(5)] == expected
    # both go on identically after further updates
    for x in (m, c):
        x.update_model(130, 70.0)
    assert c.forecast_at(133) == m.forecast_at(133)
    # and in a fresh interpreter
    out = fresh_python(
        f"""
        import pickle
        m = pickle.loads({blob!r})
        print(repr([m.forecast_at(130 + h) for h in range(5)]))
        """
    ).stdout.strip()
    assert eval(out) == expected


def test_additive_holt_winters_reproduces_seasonal_line():
    m = fc.hws(samples_per_season=12, initial_training_seasons=10, algorithm_type="additive")
    m.update_model(list(range(120)), list(additive(np.arange(120))))
    assert m.is_initialized()
    got = [m.forecast_at(119 + h) for h in range(1, 13)]
    np.testing.assert_allclose(got, additive(np.arange(120, 132)), atol=1e-6)


@pytest.mark.parametrize("kind", ["additive", "multiplicative"])
@pytest.mark.parametrize("season", [40, 250, 400])
def test_long_seasons_start_from_the_data_and_follow_the_season(kind, season):
    # Four seasons of data, the statistical forecaster's default season: the seasonal start is
    # solved (40, 250) or, for a season too long to solve, estimated from the data (400); the
    # forecast of the next season follows the pattern.
    rng = np.random.default_rng(season)
    n = 4 * season
    t = np.arange(n + season)
    pattern = np.sin(2 * np.pi * t / season) + 0.5 * (t % season < season // 5)
    y = 100 + 0.01 * t + 8 * pattern + rng.normal(0, 0.3, t.size)
    model = fc.hws(samples_per_season=season, initial_training_seasons=4, algorithm_type=kind)
    model.update_model(list(range(n)), list(y[:n]))
    assert model.is_initialized()
    got = np.array([model.forecast_at(n - 1 + h) for h in range(1, season + 1)])
    assert np.corrcoef(got, y[n:])[0, 1] > 0.95
    assert np.mean(np.abs(got - y[n:])) < 0.6 * np.std(y[n:])
    again = pickle.loads(pickle.dumps(model))
    assert [again.forecast_at(n - 1 + h) for h in range(1, season + 1)] == list(got)


def test_arima_reproduces_trend_and_uses_time_spacing():
    m = fc.arima(min_training_data=40)
    times = list(range(1000, 1200, 5))
    m.update_model(times, [3.0 + 2.0 * i for i in range(40)])
    assert m.last_time_updated == 1195 and m.average_interval == 5.0
    assert m.forecast_at(1200) == pytest.approx(83.0, abs=1e-6)
    assert m.forecast_at(1210) == pytest.approx(87.0, abs=1e-6)


def test_batch_update_equals_row_updates():
    y = noisy_seasonal(150)
    a = fc.hws(is_season_length=False, number_of_samples=150, algorithm_type="multiplicative")
    b = fc.hws(is_season_length=False, number_of_samples=150, algorithm_type="multiplicative")
    a.update_model(list(range(150)), list(y))
    fed(b, y)
    assert a.forecast_at(160) == b.forecast_at(160)


def test_failed_fit_leaves_model_uninitialised():
    m = fc.arima(min_training_data=10, p_min=5, p_max=5, q_min=5, q_max=5, force_model=True)
    fed(m, [1, 2, 3, 2, 1, 2, 3, 2, 1, 2])
    assert not m.is_initialized()
    with pytest.raises(RuntimeError):
        m.forecast_at(11)
    mult = fc.hws(is_season_length=False, number_of_samples=40, algorithm_type="multiplicative")
    fed(mult, np.linspace(-1, 1, 40))
    assert not mult.is_initialized()


def test_factory_arguments_are_checked():
    with pytest.raises(TypeError):
        fc.arima(12)  # keywords only
    with pytest.raises(TypeError):
        fc.bats(unknown=1)
    with pytest.raises(ValueError):
        fc.hws(samples_per_season=12, initial_training_seasons=2, algorithm_type="cubic")
    m = fc.arima()
    with pytest.raises(ValueError):
        m.update_model([1, 2, 3], [1, 2])


@pytest.mark.parametrize("factory", ["arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"])
def test_exogenous_models(factory):
    rng = np.random.default_rng(1)
    X = rng.uniform(-1, 1, size=(80, 2))
    y = 2.0 + 3.0 * X[:, 0] - X[:, 1]
    m = getattr(fc, factory)(disable_difference=True, difference_all_data=False, diff_eta=False)
    assert not m.is_initialized()
    m.update_model(list(y), X.tolist())
    assert m.is_initialized()
    assert m.forecast_ahead(1, [0.5, -0.25]) == pytest.approx(3.75, abs=1e-6)
    assert m.forecast_ahead(3, [0.0, 0.0]) == pytest.approx(2.0, abs=1e-6)
    c = pickle.loads(pickle.dumps(m))
    assert c.forecast_ahead(2, [1.0, 1.0]) == m.forecast_ahead(2, [1.0, 1.0])
    with pytest.raises(ValueError):
        m.forecast_ahead(1, [1.0])
    m.reset_model()
    assert not m.is_initialized()
    with pytest.raises(RuntimeError):
        m.forecast_ahead(1, [0.0, 0.0])


def test_exogenous_model_without_columns_and_with_default_row():
    y = [5.0 + 0.5 * i for i in range(60)]
    m = fc.arimax(disable_difference=False, difference_all_data=True, diff_eta=True)
    m.update_model(y, [])
    assert m.is_initialized() and m.last_time_updated == 59
    assert m.forecast_ahead(2, None) == pytest.approx(5.0 + 0.5 * 61, abs=1e-6)
    bad = fc.arimax()
    bad.update_model([1.0, 2.0, float("nan")] * 10, [])
    assert not bad.is_initialized()


def test_season_selector_finds_24_in_noise():
    rng = np.random.default_rng(3)
    t = np.arange(2000)
    x = 10 + 0.01 * t + np.sin(2 * np.pi * t / 24) + rng.normal(0, 0.7, t.size)
    sel = fc.season_selector(0.0)
    assert sel.get_multi_season_length(1, list(x)) == [24]
    assert 24 in sel.get_multi_season_length(2, x)
    assert sel.get_multi_season_length(2, rng.normal(size=500)) == []
    assert sel.get_multi_season_length(2, [1.0, 2.0]) == []


def test_season_selector_finds_day_and_week():
    rng = np.random.default_rng(4)
    t = np.arange(24 * 7 * 10)
    x = np.sin(2 * np.pi * t / 24) + np.where((t // 24) % 7 >= 5, -1.5, 0.0) + rng.normal(0, 0.2, t.size)
    assert sorted(fc.season_selector(0.0).get_multi_season_length(2, x)) == [24, 168]


def test_models_saved_by_the_earlier_engine_still_load():
    # Pickles written by the engine before its models moved to state-space forms: they load,
    # forecast exactly as they did, and go on learning.
    import json
    import pathlib

    saved = json.loads((pathlib.Path(__file__).parent / "data" / "engine_models_v1.json").read_text())
    for name, rec in saved.items():
        obj = pickle.loads(bytes.fromhex(rec["blob"]))
        if name == "forecaster_hw":
            # the forecaster's log scale goes through numpy's exp and log, whose SIMD forms differ
            # by an ulp between processors
            np.testing.assert_allclose(obj.predict()[:, 0], rec["forecasts"], rtol=1e-13, atol=0)
            continue
        if name == "arimax_rsar":
            assert [obj.forecast_ahead(h, [0.1, 0.2]) for h in range(1, 6)] == rec["forecasts"]
            continue
        assert obj.is_initialized() == rec["initialized"], name
        if rec["initialized"]:
            assert [obj.forecast_at(130 + h) for h in range(5)] == rec["forecasts"], name
        fed(obj, noisy_seasonal(620, seed=5)[130:], times=list(range(130, 620)))
        assert obj.is_initialized(), name
        assert np.isfinite(obj.forecast_at(625)), name
        assert pickle.loads(pickle.dumps(obj)).forecast_at(625) == obj.forecast_at(625), name


def smape(truth, forecast):
    t, f = np.asarray(truth, float), np.asarray(forecast, float)
    return 100 * np.mean(2 * np.abs(t - f) / (np.abs(t) + np.abs(f)))


def seasonal_arima_series(n, seed=0):
    # (1 - 0.6 B^12)(1 - B) y_t = (1 + 0.4 B) e_t around a level of 100
    rng = np.random.default_rng(seed)
    e = rng.normal(0, 1, n + 13)
    w = np.zeros(n + 13)
    for t in range(13, n + 13):
        w[t] = 0.6 * w[t - 12] + e[t] + 0.4 * e[t - 1]
    return 100 + np.cumsum(w[13:])


def test_arima_finds_the_season_and_beats_the_seasonal_naive_forecast():
    y = seasonal_arima_series(372)
    train, test = y[:360], y[360:]
    m = fc.arima(min_training_data=360)
    m.update_model(list(range(360)), list(train))
    f = [m.forecast_at(359 + h) for h in range(1, 13)]
    naive = train[-12:]
    assert smape(test, f) < smape(test, naive)


def test_bats_follows_a_day_and_a_week():
    rng = np.random.default_rng(6)
    t = np.arange(24 * 7 * 8 + 24)
    y = 50 + 6 * np.sin(2 * np.pi * t / 24) + np.where((t // 24) % 7 >= 5, -5.0, 0.0) + rng.normal(0, 0.5, t.size)
    n = t.size - 24
    m = fc.bats(training_sample_size=n, box_cox_transform=False)
    m.update_model(list(range(n)), list(y[:n]))
    f = [m.forecast_at(n - 1 + h) for h in range(1, 25)]
    assert smape(y[n:], f) < 2.0


def test_auto_forecasts_the_median_of_its_three_models():
    # exponential smoothing, ARIMA and Theta with the season given: the median of three lies
    # between any two of them
    y = noisy_seasonal(240, seed=8)
    n = len(y)
    members = [
        fc.hws(samples_per_season=12, initial_training_seasons=n // 12, algorithm_type="additive"),
        fc.arima(min_training_data=n, samples_per_season=12),
    ]
    auto = fc.auto(min_training_data=n, samples_per_season=12)
    for model in members + [auto]:
        model.update_model(list(range(n)), list(y))
    for h in (1, 5, 12):
        f = sorted(m.forecast_at(n - 1 + h) for m in members)
        assert f[0] - 1e-9 <= auto.forecast_at(n - 1 + h) <= f[1] + 1e-9


@pytest.mark.parametrize("factory", [fc.arima, fc.bats, fc.auto])
def test_the_season_given_is_used(factory):
    # four seasons of data: too few for the season selector, enough for the season given
    y = additive(np.arange(60)) + np.random.default_rng(9).normal(0, 0.3, 60)
    forecasts = {}
    for season in (12, 1, None):
        m = factory(samples_per_season=season)  # the engine's choice of training size
        m.update_model(list(range(48)), list(y[:48]))
        assert m.is_initialized()
        forecasts[season] = np.array([m.forecast_at(47 + h) for h in range(1, 13)])
    assert smape(y[48:], forecasts[12]) < 6.0
    assert smape(y[48:], forecasts[1]) > 1.5 * smape(y[48:], forecasts[12])
    assert pickle.loads(pickle.dumps(m)).forecast_at(50) == m.forecast_at(50)
    with pytest.raises(ValueError, match="samples_per_season must be at least 1"):
        factory(samples_per_season=0)


def test_holt_winters_with_a_season_of_one_has_none():
    y = 3.0 + 0.5 * np.arange(30)
    m = fc.hws(samples_per_season=1, initial_training_seasons=30)
    m.update_model(list(range(30)), list(y))
    assert m.is_initialized() and m.forecast_at(32) == pytest.approx(19.0, rel=1e-4)


def trained(name):
    m = MODELS[name]()
    fed(m, noisy_seasonal(120))
    assert m.is_initialized()
    return m


@pytest.mark.parametrize("name", ["hws_season", "arima", "bats", "auto"])
def test_far_horizons_are_refused(name):
    m = trained(name)
    for t in (1e18, float("inf"), 119.0 + 10_000_001):
        with pytest.raises(ValueError, match="forecast horizon of .* steps is beyond the limit of 10000000 steps"):
            m.forecast_at(t)
    with pytest.raises(ValueError, match="forecast horizon of 1e\\+18 steps"):
        m.forecast_at(1e18)
    with pytest.raises(ValueError, match="beyond the limit"):
        m.forecast_ahead(10**15)
    with pytest.raises(ValueError, match="not a number"):
        m.forecast_at(float("nan"))
    # the model is untouched and near horizons still work; far in the past is the last prediction
    assert np.isfinite(m.forecast_at(125)) and m.forecast_at(-1e300) == m.forecast_at(119)


def test_far_horizons_are_refused_by_exogenous_models():
    m = fc.arimax(disable_difference=True)
    m.update_model([1.0 + 0.1 * i for i in range(60)], [])
    with pytest.raises(ValueError, match="beyond the limit of 10000000 steps"):
        m.forecast_at(1e18)
    with pytest.raises(ValueError, match="beyond the limit"):
        m.forecast_ahead(10**12, None)
    with pytest.raises(ValueError, match="not a number"):
        m.forecast_at(float("nan"))
    assert m.forecast_at(61) == m.forecast_ahead(2, None)


@pytest.mark.parametrize("cls", [fc.ForecastingModel, fc.ExogenousModel])
@pytest.mark.parametrize("state", [b"", b"\0" * 7, b"\0" * 8, pickle.dumps(None)])
def test_empty_or_corrupt_states_are_refused(cls, state):
    # what unpickling does: a bare instance, then its state
    with pytest.raises(ValueError):
        cls.__new__(cls).__setstate__(state)


@pytest.mark.parametrize("kwargs", [
    dict(samples_per_season=2**31), dict(samples_per_season=2**62), dict(samples_per_season=1e300),
    dict(samples_per_season=12, initial_training_seasons=2**60), dict(is_season_length=True, number_of_samples=2**40),
    dict(number_of_samples=float("inf")),
])
def test_hws_refuses_sizes_it_cannot_hold(kwargs):
    with pytest.raises(ValueError, match="must be|finite"):
        fc.hws(**kwargs)


def test_orders_beyond_the_supported_ones_mean_the_largest():
    y = noisy_seasonal(150)
    a, b = fc.arima(min_training_data=150, p_max=2**40, q_max=2**62), fc.arima(min_training_data=150, p_max=5, q_max=5)
    for m in (a, b):
        m.update_model(list(range(150)), list(y))
    assert a.forecast_at(155) == b.forecast_at(155)
    with pytest.raises(ValueError, match="below 2\\*\\*53"):
        fc.arima(min_training_data=1e300)
    assert fc.season_selector().get_multi_season_length(2**40, y) == fc.season_selector().get_multi_season_length(5, y)


def saved_states():
    for name in sorted(MODELS):
        yield name, trained(name)
    x = fc.arimax_rsar()
    x.update_model(list(noisy_seasonal(80)), np.random.default_rng(0).normal(size=(80, 2)).tolist())
    yield "arimax_rsar", x


@pytest.mark.parametrize("name,model", list(saved_states()))
def test_corrupt_states_are_refused_or_usable(name, model):
    # every number of a saved state replaced by values a damaged file may hold: the model
    # either refuses the state with ValueError or forecasts from it without reading astray
    state = np.frombuffer(model.__getstate__(), dtype=float)
    cls = type(model)
    for i in range(len(state)):
        for value in (np.nan, -1.0, 2.5, 1e12, 2.0**40, 1e300):
            bad = state.copy()
            bad[i] = value
            m = cls.__new__(cls)
            try:
                m.__setstate__(bad.tobytes())
            except ValueError:
                continue
            try:
                m.forecast_ahead(3) if cls is fc.ForecastingModel else m.forecast_ahead(3, None)
            except (ValueError, RuntimeError):
                pass
    for cut in range(len(state)):
        with pytest.raises(ValueError):
            cls.__new__(cls).__setstate__(state[:cut].tobytes())


def test_an_automatic_model_never_nests_another():
    # an automatic model's fitted state ends with the state of the model it chose: put a whole
    # automatic model there (nested states could go as deep as a file is long)
    state = np.frombuffer(trained("auto").__getstate__(), dtype=float)
    child_len = [i for i in range(len(state) - 1) if state[i] == len(state) - i - 1 and state[i + 1] == 7104.0][0]
    nested = np.concatenate([state[:child_len], [len(state)], state])
    with pytest.raises(ValueError):
        fc.ForecastingModel.__new__(fc.ForecastingModel).__setstate__(nested.tobytes())


def stream(detector, values, start=0):
    out = [detector.is_anomaly(start + i, float(v)) for i, v in enumerate(values)]
    return np.array([a for a, _ in out]), np.array([s for _, s in out])


@pytest.fixture
def series():
    rng = np.random.default_rng(1)
    x = np.sin(np.arange(3000) * 2 * np.pi / 40) + 0.05 * rng.standard_normal(3000)
    x[2400] += 4.0
    return x


def test_flags_a_spike_and_ranks_it_first(series):
    det = windowed_knn_anomaly_detector(0.99, 1, 2, 1, 8, -1, None)
    labels, scores = stream(det, series)
    assert labels[2400]
    assert np.nanargmax(scores[200:]) + 200 in range(2400, 2408)
    assert det.number_of_points == 3000 and det.last_time_updated == 2999
    assert np.isnan(scores[:8]).all()  # no complete earlier window yet


def test_copies_and_pickles_continue_alike(series, tmp_path):
    det = windowed_knn_anomaly_detector(0.95, 2, 3, 1, 6, 500, "previous")
    stream(det, series[:2000])
    twins = [copy.deepcopy(det), copy.copy(det), pickle.loads(pickle.dumps(det))]
    want = stream(det, series[2000:], 2000)
    for twin in twins:
        got = stream(twin, series[2000:], 2000)
        np.testing.assert_array_equal(got[0], want[0])
        np.testing.assert_array_equal(got[1], want[1])
    # a fresh interpreter restores it and goes on alike
    path = tmp_path / "det.pkl"
    fresh = windowed_knn_anomaly_detector(0.95, 2, 3, 1, 6, 500, "previous")
    stream(fresh, series[:2000])
    path.write_bytes(pickle.dumps(fresh))
    code = ("import pickle,sys,numpy as np; d=pickle.load(open(sys.argv[1],'rb')); x=np.load(sys.argv[2]);"
            "print(repr([d.is_anomaly(2000+i, float(v))[1] for i, v in enumerate(x)]))")
    np.save(tmp_path / "x.npy", series[2000:2050])
    out = subprocess.run([sys.executable, "-c", code, str(path), str(tmp_path / "x.npy")], capture_output=True,
                         text=True, check=True).stdout
    assert eval(out.replace("nan", "float('nan')")) == pytest.approx(list(want[1][:50]), nan_ok=True)


def test_settings_reset_and_errors():
    det = windowed_knn_anomaly_detector()
    assert (det.confidence_interval, det.k_nearest_windows, det.min_windows, det.regular_interval,
            det.window_size, det.history_length, det.interpolator) == (0.95, 1, 2, True, 4, -1, None)
    stream(det, np.arange(50.0))
    det.reset_detector()
    assert det.number_of_points == 0
    for kwargs in [dict(confidence_interval=0), dict(k_nearest_windows=0), dict(window_size=0),
                   dict(interpolator="cubic"), dict(window_size=2.5)]:
        with pytest.raises(ValueError):
            windowed_knn_anomaly_detector(**kwargs)
    assert isinstance(det, forecasters.WindowedKnnDetector)


@pytest.mark.parametrize("state", [b"", b"\0" * 8, b"\0" * 7])
def test_a_corrupt_state_is_a_value_error(state):
    cls = forecasters.WindowedKnnDetector
    with pytest.raises(ValueError):
        cls.__new__(cls).__setstate__(state)


def test_time_stamps_that_are_not_numbers_fill_no_steps():
    det = windowed_knn_anomaly_detector(0.95, 1, 2, 1, 4, 30, "linear")
    stream(det, np.arange(10.0))
    for t in (np.nan, np.inf, -np.inf):
        det.is_anomaly(t, 5.0)
    assert det.number_of_points == 13 and det.last_time_updated == 9
    det.is_anomaly(10, 5.0)  # the next regular step fills nothing
    assert det.number_of_points == 14


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_a_window_far_longer_than_the_stream_costs_nothing_up_front(fresh_python):
    # in a child limited to 1 GiB of address space: a window (or history) of 10**9 values used
    # to be allocated in full when the detector was made (16 GB)
    out = fresh_python("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        import numpy as np
        from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector
        for window, history in [(10**9, -1), (10**9, 50), (4, 10**9)]:
            det = windowed_knn_anomaly_detector(0.95, 1, 2, 1, window, history, None)
            results = [det.is_anomaly(i, float(np.sin(i))) for i in range(200)]
            print(window, history, det.number_of_points, sum(a for a, _ in results))
    """)
    assert out.stdout.splitlines() == [
        "1000000000 -1 200 0", "1000000000 50 200 0", "4 1000000000 200 0"]


def test_a_large_history_scores_as_a_short_one(series):
    # the ring grows with the stream: a history longer than the stream gives the same scores as
    # a history just long enough
    a, b = windowed_knn_anomaly_detector(0.9, 2, 2, 1, 5, 10**9), windowed_knn_anomaly_detector(0.9, 2, 2, 1, 5, -1)
    flags_a, scores_a = stream(a, series)
    flags_b, scores_b = stream(b, series)
    np.testing.assert_array_equal(flags_a, flags_b)
    np.testing.assert_allclose(scores_a, scores_b, equal_nan=True)
    assert pickle.loads(pickle.dumps(a)).is_anomaly(len(series), 0.0) == a.is_anomaly(len(series), 0.0)


@pytest.mark.parametrize("kwargs", [dict(window_size=2**40), dict(k_nearest_windows=2**33),
                                    dict(history_length=10**16), dict(min_windows=-2**40)])
def test_sizes_beyond_what_the_detector_holds_are_value_errors(kwargs):
    with pytest.raises(ValueError, match="must lie between"):
        windowed_knn_anomaly_detector(**kwargs)


def test_a_long_fill_of_missing_steps_stops_on_ctrl_c(interrupted_python):
    # a time stamp 10**12 intervals on fills that many steps (the history allows it): Ctrl-C ends it
    rc, first, rest = interrupted_python("""
        from velora_ts_libs.deps.qivo.forecasters import windowed_knn_anomaly_detector
        det = windowed_knn_anomaly_detector(0.95, 1, 2, 1, 4, 10**15, "linear")
        for i in range(10):
            det.is_anomaly(i, float(i))
        print("filling", flush=True)
        try:
            det.is_anomaly(10**12, 1.0)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert (rc, first, rest) == (0, "filling", "interrupted")
