import pandas as pd
import pytest

from velora_ts_libs.deps.qivo.multi_time_series import MultiTimeSeries, multi_time_series
from velora_ts_libs.deps.qivo.time_series import TimeSeries


def test_series_per_key_in_order_of_first_appearance():
    frame = pd.DataFrame({"host": ["b", "a", "b", "a", "b"], "t": [3, 1, 1, 2, 2], "load": [1.0, 2.0, 3.0, 4.0, 5.0]})
    mts = multi_time_series(frame, "host", ts_column="t")
    assert isinstance(mts, MultiTimeSeries) and mts.keys() == ["b", "a"] and len(mts) == 2
    assert list(mts) == ["b", "a"] and "a" in mts and "c" not in mts
    b = mts["b"]
    assert isinstance(b, TimeSeries)
    assert list(b.to_df()["timestamp"]) == [1, 2, 3] and list(b.to_df()["load"]) == [3.0, 5.0, 1.0]
    long = mts.to_df()
    assert list(long.columns) == ["key", "timestamp", "load"]
    assert list(long["key"]) == ["b", "b", "b", "a", "a"]
    assert "MultiTimeSeries(keys=['b', 'a'])" == repr(mts)


def test_value_columns_and_errors():
    frame = pd.DataFrame({"k": [1, 1, 2], "x": [1, 2, 3], "y": [4, 5, 6]})
    mts = multi_time_series(frame, "k", value_column="y")
    assert list(mts[1].to_df().columns) == ["timestamp", "y"] and list(mts[2].to_df()["timestamp"]) == [0]
    assert list(multi_time_series(frame.iloc[:0], "k").to_df().columns) == ["key", "timestamp"]
    with pytest.raises(TypeError):
        multi_time_series([[1, 2]], "k")
    with pytest.raises(KeyError):
        mts[3]
