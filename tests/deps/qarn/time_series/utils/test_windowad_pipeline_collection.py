import numpy as np
import pytest
from sklearn.covariance import EllipticEnvelope
from sklearn.ensemble import IsolationForest

from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler import AnomalyEnsembler
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps import GraphPgscps
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor import NearestNeighborAnomalyModel
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.negative_sample_anomaly import NSA
from velora_ts_libs.deps.qarn.time_series.pipeline import WindowAD
from velora_ts_libs.deps.qarn.time_series.utils import windowad_pipeline_collection as col

EXPECTED = [
    ("IsolationForest", -1, "decision_function", {}), ("NearestNeighborAnomalyModel", 1, "anomaly_score", {}),
    ("EllipticEnvelope", 1, "mahalanobis", {}), ("MinCovDet", 1, "mahalanobis", {"random_state": 42}),
    ("AnomalyEnsembler", 1, "anomaly_score", {"random_state": 42}),
    ("ExtendedIsolationForest", 1, "anomaly_score", {}),
    ("BayesianGMMOutlier", 1, "decision_function", {"random_state": 42, "method": "quantile"}),
    ("GMMOutlier", 1, "decision_function", {"random_state": 42, "method": "quantile"}),
    ("ShrunkCovariance", 1, "mahalanobis", {}),
] + [("BayesianGMMOutlier", 1, "decision_function", {"covariance_type": c, "method": "stddev"})
     for c in ("tied", "diag", "full", "spherical")] + [("OAS", 1, "mahalanobis", {})] + [
    ("GMMOutlier", 1, "decision_function", {"covariance_type": c, "method": "quantile"})
    for c in ("tied", "diag", "full", "spherical")] + [
    ("GMMOutlier", 1, "decision_function", {"method": "stddev"})] + [
    ("GMMOutlier", 1, "decision_function", {"covariance_type": c, "method": "stddev"})
    for c in ("tied", "diag", "full", "spherical")] + [("GraphPgscps", 1, "mahalanobis", {})]


def test_top_table_follows_the_listing():
    table = col.top_windowad_algorithms
    assert len(table) == 24 and col.RANDOM_STATE == 42
    for (detector, sign, method), (name, esign, emethod, params) in zip(table, EXPECTED):
        assert type(detector).__name__ == name and (sign, method) == (esign, emethod)
        for key, value in params.items():
            assert detector.get_params()[key] == value
    assert table[0][0].random_state is None and col.valid_windowad_algorithms["IsolationForest"][0].random_state == 42
    assert list(col.valid_windowad_algorithms) == ["IsolationForest", "NearestNeighbor",
                                                   "SyntheticRandomForestTrainer", "MinCovDet", "AnomalyEnsembler"]
    nsa = col.valid_windowad_algorithms["SyntheticRandomForestTrainer"][0]
    assert isinstance(nsa, NSA) and (nsa.scale, nsa.sample_ratio, nsa.sample_delta) == (True, 0.4, 0.05)
    shared = {id(e[0]) for e in table} & {id(e[0]) for e in col.valid_windowad_algorithms.values()}
    assert not shared


def test_pipelines_by_count():
    three = col.get_windowad_pipelines(3, 7, [0, 1], "t", "iid", 4, 2.5)
    assert [type(p.steps[2][1].base_learner) for p in three] == [IsolationForest, NearestNeighborAnomalyModel,
                                                                  EllipticEnvelope]
    assert [(p.steps[2][1].score_sign, p.steps[2][1].predict_function) for p in three] == [
        (-1, "decision_function"), (1, "anomaly_score"), (1, "mahalanobis")]
    for p in three:
        assert isinstance(p, WindowAD) and [s[0] for s in p.steps[:2]] == ["DataStationarizer", "Flatten"]
        assert p.steps[2][0] == format(p.steps[2][1].base_learner, "")
        flat, stat = p.steps[1][1], p.steps[0][1]
        assert (flat.pred_win, flat.lookback_win) == (0, 7)
        assert flat.feature_columns == flat.target_columns == stat.feature_columns == stat.target_columns == [0, 1]
        assert (p.lookback_win, p.feature_columns, p.time_column, p.scoring_method, p.observation_window,
                p.scoring_threshold, p.store_lookback_history) == (7, [0, 1], "t", "iid", 4, 2.5, False)
    for n, count in [(None, 24), (30, 24), (0, 0), (-1, 23)]:
        assert len(col.get_windowad_pipelines(n, 5, [0], None, None, None, None)) == count
    one, other = (col.get_windowad_pipelines(1, 5, [0], None, None, None, None)[0] for _ in range(2))
    assert one is not other and one.steps[2][1].base_learner is other.steps[2][1].base_learner
    with pytest.raises(TypeError):
        col.get_windowad_pipelines("2", 5, [0], None, None, None, None)


def test_pipelines_by_name():
    p = col.get_windowad_anomaly_estimator("NearestNeighbor")
    assert [s[0] for s in p.steps] == ["DataStationarizer", "Flatten", "NearestNeighbor"]
    assert p.store_lookback_history is False and p.lookback_win is None and p.feature_columns is None
    assert p.steps[1][1].get_params() == {"feature_columns": None, "lookback_win": 1, "pred_win": 1,
                                          "target_columns": None}
    iso = col.get_windowad_anomaly_estimator("IsolationForest", 5, [0], store_lookback_history=True)
    assert iso.steps[2][1].base_learner.random_state == 42 and iso.steps[2][1].score_sign == -1
    assert iso.store_lookback_history is True and iso.feature_columns == [0]
    for bad in ("isolationforest", "GraphPgscps", ""):
        with pytest.raises(Exception) as caught:
            col.get_windowad_anomaly_estimator(bad)
        assert caught.value.args == ("Not a valid anomaly estimator",)
        # the valid names come in a note under the message
        assert caught.value.__notes__ == [
            f"got {bad!r}; the valid names are " + ", ".join(map(repr, col.valid_windowad_algorithms))]


def test_collection_pipeline_ranks_a_spike_first():
    rng = np.random.default_rng(3)
    t = np.arange(400)
    X = np.column_stack([np.sin(t / 5), np.cos(t / 8)]) + 0.05 * rng.standard_normal((400, 2))
    X[320, 0] += 3.0
    for p in col.get_windowad_pipelines(2, 6, [0, 1], None, None, None, None):
        p.fit(X)
        assert np.argmax(p.training_error_) + 5 in range(320, 326)
        assert p.steps[2][1].model_ is not p.steps[2][1].base_learner  # the table's detector stays unfitted
    assert not hasattr(col.top_windowad_algorithms[0][0], "estimators_")
