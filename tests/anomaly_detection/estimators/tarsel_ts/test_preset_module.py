"""Preset windowed anomaly estimators over blocks and their window bases."""
import inspect

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.ensemble import IsolationForest
from sklearn.svm import OneClassSVM

from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad import _base as rel_base
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad import _graph_lasso_ad
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad._graph_lasso_ad import GraphLassoAD
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad import _base
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad import _extended_windowed_oneclass_svm as svm_mod
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._extended_windowed_isolation_forest import (
    DSExtendedWindowedIsolationForest, ExtendedWindowedIsolationForest)
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._extended_windowed_oneclass_svm import (
    ExtendedWindowedOneClassSVM)
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._windowed_lof import WindowedLOF
from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._windowed_pca import WindowedPCA
from velora_ts_libs.deps.qarn.anomaly_detection.algorithms import ExtendedLocalOutlierFactor, GraphPgscps
from velora_ts_libs.deps.tarsel_ts.blocks import anomaly_detection as block_ad
from velora_ts_libs.deps.tarsel_ts.blocks import transformers as block_tf

ORDER = ["steps", "feature_columns", "target_columns", "lookback_win", "pred_win", "time_column",
         "store_lookback_history", "distance_metric", "observation_window", "scoring_method", "scoring_threshold"]
# class, base, (lookback_win, pred_win, store_lookback_history, distance_metric, scoring_method, scoring_threshold), name
PRESETS = [
    (ExtendedWindowedIsolationForest, _base.ExtendedBase, (50, 0, True, "mse", "otsu_label", 2),
     "ExtendedWindowIsolationForest"),
    (DSExtendedWindowedIsolationForest, _base.ExtendedBase, (10, 0, True, "mse", "otsu_label", 2),
     "DataStationExtendedWindowIsolationForest"),
    (ExtendedWindowedOneClassSVM, _base.ExtendedBase, (10, 0, True, "mse", "otsu_label", 2), "ExtendedWindowOneClassSVM"),
    (GraphLassoAD, rel_base.Base, (None, 0, False, None, "otsu_label", 10), "GraphLasso"),
    (WindowedLOF, _base.ExtendedBase, (100, 0, False, "mse", "otsu_global_label", 2), "WindowLOF"),
    (WindowedPCA, _base.Base, (150, 1, True, "mse", "otsu_global_label", 2), "WindowPCA"),
]


@pytest.mark.parametrize("cls, base, values, name", PRESETS, ids=[p[0].__name__ for p in PRESETS])
def test_signature_defaults_and_pipeline_name(cls, base, values, name):
    assert cls.__bases__ == (base,) and cls.__doc__ is None
    assert set(vars(cls)) - {"__module__", "__qualname__", "__doc__"} == {"__init__", "get_pipeline_name"}
    params = inspect.signature(cls.__init__).parameters
    names = list(params)[1:]
    expected = ORDER[:] + (["aggregate_ad_labels"] if cls is WindowedLOF else []) + ["kwargs"]
    assert names == expected
    assert params["steps"].kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
    assert all(params[n].kind is inspect.Parameter.KEYWORD_ONLY for n in expected[1:-1])
    lookback, pred, store, metric, method, threshold = values
    got = [params[n].default for n in ("lookback_win", "pred_win", "store_lookback_history", "distance_metric",
                                       "scoring_method", "scoring_threshold")]
    assert got == list(values) and [type(v) for v in got] == [type(v) for v in values]
    assert params["observation_window"].default == 10 and type(params["observation_window"].default) is int
    for n in ("feature_columns", "target_columns", "time_column"):
        assert params[n].default is None
    obj = cls()
    assert obj.get_pipeline_name() == name and cls(steps=[]).get_pipeline_name() == name
    assert obj.steps is params["steps"].default
    assert sorted(obj.get_params(deep=False)) == sorted(expected[:-1])
    twin = clone(obj)
    assert twin.get_params(deep=False).keys() == obj.get_params(deep=False).keys()
    with pytest.raises(TypeError):
        obj.get_pipeline_name(1)
    with pytest.raises(TypeError):
        cls([], [])


