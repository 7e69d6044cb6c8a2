import logging
import os
import queue
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from tests.deps.qarn.pipeline.process_probes import session_of
from tests.deps.qarn.pipeline.search_probes import DiesInWorker, Majority, fit_started_outside
from sklearn.cluster import KMeans
from sklearn.datasets import load_iris, make_classification, make_regression
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import (GridSearchCV, GroupKFold, KFold, RandomizedSearchCV,
                                     cross_val_score)
from sklearn.multioutput import MultiOutputRegressor
from sklearn.naive_bayes import MultinomialNB
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, LinearSVR
from sklearn.utils.validation import check_is_fitted
from threadpoolctl import threadpool_limits

from velora_ts_libs.deps.qarn.pipeline import execution_types as engine
from velora_ts_libs.deps.qarn.pipeline.execution_types.exploration.qarn_single_node_transform import (
    qarn_single_node_transform, qarn_single_node_transform_async)
from velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_single_node_search import (
    qarn_single_node_search, qarn_single_node_search_async)
from velora_ts_libs.deps.qarn.pipeline.graph import QARNGraph
from velora_ts_libs.deps.qarn.pipeline.qarn_param_grid import QARNParamGrid
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.deps.qarn.utils.pipeline_utils import gen_pipeline_and_grid


@pytest.fixture(scope="module")
def iris():
    return load_iris(return_X_y=True)


def graph_paths(stages):
    g = QARNGraph()
    g.set_stages(stages)
    return g.paths


def is_fitted(estimator):
    try:
        check_is_fitted(estimator)
        return True
    except Exception:
        return False


@pytest.fixture
def pool_always(monkeypatch):
    """Worker processes from the first task on, whatever the work."""
    monkeypatch.setattr(engine, "_COLD_POOL_PAYS", -1.0)
    monkeypatch.setattr(engine, "_WARM_POOL_PAYS", -1.0)


def lost_worker_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and "worker process" in r.getMessage()]


@pytest.mark.parametrize("n_jobs", [1, 2, "pool"])
def test_each_path_scores_exactly_as_cross_val_score(iris, n_jobs, request):
    X, y = iris
    if n_jobs == "pool":
        request.getfixturevalue("pool_always")
        n_jobs = 2
    paths = graph_paths([[("pca", PCA(n_components=2)), ("std", StandardScaler())],
                         [("lr", LogisticRegression(max_iter=500)), ("svc", SVC())]])
    estimators, scores, combinations, stds = engine.search_paths(paths, X, y, n_jobs=n_jobs)
    assert combinations == 4
    for path, estimator, score, std in zip(paths, estimators, scores, stds):
        folds = cross_val_score(Pipeline(path), X, y, cv=3)
        assert score == folds.mean() and std == folds.std()
        assert [n for n, _ in estimator.steps] == [n for n, _ in path] and is_fitted(estimator)
    # The graph's own estimators are never fitted.
    assert not any(is_fitted(step) for path in paths for _, step in path)


@pytest.mark.parametrize("mode, search", [
    ("exhaustive", lambda p, g: GridSearchCV(p, g, cv=4, scoring="f1_macro", error_score=np.nan)),
    ("random", lambda p, g: RandomizedSearchCV(p, g, n_iter=3, random_state=0, cv=4, scoring="f1_macro",
                                               error_score=np.nan)),
])
def test_a_path_searches_its_grid_as_scikit_learn_does(mode, search):
    X, y = make_classification(200, 6, n_informative=3, random_state=1)
    path = [("std", StandardScaler()), ("svc", SVC())]
    grid = {"svc__C": [0.01, 0.1, 1.0, 10.0], "SVC__gamma": ["scale", 0.01]}
    best, score, std, n = engine.search_path(path, X, y, param_grid=grid, cv=4, scorer="f1_macro", mode=mode,
                                             num_option_per_pipeline=3, random_state=0)
    peer = search(Pipeline(path), {"svc__C": grid["svc__C"], "svc__gamma": grid["SVC__gamma"]}).fit(X, y)
    assert score == peer.best_score_ and n == len(peer.cv_results_["params"])
    assert std == peer.cv_results_["std_test_score"][peer.best_index_]
    assert best.get_params()["svc__C"] == peer.best_params_["svc__C"]
    np.testing.assert_array_equal(best.predict(X), peer.best_estimator_.predict(X))


