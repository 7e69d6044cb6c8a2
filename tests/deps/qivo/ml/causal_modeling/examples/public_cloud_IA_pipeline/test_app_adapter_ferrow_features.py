import io
import json
import pickle
import subprocess
import sys

import numpy as np
import pytest

from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters import InputAdapterRawToEncoded
from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline import (
    app_adapter_ferrow_features as mod)
from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.app_adapter_ferrow_features import (
    appAdapterFerrowFeatures as A)


def alert(i=0, **kw):
    a = {"region": "eu", "datacenter": "dc1", "service": "compute", "event": "disk_full", "severity": "major",
         "resource": "host1.sda.part1", "text": "disk sda1 at 95 percent", "id": f"a{i}"}
    a.update(kw)
    return a


def book(*values):
    return {v: i for i, v in enumerate(values)}


MASTER_V2 = {"region": book("eu", "us"), "datacenter": book("dc1"), "service": book("c"), "event": book("disk_full"),
             "severity": book("major", "minor"),
             "resource": [book("hos"), book("sda"), book("sda"), book("part1"), book("par")],
             "text": book("disk $NUM at $NUM percent")}


def test_construction_and_versions():
    e = A()
    assert (e.feature_version, e.verbose, e.encoder_dicts, e.verbose_prefix) == ("v4", True, None, "appAdapterFerrowFeatures")
    assert list(e.version_to_func_map) == ["v4", "v3", "v2", "v1"]
    assert e.version_to_func_map["v2"] is A.encode_one_ferrow_alert_v2 and e.get_encoder_params() is None
    assert isinstance(e, InputAdapterRawToEncoded)
    A("v1", False, None, 1, 2, extra=3)
    for bad in ("v5", "V4", 4):
        with pytest.raises(ValueError, match=rf"^ERROR: requested feature version {bad} is not supported "
                                             r"\(supported versions: v4,v3,v2,v1\)$"):
            A(feature_version=bad)
    assert (mod.TEXTFIELD_TAKE_NCHARS, mod.RESOURCEFIELD_TAKE_NCHARS, mod.TIMEDELTA_KEY) == (30, 3, "timedelta")


def test_tokenizer_offline_and_lookup():
    assert A.my_tokenize("") == []
    assert A.my_tokenize("disk sda1 95 ²x ok") == ["disk", "$NUM", "$NUM", "$NUM", "ok"]
    assert A.encode_via_dict("b", {"a": 0, "b": 1}) == 1 and A.encode_via_dict("z", {"a": 0, "b": 1}) == 2
    assert A.encode_via_dict(3, {"3": 0}) == 1 and A.encode_via_dict(1.0, {1: 0}) == 0
    assert A.encode_via_dict("x", {}) == 0
    with pytest.raises(TypeError):
        A.encode_via_dict([1], {})


def test_tokenizer_needs_no_download_and_import_is_lazy(fresh_python):
    out = fresh_python("""
        import sys
        from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline import app_adapter_ferrow_features as m
        print('nltk.tokenize.punkt' not in sys.modules and 'nltk.data' not in sys.modules)
        print(m.appAdapterFerrowFeatures.my_tokenize('Mr. Smith lost host-10. Then 2 more.'))
    """).stdout.splitlines()
    assert out[0] == "True"
    assert out[1] == "['Mr', '.', 'Smith', 'lost', '$NUM', '.', 'Then', '$NUM', 'more', '.']"


@pytest.mark.parametrize("fn, expected", [
    (A.encode_one_ferrow_alert_v1, [0, 0, 0, 0, 0, 0, 0, 0]),
    (A.encode_one_ferrow_alert_v2, [0] * 11),
    (A.encode_one_ferrow_alert_v3, [0, 0, 0, 0]),
    (A.encode_one_ferrow_alert_v4, [0, 0, 0, 0, 0, 0, 0]),
])
def test_encoders(fn, expected):
    assert fn(alert(), MASTER_V2) == expected
    codes, descr = fn(alert(), MASTER_V2, generate_descr=True)
    assert len(codes) == len(descr) and all(k == "discrete" and c < n for c, (k, n) in zip(codes, descr))


