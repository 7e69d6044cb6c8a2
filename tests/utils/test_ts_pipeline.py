import logging
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline

from velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators import (
    VeloraWindowTransformedTargetRegressor)
from velora_ts_libs.sklearn.small_data_window_transformers import SmallDataWindowTransformer
from velora_ts_libs.transforms.imputers import previous
from velora_ts_libs.utils.messages.messages import Messages
from velora_ts_libs.utils.ts_pipeline import TSPipeline

from tests.sklearn.road_doubles import StepRegressor

MODULE = "velora_ts_libs.utils.ts_pipeline"
nan = np.nan


def text(message_id, *args):
    return Messages.get_message(*args, message_id=message_id)


class LastStep(BaseEstimator):
    """A last step that records its calls and answers h rows of known values:
    1000 * call + 10 * row + target."""

    def __init__(self, h=3, n_targets=2):
        self.h = h
        self.n_targets = n_targets

    def fit(self, X, y=None):
        self.fitted_on_ = np.array(X)
        self.calls_ = []
        return self

    def predict(self, X, **params):
        self.calls_.append((None if X is None else np.array(X), dict(params)))
        call = len(self.calls_) - 1
        return 1000.0 * call + 10.0 * np.arange(self.h)[:, None] + np.arange(self.n_targets)[None, :]


class Narrowable(BaseEstimator):
    def __init__(self):
        pass

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X

    def _adjust_indices(self, target_columns=None, feature_columns=None):
        self.pushed_ = (target_columns, feature_columns)


class NotCallable(Narrowable):
    _adjust_indices = "not a method"


def table(n=10, cols=3):
    return np.arange(n * cols, dtype=float).reshape(n, cols)


def exogenous_pipeline(h=3, targets=(0, 1), features=(0, 1, 2), **kw):
    return TSPipeline([("last", LastStep(h=h, n_targets=len(targets)))], target_columns=list(targets),
                      feature_columns=list(features), prediction_horizon=h, **kw)


def endogenous_pipeline(h=3, n=2, **kw):
    return TSPipeline([("last", LastStep(h=h, n_targets=n))], target_columns=list(range(n)),
                      feature_columns=list(range(n)), prediction_horizon=h, **kw)


def calls(pipe):
    return pipe.steps[-1][1].calls_


# ---- construction and column roles ------------------------------------------------

@pytest.mark.parametrize("targets, features, want_t, want_f, exogenous, exog_idx", [
    ([1, 2], None, [1, 2], [], True, []),
    ([3], [3, 1, 4], [3], [3, 1, 4], True, [1, 4]),
    ([3, 5], [5, 3], [0, 1], [0, 1], False, []),
    ([4], -1, [0], [0], False, []),
    ([2, 2], [2], [0, 1], [0, 1], False, []),
    (None, None, [], [], False, []),
    ([], 0, [], [], False, []),
    ([1], [1, 2, 2], [1], [1, 2, 2], True, [2, 2]),
])
def test_column_roles(targets, features, want_t, want_f, exogenous, exog_idx):
    p = TSPipeline([("last", LastStep())], target_columns=targets, feature_columns=features)
    assert (p.target_columns, p.feature_columns, p.is_exogenous_pipeline_) == (want_t, want_f, exogenous)
    assert p._get_exogenous_indices() == exog_idx
    if not exogenous:
        assert p.feature_columns is not p.target_columns
        again = TSPipeline(**p.get_params(deep=False))
        assert (again.target_columns, again.feature_columns) == (want_t, want_f)


