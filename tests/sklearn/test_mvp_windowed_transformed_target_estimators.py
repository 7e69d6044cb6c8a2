import inspect
import logging
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from tests.sklearn.road_doubles import NoLookahead, Recorder, RecordingWindow, StepRegressor
from velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators import (
    VeloraWindowTransformedTargetRegressor as Regressor, get_future_exogenous_input)
from velora_ts_libs.sklearn.small_data_window_transformers import SmallDataWindowTransformer
from velora_ts_libs.utils.messages.messages import Messages

MODULE = "velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators"
nan = np.nan


def text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


def plain(estimator=None, lookback=3, window=None, scaler=False):
    steps = [("window", window or SmallDataWindowTransformer(lookback_window=lookback)),
             ("imputer", SimpleImputer())]
    if scaler:
        steps.append(("scaler", StandardScaler()))
    steps.append(("estimator", estimator if estimator is not None else Ridge(alpha=1e-6)))
    return Pipeline(steps)


def series(n=60, cols=2, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=float)
    return np.column_stack([np.sin(t / (3 + c)) + 0.1 * rng.normal(size=n) + c for c in range(cols)])


# ---- construction and transforms ------------------------------------------------

def test_fourteen_parameters_in_order_with_their_defaults():
    sig = inspect.signature(Regressor.__init__)
    assert list(sig.parameters)[1:] == [
        "feature_columns", "target_columns", "regressor", "lookback_window", "prediction_horizon", "scaling_func",
        "inverse_scaling_func", "check_inverse", "short_name", "one_shot", "row_mean_center",
        "estimator_prediction_type", "time_column", "random_state"]
    r = Regressor()
    assert (r.lookback_window, r.prediction_horizon, r.check_inverse, r.short_name, r.estimator_prediction_type,
            r.time_column, r.random_state) == (10, 1, False, "", "forecast", -1, 42)
    assert (r.cached_last_window_train_set_, r.forecasts_, r.exogenous_imputer, r.debug,
            r.use_target_columns_, r.transformer) == (None, None, None, False, True, None)
    assert r.func == r.function and r.inverse_func == r.inverse_function
    # every parameter by position
    args = ([0], [0], None, 4, 2, None, None, True, "x", True, False, "rowwise", -1, 7)
    assert list(Regressor(*args).get_params(deep=False).values()) == list(
        dict(sorted(zip(list(sig.parameters)[1:], args))).values())


@pytest.mark.parametrize("features, targets, exogenous", [
    ([0, 1], [1, 0], False),
    ([0, 1, 2], [0], True),
    ([0, 1, 1], [1, 0], False),
    (None, [0], False),
    ([], [0, 1], False),
])
def test_exogenous_when_both_lists_differ_as_sets(features, targets, exogenous):
    assert Regressor(feature_columns=features, target_columns=targets).is_exogenous_pipeline_ is exogenous


def test_construction_checks():
    with pytest.raises(Exception, match="VELORATSLIBS0058E") as err:
        Regressor(time_column=3)
    assert str(err.value) == text("VELORATSLIBS0058E")
    with pytest.raises(RuntimeError, match="^Row mean center is not supported for exogenous use cases.$"):
        Regressor(feature_columns=[0, 1], target_columns=[0], row_mean_center=True)
    assert Regressor(row_mean_center=True).row_mean_center is True


def test_repr_is_the_regressors():
    pipe = plain()
    assert repr(Regressor(regressor=pipe)) == repr(pipe)
    assert repr(Regressor()) == "None"


def test_clone_derives_afresh_and_set_params_does_not():
    r = Regressor(feature_columns=[0, 1], target_columns=[0], regressor=plain(), lookback_window=4)
    c = clone(r)
    assert c is not r and c.get_params(deep=False).keys() == r.get_params(deep=False).keys()
    assert c.is_exogenous_pipeline_ is True and c.regressor is not r.regressor
    c.set_params(feature_columns=[0])
    assert c.is_exogenous_pipeline_ is True
    assert clone(c).is_exogenous_pipeline_ is False


def test_adjust_indices_replaces_both_lists():
    r = Regressor(feature_columns=[0, 1, 2], target_columns=[0])
    r._adjust_indices(target_columns=[1], feature_columns=[1, 2])
    assert (r.target_columns, r.feature_columns, r.is_exogenous_pipeline_) == ([1], [1, 2], True)
    r._adjust_indices()
    assert r.target_columns == [] and r.feature_columns == [] and r.target_columns is not r.feature_columns
    ann = inspect.signature(Regressor._adjust_indices).parameters["target_columns"].annotation
    assert str(ann) == "typing.Optional[typing.List[int]]"


