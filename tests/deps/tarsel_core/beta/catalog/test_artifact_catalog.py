"""The model catalog over repositories: histories, filters, look-ups, saving, loading, caching,
deleting and the tree view. Repositories here are small test doubles with the members the
catalog uses; the catalog over real repositories is tested in test_repository.py."""
import base64
import io
import itertools
import logging
import os
import subprocess
import sys
import uuid
import zipfile

import pytest
import requests
from tests.deps.tarsel_core.tarsel_core_fixtures import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO, S3_ACCESS_KEY, S3_SECRET_KEY

from velora_ts_libs.deps.tarsel_core.beta.catalog import artifact_catalog as ac
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.beta.catalog.model_commit_metadata import ModelCommitMetadata
from velora_ts_libs.deps.tarsel_core.beta.remotes.artifactory import ArtifactoryRemote
from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote
from velora_ts_libs.deps.tarsel_core.config.catalog.resource import ResourceCatalog
from velora_ts_libs.deps.tarsel_core.toolkit.web import WebClient

GREEN, RED, RESET = "\x1b[32m", "\x1b[31m", "\x1b[0m"


def rec(name, parent=None, kind="block", feature="f", algorithm="a", languages=("en",), deleted=False, uid=None):
    uid = uid or uuid.uuid4()
    r = ModelCommitMetadata(os.path.join(kind + "s", feature, algorithm, f"{name}_@{uid}.zip"), name, kind, feature,
                            algorithm, "mid", list(languages), "0.1.0", uid,
                            parent.uuid if isinstance(parent, ModelCommitMetadata) else parent)
    r.set_deleted(deleted)
    return r


class Repo:
    """Test double of a repository: a commit map plus call records."""

    def __init__(self, records=(), default=False, name="repo", nickname="nick", root="/nonexistent"):
        self.commits = {r.uuid: r for r in records}
        self.default_repository = default
        self.name, self.nickname, self.root = name, nickname, str(root)
        self.fetches, self.pulled, self.deleted, self.committed = 0, [], [], []

    def fetch(self):
        self.fetches += 1

    def pull(self, record):
        self.pulled.append(record)

    def delete(self, record):
        record.set_deleted(True)
        self.deleted.append(record)

    def commit(self, **kwargs):
        self.committed.append(kwargs)
        return "new-record"


def chain(n, name="m", **kw):
    out = [rec(name, **kw)]
    for _ in range(n - 1):
        out.append(rec(name, parent=out[-1], **kw))
    return out


# ---- construction and listing ------------------------------------------------------

NONE_IS_DEFAULT = r"^No default repo: .*pass default_repository=True to it \(Repository\(root, default_repository=True\)\)$"
TWO_ARE_DEFAULT = r"^No default repo: 2 repositories have default_repository=True; exactly one must be the default$"


@pytest.mark.parametrize("defaults, error", [((), NONE_IS_DEFAULT), ((True, True), TWO_ARE_DEFAULT), ((True,), None),
                                             ((False, True, False), None), ((False, False), NONE_IS_DEFAULT),
                                             ((False,), NONE_IS_DEFAULT)])
def test_exactly_one_default_repository(defaults, error):
    repos = [Repo(default=d) for d in defaults]
    if error is None:
        assert ArtifactCatalog(repos).repositories is repos
    else:
        with pytest.raises(ValueError, match=error):
            ArtifactCatalog(repos)


def test_a_lone_repository_without_the_default_flag_says_what_to_pass(tmp_path):
    with pytest.raises(ValueError, match="pass default_repository=True"):
        ArtifactCatalog([Repository(str(tmp_path))])
    assert ArtifactCatalog([Repository(str(tmp_path), default_repository=True)]).models() == {}


def test_models_of_empty_repositories_and_refresh():
    repos = [Repo(default=True), Repo()]
    cat = ArtifactCatalog(repos)
    assert cat.models() == {}
    assert [r.fetches for r in repos] == [1, 1]
    # Look-ups by id refresh every repository first, as look-ups by name do.
    assert cat._find_by_uuid(uuid.uuid4()) == (None, None) and [r.fetches for r in repos] == [2, 2]
    assert cat._find_by_name("nothing") == ([], None) and [r.fetches for r in repos] == [3, 3]