def test_construction_details():
    p = TSPipeline([("last", LastStep())], [0], [0, 1], 4, np.array([1.0]), feature_columns_names=["a", "b"],
                   verbose=True)
    assert p.prediction_horizon == 4 and p.exogenous_state_.tolist() == [1.0] and p.verbose is True
    assert p.future_exogenous_cache_ is None and p.feature_columns_names == ["a", "b"]
    assert type(p.default_exogenous_model_) is previous and p.default_exogenous_model_.default_value == 0
    assert set(p.get_params(deep=False)) == {"steps", "target_columns", "feature_columns", "prediction_horizon",
                                             "exogenous_state_"}
    with pytest.raises(TypeError):
        TSPipeline([("last", LastStep())], [0], unknown=1)
    with pytest.raises(TypeError):
        TSPipeline([("last", LastStep())], [0], feature_columns=5)


def test_clone_builds_from_the_cloned_parameters():
    p = TSPipeline([("last", LastStep())], target_columns=[3, 5], feature_columns=[5, 3], prediction_horizon=2,
                   feature_columns_names=["a", "b", "c"], memory=None)
    c = clone(p)
    assert type(c) is TSPipeline and c is not p and c.steps[0][1] is not p.steps[0][1]
    assert (c.target_columns, c.feature_columns, c.prediction_horizon) == ([0, 1], [0, 1], 2)
    assert c.feature_columns_names == ["a", "b", "c"] and c.is_exogenous_pipeline_ is False
    e = clone(exogenous_pipeline(exogenous_state_=np.array([7.0])))
    assert e.is_exogenous_pipeline_ and e.feature_columns == [0, 1, 2] and e.exogenous_state_.tolist() == [7.0]


# ---- fitting ------------------------------------------------------------------------

@pytest.mark.parametrize("X", [None, pd.DataFrame(table()), table().tolist()])
def test_fit_needs_a_numpy_array(X):
    p = endogenous_pipeline()
    with pytest.raises(ValueError) as err:
        p.fit(X)
    assert str(err.value) == text("VELORATSLIBS0019E")


@pytest.mark.parametrize("given, want", [
    (None, ["0", "1", "2"]),
    (["a", "b"], ["0", "1", "2"]),
    (["a", "b", "c"], ["a", "b", "c"]),
])
def test_fit_records_column_labels(given, want):
    p = endogenous_pipeline(feature_columns_names=given).fit(table())
    assert p.feature_columns_names == want


def test_endogenous_fit_narrows_and_pushes_the_lists():
    p = TSPipeline([("narrow", Narrowable()), ("skip", NotCallable()), ("pass", "passthrough"),
                    ("last", LastStep())], target_columns=[4, 7], feature_columns=[7, 4], prediction_horizon=3)
    p.fit(table(cols=8))
    np.testing.assert_array_equal(p.steps[-1][1].fitted_on_, table(cols=8)[:, [4, 7]])
    assert p.steps[0][1].pushed_ == ([0, 1], [0, 1])
    assert p.input_target_columns_ == [4, 7]
    p._adjust_indices()
    assert p.target_columns == [] and p.feature_columns == [] and p.steps[0][1].pushed_ == ([], [])


def test_nested_pipelines_are_narrowed_and_exogenous_ones_refuse():
    inner = TSPipeline([("last", LastStep())], target_columns=[0], feature_columns=[0])
    outer = TSPipeline([("inner", inner)], target_columns=[2], feature_columns=[2])
    outer._adjust_indices(target_columns=[1], feature_columns=[1])
    assert inner.target_columns == [1]
    outer.steps[0] = ("inner", exogenous_pipeline())
    with pytest.raises(RuntimeError, match="^Should not call adjust_indices on an exogenous pipeline$"):
        outer._adjust_indices(target_columns=[1], feature_columns=[1])
    e = exogenous_pipeline()
    with pytest.raises(RuntimeError):
        e._adjust_indices(target_columns=[0], feature_columns=[0])
    assert e.target_columns == [0, 1]


