import inspect
import pickle
from abc import ABCMeta

import numpy as np
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import LinearSVC

import velora_ts_libs.qarn.joint_optimizers.auto.base_auto as base_auto
from velora_ts_libs.qarn.joint_optimizers.auto.base_auto import QARNAuto, QARNAutoPipeline
from velora_ts_libs.utils.messages.messages import Messages

from tests.qarn.joint_optimizers.auto.auto_pipeline_doubles import DemoAutoPipeline

SETTINGS = ["level", "save_prefix", "execution_platform", "cv", "scoring", "stages",
            "execution_time_per_pipeline", "num_options_per_pipeline_for_random_search",
            "num_option_per_pipeline_for_intelligent_search", "total_execution_time", "bayesian_paramgrid",
            "rbopt_paramgrid", "param_grid", "execution_round"]

X = np.random.RandomState(0).rand(10, 2)
y_reg = X @ [1.0, -2.0] + 3.0
y_cls = (np.arange(10) % 2).astype(int)


def test_module_names_and_class_shape():
    names = [n for n in vars(base_auto) if not n.startswith("__")]
    assert names == ["ABC", "abstractmethod", "BaseEstimator", "Messages", "QARNAuto", "QARNAutoPipeline"]
    assert type(QARNAuto) is ABCMeta and type(QARNAutoPipeline) is ABCMeta
    mro = QARNAutoPipeline.__mro__
    assert mro.index(QARNAuto) < mro.index(base_auto.ABC) < mro.index(BaseEstimator)
    assert QARNAuto.__abstractmethods__ == {"fit", "predict"} and "__init__" not in vars(QARNAuto)
    assert QARNAutoPipeline.__abstractmethods__ == {"__init__", "_initialize_default_stages", "fit", "predict"}
    assert QARNAutoPipeline.fit.__qualname__ == "QARNAutoPipeline.fit"
    assert QARNAutoPipeline.__module__ == "velora_ts_libs.qarn.joint_optimizers.auto.base_auto"


