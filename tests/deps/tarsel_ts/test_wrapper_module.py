"""The block, workflow and cross-validator wrapper modules: their form, declarations and registration."""
import importlib
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import clone

import velora_ts_libs.deps.qivo as qivo
from velora_ts_libs.deps.tarsel_core.module_base import _REGISTRY
from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection import base as ad_base
from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.pointwise_bounded_hw_additive import (
    PointwiseBoundedHWAdditive)
from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_anomaly_graph_lasso import AnomalyGraphLasso
from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_graph_quic import GraphQUIC
from velora_ts_libs.deps.tarsel_ts.blocks.forecasting.arima import ARIMA
from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qivo_segmenters import Regression
from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qivo_transform_base import QivoSegmenterBase
from tests.layout.ctable import read_rows
from tests.layout.modules import ROOT

TS = "velora_ts_libs.deps.tarsel_ts."
QARN = "velora_ts_libs.deps.qarn."
SINGLE = "SINGLE"

ROWS = read_rows(ROOT / "src/velora_ts_libs/deps/tarsel_ts/wrappers.inc", "kWrappers")


def _wrapped_path(imports, alias):
    """The dotted path of the class a row's imports bind to `alias` ("module: Name as alias")."""
    for line in imports.splitlines():
        if ": " not in line:
            continue
        module, names = line.split(": ", 1)
        for item in names.split(", "):
            name, _, bound = item.partition(" as ")
            if (bound or name) == alias:
                return f"{module}.{name}"
    raise AssertionError(f"no import binds {alias}")


def _declarations(text):
    out = {}
    for line in text.splitlines():
        name, value = line.split("=", 1)
        out[name] = value.split("|") if "|" in value else value
    return out


# module, class, docstring, wrapped class path, wrapped alias, bases, declarations, decorator pair: read
# from the table the modules are built from (the cross-validators, which have no decorator, apart)
WRAPPERS = [(row[0].removeprefix(TS), row[1], row[2], row[6] and _wrapped_path(row[3], row[6]), row[6],
             row[5].split(", "), _declarations(row[7]), (row[9], row[10])) for row in ROWS if row[8] is not None]
CROSS_VALIDATORS = [(row[0].removeprefix(TS), row[1]) for row in ROWS if row[8] is None]


def test_the_table_holds_every_kind_of_wrapper():
    assert len(WRAPPERS) == 20 and len(CROSS_VALIDATORS) == 2
    assert {row[8] for row in ROWS} == {"block", "workflow", None}


def _resolve(path):
    module, name = path.rsplit(".", 1)
    return getattr(importlib.import_module(module), name)


@pytest.mark.parametrize("row", WRAPPERS, ids=[r[1] for r in WRAPPERS])
def test_wrapper_module_form(row):
    rel, cls_name, doc, wrapped, alias, bases, declarations, (identifier, description) = row
    module = importlib.import_module(TS + rel)
    cls = getattr(module, cls_name)
    assert cls.__module__ == TS + rel and cls.__qualname__ == cls_name
    assert [b.__name__ for b in cls.__bases__] == bases
    if doc is not None:
        assert module.__doc__ == doc and cls.__doc__ == module.__doc__
    if wrapped is None:
        assert "_WRAPPED_CLASS" not in vars(cls) and module.__doc__ is None and "__doc__" not in vars(cls) or \
            vars(cls).get("__doc__") is None
    else:
        assert cls._WRAPPED_CLASS is _resolve(wrapped) and getattr(module, alias) is cls._WRAPPED_CLASS
    own = {k: v for k, v in vars(cls).items() if k in {"_TS_COL_PARAM", "_VAL_COLS_PARAM", "_INTERNAL_TIMESERIES_IMPL",
                                                         "_INTERNAL_TIMESERIES_TYPE"}}
    expected = dict(declarations)
    if expected.get("_INTERNAL_TIMESERIES_TYPE") == SINGLE:
        from velora_ts_libs.deps.tarsel_ts.data_model.conversions import TimeSeriesType
        expected["_INTERNAL_TIMESERIES_TYPE"] = TimeSeriesType.SINGLE
    assert own == expected and list(own) == list(expected)
    assert (cls.MODULE_ID, cls.MODULE_DESCRIPTION, cls.MODULE_VERSION) == (identifier, description, "0.0.1")
    assert _REGISTRY[identifier] is cls


def test_list_declarations_are_one_list_held_by_the_class():
    from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log import Log
    assert Log._VAL_COLS_PARAM is Log._VAL_COLS_PARAM and type(Log._VAL_COLS_PARAM) is list


