import logging
import pickle
import types

import numpy as np
import pytest
from sklearn.base import clone

import velora_ts_libs.pelmora.pelmora_forecasters as pf
import velora_ts_libs.utils.pelmora as pelmora_names
from velora_ts_libs.pelmora.pelmora_forecasters import EXOGENOUS_MODELS, PelMoraForecaster
from velora_ts_libs.pelmora.pelmora_utils import PelMoraUtils
from velora_ts_libs.utils.messages.messages import Messages


# ---- a recording fake engine ----------------------------------------------------

class FakeModel:
    """Engine model that records its calls; initialised after `need` observations."""

    def __init__(self, name, kwargs, log, need=1, forecast=None):
        self.name, self.kwargs, self.log = name, kwargs, log
        self.need, self.forecast = need, forecast
        self.updates, self.resets = [], 0
        self.last_time_updated, self.average_interval = -1, 1

    def update_model(self, a, b):
        self.log.append(("update", self.name, a, b))
        if not isinstance(a, list):  # one observation
            self.updates.append(b)
            self.last_time_updated = a
        elif len(b) == 0 or isinstance(b[0], list):  # values with exogenous rows
            self.updates.extend(a)
        else:  # the whole series with its times
            self.updates.extend(b)
            self.last_time_updated = a[-1]

    def is_initialized(self):
        return len(self.updates) >= self.need

    def forecast_at(self, t):
        self.log.append(("forecast_at", self.name, t))
        return self.forecast(t) if self.forecast else float(t)

    def forecast_ahead(self, steps, row):
        self.log.append(("forecast_ahead", self.name, steps, row))
        return float(steps)

    def reset_model(self):
        self.resets += 1
        self.log.append(("reset", self.name))
        self.updates = []

    def __getstate__(self):
        state = dict(self.__dict__)
        state["log"] = []
        state["forecast"] = None
        return state


class FakeForecasters:
    def __init__(self):
        self.calls, self.log, self.models = [], [], []
        self.need, self.forecast, self.fail = 1, None, False

    def _make(self, name, kwargs):
        self.calls.append((name, kwargs))
        if self.fail:
            raise RuntimeError("engine refused")
        m = FakeModel(name, kwargs, self.log, self.need, self.forecast)
        self.models.append(m)
        return m

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        return lambda **kw: self._make(name, kw)


@pytest.fixture
def engine(monkeypatch):
    fake = FakeForecasters()
    monkeypatch.setattr(pf, "qivo", types.SimpleNamespace(forecasters=fake), raising=False)
    monkeypatch.setattr(pf, "pm", pelmora_names, raising=False)
    return fake


def message(mid, *args):
    return Messages.get_message(*args, message_id=mid)


def series(n=100, cols=3):
    t = np.arange(n, dtype=float)
    return np.column_stack([10 + np.sin(t / 4 + c) + c for c in range(cols)])


# ---- construction and accessors -------------------------------------------------

def test_defaults():
    f = PelMoraForecaster()
    assert (f.algorithm, f.model_name, f.algorithm_type) == ("hw", "hw", "additive")
    assert f.exog_column_indices == -1 and f.n_features_ == -1 and f.n_targets_ == -1
    assert f.is_exogenous_pipeline_ is False
    assert f.all_args == {"algorithm": "hw", "algorithm_type": "additive"}
    assert f.model == [] and f.model_dumps == [] and f.model_update_predict is None
    assert f.name() == "PelMoraForecaster" and f.model_family == "statistical"
    assert not hasattr(f, "is_fitted_")
    assert f.get_exogenous_modelnames() is EXOGENOUS_MODELS
    assert EXOGENOUS_MODELS == {"arimax", "arimax_palr", "arimax_rsar", "arimax_rar", "arimax_dmlr"}


@pytest.mark.parametrize("algorithm, exogenous", [("ARIMAX", True), ("arimax_rar", True), ("arimax2", False),
                                                  ("hw", False)])
def test_exogenous_flag(algorithm, exogenous):
    f = PelMoraForecaster(algorithm=algorithm)
    assert f.is_exogenous_pipeline_ is exogenous and f.model_name == algorithm


@pytest.mark.parametrize("features, targets, exog, n_features", [
    ([0, 1, 2], [0], [1, 2], 2), ([0], [0], [], -1), (-1, [0], -1, -1), ([0, 1], -1, -1, -1),
])
def test_exogenous_columns(features, targets, exog, n_features):
    f = PelMoraForecaster(feature_column_indices=features, target_column_indices=targets)
    assert f.exog_column_indices == exog and f.n_features_ == n_features


def test_constructor_errors():
    with pytest.raises(TypeError):
        PelMoraForecaster(feature_column_indices=3, target_column_indices=[0])
    with pytest.raises(AttributeError):
        PelMoraForecaster(algorithm=5)
    with pytest.raises(ValueError):
        PelMoraForecaster(feature_column_indices=np.array([0, 1]), target_column_indices=[0])
    with pytest.raises(TypeError):
        PelMoraForecaster(*range(13))


def test_algorithm_none_keeps_the_protocol_working():
    f = PelMoraForecaster(algorithm=None)
    assert f.algorithm is None and f.model_name == "hw"
    assert clone(f).get_params()["algorithm"] is None


def test_keywords_land_in_all_args():
    f = PelMoraForecaster(log_transform=False, log_transformed=True, min_training_data=0.5)
    assert f.log_transformed is False
    assert f.all_args == {"log_transform": False, "min_training_data": 0.5, "algorithm": "hw",
                          "algorithm_type": "additive"}
    assert f.get_params()["min_training_data"] == 0.5 and f.get_params()["log_transform"] is False
    assert clone(f).all_args == f.all_args and clone(f).log_transformed is False
    assert f.get_model_params() is f.all_args
    assert f.set_params(min_training_data=10) is f
    assert f.all_args == {"log_transform": False, "min_training_data": 10, "algorithm": "hw",
                          "algorithm_type": "additive"}


@pytest.mark.parametrize("params", [
    dict(samples_per_season=12, initial_training_seasons=3, compute_seasonality=False),
    dict(algorithm="arima", error_horizon_length=0.1, use_full_error_history=True, force_model=False,
         min_training_data=0.8, p_min=0, p_max=3, d=1, q_min=0, q_max=2),
    dict(algorithm="bats", training_sample_size=0.5, box_cox_transform=True, error_history_length=4),
    dict(algorithm="arimax", feature_column_indices=[0, 1], target_column_indices=[0], diff_eta=False,
         log_transform=False, prediction_horizon=6, ts_icol_loc=[2], lookback_win=3, debug=True),
])
def test_every_keyword_round_trips_through_the_estimator_protocol(params):
    f = PelMoraForecaster(**params)
    got = f.get_params()
    assert all(got[k] is v for k, v in params.items())
    twin = clone(f)
    assert twin.get_params() == got and twin.all_args == f.all_args
    assert (twin.exog_column_indices, twin.is_exogenous_pipeline_) == (f.exog_column_indices, f.is_exogenous_pipeline_)
    other = PelMoraForecaster().set_params(**params)
    assert other.get_params() == got and other.all_args == f.all_args and other.model_name == f.model_name
    assert (other.exog_column_indices, other.n_features_) == (f.exog_column_indices, f.n_features_)


