import logging

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.anomaly_detection.model_selection import prep_cv
from velora_ts_libs.deps.qarn.anomaly_detection import pipeline_utils as pu

TYPES = ["Extreme", "LocalizedExtreme", "LevelShift", "Deviation", "Jitter", "Trend", "Variance", "FlatLine"]


def pair(holdout=100):
    return (np.zeros((50, 2)), np.zeros((holdout, 2)))


def test_parameter_grid():
    a, b = prep_cv.get_anomaly_parameters(), prep_cv.get_anomaly_parameters()
    assert list(a) == TYPES and a == b and a is not b
    assert list(a["Jitter"]) == ["outlier_factor", "n_consecutive"] and list(a["Trend"]) == ["anomaly_factor",
                                                                                             "n_consecutive"]
    assert a["Extreme"] == {"anomaly_factor": [2, 4, 5]} and a["Variance"] == {"n_consecutive": [0.07, 0.1, 0.11]}
    with pytest.raises(TypeError):
        prep_cv.get_anomaly_parameters(1)


@pytest.mark.parametrize("fold,kind,cls,params", [
    ("Point", "LocalizedExtreme", pu.LocalizedExtremeOutlier, {"anomaly_factor": 2}),
    ("Segment", "LevelShift", pu.LevelShiftOutlier, {"anomaly_factor": 2}),
    ("Segment", "Variance", pu.VarianceOutlier, {"n_consecutive": 11}),
    ("Segment", "Trend", pu.TrendOutlier, {"anomaly_factor": 2, "n_consecutive": 11}),
])
def test_supported_pairs(fold, kind, cls, params):
    gen = prep_cv.get_cv_based_on_type(pair(), fold, kind, 3, 7, ["t"], 0.02)
    assert type(gen) is cls
    assert (gen.n_iteration, gen.random_state, gen.columns_to_ignore, gen.anomaly_size) == (3, 7, ["t"], 0.02)
    for key, value in params.items():
        assert getattr(gen, key) == value


def test_run_lengths_follow_the_holdout():
    assert prep_cv.get_cv_based_on_type(pair(10), "Segment", "Variance").n_consecutive == 2
    assert prep_cv.get_cv_based_on_type(pair(100), "Segment", "Variance").n_consecutive == 11
    assert prep_cv.get_cv_based_on_type(pair(10), "Point", "LocalizedExtreme") is not None
    with pytest.raises(ValueError, match=r"holdout data size : \(9\) should be more than 9 data points."):
        prep_cv.get_cv_based_on_type(pair(9), "Segment", "Trend")


@pytest.mark.parametrize("fold,kind", [("Point", "Extreme"), ("Point", "LevelShift"), ("Segment", "LocalizedExtreme")])
def test_unsupported_pairs(fold, kind):
    with pytest.raises(ValueError, match=f"Unsupported cross-validation type {fold} {kind}$"):
        prep_cv.get_cv_based_on_type(pair(), fold, kind)


def test_data_pair_and_logging(caplog):
    caplog.set_level(logging.INFO, logger=prep_cv.tslogger.name)
    with pytest.raises(ValueError, match="Data is expected to be a tuple of length two"):
        prep_cv.get_cv_based_on_type((1, 2, 3), verbose=True)
    assert caplog.records == []
    with pytest.raises(ValueError, match="Unsupported"):
        prep_cv.get_cv_based_on_type(pair(), verbose=True, n_iteration=4.7)
    assert [r.getMessage() for r in caplog.records] == [
        "== Perform 4 times of Point cross validation for anomaly type: Extreme ",
        "\tIgnoring these columns None"]
    with pytest.raises(TypeError):
        prep_cv.get_cv_based_on_type(pair(), verbose=True, n_iteration=None)
    with pytest.raises(TypeError):
        prep_cv.get_cv_based_on_type(5)