def test_groups_and_unsupervised_paths(iris):
    X, y = iris
    groups = np.arange(len(X)) % 5
    path = [("lr", LogisticRegression(max_iter=500))]
    score = engine.search_path(path, X, y, cv=GroupKFold(5), groups=groups)[1]
    assert score == cross_val_score(Pipeline(path), X, y, cv=GroupKFold(5), groups=groups).mean()
    path = [("km", KMeans(3, n_init=2, random_state=0))]
    score = engine.search_path(path, X, None, cv=KFold(3))[1]
    with threadpool_limits(1):    # the engine's fits run single-threaded; KMeans' sums depend on it
        assert score == cross_val_score(Pipeline(path), X, cv=KFold(3)).mean()


def test_failing_fits_score_nan_and_leave_the_path_unfitted(iris, caplog):
    X, y = iris
    paths = graph_paths([[("std", StandardScaler())], [("nb", MultinomialNB()), ("lr", LogisticRegression())]])
    with caplog.at_level(logging.WARNING):
        estimators, scores, _, stds = engine.search_paths(paths, X, y)
    assert np.isnan(scores[0]) and np.isnan(stds[0]) and not is_fitted(estimators[0])
    assert scores[1] > 0.9
    assert "every fit of path std -> nb failed" in caplog.text and "Negative values" in caplog.text


@pytest.mark.filterwarnings("ignore::UserWarning", "ignore::sklearn.exceptions.FitFailedWarning")
def test_a_candidate_failing_on_one_fold_loses_to_a_sound_one():
    X, y = make_classification(90, 4, random_state=0)
    cv = [(np.arange(30, 90), np.arange(30)), (np.arange(45), np.arange(45, 90))]  # train sizes 60 and 45
    path = [("probe", Majority())]
    grid = {"probe__fail_below": [50, 0], "probe__bias": [0.5, 0.0]}
    best, score, _, n = engine.search_path(path, X, y, param_grid=grid, cv=cv)
    peer = GridSearchCV(Pipeline(path), grid, cv=cv, error_score=np.nan).fit(X, y)
    assert np.isnan(peer.cv_results_["mean_test_score"][0])
    assert n == 4 and score == peer.best_score_
    assert best.get_params()["probe__bias"] == 0.5 and best.get_params()["probe__fail_below"] == 0
    assert engine.best_of_path([[np.nan, 1.0], [0.5, 0.7], [0.6, 0.6]])[:2] == (1, 0.6)
    b, m, s = engine.best_of_path([[np.nan], [np.nan]])
    assert b == 0 and np.isnan(m) and np.isnan(s)


def test_time_budget_is_read_between_paths():
    X, y = make_classification(40, 4, random_state=0)
    paths = [[("probe", Majority(seconds=0.3))] for _ in range(4)]
    # A 0.6 s budget: the first path (three fits of 0.3 s) runs whole, the others never start.
    estimators, scores, combinations, _ = engine.search_paths(paths, X, y, cv=2, total_execution_time=0.01)
    assert not np.isnan(scores[0]) and all(np.isnan(scores[1:])) and combinations == 1
    assert is_fitted(estimators[0]) and not any(is_fitted(e) for e in estimators[1:])
    assert all(np.isnan(engine.search_paths(paths, X, y, total_execution_time=0)[1]))


def test_time_budget_stops_fits_running_in_worker_processes(caplog):
    X, y = make_classification(40, 4, random_state=0)
    paths = [[("quick", Majority())], [("slow", Majority(seconds=120))], [("later", Majority())]]
    started = time.monotonic()
    with caplog.at_level(logging.WARNING):
        estimators, scores, _, _ = engine.search_paths(paths, X, y, cv=2, n_jobs=2, total_execution_time=0.1)
    # A 6 s budget: the slow path's fits are ended at the deadline, not waited for (two minutes).
    assert time.monotonic() - started < 60
    assert not np.isnan(scores[0]) and np.isnan(scores[1]) and np.isnan(scores[2])
    assert is_fitted(estimators[0]) and not is_fitted(estimators[1])
    assert "the time budget of 0.1 minutes ended the search" in caplog.text


def test_grid_keys_reach_the_estimator_inside_a_wrapper():
    X, y = make_regression(60, 3, n_targets=2, random_state=0)
    path = [("LinearSVR", MultiOutputRegressor(LinearSVR(random_state=0)))]
    grid = QARNParamGrid(gridtype="time_series_prediction_fine_grid")
    assert gen_pipeline_and_grid([path], grid)[1] == [{"LinearSVR__estimator__C": [0.1, 1.0, 10.0]}]
    best, score, _, n = engine.search_path(path, X, y, param_grid=grid)
    assert n == 3 and not np.isnan(score) and best.get_params()["LinearSVR__estimator__C"] in (0.1, 1.0, 10.0)