def test_column_transformations():
    X = np.arange(12.0).reshape(3, 4)
    r = Regressor(feature_columns=[3, 1], target_columns=[2])
    np.testing.assert_array_equal(r._input_data_transformation(X), X[:, [3, 1]])
    np.testing.assert_array_equal(r._output_data_transformation(X), X[:, [2]])
    assert Regressor()._input_data_transformation(X) is X


def test_target_transform_is_the_imputed_next_step():
    y = np.array([[1.0, 10.0], [2.0, 20.0], [4.0, 40.0]])
    out = Regressor(prediction_horizon=5).function(y)
    # next step, the last row filled with the column means of the known next steps
    np.testing.assert_array_equal(out, [[2, 20], [4, 40], [3, 30]])
    assert Regressor(row_mean_center=True).function(y) is y
    assert Regressor().inverse_function(y) is y


def test_check_future_exogenous(caplog):
    r = Regressor(feature_columns=[0, 1, 2, 2], target_columns=[0], prediction_horizon=3)
    assert r._check_future_exogenous(np.zeros((3, 2))) is True
    with pytest.raises(ValueError) as err:
        r._check_future_exogenous([[0, 0]] * 3)
    assert str(err.value) == text("VELORATSLIBS0090E")
    with caplog.at_level(logging.WARNING, logger=MODULE):
        assert r._check_future_exogenous(np.zeros((2, 2))) is False
        assert r._check_future_exogenous(np.zeros((3, 1))) is False
    assert [rec.getMessage() for rec in caplog.records] == [text("VELORATSLIBS0008W", 3, 2)] * 2


# ---- future exogenous input -----------------------------------------------------

def mean_imputer():
    return SimpleImputer().fit(np.array([[1.0, 10.0], [3.0, 30.0]]))


@pytest.mark.parametrize("supplied, want", [
    (None, [[2, 20], [2, 20], [2, 20]]),
    (np.empty((0, 2)), [[2, 20], [2, 20], [2, 20]]),
    (np.array([[5.0, nan]]), [[5, 20], [2, 20], [2, 20]]),
    (np.array([[5.0, 6], [7, 8], [9, 10], [11, 12], [13, 14]]), [[5, 6], [7, 8], [9, 10]]),
    (np.array([[5.0, 6], [7, 8], [9, 10]]), [[5, 6], [7, 8], [9, 10]]),
])
def test_future_exogenous_rows(supplied, want):
    history = np.array([[0.0, 100, 1000], [0, 300, 3000]])
    out = get_future_exogenous_input(mean_imputer(), supplied, history, [1, 2], 3)
    assert out.shape == (3, 2)
    # the history's exogenous columns went through the imputer but do not come back
    np.testing.assert_array_equal(out, want)


def test_future_exogenous_signature():
    sig = inspect.signature(get_future_exogenous_input)
    assert list(sig.parameters) == ["imputer", "supporting_features", "X", "exogenous_indices", "prediction_horizon"]
    assert sig.return_annotation is np.ndarray
    assert "rows are added at" in get_future_exogenous_input.__doc__


def test_future_exogenous_column_count_is_asserted(fresh_python):
    with pytest.raises(AssertionError, match="supporting_features.shape\\[1\\] is incorrect"):
        get_future_exogenous_input(mean_imputer(), np.zeros((3, 1)), np.zeros((2, 3)), [1, 2], 3)
    code = f"""
        import numpy as np
        from sklearn.impute import SimpleImputer
        from {MODULE} import get_future_exogenous_input
        imp = SimpleImputer().fit(np.ones((2, 2)))
        try:
            get_future_exogenous_input(imp, np.zeros((3, 1)), np.zeros((2, 3)), [1, 2], 3)
        except ValueError as e:
            print("ValueError")
    """
    assert fresh_python(code, "-O").stdout.strip() == "ValueError"


# ---- fitting ----------------------------------------------------------------------

