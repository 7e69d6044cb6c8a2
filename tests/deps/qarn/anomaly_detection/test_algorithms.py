"""Every detector of the anomaly-detection algorithms: a fitted object pickles into a fresh process and
scores there as here; a clone is unfitted with equal parameters; a refit on other data leaves no state
of the first fit behind; on real data each ranks a spike first, and the package names its detectors."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone, is_classifier
from sklearn.ensemble import IsolationForest
from sklearn.neighbors import LocalOutlierFactor

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms as algorithms
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler import AnomalyEnsembler
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso import AnomalyGraphLasso
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps import GraphPgscps
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic import GraphQUIC
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2 import HotellingT2
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.lof_nearest_neighbor import LOFNearestNeighborAnomalyModel
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model import SlidingWindowAnomalyModel

rng = np.random.default_rng(5)
X = rng.normal(size=(60, 4)) @ np.triu(np.ones((4, 4))) * 0.5
Y = rng.normal(size=(40, 3))

DETECTORS = [
    (GraphPgscps, {}, "mahalanobis"),
    (GraphQUIC, {}, "mahalanobis"),
    (AnomalyGraphLasso, {"alpha": 0.05}, "mahalanobis"),
    (NearestNeighborAnomalyModel, {"n_neighbors": 5}, "anomaly_score"),
    (LOFNearestNeighborAnomalyModel, {"n_neighbors": 5}, "anomaly_score"),
    (AnomalyEnsembler, {}, "anomaly_score"),
    (HotellingT2, {}, "anomaly_score"),
]


def score(est, method, data):
    return np.asarray(getattr(est, method)(data), dtype=float)


def test_fresh_process_round_trip(tmp_path, fresh_python):
    fitted = [cls(**kw).fit(X) for cls, kw, _ in DETECTORS]
    sw = SlidingWindowAnomalyModel(base_learner=IsolationForest(n_estimators=5, random_state=0), n_jobs=1,
                                   train_window_size=20, buffer_window_size=0, test_window_size=5)
    (tmp_path / "models.pkl").write_bytes(pickle.dumps((fitted, sw)))
    np.save(tmp_path / "x.npy", X)
    code = f"""
        import pickle, numpy as np
        fitted, sw = pickle.loads(open({str(tmp_path / 'models.pkl')!r}, 'rb').read())
        X = np.load({str(tmp_path / 'x.npy')!r})
        methods = {[m for _, _, m in DETECTORS]!r}
        out = [np.asarray(getattr(e, m)(X[:8]), dtype=float).tolist() for e, m in zip(fitted, methods)]
        out.append([float('nan') if v is None else float(v) for v in sw.predict(X[:40, 0])])
        print(repr(out))
    """
    remote = eval(fresh_python(code).stdout.strip().splitlines()[-1], {"nan": float("nan")})
    for est, (_, _, method), values in zip(fitted, DETECTORS, remote):
        np.testing.assert_allclose(values, score(est, method, X[:8]), rtol=1e-12)
    local = [np.nan if v is None else v for v in sw.predict(X[:40, 0])]
    np.testing.assert_allclose(remote[-1], local, equal_nan=True)


@pytest.mark.parametrize("cls, kw, method", DETECTORS)
def test_clone_and_refit(cls, kw, method):
    est = cls(**kw).fit(X)
    twin = clone(est)
    assert twin.get_params() == est.get_params()
    est.fit(Y)
    fresh = cls(**kw).fit(Y)
    np.testing.assert_allclose(score(est, method, Y[:6]), score(fresh, method, Y[:6]))


@pytest.mark.parametrize("cls", [NearestNeighborAnomalyModel, LOFNearestNeighborAnomalyModel,
                                 SlidingWindowAnomalyModel])
def test_classifier_type(cls):
    assert is_classifier(cls())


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
