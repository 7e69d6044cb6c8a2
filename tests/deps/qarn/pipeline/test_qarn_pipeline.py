import copy
import logging
import os
import pickle
import queue
import re
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pandas as pd
import pytest
from tests.deps.qarn.pipeline.conftest import BACK_ENDS
from tests.deps.qarn.pipeline.process_probes import session_of
from tests.deps.qarn.pipeline.search_probes import Loud, Majority, Quiet, WithBaseLearner
from tests.layout.ctable import read_rows
from tests.layout.modules import ROOT
from sklearn.base import clone
from sklearn.datasets import load_iris, make_classification
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module
from velora_ts_libs.deps.qarn.pipeline.qarn_param_grid import QARNParamGrid
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.deps.qarn.utils import pipeline_utils

LOGGER = "velora_ts_libs.deps.qarn.pipeline.qarn_pipeline"

ATTRIBUTES = [
    "number_of_combinations", "pipeline_id", "cv", "groups", "best_score", "best_estimator", "scoring",
    "best_estimators", "best_scores", "best_scores_std", "best_fit_time", "best_score_time",
    "execution_time_for_best_estimators", "activations", "time_column", "id_column", "label_column",
    "label_prefix", "param_grid", "_cross_val_score", "_pipeline_type", "_pipeline_init_param", "graphtype",
    "_qarngraph", "_evn_config", "single_node_n_jobs", "_execution_states", "_current_execution_state"]


@pytest.fixture(scope="module")
def iris():
    return load_iris(return_X_y=True)


def two_path_pipeline(**kw):
    p = QARNPipeline(**kw)
    p.set_stages([[("pca", PCA(n_components=2))], [("lr", LogisticRegression(max_iter=500)), ("svc", SVC())]])
    return p


def four_values(scores):
    return [Pipeline([("m", Majority())]) for _ in scores], list(scores), len(scores), [0.0] * len(scores)


# ---- the object and its configuration ---------------------------------------------------

def test_new_pipeline_state_and_attributes():
    p, q = QARNPipeline(), QARNPipeline()
    assert list(vars(p)) == ATTRIBUTES
    assert p._is_execution_finished == "not started" and p.cv == 3 and p.number_of_combinations == 0
    assert p._pipeline_type is Pipeline and p._pipeline_init_param == {} and p._evn_config == {}
    assert p._pipeline_init_param is not q._pipeline_init_param and p._evn_config is not q._evn_config
    assert p.graphtype == q.graphtype == pipeline_utils.GraphType.Default.value
    assert p.get_params() == {"graphtype": 1} and QARNPipeline.SOURCE_NODE_LABEL == "Start"
    assert isinstance(p.param_grid, QARNParamGrid) and p.param_grid is not q.param_grid
    assert p.pipeline_id != q.pipeline_id
    assert clone(QARNPipeline(graphtype=2)).graphtype == 2


@pytest.mark.parametrize("name", ["paths", "stages", "qarngraph", "_is_execution_finished"])
def test_read_only_properties(name):
    with pytest.raises(AttributeError):
        setattr(QARNPipeline(), name, [])


def test_setters_store_what_they_are_given():
    p = QARNPipeline()
    p.add_input_meta_data(time_column="t", id_column="i")
    p.add_input_meta_data(label_column="y")
    assert (p.time_column, p.id_column, p.label_column, p.label_prefix) == (None, None, "y", None)
    cfg, init, groups = {"TUNING_PARAM": {}}, {"verbose": False}, [1, 2]
    p.set_environment_config(cfg)
    p.set_pipeline_init_param_for_path(init)
    p.set_groups(groups)
    assert p._evn_config is cfg and p._pipeline_init_param is init and p.groups is groups
    e = Pipeline([("svc", SVC())])
    p.best_score = 0.5
    p.set_best_estimator(e)
    assert p.get_best_estimator() is e and p.best_score is None
    assert p.qarngraph is p._qarngraph and p.paths is p._qarngraph.paths


def test_create_graph_warns_every_time():
    p = two_path_pipeline()
    for _ in range(2):
        with pytest.warns(DeprecationWarning, match=r"create_graph\(\) method is deprecated"):
            image = p.create_graph()
        assert getattr(image, "source", image).startswith("digraph")


def test_pickles_and_subclasses(iris):
    X, y = iris

    class Dropper(QARNPipeline):
        def _specialdatatransforms(self, X, y):
            return X[:, :2], y

    p = Dropper()
    p.set_stages([[("lr", LogisticRegression(max_iter=500))]])
    p.execute(X, y, n_jobs=1)
    assert p.best_estimator.n_features_in_ == 2 and str(p).startswith("Dropper(Pipeline Id=")
    q = pickle.loads(pickle.dumps(two_path_pipeline()))
    assert [[n for n, _ in path] for path in q.paths] == [["pca", "lr"], ["pca", "svc"]]


# ---- reports ----------------------------------------------------------------------------------

def test_summary_counts():
    p = QARNPipeline()
    assert p.summary(is_auto=True) == {"total_stage": 0, "total_nodes": 0, "total_paths": 0, "total_pipelines": 1}
    p.set_stages([[StandardScaler(), PCA()], [SVC(), Majority(), LogisticRegression()],
                  [Quiet(), Loud(), Majority(), SVC()]])
    assert p.summary() == {"total_stage": 3, "total_nodes": 9, "total_paths": 24, "total_pipelines": 24}
    assert p.summary(is_auto=True)["total_pipelines"] == 48
    p.set_param_grid(None)
    assert p.summary(enable_param_grid=True)["total_pipelines_with_parameter_instantaneous"] == 0


def test_summary_counts_parameter_combinations():
    # Three paths whose grids are empty, two lists of 3 and 2 values, and one empty list: 1 + 6 + 1.
    p = QARNPipeline()
    p.set_stages([[("a", Quiet()), ("b", Quiet()), ("c", Quiet())]])
    p.param_grid.set_param_grid({"b__x": [1, 2, 3], "b__y": [1, 2], "c__z": []})
    assert p.summary(enable_param_grid=True)["total_pipelines_with_parameter_instantaneous"] == 8
    p = two_path_pipeline()
    p.param_grid.set_param("lr__C", [1, 2])
    assert p.summary(enable_param_grid=True)["total_pipelines_with_parameter_instantaneous"] == 3