def test_fit_keeps_a_copy_of_the_last_window_and_the_forecast():
    X = series(20)
    r = Regressor(regressor=plain(), lookback_window=4, prediction_horizon=3).fit(X, None)
    assert r.feature_columns == [0, 1] and r.target_columns == [0, 1]
    assert r.feature_columns is not r.target_columns
    np.testing.assert_array_equal(r.cached_last_window_train_set_, X[-4:])
    assert r.forecasts_.shape == (3, 2)
    kept = r.forecasts_.copy()
    X[:] = 0  # the caller reuses its array
    np.testing.assert_array_equal(r.cached_last_window_train_set_[0], series(20)[-4])
    np.testing.assert_array_equal(r.predict(), kept)


@pytest.mark.parametrize("rows, cached", [(4, 4), (3, 3), (5, 4)])
def test_short_tables_are_cached_whole(rows, cached):
    X = series(rows)
    r = Regressor(regressor=plain(lookback=2), lookback_window=4).fit(X, None)
    np.testing.assert_array_equal(r.cached_last_window_train_set_, X[-cached:])


def test_y_is_ignored_while_targets_come_from_x():
    X = series(30)
    a = Regressor(regressor=plain(), lookback_window=3, prediction_horizon=2).fit(X, None)
    b = Regressor(regressor=plain(), lookback_window=3, prediction_horizon=2).fit(X, np.zeros(30))
    np.testing.assert_array_equal(a.forecasts_, b.forecasts_)


def test_empty_lists_are_completed_again_after_adjust_indices():
    X = series(30, cols=3)
    r = Regressor(regressor=plain(), lookback_window=3, prediction_horizon=2).fit(X, None)
    r._adjust_indices()
    r.fit(X, None)
    assert r.feature_columns == [0, 1, 2] and r.target_columns == [0, 1, 2] and r.forecasts_.shape == (2, 3)


def test_one_list_only_is_refused_by_fit():
    r = Regressor(feature_columns=[0, 2], target_columns=None, regressor=plain())
    assert r.is_exogenous_pipeline_ is False
    with pytest.raises(ValueError, match="^If one of feature or target columns is specified, they must both be "
                                         "specified.$"):
        r.fit(series(20, cols=3), None)


def test_exogenous_fit_imputes_future_rows_with_training_means():
    X = series(40, cols=3)
    r = Regressor(feature_columns=[0, 1, 2], target_columns=[0], regressor=plain(), lookback_window=3,
                  prediction_horizon=4).fit(X, None)
    np.testing.assert_allclose(r.exogenous_imputer.statistics_, X[:, 1:].mean(axis=0))
    means = np.tile(X[:, 1:].mean(axis=0), (4, 1))
    direct = r._predict_rolling_exog(r.cached_last_window_train_set_, supporting_features=means)
    np.testing.assert_array_equal(r.forecasts_, direct[-1:].reshape(-1, 1))


def test_row_mean_road_learns_straight_lines_exactly():
    t = np.arange(40.0)
    X = np.column_stack([3 + 2 * t, 10 - 0.5 * t])
    r = Regressor(regressor=Pipeline([("lr", LinearRegression())]), lookback_window=5, prediction_horizon=4,
                  row_mean_center=True).fit(X, None)
    steps = np.arange(40, 44.0)
    np.testing.assert_allclose(r.forecasts_, np.column_stack([3 + 2 * steps, 10 - 0.5 * steps]), atol=1e-9)
    # one row more: the forecast starts after it
    np.testing.assert_allclose(r.predict(np.array([[83.0, -10.0]]))[0], [85, -10.5], atol=1e-9)


def test_row_mean_road_answers_in_target_order():
    t = np.arange(40.0)
    X = np.column_stack([3 + 2 * t, 10 - 0.5 * t])
    r = Regressor(feature_columns=[0, 1], target_columns=[1, 0], regressor=Pipeline([("lr", LinearRegression())]),
                  lookback_window=5, prediction_horizon=2, row_mean_center=True).fit(X, None)
    np.testing.assert_allclose(r.forecasts_, [[-10, 83], [-10.5, 85]], atol=1e-9)


def test_byte_order_of_each_array_by_its_own_dtype():
    t = np.arange(30.0)
    X = np.column_stack([1 + t, 5 - t])
    model = Pipeline([("lr", LinearRegression())])
    host = Regressor(regressor=model, lookback_window=4, prediction_horizon=2, row_mean_center=True).fit(X, None)
    swapped = Regressor(regressor=model, lookback_window=4, prediction_horizon=2, row_mean_center=True)
    swapped.use_target_columns_ = False
    X_big = X.astype(">f8")
    swapped.fit(X_big, X.astype("<f8"))  # y in the host order, X in the other one
    np.testing.assert_allclose(swapped.forecasts_, host.forecasts_)
    np.testing.assert_allclose(swapped.regressor_.steps[0][1].coef_, host.regressor_.steps[0][1].coef_)


