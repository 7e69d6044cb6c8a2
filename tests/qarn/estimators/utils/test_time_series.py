import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.linear_model import LinearRegression

import velora_ts_libs.qarn.estimators.utils.time_series as ts
from velora_ts_libs.qarn.joint_optimizers.utils import regression_dag


def test_module_binds_its_names_in_order():
    names = list(vars(ts))
    expected = ["f_regression", "mutual_info_regression", "cross_val_score", "RandomForestRegressor",
                "Parallel", "delayed", "cpu_count", "fft", "signal", "arange", "column_or_1d",
                "mean_absolute_error", "r2_score", "mean_squared_error", "AutoRegression", "EnsembleRegressor",
                "xgb_dag", "lgbm_dag", "tiny_reg_dag", "flat_reg_dag", "multi_output_flat_dag",
                "multi_output_tiny_dag", "optimised_multi_output_flat_dag", "regression_chain_flat_dag",
                "regression_chain_tiny_dag", "mimo_flat_dag", "complete_mino_flat_dag", "xgboost_multi_dag",
                "lgbm_multi_dag", "BaseEstimator", "Messages", "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR",
                "check_object_is_estimator", "get_optimized_n_jobs", "prepare_regressor", "get_max_lookback"]
    assert [n for n in names if n in expected] == expected
    assert ts.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR == [BaseEstimator]


@pytest.mark.parametrize("value, expected", [
    ([], -1), ([3, 7, 2], 7), ([-4, -2], -1), ([3, [0, 4]], 5), ([[0, 1, 2]], 3), ([[5]], 6),
    ([2, [1]], 2), ([2.5, 1], 2.5),
])
def test_get_max_lookback(value, expected):
    result = ts.get_max_lookback(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [12, (3, 5), np.array([1, 2]), None])
def test_get_max_lookback_returns_non_lists_unchanged(value):
    assert ts.get_max_lookback(value) is value


def test_get_max_lookback_leaves_the_list_alone():
    spec = [3, [0, 4]]
    ts.get_max_lookback(spec)
    assert spec == [3, [0, 4]]


@pytest.mark.parametrize("value, error", [([[]], ValueError), ([3, None], TypeError), ([(0, 4)], TypeError)])
def test_get_max_lookback_errors(value, error):
    with pytest.raises(error):
        ts.get_max_lookback(value)


@pytest.mark.parametrize("args, expected", [
    ((), 1), ((-1, 4), 4), ((-1, 20), 7), ((3, 10), 3), ((10, 3), 3), ((4, 4), 4), ((0, 5), 1),
    ((-3, 5), 1), ((2, 0), 0), ((-1.0, 20), 7),
])
def test_get_optimized_n_jobs_on_eight_processors(monkeypatch, args, expected):
    monkeypatch.setattr(ts, "cpu_count", lambda: 8)
    assert ts.get_optimized_n_jobs(*args) == expected


def test_get_optimized_n_jobs_details(monkeypatch):
    monkeypatch.setattr(ts, "cpu_count", lambda: 1)
    assert ts.get_optimized_n_jobs(-1, 4) == 1
    outputs = 10 ** 20
    assert ts.get_optimized_n_jobs(outputs, outputs) is outputs  # equal: the no_outputs object
    with pytest.raises(TypeError):
        ts.get_optimized_n_jobs("2", 3)


def test_check_object_is_estimator(monkeypatch):
    class FitPredict:
        def fit(self):
            pass

        def predict(self):
            pass

    assert ts.check_object_is_estimator(LinearRegression())
    assert not ts.check_object_is_estimator(BaseEstimator)
    assert not ts.check_object_is_estimator(None)
    assert not ts.check_object_is_estimator(FitPredict())
    monkeypatch.setattr(ts, "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR", ts.MODEL_TYPES_SUPPORTED_AS_ESTIMATOR + [FitPredict])
    assert ts.check_object_is_estimator(FitPredict())
    monkeypatch.setattr(ts, "MODEL_TYPES_SUPPORTED_AS_ESTIMATOR", [3])
    with pytest.raises(TypeError):
        ts.check_object_is_estimator(1)


class Recorder:
    """Stands in for the regressor classes and the stage-graph builders."""

    def __init__(self, label, log):
        self.label, self.log = label, log

    def __call__(self, *args, **kwargs):
        self.log.append((self.label, args, kwargs))
        return (self.label, args, kwargs)


@pytest.fixture
def recorded(monkeypatch):
    log = []
    monkeypatch.setattr(ts, "AutoRegression", Recorder("AutoRegression", log))
    monkeypatch.setattr(ts, "EnsembleRegressor", Recorder("EnsembleRegressor", log))
    for builder in ["get_flat_dag", "get_multi_output_tiny_dag", "get_multi_output_flat_dag",
                    "get_optimised_multi_output_flat_dag", "get_xgboost_multi_dag", "get_lgbm_multi_dag"]:
        monkeypatch.setattr(regression_dag, builder, Recorder(builder, log))
    return log


BASE = {"total_execution_time": 60, "execution_time_per_pipeline": 5,
        "execution_platform": "spark_node_random_search"}
ENSEMBLE = {"n_leaders_for_ensemble": 1, "n_estimators_for_pred_interval": 5,
            "max_samples_for_pred_interval": 1.0, "ensemble_type": "voting"}


