"""The resource catalog: name grammar, validation, aliases, filters, and its base."""
import datetime
import logging
import time

import pytest

from velora_ts_libs.deps.tarsel_core.config.catalog import base as base_mod
from velora_ts_libs.deps.tarsel_core.config.catalog import resource as resource_mod
from velora_ts_libs.deps.tarsel_core.config.catalog.base import BaseCatalog, _get_timestamp
from velora_ts_libs.deps.tarsel_core.config.catalog.resource import ResourceCatalog

from tests.deps.tarsel_core.tarsel_core_fixtures import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO

TS = "2021-07-14-10-30-00"
TS2 = "2021-08-01-00-00-00"
WHEN = datetime.datetime(2021, 7, 14, 10, 30, 0)
BASE_URL = "https://host/artifactory/res"


def name(version="v0-0-5", lang=True, desc="stock", ts=TS, block=("entity-mentions", "tagger")):
    parts = ["file", "path", version, *block]
    if lang:
        parts += ["lang", "zh-cn"]
    return "_".join(parts + [desc, ts])


def loc(full):
    return f"{BASE_URL}/resources/{full}.zip"


def catalog(mapping=None, version="0.0.5"):
    return ResourceCatalog(mapping or {}, version, BASE_URL)


@pytest.mark.parametrize("pieces, expected", [
    (TS.split("-"), WHEN), (["2021", "13", "01", "00", "00", "00"], None), (["x"] * 6, None), (TS.split("-")[:5], None),
    (None, None), ("2021-07-14-10-30-00", None), ([2021, 7, 14, 10, 30, 0], None)])
def test_get_timestamp_never_raises(pieces, expected):
    assert _get_timestamp(pieces) == expected


def test_split_resource_key():
    assert ResourceCatalog._split_resource_key(name()) == {
        "resource_type": "file", "resource_shortname": "path", "library_version": "0.0.5",
        "block_type": "entity-mentions", "block_shortname": "tagger", "language": "zh-cn",
        "description": "stock", "timestamp": WHEN}
    assert list(ResourceCatalog._split_resource_key(name())) == [
        "resource_type", "resource_shortname", "library_version", "block_type", "block_shortname", "language",
        "description", "timestamp"]
    assert ResourceCatalog._split_resource_key(name(lang=False))["language"] is None
    extra = ResourceCatalog._split_resource_key("file_path_v0-0-5_bt_bs_x1_x2_lang_en_desc_" + TS)
    assert (extra["block_type"], extra["block_shortname"], extra["language"]) == ("bt", "bs", "en")
    assert ResourceCatalog._split_resource_key(name(version="vv0-0-5"))["library_version"] == "0.0.5"
    alias = ResourceCatalog._split_resource_key("file_path_entity-mentions_tagger_zh-cn_stock")
    assert alias["library_version"] is None and alias["timestamp"] is None and alias["description"] == "zh-cn"
    assert not ResourceCatalog._check_valid_resource(alias)
    empty = ResourceCatalog._split_resource_key("")
    assert empty["resource_type"] == "" and all(v is None for k, v in empty.items() if k != "resource_type")
    assert not ResourceCatalog._check_valid_resource(empty)
    assert ResourceCatalog._check_valid_resource(ResourceCatalog._split_resource_key(name()))
    assert ResourceCatalog.is_aliased("a_b_c_d_e_f") and not ResourceCatalog.is_aliased("a_b_c_d_e")
    with pytest.raises(TypeError, match="<COR53460717E>"):
        ResourceCatalog._split_resource_key(5)