# ---- prediction dispatch ----------------------------------------------------------

@pytest.fixture
def fitted():
    return Regressor(regressor=plain(), lookback_window=3, prediction_horizon=2).fit(series(30), None)


def test_forecast_without_new_rows_is_the_stored_array(fitted, caplog):
    assert fitted.predict() is fitted.forecasts_
    assert fitted.predict(supporting_features=np.zeros((2, 0))) is fitted.forecasts_
    with caplog.at_level(logging.WARNING, logger=MODULE):
        assert fitted.predict(supporting_features=np.zeros((1, 0))) is fitted.forecasts_
    assert text("VELORATSLIBS0008W", 2, 0) in caplog.text


@pytest.mark.parametrize("kind", ["rolling", "", "training"])
def test_unknown_prediction_types(fitted, kind):
    with pytest.raises(ValueError) as err:
        fitted.predict(series(3), prediction_type=kind)
    assert str(err.value) == text("VELORATSLIBS0011E", kind)


def test_prediction_errors(fitted):
    with pytest.raises(ValueError) as err:
        fitted.predict(prediction_type="rowwise")
    assert str(err.value) == text("VELORATSLIBS0012E")
    X = series(3)
    X[1, 0] = nan
    with pytest.raises(Exception) as err:
        fitted.predict(X)
    assert str(err.value) == text("VELORATSLIBS0067E")
    X[1, 0] = np.inf  # passes the NaN test; the pipeline's own steps judge it
    with pytest.raises(ValueError, match="infinity"):
        fitted.predict(X)
    with pytest.raises(Exception, match="VELORATSLIBS0055E.*dimensions"):
        fitted.predict(np.ones(2))


def test_forecast_after_new_rows_uses_the_last_window(fitted):
    X = series(30)
    new = series(1, seed=5)
    want = fitted.predict_rowwise_2d(np.vstack([X[-2:], new]))[-1].reshape(-1, 2)
    np.testing.assert_array_equal(fitted.predict(new), want)
    # as many rows as wanted: the cost is the last window's
    longer = series(50, seed=3)
    np.testing.assert_array_equal(fitted.predict(longer),
                                  fitted.predict_rowwise_2d(longer[-3:])[-1].reshape(-1, 2))


def test_rowwise_prediction_one_forecast_per_new_row():
    X = series(40, cols=3)
    r = Regressor(feature_columns=[0, 1, 2], target_columns=[0, 1], regressor=plain(), lookback_window=3,
                  prediction_horizon=3).fit(X, None)
    new = series(5, cols=3, seed=1)
    out = r.predict(new, prediction_type="rowwise")
    assert out.shape == (5, 3, 2)
    # the last row is the forecast after the block (earlier rows see the later rows' exogenous values)
    np.testing.assert_allclose(out[-1], r.predict(new))


def test_ignored_future_rows_predict_as_without_them(caplog):
    X = series(40, cols=3)
    r = Regressor(feature_columns=[0, 1, 2], target_columns=[0], regressor=plain(), lookback_window=3,
                  prediction_horizon=3).fit(X, None)
    new = series(4, cols=3, seed=2)
    with caplog.at_level(logging.WARNING, logger=MODULE):
        short = r.predict(new, supporting_features=np.zeros((2, 2)))
    assert text("VELORATSLIBS0008W", 3, 2) in caplog.text
    np.testing.assert_array_equal(short, r.predict(new))
    given = r.predict(supporting_features=np.ones((3, 2)))
    assert given is not r.forecasts_ and not np.array_equal(given, r.forecasts_)
    np.testing.assert_array_equal(r.predict(supporting_features=np.tile(X[:, 1:].mean(0), (3, 1))), r.forecasts_)


def test_row_mean_road_needs_a_one_step_pipeline():
    with pytest.raises(ValueError) as err:
        Regressor(regressor=plain(), row_mean_center=True, lookback_window=3).fit(series(20), None)
    assert str(err.value) == text("VELORATSLIBS0013E")


def test_get_estimators_is_a_property():
    pipe = plain()
    r = Regressor(regressor=pipe)
    assert r.get_estimators == [pipe] and r.get_estimators[0] is pipe
    del r.regressor
    assert r.get_estimators == [None]


