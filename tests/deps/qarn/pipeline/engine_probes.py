"""Probe estimators for the engine tests: they record where each fit ran. They live in
an importable module so Spark's, Ray's and lithops' workers unpickle them by reference."""
import json
import os
import sys
import uuid

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, clone
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import cross_validate
from sklearn.preprocessing import MinMaxScaler, StandardScaler
from sklearn.tree import DecisionTreeClassifier


def where_am_i():
    """This process and the engine task it runs in, if any."""
    out = {"pid": os.getpid(), "spark_task": None, "ray_task": None, "lithops_activation": None}
    if "pyspark" in sys.modules:
        from pyspark import TaskContext
        context = TaskContext.get()
        if context is not None:
            out["spark_task"] = context.taskAttemptId()
    if "ray" in sys.modules:
        import ray
        if ray.is_initialized() and ray.get_runtime_context().worker.mode == ray.WORKER_MODE:
            out["ray_task"] = ray.get_runtime_context().get_task_id()
    if os.environ.get("LITHOPS_WORKER"):
        out["lithops_activation"] = os.environ.get("__LITHOPS_ACTIVATION_ID")
    # What an inner estimator would get: the thread pools of the loaded libraries (BLAS,
    # OpenMP) and joblib's backend with the job count it would give n_jobs=-1.
    from joblib.parallel import get_active_backend
    from threadpoolctl import threadpool_info
    out["threads"] = max((pool["num_threads"] for pool in threadpool_info()), default=1)
    backend, _ = get_active_backend()
    out["joblib_jobs"] = backend.effective_n_jobs(-1)
    return out


def record(log_dir, **what):
    if log_dir:
        with open(os.path.join(log_dir, uuid.uuid4().hex + ".json"), "w") as f:
            json.dump({**where_am_i(), **what}, f)


def records(log_dir):
    return [json.load(open(os.path.join(log_dir, name))) for name in sorted(os.listdir(log_dir))]


class _Where(BaseEstimator):
    def __init__(self, estimator=None, log_dir=None):
        self.estimator = estimator
        self.log_dir = log_dir

    def fit(self, X, y=None):
        record(self.log_dir, rows=len(X), step=type(self.estimator).__name__)
        self.estimator_ = clone(self.estimator).fit(X, y)
        self.fitted_where_ = where_am_i()
        return self

    def predict(self, X):
        return self.estimator_.predict(X)


class WhereClassifier(ClassifierMixin, _Where):
    """A classifier that records where each of its fits ran (log_dir: one file per fit)."""

    def fit(self, X, y=None):
        super().fit(X, y)
        self.classes_ = self.estimator_.classes_
        return self


class WhereRegressor(RegressorMixin, _Where):
    """A regressor that records where each of its fits ran."""


def recording_cross_val_score(clf, X, y=None, groups=None, cv=None, scoring=None, return_train_score=False,
                              verbose=0, log_dir=None):
    """A cross-validation function in the form the anomaly search hands over: per-fold
    lists under test_score, fit_time and score_time. Records where each call ran."""
    record(log_dir, call="cross_val_score")
    result = cross_validate(clf, X, y, groups=groups, cv=cv, scoring=scoring)
    return {"test_score": list(result["test_score"]), "fit_time": list(result["fit_time"]),
            "score_time": list(result["score_time"])}


# ---- two-by-two stages over iris and the check of a search's scores ----------------

def plain_stages():
    return [[("std", StandardScaler()), ("mm", MinMaxScaler())],
            [("lr", LogisticRegression(max_iter=500)), ("dt", DecisionTreeClassifier(random_state=0))]]


def probe_stages(log_dir):
    """plain_stages with each classifier wrapped in a probe writing to log_dir."""
    scalers, classifiers = plain_stages()
    return [scalers, [(name, WhereClassifier(est, str(log_dir))) for name, est in classifiers]]


def assert_scores(pipeline, expected):
    np.testing.assert_allclose(pipeline.best_scores, expected, rtol=0, atol=1e-12)
    assert pipeline.best_score == max(expected)
