"""The Spark back ends on pyspark in local mode (one JVM for the whole session)."""
import logging
import os
import pickle
import textwrap

import numpy as np
import pytest
from tests.conftest import SPARK_CONF
from tests.deps.qarn.pipeline.search_probes import DiesInWorker, LoggedMajority, Majority
from tests.deps.qarn.pipeline.engine_probes import (WhereClassifier, WhereRegressor, assert_scores, plain_stages, probe_stages,
                           recording_cross_val_score, records)
from sklearn.decomposition import PCA
from sklearn.linear_model import LinearRegression, LogisticRegression, Ridge
from sklearn.model_selection import cross_val_score, cross_validate
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_spark_search import qarn_spark_search
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.qarn.joint_optimizers.auto.auto_regression import AutoRegression

pytestmark = [pytest.mark.engine, pytest.mark.spark, pytest.mark.timeout(300)]


@pytest.mark.parametrize("exectype", ["spark_node_random_search", "spark_node_complete_search"])
def test_each_path_gets_cross_val_score_and_fits_run_in_spark_tasks(spark_context, iris, iris_scores, log_dir,
                                                                    exectype):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(probe_stages(log_dir))
    p.execute(X, y, exectype=exectype)
    assert_scores(p, iris_scores)
    assert p.number_of_combinations == 4
    assert len(p.best_fit_time) == len(p.best_score_time) == 4
    assert all(t > 0 for t in p.best_fit_time + p.best_score_time)
    fits = records(log_dir)
    # 4 paths x 3 folds, and every path's best candidate refitted on all 150 rows
    assert sorted(f["rows"] for f in fits) == [100] * 12 + [150] * 4
    assert all(f["spark_task"] is not None and f["pid"] != os.getpid() for f in fits)
    # inner estimators run single-threaded inside a task
    assert all(f["threads"] == 1 and f["joblib_jobs"] == 1 for f in fits)
    where = p.best_estimator.steps[-1][1].fitted_where_
    assert where["spark_task"] is not None and where["pid"] != os.getpid()


def test_a_given_cross_val_score_is_called_per_candidate_inside_the_tasks(spark_context, iris, log_dir):
    X, y = iris
    p = QARNPipeline()
    p.set_stages([[("std", StandardScaler())], [("lr", LogisticRegression(max_iter=500))]])
    p.set_cross_val_score(lambda *a, **k: recording_cross_val_score(*a, log_dir=str(log_dir), **k))
    p.set_scoring("balanced_accuracy")
    p.execute(X, y, exectype="spark_node_complete_search", param_grid={"lr__C": [0.1, 1.0]})
    calls = records(log_dir)
    assert len(calls) == 2 and all(c["spark_task"] is not None for c in calls)
    expected = max(cross_validate(Pipeline([("std", StandardScaler()), ("lr", LogisticRegression(C=c, max_iter=500))]),
                                  X, y, cv=3, scoring="balanced_accuracy")["test_score"].mean() for c in (0.1, 1.0))
    assert p.best_scores == [pytest.approx(expected, abs=1e-12)]
    assert p.number_of_combinations == 2 and p.best_fit_time[0] > 0


def test_logged_settings_hide_secrets_while_the_context_gets_them(spark_context, iris, capsys, caplog, monkeypatch):
    from pyspark import SparkContext
    received = []
    real = SparkContext.getOrCreate.__func__

    def get_or_create(cls, conf=None):
        received.append(None if conf is None else dict(conf.getAll()))
        return real(cls, conf)
    monkeypatch.setattr(SparkContext, "getOrCreate", classmethod(get_or_create))
    X, y = iris
    p = QARNPipeline()
    p.set_stages(plain_stages())
    p.set_environment_config({"SparkConf": {"master": "local[2]", "spark.ui.enabled": "false",
                                            "spark.ssl.keyPassword": "hunter2", "spark.authenticate.secret": "s3cr3t",
                                            "spark.hadoop.fs.s3a.access.key": "AKIAEXAMPLE",
                                            "spark.executor.memory": "1g"}})
    with caplog.at_level(logging.DEBUG, "velora_ts_libs.deps.qarn.pipeline.qarn_pipeline"):
        p.execute(X, y, exectype="spark_node_random_search")
    assert capsys.readouterr().out == ""       # nothing on standard output
    logged = caplog.text
    assert "hunter2" not in logged and "s3cr3t" not in logged and "AKIAEXAMPLE" not in logged
    assert "('spark.ssl.keyPassword', '*****')" in logged and "('spark.executor.memory', '1g')" in logged
    assert received[0]["spark.ssl.keyPassword"] == "hunter2"
    assert received[0]["spark.authenticate.secret"] == "s3cr3t"


