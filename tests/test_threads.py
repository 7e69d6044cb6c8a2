"""Fitted objects shared between threads give every caller the result one thread gets.

Each case builds (and fits) one object, then tests/threads_storm.py has 8 threads call one method of it
over a handful of distinct inputs, in rounds, and compares every result with the serial one bit for bit.
A case is (id, build the shared object, the method's name or a function (object, input), the inputs).
"""
import importlib
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest, RandomForestRegressor
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.metrics import mean_absolute_error
from sklearn.pipeline import Pipeline

from tests.threads_storm import THREADS, storm


def series(seed, rows=40, cols=2, gaps=0.0):
    """A smooth series of `cols` columns with noise; a share `gaps` of its cells NaN."""
    rng = np.random.default_rng(seed)
    t = np.arange(rows)[:, None] + 7 * np.arange(cols)
    x = np.sin(t / 4.0) + 0.5 * np.cos(t / 9.0) + rng.normal(scale=0.1, size=(rows, cols))
    if gaps:
        x[rng.random(x.shape) < gaps] = np.nan
    return x


def inputs(n=6, **kw):
    return lambda: [series(seed, **kw) for seed in range(1, n + 1)]


def make(module, name, **kw):
    return getattr(importlib.import_module("velora_ts_libs." + module), name)(**kw)


CASES = []


def case(id, build, method, data, rounds=3):
    CASES.append(pytest.param(build, method, data, rounds, id=id))


# ---- imputers: fitted on one gappy series, imputing others -------------------------------------
for preset in ["previous", "fill", "next", "pca", "kernel_pca", "truncated_svd", "incremental_pca",
               "flatten_iterative", "flatten_knn", "predictive", "polynomial", "spline", "cubic", "akima", "linear",
               "barycentric", "quadratic"]:
    # The default forest of `predictive` predicts on joblib threads that add up their trees in the
    # order they finish, so its last bits vary from call to call on one thread too: one job here.
    one_job = RandomForestRegressor(n_estimators=5, n_jobs=1, random_state=0)
    kw = {"base_model": one_job} if preset == "predictive" else {}
    heavy = preset in ("kernel_pca", "flatten_iterative", "predictive")
    case(f"{preset}.transform", lambda p=preset, kw=kw: make("transforms.imputers", p, **kw).fit(
        series(0, 30, gaps=0.2)), "transform", inputs(4 if heavy else 6, rows=20 if heavy else 30, gaps=0.2),
        2 if heavy else 3)
# Its race is narrow (a transform that reads the sequence just after another emptied it): more calls.
case("ExtendedIterativeImputer.transform",
     lambda: make("qarn.imputers.extended_iterative_imputer", "ExtendedIterativeImputer",
                  random_state=0).fit(series(0, 30, 3, gaps=0.2)),
     "transform", inputs(8, rows=30, cols=3, gaps=0.2), 6)
case("NMFImputer.transform",
     lambda: make("qarn.imputers.decomposition_imputers", "NMFImputer", order=3).fit(series(0, 30, gaps=0.2) + 2),
     "transform", lambda: [x + 2 for x in inputs(4, rows=30, gaps=0.2)()], 2)

# ---- anomaly detectors: fitted on one table, scoring others ----------------------------------------
ALGORITHMS = "deps.qarn.anomaly_detection.algorithms."
for module, name, method, kw in [
    ("anomaly_ensembler", "AnomalyEnsembler", "anomaly_score", {}),
    ("anomaly_graph_lasso", "AnomalyGraphLasso", "mahalanobis", {"alpha": 0.05}),
    ("anomaly_pca", "AnomalyPCA", "anomaly_score", {}),
    ("bayesian_gmm_outlier", "BayesianGMMOutlier", "anomaly_score", {"random_state": 0}),
    ("extended_isolation_forest", "ExtendedIsolationForest", "anomaly_score", {"random_state": 0, "n_estimators": 20}),
    ("extended_mincovdet", "MinCovDet", "anomaly_score", {"random_state": 0}),
    ("ggm_pgscps", "GraphPgscps", "mahalanobis", {}),
    ("ggm_quic", "GraphQUIC", "mahalanobis", {}),
    ("gmm_outlier", "GMMOutlier", "anomaly_score", {"random_state": 0}),
    ("hotteling_t2", "HotellingT2", "anomaly_score", {}),
    ("lof_nearest_neighbor", "LOFNearestNeighborAnomalyModel", "anomaly_score", {"n_neighbors": 5}),
    ("mSSA", "Mssa", "anomaly_score", {}),
    ("nearest_neighbor", "NearestNeighborAnomalyModel", "anomaly_score", {"n_neighbors": 5}),
    ("negative_sample_anomaly", "NSA", "anomaly_score", {"random_state": 0}),
    ("random_partition_forest", "RandomPartitionForest", "anomaly_score", {"random_state": 0}),
]:
    heavy = name in ("AnomalyEnsembler", "NSA", "RandomPartitionForest")
    case(f"{name}.{method}", lambda m=module, n=name, kw=kw: make(ALGORITHMS + m, n, **kw).fit(series(0, 60, 4)),
         method, inputs(3 if heavy else 6, rows=20, cols=4), 2 if heavy else 3)