def test_set_params_keeps_the_engine_keywords():
    f = PelMoraForecaster(prediction_horizon=4, samples_per_season=12)
    f.set_params(prediction_horizon=6)
    assert f.prediction_horizon == 6 and f.get_params()["samples_per_season"] == 12
    assert f.all_args == {"samples_per_season": 12, "algorithm": "hw", "algorithm_type": "additive"}
    f.set_params(algorithm="ARIMAX", algorithm_type="multiplicative")
    assert f.all_args["algorithm"] == "ARIMAX" and f.all_args["algorithm_type"] == "multiplicative"
    assert f.model_name == "ARIMAX" and f.is_exogenous_pipeline_


@pytest.mark.parametrize("call, error", [
    (lambda: PelMoraForecaster(season_length=12), TypeError),
    (lambda: PelMoraForecaster(horizon=12), TypeError),
    (lambda: PelMoraForecaster().set_params(horizon=12), ValueError),  # scikit-learn's error for set_params
    (lambda: PelMoraForecaster().set_params(prediction_horizon=3, season_length=12), ValueError),
])
def test_unknown_keywords_are_refused_by_name(call, error):
    with pytest.raises(error, match="'(season_length|horizon)'.*samples_per_season"):
        call()


def test_a_refused_set_params_changes_nothing():
    f = PelMoraForecaster(prediction_horizon=4, samples_per_season=12)
    before = dict(vars(f))
    with pytest.raises(ValueError, match="Invalid parameter 'season_length'"):
        f.set_params(prediction_horizon=3, season_length=12)
    assert vars(f) == before


def test_method_signatures():
    import inspect
    sig = inspect.signature(PelMoraForecaster.predict)
    assert list(sig.parameters) == ["self", "X", "prediction_horizon", "ts_col_loc", "prediction_type",
                                    "supporting_features"]
    assert PelMoraForecaster.get_model_id.__qualname__ == "PelMoraForecaster.get_model_id"
    assert logging.getLogger("velora_ts_libs.pelmora.pelmora_forecasters").level == logging.WARNING
    assert pf.logger.name == "velora_ts_libs.pelmora.pelmora_forecasters"


# ---- engine model factory -------------------------------------------------------

def built(engine, algorithm="hw", total=100, **kw):
    f = PelMoraForecaster(algorithm=algorithm)
    f._totalsamples = total
    f._getModel(algorithm=algorithm, **kw)
    return f, engine.calls[-1]


def test_hw_defaults(engine):
    f, call = built(engine, "HW")
    assert call == ("hws", {"samples_per_season": 25, "initial_training_seasons": 4, "algorithm_type": "additive"})
    assert f.all_args["samples_per_season"] == 25 and f.all_args["initial_training_seasons"] == 4
    assert f.model_name == "HW_additive" and f.model_id == "st_"
    assert f.model_description == "HW_" + str(call[1])


@pytest.mark.parametrize("value, expected", [(0.8, 50), (0.29, 29), (0.001, 2), (7, 7)])
def test_hw_season_fraction(engine, value, expected):
    _, call = built(engine, samples_per_season=value)
    assert call[1]["samples_per_season"] == expected


@pytest.mark.parametrize("value, expected", [(0.995, 100), (0.5, 50), (0.29, 28), (2000000, 1000000), (-1, -100)])
def test_hw_min_training_data(engine, value, expected):
    f, call = built(engine, min_training_data=value, algorithm_type="multiplicative")
    assert call == ("hws", {"is_season_length": False, "number_of_samples": expected,
                            "algorithm_type": "multiplicative"})
    assert f.model_id == "st_7" and f.model_name == "hw_multiplicative"


def test_hw_few_rows_does_not_divide_by_zero(engine):
    _, call = built(engine, total=3)
    assert call[1]["samples_per_season"] == 2 and call[1]["initial_training_seasons"] == 1


def test_hw_min_training_fraction_without_rows(engine):
    with pytest.raises(TypeError):
        built(engine, total=None, min_training_data=0.5)


@pytest.mark.parametrize("kw, key, expected", [
    ({}, "min_training_data", 99), ({"min_training_data": 0.001}, "min_training_data", -1),
    ({"error_horizon_length": 0.001}, "error_horizon_length", 2), ({"min_training_data": -1}, "min_training_data", -1),
])
def test_arima_conversions(engine, kw, key, expected):
    _, call = built(engine, "arima", **kw)
    assert call[0] == "arima" and call[1][key] == expected


def test_arma_and_bats(engine):
    _, call = built(engine, "arma", p_max=3, d=1)
    assert call == ("arma", {"min_training_data": 99, "p_max": 3})
    _, call = built(engine, "bats", total=40)
    assert call == ("bats", {"training_sample_size": 39})
    f, call = built(engine, "bats", total=None, training_sample_size=None, box_cox_transform=False)
    assert call == ("bats", {"box_cox_transform": False, "training_sample_size": 8})
    assert f.model_id == "st_3"


@pytest.mark.parametrize("kw, expected", [({"min_training_data": 5}, 8), ({"min_training_data": 20}, 20),
                                          ({}, 99), ({"min_training_data": None}, 8)])
def test_autoforecaster_minimum(engine, kw, expected):
    f, call = built(engine, "autoforecaster", **kw)
    assert call[0] == "auto" and call[1]["min_training_data"] == expected and f.model_id == "st_5"


def test_arimax_family(engine):
    f = PelMoraForecaster(algorithm="ARIMAX_PALR", diff_eta=False)
    f._getModel(algorithm="ARIMAX_PALR", disable_difference=True)
    assert engine.calls[-1] == ("arimax_palr", {"disable_difference": True, "difference_all_data": True,
                                                "diff_eta": False})
    assert f.model_id is None and f.model_description is None


def test_unknown_algorithm_and_missing_key(engine):
    f = PelMoraForecaster()
    with pytest.raises(ValueError) as err:
        f._getModel(algorithm="prophet")
    assert str(err.value) == message("VELORATSLIBS0004E")
    with pytest.raises(KeyError):
        f._getModel()


