import datetime as dt
import json
import os
import pickle
import time

import h5py
import numpy as np
import pytest

from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline import ferrow_features_cli_runner as cli

from tests.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_samples import v2_alerts
from tests.support.hostile_pickles import CHAINS


def info(f, key):
    """Alert ids of a feature file: an array dataset (never pickled), texts as str."""
    ds = f[key]
    assert ds.ndim == 2 and ds.dtype != np.uint8
    return ds.asstr()[()] if h5py.check_string_dtype(ds.dtype) else ds[()]


def test_importing_runs_nothing_and_defines_the_keys():
    assert cli.TRAINSET_X_KEY == "X_train" and cli.INP_STDDIMS == "inp_stddims" and cli.METASET_UNQID == "metaset_info"
    keys = [k for k in vars(cli) if k.isupper()]
    assert len(keys) == 28 and keys[0] == "TRAINSET_X_KEY" and keys[-1] == "INP_STDDIMS"
    assert not hasattr(cli, "args")


def test_end_to_end_v2(ferrow_features, alert_files, tmp_path):
    fof = alert_files(v2_alerts(250))
    out = tmp_path / "feat.h5"
    r = ferrow_features("-i", fof, "-o", out, "-t", "1", "-win", "5", "-v", "v2", "-s")
    assert r.returncode == 0, r.stderr
    assert r.stdout == ""  # -s: nothing on standard output
    codebook = json.load(open(str(out) + ".dicts.json"))
    assert list(codebook) == ["region", "datacenter", "service", "event", "severity", "resource", "text"]
    with h5py.File(out, "r") as f:
        assert list(f.keys()) == sorted(["X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test", "trainset_simid",
                                         "devset_simid", "testset_simid", "X_train_descr", "trainset_info",
                                         "devset_info", "testset_info"])
        assert f["X_train"].shape == (200, 5, 11) and f["X_test"].shape == (25, 5, 11)
        np.testing.assert_array_equal(f["X_train"][()], f["Y_train"][()])
        assert f["testset_simid"][()].tolist() == list(range(225, 250))
        descr = json.loads(f["X_train_descr"][()])
        sizes = [n for _, n in descr]
        ids = info(f, "testset_info")
        assert ids.shape == (25, 5) and ids[-1].tolist() == ["a249", "-1", "-1", "-1", "-1"]
        last = f["X_test"][-1]
        assert last[1:].tolist() == [[s - 1 for s in sizes]] * 4  # padding slots hold size - 1
        assert info(f, "trainset_info")[0].tolist() == ["a0", "a1", "a2", "a3", "a4"]
        assert np.all(f["X_train"][()] < np.array(sizes))


def test_load_dicts_writes_no_codebook_and_prints(ferrow_features, alert_files, tmp_path):
    fof = alert_files(v2_alerts(250))
    r = ferrow_features("-i", fof, "-o", tmp_path / "a.h5", "-t", "1", "-win", "5", "-v", "v2", "-s")
    assert r.returncode == 0, r.stderr
    os.rename(tmp_path / "a.h5.dicts.json", tmp_path / "codes.json")
    r = ferrow_features("-i", fof, "-o", tmp_path / "b.h5", "-t", "1", "-win", "5", "-v", "v2", "-LD",
                        tmp_path / "codes.json", "-owin", "7", "-r", "0.2,0.3", "-C", "datacenter:dc, severity:maj")
    assert r.returncode == 0, r.stderr
    assert not (tmp_path / "b.h5.dicts.json").exists()
    lines = r.stdout.splitlines()
    assert lines[0] == "INFO: Setting the output window length to 7"
    assert "INFO: User-supplied constraints: {'datacenter': 'dc', 'severity': 'maj'}" in lines
    assert "INFO: Ratio dev=0.200000 / test=0.300000" in lines
    assert "INFO: --> after filtering the field severity has unique values major. Check if that is ok." in lines
    assert lines[-1] == ("INFO: New data saved in " + str(tmp_path / "b.h5") + " (keys=X_train,Y_train,X_dev,Y_dev,"
                         "X_test,Y_test,trainset_simid,devset_simid,testset_simid,X_train_descr,trainset_info,"
                         "devset_info,testset_info)")
    with h5py.File(tmp_path / "b.h5", "r") as f:
        assert f["X_train"].shape == (125, 5, 11) and f["X_dev"].shape == (50, 5, 11)


