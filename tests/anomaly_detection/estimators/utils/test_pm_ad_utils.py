import datetime

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.anomaly_detection.estimators.utils.pm_ad_utils import PelMoraADUtils


@pytest.mark.parametrize("value,stamp", [
    (5, 5.0), (2.5, 2.5),
    (pd.Timestamp("2020-01-01 00:00:10", tz="UTC"), 1577836810.0),
    (np.datetime64("2020-01-01T00:00:10"), 1577836810.0),
    ("2020-01-01 00:00:10", 1577836810.0),
    (datetime.datetime(2020, 1, 1, 0, 0, 10), 1577836810.0),
])
def test_unix_time_stamps(value, stamp):
    assert PelMoraADUtils.get_unixtimestamp(value) == stamp
    assert PelMoraADUtils.get_vectorize_unixts()(np.array([value, value], dtype=object)).tolist() == [stamp] * 2


class Holder:
    target_column_indices = -1
    _timestamps = [0, 10, 20, 40]


def test_series_intervals_and_votes():
    X = np.arange(12.0).reshape(4, 3)
    vals = []
    assert PelMoraADUtils.populate_data(Holder(), X, 1, vals) is vals
    assert [v.tolist() for v in vals] == [[0, 3, 6, 9], [2, 5, 8, 11]]
    h = Holder()
    h.target_column_indices = [2]
    assert [v.tolist() for v in PelMoraADUtils.populate_data(h, X, -1, [])] == [[2, 5, 8, 11]]
    assert len(PelMoraADUtils.populate_data(h, X, -1, [], np.ones((4, 2)))) == 2
    assert PelMoraADUtils.get_last_updated(Holder()) == 40
    assert PelMoraADUtils.get_train_interval(Holder()) == 10
    assert [PelMoraADUtils.majority_vote(v) for v in ([], [1], [-1], [1, -1], [1, 1, -1])] == [1, 1, -1, -1, 1]
    assert [PelMoraADUtils.get_anomaly_label(r) for r in ((True, 2.0), (False, 0.1), True, 0)] == [-1, 1, -1, 1]
    assert "arimax" in PelMoraADUtils.get_exogenous_modelnames()
    models = [[1], [2]]
    copies = PelMoraADUtils.get_models_copy(models)
    assert copies == models and copies[0] is not models[0]
