"""Spark estimator/model mixins on real pyspark (local mode)."""
import inspect
import logging
import os
import sys

import pytest

from velora_ts_libs.deps.tarsel_core import block, load
from velora_ts_libs.deps.tarsel_ts.blocks import spark_mixins
from velora_ts_libs.deps.tarsel_ts.blocks.sklearn_mixins import SKLearnTransformerMixin
from velora_ts_libs.deps.tarsel_ts.blocks.spark_mixins import SparkEstimatorModelMixin, SparkTransformerMixin

pyspark = pytest.importorskip("pyspark")


@pytest.fixture(scope="session")
def spark():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession
    session = (SparkSession.builder.master("local[1]").appName("velora-blocks")
               .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1").config("spark.sql.shuffle.partitions", "1")
               .getOrCreate())
    yield session
    session.stop()


def _scaler_classes():
    from pyspark.ml.feature import StandardScaler, StandardScalerModel

    class ScalerModel(StandardScalerModel):
        def save_model(self, path):
            self.save(path)

        @classmethod
        def load_model(cls, path):
            model = StandardScalerModel.load(path)
            model.__class__ = cls  # same Java object, with the saving methods
            return model

    class Scaler(StandardScaler):
        def _create_model(self, java_model):
            return ScalerModel(java_model)

        def save_model(self, path):
            self.save(path)

        @classmethod
        def load_model(cls, path):
            loaded = StandardScaler.load(path)
            return cls(**{p.name: v for p, v in loaded.extractParamMap().items()})

    return Scaler, ScalerModel


@pytest.fixture(scope="session")
def scaler_block():
    Scaler, ScalerModel = _scaler_classes()

    class SparkScaler(SparkEstimatorModelMixin):
        _WRAPPED_CLASS = Scaler
        _WRAPPED_PYSPARK_MODEL_CLASS = ScalerModel

    SparkScaler.__module__ = "velora_ts_libs.deps.tarsel_ts.blocks.testing.spark_scaler"
    return block("5b0f3c1e-9a2d-4e8f-b1c7-0d6e2a4f8c31", "Test block over Spark's StandardScaler", "0.0.1")(SparkScaler)


def _frame(spark, values):
    from pyspark.ml.linalg import Vectors
    return spark.createDataFrame([(Vectors.dense(v),) for v in values], ["features"])


def _column(frame):
    return [list(r.scaled) for r in frame.select("scaled").collect()]


def test_fit_transform_save_load_transform_again(spark, scaler_block, tmp_path):
    train = _frame(spark, [[1.0, 10.0], [2.0, 20.0], [3.0, 30.0]])
    blk = scaler_block(inputCol="features", outputCol="scaled", withMean=True)
    assert blk._trmodel is None
    assert blk.fit(train) is blk and blk._trmodel is not None
    before = _column(blk.transform(train, 1, 2))
    assert before[0][0] == pytest.approx(-1.0) and before[2][1] == pytest.approx(1.0)
    # Save through the core library: the two halves as "estimator" and "model".
    blk.save(str(tmp_path / "saved"))
    artifacts = tmp_path / "saved" / "artifacts"
    assert sorted(os.listdir(artifacts)) == ["estimator", "model"]
    back = load(str(tmp_path / "saved"))
    assert type(back) is scaler_block and back._trmodel is not None
    assert _column(back.transform(train)) == before
    assert back._wrapped_model.getOrDefault("withMean") is True


def test_load_artifacts_order_and_keys(scaler_block, monkeypatch, tmp_path):
    calls = []
    Scaler, ScalerModel = scaler_block._WRAPPED_CLASS, scaler_block._WRAPPED_PYSPARK_MODEL_CLASS
    monkeypatch.setattr(ScalerModel, "load_model", classmethod(lambda cls, p: calls.append(p) or "M"))
    monkeypatch.setattr(Scaler, "load_model", classmethod(lambda cls, p: calls.append(p) or "E"))
    out = scaler_block._load_artifacts(str(tmp_path))
    assert out == {"model": "E", "_trmodel": "M"} and list(out) == ["model", "_trmodel"]
    assert calls == [os.path.join(str(tmp_path), "model"), os.path.join(str(tmp_path), "estimator")]


class _Recorder:
    def __init__(self, **kwargs):
        self.kwargs, self.calls = kwargs, []

    def fit(self, *args, **kwargs):
        self.calls.append(("fit", args, kwargs))
        return _RecorderModel(self.calls)

    def save_model(self, path):
        self.calls.append(("save", path))


class _RecorderModel:
    def __init__(self, calls):
        self.calls = calls

    def transform(self, *args, **kwargs):
        self.calls.append(("transform", args, kwargs))
        return "out"

    def save_model(self, path):
        self.calls.append(("save", path))


def _pair(conversion=None, model_class=_RecorderModel):
    attrs = {"_WRAPPED_CLASS": _Recorder, "_WRAPPED_PYSPARK_MODEL_CLASS": model_class}
    if conversion is not None:
        attrs["_convert_to_internal_timeseries_type"] = conversion
    return type("Pair", (SparkEstimatorModelMixin,), attrs)


@pytest.mark.parametrize("kwargs, ok", [({}, True), ({"model": None, "_trmodel": None}, True),
                                        ({"model": _Recorder(), "_trmodel": _RecorderModel([])}, True),
                                        ({"model": _Recorder()}, False), ({"_trmodel": _RecorderModel([])}, False)])
