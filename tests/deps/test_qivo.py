import subprocess
import sys

import pandas as pd
import pytest

import velora_ts_libs.deps.qivo as qivo
from velora_ts_libs.deps.qivo.time_series import TimeSeries


def test_lazy_import_starts_nothing(fresh_python):
    out = fresh_python(
        """
        import os, sys
        os.environ["QIVO_LAZY_JVM"] = "true"
        import velora_ts_libs.deps.qivo as qivo
        print("velora_ts_libs.deps.qivo.forecasters" in sys.modules)
        sel = qivo.forecasters.season_selector(0.0)
        print("velora_ts_libs.deps.qivo.forecasters" in sys.modules)
        """
    ).stdout.split()
    assert out == ["False", "True"]


def test_eager_import_without_lazy_flag(fresh_python):
    out = fresh_python(
        """
        import os, sys
        os.environ.pop("QIVO_LAZY_JVM", None)
        import velora_ts_libs.deps.qivo
        print("velora_ts_libs.deps.qivo.forecasters" in sys.modules)
        """
    ).stdout.split()
    assert out == ["True"]


def test_unknown_attribute_is_attribute_error():
    import velora_ts_libs.deps.qivo as qivo

    with pytest.raises(AttributeError):
        qivo.no_such_thing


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
