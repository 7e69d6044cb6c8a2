import numpy as np
import pandas as pd
import pytest

import velora_ts_libs.deps.qivo as qivo
from velora_ts_libs.deps.qivo.ml.causal_modeling import util
from velora_ts_libs.deps.qivo.time_series import time_series


@pytest.fixture
def frame():
    return pd.DataFrame({"t": [3000, 1000, 2000], "a": [1.5, 2.5, 3.5], "b": [7, 8, 9]})


def test_util_round_trip(frame):
    ts = time_series(frame, ts_column="t")
    values, times = util.timeseries_to_numpy(ts)
    assert values.shape == (3, 2) and times.tolist() == [1000, 2000, 3000]
    df = util.numpy_to_dataframe(data=values, timestamps=times, time_column_name="timestamps")
    assert list(df.columns) == ["timestamps", "value_0", "value_1"]
    back = qivo.time_series(df, ts_column="timestamps")
    np.testing.assert_array_equal(util.timeseries_to_numpy(back)[0], values)
    one = util.numpy_to_dataframe(data=np.array([4, 5]), timestamps=[0.5, 1.5], time_column_name="ts")
    assert one.to_dict("list") == {"ts": [0.5, 1.5], "value": [4, 5]}
    with pytest.raises(ValueError):
        util.numpy_to_dataframe(data=np.zeros(3), timestamps=[1, 2], time_column_name="t")