def test_unfitted_forecast_is_none_and_debug_is_added():
    r = Regressor()
    del r.debug
    assert r.predict() is None and r.debug is False


# ---- rolling prediction -------------------------------------------------------------

def fitted_recorder(X, features=None, targets=None, lookback=2, horizon=3, n_out=1, **kw):
    r = Regressor(feature_columns=features, target_columns=targets, regressor=plain(Recorder(n_out=n_out), lookback),
                  lookback_window=lookback, prediction_horizon=horizon, **kw)
    return r.fit(X, None)


@pytest.mark.parametrize("horizon", [1, 3])
def test_one_predict_call_per_step_on_all_windows(horizon):
    X = series(10)
    r = fitted_recorder(X, horizon=horizon, n_out=2)
    rec = r.regressor_.steps[-1][1]
    rec.seen.clear()
    out = r.predict_rowwise_2d(X)
    assert len(rec.seen) == horizon and all(len(s) == 10 for s in rec.seen)
    assert out.shape == (10, 2 * horizon)
    # step-major: block s holds the answers of call s
    np.testing.assert_array_equal(out[0], np.concatenate([[100 + s, 200 + s] for s in range(horizon)]))


def test_plain_shift_feeds_every_target_its_own_prediction():
    X = np.array([[1.0, 11], [2, 12], [3, 13]])
    r = fitted_recorder(X, features=[0, 1], targets=[1, 0], horizon=2, n_out=2)
    rec = r.regressor_.steps[-1][1]
    rec.seen.clear()
    r._predict_rolling(X)
    first, second = rec.seen
    np.testing.assert_array_equal(first[-1], [2, 12, 3, 13])
    # target 0 is column 1 (answer 100), target 1 is column 0 (answer 200)
    np.testing.assert_array_equal(second[-1], [3, 13, 200, 100])


def test_plain_shift_of_target_and_exogenous_columns():
    X = np.array([[1.0, 11], [2, 12], [3, 13]])
    r = fitted_recorder(X, features=[0, 1], targets=[0], horizon=3)
    r.is_exogenous_pipeline_ = False  # the plain road with an exogenous position
    rec = r.regressor_.steps[-1][1]
    rec.seen.clear()
    r._predict_rolling(X, supporting_features=np.array([[14.0], [15], [16]]))
    # (t1, e1, t2, e2) -> (t2, e2, p, e3): e3 from the next window, the last one from the future rows
    np.testing.assert_array_equal(rec.seen[1][1], [2, 12, 100, 13])
    np.testing.assert_array_equal(rec.seen[1][2], [3, 13, 100, 14])
    np.testing.assert_array_equal(rec.seen[2][2], [100, 14, 101, 15])


def test_exogenous_positions_need_the_exogenous_imputer():
    X = series(20)
    r = Regressor(regressor=plain(), lookback_window=3, prediction_horizon=2).fit(X, None)
    r._adjust_indices(target_columns=[0], feature_columns=[0, 1])
    with pytest.raises(ValueError, match="no fitted exogenous imputer"):
        r.predict(X[:2])


def test_endogenous_plain_road_ignores_future_rows():
    X = series(20)
    r = Regressor(regressor=plain(), lookback_window=3, prediction_horizon=2).fit(X, None)
    np.testing.assert_array_equal(r._predict_rolling(X, supporting_features=np.ones((2, 5))), r._predict_rolling(X))


@pytest.mark.parametrize("short_name", ["LinearSVR", "Ridge"])
def test_steps_between_imputer_and_estimator_see_every_step(short_name):
    X = series(30) * 50
    r = Regressor(regressor=plain(Recorder(n_out=2), lookback=2, scaler=True), lookback_window=2,
                  prediction_horizon=2, short_name=short_name).fit(X, None)
    rec = r.regressor_.steps[-1][1]
    scaler = r.regressor_.steps[2][1]
    rec.seen.clear()
    r._predict_rolling(X)
    windows = r.regressor_.steps[1][1].transform(r.regressor_.steps[0][1].transform(X))
    np.testing.assert_allclose(rec.seen[0], scaler.transform(windows))
    # the shift works on the unscaled windows
    moved = np.column_stack([windows[:, 2:], np.tile([100.0, 200.0], (30, 1))])
    np.testing.assert_allclose(rec.seen[1], scaler.transform(moved))


