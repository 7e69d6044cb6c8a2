"""The time-series pipeline package: its exported names, and its pipelines given steps that are not a list."""
import pytest

import velora_ts_libs.deps.qarn.time_series.pipeline as pipeline_package
from velora_ts_libs.deps.qarn.time_series.pipeline import Classifier, DeepAD, Forecaster, PredAD


@pytest.mark.parametrize("module, name", [("_classifier", "Classifier"), ("_forecaster", "Forecaster")])
@pytest.mark.parametrize("steps", ["5", "None", "2.5"])
def test_steps_that_are_not_a_list_are_type_errors(fresh_python, module, name, steps):
    # in a child: the steps used to be taken for a list unchecked, and fit crashed the interpreter
    out = fresh_python(f"""
        import numpy as np
        from velora_ts_libs.deps.qarn.time_series.pipeline.{module} import {name}
        X = np.random.default_rng(0).normal(size=(30, 3))
        try:
            {name}({steps}).fit(X, np.arange(30) % 2)
        except TypeError as e:
            print("TypeError")
    """)
    assert out.stdout.strip() == "TypeError"


def test_pipeline_package_names():
    from velora_ts_libs.deps.qarn.time_series.pipeline import Forecaster
    from velora_ts_libs.deps.qarn.time_series.pipeline._forecaster import Forecaster as defined
    assert Forecaster is defined and pipeline_package.Forecaster is defined
    assert "Forecaster" in dir(pipeline_package) and "Forecaster" in pipeline_package.__all__
    with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
        pipeline_package.Nothing


def test_the_package_exports_every_path_class():
    assert {"Forecaster", "PredAD", "DeepAD", "Classifier"} <= set(pipeline_package.__all__) <= set(dir(pipeline_package))
    assert DeepAD is PredAD and issubclass(PredAD, Forecaster)
    assert PredAD.__module__ == "velora_ts_libs.deps.qarn.time_series.pipeline._pred_ad"
    assert Classifier.__module__ == "velora_ts_libs.deps.qarn.time_series.pipeline._classifier"