def test_summary_counts_a_large_graph_without_building_its_paths():
    # 3**16 (43 million) paths: counted by multiplication, per stage, never enumerated.
    p = QARNPipeline()
    p.set_stages([[(f"s{i}a", Quiet()), (f"s{i}b", Quiet()), (f"s{i}c", Loud())] for i in range(16)])
    grid = QARNParamGrid()
    grid.set_param_grid({"Loud__verbose": [0, 1], "s0a__level": [1, 2, 3]})
    p.set_param_grid(grid)
    summary = p.summary(enable_param_grid=True, is_auto=True)
    assert summary["total_paths"] == 3 ** 16 and summary["total_nodes"] == 48
    # Every stage offers 1 + 1 + 2 combinations, the first 3 + 1 + 2.
    assert summary["total_pipelines_with_parameter_instantaneous"] == 6 * 4 ** 15
    assert p.qarngraph._paths is None
    with pytest.raises(ValueError, match="the stages make 43046721 paths, more than QARNGraph.max_paths"):
        p.paths
    small = two_path_pipeline()
    small.param_grid.set_param_grid({"SVC__C": [1, 2], "svc__kernel": ["rbf", "linear", "poly"]})
    generated = pipeline_utils.gen_pipeline_and_grid(small.paths, small.param_grid)[1]
    expected = sum(int(np.prod([len(v) for v in g.values() if len(v)])) for g in generated)
    assert small.summary(enable_param_grid=True)["total_pipelines_with_parameter_instantaneous"] == expected == 7


@pytest.mark.parametrize("scores, top_k, shares", [
    ([0.9, 0.8, 0.8, 0.7], 2, {"a": 1.5, "x": 0.5, "y": 0.5, "z": 0.5}),
    ([0.9, float("nan"), 0.5, 0.2], 5, {"a": 0.6, "x": 0.2, "z": 0.2, "w": 0.2}),
    ([float("nan")] * 4, 3, {}),
])
def test_pipeline_graph_result_analysis(scores, top_k, shares):
    p = QARNPipeline()
    p.set_stages([[("a", Quiet())], [("x", Quiet()), ("y", Quiet()), ("z", Quiet()), ("w", Quiet())]])
    p.best_scores = scores
    assert p.pipeline_graph_result_analysis(top_k) == pytest.approx(shares)
    assert list(p.pipeline_graph_result_analysis(top_k)) == list(shares)


def test_pipeline_graph_result_analysis_edges():
    assert QARNPipeline().pipeline_graph_result_analysis(0) == []
    assert QARNPipeline().pipeline_graph_result_analysis(-1) == []
    with pytest.raises(TypeError):
        QARNPipeline().pipeline_graph_result_analysis()


def test_text_form():
    p = QARNPipeline()
    text = str(p)
    assert text == (f"QARNPipeline(Pipeline Id={p.pipeline_id}, Stages=[], Id Column=None, Time Column=None, "
                    "Label Column=None, Label Prefix=None, Cross Validation=3, Scoring=None, Best Estimator=None, "
                    "Best Score=None)")
    assert repr(p) == text and p.get_best_pipelines() is None


# ---- the best-estimator service ----------------------------------------------------------------

@pytest.fixture
def frame(iris):
    X, y = iris
    df = pd.DataFrame(X, columns=["a", "b", "c", "d"])
    df.insert(0, "time", np.arange(len(df)))
    df["asset"] = 1
    df["target"] = y
    return df


def test_meta_data_columns_are_split_off(frame):
    p = QARNPipeline()
    p.add_input_meta_data(time_column="time", id_column="asset", label_column="target")
    X, y = p._specialdatatransforms(frame, None)
    assert list(X.columns) == ["a", "b", "c", "d"] and (y == frame["target"]).all()
    X, y2 = p._specialdatatransforms(frame, "given")
    assert y2 == "given" and "target" not in X.columns
    p.add_input_meta_data(time_column="missing")
    assert p._specialdatatransforms(frame, None)[0] is frame


def test_label_prefix(frame):
    df = frame.rename(columns={"target": "lbl"})
    p = QARNPipeline()
    p.add_input_meta_data(label_prefix="lbl")
    X, y = p._specialdatatransforms(df, None)
    assert X.shape == (150, 6) and (y == df["lbl"].values).all()
    with pytest.raises(BaseException, match="Multiple labels: labels can be indicated by one of {17}label column "
                                            "or label prefix"):
        p._specialdatatransforms(df, df["lbl"])
    # An empty prefix names no label column: the table is kept whole.
    p.add_input_meta_data(label_prefix="")
    assert p._specialdatatransforms(df, None) == (df, None)


def test_fit_predict_score_through_the_best_estimator(iris, frame):
    X, y = iris
    p = QARNPipeline()
    for call in (lambda: p.predict(X), lambda: p.predict_proba(X), lambda: p.score(X, y)):
        with pytest.raises(Exception, match="Train the model first by calling execute/fit method"):
            call()
    with pytest.raises(Exception, match="fit should be a called only if best_estimator is initialized"):
        p.fit(X, y)
    best = Pipeline([("lr", LogisticRegression(max_iter=500))])
    p.set_best_estimator(best)
    assert p.fit(X, y) is best and p.best_score is None
    p.add_input_meta_data(label_column="target", time_column="time", id_column="asset")
    assert p.fit(frame) is best and best.feature_names_in_.tolist() == ["a", "b", "c", "d"]
    assert (p.predict(frame) == best.predict(frame[["a", "b", "c", "d"]])).all()
    assert p.predict_proba(frame).shape == (150, 3)
    assert p.score(frame) == best.score(frame[["a", "b", "c", "d"]], y)
    p.set_scoring("f1_macro")
    from sklearn.metrics import f1_score
    assert p.score(frame) == f1_score(y, best.predict(frame[["a", "b", "c", "d"]]), average="macro")
    p.set_scoring(lambda est, X_, y_: 42)
    assert p.score(frame) == 42
    p.set_scoring("no_such_scorer")
    with pytest.raises(Exception, match="Scoring option is not supported"):
        p.score(frame)


def test_run_fit_on_all_paths_and_deprecated_accessors(iris, caplog):
    X, y = iris
    p = QARNPipeline()
    p.best_estimators = []
    with pytest.raises(Exception, match="best_estimators not found. Please execute the pipeline."):
        p.run_fit_on_all_paths(X, y)
    models = [LogisticRegression(max_iter=500), SVC()]
    p.best_estimators = [Pipeline([("m", m)]) for m in models]
    assert p.run_fit_on_all_paths(X, y) == models and hasattr(models[1], "support_")
    p.best_estimators.append(Pipeline([("s", StandardScaler()), ("m", SVC())]))
    with pytest.raises(Exception, match="Pipeline with only one layer supported."):
        p.run_fit_on_all_paths(X, y)
    with caplog.at_level(logging.WARNING, LOGGER):
        with pytest.raises(BaseException, match="Model type not supported"):
            p.set_best_model(SVC())
        p.set_best_model(p.best_estimators[0])
        assert p.get_best_model() is p.best_estimators[0] and p.get_best_score() is None
    assert caplog.text.count("Deprecated: Instead of this use set_best_estimator method.") == 2
    assert "Deprecated: Instead of this use get_best_estimator method." in caplog.text
    assert p.get_best_estimators_and_scores() == (p.best_estimators, p.best_scores)