def test_prebuilt_model_needs_both_halves(kwargs, ok, caplog):
    cls = _pair()
    if ok:
        obj = cls(**kwargs)
        assert obj._trmodel is kwargs.get("_trmodel")
        if kwargs.get("model") is not None:
            assert obj._wrapped_model is kwargs["model"]
    else:
        with caplog.at_level(logging.ERROR, logger="SparkTransformerMixin"):
            with pytest.raises(ValueError, match=r"^<QLM02746657E> Cannot initialize with prebuilt model unless both "
                                                 r"model and _trmodel are specified$"):
                cls(**kwargs)
        assert "<QLM02746657E>" in caplog.text


def test_model_class_is_checked_first():
    cls = _pair(model_class="not a class")
    with pytest.raises(ValueError, match=r"^<QLM85604519E> Programming Error: cls._WRAPPED_PYSPARK_MODEL_CLASS must "
                                         r"be a type: \[not a class\]$"):
        cls(model=_Recorder())
    with pytest.raises(AttributeError):
        type("NoModelClass", (SparkEstimatorModelMixin,), {"_WRAPPED_CLASS": _Recorder})()


def test_model_keyword_reaches_the_block_library_and_trmodel_does_not(monkeypatch):
    from velora_ts_libs.deps.tarsel_ts.blocks import sklearn_mixins
    seen = []
    monkeypatch.setattr(sklearn_mixins.SKLearnEstimatorMixin, "__init__", lambda self, *a, **k: seen.append("mixin"))
    monkeypatch.setattr(sklearn_mixins.WrappedModelBase, "__init__", lambda self, *a, **k: seen.append((a, k)))
    est, mod = _Recorder(), _RecorderModel([])
    _pair()(1, model=est, _trmodel=mod, k=2)
    assert seen == [((1,), {"model": est, "k": 2})]


class _Context:
    def __init__(self, entered, swallow=False):
        self.entered, self.swallow, self.exits = entered, swallow, []

    def __enter__(self):
        return self.entered

    def __exit__(self, *triple):
        self.exits.append(triple)
        return self.swallow


def test_fit_and_transform_go_through_the_conversion_context():
    contexts = []

    def convert(self, X, **kwargs):
        contexts.append(_Context(("conv-" + X, {"extra": 1})))
        return contexts[-1]

    obj = _pair(convert)(inputCol="a")
    assert obj.fit("X", 5, k=3) is obj
    assert obj._wrapped_model.calls[0] == ("fit", ("conv-X", 5), {"extra": 1})
    assert obj.transform("Y", 1, 2, k=4) == "out"
    assert obj._wrapped_model.calls[1] == ("transform", (), {"dataset": "conv-Y", "extra": 1})
    assert [c.exits for c in contexts] == [[(None, None, None)], [(None, None, None)]]


def test_an_exit_that_swallows_makes_transform_return_none():
    ctx = _Context(("x", {}), swallow=True)
    obj = _pair(lambda self, X, **kw: ctx)(model=_Recorder(), _trmodel=_RecorderModel([]))

    def boom(**kwargs):
        raise RuntimeError("model failed")

    obj._trmodel.transform = boom
    assert obj.transform("X") is None
    exc_type, exc, tb = ctx.exits[0]
    assert exc_type is RuntimeError and str(exc) == "model failed" and tb is not None
    ctx.swallow = False
    with pytest.raises(RuntimeError, match="model failed"):
        obj.transform("X")


@pytest.mark.parametrize("entered, error", [(("x",), ValueError), (5, TypeError), (("x", None), TypeError),
                                            (("x", {"dataset": 1}), TypeError)])
def test_bad_conversion_results_fail_inside_the_context(entered, error):
    ctx = _Context(entered)
    obj = _pair(lambda self, X, **kw: ctx)(model=_Recorder(), _trmodel=_RecorderModel([]))
    with pytest.raises(error):
        obj.transform("X")
    assert ctx.exits and ctx.exits[0][0] is error


def test_save_refuses_an_unfitted_block_and_non_string_paths(tmp_path):
    obj = _pair()()
    with pytest.raises(ValueError, match="<QLM40172385E>"):
        obj._save_artifacts(str(tmp_path))
    assert obj._wrapped_model.calls == [] and os.listdir(tmp_path) == []
    with pytest.raises(TypeError, match="model_path.*str.*int"):
        obj._save_artifacts(5)
    with pytest.raises(TypeError):
        _pair()._load_artifacts(None)
    fitted = _pair()(model=_Recorder(), _trmodel=_RecorderModel([]))
    fitted._save_artifacts(str(tmp_path))
    assert fitted._wrapped_model.calls == [("save", os.path.join(str(tmp_path), "estimator"))]
    assert fitted._trmodel.calls == [("save", os.path.join(str(tmp_path), "model"))]
    with pytest.raises(AttributeError):
        _pair()().transform("X")


def test_module_form_and_transformer_mixin():
    assert spark_mixins.__doc__ == "\nMixin to simplify wrapping spark estimators.\n"
    assert spark_mixins.log.name == "SparkTransformerMixin"
    assert SparkTransformerMixin.__bases__ == (SKLearnTransformerMixin,)
    assert set(vars(SparkTransformerMixin)) <= {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__"}
    sig = inspect.signature(SparkEstimatorModelMixin.fit)
    assert sig.return_annotation == "SparkEstimatorModelMixin"
    assert inspect.signature(SparkEstimatorModelMixin._save_artifacts).return_annotation is None
