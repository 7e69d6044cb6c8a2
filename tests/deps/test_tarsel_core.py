"""A saved model never reaches unrestricted unpickling: classes admitted by the loader's allow-list
restore nested state through a restricted loader too, whichever way the archive is opened."""
import copyreg
import io
import json
import os
import pickle
import zipfile

import numpy as np
import pytest

from velora_ts_libs.deps import tarsel_core
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler

FORECASTERS = [
    "velora_ts_libs.pelmora.pelmora_forecasters",
    "velora_ts_libs.deps.qivo.sklearn_wrappers.forecasters.pelmora_forecasters",
]


class _Planted:
    """Unpickling this runs a shell command: the payload a hostile archive carries."""

    def __init__(self, marker):
        self.marker = marker

    def __reduce__(self):
        return (os.system, (f"touch {self.marker}",))


class _Gadget:
    """Pickles as copyreg._reconstructor(cls, object, None) with `state`: an allow-listed class whose
    restored state smuggles a second pickle."""

    def __init__(self, cls, state):
        self.cls, self.state = cls, state

    def __reduce__(self):
        return (copyreg._reconstructor, (self.cls, object, None), self.state)


def _forecaster_class(module):
    import importlib
    return importlib.import_module(module).PelMoraForecaster


def _gadget_bytes(module, marker):
    return pickle.dumps(_Gadget(_forecaster_class(module), {"model_dumps": [pickle.dumps(_Planted(marker))]}))


def _victim(tmp_path):
    """A Log block saved in a local catalog, and the catalog."""
    from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log import Log
    cat = ArtifactCatalog([Repository(str(tmp_path / "repo"), default_repository=True)])
    record = cat.save(Log(), ["en"], model_name="victim")
    return cat, os.path.join(str(tmp_path / "repo"), record.repo_path)


def _extracted_victim_with(tmp_path, payload):
    """The folder of a saved model whose archive had `payload` added as an object entry."""
    cat, archive = _victim(tmp_path)
    _add_object_to_archive(archive, payload)
    extracted = tmp_path / "extracted"
    with zipfile.ZipFile(archive) as z:
        z.extractall(extracted)
    return extracted


def _add_object_to_archive(archive, payload):
    with zipfile.ZipFile(archive) as z:
        entries = {n: z.read(n) for n in z.namelist()}
    config = json.loads(entries["config.json"])
    config["state"]["smuggled"] = {"__object__": "object_99.pkl"}
    entries["config.json"] = json.dumps(config).encode()
    entries["object_99.pkl"] = payload
    with zipfile.ZipFile(archive, "w") as z:
        for name, data in entries.items():
            z.writestr(name, data)


@pytest.mark.parametrize("module", FORECASTERS)
def test_a_smuggled_pickle_in_a_forecaster_never_runs(tmp_path, module):
    marker = tmp_path / "ran"
    payload = _gadget_bytes(module, marker)
    cat, archive = _victim(tmp_path)
    _add_object_to_archive(archive, payload)
    with pytest.raises(pickle.UnpicklingError, match="posix.system"):
        cat.load("victim")
    extracted = tmp_path / "extracted"
    with zipfile.ZipFile(archive) as z:
        z.extractall(extracted)
    with pytest.raises(pickle.UnpicklingError, match="posix.system"):
        tarsel_core.load(str(extracted))
    with pytest.raises(pickle.UnpicklingError, match="posix.system"):
        _SafeUnpickler(io.BytesIO(payload)).load()
    # a plain pickle of the forecaster is no way round either
    with pytest.raises(pickle.UnpicklingError, match="posix.system"):
        pickle.loads(payload)
    assert not marker.exists()