def test_exogenous_fit_keeps_every_column_and_saves_the_state():
    X = table(cols=4)
    X[2, 3] = nan
    p = exogenous_pipeline(targets=[0], features=[0, 3, 1]).fit(X)
    np.testing.assert_array_equal(p.steps[-1][1].fitted_on_, X)
    assert p.exogenous_state_.tolist() == [X[-1, 3], X[-1, 1]]  # earlier NaN not looked at
    X[-1, 3] = nan
    p.fit(X)
    assert p.exogenous_state_.shape == (2,) and p.exogenous_state_.tolist() == [X[-2, 3], X[-1, 1]]
    empty = TSPipeline([("last", LastStep())], target_columns=[1, 2]).fit(X)
    assert empty.exogenous_state_.shape == (0,)


def test_exogenous_state_that_cannot_be_completed():
    X = table(cols=3)
    X[:, 2] = nan
    p = exogenous_pipeline(exogenous_state_=np.array([5.0]), feature_columns_names=["a"])
    p.default_exogenous_model_ = previous(default_value=nan)  # leaves a column without values missing
    with pytest.raises(ValueError, match="^Unable to properly save state for exogenous features$"):
        p.fit(X)
    assert p.exogenous_state_.tolist() == [5.0] and p.feature_columns_names == ["0", "1", "2"]
    assert not hasattr(p.steps[-1][1], "fitted_on_")


def test_column_narrowing_helpers():
    p = exogenous_pipeline(targets=[2, 0], feature_columns_names=["a", "b", "c"])
    assert p._remove_exogenous_features(None) is None
    np.testing.assert_array_equal(p._remove_exogenous_features(table()), table()[:, [2, 0]])
    wide = pd.DataFrame(table(cols=5), columns=["x", "c", "a", "y", "b"])
    assert list(p._remove_unused_features(wide).columns) == ["a", "b", "c"]
    narrow = pd.DataFrame(table(cols=3), columns=["p", "q", "r"])
    assert p._remove_unused_features(narrow) is narrow
    arr = table(cols=5)
    assert p._remove_unused_features(arr) is arr


# ---- restoring ------------------------------------------------------------------------

def old_state(pipe, drop):
    state = pipe.__getstate__()
    for key in drop:
        state.pop(key, None)
    return state


def restored(state):
    obj = TSPipeline.__new__(TSPipeline)
    obj.__setstate__(state)
    return obj


def test_restore_of_a_current_pipeline_infers_nothing(caplog):
    p = exogenous_pipeline().fit(table())
    with caplog.at_level(logging.INFO, logger=MODULE):
        back = restored(old_state(p, ["exogenous_state_"]))
    assert caplog.records == [] and back.exogenous_state_ is None and back.target_columns == [0, 1]


def test_restore_of_an_old_pipeline_infers_roles(caplog):
    from velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators import (
        VeloraWindowTransformedTargetRegressor)
    p = endogenous_pipeline()
    p.steps = [("model", VeloraWindowTransformedTargetRegressor(feature_columns=[3, 4], target_columns=[3, 4],
                                                                prediction_horizon=6))]
    state = old_state(p, ["is_exogenous_pipeline_", "target_columns", "feature_columns", "prediction_horizon",
                          "exogenous_state_", "feature_columns_names"])
    with caplog.at_level(logging.INFO, logger=MODULE):
        back = pickle.loads(pickle.dumps(restored(state)))
    assert (back.is_exogenous_pipeline_, back.target_columns, back.feature_columns, back.prediction_horizon,
            back.exogenous_state_) == (False, [3, 4], [3, 4], 6, None)
    assert back.target_columns is not back.feature_columns
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "Inferring parameters"),
        ("INFO", "{'feature_columns': [3, 4],\n 'is_exogenous_pipeline_': False,\n 'prediction_horizon': 6,\n"
                 " 'target_columns': [3, 4]}")]


def test_restore_when_inference_fails(caplog, monkeypatch):
    p = endogenous_pipeline(h=5)
    state = old_state(p, ["is_exogenous_pipeline_", "target_columns", "feature_columns"])
    with caplog.at_level(logging.INFO, logger=MODULE):
        back = restored(state)  # LastStep names no target columns
    assert [r.levelname for r in caplog.records] == ["INFO", "WARNING", "INFO"]
    assert caplog.records[1].getMessage() == "Encounter an issue inferring parameters"
    assert (back.target_columns, back.feature_columns, back.prediction_horizon) == ([], [], 5)
    state = old_state(p, ["is_exogenous_pipeline_", "target_columns", "feature_columns", "prediction_horizon"])
    with pytest.raises(ValueError, match="forecast window"):
        restored(state)


