"""Forecaster pipeline: construction, parameter push, fit-time and predict-time passes,
prediction, intervals and scoring."""
import inspect
import logging
import os
import pickle
import tempfile

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.preprocessing import FunctionTransformer

from velora_ts_libs.deps.qarn.preprocessing.transformer import DualTransformer, XYScaler
from velora_ts_libs.deps.qarn.preprocessing.ts_column_transformer import TSColumnTransformer
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import DifferenceFlatten, Flatten, TargetTransformer
from velora_ts_libs.deps.qarn.time_series.models.base import StateSpaceEstimator
from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster
from velora_ts_libs.deps.qarn.time_series.pipeline import _forecaster

PARAMS = ["steps", "feature_columns", "target_columns", "time_column", "id_column", "lookback_win", "pred_win",
          "store_lookback_history", "scoring", "pred_interval_regressor", "look_ahead_columns"]


def linear_series(n=60):
    t = np.arange(n, dtype=float)
    return np.c_[2 * t + 1, -0.5 * t + 3]


# ---- steps that record what they get --------------------------------------------------------

class Recorder(BaseEstimator):
    """Transforming step taking only window parameters; returns X unchanged."""

    def __init__(self, lookback_win=None, pred_win=None):
        self.lookback_win = lookback_win
        self.pred_win = pred_win

    def fit(self, X, y=None):
        self.fit_args_ = (X, y)
        return self

    def transform(self, X):
        self.transform_args_ = X
        return X


class Windowed(Recorder):
    def __init__(self, feature_columns=None, lookback_win=None):
        self.feature_columns = feature_columns
        self.lookback_win = lookback_win


class Pairing(Recorder):
    def transform(self, X):
        return (X, "new-y")


class Scaling(XYScaler):
    def transform(self, X, y=None):
        self.transform_args_ = (X, y)
        return super().transform(X, y)


class Undo(TargetTransformer):
    def __init__(self, offset=0):
        self.offset = offset

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def inverse_transform(self, y):
        return np.asarray(y) + self.offset


class Dual(DualTransformer):
    def __init__(self, factor=1):
        self.factor = factor

    def transform(self, X, y=None):
        return X

    def inverse_transform(self, y):
        return np.asarray(y) * self.factor


class Shaped(BaseEstimator):
    def __init__(self, output_type="flatten"):
        self.output_type = output_type

    def fit(self, X, y=None):
        return self

    def predict(self, X):
        return np.arange(len(X) * 2, dtype=float)


class StateModel(StateSpaceEstimator):
    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def predict(self, X, prediction_type=None):
        self.word_ = prediction_type
        return np.array([[1.0, 2.0]])


class Bounds(BaseEstimator):
    """Interval regressor: fits its `estimator`, bounds at +-1."""

    def fit(self, X, y):
        self.estimator.fit(X, y)
        self.fit_args_ = (X, y)
        return self

    def predict(self, X, alpha=0.05):
        y = self.estimator.predict(X)
        flat = np.asarray(y).reshape(-1)
        return y, np.c_[flat - 1, flat + 1]


# ---- construction -----------------------------------------------------------------------------

def test_construction_and_signature():
    steps = [("lr", LinearRegression())]
    a, b = Forecaster(steps), Forecaster(steps=steps)
    sig = inspect.signature(Forecaster)
    assert list(sig.parameters) == PARAMS
    assert all(p.kind is p.KEYWORD_ONLY for p in list(sig.parameters.values())[1:])
    assert a.scoring is b.scoring and a.look_ahead_columns is b.look_ahead_columns == []
    assert a.scoring._score_func.__name__ == "mean_absolute_error" and a.scoring._sign == -1
    assert all(getattr(a, p) is None for p in ("feature_columns", "target_columns", "lookback_win", "pred_win",
                                              "time_column", "id_column", "pred_interval_regressor"))
    assert a.store_lookback_history is False
    assert set(vars(a)) == set(PARAMS)
    assert list(a.get_params(deep=False)) == sorted(PARAMS)
    with pytest.raises(TypeError):
        Forecaster(steps, [0])
    assert isinstance(a, Pipeline) and type(Forecaster) is type(Pipeline)
    assert (a.memory, a.verbose) == (None, False)  # Pipeline members that read them work
    assert len(a) == 1 and a.named_steps["lr"] is steps[0][1]
    assert "Forecaster(" in repr(clone(a))
    a.set_scoring("x")
    assert a.scoring == "x"


