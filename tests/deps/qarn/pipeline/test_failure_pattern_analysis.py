"""Failure-pattern analysis: input tables and the column check, stages from generator groups,
the feature-engineered table, cross-validation words, the serial search with its model-builder
kinds, fit, the feature matrix of new data and prediction."""
import copy
import inspect
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, ClassifierMixin, TransformerMixin
from sklearn.dummy import DummyClassifier
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import FeatureUnion
from sklearn.tree import DecisionTreeClassifier

from velora_ts_libs.deps.qarn.classification.smart_classification import SmartClassification
from velora_ts_libs.deps.qarn.failure_prediction import preprocessing
from velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction import (
    SimpleSummaryStats)
from velora_ts_libs.deps.qarn.pipeline import failure_pattern_analysis as fpa_module
from velora_ts_libs.deps.qarn.pipeline.failure_pattern_analysis import FailurePatternAnalysisPipeline
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline

FMT = "%Y-%m-%d %H:%M:%S"
PARAMS = ["asset_id_column", "sensor_feature_columns", "failure_type_column", "sensor_datetime_column",
          "failure_datetime_column", "failure_detection_window", "sensor_datetime_format", "failure_datetime_format",
          "prediction_interval"]


def pipeline(**changes):
    settings = dict(asset_id_column="unit", sensor_feature_columns=["x1", "x2"], failure_type_column="fault",
                    sensor_datetime_column="stamp", failure_datetime_column="ftime", failure_detection_window="4D",
                    sensor_datetime_format=FMT, failure_datetime_format=FMT, prediction_interval="1D")
    settings.update(changes)
    return FailurePatternAnalysisPipeline(**settings)


def tables(n_assets=4, days=20, seed=0):
    """Sensor readings every 6 hours; one failure per asset, announced by x1 in the 4 days before it."""
    rng = np.random.default_rng(seed)
    sensor, failures = [], []
    for a in range(n_assets):
        times = pd.date_range("2021-01-01", periods=days * 4, freq="6h")
        fail = pd.Timestamp("2021-01-09") + pd.Timedelta(days=a % 4)
        x1, x2 = rng.normal(size=len(times)), rng.normal(size=len(times))
        x1[(times > fail - pd.Timedelta("4D")) & (times <= fail)] += 3
        sensor.append(pd.DataFrame({"unit": f"A{a}", "stamp": times.strftime(FMT), "x1": x1, "x2": x2}))
        failures.append((f"A{a}", fail.strftime(FMT), "F1"))
    return (pd.concat(sensor, ignore_index=True), pd.DataFrame(failures, columns=["unit", "ftime", "fault"]))


def summary(window="2D", **settings):
    return SimpleSummaryStats(rolling_window_size=window, **settings)


class KeyedValues(BaseEstimator, TransformerMixin):
    """A feature generator with fixed output: the rows of the label table's keys, given
    feature names, the values of `values` (one row per key) after the two key columns."""

    def __init__(self, names=("f",), values=None, asset_id_column=None, sensor_feature_columns=None,
                 sensor_datetime_column=None, sensor_datetime_format=None):
        self.names = names
        self.values = values
        self.asset_id_column = asset_id_column
        self.sensor_feature_columns = sensor_feature_columns
        self.sensor_datetime_column = sensor_datetime_column
        self.sensor_datetime_format = sensor_datetime_format

    def _update_param(self, name, value):
        setattr(self, name, value)

    def fit(self, X, y=None):
        return self

    def transform(self, X, y=None):
        keys = y[["asset_id", "datetime"]]
        shape = (len(keys), len(self.names))
        values = np.arange(np.prod(shape), dtype=float).reshape(shape) if self.values is None \
            else np.asarray(self.values, dtype=float).reshape(shape)
        out = np.empty((len(keys), 2 + values.shape[1]), dtype=object)
        out[:, 0] = keys["asset_id"].to_numpy()
        out[:, 1] = keys["datetime"].dt.strftime(FMT).to_numpy()
        out[:, 2:] = values
        return out

    def fit_transform(self, X, y=None):
        return self.transform(X, y)

    def get_feature_names(self):
        return ["asset_id", "datetime", *self.names]