# ---- prediction ------------------------------------------------------------------------

def test_predict_without_keywords_is_one_call():
    p = endogenous_pipeline().fit(table(cols=2))
    out = p.predict()
    assert len(calls(p)) == 1 and calls(p)[0] == (None, {}) and out.shape == (3, 2)
    e = exogenous_pipeline().fit(table())
    e.predict()
    (X, params), = calls(e)
    assert X is None and list(params) == ["supporting_features"]
    np.testing.assert_array_equal(params["supporting_features"], np.tile(e.exogenous_state_, (3, 1)))


@pytest.mark.parametrize("w", [0, -2, 2.5, "3", np.int64(3)])
def test_forecast_window_must_be_a_positive_int(w):
    p = endogenous_pipeline().fit(table(cols=2))
    with pytest.raises(ValueError) as err:
        p.predict(forecast_window=w)
    assert str(err.value) == text("VELORATSLIBS0106E")


def test_window_none_shorter_and_one_longer():
    p = exogenous_pipeline().fit(table())
    assert p.predict(forecast_window=None).shape == (3, 2) and len(calls(p)) == 1
    short = p.predict(forecast_window=2)
    assert short.shape == (2, 2) and calls(p)[-1][1]["supporting_features"].shape == (3, 1)
    calls(p).clear()
    four = p.predict(forecast_window=4)
    assert four.shape == (4, 2) and len(calls(p)) == 2 and p.future_exogenous_cache_.shape == (6, 1)


def test_width_is_checked_before_the_window():
    p = exogenous_pipeline(feature_columns_names=None).fit(table())
    with pytest.raises(ValueError) as err:
        p.predict(table(cols=4), forecast_window=0)
    assert str(err.value) == text("VELORATSLIBS0105E", 3, 4)


@pytest.mark.parametrize("cols, ok", [(5, True), (2, True), (3, False), (1, False)])
def test_endogenous_widths(cols, ok):
    p = endogenous_pipeline().fit(table(cols=5))
    if ok:
        p.predict(table(n=4, cols=cols))
        np.testing.assert_array_equal(calls(p)[-1][0], table(n=4, cols=cols)[:, :2])
    else:
        with pytest.raises(ValueError) as err:
            p.predict(table(n=4, cols=cols))
        assert str(err.value) == text("VELORATSLIBS0107E", 2, 5, cols)


def test_endogenous_pipeline_from_an_old_pickle_accepts_its_targets_only():
    p = endogenous_pipeline().fit(table(cols=5))
    del p.feature_columns_names
    p.predict(table(cols=2))
    with pytest.raises(ValueError) as err:
        p.predict(table(cols=5))
    assert str(err.value) == text("VELORATSLIBS0105E", 2, 5)


def test_data_frames_are_narrowed_to_the_named_columns():
    p = exogenous_pipeline(feature_columns_names=["a", "b", "c"]).fit(table())
    frame = pd.DataFrame(table(n=4, cols=4), columns=["c", "z", "b", "a"])
    p.predict(frame)
    np.testing.assert_array_equal(calls(p)[-1][0], frame[["a", "b", "c"]].to_numpy())