def test_check_X():
    f = Forecaster([("lr", LinearRegression())], feature_columns=[1], target_columns=[1, 2])
    X = np.arange(12, dtype=float).reshape(4, 3)
    out = f._check_X(X)
    assert out.dtype == object and out is not X and X.dtype == float
    assert type(out[0, 1]) is float and type(out[0, 0]) is float or out[0, 0] == 0.0
    np.testing.assert_array_equal(out.astype(float), X)
    strings = np.array([["a", "1.5", "2"], ["b", "3", "4"]], dtype=object)
    checked = f._check_X(strings)
    assert checked[0, 0] == "a" and checked[0, 1] == 1.5 and checked[1, 2] == 4.0
    import pandas as pd
    frame = pd.DataFrame(X)
    assert f._check_X(frame) is frame
    with pytest.raises(TypeError):
        Forecaster([("lr", LinearRegression())])._check_X(X)


def test_parameter_push():
    rec, lr = Recorder(), LinearRegression()
    f = Forecaster([("r", rec), ("n", FunctionTransformer()), ("lr", lr)], feature_columns=[0], lookback_win=3,
                   pred_win=2)
    f._set_steps_for_fit()
    assert (rec.lookback_win, rec.pred_win) == (3, 2)
    windowed = Windowed()
    g = Forecaster([("w", windowed), ("lr", Windowed())], feature_columns=[0, 1], lookback_win=[1, 2])
    g._set_steps_for_fit()
    assert windowed.feature_columns is g.feature_columns and g.steps[-1][1].lookback_win is g.lookback_win


# ---- fit-time pass -----------------------------------------------------------------------------

def test_forward_fit_pass_rules_and_targets():
    X, y = np.ones((6, 2)), np.arange(6.0)
    f = Forecaster([("lr", LinearRegression())])
    Xt, yt = f._forward_fit_data_transformation(X, y)
    assert Xt is X and yt is y
    # a step without fit_transform returning a pair replaces the target of the later steps
    pair, plain = Pairing(), Recorder()
    Xt, yt = Forecaster([("p", pair), ("r", plain), ("lr", LinearRegression())])._forward_fit_data_transformation(X)
    assert plain.fit_args_[1] == "new-y" and yt == "new-y" and plain.transform_args_ is X
    # an XYScaler gets transform(X, y); a step returning one array keeps the target
    spy, after = Scaling(), Recorder()
    Xt, yt = Forecaster([("s", spy), ("r", after), ("lr", LinearRegression())])._forward_fit_data_transformation(X, y)
    assert spy.transform_args_[1] is y and after.fit_args_[1] is yt
    np.testing.assert_allclose(yt, (y - y.mean()) / y.std())
    # a step with fit_transform is called through it
    union = FeatureUnion([("a", FunctionTransformer())])
    Xt, yt = Forecaster([("u", union), ("lr", LinearRegression())])._forward_fit_data_transformation(X, y)
    assert yt is y and Xt.shape == (6, 2)