def test_lookahead_above_one_is_refused_before_any_prediction():
    X = series(10)
    r = Regressor(feature_columns=[0, 1], target_columns=[0], lookback_window=2, prediction_horizon=2,
                  regressor=plain(Recorder(), window=SmallDataWindowTransformer(lookback_window=2,
                                                                                lookahead_window=2)))
    with pytest.raises(ValueError, match="^Features based on lookahead greater than one is not supported"):
        r.fit(X, None)
    assert r.regressor_.steps[-1][1].seen == []
    ok = Regressor(feature_columns=[0, 1], target_columns=[0], lookback_window=2, prediction_horizon=2,
                   regressor=plain(Recorder(), window=NoLookahead(2))).fit(X, None)
    assert ok.forecasts_.shape == (2, 1)


def test_exogenous_segments_without_lookahead():
    X = np.arange(8.0).reshape(4, 2)
    r = Regressor(feature_columns=[0, 1], target_columns=[0], lookback_window=3, prediction_horizon=1,
                  regressor=plain(Recorder(), window=RecordingWindow(lookback_window=3))).fit(X, None)
    window = r.regressor_.steps[0][1]
    window.seen = []
    r._predict_rolling_exog(X)
    assert len(window.seen) == 4 and all(s.shape == (4, 2) for s in window.seen)
    np.testing.assert_array_equal(window.seen[0], [[nan, nan]] * 3 + [[0, 1]])
    np.testing.assert_array_equal(window.seen[3], X)


def test_exogenous_segments_with_lookahead_one():
    X = np.array([[1.0, 11], [2, 12], [3, 13]])
    la = SmallDataWindowTransformer(lookback_window=1, lookahead_window=1, lookahead_columns=[1])
    r = Regressor(feature_columns=[0, 1], target_columns=[0], lookback_window=1, prediction_horizon=3,
                  regressor=plain(Recorder(), window=RecordingWindow(lookback_window=1, lookahead_window=1,
                                                                     lookahead_columns=[1]))).fit(X, None)
    window, rec = r.regressor_.steps[0][1], r.regressor_.steps[-1][1]
    window.seen, rec.seen = [], []
    r._predict_rolling_exog(X, supporting_features=np.array([[14.0], [15], [16]]))
    # last segment: its present row, then NaN targets with the first future exogenous row
    np.testing.assert_array_equal(window.seen[2], [[2, 12], [3, 13], [nan, 14]])
    # after the first move: the prediction in the present row, the second future row after it
    np.testing.assert_array_equal(window.seen[5], [[3, 13], [100, 14], [nan, 15]])
    # the estimator saw the present row's window with its look-ahead value
    np.testing.assert_array_equal(rec.seen[1][2], [100, 14, 15])
    assert la.transform(np.array([[3.0, 13], [100, 14], [nan, 15]]))[1].tolist() == [100, 14, 15]


def test_exogenous_targets_that_are_not_features():
    X = series(30, cols=3)
    r = Regressor(feature_columns=[0, 2], target_columns=[0, 1], regressor=plain(), lookback_window=3,
                  prediction_horizon=3).fit(X, None)
    assert r.forecasts_.shape == (3, 2)


def test_debug_lines(capsys):
    X = series(12, cols=3)
    r = Regressor(feature_columns=[0, 1, 2], target_columns=[0], regressor=plain(lookback=2), lookback_window=2,
                  prediction_horizon=3).fit(X, None)
    capsys.readouterr()
    r.debug = True
    r.predict(X[:2])
    out = capsys.readouterr().out
    assert out.count("targets: [0]") == 1 and out.count("exogenous: [1, 2]") == 1
    assert out.count("yt (") == 3 and out.count("yt: [[") == 3 and out.count("Xt: (2, 6)") == 3


def test_recursive_road_depth():
    X = series(20)
    r = Regressor(regressor=Pipeline([("lr", LinearRegression())]), lookback_window=4, prediction_horizon=3,
                  row_mean_center=True).fit(X, None)
    from velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers import WindowTransformerMTS
    Xw, _ = WindowTransformerMTS(lookback_window=4).fit_transform(X)
    est = r.regressor_.steps[0][1]
    for remaining, blocks in [(0, 1), (1, 1), (3, 3)]:
        out = r._predict_rolling_recursive(Xw.copy(), model=est, remaining_prediction_horizon=remaining)
        assert out.shape == (20, 2 * blocks)
    three = r._predict_rolling_recursive(Xw.copy(), model=est, remaining_prediction_horizon=3)
    np.testing.assert_array_equal(three[:, :2], r._predict_rolling_recursive(Xw.copy(), model=est)[:, :2])