@pytest.mark.parametrize("name, params, expected", [
    ("hw", dict(algorithm_type="additive", compute_seasonality=False, use_full_error_history=False), "st_1"),
    ("HW", dict(algorithm_type="Multiplicative", compute_seasonality=False), "st_2"),
    ("hw", dict(algorithm_type="additive", compute_seasonality=False, use_full_error_history=False,
                is_season_length=False, number_of_samples=5), "st_16"),
    ("arima", dict(use_full_error_history=True, force_model=True, min_training_data=-1), "st_4"),
    ("arima", dict(use_full_error_history=1, force_model=True, min_training_data=-1), "st_"),
    ("autoforecaster", {}, "st_5"), ("bats", dict(box_cox_transform=0), "st_"), ("arma", {}, "st_"),
])
def test_get_model_id(name, params, expected):
    assert PelMoraForecaster.get_model_id(name, **params) == expected


def test_get_model_id_hw_without_type():
    with pytest.raises(AttributeError):
        PelMoraForecaster.get_model_id("hw")


def test_get_estimators(engine):
    presets = PelMoraForecaster.get_estimators(log_transform=True, target_column_indices=[0], time_column_index=-1,
                                               prediction_horizon=5)
    assert [p.algorithm for p in presets] == ["hw", "hw", "arima", "bats"]
    assert all(p.log_transformed is False and p.prediction_horizon == 5 and p.target_column_indices == [0]
               for p in presets)
    ids = []
    for p in presets:
        p.compute_periodicity = False
        p._totalsamples = 100
        p._getModel(**p.all_args)
        ids.append(p.model_id)
    assert ids == ["st_6", "st_7", "st_", "st_3"]
    assert engine.calls[2][1]["min_training_data"] == -1 and engine.calls[3][1]["training_sample_size"] == 25


# ---- fitting -------------------------------------------------------------------

def test_fit_defaults_row_by_row(engine):
    X = series(100, 3)
    f = PelMoraForecaster().fit(X)
    assert f._timestamps == list(range(100)) and f._totalsamples == 100 and f.n_targets_ == 3
    assert len(f.model) == 3 and f.is_fitted_ is True
    m = f.model[1]
    assert len(m.updates) == 100
    assert m.updates[5] == pytest.approx(np.log(2 + X[5, 1]))
    assert f.all_args["error_history_length"] == 2 and f.all_args["error_horizon_length"] == 2
    assert "samples_per_season" in f.all_args  # derived by the factory
    assert type(f.model[0].last_time_updated) is int


def test_fit_time_column(engine):
    X = series(100, 3)
    X[:, 0] = np.arange(100) * 2.7
    f = PelMoraForecaster(ts_icol_loc=[0], log_transformed=False).fit(X)
    assert f.n_targets_ == 2 and len(f.model) == 2
    assert f._timestamps == [int(v) for v in X[:, 0]]
    assert f.model[0].updates == list(X[:, 1])


@pytest.mark.parametrize("loc", [[5], [-1]])
def test_fit_time_column_out_of_range(engine, loc):
    f = PelMoraForecaster(ts_icol_loc=loc)
    with pytest.raises(RuntimeError) as err:
        f.fit(series(10, 3))
    assert str(err.value) == message("VELORATSLIBS0005E", str(loc[0]))
    assert f._timestamps == []


def test_fit_empty_time_column_list_trains_every_target(engine):
    f = PelMoraForecaster(ts_icol_loc=[]).fit(series(20, 2))
    assert f.n_targets_ == 2 and all(len(m.updates) == 20 for m in f.model) and f.is_fitted_


def test_fit_time_column_as_target(engine):
    X = series(20, 2)
    X[:, 0] = np.arange(20)
    f = PelMoraForecaster(ts_icol_loc=[0], target_column_indices=[0], log_transformed=False).fit(X)
    assert f.n_targets_ == 1 and f.model[0].updates == list(X[:, 0])


def test_fit_exogenous(engine):
    X = series(30, 3)
    f = PelMoraForecaster(algorithm="arimax", feature_column_indices=[1, 2], target_column_indices=[1],
                          log_transformed=False).fit(X)
    assert f.exog_column_indices == [2] and f.n_features_ == 1
    assert f.last_exogenous_values == [X[-1, 2]]
    updates = [e for e in engine.log if e[0] == "update"]
    assert len(updates) == 1
    assert updates[0][2] == list(X[:, 1]) and updates[0][3] == [[v] for v in X[:, 2]]
    assert f.is_exogenous_pipeline_ is True


def test_arima_retries(engine):
    engine.need = 10 ** 9
    f = PelMoraForecaster(algorithm="arima", target_column_indices=[0], log_transformed=False)
    with pytest.raises(ValueError, match="'arima' model could not be fitted to target 0 on 100 training rows"):
        f.fit(series(100, 1))
    assert [c[1]["min_training_data"] for c in engine.calls[1:]] == [100, 75, 50, 25, -1]
    assert f.all_args["min_training_data"] == -1 and not hasattr(f, "is_fitted_")
    assert all(len(m.updates) == 100 for m in engine.models[1:]) and engine.models[0].updates == []


def test_arima_short_series_has_no_retry(engine):
    engine.need = 10 ** 9
    with pytest.raises(ValueError, match="could not be fitted"):
        PelMoraForecaster(algorithm="arima", target_column_indices=[0]).fit(series(50, 1))
    assert len(engine.calls) == 1


def test_arima_retry_stops_when_initialised(engine):
    engine.need = 60
    f = PelMoraForecaster(algorithm="ARMA", target_column_indices=[0]).fit(series(80, 1))
    assert len(engine.calls) == 2 and f.is_fitted_ and f.all_args["min_training_data"] == 80


def test_bats_presets(engine, monkeypatch):
    calls = []

    def init_samples(X, pm_context=None, init_perc=0.25, upper_limit=300, lower_limit=10):
        calls.append((len(X), upper_limit, lower_limit))
        return 24, 12, 30, 24

    monkeypatch.setattr(pf.PelMoraUtils, "get_init_samples", init_samples)
    f = PelMoraForecaster(algorithm="bats", target_column_indices=[0]).fit(series(100, 2))
    assert calls == [(100, 200, 8)]
    for key, value in [("samples_per_season", 12), ("initial_training_seasons", 8), ("error_history_length", 2),
                       ("error_horizon_length", 2), ("min_training_data", 30), ("training_sample_size", 30)]:
        assert f.all_args[key] == value
    assert engine.calls[0] == ("bats", {"training_sample_size": 30})


def test_log_transform_switched_off(engine):
    X = series(20, 2)
    X[3, 1] = np.nan
    f = PelMoraForecaster().fit(X)
    assert f.log_transformed is False
    assert f.model[0].updates == list(X[:, 0])