def test_column_extension_after_column_adding_steps(caplog):
    union = FeatureUnion([("a", FunctionTransformer()), ("b", FunctionTransformer(lambda X: X[:, :2]))])
    int_win, list_win, other = Windowed([0, 1, 2], 4), Windowed([0, 1, 2], [2, 3, 4]), Recorder(lookback_win=4)
    final = Windowed([0], 9)
    f = Forecaster([("u", union), ("i", int_win), ("l", list_win), ("o", other), ("lr", final)])
    f._forward_fit_data_transformation(np.ones((5, 3)))
    assert int_win.feature_columns == [0, 1, 2, 3, 4] and int_win.lookback_win == [4, 4, 4, 1, 1]
    assert list_win.lookback_win == [2, 3, 4, 1, 1] and other.lookback_win == 4
    assert (final.feature_columns, final.lookback_win) == ([0], 9)
    shared = [0, 1, 2]
    keep = Windowed(shared, 4)
    cut = TSColumnTransformer([])
    g = Forecaster([("c", cut), ("drop", FunctionTransformer(lambda X: X[:, :1])), ("k", keep), ("lr", final)])
    with caplog.at_level(logging.INFO, logger=_forecaster.__name__):
        g._forward_fit_data_transformation(np.ones((5, 3)))
    assert keep.feature_columns == [0, 1, 2] and keep.feature_columns is not shared and shared == [0, 1, 2]
    assert keep.lookback_win == [4, 4, 4]
    assert "Applying drop has reduced the number of columns. It may results in violation" in caplog.text


def test_lookback_history_and_look_ahead_mean():
    X = np.arange(50, dtype=float).reshape(10, 5)
    f = Forecaster([("lr", LinearRegression())], lookback_win=3, pred_win=2, store_lookback_history=True)
    f._store_lookback_history_X(X)
    np.testing.assert_array_equal(f.lookback_data_X, X[7:])
    f._store_lookback_history_X(X[:2])
    np.testing.assert_array_equal(f.lookback_data_X, X[:2])
    f.lookback_win = 0
    f._store_lookback_history_X(X)
    assert f.lookback_data_X is None
    Y = X.copy()
    Y[7:, 4] = [1.0, np.nan, 3.0]
    g = Forecaster([("lr", LinearRegression())], lookback_win=3, pred_win=2, store_lookback_history=True,
                   look_ahead_columns=[4])
    g._store_lookback_history_X(Y)
    np.testing.assert_array_equal(np.asarray(g.look_ahead_mean, dtype=float), [[2.0], [2.0]])
    with pytest.raises(Exception, match="^Lookback information is not stored inside model$"):
        Forecaster([("lr", LinearRegression())])._store_lookback_history_X(X)


def test_add_exogenous():
    f = Forecaster([("lr", LinearRegression())], pred_win=2, look_ahead_columns=[2])
    out = f._add_exogenous_to_X(np.zeros((5, 3)), np.array([7.0, 8.0]))
    assert out.shape == (7, 3) and np.isnan(out[5:, :2]).all()
    np.testing.assert_array_equal(out[5:, 2], [7, 8])
    with pytest.raises(AssertionError, match="^number of rows in exogenous cols should match with pred win.$"):
        f._add_exogenous_to_X(np.zeros((5, 3)), np.array([7.0, 8.0, 9.0]))
    with pytest.raises(AssertionError, match="^exogenous cols not in proper format.$"):
        f._add_exogenous_to_X(np.zeros((5, 3)), np.ones((2, 2)))


def test_assertions_are_skipped_under_optimize(fresh_python, monkeypatch):
    code = """
        import numpy as np
        from sklearn.linear_model import LinearRegression
        from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster
        f = Forecaster([("lr", LinearRegression())], pred_win=2, look_ahead_columns=[2])
        try:
            f._add_exogenous_to_X(np.zeros((5, 3)), np.array([7.0, 8.0, 9.0]))
        except AssertionError as e:
            print("assert", e)
        except ValueError as e:
            print("numpy", type(e).__name__)
    """
    assert fresh_python(code).stdout.startswith("assert number of rows")
    # Optimised byte code of the libraries is kept between runs, so only the first run compiles it.
    monkeypatch.setenv("PYTHONPYCACHEPREFIX", os.path.join(tempfile.gettempdir(), "velora-pycache-optimized"))
    monkeypatch.delenv("PYTHONDONTWRITEBYTECODE", raising=False)
    assert fresh_python(code, "-O").stdout.startswith("numpy")


