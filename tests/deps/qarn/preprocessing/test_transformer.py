"""Series transforms and min-max scalers of the forecaster pipeline's step kinds."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.preprocessing import StandardScaler

from velora_ts_libs.deps.qarn.preprocessing import transformer as tr
from velora_ts_libs.deps.qarn.preprocessing.transformer import DualTransformer, XYScaler
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster

NAMES = ["Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision", "MeanSubtraction", "MeanDivisionLog",
         "MeanSubtractionLog"]


@pytest.fixture
def table():
    rng = np.random.default_rng(0)
    return np.c_[rng.uniform(0.1, 0.9, 30), rng.uniform(2, 5, 30)]


@pytest.fixture(params=NAMES)
def name_and_table(request, table):
    # The Fisher transform is defined on (-1, 1) only.
    return request.param, table / 6 if request.param == "Fisher" else table


def test_inverse_undoes_the_transform_column_by_column(name_and_table):
    name, table = name_and_table
    step = getattr(tr, name)()
    assert isinstance(step, tr.DualTransformer) and step.get_params() == {"target_columns": None}
    Xt = step.fit(table).transform(table)
    np.testing.assert_allclose(step.inverse_transform(Xt), table)
    # Predictions of one target column: mapped back with that column's statistics.
    step.set_params(target_columns=[1])
    np.testing.assert_allclose(step.inverse_transform(Xt[:, 1]), table[:, 1])
    np.testing.assert_allclose(step.inverse_transform(Xt[:, [1, 1]]), table[:, [1, 1]])
    Xt2, yt = step.transform(table, table[:, 1])
    np.testing.assert_allclose(yt, Xt[:, 1]) and np.testing.assert_allclose(Xt2, Xt)
    assert clone(step).target_columns == [1]


@pytest.mark.parametrize("name, expected", [("Log", np.log(3.0)), ("Reciprocal", 1 / 3), ("Sqrt", np.sqrt(2.0)),
                                            ("Anscombe", 2 * np.sqrt(2.375)), ("MeanDivision", 2 / 3),
                                            ("MeanSubtraction", -1.0), ("MeanDivisionLog", np.log(5 / 3)),
                                            ("Fisher", np.arctanh(0.2))])
def test_transform_values(name, expected):
    X = np.array([[2.0], [4.0]]) / (10 if name == "Fisher" else 1)
    assert getattr(tr, name)().fit(X).transform(X)[0, 0] == pytest.approx(expected)


@pytest.mark.parametrize("name", NAMES)
def test_zero_stays_finite(name):
    # The rows a forecaster pipeline appends for its horizon hold 0.
    X = np.array([[0.5], [0.2], [0.0]])
    assert np.isfinite(getattr(tr, name)().fit(X[:2]).transform(X)).all()


def test_unfitted_transform_is_refused(table):
    with pytest.raises(NotFittedError):
        tr.MeanDivision().transform(table)


def test_min_max_scalers(table):
    s = tr.TSMinMaxScaler(target_columns=[1]).fit(table)
    Xt = s.transform(table)
    assert Xt.min() == 0 and Xt.max() == 1
    np.testing.assert_allclose(s.inverse_transform(Xt[:, 1]), table[:, 1])
    xy = tr.MinMaxXYScaler().fit(table, table[:, 1] * 10)
    Xt, yt = xy.transform(table, table[:, 1] * 10)
    assert yt.min() == 0 and yt.max() == 1 and isinstance(xy, tr.XYScaler)
    np.testing.assert_allclose(xy.inverse_transform(yt), table[:, 1] * 10)


@pytest.mark.parametrize("name", ["Log", "MeanDivision", "MeanSubtractionLog"])
def test_forecaster_maps_predictions_back(name):
    t = np.arange(200, dtype=float)
    X = (5 + 0.05 * t + np.sin(t / 4)).reshape(-1, 1)
    kw = dict(feature_columns=[0], target_columns=[0], lookback_win=8, pred_win=1)
    plain = Forecaster([("flatten", Flatten()), ("lr", LinearRegression())], **kw).fit(X[:150])
    transformed = Forecaster([("t", getattr(tr, name)()), ("flatten", Flatten()), ("lr", LinearRegression())],
                             **kw).fit(X[:150])
    assert transformed.steps[0][1].target_columns == [0]           # pushed in by the pipeline
    forecast = transformed.predict(X[:150])
    assert forecast.shape == (1, 1) and abs(forecast[0, 0] - X[150, 0]) < 0.5
    assert abs(forecast[0, 0] - plain.predict(X[:150])[0, 0]) < 0.5


@pytest.fixture
def power_table():
    return np.arange(60, dtype=float).reshape(20, 3) ** 1.1


def test_xy_scaler(power_table):
    scaler = XYScaler()
    assert not hasattr(scaler, "fit_transform") and isinstance(scaler, DualTransformer)
    y = power_table[:, :2] * 3 + 1
    Xs, ys = scaler.fit(power_table, y).transform(power_table, y)
    np.testing.assert_allclose(Xs, StandardScaler().fit_transform(power_table))
    np.testing.assert_allclose(scaler.inverse_transform(ys), y)
    np.testing.assert_allclose(scaler.transform(power_table), Xs)
    one = XYScaler().fit(power_table, power_table[:, 0])
    _, y1 = one.transform(power_table, power_table[:, 0])
    assert y1.shape == (20,)
    np.testing.assert_allclose(one.inverse_transform(y1), power_table[:, 0])
    with pytest.raises(ValueError, match="fitted without y"):
        XYScaler().fit(power_table).inverse_transform(y)
    with pytest.raises(NotImplementedError):
        DualTransformer().inverse_transform(y)
