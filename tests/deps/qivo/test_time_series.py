import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.deps.qivo.time_series import TimeSeries, time_series


def test_time_series_from_frame():
    frame = pd.DataFrame({"t": [2000, 1000, 3000], "value": [7, 3, 5], "other": [0.1, 0.2, 0.3]})
    ts = time_series(frame, ts_column="t", value_column="value")
    assert isinstance(ts, TimeSeries) and len(ts) == 3
    df = ts.to_df()
    assert list(df.columns) == ["timestamp", "value"]
    assert list(df["timestamp"]) == [1000, 2000, 3000] and list(df["value"]) == [3, 7, 5]
    df.loc[0, "value"] = 99  # a copy: the series is unchanged
    assert ts.to_df()["value"].iloc[0] == 3
    assert "TimeSeries(observations=3" in repr(ts)


def test_time_series_defaults_and_errors():
    frame = pd.DataFrame({"a": [1.0, 2.0], "b": [3.0, 4.0]})
    df = time_series(frame).to_df()
    assert list(df.columns) == ["timestamp", "a", "b"] and list(df["timestamp"]) == [0, 1]
    assert list(time_series(frame, ts_column="a").to_df().columns) == ["timestamp", "b"]
    with pytest.raises(TypeError):
        time_series(np.zeros((2, 2)))
    with pytest.raises(KeyError):
        time_series(frame, ts_column="a", value_column="missing")


def test_engine_modules_import_cheaply():
    code = ("import sys, velora_ts_libs.deps.qivo.exceptions, velora_ts_libs.deps.qivo.time_series; "
            "print('pandas' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"
