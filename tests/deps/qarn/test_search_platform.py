"""The pieces the specialised searches stand on: failure keys and labels, rolling summary
features, smart classification, the majority-class down-sampler, the chronological split,
the window scorer and the PredAD / DeepAD / Classifier path classes."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression, LogisticRegression
from sklearn.metrics import mean_absolute_error
from sklearn.model_selection import GroupKFold, cross_val_score
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

from velora_ts_libs.deps.qarn.classification.smart_classification import SmartClassification
from velora_ts_libs.deps.qarn.data_sampling.unsupervised.random_sampler import Random_MajorityClass_DownSampler
from velora_ts_libs.deps.qarn.failure_prediction.preprocessing import generate_failure_targets, generate_key_col
from velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction import (
    SimpleSummaryStats)
from velora_ts_libs.deps.qarn.model_selection import TimeSeriesTrainTestSplit
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten
from velora_ts_libs.deps.qarn.time_series import pipeline as ts_pipeline
from velora_ts_libs.deps.qarn.time_series.pipeline import Classifier, DeepAD, Forecaster, PredAD
from velora_ts_libs.deps.qarn.time_series.utils.scorer import make_ts_scorer

T = pd.Timestamp


# ---- failure keys and labels ----------------------------------------------------------------

def test_keys_are_floored_unique_and_sorted_per_asset():
    sensor = pd.DataFrame({
        "unit": [2, 1, 1, 1, 2, 1],
        "stamp": pd.to_datetime(["2021-01-02 03:00", "2021-01-01 05:00", "2021-01-01 07:00",
                                 "2021-01-03 01:00", "2021-01-01 00:00", None]),
    })
    keys = generate_key_col(sensor, "stamp", "unit", "1D")
    assert list(keys.columns) == ["asset_id", "datetime"]
    assert keys["asset_id"].tolist() == [1, 1, 2, 2]
    assert keys["datetime"].tolist() == [T("2021-01-01"), T("2021-01-03"), T("2021-01-01"), T("2021-01-02")]
    assert keys.index.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("types, no_failure, expected", [
    (["x", "y"], "0", ["0", "x", "y", "0"]),
    ([3, 4], 0, [0, 3, 4, 0]),
    (None, 0, [0, 1, 1, 0]),  # no type column: failures are labelled 1
])
def test_failure_labels_come_from_the_next_failure_inside_the_window(types, no_failure, expected):
    keys = pd.DataFrame({"asset_id": ["a", "a", "b", "b"],
                         "datetime": [T("2021-01-01"), T("2021-01-03"), T("2021-01-02"), T("2021-01-04")]})
    failures = pd.DataFrame({"unit": ["a", "b", "a"],
                             "when": [T("2021-01-05"), T("2021-01-04"), T("2021-01-09")]})
    if types is not None:
        failures["kind"] = types + types[:1]
    labels = generate_failure_targets(failures, keys, "2D", "unit", "when", "kind")
    assert list(labels.columns) == ["asset_id", "datetime", "target_label"]
    # a@01-01: (01-01, 01-03] holds nothing; a@01-03: 01-05 is in (01-03, 01-05];
    # b@01-02: 01-04 is in; b@01-04: a failure at the key time itself is not after it.
    assert labels["target_label"].tolist() == expected
    assert labels["target_label"].tolist()[0] == no_failure


def test_failure_labels_take_the_first_failure_and_keep_the_key_order():
    keys = pd.DataFrame({"asset_id": [7, 7], "datetime": [T("2021-01-02"), T("2021-01-01")]})
    failures = pd.DataFrame({"unit": [7, 7, 7], "when": [T("2021-01-03"), T("2021-01-02 12:00"), T("2021-01-10")],
                             "kind": [1, 2, 3]})
    labels = generate_failure_targets(failures, keys, pd.Timedelta("3D"), "unit", "when", "kind")
    assert labels["target_label"].tolist() == [2, 2]
    empty = generate_failure_targets(failures.iloc[:0], keys, "3D", "unit", "when", "kind")
    assert empty["target_label"].tolist() == [0, 0]


# ---- rolling summary features ----------------------------------------------------------------

def sensor_table(n_assets=3, n=40, seed=0):
    rng = np.random.default_rng(seed)
    frames = []
    for a in range(n_assets):
        times = pd.date_range("2021-01-01", periods=n, freq="6h") + pd.Timedelta(hours=a)
        x1 = rng.normal(size=n)
        x1[rng.random(n) < 0.1] = np.nan
        frames.append(pd.DataFrame({"unit": a, "stamp": times.strftime("%Y-%m-%d %H:%M:%S"),
                                    "x1": x1, "x2": rng.normal(size=n)}))
    return pd.concat(frames, ignore_index=True).sample(frac=1.0, random_state=seed)


def pandas_features(sensor, window, keys=None):
    """The same features with pandas: rolling per asset, then the last reading at or before a key."""
    d = sensor.assign(stamp=pd.to_datetime(sensor["stamp"])).sort_values(["unit", "stamp"])
    stats = d.groupby("unit").rolling(window, on="stamp")[["x1", "x2"]].agg(["mean", "std", "min", "max"])
    stats.columns = ["_".join(c) for c in stats.columns]
    stats = stats.reset_index().drop(columns="level_1", errors="ignore")
    if keys is None:
        return stats
    return pd.merge_asof(keys.sort_values("datetime"), stats.sort_values("stamp"), left_on="datetime",
                         right_on="stamp", left_by="asset_id", right_by="unit").sort_values(["asset_id", "datetime"])


def test_summary_features_match_pandas_rolling_at_every_reading_and_at_keys():
    sensor = sensor_table()
    gen = SimpleSummaryStats("unit", ["x1", "x2"], "stamp", "%Y-%m-%d %H:%M:%S", "1D")
    names = gen.get_feature_names()
    assert names == ["asset_id", "datetime"] + [f"{c}_{s}" for c in ("x1", "x2") for s in ("mean", "std", "min", "max")]
    own = gen.fit_transform(sensor)
    assert list(own.columns) == names and len(own) == len(sensor)
    assert own["asset_id"].tolist() == sensor["unit"].tolist()  # the readings' own order
    ours = own.sort_values(["asset_id", "datetime"])
    ref = pandas_features(sensor, "1D")
    np.testing.assert_allclose(ours[names[2:]].to_numpy(), ref[names[2:]].to_numpy(), rtol=1e-12, equal_nan=True)

    keys = generate_key_col(sensor.assign(stamp=pd.to_datetime(sensor["stamp"])), "stamp", "unit", "1D")
    keys = keys.assign(target_label=0)
    at_keys = gen.fit_transform(sensor, keys)
    assert at_keys[["asset_id", "datetime"]].equals(keys[["asset_id", "datetime"]])
    ref = pandas_features(sensor, "1D", keys)
    np.testing.assert_allclose(at_keys[names[2:]].to_numpy(), ref[names[2:]].to_numpy(), rtol=1e-12, equal_nan=True)


def test_summary_feature_names_never_carry_key_words_and_settings_are_updatable():
    gen = SimpleSummaryStats(sensor_feature_columns=["asset_id_temp", "datetime_x", "target_label"])
    names = gen.get_feature_names()[2:]
    assert not any(w in n for n in names for w in ("asset_id", "datetime", "target_label"))
    assert gen._update_param("rolling_window_size", "2D") is gen and gen.rolling_window_size == "2D"
    assert clone(gen).get_params() == gen.get_params()
    with pytest.raises(ValueError, match="no column 'x9'"):
        SimpleSummaryStats("unit", ["x9"], "stamp").fit(sensor_table())
    with pytest.raises(TypeError):
        SimpleSummaryStats("unit", ["x1"], "stamp").fit(sensor_table().to_numpy())


def test_summary_features_read_each_sensor_column_by_its_own_name():
    sensor = sensor_table(n_assets=1, n=8).sort_index()
    gen = SimpleSummaryStats("unit", ["x1", "x2"], "stamp", rolling_window_size="1h")
    want = gen.fit_transform(sensor)
    # a block in the other byte order, whose columns pandas cannot select together
    swapped = sensor.copy()
    swapped[["x1", "x2"]] = sensor[["x1", "x2"]].to_numpy().astype(">f8")
    pd.testing.assert_frame_equal(gen.transform(swapped), want)
    # a name that selects two columns has no one value per row
    twice = sensor.set_axis(["unit", "stamp", "x1", "x2"], axis=1)
    twice.insert(2, "x1", 0.0, allow_duplicates=True)
    with pytest.raises(ValueError, match="more than one column 'x1'"):
        gen.transform(twice)


# ---- smart classification and the down-sampler ----------------------------------------------

def classes(n=120, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0.8).astype(int)
    return X, y


def test_smart_classification_searches_with_the_cv_it_is_given():
    X, y = classes()
    folds = list(GroupKFold(n_splits=3).split(X, y, np.arange(len(X)) % 6))
    smart = SmartClassification(scoring="accuracy", total_execution_time=1)
    smart.cv = folds
    assert smart.fit(X, y) is smart
    scores = [cross_val_score(clone(p), X, y, cv=folds, scoring="accuracy").mean() for p in smart.search_.best_estimators]
    assert smart.get_best_score() == pytest.approx(max(scores))
    assert smart.predict(X).shape == (len(X),) and smart.predict_proba(X).shape == (len(X), 2)
    assert list(smart.classes_) == [0, 1]
    with pytest.raises(Exception):
        SmartClassification().get_best_score()


def test_down_sampler_keeps_the_minority_and_draws_the_majority_in_order():
    X, y = classes(200)
    Xr, yr = Random_MajorityClass_DownSampler(random_state=0).fit_resample(X, y)
    counts = np.bincount(y)
    assert np.bincount(yr).tolist() == [counts.min(), counts.min()]
    kept = Random_MajorityClass_DownSampler(random_state=0).fit(X, y).sample_indices_
    assert np.all(np.diff(kept) > 0) and np.array_equal(Xr, X[kept])
    assert set(np.flatnonzero(y == 1)) <= set(kept)
    again = Random_MajorityClass_DownSampler(random_state=0).fit_resample(X, y)[1]
    assert np.array_equal(again, yr)
    frame, labels = Random_MajorityClass_DownSampler(random_state=1).fit_resample(pd.DataFrame(X), pd.Series(y))
    assert isinstance(frame, pd.DataFrame) and frame.index.equals(labels.index)
    one = Random_MajorityClass_DownSampler().fit_resample(X[:5], np.zeros(5))
    assert len(one[1]) == 5
    with pytest.raises(ValueError, match="different numbers of rows"):
        Random_MajorityClass_DownSampler().fit_resample(X, y[:-1])


# ---- chronological split and the window scorer ----------------------------------------------

@pytest.mark.parametrize("n, n_train", [(120, 96), (10, 8), (5, 4), (2, 1)])
def test_time_series_train_test_split_is_one_chronological_split(n, n_train):
    splitter = TimeSeriesTrainTestSplit()
    assert splitter.get_n_splits() == 1 and repr(splitter) == "TimeSeriesTrainTestSplit()"
    ((train, test),) = list(splitter.split(np.zeros((n, 2))))
    assert train.tolist() == list(range(n_train)) and test.tolist() == list(range(n_train, n))
    assert len(cross_val_score(LinearRegression(), np.arange(n * 4.0).reshape(-1, 2)[: max(n, 4)],
                               np.arange(max(n, 4)), cv=splitter, scoring="neg_mean_absolute_error")) == 1


def test_split_refuses_a_single_sample():
    with pytest.raises(ValueError, match="at least 2 samples"):
        list(TimeSeriesTrainTestSplit().split(np.zeros((1, 1))))


def forecaster(history, lookback=3, pred_win=2, final=None):
    return Forecaster([("flatten", Flatten()), ("model", final or LinearRegression())], feature_columns=[0],
                      target_columns=[0], lookback_win=lookback, pred_win=pred_win, store_lookback_history=history)


@pytest.mark.parametrize("history", [True, False])
def test_ts_scorer_matches_the_forecasters_own_score(history):
    ramp = np.arange(120.0).reshape(-1, 1)
    scorer = make_ts_scorer(mean_absolute_error, greater_is_better=False)
    assert repr(scorer) == "make_ts_scorer(mean_absolute_error, greater_is_better=False)"
    good = forecaster(history).fit(ramp[:96])
    assert scorer(good, ramp[96:]) == pytest.approx(0, abs=1e-9)
    assert scorer(good, ramp[96:], None) == pytest.approx(good.score(ramp[96:]))
    from sklearn.dummy import DummyRegressor
    mean = forecaster(history, final=DummyRegressor()).fit(ramp[:96])
    assert scorer(mean, ramp[96:]) == pytest.approx(mean.score(ramp[96:]))
    assert scorer(mean, ramp[96:]) < -1
    plus = make_ts_scorer(mean_absolute_error, True)
    assert plus(mean, ramp[96:]) == pytest.approx(-scorer(mean, ramp[96:]))
    weights = np.ones(24 - 1 if history else 24 - 1 - 3)
    assert scorer(mean, ramp[96:], sample_weight=weights) == pytest.approx(scorer(mean, ramp[96:]))
    assert pickle.loads(pickle.dumps(scorer))(good, ramp[96:]) == pytest.approx(0, abs=1e-9)


# ---- the path classes ------------------------------------------------------------------------

def test_the_package_exports_every_path_class():
    assert {"Forecaster", "PredAD", "DeepAD", "Classifier"} <= set(ts_pipeline.__all__) <= set(dir(ts_pipeline))
    assert DeepAD is PredAD and issubclass(PredAD, Forecaster)
    assert PredAD.__module__ == "velora_ts_libs.deps.qarn.time_series.pipeline._pred_ad"
    assert Classifier.__module__ == "velora_ts_libs.deps.qarn.time_series.pipeline._classifier"


def spiky_sine(n=300, at=250):
    x = np.sin(np.arange(n) / 5.0) + 0.01 * np.random.default_rng(0).normal(size=n)
    x[at] += 3
    return x.reshape(-1, 1)


@pytest.mark.parametrize("history", [True, False])
def test_pred_ad_scores_the_spike_window_highest(history):
    X = spiky_sine()
    keywords = dict(feature_columns=[0], target_columns=[0], lookback_win=10, pred_win=1,
                    store_lookback_history=history, time_column=None)
    detector = PredAD([("flatten", Flatten()), ("model", LinearRegression())], **keywords)
    assert {k: v for k, v in detector.get_params(deep=False).items() if k in keywords} == keywords
    detector.fit(X[:200])
    assert detector.train_error_mean_ > 0 and detector.train_error_std_ > 0
    scores = detector.anomaly_score(X[200:])
    assert len(scores) == len(detector.predict(X[200:], prediction_type="sliding"))
    first = 0 if history else 10  # the window whose forecast is row 200 + k (+ look-back without history)
    assert np.argmax(scores) + first == 50
    assert scores.max() > 10 and np.median(scores) < 2
    assert clone(detector).get_params(deep=False).keys() == detector.get_params(deep=False).keys()


def labelled_series(n_groups=6, n=60, seed=0):
    rng = np.random.default_rng(seed)
    rows, groups = [], []
    for g in range(n_groups):
        label = (g // 2) % 2
        values = rng.normal(size=n) + 3 * label
        rows.append(np.c_[values, np.full(n, label)])
        groups.append(np.full(n, g))
    return np.vstack(rows), np.concatenate(groups)


def test_classifier_labels_every_row_from_its_window():
    X, _ = labelled_series()
    keywords = dict(feature_columns=[0], target_columns=[1], lookback_win=5, pred_win=1, skip_observation=3,
                    time_column=None, id_column=None)
    clf = Classifier([("flatten", Flatten()), ("model", LogisticRegression())], **keywords)
    assert {k: clf.get_params(deep=False)[k] for k in keywords} == keywords
    assert clf.fit(X) is clf
    assert clf.steps[0][1].lookback_win == 5  # the settings reached the window step
    labels = clf.predict(X)
    assert labels.shape == (len(X),) and (labels == X[:, 1]).mean() > 0.9
    assert clf.predict_proba(X).shape == (len(X), 2) and list(clf.classes_) == [0.0, 1.0]
    assert clf.score(X) == pytest.approx((labels == X[:, 1]).mean())
    # y given apart from X; the skipped rows are not learned from
    only_tail = Classifier([("flatten", Flatten()), ("model", DecisionTreeClassifier(random_state=0))],
                           feature_columns=[0], target_columns=[1], lookback_win=2, skip_observation=len(X) - 60)
    only_tail.fit(X, X[:, 1])
    assert list(only_tail.classes_) == [X[-1, 1]]
    with pytest.raises(ValueError, match="skip_observation"):
        clone(only_tail).set_params(skip_observation=len(X)).fit(X, X[:, 1])


def test_classifier_without_window_steps_and_with_row_wise_steps():
    X, _ = labelled_series()
    bare = Classifier([("model", LogisticRegression())], feature_columns=[0], target_columns=[1]).fit(X)
    assert bare.score(X) > 0.9
    scaled = Classifier([("scale", StandardScaler()), ("model", LogisticRegression())], target_columns=[1]).fit(X[:, :1], X[:, 1])
    assert scaled.predict(X[:, :1]).shape == (len(X),)
    wrong = Classifier([("flatten", Flatten(lookback_win=4)), ("model", LogisticRegression())],
                       feature_columns=[0], target_columns=[1])
    with pytest.raises(ValueError, match="lookback_win and pred_win must be those of the steps"):
        wrong.fit(X)