@pytest.mark.parametrize("module", FORECASTERS)
def test_saved_forecasters_still_restore_their_engine_models(tmp_path, module):
    cls = _forecaster_class(module)
    y = np.sin(np.arange(60) / 3.0).reshape(-1, 1) + 5.0
    f = cls(algorithm="hw", prediction_horizon=3).fit(y)
    back = pickle.loads(pickle.dumps(f))
    np.testing.assert_array_equal(back.predict(), f.predict())
    # a fitted forecaster passes the loader's allow-list, its engine models restored from their state
    safe = _SafeUnpickler(io.BytesIO(pickle.dumps(f))).load()
    np.testing.assert_array_equal(safe.predict(), f.predict())
    unfitted = _SafeUnpickler(io.BytesIO(pickle.dumps(cls(algorithm="arima")))).load()
    assert unfitted.algorithm == "arima" and unfitted.model == []
    with pytest.raises(pickle.UnpicklingError, match="must be bytes"):
        pickle.loads(pickle.dumps(_Gadget(cls, {"model_dumps": ["not bytes"]})))


def test_estimators_of_the_package_outside_the_reviewed_list_are_refused(monkeypatch):
    from sklearn.base import BaseEstimator
    from velora_ts_libs.deps.qarn.utils import no_op

    class Unreviewed(BaseEstimator):
        def __setstate__(self, state):
            raise AssertionError("must not run")
    Unreviewed.__module__, Unreviewed.__qualname__ = no_op.__name__, "Unreviewed"
    monkeypatch.setattr(no_op, "Unreviewed", Unreviewed, raising=False)
    gadget = pickle.dumps(_Gadget(Unreviewed, {}))
    with pytest.raises(pickle.UnpicklingError, match="Refusing to load 'velora_ts_libs.deps.qarn.utils.no_op.Unreviewed'"):
        _SafeUnpickler(io.BytesIO(gadget)).load()
    assert _SafeUnpickler(io.BytesIO(pickle.dumps(no_op.NoOp()))).load().__class__ is no_op.NoOp


def _reviewed_classes():
    import importlib
    from velora_ts_libs.deps.tarsel_core import module_base
    for module, name in sorted(module_base._SAVEABLE_CLASSES):
        yield importlib.import_module(module), name


# The classes whose own state-restoring methods were read for loading: they fill attributes that
# older states lack, rebuild engine models through a restricted loader, or (the engine's models)
# read their native state, a flat vector of numbers, with bounds.
_OWN_SETSTATE_REVIEWED = {
    ("velora_ts_libs.deps.qivo.forecasters", "ExogenousModel"),
    ("velora_ts_libs.deps.qivo.forecasters", "ForecastingModel"),
    ("velora_ts_libs.pelmora.pelmora_forecasters", "PelMoraForecaster"),
    ("velora_ts_libs.qarn.transformers.preprocessing.ts_transformer", "TimeTensorTransformer"),
    ("velora_ts_libs.qarn.transformers.preprocessing.ts_transformer", "Flatten"),
    ("velora_ts_libs.utils.ts_pipeline", "TSPipeline"),
}


def test_every_reviewed_class_exists_and_restores_state_by_a_reviewed_method():
    for module, name in _reviewed_classes():
        cls = getattr(module, name)
        assert cls.__module__ == module.__name__ and cls.__name__ == name
        for klass in cls.__mro__:
            own = [m for m in ("__setstate__", "__reduce__", "__reduce_ex__", "__new__") if m in vars(klass)]
            if own and klass.__module__.startswith("velora_ts_libs"):
                assert (klass.__module__, klass.__name__) in _OWN_SETSTATE_REVIEWED, (klass, own)



_WATCHED_EVENTS = ("open", "subprocess.", "os.system", "os.exec", "os.spawn", "os.fork", "socket.", "exec",
                   "compile", "os.remove", "os.rename", "os.mkdir", "shutil.", "ctypes.")


def test_constructing_or_restoring_a_reviewed_class_touches_no_file_process_or_socket():
    import sys
    seen, active = [], [None]
    # audit hooks cannot be removed: this one records only while `active` names a class
    sys.addaudithook(lambda event, args: active[0] and event.startswith(_WATCHED_EVENTS)
                     and seen.append((active[0], event)))
    active[0] = "probe"
    open(__file__).close()
    active[0] = None
    assert seen == [("probe", "open")]
    seen.clear()
    for module, name in _reviewed_classes():
        cls = getattr(module, name)
        for restore in (lambda o: type(o).__init__(o), lambda o: o.__setstate__({})):
            active[0] = name
            try:
                restore(cls.__new__(cls))
            except Exception:
                pass
            finally:
                active[0] = None
    assert seen == []


