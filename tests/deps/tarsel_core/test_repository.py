"""Repositories on disk and over remote stores, and the catalog on top of them."""
import json
import os
import tempfile
import uuid

import numpy as np
import pytest

from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.beta.remotes.artifactory import ArtifactoryRemote

from conftest import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO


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