# ---- the search run ---------------------------------------------------------------------------

def test_iris_search_matches_cross_val_score_and_serves_the_best(iris, fresh_python, tmp_path):
    X, y = iris
    p = two_path_pipeline()
    best, score = p.execute(X, y, n_jobs=2)
    assert p._is_execution_finished == "completed" and p.number_of_combinations == 2
    expected = [cross_val_score(Pipeline(path), X, y, cv=3).mean() for path in p.paths]
    assert p.best_scores == expected and score == max(expected)
    assert best is p.best_estimator and best is not p.best_estimators[int(np.argmax(expected))]
    np.savetxt(tmp_path / "X.txt", X)
    np.savetxt(tmp_path / "expected.txt", best.predict(X))
    (tmp_path / "best.pkl").write_bytes(pickle.dumps(best))
    fresh_python(f"""
        import pickle, numpy as np
        best = pickle.load(open({str(tmp_path / 'best.pkl')!r}, "rb"))
        X = np.loadtxt({str(tmp_path / 'X.txt')!r})
        assert (best.predict(X) == np.loadtxt({str(tmp_path / 'expected.txt')!r})).all()
    """)


def test_default_execute_runs_the_exhaustive_single_node_search(iris, backends):
    X, y = iris
    p = two_path_pipeline()
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    grid = QARNParamGrid()
    best, score = p.execute(X, y, "single_node", 3, "all", "low", grid, 7, 1, True, 11, 4)
    name, args, kwargs = backends.only()
    assert name == "qarn_single_node_search" and args[0] is X and args[1] is y
    assert list(kwargs) == ["param_grid", "num_option_per_pipeline", "n_jobs", "pre_dispatch", "paths", "cv",
                            "scorer", "mode", "groups", "max_eval_time_minute", "random_state",
                            "total_execution_time", "pipeline_type", "pipeline_init_param", "verbosity",
                            "evn_config"]
    assert kwargs["mode"] == "exhaustive" and kwargs["param_grid"] is grid and kwargs["paths"] is p.paths
    assert (kwargs["n_jobs"], kwargs["num_option_per_pipeline"], kwargs["random_state"]) == (3, 7, 11)
    assert (kwargs["max_eval_time_minute"], kwargs["total_execution_time"], kwargs["pre_dispatch"]) == (1, 4, "all")
    assert score == 0.9 and best is not p.best_estimators[1] and p.number_of_combinations == 2


@pytest.mark.parametrize("exectype, mode", [("single_node_random_search", "random"),
                                            ("single_node_complete_search", "exhaustive")])
def test_single_node_mode_words(iris, backends, exectype, mode):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    two_path_pipeline().execute(*iris, exectype=exectype)
    assert backends.only()[2]["mode"] == mode


def test_defaults_made_once():
    assert QARNPipeline.execute.__signature__.parameters["n_jobs"].default == __import__("os").cpu_count()
    a = QARNPipeline.execute.__signature__.parameters["param_grid"].default
    b = QARNPipeline.execute_async.__signature__.parameters["param_grid"].default
    assert isinstance(a, QARNParamGrid) and a is not b


def test_two_runs_without_param_grid_store_the_same_default(iris, backends):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    p, q = two_path_pipeline(), two_path_pipeline()
    p.execute(*iris)
    q.execute(*iris)
    assert p.param_grid is q.param_grid


def test_functional_graph_returns_the_lists_and_frees_the_object(iris):
    X, y = iris
    p = QARNPipeline(graphtype=2)
    p.set_stages([[("std", StandardScaler())], [("pca", PCA(2))]])
    estimators, scores = p.execute(X, y, exectype="single_node")
    assert len(estimators) == 1 and np.isnan(scores[0]) and estimators[0].transform(X).shape == (150, 2)
    assert p._is_execution_finished == "not started"
    assert p.execute(X, y, exectype="single_node")[0][0] is not estimators[0]     # not refused


EXECTYPES = ["single_node_complete_search", "single_node", "single_node_random_search", "spark_node_complete_search",
             "spark_node_random_search", "evolutionary_search", "rbfopt_search", "hyperband_search",
             "bayesian_search", "serverless_search", "ray_search", "dummy_search", "spark_node"]


@pytest.mark.parametrize("exectype", ["spark_node", "Single_Node", "single_node_halving_random_search", "x"])
def test_unsupported_execution_types_raise_after_preparation(iris, exectype):
    p = two_path_pipeline()
    p.best_scores = "earlier"
    with pytest.raises(BaseException, match="Execution method not supported") as refused:
        p.execute(*iris, exectype=exectype)
    assert type(refused.value) is BaseException
    # The refusal names the word given and every word the search takes; so does the documentation.
    assert repr(exectype) in str(refused.value)
    assert all(word in str(refused.value) and word in QARNPipeline.execute.__doc__ for word in EXECTYPES)
    assert p.best_scores == [] and p._is_execution_finished == "not started"


def test_halving_words_fall_back_on_old_scikit_learn(iris, backends, monkeypatch, caplog):
    import sklearn
    monkeypatch.setattr(sklearn, "__version__", "0.24.1")
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    with caplog.at_level(logging.WARNING, LOGGER):
        two_path_pipeline().execute(*iris, exectype="single_node_halving_random_search")
    assert ("exectype=`single_node_halving_random_search` not supported for sklearn version lower than 0.24.2. "
            "Changing to exectype=`single_node_complete_search`.") in caplog.text
    assert backends.only()[2]["mode"] == "exhaustive"


@pytest.mark.parametrize("budget, limit, ok", [(-1, 5, True), (1, 2, False), (2, 2, True)])
def test_time_budget_check(iris, backends, budget, limit, ok):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    p = two_path_pipeline()
    if ok:
        p.execute(*iris, total_execution_time=budget, max_eval_time_minute=limit)
        return
    with pytest.raises(ValueError, match=f"total_execution_time={budget} is less than the "
                                         f"max_eval_time_minute={limit}"):
        p.execute(*iris, total_execution_time=budget, max_eval_time_minute=limit)
    # The failed run does not lock the object.
    assert p._is_execution_finished == "not started"
    p.execute(*iris)
    assert p._is_execution_finished == "completed"