@pytest.mark.parametrize("args, message", [
    (["-v", "v5"], "ERROR: unknown input format... -v takes v1, v2, v3 or v4, got 'v5'"),
    (["-v", "3"], "ERROR: unknown input format... -v takes v1, v2, v3 or v4, got '3'"),
    (["-v", "v2", "-LD", "missing.json"], "ERROR: loading dicts requested but file missing.json does not exist."),
    (["-v", "v2", "-r", "0.1"], "not enough values to unpack"),
    (["-v", "v2", "-C", "a:b:c"], "too many values to unpack"),
])
def test_run_errors(ferrow_features, alert_files, tmp_path, args, message):
    fof = alert_files(v2_alerts(20))
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "1", "-win", "3", *args)
    assert r.returncode != 0 and message in r.stderr
    assert not (tmp_path / "x.h5").exists() and not (tmp_path / "x.h5.dicts.json").exists()


def test_unknown_file_type_and_usage_errors(ferrow_features, tmp_path):
    fof = tmp_path / "fof.txt"
    fof.write_text("alerts.csv\n")
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "1", "-win", "3", "-v", "v2")
    assert "ERROR: donno how to handle this file type: alerts.csv" in r.stderr
    r = ferrow_features("-i", fof)
    assert r.returncode == 2 and "required" in r.stderr


def test_v1_pickles_json_and_dropz(ferrow_features, tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", "Europe/Berlin")
    def v1(i, when):
        return {"service": "svc", "resource": "h.d.p", "event": "e", "text": "t", "id": i,
                "lastReceiveTime": when.strftime("%Y-%m-%dT%H:%M:%SZ")}
    base = dt.datetime(2021, 3, 28, 0, 30)  # a night when European clocks move forward
    first = [v1(i, base + dt.timedelta(minutes=30 * i)) for i in range(0, 12, 2)]
    second = [v1(i, base + dt.timedelta(minutes=30 * i)) for i in range(1, 12, 2)]
    (tmp_path / "a.json").write_text(json.dumps(first))
    (tmp_path / "b.pkl").write_bytes(pickle.dumps(second))
    (tmp_path / "fof.txt").write_text("a.json\nb.pkl\n")
    r = ferrow_features("-i", "fof.txt", "-o", "v1.h5", "-t", "1800", "-win", "2", "-v", "v1", "-r", "0.0,0.25",
                        "-dropz")
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "v1.h5", "r") as f:
        ids = np.concatenate([info(f, "trainset_info"), info(f, "testset_info")])
        # alerts come out in UTC order, one per grid point, whatever the local clock does
        assert ids[:, 0].tolist() == list(range(12))


class _Planted:
    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def test_a_pickled_alert_list_runs_no_code(ferrow_features, tmp_path):
    alerts = [{"service": "svc", "resource": "h.d.p", "event": "e", "text": "t", "id": 0,
               "lastReceiveTime": dt.datetime(2021, 1, 1), "extra": _Planted(tmp_path / "ran")}]
    (tmp_path / "a.pkl").write_bytes(pickle.dumps(alerts))
    (tmp_path / "fof.txt").write_text("a.pkl\n")
    r = ferrow_features("-i", "fof.txt", "-o", "x.h5", "-t", "1800", "-win", "2", "-v", "v1")
    assert r.returncode == 1 and r.stderr.startswith("ERROR: cannot read alert file a.pkl: refusing to load 'posix.system'")
    assert not (tmp_path / "ran").exists() and not (tmp_path / "x.h5").exists()


def _alert_list_with(value_ops):
    """A pickled v1 alert list whose one alert holds, as its 'service', the value `value_ops` push."""
    head = pickle.dumps([{"resource": "h.d.p", "event": "e", "text": "t", "id": 0,
                          "lastReceiveTime": "2021-01-01T00:00:00Z"}], protocol=2)[:-2]  # the list and its dict
    return head + b"X\x07\x00\x00\x00service" + value_ops + b"sa."


@pytest.mark.parametrize("case, message", [
    ("_reconstruct of a doubled list", "efusing to load numpy's _reconstruct"),
    ("a dict of doubled lists as the service", "as 'service', not a list holding the service"),
])
def test_alert_list_errors_render_its_values_within_bounds(ferrow_features, tmp_path, case, message):
    # a list l(k+1) = [l(k), l(k)] built through the memo: a 419-byte file took 40 s and 811 MB to say why
    from tests.support.hostile_pickles import RECONSTRUCT_DOUBLED, doubled_list
    if case.startswith("_reconstruct"):
        data = _alert_list_with(RECONSTRUCT_DOUBLED[2:-1])
    else:
        data = _alert_list_with(b"}X\x01\x00\x00\x00a" + doubled_list(40) + b"s")
    (tmp_path / "a.pkl").write_bytes(data)
    (tmp_path / "fof.txt").write_text("a.pkl\n")
    r = ferrow_features("-i", "fof.txt", "-o", "x.h5", "-t", "1800", "-win", "2", "-v", "v1")
    assert r.returncode == 1 and r.stderr.startswith("ERROR: ") and message in r.stderr, r.stderr[:500]
    assert len(r.stderr) < 2000 and not (tmp_path / "x.h5").exists()


