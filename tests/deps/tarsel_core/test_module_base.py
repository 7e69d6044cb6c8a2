"""Saveable models: registration, the saved form, and loading that never runs foreign code."""
import io
import json
import os
import pickle
import zipfile

import numpy as np
import pytest
from sklearn.ensemble import IsolationForest, RandomForestRegressor
from sklearn.neighbors import KNeighborsRegressor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler

from velora_ts_libs.deps import tarsel_core
from velora_ts_libs.deps.tarsel_core import ModuleBase, block, load, workflow
from velora_ts_libs.deps.tarsel_core.module_base import _write_archive

from tests.deps.tarsel_core.tarsel_core_fixtures import BLOCK_ID


def test_decorators_return_the_class_and_register_it():
    class Flow(ModuleBase):
        pass
    Flow.__module__ = "velora_ts_libs.deps.tarsel_ts.workflows.testing.flow"
    out = workflow("not-a-uuid-but-opaque", "A flow", "0.0.1")(Flow)
    assert out is Flow
    assert (Flow.MODULE_ID, Flow.MODULE_DESCRIPTION, Flow.MODULE_VERSION) == ("not-a-uuid-but-opaque", "A flow", "0.0.1")
    assert tarsel_core.module_base._REGISTRY["not-a-uuid-but-opaque"] is Flow
    assert ModuleBase() is not None  # constructible without arguments


def test_state_round_trip_restores_values_arrays_and_estimators(tmp_path, fitted_block):
    model, X = fitted_block
    model.scalar_ = np.float32(2.5)
    model.nested_ = [{"x": np.arange(3)}, (np.int64(4), "s")]
    model.save(str(tmp_path))
    names = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert "config.json" in names and any(n.startswith("array_") for n in names) and "/" not in "".join(names)
    back = load(str(tmp_path))
    assert type(back) is type(model)
    np.testing.assert_array_equal(back.predict(X), model.predict(X))
    np.testing.assert_array_equal(back.weights_, model.weights_)
    assert back.info_ == model.info_ and isinstance(back.info_["tags"], tuple)
    assert back.scalar_ == np.float32(2.5) and back.scalar_.dtype == np.float32
    np.testing.assert_array_equal(back.nested_[0]["x"], np.arange(3))
    assert back.nested_[1] == (4, "s") and back.alpha == 0.5


@pytest.mark.parametrize("estimator", [
    RandomForestRegressor(n_estimators=3, random_state=np.random.RandomState(0)),
    IsolationForest(n_estimators=5, random_state=0),
    KNeighborsRegressor(algorithm="kd_tree"),
    Pipeline([("scale", StandardScaler()), ("knn", KNeighborsRegressor(algorithm="ball_tree"))]),
])
def test_fitted_scikit_learn_estimators_load_through_the_allow_list(tmp_path, block_class, estimator):
    rng = np.random.default_rng(1)
    X, y = rng.normal(size=(30, 4)), rng.normal(size=30)
    model = block_class()
    model.model_ = estimator.fit(X, y)
    model.rng_ = np.random.default_rng(3)
    model.save(str(tmp_path))
    back = load(str(tmp_path))
    predict = "predict" if hasattr(estimator, "predict") else "score_samples"
    np.testing.assert_array_equal(getattr(back.model_, predict)(X), getattr(model.model_, predict)(X))
    assert back.rng_.random() == np.random.default_rng(3).random()


def _plant(directory, config_overrides=None, objects=None):
    os.makedirs(directory, exist_ok=True)
    config = {"format": "velora-module", "version": 1, "module": "velora_ts_libs.deps.tarsel_ts.blocks.testing.ridge_block",
              "class": "RidgeBlock", "module_id": BLOCK_ID, "state": {}}
    config.update(config_overrides or {})
    for i, payload in enumerate(objects or []):
        (directory / f"object_{i}.pkl").write_bytes(payload)
        config["state"][f"attr{i}"] = {"__object__": f"object_{i}.pkl"}
    (directory / "config.json").write_text(json.dumps(config))