def test_base_keywords_are_handed_in_order(monkeypatch):
    seen = []
    monkeypatch.setattr(_base.ExtendedBase, "__init__", lambda self, *a, **k: seen.append((a, list(k.items()))))
    monkeypatch.setattr(_base.Base, "__init__", lambda self, *a, **k: seen.append((a, list(k.items()))))
    steps = [("x", None)]
    ExtendedWindowedIsolationForest(steps, lookback_win=3, extra=1, aggregate_ad_labels=False)
    WindowedLOF(aggregate_ad_labels=False)
    WindowedPCA(steps=steps)
    (a1, k1), (a2, k2), (a3, k3) = seen
    assert a1 == a2 == a3 == ()
    assert [k for k, _ in k1] == ORDER + ["extra", "aggregate_ad_labels"] and k1[0][1] is steps
    assert dict(k1)["lookback_win"] == 3 and dict(k1)["aggregate_ad_labels"] is False
    assert [k for k, _ in k2] == ORDER + ["aggregate_ad_labels"] and dict(k2)["aggregate_ad_labels"] is False
    assert dict(k3)["lookback_win"] == 150 and dict(k3)["pred_win"] == 1 and k3[0][1] is steps


def _steps(cls):
    return inspect.signature(cls.__init__).parameters["steps"].default


def test_default_steps_and_their_arguments():
    names = {cls.__name__: [n for n, _ in _steps(cls)] for cls, *_ in PRESETS}
    assert names == {"ExtendedWindowedIsolationForest": ["Flatten", "IsolationForest"],
                     "DSExtendedWindowedIsolationForest": ["DataStationarity", "Flatten", "IsolationForest"],
                     "ExtendedWindowedOneClassSVM": ["Flatten", "OneClassSVM"],
                     "GraphLassoAD": ["time_tensor", "GGM_GraphLasso"],
                     "WindowedLOF": ["Flatten", "LocalOutlierFactor"], "WindowedPCA": ["Flatten", "PCA"]}
    assert all(type(pair) is tuple for cls, *_ in PRESETS for pair in _steps(cls))
    iso, ds_iso = _steps(ExtendedWindowedIsolationForest)[-1][1], _steps(DSExtendedWindowedIsolationForest)[-1][1]
    assert isinstance(_steps(ExtendedWindowedIsolationForest)[0][1], block_tf.Flatten)
    assert isinstance(_steps(DSExtendedWindowedIsolationForest)[0][1], block_tf.DataStationarizer)
    for gam in (iso, ds_iso):
        assert isinstance(gam, block_ad.GeneralizedAnomalyModel) and type(gam.base_learner) is IsolationForest
        assert gam.base_learner.random_state == 42 and (gam.fit_function, gam.predict_function, gam.score_sign) == (
            "fit", "decision_function", -1)
    assert iso is not ds_iso and iso.base_learner is not ds_iso.base_learner
    svm = _steps(ExtendedWindowedOneClassSVM)[-1][1].base_learner
    assert type(svm) is OneClassSVM
    assert [(k, getattr(svm, k)) for k in svm_mod.params] == [("nu", 0.5), ("kernel", "rbf"), ("degree", 3),
                                                               ("coef0", 0.0), ("tol", 0.001)]
    assert list(svm_mod.params) == ["nu", "kernel", "degree", "coef0", "tol"]
    assert type(svm.degree) is int and type(svm.coef0) is float
    svm_mod.params["nu"] = 0.1
    try:
        assert _steps(ExtendedWindowedOneClassSVM)[-1][1].base_learner.nu == 0.5
    finally:
        svm_mod.params["nu"] = 0.5
    ggm_gam = _steps(GraphLassoAD)[1][1]
    assert isinstance(_steps(GraphLassoAD)[0][1], block_tf.TSMinMaxScaler)
    assert (ggm_gam.fit_function, ggm_gam.predict_function, ggm_gam.score_sign) == ("fit", "predict", 1)
    ggm = ggm_gam.base_learner
    assert isinstance(ggm, block_ad.GaussianGraphicalModel)
    inner = ggm._wrapped_model
    assert (inner.sliding_window_size, inner.scale) == (0, True) and isinstance(inner.base_learner, GraphPgscps)
    assert (inner.base_learner.sparsity, inner.base_learner.reg) == (1, 0.1) and type(inner.base_learner.reg) is float
    lof = _steps(WindowedLOF)[1][1]
    assert type(lof.base_learner) is ExtendedLocalOutlierFactor and lof.predict_function == "fit_predict_score"
    assert {k: lof.base_learner.get_params()[k] for k in ("n_neighbors", "algorithm", "leaf_size", "metric", "p")} == {
        "n_neighbors": 20, "algorithm": "auto", "leaf_size": 30, "metric": "minkowski", "p": 2}
    pca = _steps(WindowedPCA)[1][1]
    assert isinstance(pca.base_learner, block_ad.AnomalyPCA)
    p = pca.base_learner.get_params()
    assert (p["random_state"], p["anomaly_score_option"], p["n_components"]) == (42, "reconstruction", 0.9)
    assert type(p["n_components"]) is float and pca.score_sign == 1
    assert _graph_lasso_ad.GraphPgscps is GraphPgscps and not hasattr(_graph_lasso_ad, "RANDOM_STATE")
    assert svm_mod.RANDOM_STATE == 42