def test_alias_filter_keeps_usable_resources_and_points_aliases_at_the_newest(caplog):
    caplog.set_level(logging.DEBUG, logger="CFGPXNRSC")
    old, new = name(version="v0-0-4"), name(version="v0-0-5", ts=TS2)
    future = name(version="v0-0-6", desc="future")
    resources = {old: loc(old), new: loc(new), future: loc(future)}
    snapshot = dict(resources)
    out = catalog().alias_filter_resources(resources)
    assert resources == snapshot
    alias = "file_path_entity-mentions_tagger_zh-cn_stock"
    assert out == {old: loc(old), new: loc(new), alias: loc(new)}
    assert list(out) == [old, new, alias]
    reversed_out = catalog().alias_filter_resources(dict(reversed(list(resources.items()))))
    assert reversed_out[alias] == loc(new)
    messages = [r.getMessage() for r in caplog.records]
    assert f"Resource {future} requires library version >= 0.0.6" in messages
    assert f"Resource {old} has alias {alias}" in messages and f"For resource: {old}" in messages


def test_multi_in_place_of_missing_parts_and_ties():
    bare = "file_path_v0-0-1_stock_" + TS
    out = catalog().alias_filter_resources({bare: loc(bare)})
    assert out["file_path_multi_multi_multi_stock"] == loc(bare)
    a, b = name(ts=TS), name(ts=TS2)  # same library version, later timestamp wins
    assert catalog().alias_filter_resources({b: loc(b), a: loc(a)})["file_path_entity-mentions_tagger_zh-cn_stock"] == loc(b)
    copy = a.replace("_tagger_", "_tagger_extra_")  # an ignored extra part: same alias, version and time
    with pytest.raises(AssertionError, match=r"^Two resources are exactly the same version! This: " + copy):
        catalog().alias_filter_resources({a: loc(a), copy: loc(copy)})


def test_invalid_entries():
    good = name()
    alias = "file_path_entity-mentions_tagger_zh-cn_stock"
    future = name(version="v9-0-0")
    out = catalog().alias_filter_resources({
        "garbage": loc("garbage"),                 # invalid name and archive
        "also-garbage": loc(good),                 # invalid name, valid archive: kept as is
        alias: loc(future),                         # an alias entry naming a valid archive stays, unchecked
        "number": 42,                               # a location that is not a string
        "tail": "no-slash-" + good + ".zip"})
    # a location without "/" is its own last segment: this one names a valid archive
    assert out == {"also-garbage": loc(good), alias: loc(future), "tail": "no-slash-" + good + ".zip"}
    with pytest.raises(TypeError, match="<COR53460717E>"):
        catalog().alias_filter_resources({3: "x"})
    with pytest.raises(TypeError, match="<COR50327132E>"):
        catalog().alias_filter_resources([("a", "b")])


def test_filters_return_new_catalogs():
    en = name(lang=True)
    plain = name(lang=False, desc="other", block=("dep", "parser"))
    model = "model_" + en[len("file_"):]
    cat = catalog({en: loc(en), plain: loc(plain), model: loc(model)})
    assert set(cat.filter_by_resource_type("file")) == {en, plain}
    assert set(cat.filter_by_resource_type("file", "model")) == {en, plain, model}
    assert set(cat.filter_by_language("zh-cn")) == {en, model}
    assert set(cat.filter_by_block_type("dep")) == {plain} == set(cat.filter_by_block_shortname("parser"))
    assert set(cat.filter_by_resource_shortname("tagger")) == {en, model}  # inner filters match any inner part
    assert set(cat.filter_by_library_version("0.0.5")) == {en, plain, model}
    assert cat.filter_by_library_version("0.0.6") == {}
    assert set(cat.filter_by_resource_description(TS)) == {en, plain, model}
    narrowed = cat.filter_by_language("zh-cn")
    assert isinstance(narrowed, ResourceCatalog) and narrowed is not cat and len(cat) == 3
    assert (narrowed.library_version, narrowed.artifact_path) == ("0.0.5", BASE_URL)
    assert resource_mod._format_library_version("0.0.5") == "v0-0-5"