def test_v2_layout_and_missing_fields():
    codes, descr = A.encode_one_ferrow_alert_v2(alert(region="us", service="xyz"), MASTER_V2, generate_descr=True)
    assert codes == [1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0]
    assert [n for _, n in descr] == [3, 2, 2, 2, 3, 2, 2, 2, 2, 2, 2]
    with_td = dict(MASTER_V2, timedelta=book(5))
    assert len(A.encode_one_ferrow_alert_v2(alert(timedelta=5), with_td)) == 12
    with pytest.raises(RuntimeError, match=r"^ERROR: the key 'timedelta' \(needed for format v2\) not found"):
        A.encode_one_ferrow_alert_v2(alert(), with_td)
    no_sev = alert()
    del no_sev["severity"]
    with pytest.raises(RuntimeError, match=r"needed for format v2"):
        A.encode_one_ferrow_alert_v4(no_sev, MASTER_V2)
    no_ev = alert()
    del no_ev["event"]
    with pytest.raises(RuntimeError, match=r"needed for format v3"):
        A.encode_one_ferrow_alert_v3(no_ev, MASTER_V2)
    bare = {"event": "disk_full", "severity": "major", "resource": "x"}
    assert A.encode_one_ferrow_alert_v3(bare, MASTER_V2) == [0, 1, 1, 1]
    with pytest.raises(AssertionError):
        A.encode_one_ferrow_alert_v1(bare, MASTER_V2)
    with pytest.raises(AssertionError):
        A.encode_one_ferrow_alert_v3(bare, dict(MASTER_V2, resource=[{}] * 4))


def test_resource_segments():
    rd = [book("ab"), book("x"), book("x"), book("y"), book("y")]
    codes = A.encode_one_ferrow_alert_v4(alert(resource="ab"), dict(MASTER_V2, resource=rd))
    assert codes[2:] == [0, 1, 1, 1, 1]
    codes = A.encode_one_ferrow_alert_v4(alert(resource="abc.x.y.zz.ww"), dict(MASTER_V2, resource=rd))
    assert codes[2:] == [1, 0, 0, 0, 0]
    assert A.encode_one_ferrow_alert_v4(alert(resource="a..y"), dict(MASTER_V2, resource=[{}, {"": 7}, {}, {}, {}]))[3] == 7


def test_capped_dicts(capsys):
    assert A.generate_capped_dict(["B", "A", "B", "A", "C"], 0) == {"B": 0, "A": 1, "C": 2}
    assert A.generate_capped_dict(["B", "A", "B", "A", "C"], 1, verbose=False) == {"B": 0, "A": 1}
    assert A.generate_capped_dict([], 0) == {}
    assert capsys.readouterr().out == ("INFO: generate_capped_dict: created a dict with 3 entries\n"
                                       "INFO: generate_capped_dict: created a dict with 0 entries\n")
    with pytest.raises(AssertionError):
        A.generate_capped_dict([1], -1)


def alerts_many(n=210, **kw):
    return [alert(i, **kw) for i in range(n)]


def test_lookup_dicts_per_version(capsys):
    d = A.generate_lookup_dicts(alerts_many(), "v2", verbose=False)
    assert list(d) == ["region", "datacenter", "service", "event", "severity", "resource", "text"]
    assert d["service"] == {"c": 0} and d["text"] == {"disk $NUM at $NUM percent": 0}
    assert d["resource"] == [{"hos": 0}, {"sda": 0}, {"sda": 0}, {"part1": 0}, {"par": 0}]
    assert capsys.readouterr().out == ""
    d = A.generate_lookup_dicts(alerts_many(timedelta=3), "v4", count_floor=300, verbose=False)
    assert list(d)[:6] == ["region", "datacenter", "service", "event", "severity", "timedelta"]
    assert d["region"] == {} and d["timedelta"] == {3: 0} and d["event"] == {"disk_full": 0}
    d = A.generate_lookup_dicts(alerts_many(3), "v1", verbose=False)
    assert list(d) == ["service", "event", "resource", "text"]
    assert capsys.readouterr().out.count("INFO: generate_capped_dict") == 2
    with pytest.raises(ValueError, match="^ERROR: unsupported encoder format v9$"):
        A.generate_lookup_dicts(alerts_many(3), "v9")
    with pytest.raises(IndexError):
        A.generate_lookup_dicts([], "v2", verbose=False)