def test_arima_docstring_has_two_lines():
    from velora_ts_libs.deps.tarsel_ts.blocks.forecasting import arima
    lines = arima.__doc__.split("\n")
    assert lines[0] == "" and lines[-1] == "" and len(lines) == 4 and lines[2] == "Sets algorithm as 'arima'"


def test_anomaly_graph_lasso_module_imports_numpy_and_binds_names():
    from velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection import qarn_anomaly_graph_lasso as m
    import numpy
    assert m.np is numpy and m.block.__name__ == "block"
    for name in ("QARNAnomalyDetectorMixin", "SKLearnEstimatorMixin", "SKLearnPredictorMixin", "SKLearnTransformerMixin"):
        assert hasattr(m, name)


def test_regression_module_binds_the_engine_package():
    from velora_ts_libs.deps.tarsel_ts.blocks.transformers import qivo_segmenters as m
    import velora_ts_libs.deps.qivo as qivo
    assert m.qivo is qivo and not hasattr(m, "WrappedEstimator")


@pytest.mark.parametrize("rel, cls_name", CROSS_VALIDATORS)
def test_cross_validators_are_plain_subclasses(rel, cls_name):
    import numpy as np
    from velora_ts_libs.deps.tarsel_ts.toolkit.model_selection.base import CrossValidator
    module = importlib.import_module(TS + rel)
    cls = getattr(module, cls_name)
    wrapped = _resolve(QARN + "anomaly_detection.pipeline_utils." + cls_name)
    assert cls.__bases__ == (CrossValidator,) and cls._WRAPPED_CLASS is wrapped is module.WrappedEstimator
    assert module.__doc__ == ("\nBlock implementation that wraps qarn.anomaly_detection.pipeline_utils." + cls_name + "\n")
    assert cls.__doc__ == module.__doc__ and not hasattr(cls, "MODULE_ID")
    assert sorted(n for n in vars(module) if not n.startswith("__")) == sorted(["WrappedEstimator", "CrossValidator", cls_name])
    X = np.random.default_rng(0).normal(size=(200, 2))
    ours, theirs = cls(n_iteration=3, random_state=0), wrapped(n_iteration=3, random_state=0)
    assert ours.get_n_splits(X) == theirs.get_n_splits(X) == 3
    mine, ref = list(ours.generate((X[:100], X[100:]))), list(theirs.generate((X[:100], X[100:])))
    assert len(mine) == len(ref) == 3
    for a, b in zip(mine, ref):
        for u, v in zip(a, b):
            np.testing.assert_array_equal(u, v)
    with pytest.raises(AttributeError):
        ours._private


def test_workflow_modules_import_the_workflow_mixin():
    from velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection import qarn_relationship_ad as m
    from velora_ts_libs.deps.tarsel_ts.workflows.sklearn_mixins import SKLearnWorkflowMixin
    assert m.SKLearnWorkflowMixin is SKLearnWorkflowMixin and SKLearnWorkflowMixin not in m.RelationshipAD.__bases__
    assert m.workflow.__name__ == "workflow"
    from velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection import qarn_extended_window_ad as e
    assert e.RANDOM_STATE == 42 and not hasattr(e.ExtendedWindowAD, "RANDOM_STATE")
    for name in ("OneClassSVM", "GeneralizedAnomalyModel", "Flatten", "SKLearnWorkflowMixin"):
        assert hasattr(e, name)


def test_workflows_fit_and_score_through_their_pipelines():
    import numpy as np
    from velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection.qarn_reconstruct_ad import ReconstructAD
    from velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection.qarn_relationship_ad import RelationshipAD
    t = np.arange(1000)
    rng = np.random.default_rng(0)
    X = np.c_[np.sin(t / 10), 2 * np.sin(t / 10) + 0.1 * rng.normal(size=1000), np.cos(t / 7)]
    X[700, 1] += 3
    rel = RelationshipAD()
    assert rel.fit(X[:600]) is rel and int(np.argmax(rel.anomaly_score(X[600:]))) == 100
    rec = ReconstructAD(lookback_win=10).fit(X[:600], None)
    scores = rec.decision_function(X[600:])
    assert scores.shape == (400,) and int(np.nanargmax(scores)) == 100
    assert rec._wrapped_model.steps is None and rec._wrapped_model.window_ad_.steps[0][0] == "flatten"


