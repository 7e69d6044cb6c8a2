"""Every family of kernel entry points against awkward arrays.

Each row of ENTRIES calls one entry point (or a short fit/transform chain ending in
one) on float64, C-contiguous reference arrays. The same call is then made with every
array argument re-laid out (strided, negatively strided, Fortran order, unaligned,
float32, big-endian, read-only) and must give the reference result; a variant holding
NaN or infinity and an empty variant must give a result or a clear Python error,
the same one for every layout. Under `make sanitize` this is the test that feeds the
kernels what users feed them; a new family of kernel entry points adds a row here.
"""
import contextlib
import functools
import io
import re
import warnings
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pandas as pd
import pytest

import velora_ts_libs.deps.qivo as qivo

from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier

from velora_ts_libs.deps.qarn.anomaly_detection import unsupervised_anomaly_score_evaluation as uae
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms import ggm_pgscps as pg
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms import ggm_quic as gq
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso import AnomalyGraphLasso
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_isolation_forest import ExtendedIsolationForest
from velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation import AnomalyScoreEvaluator
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.lof_nearest_neighbor import LOFNearestNeighborAnomalyModel
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from velora_ts_libs.deps.qarn.failure_prediction import preprocessing as failure_prep
from velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor import TSFreshFeatureExtractor
from velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction import (
    SimpleSummaryStats)
from velora_ts_libs.deps.qarn.imputation import pipeline_utils as imputation_folds
from velora_ts_libs.deps.qarn.pipeline.anomaly_pipeline import AnomalyPipeline
from velora_ts_libs.deps.qarn.preprocessing.ts_transformer import Flatten as QarnFlatten
from velora_ts_libs.deps.qarn.time_series.pipeline import WindowAD
from velora_ts_libs.deps.qarn.utils.qarn_tabulate import tabulate
from velora_ts_libs.deps.qarn.utils.root_cause_kpi import RootCauseKPI
from velora_ts_libs.deps.qivo import forecasters as fc
from velora_ts_libs.deps.qivo.functions import segmenters
from velora_ts_libs.deps.qivo.ml import matrix_profiles as mprof
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import csd_input_adapters as csd
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import l0hawkeslib as hk
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest import ParCorrTest
from velora_ts_libs.qarn.estimators.time_series.models import period_detection as pdm
from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions as wf
from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions_bivariate as fb
from velora_ts_libs.pelmora.pelmora_interpolator import PelMoraInterpolator
from velora_ts_libs.qarn.imputers import base as imputer_base
from velora_ts_libs.qarn.imputers.base import FlattenImputer
from velora_ts_libs.qarn.transformers.preprocessing import ts_transformer as tt
from velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers import (
    StandardRowMeanCenterMTS, WindowTransformerMTS)
from velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators import (
    VeloraWindowTransformedTargetRegressor)
from velora_ts_libs.sklearn.small_data_window_transformers import SmallDataWindowTransformer
from velora_ts_libs.utils import imputer_helper

# A bad value or an empty array may raise an error that says what is wrong (the product's
# messages are plain Exceptions); these say only that something broke inside.
UNCLEAR = (SystemError, MemoryError, RuntimeError, AssertionError, NotImplementedError)


# ---- layouts --------------------------------------------------------------------------------

def _strided(a):
    wide = np.zeros((a.shape[0] * 2,) + a.shape[1:], dtype=a.dtype)
    wide[::2] = a
    return wide[::2]


def _reversed(a):
    r = a[::-1].copy()[::-1]
    assert a.size < 2 or r.strides[0] < 0
    return r