def test_group_count_and_refused_runs(iris, caplog):
    p = two_path_pipeline()
    p.set_groups([0, 1])
    with pytest.raises(ValueError, match="Inconsistent number of samples in groups."):
        p.execute(*iris)
    p._current_execution_state = 0
    with caplog.at_level(logging.WARNING, LOGGER):
        with pytest.raises(TypeError):
            p.execute(*iris)
    assert "The pipeline execution has already started." in caplog.text and p.best_scores == []


def test_best_result_selection():
    p = QARNPipeline()
    estimators = [Pipeline([("m", Majority(bias=i))]) for i in range(4)]
    best, score = p.get_best_results(estimators, [0.5, np.nan, 0.9, 0.9])
    assert score == 0.9 and best.steps[0][1].bias == 2 and best is not estimators[2]
    with warnings.catch_warnings():
        warnings.simplefilter("error")      # every score NaN: nothing chosen, and no numpy all-NaN warning
        assert p.get_best_results(estimators, [np.nan] * 4) == (None, None)
    with pytest.raises(ValueError):
        p.get_best_results([], [])


def test_final_report(iris, frame, backends, caplog):
    p = two_path_pipeline()
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    with caplog.at_level(logging.INFO, LOGGER):
        p.execute(*iris)
    pad = "\n" + " " * 20
    assert caplog.messages[-1] == f"The best estimator for all 2 pipeline paths{pad}is: m with a score of 0.9"
    p.add_input_meta_data(label_column="target")
    caplog.clear()
    with caplog.at_level(logging.INFO, LOGGER):
        p.execute(frame)
    assert caplog.messages[-1] == (f"The best estimator for all 2 pipeline paths{pad}for target target is: m "
                                   f"with a{pad}score of 0.9")
    backends.results["qarn_single_node_search"] = four_values([np.nan, np.nan])
    caplog.clear()
    with caplog.at_level(logging.INFO, LOGGER), warnings.catch_warnings():
        warnings.simplefilter("error")      # no numpy all-NaN warning
        assert p.execute(frame) == (None, None)
    assert caplog.messages[-1] == "No best estimator found (or set)."
    # Paths left unscored (a time budget, failed fits): the report says how many were scored.
    p.add_input_meta_data()
    backends.results["qarn_single_node_search"] = four_values([np.nan, 0.9])
    caplog.clear()
    with caplog.at_level(logging.INFO, LOGGER):
        p.execute(*iris)
    assert caplog.messages[-1] == (f"The best estimator of the 1 paths scored (of all 2 pipeline paths){pad}is: m "
                                   f"with a score of 0.9")


def test_no_report_at_debug_but_medium_listing(iris, frame, backends, caplog, capsys):
    p = two_path_pipeline()
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    with caplog.at_level(logging.DEBUG, LOGGER):
        p.execute(*iris, verbosity="medium")
    assert not any("best estimator" in m for m in caplog.messages)
    assert capsys.readouterr().out.splitlines() == ["path 0: m score=0.5", "path 1: m score=0.9"]
    p.add_input_meta_data(label_column="target")
    with caplog.at_level(logging.INFO, LOGGER):
        p.execute(frame, verbosity="medium")
    assert "QARN pipeline execution for target: target" in caplog.messages


def test_high_verbosity_lists_paths(iris, backends, caplog, capsys):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    with caplog.at_level(logging.INFO, LOGGER):
        two_path_pipeline().execute(*iris, verbosity="high")
    assert "*****All pipeline paths in the graph are:*****" in caplog.messages
    assert capsys.readouterr().out.splitlines()[:2] == ["path 0: pca -> lr", "path 1: pca -> svc"]


def test_environment_n_jobs(iris, backends, caplog):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    p = two_path_pipeline()
    p.set_environment_config({"TUNING_PARAM": {"n_jobs": 4}})
    with caplog.at_level(logging.INFO, LOGGER):
        p.execute(*iris, n_jobs=2)
    assert p.single_node_n_jobs == 4 and backends.calls[-1][2]["n_jobs"] == 4
    assert "*****We reset n_jobs to evn_config[TUNING_PARAM][n_jobs]:*****" in caplog.messages
    p.set_environment_config({"TUNING_PARAM": {}})
    p.execute(*iris, n_jobs=2)
    assert p.single_node_n_jobs == 4
    p.single_node_n_jobs = 0
    p.execute(*iris, n_jobs=2)
    assert backends.calls[-1][2]["n_jobs"] == 0


def test_serverless_run_replaces_the_stages(iris, backends, lithops_helper):
    backends.results["qarn_lithops_search"] = four_values([0.5, 0.9]) + (["t1", "t2"], ["a1", "a2"])
    p = two_path_pipeline()
    p.execute(*iris, exectype="serverless_search")
    assert [n for n, _ in p.paths[0]] == ["serverless_pca", "serverless_lr"]
    p.execute(*iris, exectype="serverless_search")
    assert [n for n, _ in p.paths[0]] == ["serverless_serverless_pca", "serverless_serverless_lr"]
    assert backends.calls[-1][2]["paths"] is p.paths


def test_base_learner_verbosity(iris, backends):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9, 0.1, 0.2])
    loud, quiet = Loud(), Quiet()
    in_list = WithBaseLearner(Loud())
    p = QARNPipeline()
    p.set_stages([[("a", WithBaseLearner(loud)), ("b", WithBaseLearner(quiet)), [("c", in_list)],
                   ("skip", "passthrough")]])
    p.execute(*iris, verbosity="high")
    assert loud.verbose == 2 and quiet.get_params() == {"level": 0} and in_list.base_learner.verbose == 0


def test_label_column_reaches_the_back_end(frame, backends):
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    p = two_path_pipeline()
    p.add_input_meta_data(label_column="target")
    p.execute(frame)
    _, args, _ = backends.only()
    assert "target" not in args[0].columns and (args[1] == frame["target"]).all()


# ---- the back-end adaptors -----------------------------------------------------------------

def test_single_node_adaptor_with_a_queue_passes_nineteen_positions(iris, backends):
    X, y = iris
    p = two_path_pipeline()
    p.set_scoring("accuracy")
    p.single_node_n_jobs = 5
    q = ["queue"]
    assert p._call_qarn_single_node_search(X, y, "grid", 10, 2, "2*n_jobs", "random", 2, 0, 10, "low", q) is None
    name, args, kwargs = backends.only()
    assert name == "qarn_single_node_search_async" and kwargs == {}
    assert args == (X, y, "grid", 10, 5, "2*n_jobs", p.paths, 3, "accuracy", "random", None, 2, 0, 10, Pipeline,
                    {}, "low", {}, q)
    assert p.best_estimators is None