def test_functional_graph_fits_every_path_in_a_spark_task(spark_context, iris, log_dir):
    X, y = iris
    p = QARNPipeline(graphtype=2)
    p.set_stages([[("std", StandardScaler())], [("pca", PCA(2)), ("pca3", PCA(3))]])
    estimators, scores = p.execute(X, y, exectype="spark_node")
    assert [e.transform(X).shape for e in estimators] == [(150, 2), (150, 3)]
    assert np.isnan(scores).all()
    from velora_ts_libs.deps.qarn.pipeline.execution_types.exploration.qarn_spark_transform import \
        qarn_spark_transform
    fitted, scores, run, _ = qarn_spark_transform(X, spark_context, paths=p.paths, total_execution_time=-1)
    np.testing.assert_allclose(fitted[0].transform(X), Pipeline([("std", StandardScaler()), ("pca", PCA(2))])
                               .fit(X).transform(X))
    assert run == 2
    # a budget already spent: no task fits its path
    fitted, _, run, _ = qarn_spark_transform(X, spark_context, paths=p.paths, total_execution_time=-1e-9)
    assert run == 0 and not hasattr(fitted[0].steps[0][1], "mean_")


def test_failing_paths_score_nan_and_are_reported_by_the_driver(spark_context, iris, caplog):
    X, y = iris
    paths = [[("lr", LogisticRegression(max_iter=500))], [("bad", LogisticRegression(C=-1.0))]]
    estimators, scores, n, stds, fit_times, score_times = qarn_spark_search(X, y, sc=spark_context, paths=paths)
    assert scores[0] > 0.9 and np.isnan(scores[1]) and np.isnan(stds[1]) and n == 2
    assert not hasattr(estimators[1].steps[0][1], "coef_")
    assert "every fit of path bad failed" in caplog.text


def test_auto_regression_runs_on_spark_by_default(spark_context, log_dir):
    rng = np.random.RandomState(0)
    X = rng.randn(60, 3)
    y = X @ np.array([1.0, -2.0, 0.5]) + 0.1 * rng.randn(60)
    stages = [[("linearregression", WhereRegressor(LinearRegression(), str(log_dir))),
               ("ridge", WhereRegressor(Ridge(alpha=10.0), str(log_dir)))]]
    est = AutoRegression(stages=stages).fit(X, y)
    assert est.execution_platform == "spark_node_random_search"
    assert [names for names, _ in est.path_scores_] == [("linearregression",), ("ridge",)]
    assert all(f["spark_task"] is not None for f in records(log_dir))
    assert est.best_estimator_.steps[0][1].fitted_where_["spark_task"] is not None
    assert est.best_score_ == est.path_scores_[0][1] < 0


def test_result_pickles_and_predicts_in_a_fresh_interpreter(spark_context, iris, tmp_path, fresh_python):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(probe_stages(tmp_path))
    best, _ = p.execute(X, y, exectype="spark_node_random_search")
    (tmp_path / "best.pkl").write_bytes(pickle.dumps(best))
    np.save(tmp_path / "X.npy", X)
    fresh_python(f"""
        import pickle, numpy as np
        best = pickle.loads(open({str(tmp_path / 'best.pkl')!r}, "rb").read())
        np.save({str(tmp_path / 'p.npy')!r}, best.predict(np.load({str(tmp_path / 'X.npy')!r})))
    """)
    np.testing.assert_array_equal(np.load(tmp_path / "p.npy"), best.predict(X))


def test_check_pyspark_version_defaults_the_worker_interpreter(monkeypatch):
    import sys

    from velora_ts_libs.deps.qarn.utils.package_version_check import check_pyspark_version
    monkeypatch.delenv("PYSPARK_PYTHON", raising=False)
    assert check_pyspark_version() == __import__("pyspark").__version__
    assert os.environ["PYSPARK_PYTHON"] == sys.executable
    monkeypatch.setenv("PYSPARK_PYTHON", "/opt/python/bin/python3")
    check_pyspark_version()
    assert os.environ["PYSPARK_PYTHON"] == "/opt/python/bin/python3"
    with pytest.raises(ImportError, match=r"too old .* 99\.0 or later: pip install 'velora_ts_libs\[spark\]'"):
        check_pyspark_version("99.0")


def test_asynchronous_search_runs_on_the_sessions_spark(spark_context, iris, iris_scores):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(plain_stages())
    p.execute_async(X, y, exectype="spark_node_random_search")
    best, score = p.get_result(block=True)
    assert score == max(iris_scores)
    np.testing.assert_allclose(p.best_scores, iris_scores, rtol=0, atol=1e-12)
    assert spark_context.parallelize([1, 2]).sum() == 3      # the context still serves this process


# ---- faults: a lost Python worker, Ctrl-C ----------------------------------------------------