@pytest.mark.parametrize("order", list(itertools.permutations(range(3))))
def test_history_is_oldest_first_whatever_the_map_order(order):
    a, b, c = chain(3)
    records = [(a, b, c)[i] for i in order]
    assert ArtifactCatalog([Repo(records, default=True)]).models() == {"m": [a, b, c]}


def test_long_chain_and_dangling_parent():
    records = chain(1500)
    records.reverse()
    lone = rec("lone", parent=uuid.uuid4())
    histories = ArtifactCatalog._build_model_histories({r.uuid: r for r in records + [lone]})
    assert histories["m"] == records[::-1] and histories["lone"] == [lone]


@pytest.mark.parametrize("broken", ["same_parent", "two_roots", "cycle"])
def test_a_broken_chain_stays_within_its_name(broken):
    a = rec("m")
    if broken == "same_parent":
        records = [a, rec("m", parent=a), rec("m", parent=a)]
    elif broken == "two_roots":
        records = [a, rec("m")]
    else:
        x, y = uuid.uuid4(), uuid.uuid4()
        records = [rec("m", parent=y, uid=x), rec("m", parent=x, uid=y)]
    fine = rec("fine")
    cat = ArtifactCatalog([Repo(records + [fine], default=True)])
    with pytest.warns(UserWarning, match="version history of model 'm' is forked"):
        assert cat.models() == {"m": records, "fine": [fine]}  # the fork in commit order
        assert cat._find_by_name("fine")[0] == [fine] and cat.exists("fine") and cat.exists("m")


def test_filters_look_at_the_first_record_only():
    first = rec("x", kind="block", feature="sent", algorithm="cnn", languages=["en"])
    later = rec("x", parent=first, kind="workflow", feature="other", algorithm="rnn", languages=["de"])
    y = rec("y", kind="workflow", feature="sent", algorithm="rnn", languages=["de", "en"])
    cat = ArtifactCatalog([Repo([first, later, y], default=True)])
    assert set(cat.models()) == {"x", "y"}
    assert cat.models(kind="") == cat.models() == cat.models(latest_only=True)
    assert set(cat.models(kind="block")) == {"x"} and cat.models(kind="Block") == {}
    assert set(cat.models(feature="sent")) == {"x", "y"} and set(cat.models(algorithm="rnn")) == {"y"}
    assert set(cat.models(language="en")) == {"x", "y"} and set(cat.models(language="de")) == {"y"}
    assert set(cat.models(kind="workflow", language="en")) == {"y"}
    for bad in (dict(kind=1), dict(feature=["f"]), dict(algorithm=b"a"), dict(language=3.0)):
        repo = Repo(default=True)
        with pytest.raises(TypeError):
            ArtifactCatalog([repo]).models(**bad)
        assert repo.fetches == 0
        with pytest.raises(TypeError):
            ArtifactCatalog._filter_models({}, **bad)


def test_deleted_versions():
    a, b = chain(2)
    b.set_deleted(True)
    gone = chain(2, name="gone", deleted=True)
    cat = ArtifactCatalog([Repo([a, b] + gone, default=True)])
    assert cat.models() == {"m": [a]}
    assert cat.models(show_deleted=True) == {"m": [a, b], "gone": gone}
    assert ArtifactCatalog._filter_models({"gone": gone}) == {"gone": []}
    listed = cat.models(show_deleted=True)["m"]
    listed.append("junk")  # the result is the caller's own
    assert cat.models(show_deleted=True)["m"] == [a, b]


def test_one_name_in_two_repositories():
    a1, a2 = chain(2)
    b1 = rec("m")
    first, second = Repo([a1, a2], default=True, name="one"), Repo([b1], name="two")
    cat = ArtifactCatalog([first, second])
    assert cat.models() == {"m": [b1]}
    assert cat._find_by_name("m") == ([b1], second)
    shared = Repo([b1], name="three")
    assert ArtifactCatalog([shared, Repo(default=True), second])._find_by_name("m") == ([b1], shared)
    assert cat._find_by_uuid(a2.uuid) == (a2, first)
    with pytest.raises(TypeError):
        cat._find_by_name(b1.uuid)


# ---- saving, loading, caching ------------------------------------------------------