def test_a_false_queue_takes_the_synchronous_branch(iris, backends):
    p = two_path_pipeline()
    backends.results["qarn_single_node_search"] = four_values([0.5, 0.9])
    p._call_qarn_single_node_search(*iris, "grid", 10, 2, "2*n_jobs", "random", 2, 0, 10, "low", [])
    assert backends.only()[0] == "qarn_single_node_search" and p.best_scores == [0.5, 0.9]


@pytest.mark.parametrize("adaptor, function, count", [
    ("_call_qarn_single_node_search", "qarn_single_node_search", 4),
    ("_call_evolutionary_search", "evolutionary_search", 4),
    ("_call_ray_search", "qarn_ray_search", 6),
])
@pytest.mark.parametrize("delta", [-1, 1])
def test_wrong_result_counts_leave_the_attributes(iris, backends, adaptor, function, count, delta):
    p = two_path_pipeline()
    backends.results[function] = list(range(count + delta))
    with pytest.raises(ValueError, match="values to unpack"):
        getattr(p, adaptor)(*iris, "grid", 10, 2, "2*n_jobs", "random", 2, 0, 10, "low")
    assert p.best_estimators is None and p.activations is None and p.number_of_combinations == 0
    backends.results[function] = tuple(range(count))        # any sequence of the right length
    getattr(p, adaptor)(*iris, "grid", 10, 2, "2*n_jobs", "random", 2, 0, 10, "low")
    assert (p.best_estimators, p.best_scores, p.number_of_combinations) == (0, 1, 2)


@pytest.mark.parametrize("adaptor, module, keywords", [
    ("_call_evolutionary_search", "evolutionary_search",
     ["param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "max_eval_time_minute", "random_state",
      "verbosity"]),
    ("_call_rbfopt_search", "rbfopt_search",
     ["param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "num_option_per_pipeline", "random_state",
      "verbosity"]),
    ("_call_hyperband_search", "hyperband_search",
     ["param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "num_option_per_pipeline", "random_state",
      "verbosity"]),
    ("_call_bayesian_search", "bayesian_search",
     ["param_grid", "paths", "cv", "scorer", "pre_dispatch", "n_jobs", "num_option_per_pipeline",
      "max_eval_time_minute", "random_state", "verbosity"]),
])
def test_model_selection_adaptors(iris, backends, adaptor, module, keywords):
    X, y = iris
    p = two_path_pipeline()
    p.single_node_n_jobs = 9        # not for these back ends
    backends.results[module] = four_values([0.5, 0.9])
    for mode in ("evolutionary", "anything"):
        getattr(p, adaptor)(X, y, "grid", 7, 2, "pd", mode, 3, 0, 10, "low")
    (n1, a1, k1), (n2, a2, k2) = backends.calls
    assert n1 == n2 == module and a1 == a2 == (X, y) and k1 == k2 and list(k1) == keywords
    assert k1["n_jobs"] == 2 and k1["paths"] is p.paths and p.best_scores == [0.5, 0.9]
    getattr(p, adaptor)(X, y, "grid", 7, 2, "pd", "m", 3, 0, 10, "low", "queue")
    assert backends.calls[-1][0] == module + "_async" and backends.calls[-1][2] == dict(k1, result_queue="queue")


def test_spark_adaptor_configuration(iris, backends, spark, capsys, caplog):
    X, y = iris
    p = two_path_pipeline()
    p.set_cross_val_score(cross_val_score)
    p.set_environment_config({"SparkConf": {"spark.a": 1, "master": "local[2]", "spark.b": 2}})
    backends.results["qarn_spark_search"] = four_values([0.5, 0.9]) + ("fit", "score")
    with caplog.at_level(logging.DEBUG, LOGGER):
        p._call_spark_node_search(X, y, "grid", 7, 2, "pd", "random", 3, 0, 10, "high")
    assert spark == [("check_pyspark_version",), ("SparkConf",), ("set", "spark.a", 1), ("setMaster", "local[2]"),
                     ("set", "spark.b", 2), ("getOrCreate", (), {"conf": spark[-1][2]["conf"]})]
    # The settings go to the log (debug level), never to standard output.
    assert capsys.readouterr().out == ""
    assert ("Spark settings of the search: [('spark.a', 1), ('spark.master', 'local[2]'), ('spark.b', 2)]"
            in caplog.messages)
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos == ["*****exectype is spark_node_random_search. qarn_spark_search being invoked*****"]
    name, args, kwargs = backends.only()
    assert list(kwargs) == ["sc", "param_grid", "num_option_per_pipeline", "paths", "cv", "scorer",
                            "max_eval_time_minute", "mode", "groups", "cross_val_score", "pipeline_type",
                            "pipeline_init_param", "random_state", "verbosity", "evn_config"]
    assert kwargs["sc"] == "spark-context" and kwargs["cross_val_score"] is cross_val_score
    assert (p.best_fit_time, p.best_score_time) == ("fit", "score")


@pytest.mark.parametrize("conf, calls", [({}, [("SparkConf",), ("getOrCreate",)]), (None, [("getOrCreate",)])])
def test_spark_adaptor_without_settings(iris, backends, spark, capsys, caplog, conf, calls):
    p = two_path_pipeline()
    if conf is not None:
        p.set_environment_config({"SparkConf": conf})
    with caplog.at_level(logging.INFO, LOGGER):
        p._call_spark_node_search(*iris, "grid", 7, 2, "pd", "exhaustive", 3, 0, 10, "High", "queue")
    assert [c[:1] for c in spark[1:]] == calls and not caplog.messages
    assert capsys.readouterr().out == ""
    assert backends.only()[0] == "qarn_spark_search_async" and backends.only()[2]["result_queue"] == "queue"