@pytest.mark.filterwarnings("ignore:divide by zero encountered in log1p")
def test_log_transform_off_for_minus_two(engine):
    X = series(20, 1)
    X[4, 0] = -2.0
    f = PelMoraForecaster().fit(X)
    assert f.log_transformed is False and f.model[0].updates[4] == -2.0


# fit takes ln(2 + y) of every target value before it finds one below -2
OFF_THE_LOG_SCALE = pytest.mark.filterwarnings("ignore:invalid value encountered in log1p")


def below_log_range(n=20, cols=1):
    """A table whose first column dips below -2, where ln(2 + y) has no value."""
    X = series(n, cols)
    X[4, 0] = -3.0
    return X


@OFF_THE_LOG_SCALE
@pytest.mark.parametrize("kw", [{}, {"log_transform": True}, {"log_transformed": False, "log_transform": True}])
def test_training_afresh_starts_from_the_callers_log_choice(engine, kw):
    f = PelMoraForecaster(**kw).fit(below_log_range())
    assert f.log_transformed is False  # the flag tells the scale of the models held
    assert f.get_params()["log_transformed"] is kw.get("log_transformed", True)
    assert clone(f).log_transformed is True
    X = series(20, 1)
    f.fit(X, _reset_model=True)
    assert f.log_transformed is True
    np.testing.assert_allclose(f.model[0].updates, np.log(2 + X[:, 0]))
    assert f.model[0].updates == PelMoraForecaster(**kw).fit(X).model[0].updates


@OFF_THE_LOG_SCALE
def test_updating_keeps_the_scale_of_the_held_models(engine):
    f = PelMoraForecaster().fit(below_log_range(30))
    f.fit(series(10, 1))  # the update path: the models move on, on their own scale
    assert f.log_transformed is False and f.model[0].updates[30:] == list(series(10, 1)[:, 0])


def test_set_params_changes_the_log_choice_of_the_next_training(engine):
    f = PelMoraForecaster().fit(series(20, 1))
    assert f.set_params(log_transformed=False) is f
    assert f.log_transformed is True and f.get_params()["log_transformed"] is False
    f.fit(series(20, 1), _reset_model=True)
    assert f.log_transformed is False and f.model[0].updates == list(series(20, 1)[:, 0])
    g = PelMoraForecaster().set_params(log_transform=False)  # no models: the flag follows at once
    assert g.log_transformed is False and g.get_params()["log_transformed"] is True


@OFF_THE_LOG_SCALE
def test_a_forecaster_saved_before_the_log_choice_was_kept_refits_as_it_did(engine):
    state = PelMoraForecaster().fit(below_log_range()).__getstate__()
    del state["_log_transformed_param"]
    old = PelMoraForecaster.__new__(PelMoraForecaster)
    old.__setstate__({**state, "model_dumps": []})
    assert old.get_params()["log_transformed"] is False
    X = series(20, 1)
    old.fit(X, _reset_model=True)
    assert old.log_transformed is False and old.model[0].updates == list(X[:, 0])


def test_fit_failure_message(engine):
    f = PelMoraForecaster(target_column_indices=[7])
    with pytest.raises(Exception) as err:
        f.fit(series(10, 3))
    assert str(err.value) == "Failed to Fit Model.hw"
    assert isinstance(err.value.__context__, IndexError)


def test_failed_instantiation_is_logged(engine, caplog):
    engine.fail = True
    with caplog.at_level(logging.WARNING, logger=pf.logger.name):
        with pytest.raises(Exception, match="Failed to Fit Model."):
            PelMoraForecaster().fit(series(10, 2))
    assert [r.getMessage() for r in caplog.records] == ["Failed to instantiate Model."] * 2


def test_only_time_column_is_fitted(engine):
    f = PelMoraForecaster(ts_icol_loc=[0]).fit(np.arange(10.0).reshape(-1, 1))
    assert f.model == [] and f.is_fitted_


def test_second_fit_updates_copies(engine):
    X = series(40, 2)
    f = PelMoraForecaster(log_transformed=False).fit(X[:30])
    first = f.model
    n_calls = len(engine.calls)
    f.fit(X[30:])
    assert len(engine.calls) == n_calls and f.model is not first
    assert f.model[0].updates == list(X[:, 0]) and first[0].updates == list(X[:30, 0])
    assert f._timestamps == list(range(30)) and not any(e[0] == "reset" for e in engine.log)


def test_second_fit_keeps_models_when_copy_fails(engine, capsys, caplog):
    f = PelMoraForecaster(log_transformed=False).fit(series(20, 1))
    first = f.model
    f.model[0].unpicklable = lambda: None
    with caplog.at_level(logging.WARNING, logger=pf.logger.name):
        f.fit(np.empty((0, 1)))
    assert f.model is first
    assert capsys.readouterr().out == ""
    assert "Model Copy failed" in caplog.text and "previous models are kept" in caplog.text


def test_reset_fit(engine):
    f = PelMoraForecaster().fit(series(20, 2))
    old = f.model
    f.fit(series(20, 2), _reset_model=True)
    assert all(m.resets == 1 for m in old) and len(f.model) == 2 and f.model[0] is not old[0]


def test_fit_fills_older_objects(engine):
    f = PelMoraForecaster(target_column_indices=[0])
    for name in ("n_targets_", "is_exogenous_pipeline_", "feature_column_indices", "difference_all_data"):
        delattr(f, name)
    f.fit(series(20, 2))
    assert f.difference_all_data is False and f.feature_column_indices == [] and f.n_targets_ == 1


def test_fit_debug_prints(engine, capsys):
    PelMoraForecaster(debug=True).fit(series(5, 1), y="why")
    out = capsys.readouterr().out
    assert out.count(" fit \n X==") == 2 and "Y=why" in out and "\n y=why" in out


# ---- multiplicative Holt-Winters -----------------------------------------------

def hw_mult(engine, **kw):
    f = PelMoraForecaster(algorithm="hw", algorithm_type="multiplicative", log_transformed=False,
                          target_column_indices=[0], **kw)
    return f


def test_hw_multiplicative_first_try(engine):
    engine.forecast = lambda t: 10.0
    f = hw_mult(engine).fit(series(100, 1))
    assert len(engine.calls) == 2  # the model of the column, then the first attempt
    assert f.all_args["min_training_data"] == 0.99 and f.is_fitted_
    batch = [e for e in engine.log if e[0] == "update"]
    assert len(batch) == 1 and batch[0][2] == list(range(100))