def test_a_name_that_reads_like_a_uuid_is_a_name(tmp_path):
    text = str(uuid.uuid4())
    r = rec(text)
    cat = ArtifactCatalog([Repo([r], default=True, root=tmp_path)])
    assert cat.exists(text) and not cat.exists(uuid.UUID(text)) and cat.exists(r.uuid)


def test_exists_and_load_of_deleted_models(tmp_path):
    a, b = chain(2)
    repo = Repo([a, b], default=True, root=tmp_path)
    cat = ArtifactCatalog([repo])
    assert cat.exists("m") and cat.exists(b.uuid)
    cat.delete(b.uuid)
    assert repo.deleted == [b] and not cat.exists(b.uuid) and cat.exists("m")
    a.set_deleted(True)
    assert not cat.exists("m")
    for ref in ("m", b.uuid, "unknown", uuid.uuid4()):
        with pytest.raises(ValueError, match="^Model does not exist$"):
            cat.load(ref)
    assert repo.pulled == []


def write_archive(repo_root, record, entries=None):
    path = os.path.join(repo_root, record.repo_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path, "w") as z:
        for name, data in (entries or {"config.json": "{}"}).items():
            z.writestr(name, data)
    return path


def config(tag):
    return {"config.json": '{"v": "%s"}' % tag}


def test_name_operations_use_the_newest_undeleted_version(tmp_path, monkeypatch):
    a, b, c = chain(3)
    repo = Repo([a, b, c], default=True, root=tmp_path)
    cat = ArtifactCatalog([repo])
    write_archive(tmp_path, a, config("a"))
    assert not cat.cached("m")  # the newest version's archive is not there yet
    write_archive(tmp_path, c, config("c"))
    assert cat.cached("m") and cat.cached(c.uuid) and not cat.cached(b.uuid)
    seen = []
    monkeypatch.setattr(ac, "_load_saved", lambda cfg, open_entry: seen.append(cfg["v"]) or "model")
    assert cat.load("m") == "model" and seen == ["c"] and repo.pulled == [c]
    cat.cache("m")
    assert repo.pulled == [c, c]
    c.set_deleted(True)  # newest deleted, older not: the older undeleted one serves
    write_archive(tmp_path, b, config("b"))
    assert cat.load("m") == "model" and seen == ["c", "b"] and cat.cached("m")
    with pytest.raises(ValueError, match="Model does not exist"):
        cat.cache("unknown")
    assert not cat.cached("unknown") and not cat.cached(uuid.uuid4())


def test_load_leaves_no_temporary_directory(tmp_path, monkeypatch):
    import tempfile
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    r, art = rec("m"), rec("art")
    cat = ArtifactCatalog([Repo([r, art], default=True, root=tmp_path / "repo")])
    write_archive(tmp_path / "repo", r, config("m"))
    write_archive(tmp_path / "repo", art, {"config.json": '{"artifacts": "artifacts"}', "artifacts/w.bin": "w"})
    monkeypatch.setattr(ac, "_load_saved", lambda cfg, open_entry: cfg["v"])
    monkeypatch.setattr(ac.tarsel_core, "load", lambda d: sorted(os.listdir(d)))
    assert cat.load("m") == "m" and cat.load("art") == ["artifacts", "config.json"] and os.listdir(scratch) == []

    def fail(*args):
        raise RuntimeError("broken model")
    monkeypatch.setattr(ac, "_load_saved", fail)
    monkeypatch.setattr(ac.tarsel_core, "load", fail)
    for name in ("m", "art"):
        with pytest.raises(RuntimeError, match="broken model"):
            cat.load(name)
    assert os.listdir(scratch) == []
    os.remove(os.path.join(tmp_path, "repo", r.repo_path))
    with pytest.raises(FileNotFoundError):
        cat.load("m")
    assert os.listdir(scratch) == []