def test_functional_adaptors(iris, backends, spark):
    X, _ = iris
    p = two_path_pipeline(graphtype=2)
    p.set_environment_config({"SparkConf": {"master": "x"}})    # ignored by the functional Spark run
    backends.results["qarn_spark_transform"] = four_values([np.nan, np.nan])
    p._call_qarn_single_node_functional_dag(X, "grid", 5, "queue")
    p._call_qarn_spark_functional_dag(X, "grid", 5, "queue")
    p._call_qarn_spark_functional_dag(X, "grid", 5)
    single, spark_async, spark_sync = backends.calls
    assert single == ("qarn_single_node_transform_async", (X,),
                      {"paths": p.paths, "param_grid": "grid", "total_execution_time": 5, "result_out": "queue"})
    assert spark_async == ("qarn_spark_transform_async", (X, "spark-context"),
                           {"paths": p.paths, "param_grid": "grid", "total_execution_time": 5,
                            "result_queue": "queue"})
    assert spark_sync[2] == {"paths": p.paths, "param_grid": "grid", "total_execution_time": 5}
    assert [c[0] for c in spark] == ["check_pyspark_version", "getOrCreate"] * 2 and spark[-1][1:] == ((), {})
    assert p.number_of_combinations == 2


def test_serverless_ray_and_dummy_adaptors(iris, backends):
    X, y = iris
    p = two_path_pipeline()
    six = four_values([0.5, 0.9]) + (["t"], ["a"])
    for f in ("qarn_lithops_search", "qarn_ray_search", "qarn_dummy_search"):
        backends.results[f] = six
    p._call_serverless_search(X, y, "grid", 7, 2, "pd", "serverless", 3, 0, 10, "low", False)
    p._call_ray_search(X, y, "grid", 7, 2, "pd", "ray", 3, 0, 10, "low")
    p._call_dummy_search(X, y, "grid", 7, 2, "pd", "dummy", 3, 0, 10, "low", "queue")
    (ln, la, lk), (rn, ra, rk), (dn, da, dk) = backends.calls
    assert list(lk) == ["param_grid", "num_option_per_pipeline", "paths", "cv", "scorer", "max_eval_time_minute",
                        "mode", "groups", "cross_val_score", "evn_config", "upload_data", "random_state",
                        "verbosity", "pipeline_type", "pipeline_init_param"]
    assert list(rk) == ["total_execution_time", "param_grid", "num_option_per_pipeline", "paths", "cv", "scorer",
                        "max_eval_time_minute", "mode", "groups", "cross_val_score", "evn_config", "random_state",
                        "verbosity"]
    assert lk["mode"] == rk["mode"] == dk["mode"] == "random" and lk["upload_data"] is False
    assert dn == "qarn_dummy_search_async" and dk == dict(rk, result_queue="queue") and la == ra == da == (X, y)
    assert (p.execution_time_for_best_estimators, p.activations) == (["t"], ["a"])
    with pytest.raises(TypeError):
        p._call_ray_search(X, y, "grid", 7, 2, "pd", "ray", 3, 0, 10, "low", "q", True)
    # Ray's extra results outlive a later single-node run.
    backends.results["qarn_single_node_search"] = four_values([0.1, 0.2])
    p._call_qarn_single_node_search(X, y, "grid", 7, 2, "pd", "exhaustive", 3, 0, 10, "low")
    assert (p.execution_time_for_best_estimators, p.activations) == (["t"], ["a"]) and p.best_scores == [0.1, 0.2]
    assert p._call_custom_search() is None
    with pytest.raises(TypeError):
        p._call_custom_search(1)