def test_hw_multiplicative_never_valid(engine, caplog):
    engine.forecast = lambda t: 1e9
    f = hw_mult(engine)
    with caplog.at_level(logging.WARNING, logger=pf.logger.name):
        with pytest.raises(ValueError, match="could not be fitted to target 0 on 100 training rows"):
            f.fit(series(100, 1))
    shares = [c[1]["number_of_samples"] for c in engine.calls[1:]]
    assert shares == [100, 90, 80, 70, 50, 40, 30]
    assert f.all_args["min_training_data"] == 0.3 and not hasattr(f, "is_fitted_")
    assert f.model[0].resets == 1
    assert [r.getMessage() for r in caplog.records] == ["Failed to train/update HW Multiplicative Model."]


def test_hw_multiplicative_smape_exactly_90_is_rejected(engine, monkeypatch):
    results = iter([90.0, 10.0])
    monkeypatch.setattr(pf.PelMoraUtils, "adjusted_smape", lambda t, p: next(results))
    f = hw_mult(engine).fit(series(50, 1))
    assert f.all_args["min_training_data"] == 0.9 and f.is_fitted_


def test_hw_multiplicative_factory_failing(engine, caplog):
    f = hw_mult(engine)
    f._timestamps, f._totalsamples = list(range(10)), 10
    first = FakeModel("hws", {}, engine.log)
    f.model = [first]
    engine.fail = True
    with caplog.at_level(logging.WARNING, logger=pf.logger.name):
        assert f.initialize_hw_multiplicative(0, [np.arange(10.0)]) is None
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs == ["Failed to train/update Model."] * 7 + ["Failed to train/update HW Multiplicative Model."]
    assert first.resets == 1


def test_hw_multiplicative_debug_line(engine, capsys):
    engine.forecast = lambda t: 10.0
    hw_mult(engine, debug=True).fit(series(20, 1))
    assert "Predictions ==  10.0 Last value==" in capsys.readouterr().out


@pytest.mark.parametrize("true, pred, valid", [(0, 0, True), (10, 10.5, True), (1, -1, False)])
def test_is_prediction_valid(true, pred, valid):
    assert PelMoraForecaster().is_prediction_valid(true, pred) is valid


def test_is_prediction_valid_length_mismatch():
    with pytest.raises(TypeError):
        PelMoraForecaster().is_prediction_valid(1, [1, 2])


# ---- fitted-model queries --------------------------------------------------------

def test_queries_follow_the_last_initialised_model():
    f = PelMoraForecaster()
    a, b = FakeModel("a", {}, []), FakeModel("b", {}, [])
    a.updates, b.updates = [1], [1]
    a.last_time_updated, b.last_time_updated, b.average_interval = 120, 99, 3
    f.model = [a, b]
    assert f.get_last_updated() == 99 and f.get_train_size() == 100 and f._totalsamples == 100
    assert f.get_train_interval() == 3
    c = FakeModel("c", {}, [])
    c.updates, c.last_time_updated = [1], 7
    assert f.get_last_updated([c]) == 7
    b.updates = a.updates = []
    f._totalsamples = 42
    assert f.get_last_updated() == -1 and f.get_train_interval() == -1 and f.get_train_size() == 42


@pytest.mark.parametrize("stamps, last, interval", [([10, 20, 35], 35, 15), ([10], 10, -1), ([], -1, -1)])
def test_queries_exogenous(stamps, last, interval):
    f = PelMoraForecaster(algorithm="arimax")
    f._timestamps = stamps
    assert f.get_last_updated() == last and f.get_train_interval() == interval


def test_queries_uppercase_exogenous_asks_models():
    f = PelMoraForecaster(algorithm="ARIMAX")
    f._timestamps = [1, 2]
    assert f.get_last_updated() == -1
    f._timestamps = None
    with pytest.raises(TypeError):
        PelMoraForecaster(algorithm="arimax").get_last_updated()


# ---- forecasting and sliding windows -------------------------------------------

def fitted(engine, n=100, cols=2, **kw):
    kw.setdefault("log_transformed", False)
    return PelMoraForecaster(**kw).fit(series(n, cols))


def test_forecast_after_training(engine):
    f = fitted(engine, prediction_horizon=3)
    out = f.predict()
    assert out.shape == (3, 2)
    np.testing.assert_array_equal(out, [[100, 100], [101, 101], [102, 102]])
    assert len(f.model_update_predict) == 2 and f.model_update_predict[0] is not f.model[0]


def test_forecast_after_history(engine):
    f = fitted(engine, prediction_horizon=2)
    out = f.predict(series(3, 2))
    np.testing.assert_array_equal(out, [[103, 103], [104, 104]])
    assert f.model_update_predict[0].last_time_updated == 102 and f.model[0].last_time_updated == 99


def test_forecast_log_scale(engine):
    engine.forecast = lambda t: np.log(2 + 5.0)
    f = PelMoraForecaster(prediction_horizon=2).fit(series(20, 1))
    np.testing.assert_allclose(f.predict(), [[5.0], [5.0]])
    engine.forecast = lambda t: np.inf
    f = PelMoraForecaster(prediction_horizon=1).fit(series(20, 1))
    np.testing.assert_allclose(f.predict(), [[-1.0]])


@pytest.mark.parametrize("kind", ["forecast", "sliding", "other"])
def test_predict_nan_rejected(engine, kind):
    f = fitted(engine)
    X = series(5, 2)
    X[2, 1] = np.nan
    with pytest.raises(Exception) as err:
        f.predict(X, prediction_type=kind)
    assert str(err.value) == message("VELORATSLIBS0067E")


def test_predict_not_fitted():
    with pytest.raises(Exception) as err:
        PelMoraForecaster().predict()
    assert type(err.value) is Exception and str(err.value) == message("VELORATSLIBS0056E")


@pytest.mark.parametrize("ptype, horizon, method", [
    ("sliding", -1, "predict_sliding_window"), ("SLIDING", 1, "predict_sliding_window"),
    ("sliding", 0, "predict_sliding_window"), ("Sliding", 2, "predict_multi_step_sliding_window"),
    ("forecast", 3, "predict_on_history_single"), ("rolling", 1, "predict_on_history_single"),
])
def test_predict_dispatch(engine, monkeypatch, ptype, horizon, method):
    f = fitted(engine)
    seen = []
    monkeypatch.setattr(PelMoraForecaster, method, lambda self, **kw: seen.append(sorted(kw)) or "done")
    assert f.predict(series(4, 2), prediction_horizon=horizon, prediction_type=ptype) == "done"
    assert seen == [["X", "prediction_horizon", "supporting_features", "ts_col_loc"]]


def record_history_calls(monkeypatch):
    calls = []

    def fake(self, X, prediction_horizon=-1, ts_col_loc=-1, supporting_features=None, ph_offset=-1):
        calls.append((None if X is None else X[0][0], ph_offset))
        return np.zeros((max(prediction_horizon, 1), 2))

    monkeypatch.setattr(PelMoraForecaster, "predict_on_history_single", fake)
    return calls