def test_prepare_regressor_default_and_tiny(recorded):
    r_type = "AutoRegressor"
    name, obj = ts.prepare_regressor("default", 60, 5, r_type, n_leaders_for_ensemble=9, ensemble_type="x")
    assert name is r_type
    assert recorded == [("AutoRegression", (), BASE)]
    assert list(recorded[0][2]) == list(BASE)
    recorded.clear()
    ts.prepare_regressor("tiny", 60, 5, "AutoEnsemble")
    ts.prepare_regressor("tiny", 60, 5, "AutoEnsemble", n_jobs=0)
    (_, _, first), (_, _, second) = recorded
    assert first == {"stages": ts.tiny_reg_dag, **BASE, **ENSEMBLE}
    assert list(first) == ["stages", *BASE, *ENSEMBLE]
    assert first["stages"] is ts.tiny_reg_dag and second["stages"] is ts.tiny_reg_dag
    assert type(first["max_samples_for_pred_interval"]) is float


@pytest.mark.parametrize("granularity, n_jobs, builder_call", [
    ("multioutput_flat", 0, ("get_multi_output_flat_dag", (1,))),
    ("multi_xgboost", -1, ("get_xgboost_multi_dag", (-1,))),
    ("multi_lgbm", 4, ("get_lgbm_multi_dag", (4,))),
    ("multioutput_tiny", -3, ("get_multi_output_tiny_dag", (-3,))),
    ("optimised_multioutput_flat", 0.0, ("get_optimised_multi_output_flat_dag", (1,))),
    ("flat", 4, ("get_flat_dag", ())),
])
def test_prepare_regressor_builders(recorded, granularity, n_jobs, builder_call):
    ts.prepare_regressor(granularity, 60, 5, "AutoRegressor", n_jobs=n_jobs)
    (builder, args, kwargs), (cls, cls_args, cls_kwargs) = recorded
    assert (builder, args, kwargs) == (*builder_call, {})
    assert cls == "AutoRegression" and cls_args == ()
    assert cls_kwargs == {"stages": (builder, args, {}), **BASE}


@pytest.mark.parametrize("granularity, constant", [
    ("tiny", "tiny_reg_dag"), ("regression_chain_flat", "regression_chain_flat_dag"),
    ("regression_chain_tiny", "regression_chain_tiny_dag"), ("MIMO_flat", "mimo_flat_dag"),
    ("MINO_complete_flat", "complete_mino_flat_dag"), ("xgboost", "xgb_dag"), ("lgbm", "lgbm_dag"),
])
def test_prepare_regressor_constants(recorded, granularity, constant):
    ts.prepare_regressor(granularity, 60, 5, "AutoRegressor", n_jobs=0)
    assert recorded == [("AutoRegression", (), {"stages": getattr(ts, constant), **BASE})]
    assert recorded[0][2]["stages"] is getattr(ts, constant)


@pytest.mark.parametrize("granularity, r_type, message_id, value", [
    ("Tiny", "AutoRegressor", "VELORATSLIBS0037E", None),
    ("FLAT", "AutoEnsemble", "VELORATSLIBS0037E", None),
    ("mimo_flat", "AutoRegressor", "VELORATSLIBS0037E", None),
    (None, "AutoRegressor", "VELORATSLIBS0037E", None),
    ("tiny", "AutoRegression", "VELORATSLIBS0036E", "AutoRegression"),
    ("unknown", "Unknown", "VELORATSLIBS0036E", "Unknown"),  # kind checked first
])
def test_prepare_regressor_errors(recorded, monkeypatch, granularity, r_type, message_id, value):
    calls = []

    class FakeMessages:
        @staticmethod
        def get_message(*args, message_id):
            calls.append((args, message_id))
            return f"text {message_id}"

    monkeypatch.setattr(ts, "Messages", FakeMessages)
    with pytest.raises(Exception) as info:
        ts.prepare_regressor(granularity, 60, 5, r_type)
    assert type(info.value) is Exception
    assert info.value.args == (f"text {message_id}",)
    assert calls == [((value,) if value else (), message_id)]
    assert recorded == []


def test_prepare_regressor_unhashable_kind_and_arity():
    with pytest.raises(TypeError):
        ts.prepare_regressor("tiny", 60, 5, ["AutoRegressor"])
    with pytest.raises(TypeError):
        ts.prepare_regressor("tiny", 60, 5)
    with pytest.raises(TypeError):
        ts.prepare_regressor(*range(11))


@pytest.mark.parametrize("granularity, r_type", [("default", "AutoRegressor"), ("tiny", "AutoEnsemble"),
                                                 ("multioutput_tiny", "AutoRegressor")])
def test_prepared_regressor_fits_and_predicts(granularity, r_type):
    rng = np.random.RandomState(1)
    X = rng.randn(50, 4)
    y = X @ np.array([1.0, 0.5, -1.0, 2.0])
    if granularity.startswith("multi"):
        y = np.column_stack([y, -y])
    _, regressor = ts.prepare_regressor(granularity, 1, 1, r_type)
    regressor.fit(X, y)
    assert regressor.predict(X).shape == y.shape
    assert regressor.score(X, y) > 0.9
