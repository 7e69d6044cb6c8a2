"""Repositories on disk and over remote stores, and the catalog on top of them."""
import errno
import hashlib
import io
import json
import os
import re
import shutil
import tempfile
import time
import uuid
import zipfile
from pathlib import Path

import numpy as np
import pytest

from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.beta.remotes.artifactory import ArtifactoryRemote

from tests.deps.tarsel_core import tarsel_core_fixtures
from tests.deps.tarsel_core.tarsel_core_fixtures import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO


def test_commit_writes_archive_and_portable_record(tmp_path, fitted_block):
    model, X = fitted_block
    repo = Repository(str(tmp_path), default_repository=True)
    assert (repo.name, repo.nickname, repo.remote, repo.commits) == ("local", "local", None, {})
    first = repo.commit(loaded_model=model, languages_supported=["en"], model_name="ridge")
    second = repo.commit(loaded_model=model, model_name="ridge", parent=first)
    assert second.parent_uuid == first.uuid and list(repo.commits) == [first.uuid, second.uuid]
    stored = json.loads((tmp_path / "commits" / f"{first.uuid}.json").read_text())
    assert stored["repo_path"] == f"blocks/testing/ridge_block/ridge_@{first.uuid}.zip"
    assert stored["uuid"] == str(first.uuid) and stored["parent_uuid"] is None
    assert os.path.isfile(tmp_path / first.repo_path)
    with pytest.raises(TypeError):
        repo.commits[first.uuid] = None  # read-only view
    assert not [p for p in tmp_path.rglob("*.tmp")]


def test_the_archive_is_a_stored_zip_file_its_record_names_by_digest(tmp_path, fitted_block):
    model, X = fitted_block
    repo = Repository(str(tmp_path), default_repository=True)
    record = repo.commit(loaded_model=model, languages_supported=["en"], model_name="ridge")
    data = (tmp_path / record.repo_path).read_bytes()
    stored = json.loads((tmp_path / "commits" / f"{record.uuid}.json").read_text())
    assert stored["archive_sha256"] == hashlib.sha256(data).hexdigest()
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        assert archive.testzip() is None and archive.namelist()[0] == "config.json"
        assert {i.compress_type for i in archive.infolist()} == {zipfile.ZIP_STORED}