def test_recommendations(caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=prep_cv.tslogger.name)
    gens = prep_cv.recommend_cv(pair(), verbose=True, random_state=1)
    assert [type(g).__name__ for g in gens] == ["LocalizedExtremeOutlier", "LevelShiftOutlier", "VarianceOutlier",
                                                "TrendOutlier"]
    assert len(caplog.records) == 8
    caplog.clear()
    assert len(prep_cv.recommend_cv(pair(), mode="empirical", verbose=True)) == 4
    assert caplog.records == []
    assert prep_cv.recommend_cv((1,)) == [] and prep_cv.recommend_cv(pair(5)) == []
    with pytest.raises(NotImplementedError, match="The `intelligent` recommendation mode is not yet implemented."):
        prep_cv.recommend_cv(pair(), mode="intelligent")
    with pytest.raises(ValueError, match="Unknown mode: other"):
        prep_cv.recommend_cv(pair(), mode="other")
    for bad in ({"fold_type": "Point"}, {"surprise": 1}):
        with pytest.raises(TypeError):
            prep_cv.recommend_cv(pair(), **bad)
    monkeypatch.setattr(prep_cv, "SYNTHESIZED_ANOMALY", [{"pattern": "Point", "type": "Extreme"},
                                                         {"pattern": "Segment", "type": "Trend"}])
    assert [type(g).__name__ for g in prep_cv.recommend_cv(pair())] == ["TrendOutlier"]
    monkeypatch.setattr(prep_cv, "SYNTHESIZED_ANOMALY", [{"pattern": "Point"}])
    with pytest.raises(KeyError):
        prep_cv.recommend_cv(pair())


# ---- the fold generators ------------------------------------------------------------------

GENERATORS = [pu.DeviationbasedExtremeOutlier, pu.LocalizedExtremeOutlier, pu.TrendOutlier, pu.VarianceOutlier,
              pu.FlatLineOutlier, pu.ExtremeOutlier, pu.JitterOutlier, pu.LevelShiftOutlier]


@pytest.mark.parametrize("cls", GENERATORS)
def test_generators_plant_labelled_anomalies(cls):
    rng = np.random.default_rng(0)
    holdout = pd.DataFrame({"time": pd.date_range("2024-01-01", periods=200, freq="h"),
                            "a": rng.normal(size=200), "b": np.sin(np.arange(200) / 5)})
    gen = cls(n_iteration=3, random_state=4, columns_to_ignore=["time"], anomaly_size=0.05)
    folds = list(gen.generate((holdout.iloc[:10], holdout)))
    assert len(folds) == 3 == gen.get_n_splits()
    for train, planted, labels in folds:
        assert train is not None and labels.dtype.kind == "i" and set(np.unique(labels)) <= {0, 1}
        assert labels.sum() >= 1
        changed = ~np.isclose(planted[["a", "b"]].to_numpy(), holdout[["a", "b"]].to_numpy()).all(axis=1)
        assert (planted["time"] == holdout["time"]).all()
        assert np.all(labels[changed] == 1)
    again = list(cls(n_iteration=3, random_state=4, columns_to_ignore=["time"], anomaly_size=0.05).generate(
        (None, holdout)))
    pd.testing.assert_frame_equal(again[2][1], folds[2][1])
    X = rng.normal(size=(100, 3))
    out, labels = cls(random_state=0, columns_to_ignore=[1]).inject(X)
    np.testing.assert_array_equal(out[:, 1], X[:, 1])
    assert out.shape == X.shape and labels.shape == (100,)


def test_generator_specifics():
    x = np.zeros(50)
    out, labels = pu.FlatLineOutlier(n_consecutive=5, anomaly_size=0.1, random_state=0).inject(np.arange(50.0))
    assert labels.sum() == 5 and np.ptp(out[labels == 1]) == 0
    out, labels = pu.LevelShiftOutlier(random_state=0).inject(np.arange(50.0))
    start = int(np.argmax(labels))
    assert labels[start:].all() and not labels[:start].any()  # to the end of the data
    out, labels = pu.ExtremeOutlier(anomaly_size=0.02, random_state=1).inject(np.sin(np.arange(100.0)))
    assert labels.sum() == 2 and np.abs(out[labels == 1]).min() > 1.5
    assert pu.TrendOutlier().get_params() == {"anomaly_factor": 2, "anomaly_size": 0.01, "columns_to_ignore": None,
                                              "n_consecutive": 10, "n_iteration": 5, "random_state": None}
    assert x.sum() == 0