def test_fit_encode_and_codebook_file(tmp_path, capsys):
    e = A(feature_version="v2", verbose=True)
    alerts = alerts_many()
    d = e.fit(alerts)
    assert e.encoder_dicts is d and e.get_encoder_params() is d
    codes, ids, descr = e.encode(alerts)
    assert codes.shape == (210, 11) and codes.dtype == np.int64 and ids[-1] == "a209" and len(descr) == 11
    assert capsys.readouterr().out.endswith("appAdapterFerrowFeatures (INFO): Processed 210 original alerts\n")
    fn = str(tmp_path / "f.dicts.json")
    e.save(fn)
    text = open(fn).read()
    assert text == json.dumps(d, indent=4) and not text.endswith("\n")
    other = A(feature_version="v2")
    other.load(fn)
    assert other.encoder_dicts == d
    buf = io.StringIO()
    e.save(buf)
    assert buf.getvalue() == text and not buf.closed
    other.load(io.BytesIO(text.encode()))
    assert other.encoder_dicts == d


def test_codebook_file_rules(tmp_path, capsys):
    e = A(verbose=True, encoder_dicts={"text": {1: 0, "é": 1}})
    fn = str(tmp_path / "x.json")
    e.save(fn)
    raw = open(fn, "rb").read()
    assert raw.isascii() and b"\\u00e9" in raw
    e.load(fn)
    assert e.encoder_dicts == {"text": {1: 0, "é": 1}} and list(e.encoder_dicts["text"]) == [1, "é"]
    with pytest.raises(TypeError):
        A(encoder_dicts={"t": {(1, 2): 0}}).save(str(tmp_path / "bad.json"))
    assert not (tmp_path / "bad.json").exists()
    legacy = tmp_path / "old.pkl"
    legacy.write_bytes(pickle.dumps({"event": {5: 0}}))
    e.load(str(legacy))
    assert e.encoder_dicts == {"event": {5: 0}}
    assert capsys.readouterr().out == "WARN: Pickle encoder dict format is obsolete!\n"
    upper = tmp_path / "codes.JSON"
    upper.write_text("{}")
    with pytest.raises(pickle.UnpicklingError):
        e.load(str(upper))
    assert e.encoder_dicts == {"event": {5: 0}}
    with pytest.raises(RuntimeError, match=r"^appAdapterFerrowFeatures \(ERROR\): Save request failed"):
        A().save(7)
    for call in (e.save, e.load):
        with pytest.raises(ValueError, match=r"unsupported handle type <class 'pathlib.PosixPath'>"):
            call(tmp_path / "p.json")


def test_generate_static_features_checks():
    e = A(feature_version="v3", verbose=False, encoder_dicts=MASTER_V2)
    codes, ids, descr = e.generate_static_features([alert(7)])
    assert codes.shape == (1, 4) and ids.tolist() == ["a7"] and len(descr) == 4
    with pytest.raises(AssertionError):
        e.generate_static_features((alert(),))
    with pytest.raises(AssertionError):
        e.generate_static_features([])
    with pytest.raises(KeyError):
        e.generate_static_features([alert()], id_field="nope")


def severity_alerts(n=900, datacenters=4):
    return [{"id": i, "region": "r", "datacenter": "dc%d" % (i % datacenters), "service": ["s"], "event": "e%d" % (i % 2),
             "severity": i % 3, "resource": "a.b.c", "text": "disk full"} for i in range(n)]


