"""The dummy and model-selection back ends (in this process), and what a search does
without the engine it names."""
import logging
import os
import sys
import types

import numpy as np
import pytest
from tests.deps.qarn.pipeline.engine_probes import assert_scores, plain_stages
from tests.deps.qarn.pipeline.search_probes import DiesInWorker
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from velora_ts_libs.deps.qarn.pipeline.execution_types import (
    bayesian_model_selection, evolutionary_model_selection, hyperband_model_selection, rbfopt_model_selection)
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline

pytestmark = pytest.mark.timeout(300)

GRID = {"svc__C": [0.01, 0.1, 1.0, 10.0], "svc__gamma": [0.01, 0.1, 1.0], "svc__kernel": ["rbf", "linear"]}
SVC_PATH = [("std", StandardScaler()), ("svc", SVC())]


@pytest.fixture(scope="module")
def grid_search(iris):
    X, y = iris
    return GridSearchCV(Pipeline(SVC_PATH), GRID, cv=3).fit(X, y)


@pytest.mark.parametrize("exectype", ["dummy_search", "evolutionary_search", "bayesian_search", "hyperband_search"])
def test_an_empty_grid_gives_each_path_its_cross_val_score(iris, iris_scores, exectype):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(plain_stages())
    best, score = p.execute(X, y, exectype=exectype, n_jobs=2, random_state=0)
    assert_scores(p, iris_scores)
    assert p.number_of_combinations == 4
    np.testing.assert_array_equal(best.predict(X), p.best_estimators[int(np.argmax(iris_scores))].predict(X))


def test_dummy_search_reports_like_ray(iris):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(plain_stages())
    p.execute(X, y, exectype="dummy_search")
    assert [a["engine"] for a in p.activations] == ["dummy"] * 4
    assert len(p.execution_time_for_best_estimators) == 4


@pytest.mark.parametrize("search, kwargs", [
    (evolutionary_model_selection.evolutionary_search, {}),
    (bayesian_model_selection.bayesian_search, {"num_option_per_pipeline": 12}),
    (hyperband_model_selection.hyperband_search, {"num_option_per_pipeline": 12}),
])
def test_searches_over_a_grid_find_a_good_candidate(iris, grid_search, search, kwargs):
    X, y = iris
    estimators, scores, n, stds = search(X, y, param_grid=GRID, paths=[SVC_PATH], cv=3, n_jobs=2, random_state=0,
                                         **kwargs)
    params = estimators[0].get_params()
    assert params["svc__C"] in GRID["svc__C"] and params["svc__kernel"] in GRID["svc__kernel"]
    assert 1 < n <= 24 and stds[0] >= 0
    assert scores[0] >= grid_search.best_score_ - 0.05
    if search is not hyperband_model_selection.hyperband_search:
        # the score is the chosen candidate's plain cross-validated mean
        chosen = Pipeline(SVC_PATH).set_params(**{k: params[k] for k in GRID})
        assert scores[0] == pytest.approx(cross_val_score(chosen, X, y, cv=3).mean(), abs=1e-12)
    assert hasattr(estimators[0].steps[-1][1], "support_")   # refitted on all data


def test_evolutionary_search_is_repeatable_and_leaves_the_random_module_alone(iris):
    import random
    X, y = iris
    random.seed(5)
    state = random.getstate()
    runs = [evolutionary_model_selection.evolutionary_search(X, y, param_grid=GRID, paths=[SVC_PATH], n_jobs=1,
                                                             random_state=3) for _ in range(2)]
    assert runs[0][1] == runs[1][1] and runs[0][0][0].get_params()["svc__C"] == runs[1][0][0].get_params()["svc__C"]
    assert random.getstate() == state


def test_a_failing_candidate_never_wins(iris, caplog):
    X, y = iris
    grid = {"lr__C": [-1.0, 1.0]}
    path = [("lr", LogisticRegression(max_iter=500))]
    for search in (evolutionary_model_selection.evolutionary_search, bayesian_model_selection.bayesian_search):
        estimators, scores, n, _ = search(X, y, param_grid=grid, paths=[path], n_jobs=1, random_state=0)
        assert n == 2 and estimators[0].get_params()["lr__C"] == 1.0 and scores[0] > 0.9
    assert "fits of path lr failed" in caplog.text


@pytest.mark.parametrize("exectype", ["evolutionary_search", "bayesian_search"])
@pytest.mark.parametrize("once", [False, True], ids=["always", "once"])
def test_a_lost_worker_costs_only_its_own_path(iris, caplog, tmp_path, exectype, once):
    """A worker process killed in a fit of one path: the path's fits run once more. Lost again,
    they score NaN with the reason and the other path is served; lost once (a passing lack of
    memory), the path is scored as usual. Either way one warning names the path and the kill."""
    X, y = iris
    p = QARNPipeline()
    killed = DiesInWorker(parent=os.getpid(), once=str(tmp_path / "died") if once else None)
    p.set_stages([[("lr", LogisticRegression(max_iter=500)), ("killed", killed)]])
    with caplog.at_level(logging.WARNING):
        best, score = p.execute(X, y, exectype=exectype, n_jobs=2, random_state=0)
    lr_score = cross_val_score(Pipeline([("lr", LogisticRegression(max_iter=500))]), X, y, cv=3).mean()
    (warning,) = [r.getMessage() for r in caplog.records if "killed" in r.getMessage()]
    assert "path killed" in warning and "(killed by SIGKILL)" in warning
    if once:
        assert p.best_scores == [lr_score, cross_val_score(Pipeline([("killed", killed)]), X, y, cv=3).mean()]
        assert warning.endswith("while it ran fits of path killed; they ran again")
    else:
        assert np.isnan(p.best_scores[1]) and score == p.best_scores[0] == lr_score
        assert warning.startswith("every fit of path killed failed") and "TerminatedWorkerError" in warning


