"""The classes the blocks wrap and the block library's own steps, on real data."""
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms as algorithms
from velora_ts_libs.deps.qarn.anomaly_detection.gaussian_graphical_anomaly_model import GaussianGraphicalModel
from velora_ts_libs.deps.qarn.time_series.augmentor import Noise
from velora_ts_libs.deps.qivo.functions.segmenters import RegressionSegmenter, regression
from velora_ts_libs.deps.qivo.sklearn_wrappers.ad.pointwise_bounded_ad import PointwiseBoundedAnomalyDetector
from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection import GeneralizedAnomalyModel
from velora_ts_libs.deps.tarsel_ts.blocks import transformers as block_tf
from plim.methods.l2f.l2f_scalable import NormedL2F


@pytest.fixture
def spiky():
    rng = np.random.default_rng(5)
    X = rng.normal(size=(400, 3))
    X[:, 1] += 0.8 * X[:, 0]
    X[250] = [6.0, -6.0, 6.0]
    return X


@pytest.mark.parametrize("name, kwargs, fit_args", [
    ("AnomalyPCA", {"n_components": 2, "random_state": 0}, ()),
    ("AnomalyPCA", {"n_components": 2, "anomaly_score_option": "t2"}, ()),
    ("MinCovDet", {"random_state": 0}, ()),
    ("RandomPartitionForest", {"random_state": 0, "contamination": 0.01}, ()),
    ("Mssa", {"window_size": 5}, ()),
])
def test_detectors_rank_the_spike_first_and_label_it(spiky, name, kwargs, fit_args):
    cls = getattr(algorithms, name)
    det = cls(**kwargs).fit(spiky)
    scores = det.anomaly_score(spiky)
    assert scores.shape == (400,) and int(np.argmax(scores)) == 250
    np.testing.assert_array_equal(det.decision_function(spiky), scores)
    labels = det.predict(spiky)
    assert labels[250] == -1 and set(np.unique(labels)) <= {-1, 1} and (labels == 1).mean() > 0.9
    assert type(clone(det)) is cls


def test_detector_specifics(spiky):
    mcd = algorithms.MinCovDet(random_state=0).fit(spiky)
    np.testing.assert_allclose(mcd.anomaly_score(spiky), mcd.mahalanobis(spiky))
    lof = algorithms.ExtendedLocalOutlierFactor(n_neighbors=20)
    ref = LocalOutlierFactor(n_neighbors=20).fit(spiky)
    np.testing.assert_allclose(lof.fit_predict_score(spiky), ref.negative_outlier_factor_)
    rpf = algorithms.RandomPartitionForest(random_state=0).fit(spiky)
    np.testing.assert_allclose(rpf.anomaly_score(spiky), -IsolationForest(random_state=0).fit(spiky).score_samples(spiky))
    with pytest.raises(ValueError, match="anomaly_score_option"):
        algorithms.AnomalyPCA(anomaly_score_option="other").fit(spiky)
    with pytest.raises(ValueError, match="window_size"):
        algorithms.Mssa(window_size=500).fit(spiky)
    assert "Mssa" in dir(algorithms) and algorithms.AnomalyGraphLasso.__module__.endswith("anomaly_graph_lasso")
    with pytest.raises(AttributeError):
        algorithms.NoSuchDetector


def test_gaussian_graphical_model_scores_by_its_precision(spiky):
    ggm = GaussianGraphicalModel(base_learner=algorithms.GraphPgscps(sparsity=5, reg=0.1)).fit(spiky)
    Z = (spiky - spiky.mean(0)) / spiky.std(0)
    D = Z - ggm.location_
    np.testing.assert_allclose(ggm.predict(spiky), np.einsum("ij,jk,ik->i", D, ggm.precision_, D))
    assert int(np.argmax(ggm.predict(spiky))) == 250
    smooth = GaussianGraphicalModel(sliding_window_size=4).fit(spiky).predict(spiky)
    raw = GaussianGraphicalModel().fit(spiky).predict(spiky)
    assert smooth[3] == pytest.approx(raw[:4].mean()) and smooth[10] == pytest.approx(raw[7:11].mean())
    assert ggm.base_learner.__dict__.get("precision_") is None  # the given learner stays unfitted


