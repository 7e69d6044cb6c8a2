import bz2
import datetime
import json
import os
import pickle
import subprocess
import sys
import zoneinfo

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms import dataset_adapters as da
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.datamodel import tes
from velora_ts_libs.deps.qivo.time_series import TimeSeries


def write(folder, name, obj, protocol=None):
    with bz2.open(os.path.join(folder, name), "wb") as f:
        pickle.dump(obj, f, protocol=protocol)


@pytest.fixture
def record():
    d = da.Data()
    d.set_ts([1.5, 2.25])
    d.set_eid([7, 3])
    return d


# ---- Data and Dataset -----------------------------------------------------------------

def test_fresh_data_record():
    d = da.Data()
    assert d.get_datadict() == {"dm": None} and isinstance(d, tes)
    for getter, key in ((d.get_ts, "ts"), (d.get_variable_names, "variable_names"),
                        (d.get_feature_names_dict, "feature_names_dict"), (d.get_event_type_names, "event_type_names")):
        with pytest.raises(KeyError) as e:
            getter()
        assert e.value.args == (key,)
    names = ["a", "b"]
    d.set_variable_names(names)
    assert d.get_variable_names() is names


def test_conversions(record):
    df = record.to_dataframe()
    assert list(df.columns) == ["timestamp", "value"] and df.values.tolist() == [[1.5, 7], [2.25, 3]]
    arr = record.to_array()
    assert arr.dtype == object and arr.tolist() == [[1.5, 7], [2.25, 3]]
    ts, ev = record.to_array_tuple()
    assert ts.tolist() == [1.5, 2.25] and ev.tolist() == [7, 3] and ts.dtype == object
    assert list(record.to_dataframe("t", "e").columns) == ["t", "e"]
    seq = record.to_timestamped_event_sequence("t", "e")
    assert type(seq) is tes and seq.get_ts().ravel().tolist() == [1.5, 2.25]
    assert seq.get_eid().ravel().tolist() == [7, 3] and "variable_names" not in seq.get_datadict()
    assert record.to_timeseries_scaling_factor("a", "b") == 1000


@pytest.mark.parametrize("factor, expected", [(None, [1500, 2250]), (1, [1, 2]), (0, [0, 0])])
def test_to_timeseries(record, factor, expected, monkeypatch):
    seen = {}

    def fake(frame, ts_column, value_column):
        seen.update(frame=frame, ts_column=ts_column, value_column=value_column)
        return "series"

    monkeypatch.setattr(da, "time_series", fake)
    assert record.to_timeseries(scaling_factor=factor) == "series"
    assert seen["frame"]["timestamp"].dtype == np.int64 and seen["frame"]["timestamp"].tolist() == expected
    assert seen["frame"]["value"].tolist() == [7, 3]
    assert (seen["ts_column"], seen["value_column"]) == ("timestamp", "value")


def test_to_timeseries_builds_engine_series(record):
    ts = record.to_timeseries()
    assert isinstance(ts, TimeSeries)
    assert ts.to_df().values.tolist() == [[1500, 7], [2250, 3]]


def test_missing_event_ids_raise(record):
    d = da.Data()
    d.set_ts([1.0])
    with pytest.raises(KeyError) as e:
        d.to_dataframe()
    assert e.value.args == ("eid",)


def test_dataset_keys():
    d = da.Dataset()
    r1, r2, r3 = object(), object(), object()
    d["a"], d["b"], d["a"] = r1, r2, r3
    assert d.get_keys() == ["a", "b", "a"] and d.get_size() == 3 and d["a"] is r3
    with pytest.raises(KeyError) as e:
        d["c"]
    assert e.value.args == ("c",)
    d.get_keys().append("x")
    assert d.get_size() == 4


# ---- loaders ------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, name, wrap", [
    (da.Dense10Dataset, "Dense10.pickle.bz2", lambda et, ts: {"temporalEvents": {"etype": et, "ts": ts}}),
    (da.CloudDataset, "cloud.pickle.bz2", lambda et, ts: {"eventtypes": et, "timestamp": ts, "extra": 1}),
    (da.Brindova4KSubsetDataset, "Brindova_4K_subset.pickle.bz2",
     lambda et, ts: {"event_types": et, "timestamps": ts}),
])
def test_single_record_loaders(tmp_path, cls, name, wrap):
    rec = wrap(np.array([3, 1, 3, 2]), np.array([0.5, 0.1, 2.0, 3.0]))
    write(tmp_path, name, rec)
    ds = cls(str(tmp_path))
    assert ds.size == 1 and ds.get_keys() == [0] and ds.get_size() == 1 and len(ds.raw_data_list) == 1
    d = ds[0]
    assert d.get_event_type_names() == [1, 2, 3] and d.get_variable_names() is d.get_event_type_names()
    assert d.get_eid().ravel().tolist() == [3, 1, 3, 2]
    assert d.get_ts().ravel().tolist() == [0.5, 0.1, 2.0, 3.0]  # not reordered
    assert "feature_names_dict" not in d.get_datadict()