def test_artifact_entries_stay_inside_the_temporary_directory(tmp_path, monkeypatch):
    r = rec("m")
    cat = ArtifactCatalog([Repo([r], default=True, root=tmp_path / "repo")])
    write_archive(tmp_path / "repo", r, {"config.json": '{"artifacts": "artifacts"}', "artifacts/../../escaped.txt": "x",
                                         "/abs_escape.txt": "y", "artifacts/sub/../../up.txt": "z",
                                         "artifacts/ok.bin": "k", "unnamed.bin": "u"})
    found = []

    def collect(directory):
        for base, _, files in os.walk(directory):
            found.extend(os.path.relpath(os.path.join(base, f), directory) for f in files)
        return "ok"
    monkeypatch.setattr(ac.tarsel_core, "load", collect)
    assert cat.load("m") == "ok"
    assert all(not p.startswith("..") and not os.path.isabs(p) for p in found)
    assert sorted(found) == ["artifacts/escaped.txt", "artifacts/ok.bin", "artifacts/sub/up.txt", "config.json"]
    assert not (tmp_path / "escaped.txt").exists() and not os.path.exists("/abs_escape.txt")


@pytest.mark.parametrize("repo_path", ["../outside.zip", "/etc/passwd", "blocks/../../x.zip", "blocks//x.zip"])
def test_records_whose_archive_leaves_the_repository_are_refused(tmp_path, repo_path):
    r = ModelCommitMetadata(repo_path, "m", "block", "f", "a", "id", None, "0.1.0", uuid.uuid4())
    cat = ArtifactCatalog([Repo([r], default=True, root=tmp_path)])
    assert cat.cached("m") is False
    with pytest.raises(ValueError, match="leaves the repository"):
        cat.load("m")


def test_save_chains_versions_in_the_repository_holding_the_name():
    default, other = Repo(default=True, name="d"), Repo(name="o")
    a = rec("held")
    other.commits[a.uuid] = a
    cat = ArtifactCatalog([default, other])
    assert cat.save("MODEL", ["en"], model_name="fresh") == "new-record"
    assert default.committed == [dict(loaded_model="MODEL", languages_supported=["en"], model_name="fresh", parent=None)]
    cat.save("MODEL", None, model_name="held")
    assert other.committed == [dict(loaded_model="MODEL", languages_supported=None, model_name="held", parent=a)]
    cat.save("MODEL", ["fr"], parent=a)
    assert default.committed[-1] == dict(loaded_model="MODEL", languages_supported=["fr"], model_name="held", parent=a)
    a.set_deleted(True)  # a deleted newest version still continues the chain
    cat.save("MODEL", [], model_name="held")
    assert other.committed[-1]["parent"] is a


def test_save_argument_errors_touch_no_repository():
    repo = Repo(default=True)
    cat = ArtifactCatalog([repo])
    for kwargs in ({}, {"model_name": ""}, {"model_name": None}):
        with pytest.raises(ValueError, match="^Either model name or parent is required to catalog a model$"):
            cat.save("MODEL", ["en"], **kwargs)
    with pytest.raises(TypeError):
        cat.save("MODEL", ["en"], model_name=7)
    assert repo.fetches == 0 and repo.committed == []


def test_delete_by_name_uuid_and_other_values():
    a, b = chain(2)
    b.set_deleted(True)
    repo = Repo([a, b], default=True)
    cat = ArtifactCatalog([repo])
    cat.delete("unknown")
    cat.delete(3.5)
    cat.delete(str(a.uuid))  # a name, and no such name
    assert repo.deleted == []
    cat.delete("m")
    assert repo.deleted == [a, b]
    with pytest.raises(ValueError, match="Model does not exist"):
        cat.delete(uuid.uuid4())


# ---- tree view ---------------------------------------------------------------------

class Terminal(io.StringIO):
    """Standard output that says it is a terminal."""

    def isatty(self):
        return True


def tree(repos, capsys, terminal=True):
    """print_tree's output, written to a terminal (or, with terminal=False, to pytest's capture)."""
    if not terminal:
        ArtifactCatalog(repos).print_tree()
        return capsys.readouterr().out
    out = Terminal()
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(sys, "stdout", out)
        ArtifactCatalog(repos).print_tree()
    return out.getvalue()


def test_tree_of_empty_repositories(capsys):
    out = tree([Repo(default=True, name="local", nickname="mine"), Repo(name="s3", nickname="shared")], capsys)
    assert out == "ArtifactCatalog\n├── local(mine)\n└── s3(shared)\n"