@pytest.mark.parametrize("exogenous, n, h, expected", [
    (False, 5, 1, [(None, -1), (0, 0), (1, 1), (2, 2), (3, 3)]),
    (True, 5, 1, [(0, 0), (1, 1), (2, 2), (3, 3), (4, 4)]),
    (False, 10, 3, [(None, -1)] + [(i, i) for i in range(7)]),
    (True, 10, 3, [(i, i) for i in range(8)]),
    (False, 2, 3, [(None, -1)]), (True, 2, 3, []), (False, 0, 1, [(None, -1)]), (True, 0, 1, []),
])
def test_sliding_call_counts(engine, monkeypatch, exogenous, n, h, expected):
    f = fitted(engine)
    f.is_exogenous_pipeline_ = exogenous
    calls = record_history_calls(monkeypatch)
    X = np.arange(n * 2, dtype=float).reshape(n, 2) / 2  # row i starts with i
    out = f.predict(X, prediction_horizon=h, prediction_type="sliding")
    assert calls == expected
    assert out.shape == ((len(expected) * h, 2) if expected else (0,))


def test_sliding_one_step_end_to_end(engine):
    f = fitted(engine, n=50, cols=1)
    X = series(6, 1)
    out = f.predict(X, prediction_type="sliding")
    np.testing.assert_array_equal(out[:, 0], [50, 51, 52, 53, 54, 55])
    assert f.model_update_predict[0].updates[-5:] == list(X[:5, 0])


def test_models_copy(engine, capsys, caplog):
    with caplog.at_level(logging.WARNING, logger=pf.logger.name):
        assert PelMoraForecaster().get_models_copy() is None
    assert capsys.readouterr().out == "" and "No model defined" in caplog.text
    f = fitted(engine)
    copies = f.get_models_copy(verbose=True)
    assert len(copies) == 2 and all(c is not m for c, m in zip(copies, f.model))


# ---- prediction on a history -----------------------------------------------------

def test_history_skips_old_rows(engine, capsys):
    f = fitted(engine, n=10, cols=2, target_column_indices=[1])
    f.model_update_predict = f.get_models_copy()
    f.ts_icol_loc = [0]
    f.predict_on_history_single(np.array([[5.0, 1.0], [11.0, 2.0], [12.0, 3.0]]))
    out = capsys.readouterr().out
    assert "Skipping Update model, current timestamp is older than previous one.\n" in out
    assert "Current Timestamp 5.0 Previous Timestamp was  9\n" in out
    assert f.model_update_predict[0].updates[-2:] == [2.0, 3.0]
    assert f.model_update_predict[0].last_time_updated == 12


def test_history_value_columns_in_position_order(engine):
    f = PelMoraForecaster(target_column_indices=[3, 1], log_transformed=False).fit(series(10, 4))
    f.model_update_predict = f.get_models_copy()
    X = np.arange(8.0).reshape(2, 4)
    f.predict_on_history_single(X)
    assert f.model_update_predict[0].updates[-2:] == [1.0, 5.0]
    assert f.model_update_predict[1].updates[-2:] == [3.0, 7.0]


def test_history_errors(engine):
    f = fitted(engine, n=10, cols=3, ts_icol_loc=[0])
    f.model_update_predict = f.get_models_copy()
    with pytest.raises(RuntimeError) as err:
        f.predict_on_history_single(series(2, 3), ts_col_loc=[7])
    assert str(err.value) == message("VELORATSLIBS0005E", "7")
    f.target_column_indices = [1]
    with pytest.raises(RuntimeError) as err:
        f.predict_on_history_single(series(2, 3))
    assert str(err.value) == message("VELORATSLIBS0006E", "1", "2")


@pytest.mark.filterwarnings("ignore:divide by zero encountered in log1p")
def test_history_log_of_minus_two(engine):
    f = PelMoraForecaster().fit(series(10, 1))
    f.model_update_predict = f.get_models_copy()
    with pytest.raises(Warning) as err:
        f.predict_on_history_single(np.array([[-2.0]]))
    assert str(err.value) == message("VELORATSLIBS0007E")
    assert f.model_update_predict[0].last_time_updated == 9


def test_history_time_column_given_in_call_only(engine):
    f = fitted(engine, n=10, cols=1)
    f.model_update_predict = f.get_models_copy()
    out = f.predict_on_history_single(np.array([[20.0, 1.0]]), prediction_horizon=1, ts_col_loc=0)
    assert f.model_update_predict[0].last_time_updated == 20 and out.shape == (1, 1)


def test_refused_row_still_counts(engine, capsys):
    f = fitted(engine, n=10, cols=1)
    f.model_update_predict = f.get_models_copy()

    def refuse(t, v):
        raise ValueError("no")

    f.model_update_predict[0].update_model = refuse
    f.predict_on_history_single(np.array([[1.0], [2.0]]), prediction_horizon=1)
    out = capsys.readouterr().out
    assert out.count("Skipping Update model, current Timestamp") == 2


def test_forecast_only_failure_is_logged(engine, caplog):
    f = fitted(engine, n=10, cols=1, prediction_horizon=3)
    calls = {"n": 0}

    def flaky(t):
        calls["n"] += 1
        if calls["n"] == 2:
            raise ValueError("engine lost")
        return 1.0

    f.model[0].forecast_at = flaky
    with caplog.at_level(logging.WARNING, logger=pf.logger.name):
        out = f.predict_on_history_single(None)
    assert out.shape == (1, 1) and "engine lost" in caplog.text


@pytest.mark.parametrize("h, error", [(0, ValueError), (-2, ValueError), (2.5, TypeError), ("3", TypeError)])
def test_a_horizon_of_no_steps_is_refused(engine, h, error):
    f = fitted(engine, n=10, cols=1)
    for call in (lambda: f.predict_on_history_single(None, prediction_horizon=h),
                 lambda: f.predict_on_history_single(series(2, 1), prediction_horizon=h),
                 lambda: f.predict(prediction_horizon=h)):
        with pytest.raises(error, match="prediction_horizon"):
            call()


def exogenous_fit(engine, **kw):
    X = series(30, 3)
    return PelMoraForecaster(algorithm="arimax", feature_column_indices=[0, 1, 2], target_column_indices=[0],
                             log_transformed=False, prediction_horizon=3, **kw).fit(X), X


def test_exogenous_supporting_features(engine):
    f, _ = exogenous_fit(engine)
    sf = np.arange(10.0).reshape(5, 2)
    f.predict(supporting_features=sf)
    rows = [e[3] for e in engine.log if e[0] == "forecast_ahead"]
    assert rows == [[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]]
    engine.log.clear()
    f.predict(supporting_features=sf[:2])
    assert [e[3] for e in engine.log if e[0] == "forecast_ahead"] == [[0.0, 1.0], [2.0, 3.0], [2.0, 3.0]]


