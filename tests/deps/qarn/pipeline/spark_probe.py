"""A detector that notes where each of its fits ran: in a Spark task or in the driver."""
import os

import numpy as np
from sklearn.base import BaseEstimator


class WhereFitted(BaseEstimator):
    """Scores rows by their distance from the training mean (scaled by `spread`); every fit appends
    "task" or "driver" to the file `log`."""

    def __init__(self, log=None, spread=1.0):
        self.log = log
        self.spread = spread

    def fit(self, X, y=None):
        from pyspark import TaskContext

        if self.log:
            with open(self.log, "a") as f:
                f.write(("task" if TaskContext.get() is not None else "driver") + f" {os.getpid()}\n")
        self.mean_ = np.asarray(X, dtype=float).mean(axis=0)
        return self

    def predict(self, X):
        return np.linalg.norm(np.asarray(X, dtype=float) - self.mean_, axis=1) * self.spread