def test_worked_example_of_rounds_with_future_rows():
    X = table(n=10, cols=3)
    p = exogenous_pipeline(h=3).fit(X)
    sf = np.array([[1.0], [2.0], [nan], [4.0]])
    out = p.predict(X, forecast_window=7, supporting_features=sf)
    np.testing.assert_array_equal(p.future_exogenous_cache_.ravel(), [1, 2, 2, 4, 4, 4, 4, 4, 4])
    assert [len(c[0]) for c in calls(p)] == [10, 13, 16]
    for k, (_, params) in enumerate(calls(p)):
        np.testing.assert_array_equal(params["supporting_features"], p.future_exogenous_cache_[3 * k:3 * k + 3])
    # the history grows by each round's predictions beside the matching exogenous rows
    np.testing.assert_array_equal(calls(p)[1][0][10:], np.column_stack([[[0, 1], [10, 11], [20, 21]], [1, 2, 2]]))
    assert out.shape == (7, 2)
    np.testing.assert_array_equal(out[:3], [[0, 1], [10, 11], [20, 21]])
    np.testing.assert_array_equal(out[6], [2000, 2001])
    calls(p).clear()
    two = p.predict(X, forecast_window=2, supporting_features=sf)
    assert len(calls(p)) == 1 and calls(p)[0][1]["supporting_features"].shape == (3, 1) and two.shape == (2, 2)


def test_rounds_without_future_rows_keep_every_column():
    p = endogenous_pipeline(h=2, n=2).fit(table(cols=2))
    out = p.predict(forecast_window=5)
    assert out.shape == (5, 2) and len(calls(p)) == 3
    assert calls(p)[0][0] is None and len(calls(p)[1][0]) == 2 and len(calls(p)[2][0]) == 4
    np.testing.assert_array_equal(out[:, 0], [0, 10, 1000, 1010, 2000])


def test_future_exogenous_fill_order():
    X = table(n=4, cols=3)
    p = exogenous_pipeline(h=3, targets=[0], features=[0, 1, 2]).fit(X)
    state = p.exogenous_state_.copy()
    alone = p._get_future_exogenous(None, None)
    np.testing.assert_array_equal(alone, np.tile(state, (3, 1)))
    newer = np.array([[0.0, 50, 60], [0, 70, nan]])
    got = p._get_future_exogenous(newer, np.array([[nan, 1.0]]))
    # newest rows of X win; a NaN looks upwards through X to the saved state
    np.testing.assert_array_equal(got, [[70, 1], [70, 1], [70, 1]])
    assert p.future_exogenous_cache_ is got
    assert p._get_future_exogenous(None, None, ph_requested=4).shape == (6, 2)


def test_future_rows_counted_absent_but_noticed(caplog):
    p = endogenous_pipeline().fit(table(cols=2))
    with caplog.at_level(logging.WARNING, logger=MODULE):
        same = p.predict(supporting_features=np.zeros((0, 3)))
    assert text("VELORATSLIBS0011W") in caplog.text and calls(p)[-1] == (None, {})
    e = exogenous_pipeline().fit(table())
    e.predict(supporting_features=np.zeros((4, 0)))
    np.testing.assert_array_equal(calls(e)[-1][1]["supporting_features"], np.tile(e.exogenous_state_, (3, 1)))
    assert same.shape == (3, 2)


def test_too_many_future_rows_warn_then_wrong_width_fails(caplog):
    e = exogenous_pipeline().fit(table())
    with caplog.at_level(logging.WARNING, logger=MODULE):
        e.predict(supporting_features=np.ones((5, 1)))
    assert "Using the first 3 rows of provided future exogenous." in caplog.text
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger=MODULE):
        with pytest.raises(ValueError, match="^Provided future exogenous value must be None or have 1 columns.$"):
            e.predict(supporting_features=np.ones((5, 2)))
    assert "Using the first 3 rows" in caplog.text
    with pytest.raises(ValueError):
        e.predict(supporting_features=np.ones(3))