BLOCKS = "deps.tarsel_ts.blocks.anomaly_detection."
for module, name in [("qarn_anomaly_pca", "AnomalyPCA"), ("qarn_extended_mincovdet", "MinCovDet"),
                     ("qarn_gmm_outlier", "GMMOutlier"), ("qarn_mssa", "Mssa"),
                     ("qarn_nearest_neighbor_anomaly_model", "NearestNeighborAnomalyModel"),
                     ("qarn_random_partition_forest", "RandomPartitionForest")]:
    case(f"block-{name}.anomaly_score", lambda m=module, n=name: make(BLOCKS + m, n).fit(series(0, 60, 3)),
         "anomaly_score", inputs(4, rows=20, cols=3), 2)
MODELS = "deps.qarn.anomaly_detection."
case("GeneralizedAnomalyModel.anomaly_score",
     lambda: make(MODELS + "generalized_anomaly_model", "GeneralizedAnomalyModel",
                  base_learner=IsolationForest(n_estimators=10, random_state=0),
                  predict_function="decision_function", score_sign=-1).fit(series(0, 60, 3)),
     "anomaly_score", inputs(rows=20, cols=3))
case("GeneralizedAnomalyModel-LOF.anomaly_score",  # every score refits the local outlier factor
     lambda: make(MODELS + "generalized_anomaly_model", "GeneralizedAnomalyModel",
                  base_learner=make(ALGORITHMS + "extended_lof", "ExtendedLocalOutlierFactor", n_neighbors=5),
                  predict_function="fit_predict_score", score_sign=-1).fit(series(0, 60, 3)),
     "anomaly_score", inputs(rows=20, cols=3))
case("block-GeneralizedAnomalyModel-LOF.anomaly_score",
     lambda: make(BLOCKS + "generalized_anomaly_model", "GeneralizedAnomalyModel",
                  base_learner=make(ALGORITHMS + "extended_lof", "ExtendedLocalOutlierFactor", n_neighbors=5),
                  predict_function="fit_predict_score", score_sign=-1).fit(series(0, 60, 3)),
     "anomaly_score", inputs(rows=20, cols=3))
case("GaussianGraphicalModel.anomaly_score",
     lambda: make(MODELS + "gaussian_graphical_anomaly_model", "GaussianGraphicalModel").fit(series(0, 60, 3)),
     "anomaly_score", inputs(rows=20, cols=3))
case("SlidingWindowAnomalyModel.predict",
     lambda: make(MODELS + "sliding_window_anomaly_model", "SlidingWindowAnomalyModel",
                  base_learner=IsolationForest(n_estimators=3, random_state=0), n_jobs=1, train_window_size=10,
                  buffer_window_size=0, test_window_size=3, jump=4),
     "predict", lambda: [x[:, 0] for x in inputs(4, rows=24, cols=1)()], 1)
ESTIMATORS = "anomaly_detection.estimators."
case("PointwiseBoundedAnomalyDetector.anomaly_score",
     lambda: make(ESTIMATORS + "pelmora.pointwise_bounded_ad", "PointwiseBoundedAnomalyDetector",
                  algorithm="hw").fit(series(0, 60)),
     "anomaly_score", inputs(rows=20))
case("WindowedKNNAnomalyDetector.predict",
     lambda: make(ESTIMATORS + "pelmora.window_ad", "WindowedKNNAnomalyDetector", window_size=4).fit(series(0, 60)),
     "predict", inputs(rows=20))

# ---- windowed anomaly pipelines and the preset windowed estimators -----------------------------


def window_steps(trees=10):
    gam = make(MODELS + "generalized_anomaly_model", "GeneralizedAnomalyModel",
               base_learner=IsolationForest(n_estimators=trees, random_state=0), predict_function="decision_function",
               score_sign=-1)
    return [("flatten", make("deps.qarn.preprocessing.ts_transformer", "Flatten")), ("model", gam)]