def test_a_path_with_bad_parameters_scores_nan_and_the_search_goes_on(iris, caplog):
    X, y = iris
    paths = graph_paths([[("lr", LogisticRegression(max_iter=500)), ("svc", SVC())]])
    with caplog.at_level(logging.WARNING):
        estimators, scores, _, _ = engine.search_paths(paths, X, y, param_grid={"svc__no_such": [1, 2]})
    assert scores[0] > 0.9 and np.isnan(scores[1]) and is_fitted(estimators[0])
    assert "every fit of path svc failed" in caplog.text and "Invalid parameter 'no_such'" in caplog.text


def test_a_path_without_score_and_no_scoring_says_how_to_pass_one(iris):
    X, _ = iris
    with pytest.raises(TypeError, match="has no score method and the search has no scoring: set one with "
                                        "set_scoring"):
        engine.search_path([("std", StandardScaler())], X, None)


@pytest.mark.parametrize("refit, fitted", [(True, [True, True]), ("best", [False, True]), (False, [False, False])])
def test_refit_modes(iris, refit, fitted):
    X, y = iris
    paths = [[("probe", Majority())], [("lr", LogisticRegression(max_iter=500))]]
    estimators, scores, _, _ = engine.search_paths(paths, X, y, param_grid={"lr__C": [0.01, 1.0]}, refit=refit)
    assert [is_fitted(e) for e in estimators] == fitted
    assert estimators[1].get_params()["lr__C"] == 1.0
    with pytest.raises(ValueError, match="refit"):
        engine.search_paths(paths, X, y, refit="some")


def test_plan_and_tasks(iris):
    X, y = iris
    pipeline, candidates, splits, scorer = engine.plan_path([("svc", SVC())], X, y, param_grid={"svc__C": [1, 2]},
                                                            mode="exhaustive")
    assert candidates == [{"svc__C": 1}, {"svc__C": 2}] and len(splits) == 3
    score, error = engine.fit_and_score(pipeline, candidates[0], X, y, splits[0][0], splits[0][1], scorer)
    assert 0.5 < score <= 1 and error is None
    score, error = engine.fit_and_score(pipeline, {"svc__C": -1}, X, y, splits[0][0], splits[0][1], scorer)
    assert np.isnan(score) and "InvalidParameterError" in error
    assert is_fitted(engine.refit_path(pipeline, candidates[1], X, y)) and not is_fitted(pipeline)
    with pytest.raises(ValueError, match="mode"):
        engine.plan_path([("svc", SVC())], X, y, mode="bayesian")


def test_single_node_back_end_and_its_queue_twin(iris):
    X, y = iris
    paths = graph_paths([[("lr", LogisticRegression(max_iter=500)), ("svc", SVC())]])
    args = (X, y, None, 10, 1, "2*n_jobs", paths, 3, "accuracy", "exhaustive", None, 2, None, 10, Pipeline, {},
            "low", {"TUNING_PARAM": {"refit": "best"}})
    result = qarn_single_node_search(*args)
    q = queue.Queue()
    qarn_single_node_search_async(*args, q)
    item = q.get_nowait()
    assert item[1] == result[1] and item[2] == result[2] == 2 and q.empty()
    assert [is_fitted(e) for e in result[0]] == [True, False]


def test_functional_graph_back_end_fits_every_path(iris):
    X, _ = iris
    paths = graph_paths([[("std", StandardScaler())], [("pca", PCA(2)), ("bad", PCA(n_components=9))]])
    pipelines, scores, run, stds = qarn_single_node_transform(X, paths=paths, param_grid=None,
                                                              total_execution_time=10)
    assert run == 2 and all(np.isnan(scores)) and all(np.isnan(stds))
    assert pipelines[0].transform(X).shape == (150, 2) and not is_fitted(pipelines[1][-1])
    q = queue.Queue()
    qarn_single_node_transform_async(X, paths=paths, param_grid=None, total_execution_time=0, result_out=q)
    assert q.get_nowait()[2] == 0


def test_a_small_search_starts_no_workers(fresh_python):
    out = fresh_python("""
        from sklearn.datasets import load_iris
        from sklearn.linear_model import LogisticRegression
        from sklearn.preprocessing import StandardScaler
        from velora_ts_libs.deps.qarn.pipeline import execution_types as engine
        from joblib.externals.loky import reusable_executor
        X, y = load_iris(return_X_y=True)
        paths = [[("std", StandardScaler()), ("lr", LogisticRegression(max_iter=500))]]
        one = engine.search_paths(paths, X, y, n_jobs=1)
        many = engine.search_paths(paths, X, y, n_jobs=4)
        print(one[1] == many[1], reusable_executor._executor is None)
    """).stdout
    assert out.split()[-2:] == ["True", "True"]