def test_exogenous_history_rows_and_offsets(engine):
    f, X = exogenous_fit(engine)
    hist = series(5, 3)
    f.predict(hist)
    calls = [e for e in engine.log if e[0] == "forecast_ahead"]
    assert [c[2] for c in calls] == [6, 7, 8]
    assert [c[3] for c in calls] == [list(r) for r in hist[2:, 1:]]
    engine.log.clear()
    f.model_update_predict = f.get_models_copy()
    f.predict_on_history_single(hist, ph_offset=2)
    assert [e[2] for e in engine.log if e[0] == "forecast_ahead"] == [3, 4, 5]
    assert not any(e[0] == "update" for e in engine.log)


def test_exogenous_last_values(engine):
    f, X = exogenous_fit(engine)
    f.predict()
    assert {tuple(e[3]) for e in engine.log if e[0] == "forecast_ahead"} == {tuple(X[-1, 1:])}


def test_get_exogenous_matrix():
    f = PelMoraForecaster()
    X = np.arange(12.0).reshape(3, 4)
    assert f._get_exogenous_matrix(X, [], 0) == []
    assert f._get_exogenous_matrix(X, [0, 2], 0) == [[2.0], [6.0], [10.0]]
    f.n_features_ = 2
    assert f._get_exogenous_matrix(X, [3], 0, future_exog=None) == [[0.0, 1.0], [4.0, 5.0], [8.0, 9.0]]
    f.n_features_ = -1
    assert f._get_exogenous_matrix(X, [3], 0, future_exog=True) == []


# ---- persistence ------------------------------------------------------------------

def test_pickle_round_trip(engine):
    f = fitted(engine, n=20, cols=3)
    blob = pickle.dumps(f)
    assert len(f.model_dumps) == 3 and all(isinstance(b, bytes) for b in f.model_dumps)
    # the saved models are restored by an unpickler that admits the engine's models only
    with pytest.raises(pickle.UnpicklingError, match="FakeModel': a saved forecaster holds engine models only"):
        pickle.loads(blob)


def test_pickle_unfitted():
    g = pickle.loads(pickle.dumps(PelMoraForecaster()))
    assert g.model == [] and g.model_dumps == []


def test_restore_older_state():
    g = PelMoraForecaster.__new__(PelMoraForecaster)
    g.__setstate__({"model": ["kept"], "algorithm": "hw"})
    assert g.model == ["kept"] and g.is_exogenous_pipeline_ is False and g.feature_column_indices == []
    assert g.difference_all_data is True and g.diff_eta is True and g.disable_difference is False
    h = PelMoraForecaster.__new__(PelMoraForecaster)
    h.__setstate__({"model_dumps": [], "difference_all_data": False})
    assert h.model == [] and h.difference_all_data is False


def test_a_forecaster_saved_before_its_keywords_were_kept_apart_clones_with_them():
    state = PelMoraForecaster(samples_per_season=12, prediction_horizon=3).__getstate__()
    del state["_engine_kwargs"]
    state["all_args"] = {"samples_per_season": 12, "algorithm": "hw", "algorithm_type": "additive"}
    old = PelMoraForecaster.__new__(PelMoraForecaster)
    old.__setstate__(state)
    assert old.get_params()["samples_per_season"] == 12
    assert clone(old).all_args == {"samples_per_season": 12, "algorithm": "hw", "algorithm_type": "additive"}


# ---- start-up -------------------------------------------------------------------

def test_import_without_engine(fresh_python):
    proc = fresh_python("""
        import sys
        sys.modules["velora_ts_libs.deps.qivo"] = None
        import velora_ts_libs.pelmora.pelmora_forecasters as pf
        f = pf.PelMoraForecaster()
        assert not hasattr(pf, "qivo") and not hasattr(pf, "pm")
        try:
            f._getModel(algorithm="hw")
        except NameError as e:
            print("NameError", e)
    """)
    assert proc.stdout.splitlines() == ["Exception importing qivo", "Exception importing qivo twice",
                                        "NameError name 'qivo' is not defined"]


def test_module_binds_its_names_in_order():
    expected = ["logging", "pickle", "os", "np", "BaseEstimator", "check_array", "check_is_fitted", "PelMoraUtils",
                "imputer_helper", "Messages", "Score", "logger", "qivo", "pm", "EXOGENOUS_MODELS",
                "PelMoraForecaster"]
    names = [n for n in vars(pf) if n in expected]
    assert names == expected
    assert pf.imputer_helper.__name__ == "velora_ts_libs.utils.imputer_helper"
    assert pf.pm.Forecasters.hw == "hw" and pf.qivo.__name__ == "velora_ts_libs.deps.qivo"


def test_estimator_protocol():
    f = PelMoraForecaster(algorithm="arima", prediction_horizon=4, target_column_indices=[0])
    g = clone(f)
    assert g.get_params() == f.get_params() and g is not f
    assert " ".join(repr(f).split()) == "PelMoraForecaster(algorithm='arima', prediction_horizon=4, target_column_indices=[0])"
    assert PelMoraForecaster.__module__ == "velora_ts_libs.pelmora.pelmora_forecasters"


def test_sliding_with_empty_time_column_list(engine):
    f = fitted(engine, n=20, cols=1, ts_icol_loc=[])
    out = f.predict(series(4, 1), prediction_type="sliding")
    np.testing.assert_array_equal(out[:, 0], [20, 21, 22, 23])


# The forecaster end to end with the package's own forecasting engine.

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


@OFF_THE_LOG_SCALE
def test_a_refit_after_a_fit_off_the_log_scale_forecasts_as_a_fresh_forecaster():
    y = seasonal(200, seed=4)
    low = y.copy()
    low[10] = -5.0  # no log scale for this series
    f = PelMoraForecaster(algorithm="hw", prediction_horizon=5).fit(low[:, None])
    assert f.log_transformed is False
    f.fit(y[:, None], _reset_model=True)
    fresh = PelMoraForecaster(algorithm="hw", prediction_horizon=5).fit(y[:, None])
    assert f.log_transformed is True
    np.testing.assert_array_equal(f.predict(), fresh.predict())


@OFF_THE_LOG_SCALE
def test_arima_block_clones_the_callers_log_choice():
    from velora_ts_libs.deps.tarsel_ts.blocks.forecasting.arima import ARIMA
    low = seasonal(80, seed=5)
    low[3] = -5.0
    block = ARIMA(prediction_horizon=2).fit(low[:, None])
    assert block._wrapped_model.log_transformed is False
    twin = clone(block)
    assert twin.get_params()["log_transformed"] is True and twin._wrapped_model.log_transformed is True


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