def test_sparse5_loader(tmp_path):
    recs = [{"et": ["b", "B", "a"], "ts": [1, 2, 3]}, {"et": np.array([2, 1]), "ts": np.array([0.0, 1.0])},
            {"et": [5], "ts": [9.0]}]
    write(tmp_path, "Sparse5.pickle.bz2", recs)
    ds = da.Sparse5Dataset(tmp_path)
    assert ds.size == 3 and ds.get_keys() == [0, 1, 2]
    assert ds[0].get_event_type_names() == ["B", "a", "b"]
    assert ds[1].get_eid().ravel().tolist() == [2, 1]
    write(tmp_path, "Sparse5.pickle.bz2", [])
    empty = da.Sparse5Dataset(tmp_path)
    assert empty.size == 0 and empty.raw_data_list == [] and empty.get_keys() == []


def test_loader_failures(tmp_path):
    with pytest.raises(FileNotFoundError):
        da.CloudDataset(tmp_path)
    (tmp_path / "cloud.pickle.bz2").write_bytes(b"not bzip2")
    with pytest.raises(OSError):
        da.CloudDataset(tmp_path)
    write(tmp_path, "cloud.pickle.bz2", {"eventtypes": [1]})
    with pytest.raises(KeyError, match="timestamp"):
        da.CloudDataset(tmp_path)


@pytest.fixture(scope="module")
def zeros_stream():
    """One bzip2 stream of 40 MiB of zeros (a few kB): copies of it name gigabytes."""
    return bz2.compress(bytes(40 << 20))


@pytest.mark.parametrize("copies, settings, match", [
    (75, {}, r"it expands more than max_entry_ratio \(100-fold\)"),            # 3 GiB from ~0.2 MB
    (1, {"max_entry_ratio": 10**9, "max_entry_bytes": 8 << 20}, r"it holds more than max_entry_bytes \(8388608 bytes\)"),
])
def test_dataset_file_is_decompressed_within_bounds(tmp_path, monkeypatch, zeros_stream, copies, settings, match):
    from velora_ts_libs.deps.tarsel_core.toolkit import settings as core
    for key, value in settings.items():
        monkeypatch.setattr(core, key, value)
    (tmp_path / "Sparse5.pickle.bz2").write_bytes(zeros_stream * copies)
    with pytest.raises(ValueError, match="Refusing to load the dataset file .*Sparse5.pickle.bz2: " + match):
        da.Sparse5Dataset(tmp_path)


def test_dataset_file_streams_and_ends(tmp_path):
    recs = [{"et": [1, 2], "ts": [0.0, 1.0]}]
    data = pickle.dumps(recs)
    # Several bzip2 streams read as one, bytes after the last stream ignored (as bz2.open reads them).
    (tmp_path / "Sparse5.pickle.bz2").write_bytes(bz2.compress(data[:10]) + bz2.compress(data[10:]) + b"junk")
    assert da.Sparse5Dataset(tmp_path).raw_data_list == recs
    (tmp_path / "Sparse5.pickle.bz2").write_bytes(bz2.compress(data)[:-10])
    with pytest.raises(EOFError):
        da.Sparse5Dataset(tmp_path)


@pytest.mark.parametrize("payload, message", [
    (b"\x8e" + (3 * 10**9).to_bytes(8, "little") + b"abc", "3000000000 bytes past its end"),     # BINBYTES8
    (b"\x8d" + (2**62).to_bytes(8, "little"), f"{2**62} bytes past its end"),                   # BINUNICODE8
    (b"\x96" + (2**40).to_bytes(8, "little"), f"{2**40} bytes past its end"),                   # BYTEARRAY8
    (b"B" + (2**31).to_bytes(4, "little"), f"{2**31} bytes past its end"),                       # BINBYTES
    (b"N" + b"r" + (2**31).to_bytes(4, "little"), f"a memo index {2**31} past its length"),      # LONG_BINPUT
    (b"\x95" + (2**50).to_bytes(8, "little") + b"N.", f"{2**50} bytes past its end"),            # FRAME
])
def test_sizes_a_dataset_pickle_declares_beyond_its_bytes_are_refused(tmp_path, payload, message):
    (tmp_path / "Sparse5.pickle.bz2").write_bytes(bz2.compress(b"\x80\x04" + payload + b"."))
    with pytest.raises(pickle.UnpicklingError, match="Refusing to load the dataset file .*: it declares " + message):
        da.Sparse5Dataset(tmp_path)