def test_endogenous_pipeline_drops_future_rows_also_in_rounds(caplog):
    p = endogenous_pipeline(h=2).fit(table(cols=2))
    with caplog.at_level(logging.WARNING, logger=MODULE):
        with_rows = p.predict(table(n=3, cols=2), forecast_window=5, supporting_features=np.ones((6, 1)))
    assert caplog.text.count(text("VELORATSLIBS0011W")) == 1
    assert all(c[1] == {} for c in calls(p)) and with_rows.shape == (5, 2)
    seen = [c[0] for c in calls(p)]
    calls(p).clear()
    p.predict(table(n=3, cols=2), forecast_window=5)
    assert len(seen) == len(calls(p)) == 3
    for a, (b, _) in zip(seen, calls(p)):
        np.testing.assert_array_equal(a, b)
    calls(p).clear()
    p.predict(supporting_features=np.ones((2, 1)))
    assert calls(p) == [(None, {})]


class FakeEnsembler(LastStep):
    pass


@pytest.mark.parametrize("future_aware, noticed", [(False, True), (True, False)])
def test_ensembler_notice(caplog, future_aware, noticed):
    p = TSPipeline([("last", FakeEnsembler())], target_columns=[0, 1], feature_columns=[0, 1, 2],
                   prediction_horizon=3).fit(table())
    p.steps[-1][1].is_future_exogenous_pipeline_ = future_aware
    with caplog.at_level(logging.WARNING, logger=MODULE):
        p.predict(supporting_features=np.ones((3, 1)))
    assert (text("VELORATSLIBS0010W") in caplog.text) is noticed


def test_verbose_future_rows_and_missing_state(caplog):
    e = exogenous_pipeline().fit(table())
    with caplog.at_level(logging.INFO, logger=MODULE):
        e.predict(verbose=True)
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs[0].startswith("Future exogenous in: [[nan]") and msgs[0].endswith("dtype: float64")
    assert msgs[1].startswith("Future exogenous out: [[29.]")
    assert "verbose" not in calls(e)[-1][1]
    unfitted = exogenous_pipeline()
    with pytest.raises(ValueError, match="no saved exogenous state"):
        unfitted.predict()


# The forecasting road end to end: the product pipeline over the windowed regressor.

def trend(t):
    return np.column_stack([5 + 2.0 * t, 100 - 3.0 * t])


def endogenous_road(h=3, lookback=4):
    model = VeloraWindowTransformedTargetRegressor(
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                            ("imputer", SimpleImputer()), ("step", StepRegressor(n_features=2, n_targets=2))]),
        lookback_window=lookback, prediction_horizon=h)
    return TSPipeline([("model", model)], target_columns=[0, 1], feature_columns=[0, 1], prediction_horizon=h)


@pytest.fixture
def trained():
    t = np.arange(50.0)
    X = np.column_stack([trend(t), np.sin(t)])  # a third column the endogenous pipeline drops
    return endogenous_road().fit(X)


def test_endogenous_road_forecasts_a_noiseless_trend_exactly(trained):
    model = trained.steps[-1][1]
    assert model.target_columns == [0, 1] and model.feature_columns == [0, 1]
    out = trained.predict()
    assert out is model.forecasts_
    np.testing.assert_allclose(out, trend(np.arange(50.0, 53)), atol=1e-9)
    np.testing.assert_allclose(trained.predict(forecast_window=2), trend(np.arange(50.0, 52)), atol=1e-9)
    # longer windows run in rounds of the horizon
    np.testing.assert_allclose(trained.predict(forecast_window=10), trend(np.arange(50.0, 60)), atol=1e-9)


def test_new_rows_shift_the_forecast(trained):
    new = np.column_stack([trend(np.arange(50.0, 55)), np.zeros(5)])
    np.testing.assert_allclose(trained.predict(new), trend(np.arange(55.0, 58)), atol=1e-9)
    np.testing.assert_allclose(trained.predict(new[:, :2], forecast_window=7), trend(np.arange(55.0, 62)),
                               atol=1e-9)