PIPELINES = "deps.qarn.time_series."
for module, name in [("pipeline._window_ad", "WindowAD"), ("utils.extended_window_ad", "ExtendedWindowAD")]:
    case(f"{name}.anomaly_score",
         lambda m=module, n=name: make(PIPELINES + m, n, steps=window_steps(), lookback_win=4).fit(series(0, 40)),
         "anomaly_score", inputs(4, rows=16), 2)
case("workflow-ExtendedWindowAD.anomaly_score",
     lambda: make("deps.tarsel_ts.workflows.anomaly_detection.qarn_extended_window_ad", "ExtendedWindowAD",
                  steps=window_steps(), lookback_win=4).fit(series(0, 40)),
     "anomaly_score", inputs(4, rows=16), 2)
case("PredAD.anomaly_score",
     lambda: make(PIPELINES + "pipeline._pred_ad", "PredAD",
                  steps=[("flatten", make("deps.qarn.preprocessing.ts_transformer", "Flatten")),
                         ("model", LinearRegression())],
                  feature_columns=[0, 1], target_columns=[0], lookback_win=4, pred_win=1).fit(series(0, 60)),
     "anomaly_score", inputs(rows=20))
case("RelationshipAD.anomaly_score",
     lambda: make("deps.tarsel_ts.workflows.anomaly_detection.qarn_relationship_ad",
                  "RelationshipAD").fit(series(0, 60, 3)),
     "anomaly_score", inputs(rows=20, cols=3))
case("ReconstructAD.decision_function",
     lambda: make("deps.tarsel_ts.workflows.anomaly_detection.qarn_reconstruct_ad", "ReconstructAD",
                  lookback_win=4).fit(series(0, 60, 3), None),
     "decision_function", inputs(rows=20, cols=3))


def small_forests(estimator):
    """The preset with its own steps, cloned, its forest of 10 trees (cheap refits)."""
    steps = [(name, clone(step)) for name, step in estimator.steps]
    for _, step in steps:
        if isinstance(getattr(step, "base_learner", None), IsolationForest):
            step.base_learner.set_params(n_estimators=10)
    return estimator.set_params(steps=steps)


PRESETS = "anomaly_detection.estimators.tarsel_ts."
for module, name in [("window_ad._windowed_lof", "WindowedLOF"), ("window_ad._windowed_pca", "WindowedPCA"),
                     ("window_ad._extended_windowed_isolation_forest", "ExtendedWindowedIsolationForest"),
                     ("window_ad._extended_windowed_isolation_forest", "DSExtendedWindowedIsolationForest"),
                     ("window_ad._extended_windowed_oneclass_svm", "ExtendedWindowedOneClassSVM"),
                     ("relationship_ad._graph_lasso_ad", "GraphLassoAD")]:
    kw = {} if name == "GraphLassoAD" else {"lookback_win": 5}
    forest = "IsolationForest" in name
    case(f"{name}.anomaly_score",
         lambda m=module, n=name, kw=kw: small_forests(make(PRESETS + m, n, **kw)).fit(series(0, 60)),
         "anomaly_score", inputs(4 if forest else 6, rows=24), 2 if forest else 3)

# ---- transformers and window feature extractors ----------------------------------------------------
TS = "qarn.transformers.preprocessing.ts_transformer"
for name in ["TimeTensorTransformer", "Flatten", "WaveletFeatures", "FFTFeatures", "SummaryStatistics",
             "AdvancedSummaryStatistics", "HigherOrderStatistics", "TimeSeriesFeatureUnion", "NormalizedFlatten",
             "DifferenceFlatten", "DifferenceFlattenX", "DifferenceNormalizedFlatten", "LocalizedFlatten",
             "LocalizedFlattenX", "NormalizedFlattenX", "customTimeSeriesFeatures", "RandomTimeSeriesFeatures"]:
    # the per-variable flatten transformers window every target column
    kw = {"target_col_index": [0, 1] if "Flatten" in name and name != "Flatten" and not name.endswith("X") else [0]}
    if name in ("TimeSeriesFeatureUnion", "customTimeSeriesFeatures", "RandomTimeSeriesFeatures"):
        kw["n_jobs"] = 1
    if name == "customTimeSeriesFeatures":
        kw.update(func_list=["abs_energy"], pd_func_list=["mean", "max"])
    if name == "RandomTimeSeriesFeatures":
        kw["random_state"] = 0
    case(f"{name}.transform", lambda n=name, kw=kw: make(TS, n, feature_col_index=[0, 1], lookback_win=5, **kw).fit(
        series(0)), "transform", inputs(rows=20))
