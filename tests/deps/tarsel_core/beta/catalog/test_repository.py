"""Repositories on disk and over remote stores, and the catalog on top of them."""
import io
import json
import os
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

    # Another machine: an empty local root over the same store.
    there_repo = Repository(str(tmp_path / "b"), name="team", default_repository=True, remote=remote)
    there = ArtifactCatalog([there_repo])
    assert not os.path.exists(tmp_path / "b" / first.repo_path)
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
    assert "commits/.lock" not in s3_remote.list("commits")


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
