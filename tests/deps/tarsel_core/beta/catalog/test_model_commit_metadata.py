"""Commit records: the frozen record, its deleted mark and the factory from a loaded model."""
import dataclasses
import os
import sys
import types
import uuid

import pytest

from velora_ts_libs.deps.tarsel_core.beta import catalog
from velora_ts_libs.deps.tarsel_core.beta.catalog import model_commit_metadata as mcm
from velora_ts_libs.deps.tarsel_core.beta.catalog.model_commit_metadata import (
    ImmutableModelCommit, ModelCommitMetadata)

FIELDS = ["repo_path", "name", "kind", "feature", "algorithm", "module_id", "languages", "library_version",
          "uuid", "parent_uuid"]


def record(**over):
    values = dict(repo_path="blocks/f/a/m_@x.zip", name="m", kind="block", feature="f", algorithm="a",
                  module_id="id", languages=["en"], library_version="0.1.0", uuid=uuid.uuid4())
    values.update(over)
    return ModelCommitMetadata(**values)


@pytest.fixture
def package_p(monkeypatch):
    """A top-level package P whose lib_config names library version 9.8.7."""
    p = types.ModuleType("pkgp")
    p.lib_config = types.SimpleNamespace(library_version="9.8.7")
    monkeypatch.setitem(sys.modules, "pkgp", p)
    return p


def model_in(module_path, module_id="mod-id"):
    cls = type("M", (), {"MODULE_ID": module_id})
    cls.__module__ = module_path
    return cls()


def test_record_shape_and_reexport():
    assert catalog.ModelCommitMetadata is ModelCommitMetadata
    assert [f.name for f in dataclasses.fields(ImmutableModelCommit)] == FIELDS
    assert ModelCommitMetadata.__doc__ == "Interface with ImmutableModelCommit"
    assert issubclass(ModelCommitMetadata, ImmutableModelCommit)
    assert (mcm._BLOCK_KIND, mcm._WORKFLOW_KIND, mcm._RESOURCE_KIND) == ("block", "workflow", "resource")
    assert mcm.log.name == "MODEL_COMMIT"
    positional = ModelCommitMetadata("p", "n", "k", "f", "a", "i", None, "1", uuid.UUID(int=1))
    assert positional.parent_uuid is None and positional.deleted is False
    assert repr(positional).startswith("ModelCommitMetadata(repo_path='p', name='n'")
    assert "_deleted" not in repr(positional)


def test_fields_are_frozen_and_the_deleted_mark_is_not():
    r = record()
    with pytest.raises(dataclasses.FrozenInstanceError):
        r.name = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del r.kind
    r.set_deleted(True)
    assert r.deleted is True
    r.set_deleted(False)
    assert r.deleted is False and r.name == "m"
    twin = ModelCommitMetadata(**{f: getattr(r, f) for f in FIELDS})
    twin.set_deleted(True)
    assert twin == r


def test_from_loaded_module_derives_the_record(package_p):
    model = model_in("pkgp.sub.blocks.sentiment.cnn.impl", "cnn-id")
    r = ModelCommitMetadata.from_loaded_module(model, "my_model")
    assert (r.kind, r.feature, r.algorithm, r.module_id) == ("block", "sentiment", "cnn", "cnn-id")
    assert r.library_version == "9.8.7" and r.languages is None and r.parent_uuid is None
    assert r.uuid.version == 4 and r.deleted is False
    assert r.repo_path == os.path.join("blocks", "sentiment", "cnn", f"my_model_@{r.uuid}.zip")
    other = ModelCommitMetadata.from_loaded_module(model, "my_model", parent_uuid=r.uuid, languages_supported=["de"])
    assert other.uuid != r.uuid and other.repo_path != r.repo_path
    assert other.parent_uuid == r.uuid and other.languages == ["de"]

    class Sub(ModelCommitMetadata):
        pass
    assert type(Sub.from_loaded_module(model, "x")) is ModelCommitMetadata


@pytest.mark.parametrize("module_path, expected", [
    ("pkgp.workflows.x.blocks.f.a", ("block", "f", "a", os.path.join("blocks", "f", "a"))),
    ("pkgp.resources.r1.alg.resources.z", ("resource", "r1", "alg", os.path.join("resources", "r1", "alg"))),
    ("pkgp.workflows.anomaly.flow", ("workflow", "anomaly", "flow", os.path.join("workflows", "anomaly", "flow"))),
])
def test_kind_segment_order_and_first_occurrence(package_p, module_path, expected):
    kind, feature, algorithm, bit, version = ModelCommitMetadata._extract_module_data(model_in(module_path))
    assert (kind, feature, algorithm, bit) == expected and version == "9.8.7"


def test_failures_make_no_record(package_p):
    with pytest.raises(ValueError, match="^Not a block, workflow, or resource$"):
        ModelCommitMetadata.from_loaded_module(model_in("pkgp.models.x.y"), "n")
    with pytest.raises(IndexError):
        ModelCommitMetadata.from_loaded_module(model_in("pkgp.blocks.only"), "n")
    with pytest.raises(AssertionError, match="Failed to find the base module!"):
        ModelCommitMetadata.from_loaded_module(model_in("notimported.blocks.f.a"), "n")
    with pytest.raises(AttributeError):
        ModelCommitMetadata.from_loaded_module(type("X", (), {"__module__": "pkgp.blocks.f.a"})(), "n")
    for bad in (None, 3, b"name"):
        with pytest.raises(TypeError):
            ModelCommitMetadata.from_loaded_module(model_in("pkgp.blocks.f.a"), bad)


@pytest.mark.parametrize("name", ["../../escape", "a/b", "..\\up", "x\\y"])
def test_names_with_separators_cannot_move_the_archive(package_p, name):
    with pytest.raises(ValueError, match="path separator"):
        ModelCommitMetadata.from_loaded_module(model_in("pkgp.blocks.f.a"), name)
