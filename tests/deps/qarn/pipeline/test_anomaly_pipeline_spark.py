"""The label-free anomaly search on a real local Spark (local[2]).

These tests need pyspark; they are skipped where it is missing."""
import os
import sys

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("pyspark")

from velora_ts_libs.deps.qarn.pipeline.anomaly_pipeline import AnomalyPipeline  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from spark_probe import WhereFitted  # noqa: E402


@pytest.fixture(scope="module", autouse=True)
def spark_workers_find_the_probe():
    # Spark's Python workers start from the driver's environment.
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ["PYTHONPATH"] = os.pathsep.join([HERE] + sys.path)
    yield
    from pyspark import SparkContext

    if SparkContext._active_spark_context is not None:
        SparkContext._active_spark_context.stop()


def series(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = pd.DataFrame(rng.normal(size=(n, 3)), columns=list("abc"))
    X.iloc[-3:] += 6
    return X


def pipeline(tmp_path, **kwargs):
    ap = AnomalyPipeline(**kwargs)
    log = str(tmp_path / "fits.log")
    ap.set_stages([[("near", WhereFitted(log=log)), ("far", WhereFitted(log=log, spread=2.0))]])
    ap.set_environment_config({"SparkConf": {"master": "local[2]", "spark.ui.enabled": "false"}})
    return ap, log


@pytest.mark.parametrize("scoring", [None, "mv_score", "al_score"])
def test_label_free_search_fits_candidates_in_spark_tasks(tmp_path, scoring):
    ap, log = pipeline(tmp_path, anomaly_threshold_method="contamination", contamination=0.05)
    if scoring:
        ap.set_scoring(scoring)
    X = series()
    ap.execute(X, None, None, exectype="spark_node_random_search", random_state=0, num_option_per_pipeline=1)
    assert ap.execution_model == "un-supervised"
    assert ap.scoring == (scoring or "em_score")
    places = [line.split()[0] for line in open(log)]
    assert "task" in places  # candidate fits ran inside Spark tasks
    assert np.isfinite(ap.best_score)
    if scoring:  # lower-is-better criteria come back negated, so the largest wins
        assert ap.best_score <= 0
    labels = ap.predict(X)
    assert labels.shape == (300, 1) and (labels[-3:] == -1).all()


def test_label_free_run_after_a_labelled_run(tmp_path):
    ap, _ = pipeline(tmp_path)
    X = series(200)
    valid = series(60, seed=1)
    y = np.zeros(60)
    y[-3:] = 1
    ap.execute(X, valid, y, exectype="single_node_complete_search", random_state=0, n_jobs=1)
    assert ap.get_best_thresholds() is not None
    ap.execute(X, None, None, exectype="spark_node_complete_search", random_state=0)
    assert ap.scoring == "em_score" and ap._AnomalyPipeline__anomaly_scorer_obj is None
    assert ap.get_best_thresholds().shape == (1,)
