"""The package"s estimator classes, each with the smallest constructor arguments it needs.

test_estimator_protocol.py runs the scikit-learn estimator protocol over every entry: the
constructor signature is what get_params returns, clone, set_params, repr, and a pickle read back in
a fresh interpreter. A new estimator class gets its line here.

Keys are module names; values map class names to keyword
arguments (copied for every construction).
"""

import numpy as np
from sklearn.linear_model import LinearRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

TS_COLUMNS = {"feature_col_index": [0], "target_col_index": [0]}
COLUMNS = {"feature_columns": [0], "target_columns": [0]}
ONE_STEP = {"steps": [("model", LinearRegression())]}

ESTIMATORS = {
    "velora_ts_libs.deps.qarn.pipeline.failure_pattern_analysis": {
        "FailurePatternAnalysisPipeline": {
            "asset_id_column": "asset", "sensor_feature_columns": ["s1"], "failure_type_column": "failure",
            "sensor_datetime_column": "time", "failure_datetime_column": "failed_at",
            "failure_detection_window": "7D", "sensor_datetime_format": "%Y-%m-%d",
            "failure_datetime_format": "%Y-%m-%d", "prediction_interval": "1D",
        },
    },
    "velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection.qarn_extended_window_ad": {
        "ExtendedWindowAD": ONE_STEP,
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.transformers.qivo_transform_base": {
        "QivoSegmenterBase": {"max_error": 0.1, "skip": 1},
    },
    "plim.methods.l2f.l2f_scalable": {
        "NormedL2F": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.api.base": {
        "TSADEstimator": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.pelmora.pointwise_bounded_ad": {
        "PointwiseBoundedAnomalyDetector": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.pelmora.window_ad": {
        "WindowedKNNAnomalyDetector": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad._base": {
        "Base": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad._graph_lasso_ad": {
        "GraphLassoAD": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._base": {
        "Base": {},
        "ExtendedBase": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._extended_windowed_isolation_forest": {
        "ExtendedWindowedIsolationForest": {},
        "DSExtendedWindowedIsolationForest": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._extended_windowed_oneclass_svm": {
        "ExtendedWindowedOneClassSVM": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._windowed_lof": {
        "WindowedLOF": {},
    },
    "velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._windowed_pca": {
        "WindowedPCA": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler": {
        "AnomalyEnsembler": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso": {
        "AnomalyGraphLasso": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_pca": {
        "AnomalyPCA": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.bayesian_gmm_outlier": {
        "BayesianGMMOutlier": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_isolation_forest": {
        "ExtendedIsolationForest": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_lof": {
        "ExtendedLocalOutlierFactor": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_mincovdet": {
        "MinCovDet": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps": {
        "GraphPgscps": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic": {
        "GraphQUIC": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.gmm_outlier": {
        "GMMOutlier": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2": {
        "HotellingT2": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.lof_nearest_neighbor": {
        "LOFNearestNeighborAnomalyModel": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.mSSA": {
        "Mssa": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor": {
        "NearestNeighborAnomalyModel": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.negative_sample_anomaly": {
        "NSA": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.random_partition_forest": {
        "RandomPartitionForest": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.gaussian_graphical_anomaly_model": {
        "GaussianGraphicalModel": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.generalized_anomaly_model": {
        "GeneralizedAnomalyModel": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.pipeline_utils": {
        "SyntheticAnomalyFolds": {},
        "DeviationbasedExtremeOutlier": {},
        "LocalizedExtremeOutlier": {},
        "TrendOutlier": {},
        "VarianceOutlier": {},
        "FlatLineOutlier": {},
        "ExtremeOutlier": {},
        "JitterOutlier": {},
        "LevelShiftOutlier": {},
    },
    "velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model": {
        "SlidingWindowAnomalyModel": {},
    },
    "velora_ts_libs.deps.qarn.auto.auto_classification": {
        "AutoClassification": {},
    },
    "velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification": {
        "AutoImbalancedClassification": {},
    },
    "velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier": {
        "ImbalancedClassifier": {},
    },
    "velora_ts_libs.deps.qarn.classification.smart_classification": {
        "SmartClassification": {},
    },
    "velora_ts_libs.deps.qarn.data_sampling.unsupervised.random_sampler": {
        "Random_MajorityClass_DownSampler": {},
    },
    "velora_ts_libs.deps.qarn.feature_engineering.model_based_feature_generator": {
        "ModelbasedFeatureGenerator": {"estimator": LinearRegression()},
    },
    "velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor": {
        "TSFreshFeatureExtractor": {},
    },
    "velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction": {
        "SimpleSummaryStats": {},
    },
    "velora_ts_libs.deps.qarn.feature_selection.variance_based_feature_selection": {
        "LowVarianceFeatureElimination": {},
    },
    "velora_ts_libs.deps.qarn.pipeline.anomaly_pipeline": {
        "AnomalyPipeline": {},
    },
    "velora_ts_libs.deps.qarn.pipeline.qarn_pipeline": {
        "QARNPipeline": {},
    },
    "velora_ts_libs.deps.qarn.pipeline.time_series_anomaly": {
        "TimeSeriesAnomaly": COLUMNS,
    },
    "velora_ts_libs.deps.qarn.pipeline.time_series_classifier": {
        "TimeSeriesClassificationPipeline": COLUMNS,
    },
    "velora_ts_libs.deps.qarn.pipeline.time_series_prediction": {
        "TimeSeriesPredictionPipeline": {**COLUMNS, "pred_win": 1},
    },
    "velora_ts_libs.deps.qarn.preprocessing.transformer": {
        "DualTransformer": {},
        "XYScaler": {},
        "Log": {},
        "Reciprocal": {},
        "Anscombe": {},
        "Sqrt": {},
        "Fisher": {},
        "MeanDivision": {},
        "MeanSubtraction": {},
        "MeanDivisionLog": {},
        "MeanSubtractionLog": {},
        "TSMinMaxScaler": {},
        "MinMaxXYScaler": {},
        "DataStationarizer": {},
    },
    "velora_ts_libs.deps.qarn.preprocessing.ts_column_transformer": {
        "TSColumnTransformer": {"transformers": []},
    },
    "velora_ts_libs.deps.qarn.preprocessing.ts_transformer": {
        "TimeTensorTransformer": {},
        "Flatten": {},
        "NormalizedFlatten": {},
        "DifferenceFlatten": {},
        "DifferenceNormalizedFlatten": {},
        "LocalizedFlatten": {},
        "WaveletFeatures": {},
        "FFTFeatures": {},
        "SummaryStatistics": {},
        "AdvancedSummaryStatistics": {},
        "HigherOrderStatistics": {},
    },
    "velora_ts_libs.deps.qarn.time_series.augmentor": {
        "Noise": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.MT2RForecaster": {
        "MT2RForecaster": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.T2RForecaster": {
        "T2RForecaster": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.arima": {
        "ARIMAModel": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.base": {
        "StateSpaceEstimator": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.mean": {
        "MeanModel": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.sarima": {
        "SARIMAModel": {},
    },
    "velora_ts_libs.deps.qarn.time_series.models.zero": {
        "ZeroModel": {},
    },
    "velora_ts_libs.deps.qarn.time_series.pipeline._classifier": {
        "Classifier": ONE_STEP,
    },
    "velora_ts_libs.deps.qarn.time_series.pipeline._forecaster": {
        "Forecaster": ONE_STEP,
    },
    "velora_ts_libs.deps.qarn.time_series.pipeline._pred_ad": {
        "PredAD": ONE_STEP,
        "DeepAD": ONE_STEP,
    },
    "velora_ts_libs.deps.qarn.time_series.pipeline._reconstruct_ad": {
        "ReconstructAD": {},
    },
    "velora_ts_libs.deps.qarn.time_series.pipeline._relationship_ad": {
        "RelationshipAD": {},
    },
    "velora_ts_libs.deps.qarn.time_series.pipeline._window_ad": {
        "WindowAD": ONE_STEP,
    },
    "velora_ts_libs.deps.qarn.time_series.utils.extended_window_ad": {
        "ExtendedWindowAD": ONE_STEP,
    },
    "velora_ts_libs.deps.qarn.utils.custom_function_estimator": {
        "CustomFunctionEstimator": {"custom_function": len},
        "TransformerPipelineDeployer": {"sk_pipeline": Pipeline([("scale", StandardScaler())])},
    },
    "velora_ts_libs.deps.qarn.utils.custom_prediction": {
        "CustomPrediction": {},
    },
    "velora_ts_libs.deps.qarn.utils.no_op": {
        "NoOp": {},
    },
    "velora_ts_libs.deps.qarn.utils.root_cause_kpi": {
        "RootCauseKPI": {"column_names": ["a", "b"]},
    },
    "velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.MMPC": {
        "MMPC": {},
    },
    "velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.sru": {
        "SRU": {"num_nodes": 2, "num_features": 2},
    },
    "velora_ts_libs.deps.qivo.sklearn_wrappers.ad.pointwise_bounded_ad": {
        "PointwiseBoundedAnomalyDetector": {},
    },
    "velora_ts_libs.deps.qivo.sklearn_wrappers.forecasters.pelmora_forecasters": {
        "PelMoraForecaster": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.generalized_anomaly_model": {
        "GeneralizedAnomalyModel": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.pointwise_bounded_hw_additive": {
        "PointwiseBoundedHWAdditive": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_anomaly_graph_lasso": {
        "AnomalyGraphLasso": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_anomaly_pca": {
        "AnomalyPCA": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_extended_mincovdet": {
        "MinCovDet": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_gaussian_graphical_model": {
        "GaussianGraphicalModel": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_gmm_outlier": {
        "GMMOutlier": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_graph_quic": {
        "GraphQUIC": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_mssa": {
        "Mssa": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_nearest_neighbor_anomaly_model": {
        "NearestNeighborAnomalyModel": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_random_partition_forest": {
        "RandomPartitionForest": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.augmentors.qarn_noise": {
        "Noise": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.forecasting.arima": {
        "ARIMA": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.forecasting.plim_l2f": {
        "NormedL2F": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_advanced_summary_statistics": {
        "AdvancedSummaryStatistics": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_difference_flatten": {
        "DifferenceFlatten": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log": {
        "Log": {},
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.transformers.qivo_segmenters": {
        "Regression": {"max_error": 1.0, "skip": 1},
    },
    "velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection.qarn_reconstruct_ad": {
        "ReconstructAD": {},
    },
    "velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection.qarn_relationship_ad": {
        "RelationshipAD": {},
    },
    "velora_ts_libs.pelmora.pelmora_forecasters": {
        "PelMoraForecaster": {},
    },
    "velora_ts_libs.pelmora.pelmora_interpolator": {
        "PelMoraInterpolator": {
            "interpolator_type": "linear", "append_tranform": False, "ts_icol_loc": [0], "ts_ocol_loc": [0],
            "missing_val_identifier": np.nan, "default_value": 0.0,
        },
    },
    "velora_ts_libs.qarn.estimators.regression.auto_ensemble_regressor": {
        "EnsembleRegressor": {},
    },
    "velora_ts_libs.qarn.estimators.regression.predictive_uncertainity_estimation": {
        "PredictiveUncertaintyEstimator": {},
    },
    "velora_ts_libs.qarn.estimators.regression.stack_regression": {
        "StackRegressor": {"base_models": [LinearRegression()], "meta_model": LinearRegression()},
    },
    "velora_ts_libs.qarn.imputers.base": {
        "TimeSeriesImputer": {},
        "FlattenImputer": {},
    },
    "velora_ts_libs.qarn.imputers.decomposition_imputers": {
        "DecompositionImputer": {},
        "PCAImputer": {},
        "KernelPCAImputer": {},
        "TruncatedSVDImputer": {},
        "NMFImputer": {},
        "IncrementalPCAImputer": {},
    },
    "velora_ts_libs.qarn.imputers.extended_iterative_imputer": {
        "ExtendedIterativeImputer": {},
    },
    "velora_ts_libs.qarn.imputers.flatten_imputers": {
        "FlattenIterativeImputer": {},
        "FlattenKNNImputer": {},
    },
    "velora_ts_libs.qarn.imputers.interpolators": {
        "PreMLImputer": {},
        "PolynomialImputer": {},
        "SplineImputer": {},
        "CubicImputer": {},
        "QuadraticImputer": {},
        "AkimaImputer": {},
        "LinearImputer": {},
        "BaryCentricImputer": {},
    },
    "velora_ts_libs.qarn.imputers.predictive_imputer": {
        "PredictiveImputer": {},
    },
    "velora_ts_libs.qarn.joint_optimizers.auto.auto_regression": {
        "AutoRegression": {},
    },
    "velora_ts_libs.qarn.transformers.feature_engineering.base": {
        "DataTransformer": {},
        "TargetTransformer": {},
    },
    "velora_ts_libs.qarn.transformers.preprocessing.ts_transformer": {
        "TimeTensorTransformer": TS_COLUMNS,
        "customTimeSeriesFeatures": {**TS_COLUMNS, "func_list": ["mean"], "pd_func_list": []},
        "Flatten": TS_COLUMNS,
        "WaveletFeatures": TS_COLUMNS,
        "FFTFeatures": TS_COLUMNS,
        "SummaryStatistics": TS_COLUMNS,
        "AdvancedSummaryStatistics": TS_COLUMNS,
        "HigherOrderStatistics": TS_COLUMNS,
        "TimeSeriesFeatureUnion": TS_COLUMNS,
        "RandomTimeTensorTransformer": TS_COLUMNS,
        "RandomTimeSeriesFeatures": TS_COLUMNS,
        "NormalizedFlatten": TS_COLUMNS,
        "DifferenceFlatten": TS_COLUMNS,
        "DifferenceFlattenX": TS_COLUMNS,
        "DifferenceNormalizedFlatten": TS_COLUMNS,
        "LocalizedFlatten": TS_COLUMNS,
        "LocalizedFlattenX": TS_COLUMNS,
        "NormalizedFlattenX": TS_COLUMNS,
    },
    "velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators": {
        "VeloraWindowTransformedTargetRegressor": {},
    },
    "velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers": {
        "WindowTransformerMTS": {},
        "StandardRowMeanCenterMTS": {},
    },
    "velora_ts_libs.sklearn.small_data_window_transformers": {
        "SmallDataWindowTransformer": {},
        "SmallDataWindowTargetTransformer": {},
    },
    "velora_ts_libs.sklearn.velora_ts_pipeline": {
        "VeloraTSPipeline": ONE_STEP,
    },
    "velora_ts_libs.transforms.imputers": {
        "previous": {},
        "fill": {},
        "next": {},
        "pca": {},
        "kernel_pca": {},
        "truncated_svd": {},
        "incremental_pca": {},
        "flatten_iterative": {},
        "flatten_knn": {},
        "predictive": {},
        "polynomial": {},
        "spline": {},
        "cubic": {},
        "quadratic": {},
        "akima": {},
        "linear": {},
        "barycentric": {},
    },
    "velora_ts_libs.utils.ts_pipeline": {
        "TSPipeline": {"steps": [("model", LinearRegression())], "target_columns": [0]},
    },
}