def test_a_damaged_entry_of_a_local_archive_is_refused_by_its_checksum(tmp_path, fitted_block):
    model, X = fitted_block
    catalog = ArtifactCatalog([Repository(str(tmp_path), default_repository=True)])
    path = tmp_path / catalog.save(model, ["en"], model_name="m").repo_path
    original = path.read_bytes()
    with zipfile.ZipFile(io.BytesIO(original)) as archive:
        infos = archive.infolist()
    assert len(infos) >= 3
    for info in infos:
        damaged = bytearray(original)
        damaged[info.header_offset + 30 + len(info.filename) + len(info.extra) + info.file_size // 2] ^= 0xFF
        path.write_bytes(bytes(damaged))
        with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32"):
            catalog.load("m")
    path.write_bytes(original)
    np.testing.assert_array_equal(catalog.load("m").predict(X), model.predict(X))


def test_fetch_reads_new_records_and_deletions_incrementally(tmp_path, fitted_block):
    model, _ = fitted_block
    writer, reader = Repository(str(tmp_path)), Repository(str(tmp_path))
    reader.fetch()
    assert reader.commits == {}
    a = writer.commit(loaded_model=model, model_name="m")
    reader.fetch()
    assert list(reader.commits) == [a.uuid] and reader.commits[a.uuid] == a
    kept = reader.commits[a.uuid]
    b = writer.commit(loaded_model=model, model_name="m", parent=a)
    writer.delete(a)
    reader.fetch()
    assert reader.commits[a.uuid] is kept and kept.deleted and not reader.commits[b.uuid].deleted
    assert list(reader.commits) == [a.uuid, b.uuid]


def test_records_that_leave_the_repository_are_ignored(tmp_path, caplog):
    commits = tmp_path / "commits"
    commits.mkdir()
    good_id, bad_id, wrong_id = uuid.uuid4(), uuid.uuid4(), uuid.uuid4()
    base = dict(name="m", kind="block", feature="f", algorithm="a", module_id="i", languages=None,
                library_version="0.1.0", parent_uuid=None)
    (commits / f"{good_id}.json").write_text(json.dumps(dict(base, repo_path="blocks/f/a/m.zip", uuid=str(good_id))))
    (commits / f"{bad_id}.json").write_text(json.dumps(dict(base, repo_path="../../etc/cron.d/x", uuid=str(bad_id))))
    (commits / f"{wrong_id}.json").write_text(json.dumps(dict(base, repo_path="blocks/f/a/n.zip", uuid=str(good_id))))
    (commits / "notes.txt").write_text("ignored")
    repo = Repository(str(tmp_path))
    repo.fetch()
    assert list(repo.commits) == [good_id]
    warnings = [r.getMessage() for r in caplog.records if r.name == "REPOSITORY"]
    assert len(warnings) == 2 and any("leaves the repository" in w for w in warnings)


def test_pull_without_archive_or_remote(tmp_path, fitted_block):
    model, _ = fitted_block
    repo = Repository(str(tmp_path))
    r = repo.commit(loaded_model=model, model_name="m")
    assert repo.pull(r) == os.path.join(str(tmp_path), r.repo_path)
    os.remove(tmp_path / r.repo_path)
    with pytest.raises(FileNotFoundError):
        repo.pull(r)
    with pytest.raises(ValueError, match="not in repository"):
        Repository(str(tmp_path / "other")).delete(r)


def test_catalog_round_trip_on_disk(tmp_path, fitted_block, monkeypatch):
    model, X = fitted_block
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    cat = ArtifactCatalog([Repository(str(tmp_path / "repo"), default_repository=True)])
    first = cat.save(model, ["en"], model_name="ridge")
    model.alpha = 2.0
    second = cat.save(model, ["en"], model_name="ridge")
    assert second.parent_uuid == first.uuid
    back = cat.load("ridge")
    np.testing.assert_array_equal(back.predict(X), model.predict(X))
    assert back.alpha == 2.0 and cat.load(first.uuid).alpha == 0.5
    assert list(cat.models()) == ["ridge"] and [r.uuid for r in cat.models()["ridge"]] == [first.uuid, second.uuid]
    assert os.listdir(scratch) == []
    fresh = ArtifactCatalog([Repository(str(tmp_path / "repo"), default_repository=True)])
    assert fresh.load("ridge").alpha == 2.0


def remotes(kind, request):
    if kind == "s3":
        return request.getfixturevalue("s3_remote")
    server = request.getfixturevalue("artifactory")
    return ArtifactoryRemote(server.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)


@pytest.mark.parametrize("kind", ["s3", "artifactory"])
def test_models_shared_through_a_remote_store(tmp_path, fitted_block, kind, request):
    model, X = fitted_block
    remote = remotes(kind, request)
    here = ArtifactCatalog([Repository(str(tmp_path / "a"), name="team", default_repository=True, remote=remote)])
    first = here.save(model, ["en"], model_name="shared")
    model.alpha = 3.0
    here.save(model, ["en"], model_name="shared")
    assert sorted(remote.list("commits")) == sorted(f"{u}.json" for u in here.repositories[0].commits)

    # Another machine: an empty local root over the same store. A version is found by its id at once,
    # as by its name.
    there_repo = Repository(str(tmp_path / "b"), name="team", default_repository=True, remote=remote)
    there = ArtifactCatalog([there_repo])
    assert there.exists(first.uuid) and there.load(first.uuid).alpha == 0.5
    os.remove(tmp_path / "b" / first.repo_path)
    assert [r.uuid for r in there.models()["shared"]][0] == first.uuid
    assert not there.cached("shared")
    back = there.load("shared")
    np.testing.assert_array_equal(back.predict(X), model.predict(X))
    assert back.alpha == 3.0 and there.cached("shared")
    third = there.save(model, None, model_name="shared")
    here.delete(first.uuid)
    assert third.parent_uuid == there.models()["shared"][-2].uuid
    assert not there.exists(first.uuid) and here.models(show_deleted=True)["shared"][-1].uuid == third.uuid


# ---- bounded loading ---------------------------------------------------------------

def rewrite_archive(path, replace=None, add=None, compression=zipfile.ZIP_DEFLATED):
    """Rewrites a saved archive: entries replaced by name and entries added (name -> bytes)."""
    with zipfile.ZipFile(path) as z:
        entries = {n: z.read(n) for n in z.namelist()}
    entries.update(replace or {})
    entries.update(add or {})
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in entries.items():
            z.writestr(name, data)


@pytest.fixture
def saved(tmp_path, fitted_block):
    model, X = fitted_block
    cat = ArtifactCatalog([Repository(str(tmp_path / "repo"), default_repository=True)])
    record = cat.save(model, ["en"], model_name="victim")
    return cat, os.path.join(str(tmp_path / "repo"), record.repo_path), model, X


def test_entries_that_config_json_does_not_name_are_never_read(saved, monkeypatch):
    cat, path, model, X = saved
    rewrite_archive(path, add={"zeros.bin": bytes(64 << 20)})
    opened = []
    real_open = zipfile.ZipFile.open
    monkeypatch.setattr(zipfile.ZipFile, "open", lambda self, name, *a, **k: opened.append(
        getattr(name, "filename", name)) or real_open(self, name, *a, **k))
    np.testing.assert_array_equal(cat.load("victim").predict(X), model.predict(X))
    assert "zeros.bin" not in opened and "config.json" in opened


def named_bomb(path, kind):
    with zipfile.ZipFile(path) as z:
        config = json.loads(z.read("config.json"))
        arrays = sorted(n for n in z.namelist() if n.startswith("array_"))
    if kind == "config":  # valid JSON, padded with whitespace past max_config_bytes
        return {"config.json": json.dumps(config).encode() + b" " * ((32 << 20) + 1)}
    if kind == "ratio":  # a named array of 8 MiB of zeros, deflated
        buffer = io.BytesIO()
        np.save(buffer, np.zeros(1 << 20))
        return {arrays[0]: buffer.getvalue()}
    config["state"]["again"] = {"__ndarray__": arrays[0]}  # one entry named twice
    return {"config.json": json.dumps(config).encode()}


@pytest.mark.parametrize("kind, message", [("config", "entry 'config.json' holds .* more than max_config_bytes"),
                                           ("ratio", "expands more than max_entry_ratio"),
                                           ("twice", "named twice")])
def test_bombs_are_refused_before_they_are_read(saved, kind, message):
    cat, path, _, _ = saved
    rewrite_archive(path, replace=named_bomb(path, kind))
    with pytest.raises(ValueError, match=message):
        cat.load("victim")


def test_entry_size_bound_comes_from_the_settings(saved, monkeypatch):
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    cat, path, model, X = saved
    monkeypatch.setattr(settings, "max_entry_bytes", 500)
    with pytest.raises(ValueError, match="more than max_entry_bytes"):
        cat.load("victim")
    monkeypatch.undo()
    np.testing.assert_array_equal(cat.load("victim").predict(X), model.predict(X))


# ---- what can be saved -------------------------------------------------------------

def test_only_registered_blocks_workflows_and_resources_can_be_saved(tmp_path, block_class):
    from sklearn.linear_model import Ridge
    cat = ArtifactCatalog([Repository(str(tmp_path), default_repository=True)])

    class Unregistered(block_class):
        pass
    for obj in (Ridge(), {"a": 1}, Unregistered()):
        with pytest.raises(TypeError, match="Only registered blocks, workflows and resources can be saved"):
            cat.save(obj, ["en"], model_name="x")
    assert cat.models() == {} and not [p for p in tmp_path.rglob("*.zip")]


# ---- forked histories and serialised commits ---------------------------------------

def fork(root, record):
    """Copies a commit record (and its archive) under a new uuid with the same parent, committed later."""
    stored = json.loads(open(os.path.join(root, "commits", f"{record.uuid}.json")).read())
    twin = uuid.uuid4()
    stored.update(uuid=str(twin), repo_path=stored["repo_path"].replace(str(record.uuid), str(twin)),
                  committed_at=stored["committed_at"] + 1)
    shutil.copy(os.path.join(root, record.repo_path), os.path.join(root, stored["repo_path"]))
    with open(os.path.join(root, "commits", f"{twin}.json"), "w") as f:
        json.dump(stored, f)
    return twin, stored


def test_a_forked_history_leaves_every_other_name_usable(tmp_path, fitted_block):
    model, X = fitted_block
    root = str(tmp_path / "repo")
    cat = ArtifactCatalog([Repository(root, default_repository=True)])
    cat.save(model, ["en"], model_name="other")
    first = cat.save(model, ["en"], model_name="m")
    second = cat.save(model, ["en"], model_name="m")
    twin, _ = fork(root, second)
    fresh = ArtifactCatalog([Repository(root, default_repository=True)])
    with pytest.warns(UserWarning, match="'m' is forked"):
        np.testing.assert_array_equal(fresh.load("other").predict(X), model.predict(X))
        assert [r.uuid for r in fresh.models()["m"]] == [first.uuid, second.uuid, twin]
        assert fresh.load("m").alpha == model.alpha
        third = fresh.save(model, ["en"], model_name="m")  # continues the newest committed
        assert third.parent_uuid == twin and set(fresh.models()) == {"m", "other"}


def test_a_forked_history_on_s3(tmp_path, fitted_block, s3_remote, s3_bucket):
    model, X = fitted_block
    name, client = s3_bucket
    cat = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=s3_remote)])
    cat.save(model, ["en"], model_name="other")
    cat.save(model, ["en"], model_name="m")
    second = cat.save(model, ["en"], model_name="m")
    twin, stored = fork(str(tmp_path / "a"), second)
    client.upload_file(os.path.join(str(tmp_path / "a"), stored["repo_path"]), name, stored["repo_path"])
    client.upload_file(os.path.join(str(tmp_path / "a"), "commits", f"{twin}.json"), name, f"commits/{twin}.json")
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=s3_remote)])
    with pytest.warns(UserWarning, match="'m' is forked"):
        np.testing.assert_array_equal(there.load("other").predict(X), model.predict(X))
    assert there.models()["m"][-1].uuid == twin