def _unaligned(a):
    a = np.ascontiguousarray(a)
    raw = np.frombuffer(bytearray(b"\0" + a.tobytes()), dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    assert a.size == 0 or a.itemsize == 1 or not raw.flags.aligned
    return raw


def _narrow(a):
    return a.astype(np.float32 if a.dtype.kind == "f" else np.int32)


def _readonly(a):
    r = a.copy()
    r.flags.writeable = False
    return r


LAYOUTS = {
    "strided": _strided,
    "negative_stride": _reversed,
    "fortran": np.asfortranarray,
    "unaligned": _unaligned,
    "narrow": _narrow,                                           # float32 / int32
    "big_endian": lambda a: a.astype(a.dtype.newbyteorder(">")),
    "readonly": _readonly,
}


# ---- the table ------------------------------------------------------------------------------

@dataclass
class Entry:
    name: str
    call: Callable          # call(*arrays) -> result
    args: tuple             # float64 (or int64) reference arrays
    rtol: float = 0.0       # tolerance for float32 inputs, which some entry points compute in float32
    layout_rtol: float = 0.0  # for entry points whose numpy steps sum in an order that follows the layout
    special: tuple = (0,)   # arguments that receive NaN / infinity
    empty: Callable = None  # empty(*args) -> the arguments of the empty case (default: every array empty)
    skip: tuple = field(default_factory=tuple)  # layouts that do not apply


RNG = np.random.default_rng(7)


def f32(a):
    """Values exactly representable in float32, so the narrow layout carries the same numbers."""
    return np.asarray(a, dtype=np.float32).astype(np.float64)


SERIES = f32(10 + np.sin(np.arange(96) * 2 * np.pi / 12) * 3 + RNG.normal(0, 0.5, 96))
TIMES = np.arange(96.0)
TABLE = f32(RNG.normal(size=(40, 3)) * 4)
SAMPLES = f32(RNG.multivariate_normal(np.zeros(4), np.eye(4) + 0.3, size=60))
SPD = f32(np.cov(SAMPLES.T) + 0.1 * np.eye(4))


def quiet(fn):
    def run(*a):
        with contextlib.redirect_stdout(io.StringIO()):
            return fn(*a)
    return run


def forecast(factory, steps=3):
    def run(t, y):
        m = factory()
        m.update_model(t, y)
        return m.forecast_at(float(t[-1]) + steps) if m.is_initialized() else None
    return run


def exogenous(values, rows):
    m = fc.arimax(disable_difference=True)
    m.update_model(values, rows)
    return m.forecast_ahead(2, rows[-1]) if m.is_initialized() else None


def fitted_inverse(cls, cols=(0, 1), pred_win=1):
    t = getattr(tt, cls)(list(cols), list(cols), lookback_win=4, pred_win=pred_win).fit(TABLE)
    t.transform(TABLE)
    return t.inverse_transform


def transform(cls, **kwargs):
    def run(X):
        t = getattr(tt, cls)(**kwargs)
        return t.fit(X).transform(X)
    return run


def hawkes(t, types):
    r = hk.L0HawkesNh(t, types, 3, itr_max=5)
    return r["learned_params"]


def matrix_profile(x):
    ts = qivo.time_series(pd.DataFrame({"t": np.arange(len(x)) * 1000, "v": x}), ts_column="t")
    return mprof.stomp(ts, 8), mprof.stamp(ts, 8, 1.0)


def partial_correlation(X):
    t = ParCorrTest()
    t.set_data(X)
    np.random.seed(1)
    return t.run_test(0, 1, [2], 1)


def regrid(events, times):
    return csd.timeStampedToTimeEquidistant(0.5, 0, verbose=False).transform(events, times)


def windows(x):
    w = csd.timeEquidistantToWindowed(4, step=2, padding_mode="tailnopadding", verbose=False)
    return w.fit(x, zeroobj=np.zeros(x.shape[1:])), w.getOriginalIndexes()


def row_mean_center(Xw, y):
    rm = StandardRowMeanCenterMTS(lookback_window=4, random_state=1)
    Xc, yc = rm.fit_transform(Xw, y)
    return Xc, yc, rm.inverse_transform(yc)


GAPPY = TABLE.copy()
GAPPY[RNG.random(GAPPY.shape) < 0.15] = np.nan

EVENT_T = f32(np.cumsum(RNG.exponential(1.0, 40)))
EVENT_TYPES = RNG.integers(0, 3, 40).astype(np.int64)

# ---- helpers of the later families (their own generator: the data above stays as it was) ----

RNG2 = np.random.default_rng(11)
SEASONAL = f32(20 + np.sin(np.arange(132) * 2 * np.pi / 12) * 4 + RNG2.normal(0, 0.3, 132))
LABELS = (np.arange(40) % 5 == 0).astype(np.int64)
SCORES = f32(np.column_stack([LABELS * 2 + RNG2.normal(0, 0.6, 40), RNG2.normal(0, 1, 40)]))
HOURS = np.sort(RNG2.choice(np.arange(200), 40, replace=False)).astype(np.int64)


def segments(x):
    return segmenters.regression(0.5, 2).segment(x), segmenters.regression(0.05, 1, True)(x)


class _EpisodeRows(TSFreshFeatureExtractor):
    """Episodes whose data is already the row of their features (a 1 x 5 slice of the caller's table)."""
    NAMES = ["x__mean", "x__maximum", "x__minimum", "x__median", "x__variance"]

    def transform(self, X):
        self.extracted_features_columns = list(self.NAMES)
        return X[self.episode_data_column].iloc[0]


@functools.cache
def _kpi_model():
    rng = np.random.default_rng(3)
    y = np.arange(60) % 2
    feats = f32(rng.normal(size=(60, 5)) + y[:, None] * [2, 0, 1, 0, 0])
    model = Pipeline([("select", SelectKBest(f_classif, k=3)), ("tree", DecisionTreeClassifier(max_depth=3,
                                                                                               random_state=0))])
    model.fit(feats, y)
    extractor = _EpisodeRows()
    extractor.extracted_features_columns = list(_EpisodeRows.NAMES)
    return extractor, model


def root_cause(feats):
    extractor, model = _kpi_model()
    rck = RootCauseKPI(["episode_id", "episode_data"])
    rck.generate_root_cause_pipeline(extractor, model)
    table = pd.DataFrame({"episode_id": range(len(feats)), "episode_data": [feats[i:i + 1] for i in range(len(feats))]})
    return [dict(r) for r in rck.predict(table)]


def window_regressor(**kw):
    steps = [("window", SmallDataWindowTransformer(lookback_window=3)), ("imputer", SimpleImputer()),
             ("estimator", Ridge(alpha=1e-6))]
    return VeloraWindowTransformedTargetRegressor(regressor=Pipeline(steps), lookback_window=3, prediction_horizon=3,
                                                  **kw)


def rolling_plain(X):
    r = window_regressor().fit(X, None)
    return r.forecasts_, r.predict_rowwise_2d(X[-6:]), r.predict(X[-4:])


def rolling_row_mean(X):
    r = VeloraWindowTransformedTargetRegressor(regressor=Pipeline([("lr", LinearRegression())]), lookback_window=4,
                                               prediction_horizon=3, row_mean_center=True).fit(X, None)
    return r.forecasts_, r.predict(X[-5:])


def rolling_exogenous(X, future):
    r = window_regressor(feature_columns=[0, 1, 2], target_columns=[0]).fit(X, None)
    return r.forecasts_, r.predict(X[-5:], supporting_features=future), r.predict_rowwise_2d(X[-4:])


def label_scores(scores, labels):
    e = AnomalyScoreEvaluator(score_validation=0.3)
    out = [e.score(scores, labels)]
    out += [getattr(e, name) for name in ("best_f_measures", "best_thresholds", "auc_roc", "auc_pr",
                                          "best_anomaly_acc", "best_thresholds_anomaly_acc")]
    out.append(AnomalyScoreEvaluator(scoring_metric="roc_auc", scoring_method="topk", scoring_topk_param=1)
               .score(scores, labels))
    return out + [e.compute_accuracy_for_threshold(scores[:, 0], labels, 0.5)]


class _CentreDistance:
    """A detector whose score is the negative squared distance from the training mean."""

    def fit(self, X):
        self.centre_ = np.asarray(X, dtype=float).mean(axis=0)
        return self

    def predict(self, X):
        return -((np.asarray(X, dtype=float) - self.centre_) ** 2).sum(axis=1)


def label_free_scores(X, low, high):
    clf = _CentreDistance().fit(SAMPLES)
    out = []
    for scorer in (uae.EM_score_parameter(low, high, 4, 500, 0.9), uae.MV_score_parameter(low, high, 4, 500, 0.9, 0.99),
                   uae.AL_score_parameter(np.vstack([low, high]), 4, 500, 0.9, 0.99)):
        np.random.seed(5)
        out.append(scorer(clf, X))
    return out


def label_free_cross_validation(X):
    out = []
    for scoring in ("em_score", "mv_score", "al_score"):
        np.random.seed(5)
        out.append(uae.unsupervised_anomaly_cross_val_score(_CentreDistance(), X, cv=2, scoring=scoring)["test_score"])
    return out


def score_thresholds(x):
    ap = AnomalyPipeline()
    return (ap._get_anomaly_threshold_based_on_grubbs(x, 0.05, 4), ap._otsu_threshold(x, bins_num=16),
            ap._otsu_threshold(x))


class _RowSums:
    """The last step of a WindowAD: a window's score is the sum of its values."""

    def fit(self, X, y=None):
        return self

    def anomaly_score(self, X):
        return np.asarray(X, dtype=float).sum(axis=1)


def window_ad_thresholds(X):
    out = []
    for method, window in (("otsu_label", 3), ("iid", None)):
        p = WindowAD([("Flatten", QarnFlatten()), ("model", _RowSums())], lookback_win=4, scoring_method=method,
                     observation_window=window).fit(X)
        out += [p.threshold_, p.predict(X)]
    return out


def failure_labels(hours, failure_hours):
    stamps = pd.to_datetime(hours, unit="h")
    sensor = pd.DataFrame({"unit": np.where(np.arange(len(hours)) % 3, "a", "b"), "stamp": stamps})
    keys = failure_prep.generate_key_col(sensor, "stamp", "unit", "6h")
    failures = pd.DataFrame({"unit": ["a", "b", "a"][:len(failure_hours)],
                             "ftime": pd.to_datetime(failure_hours, unit="h"), "fault": [3, 4, 5][:len(failure_hours)]})
    labels = failure_prep.generate_failure_targets(failures, keys, "1D", "unit", "ftime", "fault")
    return labels["datetime"].to_numpy().astype(np.int64), labels["target_label"].to_numpy()


def summary_stats(values, hours):
    X = pd.DataFrame(values, columns=["x1", "x2", "x3"])
    X["unit"] = np.where(np.arange(len(X)) % 3, "a", "b")
    X["stamp"] = pd.to_datetime(hours, unit="h")
    s = SimpleSummaryStats(asset_id_column="unit", sensor_feature_columns=["x1", "x3"], sensor_datetime_column="stamp",
                           rolling_window_size="12h")
    at_readings = s.fit_transform(X)
    keys = pd.DataFrame({"asset_id": ["a", "b", "a"], "datetime": pd.to_datetime([5, 50, 400], unit="h")})
    at_keys = s.transform(X, keys)
    return at_readings.iloc[:, 2:].to_numpy(), at_keys.iloc[:, 2:].to_numpy()


def isolation_forest(X):
    eif = ExtendedIsolationForest(n_estimators=8, random_state=0, contamination=0.1).fit(X)
    return eif.anomaly_score(X[:9]), eif.predict(X[:9]), ExtendedIsolationForest(
        n_estimators=4, extension_level=0, random_state=1).fit(X[:20]).score_samples(X[-5:])


def imputation_splits(X):
    out = []
    for splitter in (imputation_folds.ImputationKFold(n_iteration=2, random_state=3),
                     imputation_folds.MCARImputationKFold(n_iteration=2, random_state=4),
                     imputation_folds.TsIIDConsecutiveKFold(n_iteration=2, random_state=5, n_consecutive=2)):
        out.append([pair for fold in splitter.split(X) for pair in fold])
    return out


KNN_T, KNN_X = np.delete(TIMES, [9, 10, 31]), np.delete(SERIES, [9, 10, 31])  # steps missing from the stream


def knn_stream(t, x):
    det = fc.windowed_knn_anomaly_detector(0.9, 2, 2, 1, 4, 30, "linear")
    return [det.is_anomaly(a, b) for a, b in zip(t, x)]


def arimax_variants(values, rows):
    out = []
    for factory in (fc.arimax_palr, fc.arimax_rsar, fc.arimax_rar, fc.arimax_dmlr):
        m = factory()
        m.update_model(values, rows)
        out.append(m.forecast_ahead(2, rows[-1]) if m.is_initialized() else None)
    return out


_NUMBER = re.compile(r"-?(?:\d+\.?\d*(?:e[-+]?\d+)?|nan|inf)")


def tables(X):
    """The rendered tables' numbers and their text with the numbers masked; from a list of lists
    (Python floats) the text itself."""
    headers = ["a", "b", "c"]
    out = []
    for fmt in ("html", "grid"):
        text = tabulate(X, headers, fmt)
        out += [np.array([float(v) for v in _NUMBER.findall(text)]), _NUMBER.sub("#", text)]
    return out + [tabulate(X.tolist(), headers, "grid")]


ENTRIES = [
    # period detection
    Entry("periodogram", lambda x: pdm.periodogram(x), (SERIES,), rtol=1e-5),
    Entry("periodogram_peaks", lambda x: pdm.periodogram_peaks(x, thresh=0.2), (SERIES,), rtol=1e-5),
    Entry("median_filter", lambda x: pdm.median_filter(x, 5), (SERIES,), rtol=1e-6),
    Entry("aglet", lambda x: pdm.aglet(x, 7), (SERIES,), rtol=1e-6),
    Entry("fit_median_trend", lambda x: pdm.fit_median_trend(x, 12), (SERIES,), rtol=1e-6),
    Entry("generalized_cross_validation_error", lambda x: pdm.generalized_cross_validation_error(x, 12), (SERIES,)),
    Entry("guess_period", lambda x: pdm.guess_period(x), (SERIES,), rtol=1e-5),
    # forecasting engine
    Entry("arima", forecast(lambda: fc.arima(min_training_data=60)), (TIMES, SERIES), special=(1,)),
    Entry("hws", forecast(lambda: fc.hws(samples_per_season=12, initial_training_seasons=4)), (TIMES, SERIES),
          special=(1,)),
    Entry("bats", forecast(lambda: fc.bats(training_sample_size=60)), (TIMES, SERIES), special=(1,)),
    Entry("forecast_times", forecast(lambda: fc.arma(min_training_data=60)), (TIMES, SERIES), special=(0,)),
    Entry("season_selector", lambda x: fc.season_selector().get_multi_season_length(2, x), (SERIES,)),
    Entry("arimax", exogenous, (SERIES[:60], np.vstack([TABLE, TABLE])[:60]), special=(0, 1)),
    # window transformers: cutting, per-variable rows, their inverse, window features
    Entry("flatten", transform("Flatten", feature_col_index=[0, 1], target_col_index=[2], lookback_win=5),
          (TABLE,), rtol=1e-6),
    Entry("flatten_lags", transform("Flatten", feature_col_index=[0, 2], target_col_index=[1], lookback_win=[1, 4]),
          (TABLE,), rtol=1e-6),
    Entry("flatten_look_ahead", transform("Flatten", feature_col_index=[0], target_col_index=[2],
                                          look_ahead_fcol_index=[1], lookback_win=3, pred_win=2), (TABLE,), rtol=1e-6),
    Entry("time_tensor", transform("TimeTensorTransformer", feature_col_index=[0, 1], target_col_index=[2],
                                   lookback_win=4), (TABLE,), rtol=1e-6),
    Entry("normalized_flatten", transform("NormalizedFlatten", feature_col_index=[0, 1], target_col_index=[0, 1],
                                          lookback_win=4), (TABLE,), rtol=1e-5),
    Entry("difference_flatten", transform("DifferenceFlatten", feature_col_index=[2], target_col_index=[2],
                                          lookback_win=4, pred_win=2), (TABLE,), rtol=1e-5),
    Entry("summary_statistics", transform("SummaryStatistics", feature_col_index=[0, 1], target_col_index=[2],
                                          lookback_win=6, n_jobs=1), (TABLE,), rtol=1e-5),
    Entry("normalized_inverse", lambda y: fitted_inverse("NormalizedFlatten")(y), (TABLE[:36, :2],), rtol=1e-6),
    Entry("difference_inverse", lambda y: fitted_inverse("DifferenceFlatten", (2,), 3)(y), (TABLE[:34],),
          rtol=1e-6),
    Entry("difference_normalized_inverse", lambda y: fitted_inverse("DifferenceNormalizedFlatten", (1,))(y),
          (TABLE[:36, :1],), rtol=1e-6),
    # anomaly detection
    Entry("quic_objective", lambda S, P: gq._objective(S, P), (SPD, np.eye(4)), special=(0, 1)),
    Entry("soft_threshold", lambda z: gq.soft_threshold(z, 0.5), (SPD,)),
    Entry("newton_direction", lambda X, W, S: gq.approximate_newton_direction(X, W, S, 5, 0.1, 1e-5),
          (np.eye(4), np.eye(4), SPD), special=(2,)),
    Entry("graph_quic", lambda S: gq.graph_quic(S, max_iter=5), (SPD,)),
    Entry("GraphQUIC", lambda X: gq.GraphQUIC(max_iter=5).fit(X).precision_, (SAMPLES,)),
    Entry("pg_objective", lambda S, X: pg.objective_g(S, X, 0.1), (SPD, np.eye(4) * 2), special=(0, 1)),
    Entry("l0_projection", lambda X: pg.l0_projection(X, 6), (SPD,)),
    Entry("cg", lambda sup, W, G: pg.cg(sup, W, G), (np.array([0, 5, 10, 15, 1, 4]), np.eye(4), SPD),
          special=(2,)),
    Entry("orthant_method", quiet(lambda X0, S: pg.orthant_method(X0, S, 8, outer_maxiter=3)), (np.eye(4), SPD),
          special=(1,)),
    Entry("homotopy", quiet(lambda S: pg.homotopy_wrapper(S, 8, num_runs=2)), (SPD,)),
    Entry("GraphPgscps", quiet(lambda X: pg.GraphPgscps(sparsity=8, outer_maxiter=5).fit(X).precision_), (SAMPLES,)),
    Entry("AnomalyGraphLasso", lambda X: AnomalyGraphLasso().fit(X).precision_, (SAMPLES,)),
    Entry("nearest_neighbor", lambda X: NearestNeighborAnomalyModel(n_neighbors=3).fit(X).anomaly_score(X[:7]),
          (SAMPLES,)),
    Entry("lof", lambda X: LOFNearestNeighborAnomalyModel(n_neighbors=3).fit(X).predict(X[:7]), (SAMPLES,)),
    # causal discovery
    Entry("L0HawkesNh", quiet(hawkes), (EVENT_T, EVENT_TYPES)),
    Entry("decay_power", lambda b, u: hk.decay_power(b, u, 2), (SERIES[:10] / 16, TIMES[1:11]), special=(0, 1),
          rtol=1e-6),
    Entry("initialize_mu", lambda t, k: hk.initialize_mu(t, k.astype(np.uint64), 1.001, 0.01),
          (EVENT_T, EVENT_TYPES)),
    Entry("ParCorrTest", partial_correlation, (SAMPLES,), rtol=1e-6),
    Entry("regrid", regrid, (EVENT_TYPES, EVENT_T), special=(1,), rtol=1e-6),
    Entry("windowed", windows, (TABLE,), rtol=1e-6),
    Entry("pca_embedder", lambda X: csd.staticPCAEmbedder(3, 2, verbose=False).fit(X), (TABLE,), rtol=1e-5,
          layout_rtol=1e-12),
    # small-data window transformers, imputers
    Entry("small_data_windows", lambda X: SmallDataWindowTransformer(3, 1, [2]).fit(X).transform(X), (TABLE,)),
    Entry("window_mts", lambda X: WindowTransformerMTS(lookback_window=4).fit_transform(X), (TABLE,)),
    Entry("row_mean_center", row_mean_center, (TABLE[:, :2].reshape(10, 8), TABLE[:10, :2]), special=(0, 1),
          rtol=1e-6),
    Entry("interpolator", lambda X: PelMoraInterpolator("prev", False, -1, -1, np.nan, 0.0).transform(X), (GAPPY,),
          special=()),
    Entry("flatten_imputer", lambda X: FlattenImputer(order=3).fit(X).transform(X), (GAPPY,), special=(),
          rtol=1e-5, layout_rtol=1e-12),
    # matrix profiles
    Entry("matrix_profile", matrix_profile, (SERIES,), rtol=1e-5),
    # platform helpers
    Entry("count_missing", lambda X: imputer_helper.count_missing(X), (TABLE,)),
    # segmenters
    Entry("regression_segmenter", segments, (SERIES,)),
    # decision paths of a fitted tree, taken from the episodes' feature rows
    Entry("root_cause_kpi", root_cause, (np.column_stack([TABLE[:8], TABLE[:8, :2] * 0.5]),)),
    # rolling prediction roads of the windowed regressor
    Entry("rolling_plain", rolling_plain, (TABLE,), rtol=1e-4, layout_rtol=1e-9),
    Entry("rolling_row_mean", rolling_row_mean, (TABLE[:, :2],), rtol=1e-4, layout_rtol=1e-9),
    Entry("rolling_exogenous", rolling_exogenous, (TABLE, TABLE[:3, 1:]), special=(0, 1), rtol=1e-4,
          layout_rtol=1e-9),
    # evaluation of anomaly scores, with and without labels
    Entry("anomaly_score_evaluation", label_scores, (SCORES, LABELS)),
    Entry("unsupervised_scorers", label_free_scores, (SAMPLES, SAMPLES.min(axis=0), SAMPLES.max(axis=0)),
          special=(0, 1), rtol=1e-6, layout_rtol=1e-12, empty=lambda X, lo, hi: (X[:0], lo, hi)),
    Entry("unsupervised_cross_validation", label_free_cross_validation, (SAMPLES,), rtol=1e-6, layout_rtol=1e-12),
    Entry("score_thresholds", score_thresholds, (SCORES,)),
    Entry("window_ad_thresholds", window_ad_thresholds, (TABLE,), rtol=1e-6),
    # failure-prediction tables
    Entry("failure_targets", failure_labels, (HOURS, HOURS[[5, 20, 33]] + 7), special=()),
    Entry("summary_stats", summary_stats, (f32(RNG2.normal(size=(40, 3))), HOURS), special=(0,),
          empty=lambda v, h: (v[:0], h[:0])),
    # extended isolation forest
    Entry("extended_isolation_forest", isolation_forest, (SAMPLES,)),
    # imputation: fold splitters, lag matrices and back
    Entry("imputation_folds", imputation_splits, (TABLE,)),
    Entry("lag_matrix", lambda Y: imputer_base._lag_matrix(Y, 3), (GAPPY,), special=()),
    Entry("from_lag_matrix", lambda L: imputer_base._from_lag_matrix(L, 3, 2),
          (imputer_base._lag_matrix(GAPPY, 2),), special=()),
    # engine models: seasonal ARIMA, multiplicative Holt-Winters, the median model, the ARIMAX
    # family, the windowed k-nearest-neighbour detector
    Entry("seasonal_arima", forecast(lambda: fc.arima(min_training_data=120)), (np.arange(132.0), SEASONAL),
          special=(1,)),
    Entry("hws_multiplicative", forecast(lambda: fc.hws(samples_per_season=12, initial_training_seasons=4,
                                                        algorithm_type="multiplicative")), (TIMES, SERIES),
          special=(1,)),
    Entry("auto", forecast(lambda: fc.auto(min_training_data=60)), (TIMES, SERIES), special=(1,)),
    Entry("arimax_variants", arimax_variants, (SERIES[:60], np.vstack([TABLE, TABLE])[:60]), special=(0, 1)),
    Entry("windowed_knn", knn_stream, (KNN_T, KNN_X), special=(1,)),
    Entry("windowed_knn_times", knn_stream, (KNN_T, KNN_X), special=(0,)),  # a bad time stamp in a regular stream
    # text tables
    Entry("tabulate", tables, (TABLE,), rtol=1e-6),
]

BIVARIATE = ["covariance", "correlation", "max_slope", "linear_trend", "eta_e", "period_ls", "psi_cs",
             "freq1_harmonics_amplitude_0", "freq2_harmonics_rel_phase_1", "structure_function_index_21"]
ENTRIES += [Entry(f"bivariate.{n}", (lambda f: lambda x, t: f(x, t))(getattr(fb, n)), (SERIES[:40], TIMES[:40]),
                  special=(0, 1)) for n in BIVARIATE]
ENTRIES.append(Entry("bivariate.__fasper__", lambda x, t: fb.__fasper__(x, t, 4.0, 1.0), (SERIES[:40], TIMES[:40]),
                     special=(0, 1)))

# Every window feature: one shared entry point (the window view) behind 128 functions.
WINDOW_FEATURES = [n for n in dir(wf) if not n.startswith("_") and callable(getattr(wf, n)) and n != "np"]
ENTRIES.append(Entry("window_features", lambda x: [getattr(wf, n)(x) for n in WINDOW_FEATURES], (SERIES[:40],)))


# ---- comparison -----------------------------------------------------------------------------

def same(got, want, rtol, where="result"):
    if isinstance(want, dict):
        assert isinstance(got, dict) and got.keys() == want.keys(), where
        for k in want:
            same(got[k], want[k], rtol, f"{where}[{k!r}]")
    elif isinstance(want, (list, tuple)):
        assert isinstance(got, (list, tuple)) and len(got) == len(want), where
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, rtol, f"{where}[{i}]")
    elif want is None or isinstance(want, (str, bool)):
        assert got == want, where
    else:
        g, w = np.asarray(got), np.asarray(want)
        assert g.shape == w.shape, f"{where}: shape {g.shape} != {w.shape}"
        if w.dtype.kind in "fc" or g.dtype.kind in "fc":
            np.testing.assert_allclose(g.astype(complex if "c" in (w.dtype.kind, g.dtype.kind) else float),
                                       w, rtol=rtol, atol=rtol, equal_nan=True, err_msg=where)
        else:
            np.testing.assert_array_equal(g, w, err_msg=where)