def test_rbfopt_search_names_what_is_missing(iris, monkeypatch):
    X, y = iris
    monkeypatch.setitem(sys.modules, "rbfopt", None)
    with pytest.raises(ImportError, match=r"needs rbfopt.*pip install rbfopt") as info:
        rbfopt_model_selection.rbfopt_search(X, y, paths=[SVC_PATH])
    assert info.value.name == "rbfopt"
    monkeypatch.setitem(sys.modules, "rbfopt", types.ModuleType("rbfopt"))
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(ImportError, match="solvers bonmin and ipopt.*not found on PATH: bonmin and ipopt"):
        rbfopt_model_selection.rbfopt_search(X, y, paths=[SVC_PATH])


def test_rbfopt_search_drives_rbfopt_over_the_grid_positions(iris, monkeypatch, tmp_path):
    """rbfopt's solvers cannot run here: a stand-in rbfopt evaluates the black box at a
    few integer points, as the real one does, so the mapping to candidates shows."""
    seen = {}

    class BlackBox:
        def __init__(self, dimension, var_lower, var_upper, var_type, obj_funct):
            seen.update(dimension=dimension, lower=list(var_lower), upper=list(var_upper), types=list(var_type))
            self.f = obj_funct

    class Settings:
        def __init__(self, **kwargs):
            seen["settings"] = kwargs

    class Algorithm:
        def __init__(self, settings, box):
            self.box = box

        def set_output_stream(self, stream):
            seen["stream"] = stream

        def optimize(self):
            seen["values"] = [self.box.f(np.array(x, dtype=float)) for x in ([0, 0, 0], [2, 1, 1], [3, 2, 0])]

    stand_in = types.ModuleType("rbfopt")
    stand_in.RbfoptUserBlackBox, stand_in.RbfoptSettings, stand_in.RbfoptAlgorithm = BlackBox, Settings, Algorithm
    monkeypatch.setitem(sys.modules, "rbfopt", stand_in)
    for solver in ("bonmin", "ipopt"):
        (tmp_path / solver).write_text("#!/bin/sh\n")
        (tmp_path / solver).chmod(0o755)
    monkeypatch.setenv("PATH", str(tmp_path))
    X, y = iris
    estimators, scores, n, _ = rbfopt_model_selection.rbfopt_search(X, y, param_grid=GRID, paths=[SVC_PATH],
                                                                    num_option_per_pipeline=5, random_state=1)
    # sorted keys: svc__C, svc__gamma, svc__kernel
    assert seen["dimension"] == 3 and seen["upper"] == [3, 2, 1] and seen["types"] == ["I"] * 3
    assert seen["settings"]["max_evaluations"] == 5 and seen["settings"]["rand_seed"] == 1
    assert seen["settings"]["minlp_solver_path"] == str(tmp_path / "bonmin")
    best = Pipeline(SVC_PATH).set_params(svc__C=1.0, svc__gamma=0.1, svc__kernel="linear")
    assert seen["values"][1] == pytest.approx(-cross_val_score(best, X, y, cv=3).mean())
    assert n == 3 and scores[0] == pytest.approx(-min(seen["values"]))


@pytest.mark.parametrize("exectype, module, extra", [
    ("ray_search", "ray", "ray"),
    ("serverless_search", "lithops", "serverless"),
    ("bayesian_search", "optuna", "optuna"),
    ("evolutionary_search", "deap", "deap"),
])
def test_a_missing_engine_is_an_import_error_naming_its_extra(iris, monkeypatch, exectype, module, extra):
    X, y = iris
    monkeypatch.setitem(sys.modules, module, None)
    p = QARNPipeline()
    p.set_stages(plain_stages())
    with pytest.raises(ImportError, match=rf"needs {module}.*pip install 'velora_ts_libs\[{extra}\]'") as info:
        p.execute(X, y, exectype=exectype)
    assert info.value.name == module and p.best_scores == []


@pytest.mark.parametrize("exectype", ["spark_node_random_search", "spark_node"])
def test_without_pyspark_the_spark_back_ends_name_their_extra(exectype, fresh_python):
    out = fresh_python(f"""
        import sys
        sys.modules["pyspark"] = None        # as if it were not installed
        from sklearn.datasets import load_iris
        from sklearn.linear_model import LogisticRegression
        from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
        p = QARNPipeline(graphtype=2 if {exectype!r} == "spark_node" else 1)
        p.set_stages([[("lr", LogisticRegression())]])
        try:
            p.execute(*load_iris(return_X_y=True), exectype={exectype!r})
        except ImportError as e:
            print(e.name, e)
    """)
    assert out.stdout.startswith("pyspark ") and "pip install 'velora_ts_libs[spark]'" in out.stdout


@pytest.mark.parametrize("exectype", ["dummy_search", "bayesian_search"])
def test_asynchronous_search_in_a_child_process(iris, iris_scores, exectype):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(plain_stages())
    p.execute_async(X, y, exectype=exectype, n_jobs=1)
    best, score = p.get_result(block=True)
    np.testing.assert_allclose(p.best_scores, iris_scores, rtol=0, atol=1e-12)
    assert score == max(iris_scores)
