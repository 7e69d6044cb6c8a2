"""Test doubles of the forecasting road: estimators whose predictions are known."""
import numpy as np
from sklearn.base import BaseEstimator, RegressorMixin

from velora_ts_libs.sklearn.small_data_window_transformers import SmallDataWindowTransformer


class StepRegressor(BaseEstimator, RegressorMixin):
    """Predicts the newest value of every series plus the step learnt for it.

    The windows are time-major with `n_features` values per step; the targets are the
    first `n_targets` features. The step is the median difference between the target
    and the newest window value, so the imputed rows at the ends of the training
    table do not move it.
    """

    def __init__(self, n_features=1, n_targets=1):
        self.n_features = n_features
        self.n_targets = n_targets

    def fit(self, X, y):
        y = np.asarray(y, dtype=float).reshape(len(X), -1)
        newest = np.asarray(X)[:, -self.n_features:][:, :self.n_targets]
        self.step_ = np.median(y - newest, axis=0)
        return self

    def predict(self, X):
        return np.asarray(X)[:, -self.n_features:][:, :self.n_targets] + self.step_


class Recorder(BaseEstimator, RegressorMixin):
    """Records every block of windows it is asked about; answers
    offset * (j + 1) + number of the call for target j."""

    def __init__(self, n_out=1, offset=100.0):
        self.n_out = n_out
        self.offset = offset

    def fit(self, X, y):
        self.seen = []
        return self

    def predict(self, X):
        self.seen.append(np.array(X, dtype=float))
        call = len(self.seen) - 1
        row = self.offset * (np.arange(self.n_out) + 1) + call
        return np.tile(row, (len(X), 1))


class RecordingWindow(SmallDataWindowTransformer):
    """The window transformer, remembering the tables it transforms."""

    def transform(self, X):
        if not hasattr(self, "seen"):
            self.seen = []
        self.seen.append(np.array(X, dtype=float))
        return super().transform(X)


class NoLookahead:
    """A window transformer without a lookahead_window attribute."""

    def __init__(self, lookback_window=2):
        self.lookback_window = lookback_window

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return SmallDataWindowTransformer(lookback_window=self.lookback_window).transform(X)

    def get_params(self, deep=True):
        return {"lookback_window": self.lookback_window}

    def set_params(self, **params):
        self.__dict__.update(params)
        return self