# ---- faults: a lost worker, paths that all fail, grid keys that name no step ----------------

def test_a_lost_worker_costs_only_its_own_path(iris, pool_always, caplog):
    """A worker process killed in a fit of one path (as the system kills one out of memory):
    that path scores NaN with the reason, every other path is scored as cross_val_score does."""
    X, y = iris
    paths = [[("lr", LogisticRegression(max_iter=500))], [("killed", DiesInWorker(parent=os.getpid()))],
             [("svc", SVC())], [("majority", Majority())]]
    with caplog.at_level(logging.WARNING):
        estimators, scores, _, _ = engine.search_paths(paths, X, y, n_jobs=2)
    assert np.isnan(scores[1]) and not is_fitted(estimators[1])
    for j in (0, 2, 3):
        assert scores[j] == cross_val_score(Pipeline(paths[j]), X, y, cv=3).mean() and is_fitted(estimators[j])
    (warning,) = lost_worker_warnings(caplog)
    assert warning.startswith("a worker process running path killed ended (killed by SIGKILL) before its result")
    assert "TerminatedWorkerError" in warning

    # Through the search pipeline on the single-node back end: the best path is served.
    p = QARNPipeline()
    p.set_stages([[("lr", LogisticRegression(max_iter=500)), ("killed", DiesInWorker(parent=os.getpid()))]])
    best, score = p.execute(X, y, n_jobs=2)
    assert np.isnan(p.best_scores[1]) and score == p.best_scores[0] > 0.9
    assert best.predict(X[:3]).shape == (3,)


def test_a_worker_lost_once_costs_nothing_but_is_said(iris, pool_always, caplog, tmp_path):
    """A worker process killed once (a passing lack of memory): the fits it took with it run
    again, every path is scored as cross_val_score does, and one warning says so."""
    X, y = iris
    paths = [[("lr", LogisticRegression(max_iter=500))],
             [("killed", DiesInWorker(parent=os.getpid(), once=str(tmp_path / "died")))], [("svc", SVC())]]
    with caplog.at_level(logging.WARNING):
        estimators, scores, _, _ = engine.search_paths(paths, X, y, n_jobs=2)
    assert (tmp_path / "died").exists()
    for j in range(3):
        assert scores[j] == cross_val_score(Pipeline(paths[j]), X, y, cv=3).mean() and is_fitted(estimators[j])
    (warning,) = lost_worker_warnings(caplog)
    assert re.fullmatch(r"a worker process ended \(killed by SIGKILL\) while it ran fits of paths? "
                        r"(\w+, )*killed(, \w+)*; they ran again", warning), warning


@pytest.mark.parametrize("text, end", [
    ("TerminatedWorkerError: ... The exit codes of the workers are {SIGKILL(-9)} Detailed ...", "killed by SIGKILL"),
    ("The exit codes of the workers are {EXIT(3), SIGSEGV(-11)}", "exit code 3, killed by SIGSEGV"),
    ("The exit codes of the workers are {SIGKILL(-9), SIGKILL(-9)}", "killed by SIGKILL"),
    ("The exit codes of the workers are {UNKNOWN(-77)}", "killed by signal 77"),
    ("BrokenProcessPool: A result has failed to un-serialize.", "exit status not reported"),
    ("The exit codes of the workers are {}", "exit status not reported"),
])
def test_how_a_lost_worker_ended(text, end):
    assert engine.lost_worker_end(text) == end


SEARCH = """
import os, time
from sklearn.datasets import load_iris
from tests.deps.qarn.pipeline.search_probes import LoggedMajority
from velora_ts_libs.deps.qarn.pipeline import execution_types as engine
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
STARTS = {starts!r}
engine._COLD_POOL_PAYS = engine._WARM_POOL_PAYS = -1.0      # worker processes from the first fit on
X, y = load_iris(return_X_y=True)
p = QARNPipeline()
p.set_stages([[(f"p{{i}}", LoggedMajority(seconds=0.5, starts=STARTS)) for i in range(4)]])
"""