def outcome(entry, args):
    """The result of the call, or the type of the clear error it raised."""
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "ok", entry.call(*args)
        except UNCLEAR:
            raise
        except Exception as e:
            return "error", type(e)


def with_special(entry, value):
    args = [a.copy() for a in entry.args]
    for i in entry.special:
        a = args[i]
        flat = a.reshape(-1)
        flat[len(flat) // 3] = value
    return args


def empty_args(entry):
    if entry.empty:
        return entry.empty(*entry.args)
    return [a[:0] for a in entry.args]


def variants(entry):
    yield "values", list(entry.args)
    if entry.special and all(a.dtype.kind == "f" for i, a in enumerate(entry.args) if i in entry.special):
        yield "nan", with_special(entry, np.nan)
        yield "inf", with_special(entry, np.inf)
    yield "empty", empty_args(entry)


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
def test_layouts_give_the_contiguous_float64_result(entry):
    for variant, args in variants(entry):
        kind, want = outcome(entry, args)
        if variant == "values":
            assert kind == "ok", f"{entry.name}: the reference call failed with {want}"
        for layout, relayout in LAYOUTS.items():
            if layout in entry.skip:
                continue
            laid = [relayout(a) for a in args]
            got_kind, got = outcome(entry, laid)
            where = f"{entry.name}, {variant}, {layout}"
            assert got_kind == kind, f"{where}: {got_kind} {got!r} but the contiguous float64 call gave {kind} {want!r}"
            if kind == "error":
                assert got is want, f"{where}: {got.__name__} but the contiguous float64 call raised {want.__name__}"
            else:
                same(got, want, max(entry.rtol if layout == "narrow" else 0.0, entry.layout_rtol), where)


def test_the_table_covers_every_window_feature():
    assert len(WINDOW_FEATURES) == 128
