"""Pipelines of the time-series searches given steps that are not a list of steps."""
import pytest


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
