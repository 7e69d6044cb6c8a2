import abc

import numpy as np
import pytest

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.datamodel import Inputdata, mts, tes


def test_fresh_containers():
    assert Inputdata().get_datadict() == {"dm": None}
    assert mts().get_datadict() == {"dm": None}
    assert list(tes().get_datadict().items()) == [("dm", None), ("ts", None)]
    assert type(tes) is abc.ABCMeta and issubclass(tes, Inputdata) and issubclass(mts, Inputdata)
    assert tes().get_ts() is None
    with pytest.raises(KeyError) as e:
        tes().get_eid()
    assert e.value.args == ("eid",)


@pytest.mark.parametrize("method, args, shape, dtype", [
    ("create_dm", (4, 3, 2), (4, 6), np.float64),
    ("create_dm", (4, 3), (4, 3), np.float64),
    ("create_dm3d", (4, 3, 2), (4, 3, 2), np.float64),
    ("create_eid", (5,), (5, 1), np.int_),
    ("create_ts", (0,), (0, 1), np.float64),
])
def test_create_methods(method, args, shape, dtype):
    c = tes()
    getattr(c, method)(*args)
    key = {"create_eid": "eid", "create_ts": "ts"}.get(method, "dm")
    arr = c.get_datadict()[key]
    assert arr.shape == shape and arr.dtype == dtype and not arr.any()


def test_setters_store_columns_without_copying():
    c = tes()
    c.set_ts([3, 1, 2])
    assert c.get_ts().tolist() == [[3], [1], [2]] and c.get_ts().dtype.kind == "i"
    m = np.arange(6).reshape(2, 3)
    c.set_eid(m)
    assert c.get_eid().shape == (6, 1) and c.get_eid().ravel().tolist() == [0, 1, 2, 3, 4, 5]
    assert np.shares_memory(c.get_eid(), m)
    x = object()
    c.set_dm(x)
    assert c.get_dm() is x
    with pytest.raises(AttributeError):
        c.set_ts((1.0, 2.0))
    assert c.get_ts().tolist() == [[3], [1], [2]]
    c.get_datadict()["ts"] = "changed"
    assert c.get_ts() == "changed"


def test_numpy_errors_keep_previous_value():
    c = tes()
    c.create_ts(2)
    with pytest.raises(ValueError):
        c.create_ts(-1)
    assert c.get_ts().shape == (2, 1)