@pytest.mark.parametrize("chain", ["object array chain", "lists filled after nesting"])
def test_a_pickled_alert_list_nested_too_deep_is_refused(ferrow_features, tmp_path, chain):
    # before: an object array chain overflowed the C stack when freed
    (tmp_path / "a.pkl").write_bytes(CHAINS[chain])
    (tmp_path / "fof.txt").write_text("a.pkl\n")
    r = ferrow_features("-i", "fof.txt", "-o", "x.h5", "-t", "1800", "-win", "2", "-v", "v1")
    assert r.returncode == 1, r.stderr
    assert r.stderr == "ERROR: cannot read alert file a.pkl: Refusing to load an object nested more than 1000 deep\n"
    assert not (tmp_path / "x.h5").exists()


def test_v1_time_key_reads_utc(monkeypatch):
    monkeypatch.setattr(cli, "args", type("A", (), {"timefield": "t", "timeparsestr": "%Y-%m-%dT%H:%M:%SZ"}), raising=False)
    assert cli._v1_time_key({"t": "1970-01-01T00:01:00Z"}) == 60.0


def test_filter_alerts(capsys):
    alerts = [{"severity": "critical", "dc": "a"}, {"severity": "Critical", "dc": "a"}, {"severity": "crit", "dc": "b"}]
    copies = cli.filter_alerts(alerts, None)
    assert copies == alerts and copies[0] is not alerts[0] and capsys.readouterr().out == ""
    kept = cli.filter_alerts(alerts, {"severity": "crit"})
    assert kept == [alerts[0], alerts[2]] and kept[0] is alerts[0]
    assert capsys.readouterr().out == ("INFO: Filtered alerts using constraints={'severity': 'crit'}\n --> got 2 out of 3\n"
                                       "INFO: --> after filtering the field severity has unique values critical, crit. "
                                       "Check if that is ok.\n")
    assert cli.filter_alerts(alerts, {}) == alerts
    assert cli.filter_alerts(alerts, {"severity": "crit", "dc": "b"}, verbose=False) == [alerts[2]]
    with pytest.raises(KeyError):
        cli.filter_alerts(alerts + [{"dc": "x"}], {"dc": "zz", "severity": "c"})


@pytest.mark.parametrize("n, rd, rt, train, dev, test", [
    (100, 0.1, 0.1, (0, 80), (80, 90), (90, 100)),
    (25, 0.1, 0.1, (0, 21), (21, 23), (23, 25)),
    (10, 0.0, 0.5, (0, 5), (5, 5), (5, 10)),  # no dev block: train is everything before test
    (9, 0.1, 0.1, (0, 9), (9, 9), (9, 9)),  # no test block either
    (100, 0.29, 0.0, (0, 72), (72, 100), (100, 100)),
])
def test_partitions(n, rd, rt, train, dev, test, capsys):
    F = np.arange(n * 2).reshape(n, 1, 2)
    D = cli.partition_features(F, rd, rt)
    assert list(D) == ["X_train", "Y_train", "X_dev", "Y_dev", "X_test", "Y_test", "trainset_simid", "devset_simid",
                       "testset_simid"]
    for key, (a, b) in (("trainset_simid", train), ("devset_simid", dev), ("testset_simid", test)):
        assert list(D[key]) == list(range(a, b))
    np.testing.assert_array_equal(D["X_train"], F[train[0]:train[1]])
    assert D["X_test"].shape == (test[1] - test[0], 1, 2)
    D["X_train"][...] = -1
    assert D["Y_train"].min() >= 0 and F.min() == 0
    assert capsys.readouterr().out == (f"INFO: Partitions: |train| = {train[1] - train[0]}, |dev| = {dev[1] - dev[0]}, "
                                       f"|test| = {test[1] - test[0]} samples.\n")
    with pytest.raises(AssertionError):
        cli.partition_features(np.zeros((10, 1, 1)), 0.6, 0.6)


def written(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir() if not p.name.startswith("alerts") and p.name != "fof.txt")