def test_codebook_keys_keep_their_types(tmp_path):
    al = severity_alerts()
    fe = A(feature_version="v4", verbose=False)
    fe.fit(alerts=al)
    buf = io.StringIO()
    fe.save(buf)
    buf.seek(0)
    fe2 = A(feature_version="v4", verbose=False)
    fe2.load(buf)
    np.testing.assert_array_equal(fe.encode(alerts=al)[0], fe2.encode(alerts=al)[0])
    assert fe2.encode(alerts=al)[0][:3, 1].tolist() == [0, 1, 2]
    # every JSON key type, with a text key that reads like a number beside the number
    books = {"severity": {2: 0, "2": 1, 1.5: 2, True: 3, None: 4}, "event": {"x": 0},
             "resource": [{"a": 0}, {7: 0}, {}, {}, {}]}
    fn = str(tmp_path / "typed.dicts.json")
    A(encoder_dicts=books).save(fn)
    plain = json.load(open(fn))
    typed = plain.pop("__typed_keys__")
    assert list(typed) == ["severity", "resource"] and typed["resource"][0] is None
    assert plain["severity"] == {"2": 1, "1.5": 2, "true": 3, "null": 4}  # what readers of plain JSON see
    back = A()
    back.load(fn)
    assert back.encoder_dicts == books and list(back.encoder_dicts["severity"]) == [2, "2", 1.5, True, None]
    assert list(back.encoder_dicts) == ["severity", "event", "resource"]


def test_codebook_files_written_before_still_load(tmp_path):
    fn = tmp_path / "old.dicts.json"
    fn.write_text(json.dumps({"severity": {"2": 0}, "event": {"e": 0}}, indent=4))
    e = A()
    e.load(str(fn))
    assert e.encoder_dicts == {"severity": {"2": 0}, "event": {"e": 0}}
    fn.write_text(json.dumps({"severity": {"2": 0}, "__typed_keys__": {"severity": [[2]]}}))
    with pytest.raises(ValueError, match=r"malformed codebook file: the typed keys of 'severity'"):
        e.load(str(fn))
    assert e.encoder_dicts == {"severity": {"2": 0}, "event": {"e": 0}}


@pytest.mark.parametrize("version, field, alerts", [
    ("v2", "datacenter", severity_alerts(datacenters=5)),
    ("v4", "severity", [dict(a, severity=a["id"]) for a in severity_alerts()]),  # every severity once
])
def test_fit_refuses_a_codebook_it_cannot_use(version, field, alerts):
    e = A(feature_version=version, verbose=False, encoder_dicts={"kept": {}})
    with pytest.raises(ValueError, match=rf"^ERROR: no value of the field '{field}' occurs more than 200 times "
                                         rf"in the 900 alerts .* format {version}$"):
        e.fit(alerts)
    assert e.encoder_dicts == {"kept": {}}
    assert A(feature_version="v4", verbose=False).fit(severity_alerts(datacenters=5))["datacenter"] == {}


class Planted:
    """Pickles to a call that creates a file."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return open, (self.marker, "w")


def test_legacy_codebook_pickles_hold_plain_values_only(tmp_path):
    e = A(verbose=False)
    legacy = tmp_path / "old.pkl"
    legacy.write_bytes(pickle.dumps({"severity": {np.int64(2): 0, 3: 1}, "resource": [{"a": 0}]}))
    e.load(str(legacy))
    assert e.encoder_dicts == {"severity": {2: 0, 3: 1}, "resource": [{"a": 0}]}
    legacy.write_bytes(pickle.dumps({"event": {"x": Planted(str(tmp_path / "ran"))}}))
    with pytest.raises(pickle.UnpicklingError, match=r"refusing to load '.*open' from the codebook file"):
        e.load(str(legacy))
    assert not (tmp_path / "ran").exists() and e.encoder_dicts["severity"] == {2: 0, 3: 1}