class _Hostile:
    def __reduce__(self):
        return (os.system, ("echo hacked > hacked.txt",))


def test_hostile_pickle_is_refused_without_running(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path, "cloud.pickle.bz2", {"eventtypes": [1], "timestamp": [0.0], "x": _Hostile()})
    with pytest.raises(pickle.UnpicklingError, match="refusing to load 'posix.system'"):
        da.CloudDataset(tmp_path)
    assert not (tmp_path / "hacked.txt").exists()
    write(tmp_path, "Sparse5.pickle.bz2", [{"et": [1], "ts": [0.0], "f": eval}])
    with pytest.raises(pickle.UnpicklingError, match="builtins.eval"):
        da.Sparse5Dataset(tmp_path)


@pytest.mark.parametrize("column", [
    pd.array([1, None, 3], dtype="Int64"),
    pd.array(["a", None, "c"], dtype="string"),
    pd.array([1.5, None, 2.0], dtype="Float64"),
    pd.array([True, None, False], dtype="boolean"),
    pd.to_timedelta([1, 2, 3], unit="s"),
    pd.date_range("2020-01-01", periods=3, tz="UTC"),
    pd.date_range("2020-01-01", periods=3, tz=datetime.timezone(datetime.timedelta(hours=2))),
    pd.period_range("2020-01", periods=3, freq="M"),
    pd.Categorical(["x", "y", "x"]),
], ids=["Int64", "string", "Float64", "boolean", "timedelta", "utc", "fixed-offset", "period", "categorical"])
def test_pandas_extension_columns_load_as_data(tmp_path, column):
    frame = pd.DataFrame({"value": column}, index=pd.Index(column) if not isinstance(column, pd.Categorical) else None)
    write(tmp_path, "Sparse5.pickle.bz2", [{"et": [1, 2], "ts": [0.0, 1.0], "frame": frame, "series": frame["value"]}])
    ds = da.Sparse5Dataset(tmp_path)
    pd.testing.assert_frame_equal(ds.raw_data_list[0]["frame"], frame)
    pd.testing.assert_series_equal(ds.raw_data_list[0]["series"], frame["value"])


_INDEXES = {
    "interval": pd.interval_range(0, 3),
    "named zone (pytz)": pd.date_range("2020-03-28", periods=3, freq="D", tz="Europe/Berlin"),
    "named zone (zoneinfo)": pd.date_range("2020-03-28", periods=3, freq="D", tz=zoneinfo.ZoneInfo("America/New_York")),
    "utc": pd.date_range("2020-01-01", periods=3, tz="UTC"),
    "multi": pd.MultiIndex.from_arrays([["a", "b", "b"], [1, 1, 2]], names=["k", None]),
    "period": pd.period_range("2020-01", periods=3, freq="Q"),
    "timedelta": pd.to_timedelta([1, 2, 3], unit="h"),
    "categorical": pd.CategoricalIndex(["x", "y", "x"]),
    "range": pd.RangeIndex(5, 8),
}


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("kind", list(_INDEXES))
def test_indexes_of_every_admitted_kind_load_in_every_protocol(tmp_path, kind, protocol):
    # an IntervalIndex and a DatetimeIndex with a named zone were refused before
    index = _INDEXES[kind]
    frame = pd.DataFrame({"v": np.arange(3.0), "t": pd.date_range("2021", periods=3, tz="Europe/Paris")}, index=index)
    write(tmp_path, "Sparse5.pickle.bz2", [{"et": [1, 2], "ts": [0.0, 1.0], "frame": frame, "index": index}], protocol)
    record = da.Sparse5Dataset(tmp_path).raw_data_list[0]
    pd.testing.assert_frame_equal(record["frame"], frame)
    pd.testing.assert_index_equal(record["index"], index)


class _Reduce:
    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