@pytest.fixture
def spiky():
    t = np.arange(1200)
    rng = np.random.default_rng(4)
    X = np.c_[np.sin(t / 12), np.cos(t / 9), np.sin(t / 17 + 1)] + rng.normal(scale=0.02, size=(1200, 3))
    X[1000] += [1.5, -1.5, 1.5]
    return X


def test_isolation_forest_and_pca_presets_find_a_spike(spiky):
    forest = ExtendedWindowedIsolationForest(lookback_win=10)
    scores = forest.fit(spiky[:800]).anomaly_score(spiky[800:])
    assert scores.shape == (400,) and 1000 - 800 <= int(np.nanargmax(scores)) < 1000 - 800 + 10
    assert len(forest.training_error_) == 800 - 10 + 1  # one per training window
    assert type(forest.window_ad_).__name__ == "ExtendedWindowAD"
    pca = WindowedPCA(lookback_win=20)
    scores = pca.fit(spiky[:800]).anomaly_score(spiky[800:])
    # The stored look-back fills the first windows; pred_win 1: the last row ends no scored window.
    assert scores.shape == (400,) and np.isnan(scores).tolist() == [False] * 399 + [True]
    assert 200 <= int(np.nanargmax(scores)) < 220
    plain = WindowedPCA(lookback_win=20, store_lookback_history=False).fit(spiky[:800]).anomaly_score(spiky[800:])
    kept = ~np.isnan(plain)
    assert np.isnan(plain[:19]).all() and kept.sum() >= 380 and np.allclose(plain[kept], scores[kept])


def test_two_default_instances_stay_independent(spiky):
    a, b = WindowedPCA(lookback_win=20), WindowedPCA(lookback_win=20)
    assert a.steps is b.steps
    a.fit(spiky[:600])
    before = a.anomaly_score(spiky[600:700])
    b.fit(spiky[300:900] * 3)
    np.testing.assert_array_equal(a.anomaly_score(spiky[600:700]), before)
    assert not hasattr(a.steps[-1][1], "model_")
    assert a.window_ad_.steps[-1][1] is not b.window_ad_.steps[-1][1]
    assert a.window_ad_.steps[-1][1] is not a.steps[-1][1]


def test_relationship_and_lof_presets_score_rows(spiky):
    g = GraphLassoAD().fit(spiky[:800])
    rows = g.anomaly_score(spiky[800:])
    assert rows.shape == (400,) and int(np.argmax(rows)) == 200
    lof = WindowedLOF(lookback_win=5).fit(spiky[:800])
    s = lof.anomaly_score(spiky[800:])
    assert 200 <= int(np.nanargmax(s)) < 205


@pytest.mark.parametrize("cls", [p[0] for p in PRESETS], ids=[p[0].__name__ for p in PRESETS])
def test_rows_without_a_full_window_of_their_own_score_nan(cls, spiky):
    # Scoring the training rows themselves: without a stored look-back, no row before the first
    # full window may be scored (a window across the join would see a seam that never happened).
    est = cls(lookback_win=30, store_lookback_history=False) if cls is not GraphLassoAD else cls()
    scores = est.fit(spiky[:600]).anomaly_score(spiky[:600])
    first = 0 if cls is GraphLassoAD else 29
    assert np.isnan(scores[:first]).all() and not np.isnan(scores[first:600 - est.pred_win]).any()


def test_base_errors(spiky):
    with pytest.raises(ValueError, match="non-empty list"):
        _base.Base().fit(spiky)
    with pytest.raises(TypeError):
        WindowedPCA(no_such_keyword=1)  # the base refuses what it does not know
    assert ExtendedWindowedIsolationForest(aggregate_ad_labels=False).aggregate_ad_labels is False
    short = ExtendedWindowedIsolationForest(lookback_win=5).fit(spiky[:3]).anomaly_score(spiky[3:5])
    assert short.shape == (2,) and np.isnan(short[0]) and not np.isnan(short[1])  # 5 rows: one window


def test_scoring_the_training_object_takes_the_fit_scores(spiky):
    import pickle
    est = GraphLassoAD()
    first = est.fit(spiky).anomaly_score(spiky)
    np.testing.assert_allclose(first, est.anomaly_score(spiky.copy()))
    assert est._fitted_rows is None and pickle.loads(pickle.dumps(est.fit(spiky)))._fitted_rows is None