WRITER = """
import sys, time, os
import numpy as np
sys.path.insert(0, {repository!r})
from tests.deps.tarsel_core.tarsel_core_fixtures import make_block_class
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
cls = make_block_class()
X = np.arange(20.0).reshape(10, 2)
model = cls().fit(X, X[:, 0])
cat = ArtifactCatalog([Repository({root!r}, default_repository=True)])
open(os.path.join({ready!r}, str(os.getpid())), "w").close()
while not os.path.exists({go!r}):
    time.sleep(0.005)
for _ in range({saves}):
    cat.save(model, ["en"], model_name="m")
"""


def test_concurrent_writers_keep_one_chain(tmp_path):
    import subprocess
    import sys
    import time
    root, go, ready = str(tmp_path / "repo"), str(tmp_path / "go"), tmp_path / "ready"
    ready.mkdir()
    script = WRITER.format(repository=str(Path(tarsel_core_fixtures.__file__).resolve().parents[3]), root=root, go=go, ready=str(ready),
                           saves=10)
    procs = [subprocess.Popen([sys.executable, "-c", script]) for _ in range(4)]
    deadline = time.monotonic() + 120
    while len(os.listdir(ready)) < 4 and time.monotonic() < deadline and all(p.poll() is None for p in procs):
        time.sleep(0.01)
    open(go, "w").close()  # all four start saving at once
    assert [p.wait(timeout=120) for p in procs] == [0, 0, 0, 0]
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        history = ArtifactCatalog([Repository(root, default_repository=True)]).models()["m"]
    assert len(history) == 40 and history[0].parent_uuid is None
    assert all(b.parent_uuid == a.uuid for a, b in zip(history, history[1:]))


def test_two_machines_on_one_bucket_keep_one_chain(tmp_path, fitted_block, s3_remote):
    import threading
    import warnings
    model, _ = fitted_block
    cats = [ArtifactCatalog([Repository(str(tmp_path / k), default_repository=True, remote=s3_remote)])
            for k in "ab"]
    start, errors = threading.Barrier(2), []

    def write(cat):
        try:
            start.wait()
            for _ in range(4):
                cat.save(model, ["en"], model_name="m")
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=write, args=(c,)) for c in cats]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        history = ArtifactCatalog([Repository(str(tmp_path / "c"), default_repository=True,
                                              remote=s3_remote)]).models()["m"]
    assert len(history) == 8 and all(b.parent_uuid == a.uuid for a, b in zip(history, history[1:]))
    assert ".lock" not in s3_remote.list("commits")


def test_a_held_lock_times_out_with_a_clear_error(tmp_path, fitted_block, monkeypatch):
    import fcntl
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    model, _ = fitted_block
    repo = Repository(str(tmp_path), default_repository=True)
    (tmp_path / "commits").mkdir()
    monkeypatch.setattr(settings, "lock_timeout", 0.3)
    with open(tmp_path / "commits" / ".lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        with pytest.raises(TimeoutError, match="locked by another writer"):
            ArtifactCatalog([repo]).save(model, ["en"], model_name="m")
    assert ArtifactCatalog([repo]).save(model, ["en"], model_name="m").parent_uuid is None


# ---- what interrupted saves and loads leave behind ---------------------------------

def test_stale_temporary_files_and_folders_are_swept(tmp_path, fitted_block, monkeypatch):
    import fcntl
    import tempfile
    model, X = fitted_block
    from velora_ts_libs.deps.tarsel_core.beta.catalog import artifact_catalog as ac
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(scratch))
    monkeypatch.setattr(ac, "_SWEEPS", {})
    root = tmp_path / "repo"
    cat = ArtifactCatalog([Repository(str(root), default_repository=True)])
    first = cat.save(model, ["en"], model_name="m")
    folder = os.path.dirname(root / first.repo_path)
    old = time.time() - 3600
    stale = [os.path.join(folder, ".m_@x.zip.abc123.tmp"), os.path.join(root, "commits", ".y.json.q1.tmp"),
             os.path.join(folder, ".m_@z.zip.r2.part"), str(scratch / "velora-load-abc")]
    live = [os.path.join(folder, ".m_@w.zip.live.tmp"), str(scratch / "velora-load-live")]
    fresh = os.path.join(folder, ".m_@v.zip.new.tmp")
    for p in stale + live + [fresh]:
        os.mkdir(p) if "velora-load" in p else open(p, "w").close()
        if p != fresh:
            os.utime(p, (old, old))
    holders = [os.open(p, os.O_RDONLY) for p in live]
    for fd in holders:
        fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        cat2 = ArtifactCatalog([Repository(str(root), default_repository=True)])
        cat2.save(model, ["en"], model_name="m")
        np.testing.assert_array_equal(cat2.load("m").predict(X), model.predict(X))
        assert [p for p in stale if os.path.exists(p)] == []
        assert all(os.path.exists(p) for p in live + [fresh])
    finally:
        for fd in holders:
            os.close(fd)