# Classes that depart from a protocol check by design (their documented behaviour): the check is
# expected to fail for them. Checks: "signature", "clone", "repr", "pickle", "fit_y" (fit takes a
# pipeline's y as its second argument).
# The block and workflow wrappers take the wrapped estimator's keywords through **kwargs.
WRAPPER_KEYWORDS = "keywords go to the wrapped estimator (*args, **kwargs); get_params reports them"
AUTO_PARAMS = "get_params adds best_estimator_so_far, a keyword the constructor takes through **kwarg"

KNOWN = {
    **{"velora_ts_libs.deps.tarsel_ts." + name: {"signature": WRAPPER_KEYWORDS} for name in (
        "workflows.anomaly_detection.qarn_extended_window_ad.ExtendedWindowAD",
        "blocks.anomaly_detection.pointwise_bounded_hw_additive.PointwiseBoundedHWAdditive",
        "blocks.anomaly_detection.qarn_anomaly_graph_lasso.AnomalyGraphLasso",
        "blocks.anomaly_detection.qarn_anomaly_pca.AnomalyPCA",
        "blocks.anomaly_detection.qarn_extended_mincovdet.MinCovDet",
        "blocks.anomaly_detection.qarn_gaussian_graphical_model.GaussianGraphicalModel",
        "blocks.anomaly_detection.qarn_gmm_outlier.GMMOutlier",
        "blocks.anomaly_detection.qarn_graph_quic.GraphQUIC",
        "blocks.anomaly_detection.qarn_mssa.Mssa",
        "blocks.anomaly_detection.qarn_nearest_neighbor_anomaly_model.NearestNeighborAnomalyModel",
        "blocks.anomaly_detection.qarn_random_partition_forest.RandomPartitionForest",
        "blocks.augmentors.qarn_noise.Noise",
        "blocks.forecasting.plim_l2f.NormedL2F",
        "blocks.transformers.qarn_advanced_summary_statistics.AdvancedSummaryStatistics",
        "blocks.transformers.qarn_difference_flatten.DifferenceFlatten",
        "blocks.transformers.qarn_log.Log",
        "workflows.anomaly_detection.qarn_reconstruct_ad.ReconstructAD",
        "workflows.anomaly_detection.qarn_relationship_ad.RelationshipAD",
    )},
    "velora_ts_libs.deps.tarsel_ts.blocks.forecasting.arima.ARIMA": {
        "signature": WRAPPER_KEYWORDS,
    },
    "velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.MMPC.MMPC": {
        "fit_y": "fit(data, cond_ind_test, ...): a causal-discovery run over a table, no pipeline step",
    },
    "velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.sru.SRU": {
        "fit_y": "fit(data, labels=None, labels_kind=None): its target is named labels",
    },
    "velora_ts_libs.deps.qarn.auto.auto_classification.AutoClassification": {"signature": AUTO_PARAMS},
    "velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification.AutoImbalancedClassification": {
        "signature": AUTO_PARAMS,
    },
    "velora_ts_libs.deps.tarsel_ts.blocks.transformers.qivo_segmenters.Regression": {
        "clone": "the constructor also takes *args, **kwargs, which scikit-learn's get_params refuses",
    },
    "velora_ts_libs.deps.qarn.pipeline.anomaly_pipeline.AnomalyPipeline": {
        "repr": "the class, then its attribute dictionary in parentheses",
    },
    "velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators.VeloraWindowTransformedTargetRegressor": {
        "repr": "shows as its regressor (None by default)",
    },
}