TWINS = "deps.qarn.preprocessing.ts_transformer"
for name in ["Flatten", "NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten", "LocalizedFlatten",
             "WaveletFeatures", "FFTFeatures", "SummaryStatistics", "AdvancedSummaryStatistics",
             "HigherOrderStatistics"]:
    targets = [0, 1] if "Flatten" in name and name != "Flatten" else [0]
    case(f"twin-{name}.transform", lambda n=name, t=targets: make(
        TWINS, n, feature_columns=[0, 1], target_columns=t, lookback_win=5).fit(series(0)),
        "transform", inputs(rows=20))
for name in ["Log", "Reciprocal", "Anscombe", "Sqrt", "Fisher", "MeanDivision", "MeanSubtraction", "MeanDivisionLog",
             "MeanSubtractionLog", "TSMinMaxScaler", "MinMaxXYScaler", "DataStationarizer"]:
    k = 0.1 if name == "Fisher" else 1.0  # the Fisher transform takes (-1, 1)
    case(f"{name}.transform", lambda n=name, k=k: make("deps.qarn.preprocessing.transformer", n).fit(
        k * (series(0) + 2)), "transform", lambda k=k: [k * (x + 2) for x in inputs(rows=20)()])
SMALL = "sklearn."
for module, name in [("small_data_window_transformers", "SmallDataWindowTransformer"),
                     ("small_data_standard_row_mean_center_transformers", "WindowTransformerMTS")]:
    case(f"{name}.transform", lambda m=module, n=name: make(SMALL + m, n, lookback_window=4).fit(series(0)),
         "transform", inputs(rows=20))
case("StandardRowMeanCenterMTS.transform",
     lambda: make(SMALL + "small_data_standard_row_mean_center_transformers", "StandardRowMeanCenterMTS",
                  lookback_window=4).fit(series(0, 6, 8)),
     "transform", inputs(rows=6, cols=8))