@pytest.mark.parametrize("served", ["gzip", "corrupt"])
def test_a_pulled_archive_enters_the_store_only_when_it_opens(tmp_path, fitted_block, artifactory, served):
    model, X = fitted_block
    remote = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    record = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=remote)]).save(
        model, ["en"], model_name="m")
    stored = record.repo_path.replace(os.sep, "/")
    if served == "gzip":
        artifactory.state.gzipped.add(stored)
    else:
        data = artifactory.state.files[stored]
        artifactory.state.files[stored] = data[:100] + bytes(len(data) - 100)  # same length, broken
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=remote)])
    if served == "gzip":
        np.testing.assert_array_equal(there.load("m").predict(X), model.predict(X))
    else:
        with pytest.raises(zipfile.BadZipFile):
            there.load("m")
        folder = os.path.dirname(tmp_path / "b" / record.repo_path)
        assert os.listdir(folder) == [] and not there.cached("m")


def _hostile_archive(original, kind):
    """The archive `original` (bytes) turned hostile: a bzip2 entry, a deflated bomb, too many entries."""
    source = zipfile.ZipFile(io.BytesIO(original))
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for info in source.infolist():
            z.writestr(info.filename, source.read(info))
        if kind == "bzip2":
            z.writestr("array_90.npy", bytes(8 << 20), compress_type=zipfile.ZIP_BZIP2)
        elif kind == "ratio":
            z.writestr("object_90.pkl", bytes(64 << 20))
        elif kind == "entries":
            for i in range(30):
                z.writestr(f"junk_{i}.bin", b"")
        elif kind == "unread":  # entries no load reads are not read at pull either
            z.writestr("junk.bin", bytes(8 << 20), compress_type=zipfile.ZIP_BZIP2)
    return buffer.getvalue()


def without_digest(artifactory, record):
    """The record as a writer before archive digests wrote it (no "archive_sha256"), in the store."""
    key = f"commits/{record.uuid}.json"
    stored = json.loads(artifactory.state.files[key])
    stored.pop("archive_sha256", None)
    artifactory.state.files[key] = json.dumps(stored).encode()


@pytest.mark.parametrize("kind, message", [
    ("bzip2", "entry 'array_90.npy' is compressed with method 12"),
    ("ratio", "entry 'object_90.pkl' expands more than max_entry_ratio"),
    ("entries", r"it declares \d+ entries, more than max_archive_entries \(20\)"),
    ("unread", None),
])
def test_a_pulled_archive_is_checked_within_the_bounds_of_a_load(tmp_path, fitted_block, artifactory, monkeypatch,
                                                                  kind, message):
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    monkeypatch.setattr(settings, "max_archive_entries", 20)
    model, X = fitted_block
    remote = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    record = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=remote)]).save(
        model, ["en"], model_name="m")
    stored = record.repo_path.replace(os.sep, "/")
    artifactory.state.files[stored] = _hostile_archive(artifactory.state.files[stored], kind)
    without_digest(artifactory, record)  # else the digest alone refuses it
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=remote)])
    if message is None:
        np.testing.assert_array_equal(there.load("m").predict(X), model.predict(X))
        return
    with pytest.raises(ValueError, match="Refusing to load the model archive: " + message):
        there.load("m")
    assert os.listdir(os.path.dirname(tmp_path / "b" / record.repo_path)) == [] and not there.cached("m")


def test_a_store_without_conditional_puts_still_commits(tmp_path, fitted_block, s3_remote, monkeypatch):
    model, _ = fitted_block

    def unsupported(key, data):
        raise NotImplementedError("the store cannot make a put conditional")
    monkeypatch.setattr(s3_remote, "_create_exclusive", unsupported)
    cat = ArtifactCatalog([Repository(str(tmp_path), name="team", default_repository=True, remote=s3_remote)])
    with pytest.warns(UserWarning, match="serialised on this machine only"):
        first = cat.save(model, ["en"], model_name="m")
        assert cat.save(model, ["en"], model_name="m").parent_uuid == first.uuid


# ---- writers that die: the lock, the shared history, what they leave behind ---------

WRITER_HOLDING = """
import json, os, sys, time
cfg = json.loads(sys.argv[1])
sys.path.insert(0, cfg["tests"])
import numpy as np
from tests.deps.tarsel_core.tarsel_core_fixtures import S3_ACCESS_KEY, S3_SECRET_KEY, make_block_class
from velora_ts_libs.deps.tarsel_core.toolkit import settings
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository, repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote
settings.lock_lease = cfg["lease"]
remote = S3Remote(cfg["bucket"], S3_ACCESS_KEY, S3_SECRET_KEY, cfg["endpoint"]) if cfg["bucket"] else None


def hold():  # the commit's lock is held here
    open(cfg["signal"], "w").close()
    time.sleep(cfg["hold"])


if cfg["stage"] == "archive":  # the archive written, nothing sent, no record
    write_archive = repository._write_archive
    repository._write_archive = lambda model, path: (write_archive(model, path), hold())[0]
else:  # the archive sent; the record not yet sent ("before_record") or sent ("after_record")
    upload = remote.upload

    def staged(source, key):
        if key.startswith("commits/") and cfg["stage"] == "before_record":
            hold()
        upload(source, key)
        if key.startswith("commits/") and cfg["stage"] == "after_record":
            hold()
    remote.upload = staged
X = np.arange(20.0).reshape(10, 2)
model = make_block_class()().fit(X, X[:, 0])
cat = ArtifactCatalog([Repository(cfg["root"], default_repository=True, remote=remote)])
print(cat.save(model, ["en"], model_name="m").uuid)
"""


def start_writer(tmp_path, root, stage, remote=None, lease=1.0, hold=600.0):
    """A child process that saves a version of "m" and stops at `stage`, holding the commit's lock;
    returns once it is there."""
    import subprocess
    import sys
    signal = tmp_path / f"holding-{uuid.uuid4().hex}"
    cfg = dict(tests=str(Path(tarsel_core_fixtures.__file__).resolve().parents[3]), root=str(root), stage=stage,
               lease=lease, hold=hold, signal=str(signal),
               bucket=remote.bucket if remote else None,
               endpoint=remote.client.meta.endpoint_url if remote else None)
    child = subprocess.Popen([sys.executable, "-c", WRITER_HOLDING, json.dumps(cfg)], stdout=subprocess.PIPE)
    deadline = time.monotonic() + 120
    while not signal.exists():
        assert child.poll() is None and time.monotonic() < deadline, "the writer did not reach its stage"
        time.sleep(0.02)
    return child


def kill(child):
    import signal
    child.send_signal(signal.SIGKILL)
    child.wait(timeout=30)