# Classes deriving from scikit-learn's BaseEstimator that are no estimators a user builds alone: the
# mixins and abstract bases that estimators are composed of, and an engine built only by its estimator.
# tests/layout/test_layout.py asks every other such class to be in ESTIMATORS.
MIXIN = "a mixin that block and workflow classes derive from, not built alone"
NOT_BUILT_ALONE = {
    **{"velora_ts_libs.deps.tarsel_ts." + name: MIXIN for name in (
        "blocks.anomaly_detection.base.QARNAnomalyDetectorMixin",
        "blocks.anomaly_detection.base.SKLearnAnomalyDetectorMixin",
        "blocks.forecasting.base.ForecasterBase",
        "blocks.sklearn_mixins.WrappedModelBase",
        "blocks.sklearn_mixins.SKLearnEstimatorMixin",
        "blocks.sklearn_mixins.SKLearnPredictorMixin",
        "blocks.sklearn_mixins.SKLearnTransformerMixin",
        "blocks.spark_mixins.SparkEstimatorModelMixin",
        "blocks.spark_mixins.SparkTransformerMixin",
        "workflows.anomaly_detection.base.QARNAnomalyMixin",
        "workflows.anomaly_detection.base.SKLearnAnomalyDetectorWorkflowMixin",
        "workflows.sklearn_mixins.SKLearnWorkflowMixin",
    )},
    "velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators.CausalityEstimator":
        "the abstract base of MMPC and SRU; it takes any arguments and stores none",
    "velora_ts_libs.qarn.joint_optimizers.auto.base_auto.QARNAutoPipeline": "an abstract base class",
    "velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.mmpc_utils.mmpcBase":
        "the MMPC-p engine: its constructor takes the data set and hands it to its test; MMPC.fit builds it",
}

