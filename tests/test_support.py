"""The class shell and module start-up, shown on real modules of the package."""
import ctypes
import importlib.machinery
import importlib.util
import inspect
import pickle
import types

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

import velora_ts_libs.qarn.estimators.utils.time_series as ts
from velora_ts_libs.qarn.estimators.regression.auto_ensemble_regressor import EnsembleRegressor
from velora_ts_libs.qarn.joint_optimizers.auto.auto_regression import AutoRegression
from velora_ts_libs.qarn.joint_optimizers.utils import regression_dag
from velora_ts_libs.utils.messages.messages import Messages

FOUNDATION_MODULES = [
    "velora_ts_libs.utils.messages.messages",
    "velora_ts_libs.qarn.transformers.feature_engineering.base",
    "velora_ts_libs.qarn.joint_optimizers.utils.regression_dag",
    "velora_ts_libs.qarn.joint_optimizers.auto.auto_regression",
    "velora_ts_libs.qarn.estimators.regression.auto_ensemble_regressor",
    "velora_ts_libs.qarn.estimators.utils.time_series",
]


# The class shell is shown on the search in this process; the engines have their own tests.
LOCAL = {"execution_platform": "single_node_complete_search"}


def small_problem(n=40, seed=0):
    rng = np.random.RandomState(seed)
    X = rng.randn(n, 3)
    return X, X @ np.array([1.0, -2.0, 0.5]) + 0.3


def linear_only():
    from sklearn.linear_model import LinearRegression, Ridge
    return [[("noop", "passthrough")], [("linearregression", LinearRegression()), ("ridge", Ridge())]]