def test_pickle_and_clone_of_a_fitted_model():
    X = series(30, cols=3)
    r = Regressor(feature_columns=[0, 1, 2], target_columns=[0, 1], regressor=plain(), lookback_window=3,
                  prediction_horizon=2).fit(X, None)
    back = pickle.loads(pickle.dumps(r))
    np.testing.assert_array_equal(back.predict(X[:4]), r.predict(X[:4]))
    assert back.func == back.function
    c = clone(r)
    assert c.forecasts_ is None and not hasattr(c, "regressor_")


class RidgeWithOwnPredict(Ridge):
    def predict(self, X):
        self.calls = getattr(self, "calls", 0) + 1
        return super().predict(X)


class LinearWithOwnPredict(LinearRegression):
    def predict(self, X):
        return super().predict(X)


@pytest.mark.parametrize("plain_cls, own_cls, cols", [
    (Ridge, RidgeWithOwnPredict, 1),
    (Ridge, RidgeWithOwnPredict, 3),
    (LinearRegression, LinearWithOwnPredict, 2),
])
def test_plain_linear_models_predict_bit_for_bit_as_their_predict(plain_cls, own_cls, cols):
    X = series(200, cols=cols, seed=9) * 1e3
    a = Regressor(regressor=plain(plain_cls(), lookback=7), lookback_window=7, prediction_horizon=9).fit(X, None)
    b = Regressor(regressor=plain(own_cls(), lookback=7), lookback_window=7, prediction_horizon=9).fit(X, None)
    np.testing.assert_array_equal(a.regressor_.steps[-1][1].coef_, b.regressor_.steps[-1][1].coef_)
    np.testing.assert_array_equal(a.forecasts_, b.forecasts_)
    new = series(300, cols=cols, seed=10)
    np.testing.assert_array_equal(a.predict(new, prediction_type="rowwise"), b.predict(new, prediction_type="rowwise"))


def test_windows_the_linear_model_would_refuse_still_reach_its_predict():
    X = series(40)
    r = Regressor(regressor=plain(Ridge()), lookback_window=3, prediction_horizon=2).fit(X, None)
    steps = r.regressor_.steps
    r.regressor_.steps = [steps[0], steps[2]]  # no imputer: the first windows hold NaN
    with pytest.raises(ValueError, match="Input X contains NaN"):
        r._predict_rolling(X)


class OwnImputer(SimpleImputer):
    """SimpleImputer under another class: always asked through its own transform."""


@pytest.mark.parametrize("imputer", [dict(), dict(strategy="median"), dict(strategy="constant", fill_value=0.5)])
@pytest.mark.parametrize("estimator, exogenous", [(Ridge(alpha=1e-3), False), (Recorder(n_out=3), False),
                                                  (Ridge(alpha=1e-3), True)])
def test_simple_imputer_windows_are_filled_as_its_transform_fills_them(imputer, estimator, exogenous):
    # the windows at the start of the table hold NaN cells; both imputers must fill them alike
    X = series(40, cols=3)
    columns = dict(feature_columns=[0, 1, 2], target_columns=[0]) if exogenous else {}

    def model(cls):
        steps = [("window", SmallDataWindowTransformer(lookback_window=4)), ("imputer", cls(**imputer)),
                 ("estimator", clone(estimator))]
        return Regressor(regressor=Pipeline(steps), lookback_window=4, prediction_horizon=3, **columns).fit(X, None)

    fast, asked = model(SimpleImputer), model(OwnImputer)
    np.testing.assert_array_equal(fast.forecasts_, asked.forecasts_)
    new = series(6, cols=3, seed=9)
    np.testing.assert_array_equal(fast.predict(new, prediction_type="rowwise"),
                                  asked.predict(new, prediction_type="rowwise"))
    np.testing.assert_array_equal(fast.predict_rowwise_2d(X[:7]), asked.predict_rowwise_2d(X[:7]))
    if isinstance(estimator, Recorder):  # the very windows the estimator was given
        for a, b in zip(fast.regressor_.steps[-1][1].seen, asked.regressor_.steps[-1][1].seen, strict=True):
            np.testing.assert_array_equal(a, b)