def test_a_fitted_pipeline_forecasts_the_same_in_a_fresh_process(trained, tmp_path, fresh_python):
    path = tmp_path / "road.pkl"
    path.write_bytes(pickle.dumps(trained))
    new = trend(np.arange(50.0, 53))
    want = np.concatenate([trained.predict(forecast_window=8).ravel(), trained.predict(new).ravel()])
    code = f"""
        import pickle
        import numpy as np
        p = pickle.loads(open({str(path)!r}, "rb").read())
        new = np.array({new.tolist()!r})
        got = np.concatenate([p.predict(forecast_window=8).ravel(), p.predict(new).ravel()])
        print(repr(got.tolist()))
    """
    got = eval(fresh_python(code).stdout.strip())
    assert got == want.tolist()


def exogenous_road(h=3, lookback=3):
    model = VeloraWindowTransformedTargetRegressor(
        feature_columns=[0, 1], target_columns=[0],
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                            ("imputer", SimpleImputer()), ("ridge", Ridge(alpha=1e-3))]),
        lookback_window=lookback, prediction_horizon=h)
    return TSPipeline([("model", model)], target_columns=[0], feature_columns=[0, 1], prediction_horizon=h)


def test_exogenous_road_completes_future_rows_and_predicts_in_rounds():
    rng = np.random.default_rng(4)
    t = np.arange(80.0)
    exog = np.repeat(rng.integers(0, 5, size=16), 5).astype(float)
    target = 0.5 * t % 7 + 2 * exog + 0.01 * rng.normal(size=80)
    X = np.column_stack([target, exog])
    p = exogenous_road().fit(X)
    assert p.exogenous_state_.tolist() == [exog[-1]]
    new = X[-4:].copy()
    new[-1, 1] = 9.0  # the newest exogenous value the caller knows
    partial = np.array([[nan], [7.0], [nan], [nan]])
    out = p.predict(new, forecast_window=7, supporting_features=partial)
    # the future block: NaN takes the latest value above it, after the state and X's newest rows
    np.testing.assert_array_equal(p.future_exogenous_cache_.ravel(), [9, 7, 7, 7, 7, 7, 7, 7, 7])
    model = p.steps[-1][1]
    history, want = new, []
    for k in range(3):
        F = p.future_exogenous_cache_[3 * k:3 * k + 3]
        P = model.predict(history, supporting_features=F)
        want.append(P)
        history = np.vstack([history, np.hstack([P, F])])  # predictions beside their exogenous rows
    np.testing.assert_array_equal(out, np.vstack(want)[:7])
    assert out.shape == (7, 1)
    back = pickle.loads(pickle.dumps(p))
    np.testing.assert_array_equal(back.predict(new, forecast_window=7, supporting_features=partial), out)
    # without new rows the block starts from the saved state
    p.predict(forecast_window=2)
    np.testing.assert_array_equal(p.future_exogenous_cache_.ravel(), [exog[-1]] * 3)


# ---- training pairs, column positions ------------------------------------------------

def linear_model(lookback, h, estimator=None, **columns):
    from sklearn.linear_model import LinearRegression
    return VeloraWindowTransformedTargetRegressor(
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                            ("imputer", SimpleImputer()), ("model", estimator or LinearRegression())]),
        lookback_window=lookback, prediction_horizon=h, **columns)


@pytest.mark.parametrize("lookback, h", [(5, 3), (1, 1), (3, 6)])
def test_a_straight_line_is_forecast_on_its_line(lookback, h):
    # the last training row has no next value: it is not a training pair
    y = np.arange(100.0).reshape(-1, 1)
    model = linear_model(lookback, h).fit(y, None)
    np.testing.assert_allclose(model.predict().ravel(), np.arange(100.0, 100 + h), atol=1e-8)
    np.testing.assert_allclose(model.predict(np.array([[100.0], [101.0]])).ravel(), np.arange(102.0, 102 + h),
                               atol=1e-8)
    two = np.column_stack([y[:, 0], 50 - 0.5 * y[:, 0]])
    np.testing.assert_allclose(linear_model(lookback, h).fit(two, None).predict(),
                               np.column_stack([np.arange(100.0, 100 + h), 50 - 0.5 * np.arange(100.0, 100 + h)]),
                               atol=1e-8)