def test_generalized_anomaly_model_orients_scores_and_fits_a_clone(spiky):
    forest = IsolationForest(random_state=0)
    gam = GeneralizedAnomalyModel(base_learner=forest, predict_function="decision_function", score_sign=-1).fit(spiky)
    np.testing.assert_allclose(gam.anomaly_score(spiky), -gam.model_.decision_function(spiky))
    assert not hasattr(forest, "estimators_") and int(np.argmax(gam.anomaly_score(spiky))) == 250
    with pytest.raises(ValueError, match="score_sign"):
        GeneralizedAnomalyModel(base_learner=forest, score_sign=2).fit(spiky)


def test_block_steps_are_the_window_pipeline_steps():
    from velora_ts_libs.deps.qarn.preprocessing import transformer, ts_transformer
    assert block_tf.Flatten is ts_transformer.Flatten
    assert block_tf.DataStationarizer is transformer.DataStationarizer
    assert block_tf.TSMinMaxScaler is transformer.TSMinMaxScaler
    for cls in (block_tf.Flatten, block_tf.DataStationarizer, block_tf.TSMinMaxScaler):
        cls()  # made without arguments


def test_generalized_anomaly_model_fits_a_fit_and_score_learner_once(spiky):
    calls = []

    class CountingLOF(algorithms.ExtendedLocalOutlierFactor):
        def fit_predict_score(self, X, y=None):
            calls.append(len(X))
            return super().fit_predict_score(X, y)

    gam = GeneralizedAnomalyModel(base_learner=CountingLOF(), predict_function="fit_predict_score", score_sign=-1)
    first = gam.fit(spiky).anomaly_score(spiky)
    assert calls == [400] and int(np.argmax(first)) == 250
    np.testing.assert_array_equal(gam.anomaly_score(spiky.copy()), first)  # another object: scored anew
    assert calls == [400, 400]
    import pickle
    plain = GeneralizedAnomalyModel(base_learner=algorithms.ExtendedLocalOutlierFactor(),
                                    predict_function="fit_predict_score", score_sign=-1).fit(spiky)
    assert plain._fit_scores is not None and pickle.loads(pickle.dumps(plain))._fit_scores is None


def test_log_block_and_noise():
    from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log import Log as LogBlock
    frame = pd.DataFrame({"a": [0.0, 3.0], "b": [1.0, 4.0]})
    out = LogBlock().fit(frame).transform(frame)
    assert isinstance(out, np.ndarray)  # frames reach the wrapped transform as numpy arrays
    np.testing.assert_allclose(out, np.log1p(frame.to_numpy()))
    rng = np.random.default_rng(0)
    data = rng.normal(scale=[1.0, 10.0], size=(2000, 2))
    noisy = Noise(noise_level=0.1, random_state=0).fit(data).transform(data)
    np.testing.assert_allclose((noisy - data).std(0), [0.1, 1.0], rtol=0.1)


def test_normed_l2f_forecasts_a_seasonal_series():
    t = np.arange(400)
    X = np.c_[np.sin(2 * np.pi * t / 25), 3 + 2 * np.sin(2 * np.pi * t / 25 + 1)]
    model = NormedL2F(lookback_win=25, prediction_horizon=5, alpha=1e-6).fit(X[:350])
    np.testing.assert_allclose(model.predict(), X[350:355], atol=0.05)
    np.testing.assert_allclose(model.predict(X[:375], prediction_horizon=3), X[375:378], atol=0.05)
    assert NormedL2F(feature_columns=[1], lookback_win=25).fit(X).predict().shape == (1, 1)