def label_table(n=10):
    return pd.DataFrame({"asset_id": ["a"] * n, "datetime": pd.date_range("2021-01-01", periods=n, freq="D"),
                         "target_label": [0, 1] * (n // 2)})


# ---- construction, input tables, column check ---------------------------------------------------

def test_construction_stores_nine_settings_and_no_choice():
    p = pipeline()
    assert list(inspect.signature(FailurePatternAnalysisPipeline).parameters) == PARAMS
    assert p.get_params()["failure_detection_window"] == "4D"
    for name in ("feature_generators", "model_builders", "cv", "_X_names", "best_estimator", "best_score"):
        assert getattr(p, name) is None
    assert p.number_of_combinations == 0 and isinstance(p, QARNPipeline)
    with pytest.raises(TypeError):
        FailurePatternAnalysisPipeline(*PARAMS[:8])


def test_preprocessing_drops_repeats_parses_times_and_keeps_the_callers_tables():
    p = pipeline()
    sensor = pd.DataFrame({"unit": ["a", "a", "a", "b"], "x1": [1.0, 2.0, np.nan, 4.0], "x2": 0.0,
                           "stamp": ["2021-01-01 00:00:00", "2021-01-01 00:00:00", "2021-01-01 06:00:00",
                                     "2021-01-01 00:00:00"]})
    before = sensor.copy()
    out = p._preprocess_sensor_table(sensor)
    assert out["x1"].tolist()[:1] == [1.0] and len(out) == 3 and np.isnan(out["x1"].tolist()[1])
    assert out["stamp"].dtype.kind == "M"
    pd.testing.assert_frame_equal(sensor, before)

    failures = pd.DataFrame({"unit": ["a", "a", "b"], "ftime": ["2021-01-02 00:00:00"] * 2 + ["2021-01-03 00:00:00"],
                             "fault": ["F1", "F2", None]})
    out = p._preprocess_failure_table(failures)
    assert out["fault"].tolist() == ["F1"] and out["ftime"].dtype.kind == "M"
    with pytest.raises(ValueError):
        p._preprocess_failure_table(failures.assign(ftime="01/02/2021"))


@pytest.mark.parametrize("sensor_columns, failure_columns, features, expected", [
    (["unit", "x1"], ["unit", "ftime"], ["x1", "x2"], ("Sensor table is missing a column name - ", "x2")),
    (["unit", "x1", "x2"], ["unit", "ftime"], ["x1", "x2"], ("Sensor table is missing a column name - ", "stamp")),
    (["unit", "stamp", "x1", "x2"], ["unit", "fault"], ["x1", "x2"],
     ("Failure table is missing a column name - ", "ftime")),
    (["unit", "stamp", "x1", "x2"], ["unit", "ftime"], ["x1", "x2"], None),  # no failure-type column needed
    (["unit", "stamp"], ["unit", "ftime"], [], None),
])
def test_column_check_names_the_first_missing_column(sensor_columns, failure_columns, features, expected):
    p = pipeline(sensor_feature_columns=features)
    sensor, failures = pd.DataFrame(columns=sensor_columns), pd.DataFrame(columns=failure_columns)
    if expected is None:
        assert p._check_column_names(sensor, failures) is None
    else:
        with pytest.raises(Exception) as raised:
            p._check_column_names(sensor, failures)
        assert type(raised.value) is Exception and raised.value.args == expected


# ---- stages -------------------------------------------------------------------------------------

def test_generators_get_the_pipelines_settings_where_they_have_none():
    p = pipeline()
    own = summary(sensor_datetime_format="%d/%m/%Y", sensor_feature_columns=[])
    groups = [[("A", own)]]
    filled = p._auto_set_param_for_feature_extractor(groups)
    gen = filled[0][0][1]
    assert gen is not own and own.asset_id_column is None  # the caller's generator is unchanged
    assert gen.sensor_datetime_format == "%d/%m/%Y" and gen.sensor_feature_columns == ["x1", "x2"]
    assert gen.asset_id_column == "unit" and gen.sensor_datetime_column == "stamp"


def test_stages_from_generator_groups():
    p = pipeline()
    a, b, c = summary("1D"), summary("2D"), summary("3D")
    builders = [("lr", LogisticRegression()), ("dt", DecisionTreeClassifier())]
    assert p.set_stages([[("A", a)], [("B", b), ("C", c)]], builders) is None
    first, union = p.feature_generators
    assert first[0] == "A" and first[1] is not a and first[1].rolling_window_size == "1D"
    assert union[0] == "B+C" and isinstance(union[1], FeatureUnion)
    assert [name for name, _ in union[1].transformer_list] == ["B", "C"]
    assert p.model_builders is builders
    assert [[step[0] for step in path] for path in p.paths] == [["A", "lr"], ["A", "dt"], ["B+C", "lr"], ["B+C", "dt"]]
    assert p.paths[0][0][1] is first[1]  # the graph holds the very candidate objects

    p.set_stages([], [])
    assert p.feature_generators == [] and p.model_builders == [] and p._check_pipeline_stages() is None
    with pytest.raises(TypeError):
        p.set_stages([[("A", a)]])
    with pytest.raises(IndexError):
        pipeline().set_stages([[]], builders)
    with pytest.raises(TypeError):
        pipeline().set_stages([[(1, a), (2, b)]], builders)


def test_create_graph_checks_the_stages_first():
    p = pipeline()
    with pytest.raises(Exception, match="Feature Generators are not set"):
        p.create_graph()
    p.set_stages([[("A", summary())]], None)
    with pytest.raises(Exception, match="Models Builders are not set"):
        p.create_graph()
    p.set_stages([[("A", summary())]], [("lr", LogisticRegression())])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert p.create_graph() is not None
    assert any(issubclass(w.category, DeprecationWarning) for w in caught)


# ---- the feature-engineered table ---------------------------------------------------------------

def test_union_names_and_relabelling():
    p = pipeline(asset_id_column="unit", sensor_datetime_column="stamp", failure_type_column="fault")
    union = FeatureUnion([("A", KeyedValues()), ("B", KeyedValues()), ("D", "drop")])
    table, fitted = p._specialdatatransforms(union, pd.DataFrame(), label_table())
    assert fitted is union
    assert list(table.columns) == ["unit", "stamp", "fault", "A__f", "B__f"]
    assert table["stamp"].dtype.kind == "M" and len(table) == 10


@pytest.mark.parametrize("names, columns", [
    (["A__sensor_datetime_max", "g"], ["unit", "stamp", "fault", "g"]),    # a second "datetime" column is dropped
    (["A__x__asset_id", "g"], ["unit", "stamp", "fault", "unit", "g"]),   # relabelled by the whole label
    (["plain", "target_label_2"], ["unit", "stamp", "fault", "plain", "fault"]),
])
def test_feature_names_are_read_by_their_second_piece_then_relabelled_by_substring(names, columns):
    gen = KeyedValues(names=names)
    table = pipeline()._specialdatatransforms(gen, pd.DataFrame(), label_table())[0]
    assert list(table.columns) == columns


@pytest.mark.parametrize("removed, printed", [(4, False), (5, True), (0, False)])
def test_rows_with_missing_or_infinite_values_go_and_a_big_loss_is_printed(removed, printed, capsys):
    values = np.arange(10, dtype=float)
    values[:removed] = [np.inf, -np.inf, np.nan, np.inf, np.nan][:removed]
    table = pipeline()._specialdatatransforms(KeyedValues(values=values), pd.DataFrame(), label_table())[0]
    assert len(table) == 10 - removed and table.index.tolist() == list(range(removed, 10))
    assert (capsys.readouterr().out == "size is reduced significantly\n") is printed


def test_an_empty_merge_divides_by_zero():
    with pytest.raises(ZeroDivisionError):
        pipeline()._specialdatatransforms(KeyedValues(), pd.DataFrame(), label_table(0).astype({"asset_id": object}))


def test_get_X_y_splits_off_the_label_and_the_keys():
    p = pipeline()
    table = p._specialdatatransforms(KeyedValues(names=("f", "g")), pd.DataFrame(), label_table())[0]
    X, y = p._get_X_y(table)
    assert list(X.columns) == ["f", "g"] and y.name == "fault" and isinstance(y, pd.Series)
    Xg, _ = p._get_X_y(table, include_groups=True)
    assert list(Xg.columns) == ["unit", "stamp", "f", "g"] and Xg["stamp"].dtype.kind == "M"
    with pytest.raises(ValueError):
        p._get_X_y(table.drop(columns="fault"))


# ---- cross-validation and the search -------------------------------------------------------------

def searched(builders, generators=None, cv=("asset", 2), n_assets=4):
    p = pipeline()
    p.set_stages(generators or [[("S", summary())]], builders)
    if cv is not None:
        p.set_cross_validation(*cv)
    sensor, failures = tables(n_assets)
    return p, p.execute(sensor, failures), sensor, failures


def test_asset_folds_never_split_an_asset_and_the_default_is_five():
    p, (best, score), sensor, failures = searched([("lr", LogisticRegression(solver="liblinear"))], cv=None, n_assets=5)
    assert p.cv == "asset" and p.cv_fold == 5 and p.number_of_combinations == 1
    table = p._specialdatatransforms(p.paths[0][0][1], p.sensorDb, p.labelDb)[0]
    X, y = p._get_X_y(table)
    folds = p._prepare_cross_validator(table, X, y)
    assert len(folds) == 5
    for train, test in folds:
        assert not set(table["unit"].iloc[train]) & set(table["unit"].iloc[test])
    expected = cross_val_score(LogisticRegression(solver="liblinear"), X, y, cv=folds).mean()
    assert score == pytest.approx(expected)
    assert best[1][1] is not p.best_estimators[0][1][1]  # a deep copy


def test_cross_validation_words():
    p = pipeline()
    p.set_cross_validation("iid", 3)
    assert p._prepare_cross_validator(None, None, None) == 3
    p.set_cross_validation("asset")
    assert p.cv_fold == 5
    sensor, failures = tables()
    for word, error, text in [("time", NotImplementedError, "Need More time"), ("kfold", Exception, "Wrong selection")]:
        p = pipeline()
        p.set_stages([[("S", summary())]], [("lr", LogisticRegression())])
        p.set_cross_validation(word)
        with pytest.raises(error, match=text):
            p.execute(sensor, failures)
        assert p.labelDb is not None and p.best_estimators == [] and p.number_of_combinations == 0
    empty = pipeline()
    assert empty.execute(sensor, failures) == (None, None)


def test_iid_folds_go_to_cross_val_score_as_given():
    p, (best, score), *_ = searched([("dt", DecisionTreeClassifier(random_state=0))], cv=("iid", 3))
    table = p._specialdatatransforms(p.paths[0][0][1], p.sensorDb, p.labelDb)[0]
    X, y = p._get_X_y(table)
    assert score == pytest.approx(cross_val_score(DecisionTreeClassifier(random_state=0), X, y, cv=3).mean())


class FixedScore(ClassifierMixin, BaseEstimator):
    """A model whose every fold scores `value` (NaN included)."""

    def __init__(self, value=0.5):
        self.value = value

    def fit(self, X, y):
        self.classes_ = np.unique(y)
        return self

    def predict(self, X):
        return np.full(len(X), self.classes_[0])

    def score(self, X, y, sample_weight=None):
        return self.value


FixedScore.__module__ = "fixed_sklearn_probe"   # printed as a scikit-learn model builder


class AutoProbe(BaseEstimator):
    """An automatic model builder: automate(X, y) -> (searched estimator, its score)."""

    def __init__(self, cv=None):
        self.cv = cv

    def automate(self, X, y):
        search = GridSearchCV(DecisionTreeClassifier(random_state=0), {"max_depth": [1, 3]}, cv=self.cv).fit(X, y)
        return search.best_estimator_, search.best_score_


AutoProbe.__module__ = "velora_ts_libs.deps.qarn.auto.probe"


class AutomateOnly:
    """An automatic model builder with nothing but what the search uses: a settable cv and
    automate(X, y) -> (searched estimator, its score); no fit, no get_params."""

    def __init__(self):
        self.cv = None

    def automate(self, X, y):
        search = GridSearchCV(LogisticRegression(solver="liblinear"), {"C": [0.1, 1.0]}, cv=self.cv).fit(X, y)
        return search.best_estimator_, search.best_score_


AutomateOnly.__module__ = "velora_ts_libs.deps.qarn.auto.automate_only_probe"


class Unknown(BaseEstimator):
    pass


Unknown.__module__ = "unknown_probe"   # printed as neither kind (this module's own path names qarn)


def test_best_path_is_the_first_nan_ignoring_maximum():
    builders = [(f"m{i}", FixedScore(v)) for i, v in enumerate([0.7, np.nan, 0.9, 0.9])]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        p, (best, score), *_ = searched(builders)
    assert p.best_scores[2] == 0.9 and np.isnan(p.best_scores[1])
    assert best[1][0] == "m2" and score == 0.9
    p.best_estimators[2][1][1].value = 0.1
    assert p.best_estimator[1][1].value == 0.9

    nan_only = [("m", FixedScore(np.nan))]
    p, (best, score), sensor, failures = searched(nan_only)
    assert best is None and score is None
    with pytest.raises(Exception, match="Execute the pipeline before calling 'fit' method."):
        p.fit(sensor, failures)


def test_model_builder_kinds():
    builders = [("sk", LogisticRegression(solver="liblinear")), ("auto", AutoProbe()),
                ("smart", SmartClassification(total_execution_time=1)),
                ("nested", QARNPipeline()), ("unknown", Unknown())]
    builders[3][1].set_stages([[("lr", LogisticRegression(solver="liblinear"))]])
    p = pipeline()
    p.set_stages([[("S", summary())]], builders)
    p.set_cross_validation("asset", 2)
    sensor, failures = tables()
    with pytest.raises(Exception, match="Unknwon model for execution"):
        p.execute(sensor, failures)
    assert p.number_of_combinations == 4 and len(p.best_scores) == 4 and p.best_estimator is None
    sk, auto, smart, nested = p.best_estimators
    assert sk[1] is p.paths[0][1]
    assert auto[1][0] == "auto" and isinstance(auto[1][1], DecisionTreeClassifier)
    assert isinstance(builders[1][1].cv, list) and len(builders[1][1].cv) == 2  # the asset folds
    assert smart[1] is p.paths[2][1] and p.best_scores[2] == builders[2][1].get_best_score()
    assert nested[0] is p.paths[3][0] and nested[1][1] is builders[3][1].best_estimator
    assert all(0 <= s <= 1 for s in p.best_scores)


def test_an_automate_only_model_builder_runs_end_to_end():
    builder = AutomateOnly()
    p, (best, score), sensor, failures = searched([("auto", builder)])
    assert isinstance(builder.cv, list) and len(builder.cv) == 2           # the asset folds were handed over
    assert best[1][0] == "auto" and isinstance(best[1][1], LogisticRegression) and 0 <= score <= 1
    refitted = p.fit(sensor, failures)
    assert refitted is p.best_estimator and refitted[1][1] is best[1][1] is not builder
    labels = p.predict(sensor)
    assert set(labels) <= {"0", "F1"} and len(labels) == len(p.get_feature_engineered_table(sensor))
    assert (labels == p.get_feature_engineered_table(sensor, failures)[1].to_numpy()).mean() > 0.8
    # Something that is neither an estimator nor a model builder is still refused at once.
    with pytest.raises(TypeError, match="a candidate step is an estimator .* or a model builder"):
        pipeline().set_stages([[("S", summary())]], [("number", 3)])


# ---- fit, the feature matrix and prediction ----------------------------------------------------

def test_fit_refits_the_best_pair_and_prediction_accepts_tables_and_arrays():
    p, (best, score), sensor, failures = searched([("dt", DecisionTreeClassifier(random_state=0)),
                                                   ("lr", LogisticRegression(solver="liblinear"))])
    with pytest.raises(NotFittedError):
        p.predict(sensor)
    model_step = p.best_estimator[1]
    refitted = p.fit(sensor, failures)
    assert refitted is p.best_estimator and refitted[1] is model_step
    assert refitted[0][0] == "S" and isinstance(refitted[0][1], SimpleSummaryStats)
    labels = p.predict(sensor)
    assert set(labels) <= {"0", "F1"} and len(labels) == len(p.get_feature_engineered_table(sensor))
    assert np.array_equal(labels, p.predict(sensor.to_numpy()))
    assert np.allclose(p.predict_proba(sensor), p.predict_proba(sensor.to_numpy()))
    assert (labels == p.get_feature_engineered_table(sensor, failures)[1].to_numpy()).mean() > 0.8

    X, y = p.get_feature_engineered_table(sensor, failures)
    assert "fault" not in X.columns and set(y) == {"0", "F1"}
    grouped = p.get_feature_engineered_table(sensor, include_groups=True)
    assert list(grouped.columns[:2]) == ["unit", "stamp"] and grouped.shape[1] == X.shape[1] + 2
    for bad in (sensor.to_numpy()[:, :3], np.c_[sensor.to_numpy(), sensor.to_numpy()[:, :1]]):
        with pytest.raises(ValueError, match="Data Dimension does not match"):
            p.predict(bad)
    with pytest.raises(Exception, match="check input data"):
        p.get_feature_engineered_table(sensor, failures.drop(columns="ftime"))
    with pytest.raises(Exception, match="check input data"):
        p.get_feature_engineered_table(sensor, failures.to_numpy())
    with pytest.raises(Exception, match="Input Data is not a pandas dataframe"):
        p.fit(sensor.to_numpy(), failures)


def test_nothing_runs_before_a_path_is_chosen():
    p = pipeline()
    sensor, failures = tables()
    for call in (lambda: p.fit(sensor, failures), lambda: p.predict(sensor), lambda: p.predict_proba(sensor),
                 lambda: p.get_feature_engineered_table(sensor)):
        with pytest.raises(Exception, match="Execute the pipeline before calling 'fit' method."):
            call()
    with pytest.raises(Exception, match="Input Data is not a pandas dataframe"):
        p.execute(sensor.to_numpy(), failures)
    assert p._X_names is None
    with pytest.raises(Exception, match="Input Data is not a pandas dataframe"):
        p.execute(sensor, failures.to_numpy())
    assert p._X_names == ["unit", "stamp", "x1", "x2"]


def test_fixed_labels_through_the_preprocessing_module(monkeypatch):
    """Labels set by hand: every key of asset A0 is a failure, the rest are not."""
    def keys(sensor_table, datetime_column, asset_id_column, prediction_interval):
        d = sensor_table[[asset_id_column, datetime_column]].copy()
        d.columns = ["asset_id", "datetime"]
        d["datetime"] = d["datetime"].dt.floor(prediction_interval)
        return d.drop_duplicates().reset_index(drop=True)

    def targets(failure_table, failure_keys, window, asset, when, kind):
        return failure_keys.assign(target_label=(failure_keys["asset_id"] == "A0").astype(int))

    monkeypatch.setattr(preprocessing, "generate_key_col", keys)
    monkeypatch.setattr(preprocessing, "generate_failure_targets", targets)
    p, (best, score), sensor, failures = searched([("dummy", DummyClassifier(strategy="most_frequent"))],
                                                  cv=("iid", 2))
    assert p.labelDb["target_label"].sum() == 20 and set(p.baseDb.columns) == {"asset_id", "datetime"}
    assert score == pytest.approx(0.75, abs=0.01)
    assert fpa_module.FailurePatternAnalysisPipeline is FailurePatternAnalysisPipeline


def test_module_needs_xgboost_and_the_sampler_modules():
    for name in ("XGBClassifier", "ImbalancedClassifier", "Random_MajorityClass_DownSampler", "PCA", "copy", "np"):
        assert hasattr(fpa_module, name)
    p = pipeline()
    p.set_stages([[("S", summary())]], [("lr", LogisticRegression())])
    assert copy.deepcopy(p).paths[0][0][0] == "S"


def test_the_docstring_example_runs_with_text_failure_types():
    """The class's example, run as written on tables of the columns it names, failure types being texts."""
    import re
    sensor, failures = tables(n_assets=6)
    sensor_table = sensor.rename(columns={"unit": "asset_id", "stamp": "datetime"})
    failure_table = failures.rename(columns={"unit": "asset_id", "ftime": "failure_time", "fault": "failure_type"})
    doc = FailurePatternAnalysisPipeline.__doc__
    example = doc[doc.index(">>> "):doc.index("\n\n", doc.index(">>> "))]
    code = "\n".join(re.sub(r"^(>>>|\.\.\.) ?", "", line) for line in example.splitlines())
    scope = dict(FailurePatternAnalysisPipeline=FailurePatternAnalysisPipeline, SimpleSummaryStats=SimpleSummaryStats,
                 SmartClassification=SmartClassification, sensor_table=sensor_table, failure_table=failure_table)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        exec(code, scope)
    assert scope["pipeline"].best_estimator is not None and failure_table["failure_type"].dtype == object