def test_tree_of_a_version_chain_with_colours(tmp_path, capsys):
    a, b, c = chain(3, name="clf", kind="block", feature="anomaly", algorithm="pca")
    b.set_deleted(True)
    write_archive(tmp_path, a)
    write_archive(tmp_path, c)
    repos = [Repo([c, a, b], default=True, name="local", nickname="l", root=tmp_path)]
    out = tree(repos, capsys)
    assert out == (
        "ArtifactCatalog\n"
        "└── local(l)\n"
        "    └── block\n"
        "        └── anomaly\n"
        "            └── pca\n"
        f"                └── {GREEN}clf (v0){RESET}\n"
        f"                    └── {RED}clf (v1){RESET}\n"
        f"                        └── {GREEN}clf (v2){RESET}\n")
    # Into a pipe or a file: the same tree without colour codes.
    assert tree(repos, capsys, terminal=False) == out.replace(GREEN, "").replace(RED, "").replace(RESET, "")


TREE_SCRIPT = """
import sys, uuid
sys.path.insert(0, {tests!r})
from tests.deps.tarsel_core.beta.catalog.test_artifact_catalog import Repo, chain
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
ArtifactCatalog([Repo(chain(2), default=True, name="r", nickname="n")]).print_tree()
"""


def test_colour_codes_only_on_a_terminal(tmp_path):
    import pty
    from pathlib import Path
    script = TREE_SCRIPT.format(tests=str(Path(__file__).resolve().parents[5]))
    piped = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, timeout=120, check=True).stdout
    assert piped.decode().splitlines()[-2:] == ["                └── m (v0)", "                    └── m (v1)"]
    leader, follower = pty.openpty()
    try:
        subprocess.run([sys.executable, "-c", script], stdout=follower, timeout=120, check=True)
        os.close(follower)
        seen = b""
        while True:
            try:
                got = os.read(leader, 65536)
            except OSError:  # the terminal's other end is closed: everything was read
                break
            if not got:
                break
            seen += got
    finally:
        os.close(leader)
    assert f"{RED}m (v0){RESET}".encode() in seen and f"{RED}m (v1){RESET}".encode() in seen


def test_a_record_hangs_under_its_parent_whatever_its_group(tmp_path, capsys):
    a = rec("m", algorithm="one")
    b = rec("m", parent=a, algorithm="two")
    c1 = rec("m", parent=b, algorithm="two")
    out = tree([Repo([a, b, c1], default=True, name="r", nickname="n", root=tmp_path)], capsys)
    assert out == (
        "ArtifactCatalog\n"
        "└── r(n)\n"
        "    └── block\n"
        "        └── f\n"
        "            ├── one\n"
        f"            │   └── {RED}m (v0){RESET}\n"
        f"            │       └── {RED}m (v1){RESET}\n"
        f"            │           └── {RED}m (v2){RESET}\n"
        "            └── two\n")


def test_children_of_one_parent_come_in_commit_map_order_per_generation(capsys):
    root = rec("p")
    kids = [rec(f"k{i}", parent=root) for i in range(3)]
    grandchild = rec("g", parent=kids[0])
    out = tree([Repo([grandchild, kids[2], root, kids[0], kids[1]], default=True, name="r", nickname="n")], capsys)
    labels = [line.split("── ")[-1] for line in out.splitlines()[5:]]
    assert labels == [f"{RED}p (v0){RESET}", f"{RED}k2 (v1){RESET}", f"{RED}k0 (v1){RESET}",
                      f"{RED}g (v2){RESET}", f"{RED}k1 (v1){RESET}"]


def test_orphans_and_cycles_end_under_their_algorithm_node(capsys):
    x, y = uuid.uuid4(), uuid.uuid4()
    orphan = rec("orphan", parent=uuid.uuid4())
    loop = [rec("loop", parent=y, uid=x), rec("loop", parent=x, uid=y)]
    ok = rec("ok")
    out = tree([Repo([orphan] + loop + [ok], default=True, name="r", nickname="n")], capsys)
    assert out == (
        "ArtifactCatalog\n"
        "└── r(n)\n"
        "    └── block\n"
        "        └── f\n"
        "            └── a\n"
        f"                ├── {RED}ok (v0){RESET}\n"
        f"                ├── {RED}orphan (v0){RESET}\n"
        f"                ├── {RED}loop (v0){RESET}\n"
        f"                └── {RED}loop (v0){RESET}\n")