def test_extended_window_ad_workflow_scores_new_rows_with_the_training_rows():
    import numpy as np
    from velora_ts_libs.deps.qarn.time_series.utils import windowad_pipeline_collection as col
    from velora_ts_libs.deps.tarsel_ts.workflows.anomaly_detection.qarn_extended_window_ad import ExtendedWindowAD
    rng = np.random.default_rng(1)
    X = rng.normal(size=(400, 2))
    X[350] += 8
    steps = col.get_windowad_anomaly_estimator("IsolationForest", 5, [0, 1]).steps
    flow = ExtendedWindowAD(steps=steps, lookback_win=5, target_columns=[0, 1], feature_columns=[0, 1])
    assert flow.fit(X[:300]) is flow and flow._wrapped_model.trainX_ is not None
    scores = flow.anomaly_score(X[300:])
    assert len(scores) == 100 and 50 <= int(np.argmax(scores)) < 55
    assert flow.get_params()["lookback_win"] == 5


# Blocks with behaviour of their own, and the block library's mixins under them.

BLOCKS = "velora_ts_libs.deps.tarsel_ts.blocks."
FIT_X = ["qarn_anomaly_graph_lasso.AnomalyGraphLasso", "qarn_graph_quic.GraphQUIC", "qarn_mssa.Mssa"]
FIT_XY = ["qarn_random_partition_forest.RandomPartitionForest",
          "qarn_nearest_neighbor_anomaly_model.NearestNeighborAnomalyModel", "qarn_anomaly_pca.AnomalyPCA",
          "qarn_extended_mincovdet.MinCovDet", "qarn_gmm_outlier.GMMOutlier"]


def _block(path):
    import importlib
    module, name = path.rsplit(".", 1)
    return getattr(importlib.import_module(BLOCKS + "anomaly_detection." + module), name)


@pytest.fixture
def data():
    rng = np.random.default_rng(3)
    cov = np.array([[1.0, 0.6, 0.0], [0.6, 1.0, 0.3], [0.0, 0.3, 1.0]])
    return rng.multivariate_normal(np.zeros(3), cov, size=300)


@pytest.mark.parametrize("path, with_y", [(p, False) for p in FIT_X] + [(p, True) for p in FIT_XY])
def test_fit_forwards_by_group_and_returns_the_base_result(monkeypatch, path, with_y):
    cls = _block(path)
    calls = []
    sentinel = object()

    def recording_fit(self, *args, **kwargs):
        calls.append((args, kwargs))
        return sentinel

    monkeypatch.setattr(ad_base.QARNAnomalyDetectorMixin, "fit", recording_fit)
    block = cls()
    X, y = np.zeros((4, 2)), np.ones(4)
    assert block.fit(X, y) is sentinel and block.fit(X) is sentinel and block.fit(X=X, y=y) is sentinel
    expected = ((X, y), {}) if with_y else ((X,), {})
    assert calls[0][0][0] is X and len(calls[0][0]) == len(expected[0]) and calls[0][1] == {}
    assert [len(c[0]) for c in calls] == ([2, 2, 2] if with_y else [1, 1, 1])
    if with_y:
        assert calls[0][0][1] is y and calls[1][0][1] is None
    assert inspect.signature(cls.fit).return_annotation == cls.__name__


@pytest.mark.parametrize("cls", [AnomalyGraphLasso, GraphQUIC])
def test_precision_and_covariance_read_through_a_real_fit(data, cls):
    block = cls().fit(data)
    assert block.precision_ is block._wrapped_model.precision_
    assert block.covariance_ is block._wrapped_model.covariance_
    assert block.precision_.shape == (3, 3)
    np.testing.assert_allclose(block.precision_ @ block.covariance_, np.eye(3), atol=0.2)
    assert inspect.signature(type(block).precision_.fget).return_annotation is np.ndarray
    with pytest.raises(AttributeError):
        cls().precision_  # before fit
    with pytest.raises(AttributeError):
        type(block).covariance_.__set__(block, None)


def test_blocks_are_estimators_over_the_wrapped_parameters(data):
    block = AnomalyGraphLasso(alpha=0.3)
    assert block.get_params()["alpha"] == 0.3
    twin = clone(block)
    assert type(twin) is AnomalyGraphLasso and twin.get_params() == block.get_params()
    assert twin._wrapped_model is not block._wrapped_model
    block.set_params(alpha=0.5)
    assert block._wrapped_model.alpha == 0.5
    prebuilt = AnomalyGraphLasso._WRAPPED_CLASS(alpha=0.2)
    assert AnomalyGraphLasso(model=prebuilt)._wrapped_model is prebuilt
    assert "model" not in AnomalyGraphLasso(model=None).get_params()


@pytest.mark.parametrize("kwargs, confidence", [({}, 0.95), ({"confidence_interval": 0.99}, 0.99),
                                                ({"confidence_interval": None}, None)])