def test_a_lost_python_worker_costs_only_its_own_path(spark_context, iris, caplog):
    """A Spark Python worker killed while it searches one path: that path scores NaN with the
    reason (after one more attempt), the other paths are scored and the best is served."""
    X, y = iris
    paths = [[("lr", LogisticRegression(max_iter=500))], [("killed", DiesInWorker(parent=os.getpid()))],
             [("majority", Majority())]]
    with caplog.at_level(logging.WARNING):
        estimators, scores, n, _, _, _ = qarn_spark_search(X, y, sc=spark_context, paths=paths)
    assert np.isnan(scores[1]) and not hasattr(estimators[1].steps[0][1], "model_")
    for j in (0, 2):
        assert scores[j] == cross_val_score(Pipeline(paths[j]), X, y, cv=3).mean()
    (warning,) = warnings_naming("killed", caplog)
    assert warning.startswith("the task of path killed was lost") and "Python worker exited unexpectedly" in warning
    p = QARNPipeline()
    p.set_stages([[("killed", DiesInWorker(parent=os.getpid())), ("lr", LogisticRegression(max_iter=500))]])
    best, score = p.execute(X, y, exectype="spark_node_complete_search")
    assert np.isnan(p.best_scores[0]) and score == p.best_scores[1] > 0.9 and best.steps[0][0] == "lr"
    assert spark_context.parallelize([1, 2]).sum() == 3


def test_a_python_worker_lost_once_costs_nothing_but_is_said(spark_context, iris, caplog, tmp_path):
    """A Spark Python worker killed once (a passing lack of memory): the path's job runs again, every
    path is scored as cross_val_score does, and one warning gives the path and Spark's reason."""
    X, y = iris
    paths = [[("lr", LogisticRegression(max_iter=500))],
             [("killed", DiesInWorker(parent=os.getpid(), once=str(tmp_path / "died")))]]
    with caplog.at_level(logging.WARNING):
        _, scores, _, _, _, _ = qarn_spark_search(X, y, sc=spark_context, paths=paths)
    assert (tmp_path / "died").exists()
    assert scores == [cross_val_score(Pipeline(path), X, y, cv=3).mean() for path in paths]
    (warning,) = warnings_naming("killed", caplog)
    assert warning.startswith("the Spark job of path killed failed (") and warning.endswith("); it ran again")
    assert "Python worker exited unexpectedly" in warning


def warnings_naming(path, caplog):
    return [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING and path in r.getMessage()]


def test_ctrl_c_cancels_the_search_jobs(interrupted_python, tmp_path):
    """Ctrl-C while a Spark search runs: the interrupt reaches the caller and no fit of the search
    starts after it (its job group is cancelled), so the context is free for the next job. Python's
    own handler stands in for pyspark's (which cancels every job itself)."""
    log = tmp_path / "fits.log"
    conf = "".join(f"conf = conf.set({k!r}, {v!r})\n" for k, v in SPARK_CONF.items() if k != "master")
    rc, first, rest = interrupted_python(textwrap.dedent(f"""
        import os, signal, sys, time
        os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        from pyspark import SparkConf, SparkContext
        from sklearn.datasets import load_iris
        from tests.deps.qarn.pipeline.search_probes import LoggedMajority
        from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
        from velora_ts_libs.deps.qarn.utils.package_version_check import check_pyspark_version
        check_pyspark_version()
        conf = SparkConf().setMaster("local[2]")
    """) + conf + textwrap.dedent(f"""
        sc = SparkContext.getOrCreate(conf=conf)
        sc.setLogLevel("OFF")
        signal.signal(signal.SIGINT, signal.default_int_handler)
        X, y = load_iris(return_X_y=True)
        p = QARNPipeline()
        p.set_stages([[(f"p{{i}}", LoggedMajority(seconds=0.3, log={str(log)!r})) for i in range(4)]])
        grid = {{f"p{{i}}__bias": [0.0, 0.1, 0.2, 0.3, 0.4, 0.5] for i in range(4)}}
        print("searching", flush=True)
        try:
            p.execute(X, y, exectype="spark_node_complete_search", param_grid=grid)
        except KeyboardInterrupt:
            print("interrupted", time.time(), flush=True)
            time.sleep(8)           # what a task left running would fit meanwhile
            print(sc.parallelize(range(4), 2).sum(), flush=True)
    """), delay=1, ready=lambda: log.exists() and log.stat().st_size > 0)
    lines = rest.split()
    assert rc == 0 and first == "searching" and lines[0] == "interrupted" and lines[2] == "6"
    stopped = float(lines[1])
    fits = [float(t) for t in log.read_text().split()]
    # Every path has 18 fits of 0.3 s: a task left running would go on for seconds.
    assert fits and len(fits) < 4 * 18
    assert not [t for t in fits if t > stopped + 5]


def test_a_lost_python_worker_costs_only_its_own_functional_path(spark_context, iris, caplog):
    from velora_ts_libs.deps.qarn.pipeline.execution_types.exploration.qarn_spark_transform import \
        qarn_spark_transform
    X, _ = iris
    paths = [[("pca", PCA(2))], [("killed", DiesInWorker(parent=os.getpid()))]]
    with caplog.at_level(logging.WARNING):
        fitted, _, run, _ = qarn_spark_transform(X, spark_context, paths=paths, total_execution_time=-1)
    assert run == 1 and fitted[0].transform(X).shape == (150, 2) and not hasattr(fitted[1].steps[0][1], "model_")
    (warning,) = warnings_naming("killed", caplog)
    assert warning.startswith("fitting path killed failed: its Spark job was lost")