# A representative set for scikit-learn's own estimator checks, with the checks each class is known
# to fail: check name -> reason.
NO_N_FEATURES_IN = {
    "check_n_features_in": "no n_features_in_ attribute",
    "check_n_features_in_after_fitting": "no n_features_in_ attribute",
}
LOOSE_INPUT = {
    **NO_N_FEATURES_IN,
    "check_complex_data": "complex input is not refused",
    "check_estimators_empty_data_messages": "empty input is not refused with a ValueError",
    "check_estimators_nan_inf": "NaN and inf are not refused in fit",
    "check_estimator_sparse_array": "dense input only, refused with the kernel's own message",
    "check_estimator_sparse_matrix": "dense input only, refused with the kernel's own message",
    "check_fit1d": "1-d input is not refused",
}
SKLEARN_CHECKS = {
    "velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_pca.AnomalyPCA": NO_N_FEATURES_IN,
    "velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_anomaly_pca.AnomalyPCA": {
        **NO_N_FEATURES_IN,
        "check_do_not_raise_errors_in_init_or_set_params": "keywords go to the wrapped estimator",
        "check_methods_sample_order_invariance": "no score_samples",
        "check_methods_subset_invariance": "predictions are scored against the whole batch",
        "check_fit_check_is_fitted": "the fitted state is the wrapped estimator's",
    },
    "velora_ts_libs.transforms.imputers.linear": {
        **{check: reason for check, reason in LOOSE_INPUT.items() if check != "check_n_features_in"},
        "check_estimator_sparse_tag": "dense input only, refused with the kernel's own message",
        "check_fit2d_predict1d": "its own message for a column count other than fit's",
    },
    "velora_ts_libs.deps.qarn.time_series.models.mean.MeanModel": {
        **LOOSE_INPUT,
        "check_estimator_sparse_tag": "dense input only, refused with the kernel's own message",
        "check_methods_sample_order_invariance": "a forecast continues the history handed to predict",
        "check_methods_subset_invariance": "a forecast continues the history handed to predict",
        "check_fit2d_predict1d": "1-d input to predict is refused with a TypeError",
    },
    "velora_ts_libs.deps.qarn.data_sampling.unsupervised.random_sampler.Random_MajorityClass_DownSampler": {
        **LOOSE_INPUT,
        "check_dtype_object": "object input is not refused",
    },
}