@pytest.mark.parametrize("args, alerts, message", [
    (["-win", "0"], None, "ERROR: -win takes a window length of at least 1, got 0"),
    (["-win", "two"], None, "ERROR: -win takes an integer, got 'two'"),
    (["-t", "0"], None, "ERROR: -t takes a time resolution of more than 0 seconds, got 0"),
    (["-t", "nan"], None, "ERROR: -t takes a time resolution of more than 0 seconds, got nan"),
    (["-r", "0.9,0.9"], None, "ERROR: -r takes two fractions of at least 0 whose sum is at most 1, got 0.9,0.9"),
    (["-owin", "2"], None, "ERROR: -owin (2) must not be smaller than -win (3)"),
    (["-C", "datacenter:"], None, "ERROR: -C takes fieldname:substring pairs, got 'datacenter:'"),
    (["-C", "datacenter:nowhere"], None, "ERROR: no alert satisfies the -C constraints"),
    ([], [], "ERROR: the alert files hold no alerts"),
    ([], {"a": 1}, "alerts0.json holds a dict, not a list of alerts"),
    ([], ["x"], "alerts0.json holds a str where an alert object is expected"),
    (["-v", "v2"], [dict(a, datacenter=f"dc{i % 5}") for i, a in enumerate(v2_alerts(900))],
     "ERROR: no value of the field 'datacenter' occurs more than 200 times in the 900 alerts"),
    ([], [dict(a, lastReceiveTime={"epoch": 1}) for a in v2_alerts(5)],
     "alerts0.json (id 'a0') has an object without \"epoch_time\" in the time field "
     "'lastReceiveTime', not an object whose \"epoch_time\" holds POSIX seconds; format v4 reads the layout that "
     "--help describes"),
])
def test_bad_runs_print_one_error_line_and_write_nothing(ferrow_features, alert_files, tmp_path, args, alerts, message):
    fof = alert_files(v2_alerts(20) if alerts is None else alerts)
    base = {"-t": "1", "-win": "3", "-v": "v4"}
    base.update(dict(zip(args[::2], args[1::2])))
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", *[x for kv in base.items() for x in kv])
    assert r.returncode == 1 and r.stderr.splitlines() == [r.stderr.strip()], r.stderr
    assert r.stderr.startswith("ERROR: ") and message in r.stderr
    assert written(tmp_path) == []


def test_a_missing_alert_file_is_reported(ferrow_features, alert_files, tmp_path):
    fof = alert_files(v2_alerts(20))
    fof.write_text(fof.read_text() + "gone.json\n")
    (tmp_path / "x.h5").write_bytes(b"old")
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "1", "-win", "3", "-v", "v4")
    assert r.returncode == 1 and r.stderr == "ERROR: alert file gone.json does not exist.\n"
    assert (tmp_path / "x.h5").read_bytes() == b"old" and written(tmp_path) == ["x.h5"]


def test_loaded_codebooks_encode_as_learned_ones(ferrow_features, alert_files, tmp_path):
    alerts = [dict(a, severity=i % 3, datacenter=f"dc{i % 4}", id=i) for i, a in enumerate(v2_alerts(900))]
    fof = alert_files(alerts)
    common = ["-i", fof, "-t", "1", "-win", "4", "-v", "v2", "-s"]
    assert ferrow_features(*common, "-o", "first.h5").returncode == 0
    r = ferrow_features(*common, "-o", "second.h5", "-LD", "first.h5.dicts.json")
    assert r.returncode == 0, r.stderr
    with h5py.File(tmp_path / "first.h5", "r") as f, h5py.File(tmp_path / "second.h5", "r") as g:
        assert sorted(set(f["X_train"][:, :, 4].ravel())) == [0, 1, 2]  # the severities' codes, none null
        for key in ("X_train", "X_dev", "X_test", "trainset_info"):
            np.testing.assert_array_equal(f[key][()], g[key][()])
        assert f["X_train_descr"][()] == g["X_train_descr"][()]


def test_help_gives_the_versions_and_the_alert_record_layout(ferrow_features):
    r = ferrow_features("--help")
    assert r.returncode == 0
    assert "-v <v1|v2|v3|v4>" in r.stdout and "'v4'=dbdump-event-severity" in r.stdout
    for text in ("resource            dotted text", 'a list (its first element is encoded), e.g. ["compute"]',
                 '-tfield, default "lastReceiveTime"', '{"epoch_time": 1714564800}', "at most 20,000,000 points",
                 "nothing on standard output"):
        assert text in r.stdout, text


def with_alert(alerts, k, **changes):
    alerts[k] = dict(alerts[k], **changes)
    for key in [key for key, value in changes.items() if value is None]:
        del alerts[k][key]
    return alerts