def test_uuids_in_tree_and_create_node():
    from anytree import Node
    top = Node("root", model=None)
    algo = Node("a", parent=Node("f", parent=Node("k", parent=Node("r", parent=top, model=None), model=None),
                                 model=None), model=None)
    r = rec("m")
    cat = ArtifactCatalog([Repo([r], default=True)])
    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(sys, "stdout", Terminal())
        cat._create_node(r, algo)
    cat._create_node(r, algo)  # not on a terminal: no colour
    assert ArtifactCatalog._uuids_in_tree(top) == {r.uuid}
    assert algo.children[0].name == f"{RED}m (v0){RESET}" and algo.children[0].model is r
    assert algo.children[1].name == "m (v0)"
    assert ac.log.name == "CATALOG"


# No credential appears in any message, log record or printed line of the remotes, the web
# client and the catalogs, on success and on failure.

OUR_CHANNELS = {"S3REMOTE", "TLKIT", "CFGPXNRSC", "CATALOG", "MODEL_COMMIT", "REPOSITORY"}


def test_no_credential_in_messages_logs_or_output(tmp_path, fitted_block, artifactory, s3_remote, moto_endpoint,
                                                   caplog, capfd):
    caplog.set_level(1)
    model, _ = fitted_block
    errors = []

    def attempt(call):
        try:
            call()
        except Exception as e:  # every failure message is scanned too
            errors.append(f"{type(e).__name__}: {e} {e.__cause__!r}")

    art = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    wrong_art = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD + "x")
    for remote in (art, s3_remote):
        cat = ArtifactCatalog([Repository(str(tmp_path / type(remote).__name__), default_repository=True, remote=remote)])
        cat.save(model, ["en"], model_name="secretive")
        cat.load("secretive")
        cat.print_tree()
    src = tmp_path / "f.bin"
    src.write_bytes(b"data")
    art.upload(str(src), "d/f.bin")
    attempt(lambda: wrong_art.list("d"))
    attempt(lambda: wrong_art.upload(str(src), "d/f.bin"))
    attempt(lambda: wrong_art.download("d/f.bin", str(tmp_path / "g")))
    wrong_s3 = S3Remote("no-bucket", S3_ACCESS_KEY, S3_SECRET_KEY, moto_endpoint)
    attempt(lambda: wrong_s3.list(""))
    attempt(lambda: wrong_s3.upload(str(src), "k"))
    attempt(lambda: s3_remote.download("missing", str(tmp_path / "h")))
    attempt(lambda: S3Remote("b", S3_ACCESS_KEY, 48151623.42, moto_endpoint))
    attempt(lambda: S3Remote("b", 97531864.25, S3_SECRET_KEY, moto_endpoint))
    file_url = f"{artifactory.url}/artifactory/{REPO}/d/f.bin"
    WebClient.request_chunks(file_url, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD, str(tmp_path / "w"), show_progress_bar=True)
    attempt(lambda: WebClient.request_chunks(file_url, ARTIFACTORY_USER, "nope-" + ARTIFACTORY_PASSWORD, str(tmp_path / "v")))
    attempt(lambda: WebClient.request(file_url, ARTIFACTORY_USER, None))
    attempt(lambda: ResourceCatalog({}, "0.0.5", f"{artifactory.url}/artifactory/{REPO}").get_resources(
        ARTIFACTORY_USER, "bad-" + ARTIFACTORY_PASSWORD))
    assert len(errors) == 11

    out, err = capfd.readouterr()
    auth_header = base64.b64encode(f"{ARTIFACTORY_USER}:{ARTIFACTORY_PASSWORD}".encode()).decode()
    secrets = [ARTIFACTORY_PASSWORD, S3_SECRET_KEY, auth_header, "48151623.42", "97531864.25"]  # with a point: no object address can hold them
    ours = [r.getMessage() for r in caplog.records if r.name in OUR_CHANNELS]
    everything = [r.getMessage() for r in caplog.records]
    assert ours and any("<COR" in m for m in ours)
    for secret in secrets:
        for text in [out, err] + errors + everything:
            assert secret not in text
    for text in [out, err] + errors + ours:  # the access key id too, wherever our code writes
        assert S3_ACCESS_KEY not in text