@pytest.mark.parametrize("name", FOUNDATION_MODULES)
def test_modules_are_compiled_and_import_fresh(name, fresh_python):
    out = fresh_python(f"import {name} as m, sys; print(m.__file__); print(sys.modules[{name!r}] is m)")
    path, same = out.stdout.split()
    assert any(path.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert same == "True"


def test_signatures_carry_the_real_defaults():
    sig = inspect.signature(EnsembleRegressor)
    assert list(sig.parameters)[:4] == ["stages", "total_execution_time", "execution_time_per_pipeline",
                                        "execution_platform"]
    default = sig.parameters["max_samples_for_pred_interval"].default
    assert default == 1.0 and type(default) is float
    assert sig.parameters["stages"].default is None
    fit = inspect.signature(AutoRegression.fit)
    assert str(fit) == "(self, X, y=None)"
    assert str(inspect.signature(AutoRegression(stages=None).fit)) == "(X, y=None)"
    get_message = inspect.signature(Messages.get_message)
    assert [p.kind for p in get_message.parameters.values()] == [inspect.Parameter.VAR_POSITIONAL,
                                                                 inspect.Parameter.KEYWORD_ONLY]


def test_function_metadata():
    assert AutoRegression.fit.__qualname__ == "AutoRegression.fit"
    assert AutoRegression.fit.__name__ == "fit"
    assert AutoRegression.fit.__module__ == "velora_ts_libs.qarn.joint_optimizers.auto.auto_regression"
    assert AutoRegression.__module__ == AutoRegression.fit.__module__
    assert ts.get_max_lookback.__doc__ == "function to return max window"
    assert ts.get_max_lookback.__qualname__ == "get_max_lookback"
    assert pickle.loads(pickle.dumps(ts.get_max_lookback)) is ts.get_max_lookback
    assert pickle.loads(pickle.dumps(AutoRegression.fit)) is AutoRegression.fit


@pytest.mark.parametrize("call, message", [
    (lambda: ts.get_max_lookback(), "missing 1 required positional argument: 'lookback_win'"),
    (lambda: ts.get_max_lookback(1, 2), "takes 1 positional argument but 2 were given"),
    (lambda: ts.get_max_lookback(window=1), "unexpected keyword argument 'window'"),
    (lambda: ts.get_optimized_n_jobs(1, n_jobs=2), "multiple values for argument 'n_jobs'"),
])
def test_argument_binding_errors(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_estimator_protocol_of_a_cpp_estimator():
    est = EnsembleRegressor(stages=linear_only(), n_leaders_for_ensemble=2, ensemble_type="stacked")
    params = est.get_params(deep=False)
    assert params["n_leaders_for_ensemble"] == 2 and params["ensemble_type"] == "stacked"
    twin = clone(est)
    assert twin is not est and twin.get_params(deep=False).keys() == params.keys()
    twin.set_params(n_leaders_for_ensemble=3)
    assert twin.n_leaders_for_ensemble == 3 and est.n_leaders_for_ensemble == 2
    assert repr(EnsembleRegressor(ensemble_type="stacked")) == "EnsembleRegressor(ensemble_type='stacked')"


def test_pipeline_and_grid_search():
    X, y = small_problem()
    pipe = Pipeline([("scale", StandardScaler()), ("auto", AutoRegression(stages=linear_only(), **LOCAL))])
    search = GridSearchCV(pipe, {"auto__total_execution_time": [1, 2]}, cv=2).fit(X, y)
    assert search.best_estimator_.named_steps["auto"].best_estimator_ is not None
    np.testing.assert_allclose(search.predict(X[:3]), y[:3], atol=1e-6)


def test_pickle_round_trip_in_a_fresh_process(tmp_path, fresh_python):
    X, y = small_problem()
    est = EnsembleRegressor(stages=linear_only(), n_leaders_for_ensemble=2, **LOCAL).fit(X, y)
    path = tmp_path / "est.pkl"
    path.write_bytes(pickle.dumps(est))
    np.save(tmp_path / "X.npy", X)
    out = fresh_python(f"""
        import pickle, numpy as np
        est = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(est).__module__, type(est).__qualname__)
        np.save({str(tmp_path / "p.npy")!r}, est.predict(np.load({str(tmp_path / "X.npy")!r})))
    """)
    assert out.stdout.split() == ["velora_ts_libs.qarn.estimators.regression.auto_ensemble_regressor",
                                  "EnsembleRegressor"]
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy"), est.predict(X))


def test_python_subclass_overrides_and_calls_super():
    calls = []

    class Recording(AutoRegression):
        def fit(self, X, y=None):
            calls.append(len(X))
            return super().fit(X, y)

    X, y = small_problem()
    est = Recording(stages=linear_only(), **LOCAL).fit(X, y)
    assert calls == [len(X)]
    assert isinstance(est.best_estimator_, Pipeline)
    assert type(clone(est)) is Recording and clone(est).get_params(deep=False).keys() == est.get_params(deep=False).keys()
    # the C++ subclass reaches the C++ base through super() as well
    assert EnsembleRegressor.__mro__[1] is AutoRegression


def test_methods_see_module_globals_at_call_time(monkeypatch):
    monkeypatch.setattr(ts, "cpu_count", lambda: 3)
    assert ts.get_optimized_n_jobs(-1, 20) == 2
    monkeypatch.delattr(ts, "cpu_count")
    with pytest.raises(NameError, match="name 'cpu_count' is not defined"):
        ts.get_optimized_n_jobs(-1, 20)


def test_only_exceptions_are_caught(caplog):
    class Fails(BaseEstimator):
        def __init__(self, error=None):
            self.error = error

        def fit(self, X, y):
            raise self.error

        def predict(self, X):
            return np.zeros(len(X))

    X, y = small_problem()
    from sklearn.linear_model import LinearRegression
    stages = [[("fails", Fails(ValueError("bad"))), ("linearregression", LinearRegression())]]
    est = AutoRegression(stages=stages, **LOCAL).fit(X, y)
    assert [names for names, _ in est.path_scores_] == [("linearregression",)]
    assert "failed" in caplog.text
    with pytest.raises(KeyboardInterrupt):
        AutoRegression(stages=[[("fails", Fails(KeyboardInterrupt()))]], **LOCAL).fit(X, y)


def test_second_exec_on_another_module_object_is_refused():
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(ts)
    assert api.PyModule_ExecDef(ts, definition) == 0  # the same object again: nothing happens
    other = types.ModuleType(ts.__name__)
    with pytest.raises(ImportError, match=r"^Module 'time_series' has already been imported\. "
                                          r"Re-initialisation is not supported\.$"):
        api.PyModule_ExecDef(other, definition)
    spec = importlib.util.find_spec(ts.__name__)
    assert importlib.util.module_from_spec(spec) is ts


def test_second_interpreter_is_refused(fresh_python):
    out = fresh_python("""
        import _xxsubinterpreters as interpreters
        import velora_ts_libs.utils.messages.messages
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import velora_ts_libs.utils.messages.messages")
        except Exception as e:
            print(e)
    """)
    assert ("Interpreter change detected - this module can only be loaded into one interpreter per "
            "process.") in out.stdout


def test_version_mismatch_warns(fresh_python):
    out = fresh_python("""
        import sys, warnings
        real = sys.version_info
        sys.version_info = (real[0], real[1] + 1, 0)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import velora_ts_libs.utils.messages.messages
        sys.version_info = real
        for w in caught:
            print(w.category.__name__, w.message)
    """)
    assert (f"RuntimeWarning compiletime version 3.{__import__('sys').version_info[1]} of module "
            f"'velora_ts_libs.utils.messages.messages' does not match runtime version") in out.stdout


def test_failing_module_body_stops_the_import_and_can_be_retried(fresh_python):
    out = fresh_python("""
        import sys, traceback, types
        fake = types.ModuleType("velora_ts_libs.utils.messages.messages")
        sys.modules[fake.__name__] = fake          # a catalogue without Messages
        try:
            import velora_ts_libs.qarn.estimators.utils.time_series
        except ImportError as e:
            print("ERROR", e)
            print("".join(traceback.format_tb(e.__traceback__)))
        print("LOADED", "velora_ts_libs.qarn.estimators.utils.time_series" in sys.modules)
        del sys.modules[fake.__name__]
        import velora_ts_libs.qarn.estimators.utils.time_series as ts
        print("RETRY", ts.get_max_lookback([1, [0, 4]]))
    """)
    assert "ERROR cannot import name 'Messages'" in out.stdout
    assert "in init velora_ts_libs.qarn.estimators.utils.time_series" in out.stdout
    assert "LOADED False" in out.stdout
    assert "RETRY 5" in out.stdout


def test_shared_defaults_are_one_object():
    a = inspect.signature(EnsembleRegressor).parameters["ensemble_type"].default
    b = inspect.signature(EnsembleRegressor).parameters["ensemble_type"].default
    assert a is b
    assert EnsembleRegressor.__init__.__defaults__[-1] == "voting"