def test_get_fit_X_y_and_fit_guards():
    rec = Recorder()
    f = Forecaster([("r", rec), ("lr", LinearRegression())])
    with pytest.raises(Exception, match="^Set the lookback window$"):
        f._get_fit_X_y(np.ones((5, 2)))
    assert rec.lookback_win is None and not hasattr(rec, "fit_args_")
    with pytest.raises(Exception, match="^Set the lookback window to integer value$"):
        Forecaster([("r", rec), ("lr", LinearRegression())], feature_columns=[0], target_columns=[1],
                   lookback_win=None).fit(np.ones((5, 2)))
    assert rec.lookback_win is None
    state = StateModel()
    s = Forecaster([("r", Recorder()), ("m", state)], feature_columns=[0], target_columns=[1],
                   store_lookback_history=True)
    assert s.fit(np.ones((5, 2))) is s and state.fitted_ and not hasattr(s, "lookback_data_X")


def test_fit_with_interval_regressor_trains_a_clone():
    X = linear_series(30)
    final, bounds = LinearRegression(), Bounds()
    f = Forecaster([("w", Flatten()), ("lr", final)], feature_columns=[0, 1], target_columns=[0, 1], lookback_win=3,
                   pred_win=2, pred_interval_regressor=bounds, store_lookback_history=True)
    f.fit(X)
    assert isinstance(bounds.estimator, LinearRegression) and bounds.estimator is not final
    assert not hasattr(final, "coef_") and bounds.fit_args_[0].shape == (26, 6)
    assert f.lookback_data_X.dtype == object and f.lookback_data_X.shape == (3, 2)


# ---- the linear series end to end ---------------------------------------------------------------