@pytest.mark.parametrize("version, changes, message", [
    ("v4", dict(lastReceiveTime=None), "has no time field 'lastReceiveTime' (-tfield)"),
    ("v4", dict(lastReceiveTime=1600000000.0), "has a float in the time field 'lastReceiveTime', not an object"),
    ("v4", dict(lastReceiveTime={"epoch_time": float("nan")}), "has the time nan in 'lastReceiveTime', not a finite"),
    ("v4", dict(lastReceiveTime={"epoch_time": float("inf")}), "has the time inf in 'lastReceiveTime', not a finite"),
    ("v4", dict(lastReceiveTime={"epoch_time": "1600000000"}), "has a str as the \"epoch_time\" of 'lastReceiveTime'"),
    ("v4", dict(lastReceiveTime={"epoch_time": True}), "has a bool as the \"epoch_time\""),
    ("v4", dict(resource=None), "has no field 'resource'"),
    ("v4", dict(resource=12), "has a int as 'resource', not a dotted text"),
    ("v4", dict(region=None), "has no field 'region'"),  # learning codebooks reads it
    ("v2", dict(service=7), "has 7 as 'service', not a list holding the service"),
    ("v2", dict(service=[]), "has [] as 'service', not a list holding the service"),
    ("v2", dict(text=None), "has no field 'text'"),
    ("v2", dict(id=None), "has no field 'id'"),
    ("v1", dict(lastReceiveTime={"epoch_time": 1.0}), "has a dict in the time field 'lastReceiveTime', not a time text"),
])
def test_a_wrong_alert_layout_names_the_field(ferrow_features, alert_files, tmp_path, version, changes, message):
    def alerts(n):
        out = v2_alerts(n)
        if version == "v1":
            for a in out:
                a["lastReceiveTime"] = dt.datetime.fromtimestamp(a["lastReceiveTime"]["epoch_time"],
                                                                 dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        return out
    fof = alert_files(alerts(10), with_alert(alerts(250), 7, **changes))
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "1", "-win", "3", "-v", version)
    assert r.returncode == 1 and r.stderr.splitlines() == [r.stderr.strip()], r.stderr
    where = "alert 7 of " + str(tmp_path / "alerts1.json") + ("" if "id" in changes else " (id 'a7')")
    assert r.stderr.startswith(f"ERROR: {where} {message}"), r.stderr
    assert written(tmp_path) == []


def test_a_time_grid_beyond_the_bound_is_refused(ferrow_features, alert_files, tmp_path):
    far = v2_alerts(250)
    far[-1]["lastReceiveTime"] = {"epoch_time": 1_600_000_000.0 + 9.5 * 365 * 86400}  # 9.5 years on
    fof = alert_files(far)
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "1", "-win", "3", "-v", "v4")
    assert r.returncode == 1 and r.stderr.splitlines() == [r.stderr.strip()], r.stderr
    assert r.stderr.startswith("ERROR: the alerts' times span 299592000 seconds, from 1600000000.0 to "), r.stderr
    assert "at -t 1 is 299592001 grid points; at most 20,000,000 are made" in r.stderr
    assert written(tmp_path) == []
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "86400", "-win", "3", "-v", "v4", "-s")
    assert r.returncode == 0 and r.stdout == "", r.stderr


def test_silent_runs_print_nothing_also_with_constraints(ferrow_features, alert_files, tmp_path):
    fof = alert_files(v2_alerts(250))
    r = ferrow_features("-i", fof, "-o", tmp_path / "x.h5", "-t", "1", "-win", "3", "-v", "v4", "-s", "-owin", "5",
                        "-C", "region:eu")
    assert r.returncode == 0 and r.stdout == "" and r.stderr == "", r.stdout + r.stderr


def test_a_killed_run_leaves_temporaries_that_a_later_run_sweeps(ferrow_features, stopped_mid_write,
                                                                 alert_files, tmp_path):
    fof = alert_files(v2_alerts(250))
    args = ["-i", fof, "-o", "x.h5", "-t", "1", "-win", "3", "-v", "v4", "-s"]
    assert stopped_mid_write("ferrow", "SIGKILL", *args).returncode == -9
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.endswith(".tmp"))
    assert sorted(n.split(".")[1:-2] for n in left) == [["x", "h5"], ["x", "h5", "dicts", "json"]], left
    old = time.time() - 3600
    for name in left:
        os.utime(tmp_path / name, (old, old))
    assert ferrow_features(*args).returncode == 0
    assert written(tmp_path) == ["x.h5", "x.h5.dicts.json"]
    r = stopped_mid_write("ferrow", "SIGINT", *args)
    assert r.returncode != 0 and "KeyboardInterrupt" in r.stderr
    assert written(tmp_path) == ["x.h5", "x.h5.dicts.json"]