def exogenous_table(n=90):
    rng = np.random.default_rng(3)
    exog = np.repeat(rng.integers(0, 6, size=n // 5 + 1), 5)[:n].astype(float)
    target = 10 + 0.2 * np.arange(n) + 3 * exog + 0.05 * rng.normal(size=n)
    return target, exog, rng.normal(size=n)


@pytest.mark.parametrize("layout", [
    ("exog", "target"),
    ("target", "unused", "exog"),
    ("unused", "exog", "target"),
    ("exog", "target", "unused"),
])
def test_rounds_keep_every_column_at_its_position(layout):
    target, exog, unused = exogenous_table()
    values = {"target": target, "exog": exog, "unused": unused}

    def road(names):
        X = np.column_stack([values[n] for n in names])
        t, e = names.index("target"), names.index("exog")
        model = linear_model(4, 3, Ridge(alpha=1e-3), feature_columns=[t, e], target_columns=[t])
        return TSPipeline([("model", model)], target_columns=[t], feature_columns=[t, e],
                          prediction_horizon=3).fit(X[:80]), X

    reference, Xr = road(("target", "exog"))
    p, X = road(layout)
    future = Xr[80:87, 1:2]
    for kw in ({}, {"supporting_features": future}):
        want = reference.predict(forecast_window=7, **kw)
        np.testing.assert_array_equal(p.predict(forecast_window=7, **kw), want)
        np.testing.assert_array_equal(p.predict(X[76:80], forecast_window=8, **kw),
                                      reference.predict(Xr[76:80], forecast_window=8, **kw))


@pytest.mark.parametrize("targets, width", [([2, 3], 4), ([3, 1], 4), ([1, 0], 2), ([2], 3)])
def test_an_endogenous_pipeline_forecasts_its_own_target_columns(targets, width):
    t = np.arange(60.0)
    table = np.column_stack([np.sin(t / (2 + c)) + 0.1 * c * t for c in range(width)])

    def road(cols):
        return TSPipeline([("model", linear_model(4, 3))], target_columns=cols, feature_columns=cols,
                          prediction_horizon=3)

    p = road(targets).fit(table[:50])
    reference = road(list(range(len(targets)))).fit(table[:50, targets])
    for q in (p, clone(p), pickle.loads(pickle.dumps(p))):
        if q is not p:
            q.fit(table[:50])
        np.testing.assert_array_equal(q.predict(forecast_window=5), reference.predict(forecast_window=5))
        # new rows of the training width, or of the targets alone
        np.testing.assert_array_equal(q.predict(table[50:54]), reference.predict(table[50:54, targets]))
        if len(targets) < width:
            np.testing.assert_array_equal(q.predict(table[50:54, targets]),
                                          reference.predict(table[50:54, targets]))


def test_an_endogenous_pipeline_refuses_targets_outside_its_table():
    p = TSPipeline([("model", linear_model(4, 3))], target_columns=[2, 5], feature_columns=[2, 5],
                   prediction_horizon=3)
    with pytest.raises(ValueError, match=r"^The target columns \[2, 5\] are not columns of a table of 4 columns\.$"):
        p.fit(np.ones((20, 4)))
    # a table of the targets alone is taken as it is
    p.fit(np.arange(40.0).reshape(20, 2))
    np.testing.assert_allclose(p.predict(), [[40, 41], [42, 43], [44, 45]], atol=1e-8)


def test_the_regressor_layout_is_checked_when_fitting():
    from sklearn.linear_model import LinearRegression
    y = np.arange(30.0).reshape(-1, 1)
    for regressor in (Pipeline([("model", LinearRegression())]), LinearRegression(), None):
        model = VeloraWindowTransformedTargetRegressor(regressor=regressor, lookback_window=3)
        with pytest.raises(ValueError, match="^The regressor must be a scikit-learn Pipeline of a window step"):
            model.fit(y, None)
        assert not hasattr(model, "regressor_")