def test_non_aliased_and_non_latest():
    new = name(ts=TS2)
    alias = "file_path_entity-mentions_tagger_zh-cn_stock"
    cat = catalog({new: loc(new), alias: loc(new)})
    assert dict(cat.filter_non_aliased()) == {alias: loc(new)}
    assert dict(cat.filter_non_latest()) == {new: loc(new)}


@pytest.mark.parametrize("a, b, expected", [
    (("0.0.5", TS), ("0.0.4", TS2), 1), (("0.0.4", TS2), ("0.0.5", TS), -1), (("0.0.5", TS2), ("0.0.5", TS), 1),
    (("0.0.5", TS), ("0.0.5", TS), 0), (("0.0.5", None), ("0.0.5", TS), -1)])
def test_compare_module_versions(a, b, expected):
    parse = lambda v, t: {"library_version": v, "timestamp": _get_timestamp(t.split("-")) if t else None}
    assert BaseCatalog.compare_module_versions(parse(*a), parse(*b)) == expected


def test_listing_through_the_artifactory_server(artifactory, monkeypatch):
    old, new = name(version="v0-0-4"), name(ts=TS2)
    for full in (old, new):
        artifactory.state.files[f"resources/{full}.zip"] = b"zip"
    artifactory.state.files["resources/readme.txt"] = b"no"
    artifactory.state.files["resources/sub/deeper.zip"] = b"no"
    url = f"{artifactory.url}/artifactory/{REPO}"
    monkeypatch.setenv("ARTIFACTORY_USERNAME", ARTIFACTORY_USER)
    monkeypatch.setenv("ARTIFACTORY_API_KEY", ARTIFACTORY_PASSWORD)
    cat = ResourceCatalog({}, "0.0.5", url)
    assert cat._get_all_artifacts("resources") == {old: f"{url}/resources/{old}.zip", new: f"{url}/resources/{new}.zip"}
    everything = cat.get_resources()
    alias = "file_path_entity-mentions_tagger_zh-cn_stock"
    assert set(everything) == {old, new, alias}
    assert set(cat.get_alias_resources()) == {alias}
    assert dict(cat.get_latest_resources()) == {new: f"{url}/resources/{new}.zip"}
    import requests
    with pytest.raises(requests.HTTPError):
        cat.get_resources(username=ARTIFACTORY_USER, password="wrong")
    assert ResourceCatalog({}, "0.0.5", f"{artifactory.url}/artifactory/{REPO}/nothing").get_resources() == {}


def test_listing_ends_within_the_transfer_bounds(bad_server, short_timeouts):
    t0 = time.monotonic()
    with pytest.raises(OSError):
        ResourceCatalog({}, "0.0.5", f"{bad_server.url}/artifactory/res").get_resources(ARTIFACTORY_USER,
                                                                                         ARTIFACTORY_PASSWORD)
    assert time.monotonic() - t0 < 4


@pytest.mark.parametrize("hostile_server, error, message", [
    ("slow status", OSError, "did not complete within transfer_timeout"),
    ("continue", OSError, "did not complete within transfer_timeout"),
    ("redirects", OSError, "did not complete within transfer_timeout"),
    ("gzip bomb", ValueError, r"The resource listing holds more than max_answer_bytes \(67108864 bytes\)"),
], indirect=["hostile_server"])
def test_the_listing_is_bounded_from_connecting_to_its_last_byte(hostile_server, short_timeouts, error, message):
    t0 = time.monotonic()
    with pytest.raises(error, match=message):
        ResourceCatalog({}, "0.0.5", f"{hostile_server.url}/artifactory/res").get_resources(ARTIFACTORY_USER,
                                                                                             ARTIFACTORY_PASSWORD)
    assert time.monotonic() - t0 < 4


def test_credentials_are_sent_over_https_or_to_the_loopback_interface_only():
    with pytest.raises(ValueError, match="artifact_path must be an https URL"):
        ResourceCatalog({}, "0.0.5", "http://artifacts.example.com/artifactory/res").get_resources("u", "p")