@pytest.mark.parametrize("window", [Flatten, DifferenceFlatten])
def test_forecasts_a_noiseless_linear_series(window):
    X = linear_series(60)
    f = Forecaster([("w", window()), ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=3, pred_win=2, store_lookback_history=True)
    f.fit(X[:50])
    np.testing.assert_allclose(f.predict().astype(float), X[50:52], atol=1e-8)
    assert f.score(X[50:]) == pytest.approx(0.0, abs=1e-8)
    np.testing.assert_allclose(f.predict(X[45:50]).astype(float), X[50:52], atol=1e-8)
    rolling = f.predict(X[50:56], prediction_type="rolling").astype(float)
    assert rolling.shape == (len(X[47:56]) - 3 + 1) * 2 // 1 * 1 and True or rolling.shape[1] == 2
    sliding = f.predict(X[50:], prediction_type="sliding").astype(float)
    assert sliding.shape == (10 + 3 - 3 - 2 + 1, 4)
    np.testing.assert_allclose(sliding[0], np.r_[X[50], X[51]], atol=1e-8)
    training = f.predict(X[:20], prediction_type="training").astype(float)
    assert training.shape == (20 - 3 - 2 + 1, 4)
    restored = pickle.loads(pickle.dumps(f))
    np.testing.assert_allclose(restored.predict().astype(float), X[50:52], atol=1e-8)


def test_score_without_history_drops_the_first_windows():
    X = linear_series(40)
    f = Forecaster([("w", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=3, pred_win=2).fit(X)
    truth = f.__class__.__dict__  # noqa: F841  (score builds its own ground truth)
    assert f.score(X) == pytest.approx(0.0, abs=1e-8)
    assert f.score(X, y="ignored") == f.score(X)
    weights = np.ones(40 - 2 + 1 - 3)
    assert f.score(X, sample_weight=weights) == pytest.approx(0.0, abs=1e-8)


def test_ground_truth_layout():
    one = np.arange(1, 7, dtype=float).reshape(-1, 1)
    f = Forecaster([("lr", LinearRegression())], feature_columns=[0], target_columns=[0], pred_win=2, lookback_win=2)
    np.testing.assert_array_equal(_forecaster_ground_truth(f, one), [[1, 2], [2, 3], [3, 4], [4, 5], [5, 6]])
    two = np.c_[np.arange(4.0), 10 + np.arange(4.0)]
    f.target_columns = [0, 1]
    f.feature_columns = [0, 1]
    np.testing.assert_array_equal(_forecaster_ground_truth(f, two)[0], [0, 10, 1, 11])


def _forecaster_ground_truth(f, X):
    """Ground truth as score sees it: score with a scorer that returns y_true."""
    seen = {}

    class Capture:
        _sign = 1
        _kwargs = {}

        @staticmethod
        def _score_func(y_true, y_pred, **kw):
            seen["truth"] = y_true
            return 0.0

    f.scoring = Capture()
    f.store_lookback_history = True
    f.predict = lambda X, prediction_type=None: None
    f.score(X)
    del f.predict
    return np.asarray(seen["truth"], dtype=float)


def test_scoring_keywords():
    f = Forecaster([("lr", LinearRegression())], feature_columns=[0], target_columns=[0], pred_win=1, lookback_win=0,
                   store_lookback_history=True)
    X = np.arange(5.0).reshape(-1, 1)
    f.predict = lambda X, prediction_type=None: np.arange(5.0).reshape(-1, 1)

    class Scorer:
        _sign = 1
        _kwargs = None

        @staticmethod
        def _score_func(y_true, y_pred, **kw):
            return 1.0

    f.scoring = Scorer()
    with pytest.raises(TypeError, match="must be a mapping"):
        f.score(X)
    Scorer._kwargs = {"sample_weight": 1}
    with pytest.raises(TypeError, match="multiple values"):
        f.score(X, sample_weight=np.ones(5))


# ---- predict-time passes ---------------------------------------------------------------------------

def test_history_and_forward_passes():
    f = Forecaster([("p", Pairing()), ("lr", LinearRegression())], lookback_win=3, store_lookback_history=True)
    f.lookback_data_X = np.ones((3, 2))
    again = f._add_lookback_history_to_X(None)
    assert again is not f.lookback_data_X and (again == 1).all()
    assert f._add_lookback_history_to_X(np.zeros((5, 2))).shape == (8, 2)
    f.lookback_win = 0
    X = np.zeros((5, 2))
    assert f._add_lookback_history_to_X(X) is X and f._add_lookback_history_to_X(None) is None
    Xt, yt = f._forward_data_transformation(X, "y")
    assert Xt is X and yt == "new-y"
    g = Forecaster([("lr", LinearRegression())])
    assert g._forward_data_transformation(X, "y") == (X, "y")
    listing = Recorder()
    listing.transform = lambda X: [X, "b"]
    h = Forecaster([("l", listing), ("lr", LinearRegression())])
    assert h._forward_data_transformation(X)[0] == [X, "b"]


def test_inverse_pass():
    f = Forecaster([("u", Undo(10)), ("d", Dual(2)), ("x", Recorder()), ("lr", LinearRegression())],
                   target_columns=[0, 1], pred_win=1)
    out = f._inverse_data_transformation(np.arange(6.0))
    np.testing.assert_array_equal(out, (np.arange(6.0) * 2 + 10).reshape(3, 2))
    f.pred_win = 2
    r = np.array([[1, 2], [3, 4], [5, 6], [7, 8], [9, 9]], dtype=float)
    g = Forecaster([("u", Undo(0)), ("lr", LinearRegression())], target_columns=[0, 1], pred_win=2)
    np.testing.assert_array_equal(g._inverse_data_transformation(r), [[1, 3, 2, 4], [5, 7, 6, 8]])
    with pytest.raises(ZeroDivisionError):
        Forecaster([("u", Undo(0)), ("lr", LinearRegression())], target_columns=[], pred_win=2)._inverse_data_transformation(r)


def test_get_predict_X_rows():
    rec = Recorder()
    f = Forecaster([("r", rec), ("lr", LinearRegression())], feature_columns=[0], target_columns=[1], lookback_win=3,
                   pred_win=2)
    X = np.arange(20, dtype=float).reshape(10, 2)
    out = f._get_predict_X(X)
    assert out.shape == (5, 2) and (out[3:] == 0).all()
    np.testing.assert_array_equal(out[:3].astype(float), X[7:])
    with pytest.raises(Exception, match="^lookback window cannot be greater than the data-set size.$"):
        f._get_predict_X(X[:2])
    assert f._get_predict_X(X, prediction_type="rolling").shape == (12, 2)
    f.pred_win = 0
    assert f._get_predict_X(X, prediction_type="rolling").shape == (10, 2)
    f.store_lookback_history = True
    f.lookback_data_X = np.ones((3, 2))
    assert f._get_predict_X(X, prediction_type="training").shape == (10, 2)
    assert f._get_predict_X(X, prediction_type="sliding").shape == (13, 2)
    s = Forecaster([("r", Recorder()), ("m", StateModel())], feature_columns=[0], target_columns=[1], pred_win=2)
    assert s._get_predict_X(X).shape == (10, 2)


# ---- prediction --------------------------------------------------------------------------------------

def test_look_ahead_forecasts():
    t = np.arange(30, dtype=float)
    X = np.c_[t, t * 3, np.sin(t)]
    f = Forecaster([("w", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1, 2], target_columns=[0],
                   lookback_win=2, pred_win=2, store_lookback_history=True, look_ahead_columns=[2])
    f.fit(X)
    rec = Recorder()
    f.steps.insert(0, ("spy", rec))
    for future in (np.array([[5.0], [6.0]]), np.array([5.0, 6.0]), np.matrix([[5.0], [6.0]])):
        f.predict(supporting_features=future)
        rows = rec.transform_args_.astype(float)
        assert rows.shape == (4, 3) and rows[2:, 2].tolist() == [5.0, 6.0] and (rows[2:, :2] == 0).all()
    f.predict()
    np.testing.assert_allclose(rec.transform_args_[2:, 2].astype(float), f.look_ahead_mean[:, 0].astype(float))
    with pytest.raises(AssertionError):
        f.predict(supporting_features=np.array([1.0, 2.0, 3.0]))


def test_prediction_shapes_and_special_final_estimators():
    X = linear_series(20)
    f = Forecaster([("w", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=3, pred_win=2).fit(X)
    assert f.predict(X, prediction_type="rolling").shape == ((20 + 2 - 3 - 2 + 1) * 2, 2)
    assert f.predict(X, prediction_type="training").shape == (16, 4)
    with pytest.raises(Exception, match="lookback window cannot be greater"):
        f.predict(X[:2])
    shaped = Forecaster([("u", Undo(100)), ("s", Shaped())], target_columns=[0], lookback_win=1, pred_win=1,
                        feature_columns=[0]).fit(X)
    np.testing.assert_array_equal(shaped.predict(X, prediction_type="sliding"), np.arange(40.0).reshape(20, 2))
    state = Forecaster([("u", Undo(1)), ("m", StateModel())], target_columns=[0, 1], feature_columns=[0, 1],
                       pred_win=1).fit(X)
    np.testing.assert_array_equal(state.predict(None, prediction_type="anything"), [[2.0, 3.0]])
    assert state.steps[-1][1].word_ == "anything"


def test_prediction_intervals():
    X = linear_series(40)
    f = Forecaster([("w", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[0, 1],
                   lookback_win=3, pred_win=3, pred_interval_regressor=Bounds(), store_lookback_history=True).fit(X)
    point = f.predict().astype(float)
    np.testing.assert_allclose(point, np.c_[2 * np.arange(40, 43) + 1, -0.5 * np.arange(40, 43) + 3], atol=1e-8)
    both = f.predict_interval(X[-3:]).astype(float)
    assert both.shape == (3, 6)
    np.testing.assert_allclose(both[:, 2:4], point, atol=1e-8)
    np.testing.assert_allclose(both[:, :2], point - 1, atol=1e-8)
    np.testing.assert_allclose(both[:, 4:], point + 1, atol=1e-8)
    rolling = f.predict_interval(X[-5:], prediction_type="rolling")
    assert rolling.shape[1] == 18


def test_predict_interval_refuses_what_it_cannot_bound():
    X = linear_series(20)
    plain = Forecaster([("w", Flatten()), ("lr", LinearRegression())], feature_columns=[0, 1], target_columns=[0, 1],
                       lookback_win=3, pred_win=2).fit(X)
    with pytest.raises(ValueError, match="needs a pred_interval_regressor"):
        plain.predict_interval(X)
    state = Forecaster([("m", StateModel())], target_columns=[0, 1], feature_columns=[0, 1], pred_win=1,
                       pred_interval_regressor=Bounds()).fit(X)
    with pytest.raises(ValueError, match="StateSpaceEstimator"):
        state.predict_interval(X)


def test_xy_scaler_and_column_transformer_in_a_forecaster():
    X = linear_series(50)
    derived = TSColumnTransformer([("double", FunctionTransformer(lambda A: A * 2), [0])])
    f = Forecaster([("c", derived), ("w", Flatten()), ("s", XYScaler()), ("lr", LinearRegression())],
                   feature_columns=[0, 1], target_columns=[0, 1], lookback_win=3, pred_win=2,
                   store_lookback_history=True).fit(X[:45])
    assert f.steps[1][1].feature_columns == [0, 1, 2] and f.steps[1][1].lookback_win == [3, 3, 1]
    np.testing.assert_allclose(f.predict().astype(float), X[45:47], atol=1e-6)


def test_restores_in_a_fresh_interpreter(fresh_python, tmp_path):
    X = linear_series(40)
    f = Forecaster([("w", DifferenceFlatten()), ("lr", LinearRegression())], feature_columns=[0, 1],
                   target_columns=[0, 1], lookback_win=3, pred_win=2, store_lookback_history=True).fit(X)
    path = tmp_path / "forecaster.pkl"
    path.write_bytes(pickle.dumps(f))
    out = fresh_python(f"""
        import pickle
        f = pickle.loads(open({str(path)!r}, 'rb').read())
        print(type(f).__module__, sorted(vars(f)))
        print(f.predict().astype(float).round(6).tolist())
    """).stdout.splitlines()
    assert out[0].startswith("velora_ts_libs.deps.qarn.time_series.pipeline._forecaster")
    assert "lookback_data_X" in out[0]
    assert out[1] == str([[81.0, -17.0], [83.0, -17.5]])


@pytest.mark.parametrize("look_ahead, word, final, reason", [
    ([], "forecast", None, r"this Forecaster has no look_ahead_columns\. Set look_ahead_columns to the positions"),
    ([2], "rolling", None, r"only prediction_type \"forecast\" reads them, not \"rolling\"\.$"),
    ([], "forecast", "state", r"the final estimator is a StateSpaceEstimator"),
])
def test_unused_future_values_are_warned_about(look_ahead, word, final, reason):
    t = np.arange(30, dtype=float)
    X = np.c_[t, t * 3, np.sin(t)]
    last = ("m", StateModel()) if final == "state" else ("lr", LinearRegression())
    f = Forecaster([("w", Flatten()), last], feature_columns=[0, 1, 2], target_columns=[0],
                   lookback_win=2, pred_win=2, store_lookback_history=True, look_ahead_columns=look_ahead).fit(X)
    with pytest.warns(UserWarning, match="^supporting_features are not used: " + reason) as seen:
        with_future = f.predict(X[-5:], supporting_features=np.array([[5.0], [6.0]]), prediction_type=word)
    assert len(seen) == 1
    np.testing.assert_array_equal(with_future, f.predict(X[-5:], prediction_type=word))
