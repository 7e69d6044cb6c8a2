"""Probe estimators for the search tests. They live in an importable module so
that results pickled by a child process or a joblib worker unpickle here."""
import os
import signal
import time

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin


class Majority(ClassifierMixin, BaseEstimator):
    """Predicts the most frequent class; can sleep, fail or end its process in fit."""

    def __init__(self, seconds=0.0, fail_below=0, exit_code=None, bias=0.0):
        self.seconds = seconds
        self.fail_below = fail_below
        self.exit_code = exit_code
        self.bias = bias

    def fit(self, X, y):
        if self.exit_code is not None:
            os._exit(self.exit_code)
        if len(X) < self.fail_below:
            raise ValueError("too few rows for this probe")
        time.sleep(self.seconds)
        self.classes_, counts = np.unique(y, return_counts=True)
        self.majority_ = self.classes_[np.argmax(counts)]
        return self

    def predict(self, X):
        return np.full(len(X), self.majority_)

    def score(self, X, y):
        return float(np.mean(self.predict(X) == y)) + self.bias


class WithBaseLearner(ClassifierMixin, BaseEstimator):
    """A meta-estimator with a base_learner, as the search run adapts their verbosity."""

    def __init__(self, base_learner=None):
        self.base_learner = base_learner

    def fit(self, X, y):
        self.model_ = Majority().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


class Quiet(BaseEstimator):
    def __init__(self, level=0):
        self.level = level


class Loud(BaseEstimator):
    def __init__(self, verbose=0):
        self.verbose = verbose


class DiesInWorker(ClassifierMixin, BaseEstimator):
    """Ends its own process with SIGKILL when fitted in any process but `parent` (a joblib
    worker, a Spark Python worker), as a worker killed by the system would; in `parent` it
    fits as Majority does. With `once` (a file path) only the first such fit ends its
    process (it creates the file), as a worker lost to a passing lack of memory."""

    def __init__(self, parent=None, once=None):
        self.parent = parent
        self.once = once

    def fit(self, X, y):
        if self.parent is not None and os.getpid() != self.parent and self._first():
            os.kill(os.getpid(), signal.SIGKILL)
        self.model_ = Majority().fit(X, y)
        self.classes_ = self.model_.classes_
        return self

    def predict(self, X):
        return self.model_.predict(X)

    def _first(self):
        if self.once is None:
            return True
        try:
            os.close(os.open(self.once, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
            return True
        except FileExistsError:
            return False


class LoggedMajority(Majority):
    """Majority that appends the time each of its fits starts to the file `log`, or records
    it as a file of its own in the folder `starts` (named "<time> <pid>")."""

    def __init__(self, seconds=0.0, bias=0.0, log=None, starts=None):
        super().__init__(seconds=seconds, bias=bias)
        self.log = log
        self.starts = starts

    def fit(self, X, y):
        if self.log:
            with open(self.log, "a") as f:
                f.write(f"{time.time()}\n")
        if self.starts:
            open(os.path.join(self.starts, f"{time.time():.6f} {os.getpid()}"), "w").close()
        return super().fit(X, y)


def fit_started_outside(starts, pid):
    """Whether a LoggedMajority recording into the folder starts began a fit in a process other than pid."""
    return any(int(name.split()[1]) != pid for name in os.listdir(starts))