@pytest.mark.parametrize("module, name", [
    ("sklearn.ensemble.tests.test_gradient_boosting", "Nope"),
    ("sklearn.utils._testing", "Nope"),
    ("sklearn.utils.estimator_checks", "Nope"),
    ("sklearn.conftest", "Nope"),
    ("sklearn.externals.array_api_compat", "Nope"),
    ("numpy.random._examples.cffi.extending", "Nope"),
    ("numpy.random.tests.test_direct", "Nope"),
    ("scipy.sparse.tests.test_base", "Nope"),
    ("scipy.sparse.linalg", "LinearOperator"),
    ("sklearn.datasets._openml", "OpenMLError"),
    ("sklearn.experimental.enable_iterative_imputer", "IterativeImputer"),
    ("sklearn.experimental.enable_halving_search_cv", "HalvingGridSearchCV"),
])
def test_a_refused_name_imports_nothing(module, name):
    # in a fresh interpreter: the refusal comes before any import of the module or its parents
    code = f"""
import io, pickle, sys
from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler
before = set(sys.modules)
try:
    _SafeUnpickler(io.BytesIO(b"c{module}\\n{name}\\n.")).load()
except pickle.UnpicklingError as e:
    print("refused", e)
new = sorted(m for m in set(sys.modules) - before if m.startswith({module.split('.')[0]!r}) or m in ("pytest", "cffi"))
print("imported", new)
"""
    import subprocess
    import sys
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert f"refused Refusing to load '{module}.{name}'" in out
    assert "imported []" in out, out


def test_a_restored_estimator_forgets_its_cache_folder_unless_trusted(tmp_path):
    from sklearn.cluster import AgglomerativeClustering
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler
    cache = str(tmp_path / "cache")
    models = [Pipeline([("s", StandardScaler())], memory=cache), AgglomerativeClustering(memory=cache)]
    payload = pickle.dumps(models)
    with pytest.warns(UserWarning, match="memory .* was reset to None"):
        restored = _SafeUnpickler(io.BytesIO(payload)).load()
    assert [m.memory for m in restored] == [None, None]
    restored[0].fit(np.arange(6.0).reshape(3, 2))
    assert not os.path.exists(cache)
    # saving one checks it without a word; through a saved archive: untrusted forgets the folder,
    # trusted keeps it
    import warnings
    from velora_ts_libs.deps.tarsel_core import module_base
    from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log import Log
    holder = Log()
    holder.smuggled = models
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        module_base._write_archive(holder, str(tmp_path / "saved.zip"))
    extracted = _extracted_victim_with(tmp_path, payload)
    with pytest.warns(UserWarning, match="reset to None"):
        assert [m.memory for m in tarsel_core.load(str(extracted)).smuggled] == [None, None]
    assert [m.memory for m in tarsel_core.load(str(extracted), trusted=True).smuggled] == [cache, cache]


@pytest.mark.parametrize("input_kind", ["filename", "file"])
def test_a_restored_text_vectorizer_reads_no_files_unless_trusted(tmp_path, input_kind):
    # before: the restored vectorizer opened the paths its input named at fit and transform
    from sklearn.feature_extraction.text import CountVectorizer, TfidfVectorizer
    secret = tmp_path / "secret.txt"
    secret.write_text("confidential words")
    models = [TfidfVectorizer(input=input_kind), CountVectorizer(input=input_kind)]
    payload = pickle.dumps(models)
    with pytest.warns(UserWarning, match=f"input \\('{input_kind}'\\) of a restored .* was reset to 'content'"):
        restored = _SafeUnpickler(io.BytesIO(payload)).load()
    assert [m.input for m in restored] == ["content", "content"]
    restored[0].fit([str(secret)])
    assert "confidential" not in restored[0].vocabulary_  # the path's own words, not the file's
    extracted = _extracted_victim_with(tmp_path, payload)
    with pytest.warns(UserWarning, match="reset to 'content'"):
        assert [m.input for m in tarsel_core.load(str(extracted)).smuggled] == ["content", "content"]
    assert [m.input for m in tarsel_core.load(str(extracted), trusted=True).smuggled] == [input_kind, input_kind]
