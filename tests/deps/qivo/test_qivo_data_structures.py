import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import velora_ts_libs.deps.qivo as qivo
from velora_ts_libs.deps.qivo.data_structures import Observation
from velora_ts_libs.deps.qivo.data_structures.context import TSContext, get_or_create
from velora_ts_libs.deps.qivo.data_structures.java_bridge import convert_to_java_list
from velora_ts_libs.deps.qivo.ml.causal_modeling import util
from velora_ts_libs.deps.qivo.time_series import TimeSeries, time_series


@pytest.fixture
def frame():
    return pd.DataFrame({"t": [3000, 1000, 2000], "a": [1.5, 2.5, 3.5], "b": [7, 8, 9]})


def test_time_series_class_is_reachable_by_attributes_from_the_package():
    code = ("import velora_ts_libs.deps.qivo as q, pandas as pd; "
            "cls = q.data_structures.time_series.TimeSeries.TimeSeries; "
            "ts = q.time_series(pd.DataFrame({'t': [1, 2], 'v': [3.0, 4.0]}), ts_column='t'); "
            "print(type(ts) is cls)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "True"


def test_package_attribute_and_submodule_import_both_build_series(frame):
    from velora_ts_libs.deps.qivo.time_series import time_series as from_module
    a, b = qivo.time_series(frame, ts_column="t"), from_module(frame, ts_column="t")
    assert type(a) is type(b) is TimeSeries
    assert a.to_df().equals(b.to_df())
    assert callable(sys.modules["velora_ts_libs.deps.qivo.time_series"])


def test_series_carries_context_and_handle(frame):
    ts = time_series(frame, ts_column="t")
    assert ts._tsc is get_or_create() and isinstance(ts._tsc, TSContext)
    h = ts._j_ts
    assert h.times.tolist() == [1000, 2000, 3000] and h.names == ("a", "b")
    assert [v.tolist() for v in h.values] == [[2.5, 3.5, 1.5], [8, 9, 7]]
    with pytest.raises(ValueError):
        h.times[0] = 5  # the engine's copy is read-only
    df = ts.to_df(convert_dates=False)
    assert list(df.columns) == ["timestamp", "a", "b"] and df["b"].dtype == np.int64
    dated = ts.to_df(convert_dates=True)
    assert dated["timestamp"].iloc[0] == pd.Timestamp("1970-01-01 00:00:01")


def test_context_is_one_per_process_and_offers_the_entries():
    ctx = get_or_create()
    assert get_or_create() is ctx
    entry = ctx.packages.time_series.ml.matrix_profile
    assert hasattr(entry.MatrixProfiles, "stomp") and hasattr(entry.PythonConnector, "fluss")
    assert ctx.java_bridge.convert_to_java_list is convert_to_java_list


@pytest.mark.parametrize("args", [([1.0, np.inf],), (get_or_create(), [1.0, np.inf])])
def test_list_bridge_takes_both_call_forms(args):
    out = convert_to_java_list(*args)
    assert isinstance(out, np.ndarray) and out.tolist() == [1.0, np.inf]


def test_list_bridge_refuses_other_argument_counts():
    with pytest.raises(TypeError):
        convert_to_java_list()
    with pytest.raises(TypeError):
        convert_to_java_list(1, 2, 3)


def test_observation():
    o = Observation(get_or_create(), 5, 2.5)
    assert (o.getTimeTick(), o.getValue()) == (5, 2.5) and o._tsc is get_or_create()
    assert o == Observation(None, 5, 2.5) and o != Observation(None, 5, 3.0)
    assert repr(o) == "Observation(time_tick=5, value=2.5)"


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
