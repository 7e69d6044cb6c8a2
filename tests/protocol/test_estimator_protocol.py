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

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils import get_tags
from sklearn.utils.estimator_checks import parametrize_with_checks

from tests.layout.modules import ROOT, modules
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
    assert {check for checks in KNOWN.values() for check in checks} <= {"signature", "clone", "repr", "pickle",
                                                                         "fit_y"}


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


@pytest.mark.parametrize("entry", cases("fit_y"))
def test_fit_takes_y_second(entry):
    # A pipeline calls its last step's fit(X, y): an estimator with nothing to learn from y takes it
    # and ignores it, as scikit-learn's unsupervised estimators do.
    cls = getattr(importlib.import_module(entry[0]), entry[1])
    if not hasattr(cls, "fit"):
        return
    params = inspect.signature(cls.fit).parameters
    call = inspect.signature(cls.fit).bind("self", "X", "y")
    rest = inspect.Parameter.VAR_POSITIONAL
    (name,) = [name for name, value in call.arguments.items()
               if value == "y" or (params[name].kind == rest and "y" in value)]
    assert name == "y" or params[name].kind == rest


def covariance_data():
    rng = np.random.default_rng(0)
    return rng.normal(size=(80, 3)) @ np.array([[1.0, 0.4, 0.0], [0.0, 1.0, 0.3], [0.0, 0.0, 1.0]])


ALGORITHMS = "velora_ts_libs.deps.qarn.anomaly_detection.algorithms."
UTILS = "velora_ts_libs.deps.qarn.utils."


@pytest.mark.parametrize("module, name, kwargs, learned", [
    (ALGORITHMS + "ggm_quic", "GraphQUIC", {}, "precision_"),
    (ALGORITHMS + "ggm_pgscps", "GraphPgscps", {"sparsity": 4}, "precision_"),
    (ALGORITHMS + "anomaly_graph_lasso", "AnomalyGraphLasso", {}, "precision_"),
    (ALGORITHMS + "mSSA", "Mssa", {"window_size": 5}, "components_"),
    (UTILS + "custom_prediction", "CustomPrediction", {"column_names": ["a"]}, None),
    (UTILS + "custom_function_estimator", "CustomFunctionEstimator", {"custom_function": len}, None),
    (UTILS + "custom_function_estimator", "TransformerPipelineDeployer",
     {"sk_pipeline": Pipeline([("scale", StandardScaler())])}, None),
])
def test_estimators_without_a_target_end_a_pipeline(module, name, kwargs, learned):
    X, y = covariance_data(), np.arange(80.0)
    est = getattr(importlib.import_module(module), name)(**kwargs)
    pipe = Pipeline([("scale", StandardScaler()), ("last", est)]).fit(X, y)
    scaled = StandardScaler().fit_transform(X)
    alone = clone(est).fit(scaled)
    if learned:
        np.testing.assert_array_equal(getattr(pipe[-1], learned), getattr(alone, learned))
    else:
        assert repr(pipe.predict(X)) == repr(alone.predict(scaled))


# Every public class of every module, walked in a child (some modules read a command line or
# set engines up when imported): the estimators with fit and transform that scikit-learn does not
# read as transformers.
WALK = r"""
import copy, importlib, inspect, json, sys, warnings
warnings.simplefilter("ignore")
sys.argv = sys.argv[:1]
from sklearn.base import BaseEstimator
from sklearn.utils import get_tags
from tests.protocol.estimators import ESTIMATORS
walked, not_transformers = [], []
for name in json.loads(sys.stdin.read()):
    try:
        module = importlib.import_module(name)
    except BaseException:  # a console script's module reads its command line on import
        continue
    for cname, cls in vars(module).items():
        if cname.startswith("_") or not inspect.isclass(cls) or cls.__module__ != name:
            continue
        # only scikit-learn estimators carry tags; the event-data embedders are no estimators
        if not (hasattr(cls, "fit") and hasattr(cls, "transform") and issubclass(cls, BaseEstimator)):
            continue
        kwargs = ESTIMATORS.get(name, {}).get(cname)
        # mixins and abstract bases are not built alone: their tags come with a bare instance
        est = cls.__new__(cls) if kwargs is None else cls(**copy.deepcopy(kwargs))
        if not hasattr(est, "transform"):  # a pipeline whose last step does not transform
            continue
        walked.append(f"{name}.{cname}")
        if get_tags(est).transformer_tags is None:
            not_transformers.append(f"{name}.{cname}")
print(json.dumps({"walked": walked, "not_transformers": not_transformers}))
"""


def test_every_estimator_with_fit_and_transform_is_a_transformer():
    out = subprocess.run([sys.executable, "-c", WALK], input=json.dumps(sorted(modules())), capture_output=True,
                         text=True, timeout=600, cwd=ROOT, check=True).stdout
    found = json.loads(out.splitlines()[-1])
    assert "velora_ts_libs.deps.qarn.preprocessing.transformer.Log" in found["walked"]
    assert found["not_transformers"] == []


def test_set_output_gives_frames_where_a_transformer_offers_it():
    X = pd.DataFrame(np.random.default_rng(1).uniform(1, 2, (40, 3)), columns=["a", "b", "c"],
                     index=range(100, 140))
    offered = []
    for item in ENTRIES:
        cls, est = build(item)
        if not hasattr(est, "set_output") or get_tags(est).transformer_tags is None:
            continue
        out = est.set_output(transform="pandas").fit(X).transform(X)
        assert isinstance(out, pd.DataFrame) and out.index.equals(X.index), item[1]
        if out.shape[1] == X.shape[1]:
            assert list(out.columns) == list(X.columns), item[1]
        offered.append(item[1])
    assert offered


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
