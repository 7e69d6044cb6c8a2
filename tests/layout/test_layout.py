"""Every module of the build can be found from its name: its test, its kernels, its registry line.

A module's test sits at its path (tests/a/b/test_c.py for a.b.c) or TESTED_ELSEWHERE says where it
is; every estimator class is in the protocol registry (tests/protocol/estimators.py) or named there
as no estimator a user builds alone. `make where M=<dotted.module>` prints what this test relies on.
"""
import json
import subprocess
import sys

import pytest

from tests.layout.modules import ROOT, TESTS, describe, modules
from tests.layout.tested_elsewhere import TESTED_ELSEWHERE

MODULES = modules()


def test_every_module_has_a_test_at_its_path_or_says_where():
    untested = [name for name, m in MODULES.items() if not m.test_path().exists() and name not in TESTED_ELSEWHERE]
    assert untested == [], "add tests/<module path>/test_<name>.py, or an entry in TESTED_ELSEWHERE"


def test_the_elsewhere_table_names_modules_and_test_files_that_exist():
    stale = [name for name in TESTED_ELSEWHERE if name not in MODULES]
    own = [name for name in TESTED_ELSEWHERE if name in MODULES and MODULES[name].test_path().exists()]
    assert (stale, own) == ([], []), "entries for modules that are gone, or that have a test at their path now"
    for name, where in TESTED_ELSEWHERE.items():
        if isinstance(where, str):  # why no test file exercises it
            assert where, name
            continue
        assert where and all((TESTS / path).is_file() for path in where), name


# Importing every module runs in a child: some start engines' settings or parse a command line.
SWEEP = r"""
import importlib, inspect, json, sys, warnings
warnings.simplefilter("ignore")
from sklearn.base import BaseEstimator
found, skipped = [], []
for name in json.loads(sys.argv[1]):
    try:
        module = importlib.import_module(name)
    except BaseException:  # a console script's module reads its command line on import
        skipped.append(name)
        continue
    found += [f"{name}.{c}" for c, obj in vars(module).items()
              if inspect.isclass(obj) and obj.__module__ == name and issubclass(obj, BaseEstimator)]
print(json.dumps({"found": found, "skipped": skipped}))
"""


def test_every_estimator_class_is_in_the_protocol_registry():
    from tests.protocol.estimators import ESTIMATORS, NOT_BUILT_ALONE
    out = subprocess.run([sys.executable, "-c", SWEEP, json.dumps(sorted(MODULES))], capture_output=True,
                         text=True, timeout=600, cwd=ROOT, check=True).stdout
    sweep = json.loads(out.splitlines()[-1])
    registered = {f"{module}.{cls}" for module, classes in ESTIMATORS.items() for cls in classes}
    missing = sorted(set(sweep["found"]) - registered - set(NOT_BUILT_ALONE))
    assert missing == [], "add each to ESTIMATORS (or, for a mixin or abstract base, to NOT_BUILT_ALONE)"
    assert set(NOT_BUILT_ALONE) <= set(sweep["found"]), "NOT_BUILT_ALONE names a class that is gone"
    assert len(sweep["skipped"]) <= 1  # the feature-file merger reads its arguments on import


@pytest.mark.parametrize("name, lines", [
    ("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest", [
        "source:  src/velora_ts_libs/deps/qivo/ml/causal_modeling/algorithms/ParCorrTest.cpp",
        "kernels: src/kernels/causal",
        "headers: src/kernels/causal/parcorr.hpp",
        "tests:   tests/deps/qivo/ml/causal_modeling/algorithms/test_ParCorrTest.py"]),
    ("velora_ts_libs.deps.tarsel_ts.blocks.forecasting.arima", [
        "source:  src/velora_ts_libs/deps/tarsel_ts/wrapper_module.cpp (one module per row of "
        "src/velora_ts_libs/deps/tarsel_ts/wrappers.inc: MODULE_ROW(\"blocks.forecasting.arima\"))",
        "kernels: none linked",
        "tests:   tests/deps/tarsel_ts/test_wrapper_module.py"]),
    ("velora_ts_libs.qarn.transformers.preprocessing.ts_transformer", [
        "source:  src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.cpp"
        " + src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_cuts.cpp"
        " + src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_flatten.cpp"
        " + src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_rows.cpp"
        " + src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_features.cpp",
        "kernels: src/kernels/windows, src/kernels/features, src/kernels/winfeat"]),
    ("velora_ts_libs.pelmora.pelmora_forecasters", [
        "source:  src/velora_ts_libs/pelmora/pelmora_forecasters.cpp"
        " + src/velora_ts_libs/pelmora/pelmora_forecasters_models.cpp"
        " + src/velora_ts_libs/pelmora/pelmora_forecasters_fit.cpp"
        " + src/velora_ts_libs/pelmora/pelmora_forecasters_predict.cpp",
        "kernels: src/kernels/engine",
        "tests:   tests/pelmora/test_pelmora_forecasters.py"]),
    ("velora_ts_libs.deps.qivo", ["source:  src/velora_ts_libs/deps/qivo/__init__.cpp",
                                  "tests:   tests/deps/test_qivo.py"]),
])
def test_where_prints_source_kernels_and_tests(name, lines):
    text = describe(name).splitlines()
    assert text[0] == f"module:  {name}"
    for line in lines:
        assert line in text


def test_where_runs_from_make_and_names_a_near_miss():
    out = subprocess.run(["make", "-s", "where", "M=velora_ts_libs.deps.qivo.ml.matrix_profiles"], cwd=ROOT,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0 and "tests:   tests/deps/qivo/ml/test_matrix_profiles.py" in out.stdout
    with pytest.raises(SystemExit, match="did you mean velora_ts_libs.deps.qivo.ml.matrix_profiles"):
        describe("matrix_profiles")


def test_every_kernel_a_module_includes_is_named_in_modules_cmake():
    # "Which kernels does this module use" has one answer: the KERNELS of cmake/modules.cmake.
    unnamed = {name: sorted({h.split("/")[0] for h in m.included_kernels()} - set(m.kernels))
               for name, m in MODULES.items()}
    assert {name: areas for name, areas in unnamed.items() if areas} == {}