def test_bounded_detector_flags_a_spike_against_the_engine_forecast():
    t = np.arange(300.0)
    rng = np.random.default_rng(2)
    y = 10 + 0.05 * t + rng.normal(scale=0.1, size=300)
    train, test = np.c_[t[:200], y[:200]], np.c_[t[200:], y[200:]].copy()
    test[50, 1] += 3.0
    det = PointwiseBoundedAnomalyDetector(algorithm="arima", ts_icol_loc=0).fit(train)
    scores = det.anomaly_score(test)
    assert int(np.argmax(scores)) == 50 and det.predict(test)[50] == -1
    np.testing.assert_array_equal(det.anomaly_score(test), scores)  # scoring leaves the fit as it was
    with pytest.raises(ValueError, match="algorithm"):
        PointwiseBoundedAnomalyDetector(algorithm="nope").fit(train)


@pytest.mark.parametrize("args, error", [((-1.0, 1), ValueError), ((1.0, 0), ValueError), ((1.0, 1.5), TypeError)])
def test_segmenter_arguments(args, error):
    with pytest.raises(error):
        regression(*args)


def test_segmenter_results():
    seg = regression(0.01, 2)
    assert isinstance(seg, RegressionSegmenter)
    y = np.r_[np.arange(20.0), 20 - np.arange(20.0)]
    pieces = seg.segment(y)
    assert pieces[:, 0].tolist()[0] == 0 and pieces[-1, 1] == 40 and np.all(pieces[1:, 0] == pieces[:-1, 1])
    np.testing.assert_allclose(seg(y), y, atol=0.05)
    with pytest.raises(ValueError, match="NaN"):
        seg.transform([1.0, np.nan])
    with pytest.raises(ValueError, match="1-D"):
        seg.transform(np.ones((2, 2)))


def test_tsfresh_episode_features_and_descriptions():
    from velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor import (
        TSFreshFeatureExtractor)
    from velora_ts_libs.deps.qarn.utils.tsfresh_utils import get_feature_calc_mapper
    rng = np.random.default_rng(0)
    episodes = pd.DataFrame({"eid": [7, 3], "episode_data": [
        pd.DataFrame({"t": np.arange(10), "a": rng.normal(size=10)}),
        pd.DataFrame({"t": np.arange(10), "a": rng.normal(size=10)}).to_dict()]})
    ex = TSFreshFeatureExtractor(episode_id="eid", time_column="t")
    assert ex.extracted_features_columns is None
    out = ex.fit(episodes).transform(episodes)
    assert list(out.index) == [7, 3] and ex.extracted_features_columns == list(out.columns)
    assert "a__mean" in out.columns and all(c.startswith("a__") for c in out.columns)
    assert out.loc[7, "a__mean"] == pytest.approx(episodes.episode_data[0]["a"].mean())
    mapper = get_feature_calc_mapper()
    assert "mean" in mapper and "agg_autocorrelation" in mapper and isinstance(mapper["mean"], str)

    class Sub(TSFreshFeatureExtractor):
        pass
    assert Sub(episode_id="eid", time_column="t").fit(episodes).extracted_features_columns == ex.extracted_features_columns


def test_normed_l2f_checks_the_width_it_was_fitted_on():
    t = np.arange(100)
    X = np.c_[np.sin(t / 5), np.cos(t / 5), np.sin(t / 7)]
    model = NormedL2F(lookback_win=5).fit(X)
    assert model.n_features_in_ == 3
    for width in (2, 4):
        with pytest.raises(ValueError, match="^X has %d features, but NormedL2F is expecting 3 features as input.$"
                           % width):
            model.predict(np.c_[X, X][:, :width])
    assert model.predict(X).shape == (1, 3)
    del model.n_features_in_  # fitted before the width was recorded: no check, as before
    assert pickle.loads(pickle.dumps(model)).predict(X[:, :2]).shape == (1, 2)
