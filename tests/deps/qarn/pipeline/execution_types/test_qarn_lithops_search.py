"""The serverless back end on lithops' localhost executor and storage, configured by a file."""
import os

import numpy as np
import pytest
from tests.deps.qarn.pipeline.engine_probes import assert_scores, probe_stages, records
from sklearn.preprocessing import StandardScaler

from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.deps.qarn.pipeline.utils.lithops_helper import replace_qarn_classes

pytestmark = [pytest.mark.engine, pytest.mark.lithops, pytest.mark.timeout(300)]


@pytest.mark.parametrize("upload_data", [True, False])
def test_each_path_gets_cross_val_score_and_fits_run_in_activations(lithops_config, iris, iris_scores, log_dir,
                                                                    upload_data, capsys):
    X, y = iris
    p = QARNPipeline()
    stages = probe_stages(log_dir)
    p.set_stages(stages)
    p.execute(X, y, exectype="serverless_search", upload_data=upload_data)
    assert capsys.readouterr().out == ""        # no progress bar nor blank line on standard output
    assert_scores(p, iris_scores)
    fits = records(log_dir)
    assert sorted(f["rows"] for f in fits) == [100] * 12 + [150] * 4
    assert all(f["lithops_activation"] is not None and f["pid"] != os.getpid() for f in fits)
    # inner estimators run single-threaded inside a task
    assert all(f["threads"] == 1 and f["joblib_jobs"] == 1 for f in fits)
    assert {f["lithops_activation"] for f in fits} == {a["id"] for a in p.activations}
    assert len(p.execution_time_for_best_estimators) == 4
    # the search ran on copies: the caller's estimators were replaced, never fitted
    assert p.stages[1][0][1] is not stages[1][0][1] and not hasattr(stages[1][0][1], "estimator_")


def test_replace_qarn_classes_builds_new_lists_of_copies():
    scaler = StandardScaler()
    stages = [[("std", scaler), [("inner", scaler)]], [scaler]]
    out = replace_qarn_classes(stages)
    assert out is not stages and out[0] is not stages[0]
    assert out[0][0][0] == "std" and out[0][0][1] is not scaler
    assert isinstance(out[0][1], list) and out[0][1][0][0] == "inner" and out[0][1][0][1] is not scaler
    assert isinstance(out[1][0], StandardScaler) and out[1][0] is not scaler
    assert stages == [[("std", scaler), [("inner", scaler)]], [scaler]]
    assert np.all([c.get_params() == scaler.get_params() for c in (out[0][0][1], out[1][0])])