@pytest.mark.timeout(120)
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_no_fit_starts_once_the_caller_is_gone(tmp_path, signum):
    """The caller of a search with worker processes is ended while fits run in them: its workers
    end with it, so none starts a fit (or waits for more work) once the caller is gone."""
    starts = tmp_path / "starts"
    starts.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    with open(tmp_path / "output", "w") as output:
        code = SEARCH.format(starts=str(starts)) + "p.execute(X, y, n_jobs=2)\n"
        proc = subprocess.Popen([sys.executable, "-c", code],
                                stdout=output, stderr=subprocess.STDOUT, env=env, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not fit_started_outside(starts, proc.pid):
            assert proc.poll() is None and time.monotonic() < deadline, (tmp_path / "output").read_text()
            time.sleep(0.05)
        proc.send_signal(signum)
        assert proc.wait(timeout=30) == -signum, (tmp_path / "output").read_text()
        gone = time.time()
        deadline = time.monotonic() + 10
        while session_of(proc.pid) and time.monotonic() < deadline:
            time.sleep(0.1)
        left = session_of(proc.pid)
    finally:
        for pid in session_of(proc.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        proc.kill()
        proc.wait()
    assert not left, f"processes left running: {left}"
    assert max(float(f.split()[0]) for f in os.listdir(starts)) < gone


INTERRUPTED_SEARCH = """
import threading
from tests.deps.qarn.pipeline.process_probes import command_line, processes
from tests.deps.qarn.pipeline.search_probes import fit_started_outside

def announce():
    while not fit_started_outside(STARTS, os.getpid()):
        time.sleep(0.05)
    print("fitting", flush=True)

threading.Thread(target=announce, daemon=True).start()
try:
    p.execute(X, y, n_jobs=2)
except KeyboardInterrupt:
    stopped = time.time()
    ours = [pid for pid, (ppid, state) in processes().items() if ppid == os.getpid() and state != "Z"]
    print(stopped, [pid for pid in ours if b"resource_tracker" not in command_line(pid)])
"""


@pytest.mark.timeout(120)
def test_ctrl_c_ends_the_workers_and_the_caller_goes_on(interrupted_python, tmp_path):
    """Ctrl-C while fits run in worker processes: when the KeyboardInterrupt reaches the caller,
    which goes on, the search's workers have ended (the resource trackers stay with the caller)."""
    starts = tmp_path / "starts"
    starts.mkdir()
    rc, first, rest = interrupted_python(SEARCH.format(starts=str(starts)) + INTERRUPTED_SEARCH, delay=0.2)
    assert rc == 0 and first == "fitting", rest
    stopped, workers = rest.split(" ", 1)
    assert workers == "[]"
    assert max(float(f.split()[0]) for f in os.listdir(starts)) < float(stopped)


@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_search_whose_every_path_fails_says_so_with_the_first_error(iris, n_jobs):
    X, y = iris
    paths = graph_paths([[("nb", MultinomialNB()), ("lr", LogisticRegression(C=-1.0))]])
    with pytest.raises(RuntimeError, match=r"every one of the 2 paths of the search failed.*First error \(path nb\): "
                                           r"ValueError: Negative values"):
        engine.search_paths(paths, X - 10, y, n_jobs=n_jobs)
    p = QARNPipeline()
    p.set_stages([[("nb", MultinomialNB())]])
    with pytest.raises(RuntimeError, match="every one of the 1 paths"):
        p.execute(X - 10, y)
    assert p._is_execution_finished == "not started"     # a later run is accepted
    # A budget that leaves every path unstarted is no failure: NaN scores, no best path.
    assert all(np.isnan(engine.search_paths(paths, X, y, total_execution_time=0)[1]))


@pytest.mark.parametrize("grid, named", [({"svcc__C": [1, 2]}, "'svcc__C'"), ({"C": [1, 2]}, "'C'"),
                                         ({"svcc": {"C": [1]}}, "'svcc'")])
def test_a_grid_key_for_a_step_that_does_not_exist_is_an_error_naming_it(iris, grid, named):
    X, y = iris
    paths = graph_paths([[("lr", LogisticRegression(max_iter=500)), ("svc", SVC())]])
    with pytest.raises(ValueError, match=f"param_grid key {named} names no step of the search.*steps are lr, svc"):
        engine.search_paths(paths, X, y, param_grid=grid)
    # Keys by step name, by class name and nested ones are all found; a holder of predefined
    # grids (which name many estimators) is not held to the search's steps.
    ok = {"svc__C": [1.0], "LogisticRegression__C": [1.0], "lr": {"max_iter": [600]}}
    assert not np.isnan(engine.search_paths(paths, X, y, param_grid=ok)[1]).any()
    engine.search_paths(paths, X, y, param_grid=QARNParamGrid(gridtype="classification_fine_grid"),
                        mode="random", num_option_per_pipeline=1)