# ---- the estimator protocol, failures that name their cause, threads ------------------------

def test_a_clone_forecasts_with_the_season_it_was_given():
    y = monthly(60)[:, None]
    f = PelMoraForecaster(prediction_horizon=4, samples_per_season=12)
    expected = f.fit(y).predict()
    np.testing.assert_array_equal(clone(f).fit(y).predict(), expected)
    g = PelMoraForecaster(prediction_horizon=1, samples_per_season=12).set_params(prediction_horizon=4)
    np.testing.assert_array_equal(g.fit(y).predict(), expected)


def _with_gap(y):
    y = y.copy()
    y[20, 0] = np.nan
    return y


@pytest.mark.parametrize("make, X, error, match", [
    (lambda: PelMoraForecaster(algorithm="bats"), _with_gap(monthly(60)[:, None]), ValueError,
     "'bats' model could not be fitted to target 0 on 60 training rows: it holds missing values \\(first at row 20"),
    (lambda: PelMoraForecaster(algorithm="arima"), np.r_[monthly(59), np.inf][:, None], ValueError,
     "target column 0 holds infinite values \\(first at row 59\\)"),
    (lambda: PelMoraForecaster(ts_icol_loc=[0]), np.c_[np.r_[np.arange(59.0), np.nan], monthly(60)], ValueError,
     "time column 0 holds missing"),
    (lambda: PelMoraForecaster(algorithm="arimax", feature_column_indices=[0, 1], target_column_indices=[0]),
     np.c_[monthly(60), _with_gap(monthly(60, seed=2)[:, None])], ValueError, "exogenous column 1 holds missing"),
    (lambda: PelMoraForecaster(algorithm="arima"), np.arange(1.0, 6.0)[:, None], ValueError,
     "arima needs at least 6 training rows, got 5"),
    (lambda: PelMoraForecaster(algorithm="arma"), np.arange(1.0, 6.0)[:, None], ValueError,
     "arma needs at least 6 training rows, got 5"),
    (lambda: PelMoraForecaster(), np.arange(1.0, 5.0)[:, None], ValueError, "hw needs at least 5 training rows, got 4"),
    (lambda: PelMoraForecaster(algorithm="ets"), monthly(60)[:, None], ValueError,
     "algorithm 'ets' is not known. VELORATSLIBS0004E: Unknown forecasting algorithm: use one of hw, arima"),
    (lambda: PelMoraForecaster(algorithm=None), monthly(60)[:, None], TypeError, "algorithm must be a text"),
    (lambda: PelMoraForecaster(prediction_horizon=0), monthly(60)[:, None], ValueError,
     "prediction_horizon must be at least 1 step"),
    (lambda: PelMoraForecaster(prediction_horizon=-5), monthly(60)[:, None], ValueError, "got -5"),
    (lambda: PelMoraForecaster(prediction_horizon=12.5), monthly(60)[:, None], TypeError,
     "prediction_horizon must be an integer, got float"),
])
def test_fit_names_what_it_cannot_fit(make, X, error, match):
    f = make()
    with pytest.raises(error, match=match):
        f.fit(X)
    assert not hasattr(f, "is_fitted_")


@pytest.mark.parametrize("algorithm", ["arima", "arma"])
def test_models_that_take_missing_values_fit_and_forecast_over_a_gap(algorithm):
    f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=3).fit(_with_gap(monthly(60)[:, None]))
    assert f.is_fitted_ and np.isfinite(f.predict()).all()


@pytest.mark.parametrize("algorithm, rows", [("hw", 5), ("arima", 6), ("arma", 6)])
def test_the_fewest_rows_named_are_enough(algorithm, rows):
    rng = np.random.default_rng(11)
    for y in (rng.uniform(1, 100, rows), 100 + rng.normal(0, 3, rows).cumsum()):
        f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=2, samples_per_season=1).fit(y[:, None])
        assert np.isfinite(f.predict()).all()


def test_a_date_column_is_refused_by_name():
    import pandas as pd
    frame = pd.DataFrame({"when": pd.date_range("2020-01-01", periods=60, freq="MS"), "value": monthly(60)})
    with pytest.raises(TypeError, match="column 0 \\('when'\\) has dtype datetime64.*ts_icol_loc"):
        PelMoraForecaster(ts_icol_loc=[0]).fit(frame)
    with pytest.raises(TypeError, match="column 0 has dtype timedelta64"):
        PelMoraForecaster().fit(np.arange(60).astype("m8[s]")[:, None])
    zoned = frame.assign(when=frame["when"].dt.tz_localize("UTC"))
    with pytest.raises(TypeError, match="column 0 \\('when'\\) has dtype datetime64\\[ns, UTC\\]"):
        PelMoraForecaster(ts_icol_loc=[0]).fit(zoned)
    # numbers in a frame still fit, nullable ones included, and predict refuses dates alike
    frame["when"] = pd.array(np.arange(60), dtype="Int64")
    f = PelMoraForecaster(ts_icol_loc=[0], samples_per_season=12).fit(frame)
    assert f.is_fitted_
    with pytest.raises(TypeError, match="column 0 \\('when'\\) has dtype datetime64"):
        f.predict(zoned.tail(3))


def test_predict_before_fit_raises_and_prints_nothing(capsys):
    for call in (lambda f: f.predict(), lambda f: f.predict(monthly(5)[:, None], prediction_type="sliding"),
                 lambda f: f.predict_sliding_window(monthly(5)[:, None])):
        with pytest.raises(Exception) as err:
            call(PelMoraForecaster())
        assert str(err.value) == message("VELORATSLIBS0056E")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("algorithm", ["hw", "arima"])
def test_threads_sharing_a_fitted_forecaster_get_the_serial_forecasts(algorithm):
    from concurrent.futures import ThreadPoolExecutor

    y = seasonal(260, seed=9)
    f = PelMoraForecaster(algorithm=algorithm, samples_per_season=24, prediction_horizon=3).fit(y[:200, None])
    windows = [y[200 + 5 * k:230 + 5 * k, None] for k in range(8)]
    serial = [f.predict_sliding_window(w) for w in windows]
    forecast = f.predict()
    models = pickle.dumps(f.model)
    with ThreadPoolExecutor(8) as pool:
        for _ in range(8):
            got = list(pool.map(f.predict_sliding_window, windows))
            for a, b in zip(got, serial):
                np.testing.assert_array_equal(a, b)
    assert pickle.dumps(f.model) == models
    np.testing.assert_array_equal(f.predict(), forecast)
    # the lock never travels with the forecaster
    assert "_prediction_lock" not in f.__getstate__() and "_prediction_lock" not in clone(f).__dict__