def one_chain(repos):
    """The history of "m" that a fresh reader sees, checked to be one chain (a fork warning fails)."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        history = ArtifactCatalog(repos).models(show_deleted=True)["m"]
    assert history[0].parent_uuid is None and all(b.parent_uuid == a.uuid for a, b in zip(history, history[1:]))
    return [r.uuid for r in history]


def archives(folder):
    return sorted(p.name for p in Path(folder).glob("*.zip")) if os.path.isdir(folder) else []


@pytest.mark.parametrize("store", ["local", "s3"])
def test_a_writer_killed_holding_the_lock_blocks_nobody_for_long(tmp_path, fitted_block, short_lease, store,
                                                                 request):
    """kill -9 of a writer inside its commit (archive written, record not): the next writer gets the
    lock (the lock file at once, the store's lock once its lease runs out, not after stale_after),
    and what the dead writer left is swept."""
    model, _ = fitted_block
    remote = request.getfixturevalue("s3_remote") if store == "s3" else None
    root = tmp_path / "killed"
    here = ArtifactCatalog([Repository(str(root), default_repository=True, remote=remote)])
    first = here.save(model, ["en"], model_name="m")
    short_lease.stale_after = 600.0  # as deployed: the lease, not stale_after, frees the lock
    child = start_writer(tmp_path, root, "archive", remote)
    kill(child)
    folder = os.path.dirname(root / first.repo_path)
    assert len(archives(folder)) == 2  # the dead writer's archive, without a record
    if remote is not None:
        assert ".lock" in remote.list("commits")
    # Another machine (for the store) or process (for the directory) saves at once.
    other = Repository(str(tmp_path / "other") if remote else str(root), default_repository=True, remote=remote)
    second = ArtifactCatalog([other]).save(model, ["en"], model_name="m")
    assert second.parent_uuid == first.uuid
    # The killed machine's next save continues the same chain and, once the dead writer's archive is
    # stale_after old, sweeps it.
    short_lease.stale_after = 1.0
    for path in Path(folder).glob("*.zip"):
        os.utime(path, (time.time() - 5, time.time() - 5))
    third = ArtifactCatalog([Repository(str(root), default_repository=True, remote=remote)]).save(
        model, ["en"], model_name="m")
    assert one_chain([Repository(str(tmp_path / "reader"), default_repository=True, remote=remote)]
                     if remote else [Repository(str(root), default_repository=True)]) == \
        [first.uuid, second.uuid, third.uuid]
    expected = sorted(os.path.basename(r.repo_path) for r in (first, third)) if remote else \
        sorted(os.path.basename(r.repo_path) for r in (first, second, third))
    assert archives(folder) == expected
    if remote is not None:
        assert ".lock" not in remote.list("commits")


def test_a_live_writer_keeps_its_lock_for_as_long_as_it_writes(tmp_path, fitted_block, short_lease, s3_remote):
    """A writer busy for four leases renews its lock: nobody takes it over meanwhile."""
    model, _ = fitted_block
    cat = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=s3_remote)])
    first = cat.save(model, ["en"], model_name="m")
    child = start_writer(tmp_path, tmp_path / "b", "archive", s3_remote, hold=4.0)
    short_lease.lock_timeout = 2.5
    try:
        with pytest.raises(TimeoutError, match=r"locked by another writer \(lock object of its store, held by "):
            cat.save(model, ["en"], model_name="m")
        out, _ = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            kill(child)
    assert child.returncode == 0
    short_lease.lock_timeout = 30.0
    third = cat.save(model, ["en"], model_name="m")
    history = one_chain([Repository(str(tmp_path / "c"), default_repository=True, remote=s3_remote)])
    assert history == [first.uuid, uuid.UUID(out.decode().strip()), third.uuid]


@pytest.mark.parametrize("stage", ["before_record", "after_record"])
def test_a_writer_killed_between_archive_and_record_forks_nothing(tmp_path, fitted_block, short_lease, s3_remote,
                                                                  s3_bucket, stage):
    """kill -9 after the archive reached the store and before (or just after) the record did: the
    killed machine keeps no version the store lacks, so its next save continues the history every
    reader sees; an archive without a record is swept from the store and the directory."""
    model, _ = fitted_block
    name, client = s3_bucket
    root = tmp_path / "killed"
    first = ArtifactCatalog([Repository(str(root), default_repository=True, remote=s3_remote)]).save(
        model, ["en"], model_name="m")
    child = start_writer(tmp_path, root, stage, s3_remote)
    kill(child)
    stored = [k["Key"] for k in client.list_objects_v2(Bucket=name)["Contents"]]
    dead = [k for k in stored if k.endswith(".zip") and str(first.uuid) not in k]
    assert len(dead) == 1  # its archive reached the store
    dead_uuid = uuid.UUID(dead[0][-40:-4])
    assert not (root / "commits" / f"{dead_uuid}.json").exists()  # never named here before the store has it
    time.sleep(2.2)  # the dead writer's archive and lease are older than stale_after and the lease
    again = ArtifactCatalog([Repository(str(root), default_repository=True, remote=s3_remote)])
    second = again.save(model, ["en"], model_name="m")
    history = one_chain([Repository(str(tmp_path / "reader"), default_repository=True, remote=s3_remote)])
    assert one_chain([Repository(str(root), default_repository=True, remote=s3_remote)]) == history
    stored = {k["Key"] for k in client.list_objects_v2(Bucket=name)["Contents"]}
    if stage == "after_record":  # the version reached the store: it is part of the history
        assert history == [first.uuid, dead_uuid, second.uuid] and dead[0] in stored
    else:  # it never did: its archive is swept, here and in the store
        assert history == [first.uuid, second.uuid] and dead[0] not in stored
        assert not (root / dead[0]).exists()
    assert not list((root / "commits").glob(".*.tmp"))  # the record it was writing is swept too


def test_versions_the_store_lacks_are_shared_or_set_aside(tmp_path, fitted_block, s3_remote):
    """Records that an older writer left here without sending them: the next save sends those that
    continue the stored history and sets aside those that would fork it."""
    model, _ = fitted_block
    root = str(tmp_path / "a")
    here = ArtifactCatalog([Repository(root, default_repository=True, remote=s3_remote)])
    here.save(model, ["en"], model_name="m")
    base = here.save(model, ["en"], model_name="k")

    def unshared(parent, name):  # a version written here only, following `parent`
        twin, stored = fork(root, parent)
        stored.update(parent_uuid=str(parent.uuid), name=name)
        with open(os.path.join(root, "commits", f"{twin}.json"), "w") as f:
            json.dump(stored, f)
        return twin
    keep = unshared(here.models()["m"][-1], "m")      # continues m's stored chain
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=s3_remote)])
    moved_on = there.save(model, ["en"], model_name="k")  # meanwhile k moves on in the store
    lost = unshared(base, "k")                       # would fork k
    again = ArtifactCatalog([Repository(root, default_repository=True, remote=s3_remote)])
    import warnings
    with warnings.catch_warnings(record=True) as caught:  # k's history here is forked until then
        warnings.simplefilter("always")
        next_m = again.save(model, ["en"], model_name="m")
        next_k = again.save(model, ["en"], model_name="k")
    assert any(f"version {lost} of 'k' was saved here but never reached the store" in str(w.message) for w in caught)
    assert next_m.parent_uuid == keep and next_k.parent_uuid == moved_on.uuid
    reader = [Repository(str(tmp_path / "c"), default_repository=True, remote=s3_remote)]
    assert one_chain(reader)[-2:] == [keep, next_m.uuid]
    k = [r.uuid for r in ArtifactCatalog(reader).models()["k"]]
    assert k == [base.uuid, moved_on.uuid, next_k.uuid]
    aside = Path(root) / "commits" / "unshared"
    assert (aside / f"{lost}.json").exists() and len(list(aside.glob("*.zip"))) == 1
    assert lost not in again.repositories[0].commits


@pytest.mark.parametrize("next_writer", ["same", "other"])
def test_an_endpoint_outage_mid_save_leaves_no_lock_for_long(tmp_path, fitted_block, short_lease, s3_bucket,
                                                             monkeypatch, capfd, caplog, next_writer):
    """The store stops answering in the middle of a save: the save fails and its lock object cannot be
    removed. Once the store is back, this repository's next save removes that object at once, and
    another machine's takes it over when its lease has run out (not after stale_after). No
    "Exception ignored" noise, and the history stays one chain."""
    from moto.server import ThreadedMotoServer
    from velora_ts_libs.deps.tarsel_core.beta.catalog import repository
    from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote
    from tests.deps.tarsel_core.conftest import free_port
    from tests.deps.tarsel_core.tarsel_core_fixtures import S3_ACCESS_KEY, S3_SECRET_KEY
    model, _ = fitted_block
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    remote = S3Remote(s3_bucket[0], S3_ACCESS_KEY, S3_SECRET_KEY, f"http://127.0.0.1:{port}", read_timeout=2,
                      connect_timeout=1)
    repo = Repository(str(tmp_path / "a"), default_repository=True, remote=remote)
    first = ArtifactCatalog([repo]).save(model, ["en"], model_name="m")
    write_archive = repository._write_archive

    def outage(model, path):
        digest = write_archive(model, path)
        server.stop()
        return digest
    monkeypatch.setattr(repository, "_write_archive", outage)
    try:
        with pytest.raises(Exception) as failed:
            ArtifactCatalog([repo]).save(model, ["en"], model_name="m")
        assert not isinstance(failed.value, (AssertionError, TimeoutError))
        monkeypatch.setattr(repository, "_write_archive", write_archive)
        server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
        server.start()
        assert ".lock" in remote.list("commits")
        short_lease.stale_after = 600.0
        if next_writer == "same":  # its own lock: removed at once, though its lease is long
            short_lease.lock_lease, short_lease.lock_timeout = 30.0, 3.0
            writer = repo
        else:
            writer = Repository(str(tmp_path / "b"), default_repository=True, remote=remote)
        second = ArtifactCatalog([writer]).save(model, ["en"], model_name="m")
        third = ArtifactCatalog([repo]).save(model, ["en"], model_name="m")
        assert one_chain([Repository(str(tmp_path / "c"), default_repository=True, remote=remote)]) == \
            [first.uuid, second.uuid, third.uuid]
        assert ".lock" not in remote.list("commits")
    finally:
        server.stop()
    assert "Exception ignored" not in capfd.readouterr().err
    assert any("could not remove the lock object of its store" in r.getMessage() for r in caplog.records)


def lock_object(lease):
    return json.dumps({"holder": "gone:1:x", "lease": lease}).encode()


@pytest.mark.parametrize("contents, honoured", [
    (b"old-host:4242:1700000000.0", "stale_after"),  # an older writer's: no lease in it
    (lock_object(2.0), "lease"),
    # No lease that is a finite number of seconds above 0 and at most a day: an older writer's too.
    *[(lock_object(lease), "stale_after") for lease in (float("nan"), 0, "60", 10 ** 400, 1e9)],
])
def test_a_dead_writers_lock_object_is_taken_over_after_its_lease(tmp_path, fitted_block, short_lease, s3_remote,
                                                                  contents, honoured):
    """A lock object of a writer that died: one with a lease is honoured until the lease has run out,
    however small the taker's stale_after; one without a lease that can run out (an older writer's, or
    a NaN, endless or absurd lease) until it is stale_after old."""
    model, _ = fitted_block
    cat = ArtifactCatalog([Repository(str(tmp_path), default_repository=True, remote=s3_remote)])
    assert s3_remote._create_exclusive("commits/.lock", contents)
    holder = contents.decode() if honoured == "stale_after" and contents.startswith(b"old") else "gone:1:x"
    # Still honoured: by a taker with a long stale_after (no lease), or a tiny one (a lease of 2 s, waited
    # on until the store's clock, which counts whole seconds, has made the object older than stale_after).
    short_lease.stale_after = 600.0 if honoured == "stale_after" else 0.05
    short_lease.lock_timeout = 0.3 if honoured == "stale_after" else 1.2
    with pytest.raises(TimeoutError, match=f"held by {re.escape(holder)}"):
        cat.save(model, ["en"], model_name="m")
    # Then taken over: once stale_after old, or once the lease has run out whatever stale_after says.
    short_lease.stale_after = 0.05 if honoured == "stale_after" else 600.0
    short_lease.lock_timeout = 30.0
    assert cat.save(model, ["en"], model_name="m").parent_uuid is None
    assert ".lock" not in s3_remote.list("commits")


def test_histories_kept_up_to_date_equal_histories_built_afresh(tmp_path, fitted_block):
    """Versions appended to the kept history, versions of another writer, deletions and a fork: the kept
    histories are always those built from all records."""
    model, _ = fitted_block
    root = str(tmp_path / "repo")
    mine, theirs = Repository(root, default_repository=True), Repository(root, default_repository=True)
    cat = ArtifactCatalog([mine])

    def check():
        mine.fetch()
        built = ArtifactCatalog._build_model_histories(dict(mine.commits))
        assert {k: [r.uuid for r in v] for k, v in mine._model_histories().items()} == \
            {k: [r.uuid for r in v] for k, v in built.items()}
    for step in range(3):
        cat.save(model, ["en"], model_name="m")
        ArtifactCatalog([theirs]).save(model, ["en"], model_name="m")
        cat.save(model, ["en"], model_name=f"other{step}")
        check()
    mine.delete(mine._model_histories()["m"][1])
    check()
    twin, _ = fork(root, mine._model_histories()["m"][-1])  # a fork written by a writer without the lock
    with open(os.path.join(root, "commits", "journal"), "a") as journal:
        journal.write(f"{twin}.json\n")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        mine.fetch()
        history = [r.uuid for r in mine._model_histories()["m"]]
        assert history[-1] == twin and len(history) == 7
        assert cat.save(model, ["en"], model_name="m").parent_uuid == twin
        assert [r.uuid for r in mine._model_histories()["m"]][:-1] == history


# ---- a store that fails or misleads -------------------------------------------------

def proxied(kind, request, faulty_proxy):
    """(a remote of `kind` reached through a FaultyProxy, the proxy, the same remote reached directly)."""
    from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote
    from tests.deps.tarsel_core.tarsel_core_fixtures import S3_ACCESS_KEY, S3_SECRET_KEY
    direct = remotes(kind, request)
    if kind == "s3":
        proxy = faulty_proxy(request.getfixturevalue("moto_endpoint"))
        return S3Remote(direct.bucket, S3_ACCESS_KEY, S3_SECRET_KEY, proxy.url), proxy, direct
    proxy = faulty_proxy(request.getfixturevalue("artifactory").url)
    return ArtifactoryRemote(proxy.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD), proxy, direct


@pytest.mark.parametrize("fault", ["500", "503", "reset"])
@pytest.mark.parametrize("kind", ["s3", "artifactory"])
def test_a_record_that_fails_once_under_the_lock_is_read_again(tmp_path, fitted_block, kind, fault, request,
                                                               faulty_proxy):
    """One failed read of a stored record while a commit holds the lock: the commit reads it again and
    continues the history from it, instead of forking it from the version before."""
    import warnings
    model, _ = fitted_block
    remote, proxy, direct = proxied(kind, request, faulty_proxy)
    here = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=direct)])
    first = here.save(model, ["en"], model_name="m")
    second = here.save(model, ["en"], model_name="m")
    proxy.fail(f"commits/{second.uuid}.json", fault)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        third = Repository(str(tmp_path / "b"), remote=remote).commit(loaded_model=model, model_name="m")
    assert [fault for _, fault in proxy.hits] == [fault]  # the record's read failed once, under the lock
    assert third.parent_uuid == second.uuid
    reader = [Repository(str(tmp_path / "c"), default_repository=True, remote=direct)]
    assert one_chain(reader) == [first.uuid, second.uuid, third.uuid]


@pytest.mark.parametrize("kind", ["s3", "artifactory"])
def test_a_record_that_cannot_be_read_stops_commits_and_readers_name_it(tmp_path, fitted_block, kind, request,
                                                                        faulty_proxy, short_timeouts):
    """A stored record whose every read fails: a commit fails before it writes anything, and readers
    name the record and the error instead of a forked history or a model that does not exist."""
    import warnings
    model, _ = fitted_block
    remote, proxy, direct = proxied(kind, request, faulty_proxy)
    here = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=direct)])
    first = here.save(model, ["en"], model_name="m")
    second = here.save(model, ["en"], model_name="m")
    stored = sorted(direct.list("commits")) + sorted(direct.list("blocks"))
    proxy.fail(f"commits/{second.uuid}.json", "500", times=None)
    unreadable = rf"Repository '?\w+'?: could not read commit record {second.uuid}\.json from its store \(.+\), " \
                 r"tried \d+ times"
    writer = Repository(str(tmp_path / "b"), remote=remote)
    with pytest.raises(ConnectionError, match=unreadable):
        writer.commit(loaded_model=model, model_name="m")
    assert sorted(direct.list("commits")) + sorted(direct.list("blocks")) == stored  # nothing sent, lock gone
    assert not list((tmp_path / "b").rglob("*.zip")) and len(proxy.hits) > 1
    reader = ArtifactCatalog([Repository(str(tmp_path / "c"), default_repository=True, remote=remote)])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "forked" warning either
        for look_up in (reader.models, lambda: reader.load(first.uuid)):
            with pytest.raises(ConnectionError, match=unreadable):
                look_up()
    proxy.plan.clear()  # the store mends: everything reads again
    assert [r.uuid for r in reader.models()["m"]] == [first.uuid, second.uuid]


@pytest.mark.parametrize("make, err", [
    (lambda lock: lock.mkdir(), errno.EISDIR),
    (lambda lock: lock.symlink_to(lock.parent / "gone" / "lock"), errno.ENOENT),
    (lambda lock: lock.symlink_to(lock), errno.ELOOP),
])
def test_a_lock_that_cannot_be_opened_gives_the_systems_error(tmp_path, fitted_block, make, err):
    model, _ = fitted_block
    lock = tmp_path / "commits" / ".lock"
    lock.parent.mkdir()
    make(lock)
    with pytest.raises(OSError) as info:
        ArtifactCatalog([Repository(str(tmp_path), default_repository=True)]).save(model, ["en"], model_name="m")
    assert (info.value.errno, info.value.strerror, info.value.filename) == (err, os.strerror(err), str(lock))
    assert type(info.value) is OSError(err, "x").__class__  # IsADirectoryError, FileNotFoundError, ...
    assert info.value.__notes__ == ["Cannot open the commit lock of repository local"]


def flipped(data, at, mask=0x01):
    out = bytearray(data)
    out[at] ^= mask
    return bytes(out)


def directory_of(data):
    """Offsets of the first entry's directory record and of the end record in a zip file's bytes."""
    import struct
    end = len(data) - 22  # zipfile writes no comment
    assert data[end:end + 4] == b"PK\x05\x06"
    return struct.unpack("<I", data[end + 16:end + 20])[0], end


@pytest.mark.parametrize("kind", ["s3", "artifactory"])
def test_a_damaged_download_is_refused_by_its_digest_and_not_kept(tmp_path, fitted_block, kind, request):
    """One byte flipped where no checksum looks (a directory entry's file attributes): zipfile still
    reads the right model from it, but it is not the archive saved, so it is neither loaded nor kept."""
    model, _ = fitted_block
    remote = remotes(kind, request)
    record = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=remote)]).save(
        model, ["en"], model_name="m")
    key = record.repo_path.replace(os.sep, "/")
    source = tmp_path / "a" / record.repo_path
    damaged = tmp_path / "damaged.zip"
    damaged.write_bytes(flipped(source.read_bytes(), directory_of(source.read_bytes())[0] + 38))
    with zipfile.ZipFile(damaged) as z:
        assert z.testzip() is None  # whole, as far as zipfile can tell
    remote.upload(str(damaged), key)
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=remote)])
    with pytest.raises(zipfile.BadZipFile, match=rf"{re.escape(key)} .* is not the archive saved as version "
                                                 rf"{record.uuid} \(its SHA-256 differs\); it is not kept"):
        there.load("m")
    assert os.listdir(os.path.dirname(tmp_path / "b" / record.repo_path)) == [] and not there.cached("m")
    remote.upload(str(source), key)  # mended in the store
    assert there.load(record.uuid).alpha == model.alpha


@pytest.mark.parametrize("where, mask, message", [
    ("local time", 0x01, "the directory and the local header of entry 'config.json' differ in its time"),
    ("local method", 0x08, "differ in its compression method"),
    ("local size", 0x01, "differ in its sizes"),
    ("directory flags", 0x20, r"directory entry 0 \('config.json'\) has flags 32 that no model archive has"),
    ("directory offset", 0x01, "entry 'config.json' has no local header where the directory says"),
    ("directory count", 0x01, "its end record counts its entries two ways"),
    ("end comment", 0x01, r"it has no end record \(it is not a zip file, or was cut short\)"),
])
def test_a_damaged_download_of_a_record_without_digest_is_refused(tmp_path, fitted_block, artifactory, where, mask,
                                                                  message):
    """Records written before archives had digests: a download is kept only when its zip directory
    agrees with its local headers, and a damaged header is BadZipFile, never NotImplementedError."""
    model, X = fitted_block
    remote = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    record = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=remote)]).save(
        model, ["en"], model_name="m")
    without_digest(artifactory, record)
    key = record.repo_path.replace(os.sep, "/")
    data = artifactory.state.files[key]
    entry, end = directory_of(data)
    at = {"local time": 10, "local method": 8, "local size": 18, "directory flags": entry + 8,
          "directory offset": entry + 42, "directory count": end + 10, "end comment": end + 20}[where]
    artifactory.state.files[key] = flipped(data, at, mask)
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=remote)])
    with pytest.raises(zipfile.BadZipFile, match="The model archive is damaged: .*" + message):
        there.load("m")
    assert os.listdir(os.path.dirname(tmp_path / "b" / record.repo_path)) == []
    artifactory.state.files[key] = data  # the archive as saved: still loads without a digest
    np.testing.assert_array_equal(there.load("m").predict(X), model.predict(X))


def _written(path, how):
    """An archive zipfile writes `how`: the forms a zip directory of a model archive may take."""
    entries = {"config.json": b"{}", "array_0.npy": bytes(3000), "artifacts/\u00e9t\u00e9.bin": b"x" * 10}
    if how == "unseekable":  # entries followed by data descriptors
        buffer = io.BytesIO()

        class Unseekable(io.RawIOBase):
            def writable(self):
                return True

            def write(self, b):
                return buffer.write(b)
        with zipfile.ZipFile(Unseekable(), "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in entries.items():
                z.writestr(name, data)
        path.write_bytes(buffer.getvalue())
        return
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED if how == "deflated" else zipfile.ZIP_STORED) as z:
        for name, data in entries.items():
            if how == "zip64":
                with z.open(name, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                z.writestr(name, data)
        if how == "comment":
            z.comment = b"made by hand"


@pytest.mark.parametrize("how", ["stored", "deflated", "unseekable", "zip64", "comment"])
def test_every_directory_zipfile_writes_checks_out(tmp_path, how):
    probe = pytest.importorskip("velora_ts_libs._support_probe")
    path = tmp_path / "a.zip"
    _written(path, how)
    with zipfile.ZipFile(path) as z:
        assert probe.model_archive_names(str(path)) == z.namelist()
    with pytest.raises(FileNotFoundError):
        probe.model_archive_names(str(tmp_path / "missing.zip"))
    os.mkfifo(tmp_path / "fifo.zip")  # refused at once, never waited on
    with pytest.raises(zipfile.BadZipFile, match="it is not a regular file"):
        probe.model_archive_names(str(tmp_path / "fifo.zip"))


@pytest.mark.parametrize("kind", ["s3", "artifactory"])
def test_a_huge_record_in_the_store_is_skipped_before_it_is_downloaded(tmp_path, fitted_block, kind, request,
                                                                       caplog, monkeypatch):
    """A commit record larger than max_record_bytes in the store is not downloaded, nor kept or read:
    it is ignored with a warning that says why. Local records are read within the same bound."""
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    model, _ = fitted_block
    remote = remotes(kind, request)
    first = ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True, remote=remote)]).save(
        model, ["en"], model_name="m")
    monkeypatch.setattr(settings, "max_record_bytes", 4096)
    huge, big = uuid.uuid4(), tmp_path / "big.json"
    big.write_bytes(b" " * (8 << 20))  # 8 MiB of blanks: valid JSON padding around nothing
    remote.upload(str(big), f"commits/{huge}.json")
    asked = []  # every key read from the store, by either way a repository reads records
    for method in ("download", "_read"):
        if hasattr(remote, method):
            real = getattr(remote, method)
            monkeypatch.setattr(remote, method, lambda key, *a, real=real: asked.append(key) or real(key, *a))
    there = ArtifactCatalog([Repository(str(tmp_path / "b"), default_repository=True, remote=remote)])
    assert [r.uuid for r in there.models()["m"]] == [first.uuid]
    assert not os.path.exists(tmp_path / "b" / "commits" / f"{huge}.json")
    assert asked == [f"commits/{first.uuid}.json"]
    why = [r.getMessage() for r in caplog.records if r.name == "REPOSITORY" and str(huge) in r.getMessage()]
    assert why == [f"Repository local: ignoring commit record {huge}.json (the store lists it at {8 << 20} bytes, "
                   "more than max_record_bytes (4096 bytes))"]
    # The same file put in a local repository's commits/ by other means: read no further than the bound.
    shutil.copy(big, tmp_path / "a" / "commits" / f"{huge}.json")
    caplog.clear()
    assert list(ArtifactCatalog([Repository(str(tmp_path / "a"), default_repository=True)]).models()) == ["m"]
    assert [r.getMessage() for r in caplog.records if r.name == "REPOSITORY" and str(huge) in r.getMessage()] == [
        f"Repository local: ignoring commit record {huge}.json ('{huge}.json' holds more than max_record_bytes "
        "(4096 bytes))"]