_ZONE_CHILD = """
import json, pickle, sys
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.dataset_adapters import Sparse5Dataset
Sparse5Dataset(sys.argv[1])  # sound zones: the zone lists are read (their own files) once
opened = []
sys.addaudithook(lambda event, args: event == "open" and opened.append(str(args[0])))
results = {}
for case in sys.argv[2:]:
    del opened[:]
    try:
        Sparse5Dataset(case)
        outcome = "loaded"
    except pickle.UnpicklingError as e:
        outcome = "refused " + str(e)
    results[case] = [outcome, [p for p in opened if not p.endswith(".bz2")]]
print(json.dumps(results))
"""


def test_zone_names_off_the_zone_database_list_open_nothing(tmp_path):
    import pytz
    unpickle = zoneinfo.ZoneInfo._unpickle  # pickled as getattr(ZoneInfo, "_unpickle")
    cases = {
        "pytz-path": _Reduce(pytz._p, ("../../../../../../etc/passwd", 0, 0, "X")),
        "pytz-not-a-zone": _Reduce(pytz._p, ("zone.tab",)),
        "zoneinfo-path": _Reduce(unpickle, ("../../../../../../etc/passwd", 1)),
        "zoneinfo-not-a-zone": _Reduce(unpickle, ("zone.tab", 1)),
    }
    sound = [pytz.timezone("Europe/Berlin"), zoneinfo.ZoneInfo("Europe/Berlin")]
    for name, zone in [("sound", sound)] + list(cases.items()):
        (tmp_path / name).mkdir()
        write(tmp_path / name, "Sparse5.pickle.bz2", [{"et": [1], "ts": [0.0], "zone": zone}])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", _ZONE_CHILD, str(tmp_path / "sound"), *(str(tmp_path / n) for n in cases)],
                         capture_output=True, text=True, env=env, check=True, timeout=120).stdout
    for case, (outcome, opened) in json.loads(out.splitlines()[-1]).items():
        assert outcome.startswith("refused Refusing to load a time zone ") and "list" in outcome, (case, outcome)
        assert not any("passwd" in p or "zone.tab" in p for p in opened), (case, opened)


def brindova_table():
    ms = 1000
    start, end = 1420070400 * ms, 1435708800 * ms
    rows = []
    for i in range(11):  # type A: 11 rows inside the window
        rows.append((start + i * 60000, "Router", 1, "A"))
    for i in range(10):  # type R: 10 rows, rare
        rows.append((start + 5000 + i, "Router", 2, "R"))
    rows += [
        (start - 1, "Router", 1, "A"),          # one ms before the window
        (end + 1, "Router", 1, "A"),            # one ms after
        (end, "Router", 1, "B"),                # exactly at the end: kept
        (start + 10, "router", 1, "B"),         # wrong case
        (start + 20, "Router", 0, "B"),         # cause type 0
    ]
    rows += [(start + 100 + i, "Router", np.nan if i == 0 else 3, "B") for i in range(10)]  # NaN passes
    rows.append(rows[-1])                        # exact duplicate row, counted once
    df = pd.DataFrame(rows, columns=["FIRSTOCCURRENCE", "ENTITYTYPE", "ZORMCAUSETYPE", "EVENTID"])
    df["OTHER"] = df["FIRSTOCCURRENCE"] % 7  # carried along, keeps the duplicate exact
    return df.sample(frac=1.0, random_state=0)


def test_brindova_loader(tmp_path):
    write(tmp_path, "data_Brindova.pickle.bz2", brindova_table())
    ds = da.BrindovaDataset(str(tmp_path))
    rec = ds.raw_data_list[0]
    assert list(rec) == ["timestamps", "eventtypes", "dataframe"] and ds.size == 1
    ev = rec["eventtypes"]
    assert sorted(set(ev)) == ["A", "B"] and (ev == "A").sum() == 11 and (ev == "B").sum() == 11
    assert np.all(np.diff(rec["timestamps"]) >= 0)
    assert rec["timestamps"][0] == 1420070400.0 and rec["timestamps"][-1] == 1435708800.0
    df = rec["dataframe"]
    assert list(df.index) == list(range(22)) and "OTHER" in df.columns
    d = ds[0]
    assert d.get_event_type_names() == ["A", "B"] and d.get_eid().ravel().tolist() == list(ev)


def test_brindova_nothing_left(tmp_path):
    df = brindova_table()
    df["ENTITYTYPE"] = "Switch"
    write(tmp_path, "data_Brindova.pickle.bz2", df)
    ds = da.BrindovaDataset(tmp_path)
    rec = ds.raw_data_list[0]
    assert rec["timestamps"].size == 0 and rec["eventtypes"].size == 0
    assert list(rec["dataframe"].columns) == list(df.columns)
    assert ds[0].get_event_type_names() == []
