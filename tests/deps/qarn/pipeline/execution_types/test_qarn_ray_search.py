"""The Ray back end on a local Ray started once for the session."""
import os

import numpy as np
import pytest
from tests.deps.qarn.pipeline.engine_probes import assert_scores, probe_stages, records
from sklearn.linear_model import LogisticRegression

from velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_ray_search import qarn_ray_search
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline

pytestmark = [pytest.mark.engine, pytest.mark.ray, pytest.mark.timeout(300)]


def test_each_path_gets_cross_val_score_and_fits_run_in_ray_workers(ray_cluster, iris, iris_scores, log_dir):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(probe_stages(log_dir))
    p.execute(X, y, exectype="ray_search")
    assert_scores(p, iris_scores)
    assert ray_cluster.is_initialized()        # the running Ray is left running
    fits = records(log_dir)
    assert sorted(f["rows"] for f in fits) == [100] * 12 + [150] * 4
    assert all(f["ray_task"] is not None and f["pid"] != os.getpid() for f in fits)
    # inner estimators run single-threaded inside a task
    assert all(f["threads"] == 1 and f["joblib_jobs"] == 1 for f in fits)
    assert len(p.activations) == len(p.execution_time_for_best_estimators) == 4
    assert {a["engine"] for a in p.activations} == {"ray"}
    # each path ran in its own task, and each task's fits show its id
    assert len({a["id"] for a in p.activations}) == 4
    assert {f["ray_task"] for f in fits} == {a["id"] for a in p.activations}


def test_paths_not_started_within_the_budget_score_nan(ray_cluster, iris):
    X, y = iris
    paths = [[("lr", LogisticRegression(max_iter=500))], [("lr2", LogisticRegression(C=0.5, max_iter=500))]]
    estimators, scores, n, stds, seconds, where = qarn_ray_search(X, y, total_execution_time=-1e-9, paths=paths)
    assert np.isnan(scores).all() and n == 0
    assert not hasattr(estimators[0].steps[0][1], "coef_")
    estimators, scores, n, *_ = qarn_ray_search(X, y, total_execution_time=5, paths=paths)
    assert n == 2 and all(s > 0.9 for s in scores)


def test_asynchronous_search_joins_the_running_ray_from_a_fresh_interpreter(ray_cluster, iris, iris_scores, log_dir):
    X, y = iris
    p = QARNPipeline()
    p.set_stages(probe_stages(log_dir))
    p.execute_async(X, y, exectype="ray_search")
    best, score = p.get_result(block=True)
    np.testing.assert_allclose(p.best_scores, iris_scores, rtol=0, atol=1e-12)
    assert all(f["ray_task"] is not None for f in records(log_dir))
    assert ray_cluster.is_initialized() and ray_cluster.get(ray_cluster.put(7)) == 7