def test_missing_back_end_module_raises_import_error(iris, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_ray_search", None)
    p = two_path_pipeline()
    with pytest.raises(ImportError):
        p.execute(*iris, exectype="ray_search")
    assert p.best_estimators == [] and p._is_execution_finished == "not started"


def test_a_copy_of_a_searched_pipeline_is_independent(iris):
    p = two_path_pipeline()
    p.execute(*iris, n_jobs=1)
    q = copy.deepcopy(p)
    assert q.best_scores == p.best_scores and q.best_estimator is not p.best_estimator


# The asynchronous search in a real child process.

@pytest.fixture(scope="module")
def data():
    return make_classification(60, 4, random_state=0)


@pytest.fixture(autouse=True)
def no_child_left():
    yield
    task = getattr(module, "task", None)
    if task is not None and task.is_alive():
        task.terminate()
        task.join()


@pytest.fixture
def recorded_process(monkeypatch):
    """The real Process class, remembering how it was made (start forgets its target)."""
    import multiprocessing

    class Recorded(multiprocessing.Process):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.made_with = (args, kwargs)

    monkeypatch.setattr(module.multiprocessing, "Process", Recorded)


def probe_pipeline(*probes):
    p = QARNPipeline()
    p.set_stages([[(f"m{i}", probe) for i, probe in enumerate(probes)]])
    p.set_cross_validation(2)
    return p


@pytest.mark.timeout(120)
def test_result_is_read_when_the_child_has_put_it(data, caplog):
    X, y = data
    p = probe_pipeline(Majority(seconds=0.5), Majority(bias=0.5))
    started = time.monotonic()
    assert p.execute_async(X, y, n_jobs=1) is None
    assert time.monotonic() - started < 1.0
    assert p.get_result() is None and p._is_execution_finished == "started"
    best, score = p.get_result(block=True)
    assert p._is_execution_finished == "completed" and len(p.best_scores) == 2
    assert best.steps[0][0] == "m1" and score == p.best_scores[1] and best.predict(X[:2]).shape == (2,)
    with caplog.at_level(logging.WARNING, LOGGER):
        assert p.get_result() == (best, score)
        assert QARNPipeline().get_result() is None
    assert "The pipeline execution has finished." in caplog.messages
    assert "The pipeline execution has not started." in caplog.messages
    # Completed: a new run of the same object is accepted.
    p.execute_async(X, y, n_jobs=1)
    assert p.get_result(block=True)[1] == score


@pytest.mark.timeout(120)
def test_a_search_with_worker_processes_in_the_child(data):
    X, y = data
    p = probe_pipeline(Majority(), Majority(bias=0.25), Majority(bias=0.5))
    p.execute_async(X, y, n_jobs=2)
    assert p.get_result(block=True)[1] == p.best_scores[2]
    module.task.join(timeout=30)
    assert module.task.exitcode == 0


@pytest.mark.timeout(120)
def test_partial_and_empty_items(data, backends, caplog):
    X, y = data
    p = probe_pipeline(Majority(), Majority())
    # The recording back ends are inherited by the forked child; give it queue twins that talk.
    fake = __import__("sys").modules["velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_ray_search"]

    def partial(*args, result_queue=None, **kwargs):
        result_queue.put(([], []))
        result_queue.put(([Pipeline([("m", Majority())])], [0.5]))
    fake.qarn_ray_search_async = partial
    p.execute_async(X, y, exectype="ray_search")
    assert p.get_result(block=True) == ([], []) and p.best_scores == []
    item = p.get_result(block=True)
    assert item[1] == [0.5] and p.best_scores == [0.5] and p._is_execution_finished == "started"
    # The child has ended without a complete result: the object is free again.
    module.task.join(timeout=30)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert p.get_result() is None
    assert p._is_execution_finished == "not started" and "exit code 0" in caplog.text


@pytest.mark.timeout(120)
def test_a_dead_child_does_not_block_forever(data, caplog):
    X, y = data
    p = probe_pipeline(Majority(exit_code=3))
    p.execute_async(X, y, n_jobs=1)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert p.get_result(block=True) is None
    assert "exit code 3" in caplog.text and p._is_execution_finished == "not started"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("exectype, adaptor, count, check", [
    ("ray_search", "_call_ray_search", 12, lambda a: a[6] == "ray"),
    ("dummy_search", "_call_dummy_search", 12, lambda a: a[6] == "dummy"),
    ("serverless_search", "_call_serverless_search", 13, lambda a: a[6] == "serverless" and a[11] is False),
])
def test_child_targets_and_arguments(data, backends, lithops_helper, recorded_process, exectype, adaptor, count,
                                     check):
    X, y = data
    p = probe_pipeline(Majority())
    p.execute_async(X, y, exectype=exectype, upload_data=False)
    task = module.task
    args, kwargs = task.made_with
    assert args == () and list(kwargs) == ["target", "args"]
    assert kwargs["target"].__name__ == adaptor and kwargs["target"].__self__ is p
    assert len(kwargs["args"]) == count and check(kwargs["args"]) and kwargs["args"][-1] is module.result_queue
    task.join(timeout=30)


@pytest.mark.timeout(120)
def test_functional_spark_child_gets_four_arguments(data, backends, spark, recorded_process):
    X, y = data
    p = QARNPipeline(graphtype=2)
    p.set_stages([[("m", Majority())]])
    p.execute_async(X, y, exectype="spark_node", param_grid="grid", total_execution_time=5)
    task = module.task
    kwargs = task.made_with[1]
    assert kwargs["target"].__name__ == "_call_qarn_spark_functional_dag"
    assert kwargs["args"] == (X, "grid", 5, module.result_queue)
    task.join(timeout=30)


@pytest.mark.timeout(120)
def test_unsupported_execution_type_makes_a_queue_but_no_process(data):
    X, y = data
    p = probe_pipeline(Majority())
    p.execute_async(X, y, n_jobs=1)
    p.get_result(block=True)
    task, old_queue = module.task, module.result_queue
    with pytest.raises(BaseException, match="Execution method not supported"):
        p.execute_async(X, y, exectype="no_such_search")
    assert module.task is task and module.result_queue is not old_queue
    with pytest.raises(queue.Empty):
        module.result_queue.get(timeout=0.1)
    assert p._is_execution_finished == "completed"     # the state it had before


@pytest.mark.timeout(120)
def test_one_search_at_a_time(data, caplog):
    X, y = data
    p, other = probe_pipeline(Majority(seconds=3)), probe_pipeline(Majority())
    p.execute_async(X, y, n_jobs=1)
    task, result_queue = module.task, module.result_queue
    with caplog.at_level(logging.WARNING, LOGGER):
        with pytest.raises(TypeError):
            p.execute_async(X, y, n_jobs=1)
    assert "The pipeline execution has already started." in caplog.messages
    with pytest.raises(RuntimeError, match="another pipeline is running"):
        other.execute_async(X, y, n_jobs=1)
    assert module.task is task and module.result_queue is result_queue
    assert other._is_execution_finished == "not started"


@pytest.mark.timeout(120)
def test_stop_execution_frees_the_owner(data):
    X, y = data
    p = probe_pipeline(Majority(seconds=30))
    p.execute_async(X, y, n_jobs=1)
    started = time.monotonic()
    assert p.stop_execution() is None
    assert time.monotonic() - started >= 2 and not module.task.is_alive()
    assert p._is_execution_finished == "not started" and p.get_result() is None
    p.stop_execution()                     # nothing alive: nothing happens
    p.set_stages([[("m", Majority())]])
    p.execute_async(X, y, n_jobs=1)
    assert p.get_result(block=True)[0] is not None


@pytest.mark.timeout(120)
def test_results_of_a_replaced_search_are_not_read_by_their_first_owner(data, caplog):
    X, y = data
    p, other = probe_pipeline(Majority()), probe_pipeline(Majority(bias=0.5))
    p.execute_async(X, y, n_jobs=1)
    module.task.join(timeout=30)           # finished, result not read yet
    other.execute_async(X, y, n_jobs=1)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert p.get_result(block=True) is None
    assert "another pipeline has started a search since" in caplog.text
    assert other.get_result(block=True)[1] == other.best_scores[0]


@pytest.mark.timeout(120)
def test_default_grid_shared_between_calls(data):
    X, y = data
    p, q = probe_pipeline(Majority()), probe_pipeline(Majority())
    p.execute_async(X, y, n_jobs=1)
    p.get_result(block=True)
    q.execute_async(X, y, n_jobs=1)
    q.get_result(block=True)
    assert p.param_grid is q.param_grid
    assert p.param_grid is not QARNPipeline.execute.__signature__.parameters["param_grid"].default


@pytest.mark.timeout(120)
def test_stop_and_get_result_before_any_search(fresh_python):
    fresh_python("""
        from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module
        p = module.QARNPipeline()
        assert p.stop_execution() is None and not hasattr(module, "task")
        p._current_execution_state = 0
        try:
            p.get_result()
        except NameError:
            pass
        else:
            raise AssertionError("no NameError")
    """)


# ---- what the child leaves behind --------------------------------------------------------------
# These run in a script of their own: the script's exit must not wait for anything it started
# (its standard output is a pipe that a left-over process would hold open).

CHILD_SCRIPT = """
import os, signal, sys, time
from tests.deps.qarn.pipeline.process_probes import processes
from tests.deps.qarn.pipeline.search_probes import Majority
from sklearn.datasets import make_classification
from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module

def descendants(pid):
    table, found, todo = processes(), set(), [pid]
    while todo:
        parent = todo.pop()
        for p, (ppid, state) in table.items():
            if ppid == parent and p not in found:
                found.add(p)
                todo.append(p)
    return found

def alive(pids):
    table = processes()
    return sorted(p for p in pids if p in table and table[p][1] != "Z")

X, y = make_classification(60, 4, random_state=0)
p = module.QARNPipeline()
p.set_stages([[("slow", Majority(seconds=600)), ("slower", Majority(seconds=600))]])
p.set_cross_validation(2)
p.execute_async(X, y, n_jobs=2)
child = module.task.pid
deadline = time.monotonic() + 90
while len(descendants(child)) < 3 and time.monotonic() < deadline:    # two workers, a resource tracker
    time.sleep(0.2)
started = descendants(child) | {{child}}
assert len(started) >= 4, started
{action}
deadline = time.monotonic() + 30
while alive(started) and time.monotonic() < deadline:
    time.sleep(0.2)
print("left", alive(started), p._is_execution_finished)
"""


def run_script(code, timeout=150):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        for pid in session_of(proc.pid):
            os.kill(pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"the script did not end in {timeout} s:\n{out}\n{err}")
    finally:
        leftovers = session_of(proc.pid)
        for pid in leftovers:
            os.kill(pid, signal.SIGKILL)
    assert proc.returncode == 0, f"{out}\n{err}"
    assert not leftovers, f"processes left: {leftovers}"
    return out


@pytest.mark.timeout(300)
@pytest.mark.parametrize("action", [
    "p.stop_execution()",
    "os.kill(child, signal.SIGKILL)\nassert p.get_result(block=True) is None",
])
def test_stopping_or_losing_the_child_ends_its_workers(action):
    out = run_script(CHILD_SCRIPT.format(action=action))
    assert "left [] not started" in out


@pytest.mark.timeout(200)
def test_an_item_cut_short_by_the_childs_death_is_a_lost_run():
    code = f"""
import os, struct, sys
from tests.deps.qarn.pipeline.search_probes import Majority
from sklearn.datasets import make_classification
from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module
from velora_ts_libs.deps.qarn.pipeline.execution_types import qarn_dummy_search

def dies_while_writing(*args, result_queue=None, **kwargs):
    # The header of a 1 MiB item, a little of its body, then the end of the child.
    os.write(result_queue._writer.fileno(), struct.pack("!i", 1 << 20) + b"x" * 1000)
    os._exit(3)

qarn_dummy_search.qarn_dummy_search_async = dies_while_writing
X, y = make_classification(60, 4, random_state=0)
p = module.QARNPipeline()
p.set_stages([[("m", Majority())]])
p.execute_async(X, y, exectype="dummy_search")
assert p.get_result(block=True) is None and p._is_execution_finished == "not started"
print("lost")
"""
    assert "lost" in run_script(code, timeout=120)


# ---- the back-end table: routing, refusal and documentation read one table -----------------

BACKEND_ROWS = read_rows(ROOT / "src/velora_ts_libs/deps/qarn/pipeline/qarn_pipeline_backends.h", "kBackends")
FUNCTIONAL_ROWS = [r for r in BACKEND_ROWS if r.get("kind") == "BackendKind::Functional"]
SEARCH_ROWS = [r for r in BACKEND_ROWS if r.get("kind") != "BackendKind::Functional"]


def _listed_words(row):
    return [row["word"]] + ([row["alias"]] if row.get("alias") else [])


def test_backend_table_is_what_the_tests_and_the_readme_name():
    assert {w for r in BACKEND_ROWS for w in _listed_words(r)} == set(EXECTYPES)
    assert {r["module"]: r["function"] for r in BACKEND_ROWS} == BACK_ENDS
    # The README's list, in the table's order: search words (with aliases), then the functional ones.
    readme = (ROOT / "README.md").read_text()
    start = readme.index("- Execution types (`exectype`")
    text = readme[start:readme.index("\n- ", start + 1)].split("):", 1)[1]
    search, functional = text.split("; on a functional stage graph", 1)
    words = lambda part: re.findall(r"`([a-z_]+)`", part)
    assert words(search) == [w for r in SEARCH_ROWS for w in _listed_words(r)]
    assert words(functional) == [r["word"] for r in FUNCTIONAL_ROWS]
    assert all(f'"{w}"' in QARNPipeline.execute.__doc__ for r in BACKEND_ROWS for w in _listed_words(r))


def test_refusal_lists_the_table_in_order(iris):
    search = ", ".join(r["word"] + (f" (or {r['alias']})" if r.get("alias") else "") for r in SEARCH_ROWS)
    functional = " and ".join(r["word"] for r in FUNCTIONAL_ROWS)
    with pytest.raises(BaseException) as refused:
        two_path_pipeline().execute(*iris, exectype="nowhere")
    assert str(refused.value) == (f"Execution method not supported: 'nowhere'. The execution types are {search}; "
                                  f"on a functional stage graph (graphtype 2) also {functional}.")


class _Routed(Exception):
    pass


@pytest.mark.parametrize("row, word", [(r, w) for r in BACKEND_ROWS for w in _listed_words(r)],
                         ids=lambda v: v if isinstance(v, str) else "")
def test_every_word_routes_to_its_rows_adaptor_and_mode(iris, monkeypatch, row, word):
    calls = []

    def adaptor(self, *args, **kwargs):
        calls.append(args)
        raise _Routed

    monkeypatch.setattr(QARNPipeline, row["adaptor"], adaptor)
    functional = row.get("kind") == "BackendKind::Functional"
    p = two_path_pipeline(graphtype=2) if functional else two_path_pipeline()
    with pytest.raises(_Routed):
        p.execute(*iris, exectype=word)
    assert p._is_execution_finished == "not started"
    (args,) = calls
    if functional:
        assert len(args) == 3                            # X, param_grid, total_execution_time
    else:
        assert args[6] == row["mode"]                    # X, y, grid, options, n_jobs, pre_dispatch, mode, ...
        assert len(args) == (12 if row.get("kind") == "BackendKind::Serverless" else 11)


@pytest.mark.parametrize("row", [r for r in BACKEND_ROWS if "spark" not in r["module"]], ids=lambda r: r["word"])
def test_every_adaptor_calls_its_rows_function(iris, backends, row):
    p = two_path_pipeline(graphtype=2) if row.get("kind") == "BackendKind::Functional" else two_path_pipeline()
    X, y = iris
    queue_ = object()                                    # a queue: the _async twin is called
    if row.get("kind") == "BackendKind::Functional":
        args = (X, QARNParamGrid(gridtype="empty"), 10)
    else:
        args = (X, y, QARNParamGrid(gridtype="empty"), 10, 1, "2*n_jobs", row["mode"], 2, None, 10, "low")
        if row.get("kind") == "BackendKind::Serverless":
            args += (True,)
    getattr(p, row["adaptor"])(*args, result_queue=queue_)
    name, _, _ = backends.only()
    assert name == row["function"] + "_async"