def test_bounded_block_fixes_its_algorithm(kwargs, confidence):
    caller = dict(kwargs, algorithm="arima", algorithm_type="multiplicative")
    before = dict(caller)
    block = PointwiseBoundedHWAdditive(**caller)
    assert caller == before
    wrapped = block._wrapped_model
    assert (wrapped.algorithm, wrapped.algorithm_type, wrapped.confidence_interval) == ("hw", "additive", confidence)
    clone(block)  # the fixed values keep their identity through clone


def test_fixed_algorithm_constructors_skip_the_estimator_mixin(monkeypatch):
    from velora_ts_libs.deps.tarsel_ts.blocks import sklearn_mixins
    seen = []
    monkeypatch.setattr(sklearn_mixins.SKLearnEstimatorMixin, "__init__",
                        lambda self, *a, **k: seen.append("mixin"))
    monkeypatch.setattr(sklearn_mixins.WrappedModelBase, "__init__",
                        lambda self, *a, **k: seen.append((a, k)))
    ARIMA(1, 2, algorithm="hw", x=3)
    PointwiseBoundedHWAdditive(5)
    assert seen == [((1, 2), {"algorithm": "arima", "x": 3}),
                    ((5,), {"algorithm": "hw", "algorithm_type": "additive", "confidence_interval": 0.95})]


def test_arima_block_builds_the_engine_forecaster():
    block = ARIMA(algorithm="hw", prediction_horizon=3)
    assert block._wrapped_model.algorithm == "arima" and block._wrapped_model.prediction_horizon == 3
    assert type(clone(block)._wrapped_model) is type(block._wrapped_model)


@pytest.mark.parametrize("args, kwargs, expected_args, expected_kwargs", [
    ((0.5, 3), {}, (), {"max_error": 0.5, "skip": 3, "use_relative": False}),
    ((0.5, 3, True, 7, 8), {"k": 1}, (7, 8), {"max_error": 0.5, "skip": 3, "use_relative": True, "k": 1}),
    ((), {"skip": 2, "max_error": 0.1}, (), {"max_error": 0.1, "skip": 2, "use_relative": False}),
])
def test_regression_hands_its_base_the_segmenter_keywords(monkeypatch, args, kwargs, expected_args, expected_kwargs):
    seen = []
    monkeypatch.setattr(QivoSegmenterBase, "__init__", lambda self, *a, **k: seen.append((a, k)))
    Regression(*args, **kwargs)
    assert seen == [(expected_args, expected_kwargs)]
    assert list(seen[0][1]) == list(expected_kwargs)


def test_regression_requires_its_keywords_and_reads_the_engine_segmenter():
    with pytest.raises(TypeError):
        Regression(0.5)
    block = Regression(0.5, 3)
    assert block._get_transform is qivo.functions.segmenters.regression
    assert block._get_transform is block._get_transform
    with pytest.raises(TypeError):
        Regression(0.5, 3, False, 9)  # the base takes no further positional argument
    assert clone(block).get_params() == {"max_error": 0.5, "skip": 3, "use_relative": False}


def test_regression_segments_every_column():
    t = np.arange(60.0)
    X = np.c_[np.where(t < 30, t, 60 - t), 2 * t + 1]
    out = Regression(1e-6, 1).fit_transform(X)
    np.testing.assert_allclose(out, X, atol=1e-6)
    coarse = Regression(100.0, 5).transform(X[:, 0])
    assert coarse.shape == (60,) and not np.allclose(coarse, X[:, 0])


def test_anomaly_graph_lasso_block_saves_through_the_catalog_and_loads_in_a_fresh_process(tmp_path, data):
    from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
    from velora_ts_libs.deps.tarsel_core.beta.catalog.repository import Repository
    block = AnomalyGraphLasso(alpha=0.1).fit(data)
    repo = Repository(str(tmp_path / "repo"), default_repository=True)
    catalog = ArtifactCatalog([repo])
    catalog.save(block, ["python"], model_name="ggm")
    archives = [os.path.relpath(os.path.join(d, f), tmp_path / "repo") for d, _, fs in os.walk(tmp_path / "repo")
                for f in fs if f.endswith(".zip")]
    assert len(archives) == 1 and archives[0].startswith(os.path.join("blocks", "anomaly_detection",
                                                                      "qarn_anomaly_graph_lasso", "ggm_@"))
    np.save(tmp_path / "expected.npy", block.precision_)
    script = f"""
import numpy as np
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.beta.catalog.repository import Repository
model = ArtifactCatalog([Repository({str(tmp_path / 'repo')!r}, default_repository=True)]).load("ggm")
assert type(model).__name__ == "AnomalyGraphLasso", type(model)
np.testing.assert_array_equal(model.precision_, np.load({str(tmp_path / 'expected.npy')!r}))
print("ok")
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