def sensor_table(x):
    return pd.DataFrame({"unit": np.repeat([0, 1], len(x) // 2), "x1": x[:, 0], "x2": x[:, 1],
                         "stamp": pd.date_range("2024-01-01", periods=len(x), freq="6h").strftime(
                             "%Y-%m-%d %H:%M:%S")})


case("SimpleSummaryStats.transform",
     lambda: make("deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction", "SimpleSummaryStats",
                  asset_id_column="unit", sensor_feature_columns=["x1", "x2"], sensor_datetime_column="stamp",
                  sensor_datetime_format="%Y-%m-%d %H:%M:%S", rolling_window_size="1D").fit(sensor_table(series(0))),
     "transform", lambda: [sensor_table(x) for x in inputs(rows=20)()])

# ---- forecasting pipelines and windowed regressors -------------------------------------------------


def windowed_regressor():
    window = make(SMALL + "small_data_window_transformers", "SmallDataWindowTransformer", lookback_window=4)
    return make(SMALL + "mvp_windowed_transformed_target_estimators", "VeloraWindowTransformedTargetRegressor",
                regressor=Pipeline([("window", window), ("imputer", SimpleImputer()), ("ridge", Ridge())]),
                lookback_window=4, prediction_horizon=3)


def forecaster(**kw):
    return make(PIPELINES + "pipeline._forecaster", "Forecaster",
                steps=[("flatten", make(TWINS, "Flatten")), ("lr", LinearRegression())],
                feature_columns=[0, 1], target_columns=[0], lookback_win=4, pred_win=2, **kw).fit(series(0))


case("VeloraWindowTransformedTargetRegressor.predict", lambda: windowed_regressor().fit(series(0, 40, 1), None),
     "predict", inputs(rows=12, cols=1))
case("TSPipeline.predict",
     lambda: make("utils.ts_pipeline", "TSPipeline", steps=[("model", windowed_regressor())], target_columns=[0],
                  feature_columns=[0], prediction_horizon=3).fit(series(0, 40, 1)),
     "predict", inputs(rows=12, cols=1))
case("Forecaster.predict", forecaster, "predict", inputs(rows=12))
for kind in ["forecast", "sliding", "rolling"]:
    case(f"Forecaster.predict-{kind}-history", lambda: forecaster(store_lookback_history=True),
         lambda f, x, k=kind: f.predict(x, prediction_type=k), inputs(rows=12))
case("TSPipeline.predict-forecast_window",
     lambda: make("utils.ts_pipeline", "TSPipeline", steps=[("model", windowed_regressor())], target_columns=[0],
                  feature_columns=[0], prediction_horizon=3).fit(series(0, 40, 1)),
     lambda p, x: p.predict(x, forecast_window=7), inputs(rows=12, cols=1))
for module, name in [("T2RForecaster", "T2RForecaster"), ("MT2RForecaster", "MT2RForecaster"), ("mean", "MeanModel"),
                     ("zero", "ZeroModel"), ("arima", "ARIMAModel")]:
    heavy = name == "ARIMAModel"
    case(f"{name}.predict", lambda m=module, n=name: make(PIPELINES + "models." + m, n).fit(series(0)),
         "predict", inputs(4 if heavy else 6, rows=12), 2 if heavy else 3)
case("PelMoraForecaster.predict",
     lambda: make("pelmora.pelmora_forecasters", "PelMoraForecaster", algorithm="hw", prediction_horizon=3).fit(
         series(0, 40, 1)),
     "predict", inputs(rows=12, cols=1))

# ---- matrix profiles over one shared series ------------------------------------------------------


def engine_series():
    values = np.cumsum(np.random.default_rng(3).standard_normal(300))
    return make("deps.qivo", "time_series", data=pd.DataFrame({"t": np.arange(300) * 1000, "v": values}),
                ts_column="t")


MP = importlib.import_module("velora_ts_libs.deps.qivo.ml.matrix_profiles")
WINDOWS = lambda: [4, 6, 9, 12, 16, 20]  # noqa: E731
case("stomp", engine_series, lambda ts, m: MP.stomp(ts, m), WINDOWS)
case("scrimp_plus_plus", engine_series, lambda ts, m: MP.scrimp_plus_plus(ts, m)[0], WINDOWS)
case("discords", engine_series,
     lambda ts, m: [(o.getTimeTick(), o.getValue()) for o in MP.discords(ts, MP.stomp(ts, m)[0], m, 2)], WINDOWS)
case("motifs", engine_series, lambda ts, m: MP.motifs(ts, MP.stomp(ts, m), 2, 3.0, 3, m / 2), WINDOWS)
case("fluss", engine_series, lambda ts, m: MP.fluss(MP.stomp(ts, m)[1], m), WINDOWS)

# ---- evaluators --------------------------------------------------------------------------------------


def scored_labels():
    out = []
    for seed in range(1, 7):
        rng = np.random.default_rng(seed)
        labels = (rng.random(200) < 0.1).astype(float)
        scores = rng.normal(size=(200, 3))
        scores[labels == 1, 0] += 2.0
        out.append((scores, labels))
    return out


for name in ["AnomalyScoreEvaluator", "AnomalyScoreEvaluator-topk"]:
    kw = {"scoring_method": "topk", "scoring_metric": "roc_auc", "scoring_topk_param": 2} if "topk" in name else {}
    case(f"{name}.score", lambda kw=kw: make(MODELS + "anomaly_score_evaluation", "AnomalyScoreEvaluator", **kw),
         lambda ev, x: ev.score(*x), scored_labels)
# Not here: the imputation fold splitters (and so the imputation cross-validation over them) and the
# unsupervised anomaly scores draw from the process-wide generators of `random` and numpy, which
# they seed: any two of them running at once interleave their draws, whatever object they use.
SCORER = make(PIPELINES + "utils.scorer", "make_ts_scorer", metric=mean_absolute_error)
case("make_ts_scorer", forecaster, lambda f, x: SCORER(f, x), inputs(rows=12))


@pytest.mark.parametrize("build, method, data, rounds", CASES)
def test_threads_sharing_an_object_get_the_serial_results(build, method, data, rounds):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        shared = build()
        call = getattr(shared, method) if isinstance(method, str) else (lambda x: method(shared, x))
        xs = data()
        wrong = storm(call, xs, rounds=rounds)
    assert wrong == [], f"{len(wrong)} of {THREADS * rounds * len(xs)} calls wrong: {wrong[:3]}"


@pytest.mark.parametrize("build, method", [
    (lambda: make(PIPELINES + "utils.extended_window_ad", "ExtendedWindowAD", steps=window_steps(),
                  lookback_win=4).fit(series(0, 40)), "anomaly_score"),
    (lambda: make(PRESETS + "window_ad._windowed_lof", "WindowedLOF", lookback_win=5).fit(series(0, 60)),
     "anomaly_score"),
    (lambda: make(ALGORITHMS + "extended_lof", "ExtendedLocalOutlierFactor", n_neighbors=5), "fit_predict_score"),
])
def test_objects_holding_their_own_lock_pickle_and_copy_without_it(build, method):
    import copy
    import pickle
    shared = build()
    first = getattr(shared, method)(series(1, 24))  # the lock is made by this call
    for other in (pickle.loads(pickle.dumps(shared)), copy.deepcopy(shared), copy.copy(shared)):
        assert "_own_lock" not in vars(other)  # each copy makes its own
        np.testing.assert_array_equal(getattr(other, method)(series(1, 24)), first)