class _Planted:
    """Unpickling this calls os.system: the kind of payload a hostile archive carries."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


def test_a_planted_callable_never_runs_on_load(tmp_path, block_class):
    marker = tmp_path / "ran"
    _plant(tmp_path / "m", objects=[pickle.dumps(_Planted(marker))])
    with pytest.raises(pickle.UnpicklingError, match="not an allowed type"):
        load(str(tmp_path / "m"))
    assert not marker.exists()
    # the same archive with explicit full trust does run it: the opt-in is real
    load(str(tmp_path / "m"), trusted=True)
    assert marker.exists()


@pytest.mark.parametrize("payload", [
    pickle.dumps(eval),                      # a builtin function
    pickle.dumps(np.save),                   # a numpy function
    pickle.dumps(pickle.loads),              # the unpickler itself
    pickle.dumps(np.array([io.StringIO("x")], dtype=object)),  # arrays of foreign objects
])
def test_globals_outside_the_allow_list_are_refused(tmp_path, block_class, payload):
    _plant(tmp_path, objects=[payload])
    with pytest.raises(pickle.UnpicklingError):
        load(str(tmp_path))


def test_unknown_modules_are_never_imported(tmp_path, block_class):
    _plant(tmp_path, {"module": "antigravity", "module_id": "unknown-id"})
    with pytest.raises(ValueError, match="Refusing to import module 'antigravity'"):
        load(str(tmp_path))
    import sys
    assert "antigravity" not in sys.modules
    _plant(tmp_path, {"module": "velora_ts_libs.deps.tarsel_core", "module_id": "unknown-id"})
    with pytest.raises(ValueError, match="No registered module class"):
        load(str(tmp_path))


@pytest.mark.parametrize("state, message", [
    ({"a": {"__ndarray__": "../../etc/passwd"}}, "unexpected entry"),
    ({"a": {"__object__": "/abs/object_0.pkl"}}, "unexpected entry"),
    ({"a": {"__object__": "object_0.pkl/../../x"}}, "unexpected entry"),
    ({"a": {"__nope__": 1}}, "unknown state entry"),
    ("not a dict", "holds no state"),
])
def test_malformed_configs_are_refused(tmp_path, block_class, state, message):
    _plant(tmp_path, {"state": state})
    with pytest.raises(ValueError, match=message):
        load(str(tmp_path))


def test_arrays_load_without_pickle(tmp_path, block_class):
    np.save(tmp_path / "array_0.npy", np.array([{"x": 1}], dtype=object), allow_pickle=True)
    _plant(tmp_path, {"state": {"a": {"__ndarray__": "array_0.npy"}}})
    with pytest.raises(ValueError, match="allow_pickle"):
        load(str(tmp_path))


_ARRAYS = {
    "C order": np.arange(12.0).reshape(3, 4),
    "Fortran order": np.asfortranarray(np.arange(12, dtype=np.int32).reshape(3, 4)),
    "neither order": np.arange(24.0).reshape(2, 3, 4)[:, ::2],
    "no axis": np.array(3.5),
    "empty": np.zeros((0, 5), np.uint16),
    "bool": np.array([True, False]),
    "complex": np.array([1 + 2j], np.complex64),
    "other byte order": np.arange(4, dtype=">f8"),
    "fields": np.array([(1, 2.0)], dtype=[("a", "i4"), ("b", "f8")]),
    "text": np.array(["ab", "c"]),
}


@pytest.mark.parametrize("array", _ARRAYS.values(), ids=_ARRAYS.keys())
def test_arrays_are_written_and_read_as_numpy_writes_and_reads_them(tmp_path, block_class, array):
    model = block_class()
    model.a_ = array
    model.save(str(tmp_path))
    written = (tmp_path / "array_0.npy").read_bytes()
    expected = io.BytesIO()
    np.lib.format.write_array(expected, array, allow_pickle=False)
    assert written == expected.getvalue()
    back, by_numpy = load(str(tmp_path)).a_, np.lib.format.read_array(io.BytesIO(written))
    assert back.dtype == array.dtype and back.shape == array.shape and back.flags.writeable
    assert back.flags.c_contiguous == by_numpy.flags.c_contiguous and back.flags.f_contiguous == by_numpy.flags.f_contiguous
    np.testing.assert_array_equal(back, array)


def _npy(header, data=b"", version=b"\x01\x00"):
    """A .npy entry with this header text, padded as numpy pads it, and these data bytes."""
    size = 2 if version == b"\x01\x00" else 4
    text = header.encode("latin1") + b" " * (63 - (len(header) + 8 + size) % 64) + b"\n"
    return b"\x93NUMPY" + version + len(text).to_bytes(size, "little") + text + data


@pytest.mark.parametrize("entry, expected", [
    # forms numpy reads although this package does not write them
    (_npy("{'shape': (2,), 'fortran_order': False, 'descr': '<f8', }", np.arange(2.0).tobytes()), np.arange(2.0)),
    (_npy("{'descr': '<i8', 'fortran_order': False, 'shape': (3,), }", np.arange(3).tobytes(), b"\x02\x00"),
     np.arange(3)),
    (_npy("{'descr':'<f8','fortran_order':False,'shape':(1,)}", np.ones(1).tobytes()), np.ones(1)),
    (_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }", np.arange(3.0).tobytes()), np.arange(2.0)),
])
def test_other_npy_forms_read_as_numpy_reads_them(tmp_path, block_class, entry, expected):
    (tmp_path / "array_0.npy").write_bytes(entry)
    _plant(tmp_path, {"state": {"a": {"__ndarray__": "array_0.npy"}}})
    np.testing.assert_array_equal(load(str(tmp_path)).a, expected)


@pytest.mark.parametrize("entry, message", [
    (_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (100,), }", b"\0" * 16), "EOF"),
    (_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (5), }", b"\0" * 40), "shape is not valid"),
    (_npy("{'descr': '<f8', 'fortran_order': 0, 'shape': (5,), }", b"\0" * 40), "fortran_order"),
    (_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (-5,), }"), "negative"),
    (_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (5,), 'x': 1}"), "correct keys"),
    (_npy("{'descr': '<f8', 'fortran_order': False, 'shape': (" + "1, " * 5000 + "), }"), "large"),
    (b"\x93NUMPY\x01\x00\xff", "EOF"),
])
def test_malformed_npy_entries_are_refused(tmp_path, block_class, entry, message):
    (tmp_path / "array_0.npy").write_bytes(entry)
    _plant(tmp_path, {"state": {"a": {"__ndarray__": "array_0.npy"}}})
    with pytest.raises(ValueError, match=message):
        load(str(tmp_path))


def _special(kind, path, secret):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    else:
        os.symlink({"zero device": "/dev/zero", "link": secret, "dangling link": secret + ".gone"}[kind], path)


@pytest.mark.parametrize("name", ["config.json", "object_0.pkl"])
@pytest.mark.parametrize("kind, message", [
    ("zero device", "is a symbolic link"), ("link", "is a symbolic link"), ("dangling link", "is a symbolic link"),
    ("fifo", "is not a regular file"), ("directory", "is not a regular file"),
])
def test_only_regular_files_of_the_folder_are_read(tmp_path, block_class, name, kind, message):
    secret = tmp_path / "secret.txt"
    secret.write_text("Xsecret-first-byte")
    folder = tmp_path / "m"
    _plant(folder, objects=[pickle.dumps(1)])
    os.unlink(folder / name)
    _special(kind, str(folder / name), str(secret))
    with pytest.raises(ValueError, match=f"Refusing to load the model: '{name}' {message}") as e:
        load(str(folder))
    assert "X" not in str(e.value)


@pytest.mark.parametrize("limit, name", [("max_config_bytes", "config.json"), ("max_entry_bytes", "object_0.pkl")])
def test_files_of_the_folder_are_read_within_their_bound(tmp_path, block_class, monkeypatch, limit, name):
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    _plant(tmp_path, {"padding": " " * 2000}, objects=[pickle.dumps(b"x" * 2000)])
    monkeypatch.setattr(settings, limit, 1000)
    with pytest.raises(ValueError, match=f"'{name}' holds more than {limit} \\(1000 bytes\\)"):
        load(str(tmp_path))
    monkeypatch.setattr(settings, limit, 4000)
    assert load(str(tmp_path)).attr0 == b"x" * 2000


def test_values_that_cannot_be_restored_safely_are_refused_at_save(tmp_path, block_class):
    model = block_class()
    model.hook_ = io.StringIO("x")  # pickles, but is no allowed type
    with pytest.raises(TypeError, match="attribute 'hook_'"):
        model.save(str(tmp_path / "m"))


def test_artifact_hooks_rebuild_through_the_constructor(tmp_path):
    class Pair(ModuleBase):
        def __init__(self, model=None, _trmodel=None):
            self.model, self._trmodel = model, _trmodel

        def _save_artifacts(self, model_path):
            with open(os.path.join(model_path, "estimator"), "w") as f:
                f.write(self.model)
            with open(os.path.join(model_path, "model"), "w") as f:
                f.write(self._trmodel)

        @classmethod
        def _load_artifacts(cls, model_path):
            read = lambda name: open(os.path.join(model_path, name)).read()
            return {"model": read("estimator"), "_trmodel": read("model")}

    Pair.__module__ = "velora_ts_libs.deps.tarsel_ts.blocks.testing.pair"
    block("pair-block-id", "pair", "0.0.1")(Pair)
    archive = tmp_path / "pair.zip"
    _write_archive(Pair("est", "fit"), str(archive))
    with zipfile.ZipFile(archive) as z:
        assert sorted(z.namelist()) == ["artifacts/estimator", "artifacts/model", "config.json"]
        z.extractall(tmp_path / "x")
    back = load(str(tmp_path / "x"))
    assert (back.model, back._trmodel) == ("est", "fit")


def test_write_archive_is_atomic(tmp_path, block_class):
    model = block_class()
    model.hook_ = io.StringIO("x")
    target = tmp_path / "a" / "m.zip"
    with pytest.raises(TypeError):
        _write_archive(model, str(target))
    assert not target.exists() and os.listdir(tmp_path / "a") == []


# ---- compiled scikit-learn state -------------------------------------------------

from tests.deps.tarsel_core import sklearn_states  # noqa: E402

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def _child(*args, timeout=120):
    """Runs sklearn_states in a fresh interpreter (limited to 4 GB of address space), so a crash or
    a hang fails the test instead of killing pytest."""
    import resource
    import subprocess
    import sys

    def limits():
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([_REPO] + sys.path))
    return subprocess.run([sys.executable, "-m", "tests.deps.tarsel_core.sklearn_states", *map(str, args)],
                          capture_output=True, text=True, timeout=timeout, cwd=_REPO, env=env, preexec_fn=limits)


_CLEAN = sklearn_states.clean_models()


@pytest.mark.parametrize("name, estimator, X, method, reference", _CLEAN, ids=[c[0] for c in _CLEAN])
def test_clean_models_of_every_checked_class_load_and_predict_identically(tmp_path, block_class, name, estimator,
                                                                           X, method, reference):
    model = block_class()
    model.model_ = estimator
    model.save(str(tmp_path))
    back = load(str(tmp_path))
    expected = getattr(estimator if reference is None else reference, method)(X)
    np.testing.assert_array_equal(getattr(back.model_, method)(X), expected)


_HOSTILE = sklearn_states.hostile_models()


@pytest.mark.parametrize("name, estimator, X, method, named", _HOSTILE, ids=[c[0] for c in _HOSTILE])
def test_hostile_compiled_state_is_refused_naming_its_class(tmp_path, block_class, name, estimator, X, method, named):
    folder = sklearn_states.write_model(tmp_path / name, estimator, X, method)
    with pytest.raises(pickle.UnpicklingError, match=f"Refusing to load '{named}': "):
        load(str(folder))
    # saving such a model is refused too, before anything is written
    model = block_class()
    model.model_ = estimator
    with pytest.raises(TypeError, match="attribute 'model_'.*cannot be restored safely"):
        model.save(str(tmp_path / "saved"))


@pytest.mark.parametrize("name, estimator, X, method, named", _HOSTILE, ids=[c[0] for c in _HOSTILE])
def test_hostile_compiled_state_never_reaches_predict(tmp_path, name, estimator, X, method, named):
    sklearn_states.write_model(tmp_path, estimator, X, method)
    run = _child(tmp_path)
    assert run.returncode == 0, (run.returncode, run.stderr[-2000:])
    assert run.stdout.startswith(f"refused: Refusing to load '{named}'"), run.stdout


class _Reduce:
    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


@pytest.mark.parametrize("payload, name", [
    (_Reduce(__import__("sklearn.neighbors._kd_tree", fromlist=["x"]).NeighborsHeap64, (10**6, 10**6)),
     "sklearn.neighbors._kd_tree.NeighborsHeap64"),
    (_Reduce(__import__("sklearn.tree._tree", fromlist=["x"]).DepthFirstTreeBuilder, ()),
     "sklearn.tree._tree.DepthFirstTreeBuilder"),
    (_Reduce(__import__("sklearn.metrics._dist_metrics", fromlist=["x"]).PyFuncDistance64, (print,)),
     "sklearn.metrics._dist_metrics.PyFuncDistance64"),
])
def test_compiled_helpers_no_fitted_model_holds_are_refused_by_name(tmp_path, block_class, payload, name):
    _plant(tmp_path, objects=[pickle.dumps(payload)])
    with pytest.raises(pickle.UnpicklingError, match=f"Refusing to load '{name}': not an allowed type"):
        load(str(tmp_path))


def test_random_byte_flips_of_clean_models_end_in_no_signal_or_hang(tmp_path):
    for name, folder in sklearn_states.saved_clean_models(tmp_path):
        run = _child("flip", folder, 7, 12, timeout=240)
        assert run.returncode == 0, (name, run.returncode, run.stdout[-500:], run.stderr[-2000:])
        assert "11 " in run.stdout, (name, run.stdout[-500:])
