"""The scikit-learn estimator protocol over every class of estimators.py.

Users treat our classes as scikit-learn estimators: the constructor's parameters are what get_params
returns, clone and set_params work from them, repr shows them, and an instance pickles by reference
into another interpreter.
"""

import copy
import importlib
import inspect
import json
import os
import pickle
import subprocess
import sys

import pytest
from sklearn.base import clone
from sklearn.utils.estimator_checks import parametrize_with_checks

from tests.protocol.estimators import ESTIMATORS, KNOWN, SKLEARN_CHECKS

ENTRIES = [(module, name, kwargs) for module, classes in ESTIMATORS.items() for name, kwargs in classes.items()]
IDS = [f"{module.removeprefix('velora_ts_libs.')}.{name}" for module, name, _ in ENTRIES]


def build(entry):
    module, name, kwargs = entry
    cls = getattr(importlib.import_module(module), name)
    return cls, cls(**copy.deepcopy(kwargs))


def constructor_parameters(cls):
    return [p.name for p in inspect.signature(cls).parameters.values()
            if p.kind not in (p.VAR_POSITIONAL, p.VAR_KEYWORD)]


def cases(check):
    """The registry, with the classes known to depart from `check` marked as expected failures."""
    out = []
    for ident, item in zip(IDS, ENTRIES):
        reason = KNOWN.get(f"{item[0]}.{item[1]}", {}).get(check)
        marks = [pytest.mark.xfail(strict=True, reason=reason)] if reason else []
        out.append(pytest.param(item, id=ident, marks=marks))
    return out


def test_known_departures_name_registry_classes():
    names = {f"{module}.{name}" for module, name, _ in ENTRIES}
    assert set(KNOWN) <= names
    assert {check for checks in KNOWN.values() for check in checks} <= {"signature", "clone", "repr", "pickle"}


@pytest.mark.parametrize("entry", cases("signature"))
def test_signature_is_get_params(entry):
    cls, est = build(entry)
    params = est.get_params(deep=False)
    assert sorted(params) == sorted(constructor_parameters(cls))
    # every argument is stored as given (scikit-learn's clone relies on it)
    for key, value in entry[2].items():
        assert repr(params[key]) == repr(value)


@pytest.mark.parametrize("entry", cases("clone"))
def test_clone_and_set_params(entry):
    cls, est = build(entry)
    twin = clone(est)
    params = est.get_params(deep=False)
    assert type(twin) is cls and twin is not est
    assert repr(twin.get_params(deep=False)) == repr(params)

    assert est.set_params(**params) is est
    assert repr(est.get_params(deep=False)) == repr(params)
    if params:
        key = sorted(params)[0]
        marker = object()
        assert twin.set_params(**{key: marker}) is twin
        assert twin.get_params(deep=False)[key] is marker
    with pytest.raises(ValueError, match="Invalid parameter"):
        est.set_params(no_such_parameter_anywhere=1)


@pytest.mark.parametrize("entry", cases("repr"))
def test_repr(entry):
    cls, est = build(entry)
    text = repr(est)
    assert text.startswith(cls.__name__ + "(") and text.endswith(")")


CHILD = r"""
import json, pickle, sys
out = {}
for ident, blob in json.load(open(sys.argv[1])):
    try:
        est = pickle.loads(bytes.fromhex(blob))
        out[ident] = [type(est).__module__, type(est).__qualname__, repr(est)]
    except Exception as exc:
        out[ident] = ["error", type(exc).__name__, str(exc)]
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def unpickled_elsewhere(tmp_path_factory):
    """Every registry instance pickled here and loaded in one fresh interpreter: ident -> (what this
    process expects, what the other one read)."""
    rows, expected = [], {}
    for ident, item in zip(IDS, ENTRIES):
        cls, est = build(item)
        rows.append([ident, pickle.dumps(est).hex()])
        expected[ident] = [cls.__module__, cls.__qualname__, repr(est)]
    path = tmp_path_factory.mktemp("protocol") / "pickles.json"
    path.write_text(json.dumps(rows))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    read = json.loads(proc.stdout.strip().splitlines()[-1])
    return {ident: (expected[ident], read[ident]) for ident in IDS}


@pytest.mark.parametrize("entry", cases("pickle"))
def test_pickle_in_a_fresh_process(unpickled_elsewhere, entry):
    expected, read = unpickled_elsewhere[f"{entry[0].removeprefix('velora_ts_libs.')}.{entry[1]}"]
    assert read == expected


def sklearn_set():
    out = []
    for key in SKLEARN_CHECKS:
        module, name = key.rsplit(".", 1)
        out.append(build((module, name, ESTIMATORS[module][name]))[1])
    return out


def expected_failures(est):
    return SKLEARN_CHECKS[f"{type(est).__module__}.{type(est).__qualname__}"]


@parametrize_with_checks(sklearn_set(), expected_failed_checks=expected_failures)
def test_scikit_learn_checks(estimator, check):
    check(estimator)