@pytest.mark.parametrize("cls", [QARNAuto, QARNAutoPipeline])
def test_abstract_classes_cannot_be_instantiated(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_abstract_bodies_return_none():
    assert QARNAuto.fit(None, X, y_reg, sample_weight=1) is None
    assert QARNAuto.predict(None, X) is None
    assert DemoAutoPipeline()._initialize_default_stages() is None


def test_init_signature():
    params = inspect.signature(QARNAutoPipeline.__init__).parameters
    assert list(params) == ["self", *SETTINGS, "kwarg"]
    assert all(p.default is inspect.Parameter.empty for p in params.values())
    assert params["kwarg"].kind is inspect.Parameter.VAR_KEYWORD


def test_constructor_attributes_in_order():
    values = {name: object() for name in SETTINGS}
    obj = DemoAutoPipeline(**values)
    attrs = list(vars(obj))
    expected_order = ["level", "save_prefix", "execution_platform", "cv", "scoring", "stages",
                      "execution_time_per_pipeline", "num_options_per_pipeline_for_random_search",
                      "num_option_per_pipeline_for_intelligent_search", "total_execution_time",
                      "bayesian_paramgrid", "rbopt_paramgrid", "execution_round", "_top_k_bottom_nodes",
                      "_top_k_paths", "best_score_so_far", "explored_estimator", "explored_score",
                      "csv_filename", "dill_filename", "estimator_id", "best_path_info",
                      "number_of_combinations", "param_grid"]
    assert attrs == expected_order
    for name in SETTINGS:
        assert getattr(obj, name) is values[name]
    assert (obj._top_k_bottom_nodes, obj._top_k_paths, obj.best_score_so_far) == (3, 3, None)
    assert (obj.explored_estimator, obj.explored_score) == ([], [])
    assert (obj.csv_filename, obj.dill_filename, obj.estimator_id) == ("", "", 1)
    assert (obj.best_path_info, obj.number_of_combinations) == (None, 0)
    assert not hasattr(obj, "best_estimator_so_far")
    other = DemoAutoPipeline()
    assert other.explored_estimator is not obj.explored_estimator
    assert other.explored_score is not obj.explored_score


@pytest.mark.parametrize("platform, stored", [
    ("spark", "spark_node_random_search"), ("celery", "celery_node_random_search"),
    (None, "spark_node_random_search"), ("Spark", "Spark"), ("CELERY", "CELERY"), ("local", "local"),
    ("spark_node_random_search", "spark_node_random_search"), (7, 7),
])
def test_execution_platform_widening(platform, stored):
    obj = DemoAutoPipeline(execution_platform=platform, best_estimator_so_far=None)
    assert obj.execution_platform == stored and type(obj.execution_platform) is type(stored)
    assert obj.get_params()["execution_platform"] == stored
    rebuilt = DemoAutoPipeline(**obj.get_params(deep=False))
    assert rebuilt.execution_platform == stored


def test_non_string_platform_kept_as_given():
    platform = ["spark"]
    assert DemoAutoPipeline(execution_platform=platform).execution_platform is platform


def test_keyword_hand_over():
    est = LinearRegression()
    assert DemoAutoPipeline(best_estimator_so_far=est).best_estimator_so_far is est
    obj = DemoAutoPipeline(unknown_setting=5)
    assert not hasattr(obj, "unknown_setting") and not hasattr(obj, "best_estimator_so_far")
    none_obj = DemoAutoPipeline(best_estimator_so_far=None)
    assert none_obj.best_estimator_so_far is None
    with pytest.raises(Exception) as info:
        none_obj.fit(X, y_reg)
    assert str(info.value) == Messages.get_message(message_id="VELORATSLIBS0016E")
    assert none_obj.predict(X) is None and none_obj.predict_proba(X) is None


def test_missing_constructor_arguments():
    class Partial(QARNAutoPipeline):
        def __init__(self):
            super().__init__(1, 2, 3)
        _initialize_default_stages = fit = predict = lambda *a: None

    with pytest.raises(TypeError):
        Partial()


def test_sklearn_str_repr():
    pipe = Pipeline([("scale step", StandardScaler()), ("lr", LinearRegression(fit_intercept=False))])
    text = DemoAutoPipeline()._get_sklearn_str_repr(pipe)
    assert text == "[('scalestep',StandardScaler()),('lr',LinearRegression(fit_intercept=False)),]"

    long = LogisticRegression(C=0.5, class_weight="balanced", max_iter=1000, solver="liblinear", tol=0.001,
                              random_state=3)
    assert "\n" in str(("clf", long))
    assert DemoAutoPipeline()._get_sklearn_str_repr(Pipeline([("clf", long)])) == (
        "[('clf',LogisticRegression(C=0.5,class_weight='balanced',max_iter=1000,random_state=3,"
        "solver='liblinear',tol=0.001)),]")

    class Steps:
        steps = []

    assert DemoAutoPipeline()._get_sklearn_str_repr(Steps()) == "[]"

    class Multiline:
        steps = [("a\nb", "x y")]

    assert QARNAutoPipeline._get_sklearn_str_repr(None, Multiline()) == "[('a\\nb','xy'),]"
    with pytest.raises(TypeError):
        DemoAutoPipeline()._get_sklearn_str_repr(pipe, 1)


def test_fit_and_predict_through_best_estimator():
    obj = DemoAutoPipeline(best_estimator_so_far=LinearRegression())
    assert obj.fit(X, y_reg) is obj
    np.testing.assert_allclose(obj.predict(X), y_reg)
    with pytest.raises(TypeError):
        obj.fit(X)
    with pytest.raises(TypeError):
        obj.predict(X, 1)


def test_missing_best_estimator_is_attribute_error():
    obj = DemoAutoPipeline()
    for call in (lambda: obj.fit(X, y_reg), lambda: obj.predict(X), lambda: obj.predict_proba(X),
                 obj.get_params, lambda: repr(obj)):
        with pytest.raises(AttributeError, match="best_estimator_so_far"):
            call()


def test_false_best_estimator_fit_error_leaves_object_unchanged():
    obj = DemoAutoPipeline(best_estimator_so_far=0)
    before = dict(vars(obj))
    with pytest.raises(Exception, match=Messages.get_message(message_id="VELORATSLIBS0016E")):
        obj.fit(X, y_reg)
    assert vars(obj) == before


class ListedOnly:
    """Lists predict_proba without having it: the listing decides."""

    def __dir__(self):
        return ["predict_proba"]


class DecisionOnly:
    def decision_function(self, X):
        return np.full(len(X), 0.5)


def test_predict_proba_chain():
    proba = DemoAutoPipeline(best_estimator_so_far=LogisticRegression()).fit(X, y_cls)
    np.testing.assert_allclose(proba.predict_proba(X), proba.best_estimator_so_far.predict_proba(X))
    svc = DemoAutoPipeline(best_estimator_so_far=LinearSVC()).fit(X, y_cls)
    np.testing.assert_allclose(svc.predict_proba(X), svc.best_estimator_so_far.decision_function(X))
    np.testing.assert_allclose(DemoAutoPipeline(best_estimator_so_far=DecisionOnly()).predict_proba(X), 0.5)
    with pytest.raises(AttributeError):
        DemoAutoPipeline(best_estimator_so_far=ListedOnly()).predict_proba(X)
    reg = DemoAutoPipeline(best_estimator_so_far=LinearRegression()).fit(X, y_reg)
    with pytest.raises(Exception) as info:
        reg.predict_proba(X)
    assert type(info.value) is Exception
    assert str(info.value) == Messages.get_message(message_id="VELORATSLIBS0017E")


def test_get_params_clone_set_params_repr():
    est = LinearRegression(fit_intercept=False)
    obj = DemoAutoPipeline(level=4, execution_platform="celery", best_estimator_so_far=est)
    shallow = obj.get_params(deep=False)
    assert set(shallow) == set(SETTINGS) | {"best_estimator_so_far"}
    assert shallow["best_estimator_so_far"] is est
    assert obj.get_params(deep=True)["best_estimator_so_far"] is est
    copy = clone(obj)
    assert copy.best_estimator_so_far is not est
    assert copy.best_estimator_so_far.get_params() == est.get_params()
    assert copy.execution_platform == "celery_node_random_search" and copy.level == 4
    other = LinearRegression()
    assert obj.set_params(best_estimator_so_far=other, level=9) is obj
    assert obj.best_estimator_so_far is other and obj.level == 9
    text = repr(obj)
    assert text.startswith("DemoAutoPipeline(") and "best_estimator_so_far=LinearRegression()" in text


def test_pickle_in_fresh_process(fresh_python, tmp_path):
    obj = DemoAutoPipeline(best_estimator_so_far=LinearRegression()).fit(X, y_reg)
    path = tmp_path / "auto.pkl"
    path.write_bytes(pickle.dumps((obj, QARNAuto, QARNAutoPipeline.predict_proba)))
    proc = fresh_python(f"""
        import pickle, numpy as np
        obj, cls, method = pickle.loads(open({str(path)!r}, "rb").read())
        print(type(obj).__name__, cls.__qualname__, method.__qualname__, obj.execution_platform)
        print(np.round(obj.predict(np.array([[1.0, 1.0]])), 6).tolist())
    """)
    assert proc.stdout.split("\n")[:2] == [
        "DemoAutoPipeline QARNAuto QARNAutoPipeline.predict_proba spark_node_random_search", "[2.0]"]
