import inspect

import jsonschema
import numpy as np
import pytest

import vado
import vado.docstrings
import vado.operators
from velora_ts_libs.anomaly_detection.estimators.constants import RUNMODE_TEST
from velora_ts_libs.vado import pointwise_bounded_ad as mod
from velora_ts_libs.vado._common_schemas import (
    get_schema_feature_columns,
    get_schema_lookback_win,
    get_schema_target_columns,
)

NAMES = ["confidence_interval", "algorithm", "algorithm_type", "ts_icol_loc", "log_transform", "lookback_win",
         "target_column_indices", "feature_column_indices", "error_history_length", "use_full_error_history",
         "error_horizon_length", "max_anomaly_count", "update_with_anomaly", "run_mode"]


class Recorder:
    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []

    def fit(self, *args, **kwargs):
        self.calls.append(("fit", args, kwargs))
        return "ignored"

    def predict(self, X):
        self.calls.append(("predict", X))
        return "labels"


@pytest.fixture
def recorder(monkeypatch):
    monkeypatch.setattr(mod, "model_to_be_wrapped", Recorder)


def test_impl_forwards_construction_fit_and_predict(recorder):
    impl = mod._PointwiseBoundedAnomalyDetectorImpl(extra=5)
    assert list(impl._wrapped_model.kwargs) == NAMES + ["extra"]
    assert impl._wrapped_model.kwargs["run_mode"] == RUNMODE_TEST
    assert vars(impl).keys() == {"_wrapped_model"}
    X = np.zeros((4, 2))
    assert impl.fit(X, w=1) is impl
    assert impl._wrapped_model.calls[0] == ("fit", (X, None, True), {"w": 1})
    assert impl.predict() == "labels" and impl._wrapped_model.calls[1] == ("predict", None)
    defaults = inspect.signature(mod._PointwiseBoundedAnomalyDetectorImpl).parameters
    assert [p for p in defaults][:14] == NAMES and defaults["run_mode"].default == "test"


def test_schemas_are_draft4_and_as_listed():
    combined = mod._combined_schemas
    assert combined["$schema"] == "http://json-schema.org/draft-04/schema#"
    assert list(combined) == ["$schema", "description", "documentation_url", "import_from", "type", "tags",
                              "properties"]
    assert combined["description"].startswith("Operator from `velora_ts_libs`_.")
    assert combined["tags"] == {"pre": [], "op": ["classifer", "regressor", "estimator"], "post": []}
    assert combined["properties"]["hyperparams"] is mod._hyperparams_schema
    first, second = mod._hyperparams_schema["allOf"]
    assert first["required"] == NAMES and list(first["properties"]) == NAMES
    assert first["properties"]["lookback_win"] == get_schema_lookback_win(1)
    assert first["properties"]["target_column_indices"] == get_schema_target_columns(-1)
    assert first["properties"]["feature_column_indices"] == get_schema_feature_columns(-1)
    assert first["properties"]["error_history_length"]["description"] == " (hw ONLY)"
    for key in ("algorithm", "algorithm_type"):
        lines = first["properties"][key]["description"].split("\n")
        assert len(lines) == 16 and all(line.startswith(" " * 16) for line in lines[1:])
    assert first["properties"]["algorithm"]["description"].startswith(
        "Algorithm that is used to initialize the prediction model. Currently supported are 'hw' i.e. holtwinters,")
    assert list(first["properties"]["confidence_interval"]) == ["description", "type", "default"]
    assert second["description"] == "use_full_error_history can only be specified for arima or hw algorithms"
    for schema in (mod._hyperparams_schema, mod._input_fit_schema, mod._input_predict_schema,
                   mod._output_predict_schema):
        jsonschema.Draft4Validator.check_schema(schema)
    assert list(mod._input_predict_schema["properties"]) == ["X"]


def full(**changes):
    hp = {name: prop["default"] for name, prop in mod._hyperparams_schema["allOf"][0]["properties"].items()}
    hp.update(changes)
    return hp


@pytest.mark.parametrize("changes,valid", [
    ({}, True),
    ({"use_full_error_history": True, "algorithm": "arima"}, True),
    ({"use_full_error_history": True, "algorithm": "bats"}, False),
    ({"algorithm_type": None, "log_transform": None}, True),
    ({"ts_icol_loc": [0, 2]}, True),
    ({"ts_icol_loc": 0}, False),
    ({"ts_icol_loc": -2}, False),
    ({"run_mode": "production"}, False),
    ({"surprise": 1}, False),
])
def test_hyperparameter_schema(changes, valid):
    errors = list(jsonschema.Draft4Validator(mod._hyperparams_schema).iter_errors(full(**changes)))
    assert (not errors) == valid


def test_operator_validates_and_runs():
    op = mod.PointwiseBoundedAnomalyDetector
    assert isinstance(op, vado.operators.PlannedIndividualOp)
    assert op.name() == "PointwiseBoundedAnomalyDetector"
    assert op.impl_class is mod._PointwiseBoundedAnomalyDetectorImpl
    assert op.hyperparam_defaults()["algorithm"] == "hw"
    assert "Parameters" in op.__doc__ and "confidence_interval : number, default=0.95" in op.__doc__
    with pytest.raises(jsonschema.ValidationError):
        op(surprise=1)
    with pytest.raises(jsonschema.ValidationError):
        op(algorithm="bats", use_full_error_history=True)
    trainable = op(algorithm="arima", confidence_interval=0.999)
    assert isinstance(trainable, vado.operators.TrainableIndividualOp)
    assert repr(trainable) == "PointwiseBoundedAnomalyDetector(algorithm='arima', confidence_interval=0.999)"
    rng = np.random.default_rng(0)
    X = np.sin(np.arange(300) * 2 * np.pi / 25)[:, None] + 0.05 * rng.standard_normal((300, 1))
    trained = trainable.fit(X[:250])
    assert trained.is_trained() and not trainable.is_trained()
    test = X[250:].copy()
    test[20] += 2.0
    labels = trained.predict(test)
    assert labels[20] == -1
    with pytest.raises(ValueError, match="must be trained"):
        trainable.predict(test)
    with pytest.raises(jsonschema.ValidationError):
        trained.predict(5.0)  # not an array of samples


def test_make_operator_on_any_class():
    class _ThingImpl:
        def __init__(self, a=1):
            self.a = a

        def fit(self, X, y=None):
            self.n = len(X)
            return self

        def predict(self, X):
            return [self.a] * len(X)

    schemas = {"description": "A thing.", "properties": {"hyperparams": {"allOf": [{
        "type": "object", "additionalProperties": False, "properties": {"a": {"type": "integer", "default": 1}}}]}}}
    op = vado.operators.make_operator(_ThingImpl, schemas)
    assert op.name() == "Thing"
    vado.docstrings.set_docstrings(op)
    assert op.__doc__.startswith("A thing.") and "a : integer, default=1" in op.__doc__
    assert op(a=3).fit([1, 2]).predict([0]) == [3]
    assert op.fit([1]).impl.n == 1
    with pytest.raises(jsonschema.SchemaError):
        vado.operators.make_operator(_ThingImpl, {"properties": {"hyperparams": {"type": 5}}})
