import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.deps.qivo.data_structures import Observation
from velora_ts_libs.deps.qivo.data_structures.context import TSContext, get_or_create
from velora_ts_libs.deps.qivo.time_series import time_series


@pytest.fixture
def frame():
    return pd.DataFrame({"t": [3000, 1000, 2000], "a": [1.5, 2.5, 3.5], "b": [7, 8, 9]})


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


def test_observation():
    o = Observation(get_or_create(), 5, 2.5)
    assert (o.getTimeTick(), o.getValue()) == (5, 2.5) and o._tsc is get_or_create()
    assert o == Observation(None, 5, 2.5) and o != Observation(None, 5, 3.0)
    assert repr(o) == "Observation(time_tick=5, value=2.5)"
