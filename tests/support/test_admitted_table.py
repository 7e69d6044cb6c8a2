"""The table of admitted globals: every row reviewed, the only way a loader admits a global, in step
with the installed libraries and with the README's list."""
import importlib
import pickle

import pytest

from tests.support import admitted_table

LOADERS = ["saved model", "engine model", "dataset file", "PCA parameter file", "alert list", "codebook",
           "feature-file ids"]


@pytest.fixture(scope="module")
def probe():
    from velora_ts_libs import _support_probe
    return _support_probe


@pytest.fixture(scope="module")
def table(probe):
    return [tuple(row) for row in probe.admitted_globals()]


def test_every_row_has_a_rule_a_review_and_loaders(probe, table):
    rules = {name for name, _ in probe.admitted_rules()}
    assert list(probe.admitted_loaders()) == LOADERS
    seen = set()
    for module, name, loaders, rule, review in table:
        assert (module, name) not in seen, (module, name)
        seen.add((module, name))
        assert rule in rules, (module, name, rule)
        assert review.strip() and "\n" not in review and len(review) <= 120, (module, name, review)
        # a row without loaders is reached only through another row's call (ZoneInfo._unpickle)
        assert loaders or "." in name, (module, name)
        assert set(loaders) <= set(LOADERS)
    for name, text in probe.admitted_rules():
        assert text.strip(), name


# Modules a hostile pickle would name besides the table's own.
_OTHER_MODULES = ["builtins", "collections", "copyreg", "functools", "operator", "os", "io", "subprocess", "sys",
                  "pickle", "importlib", "types", "numpy", "numpy.lib", "numpy.testing", "pandas", "pandas.io.pickle",
                  "sklearn", "sklearn.utils", "sklearn.base", "scipy.sparse", "joblib", "velora_ts_libs"]


def _walked_modules(table):
    """{name a pickle gives the module: the module} for the table's modules and the others."""
    out = {}
    for module in sorted({m for m, *_ in table} | set(_OTHER_MODULES)):
        try:
            out[module] = importlib.import_module("sklearn._loss._loss" if module == "_loss" else module)
        except ImportError:
            continue
    return out


@pytest.mark.parametrize("loader", LOADERS)
def test_find_class_admits_exactly_the_table_rows_of_each_loader(probe, table, loader):
    modules = _walked_modules(table)
    admitted, expected = set(), set()
    for module, mod in modules.items():
        for name in dir(mod):
            try:
                probe.find_class(loader, module, name)
            except pickle.UnpicklingError:
                continue
            admitted.add((module, name))
    for module, name, loaders, _, _ in table:
        if loader in loaders:
            expected.add((module, name))
            assert probe.find_class(loader, module, name) is not None
    assert admitted == expected


@pytest.mark.parametrize("loader, module, name", [
    ("dataset file", "__builtin__", "set"),
    ("saved model", "copy_reg", "_reconstructor"),
    ("feature-file ids", "numpy.core.multiarray", "_reconstruct"),
    ("codebook", "numpy.core.multiarray", "scalar"),
])
def test_older_spellings_of_admitted_modules_are_read_as_today(probe, loader, module, name):
    assert probe.find_class(loader, module, name) is not None


def test_the_table_holds_what_the_installed_scikit_learn_needs():
    assert admitted_table.check() == []


def test_the_readme_lists_exactly_the_table():
    assert admitted_table.readme_section() == admitted_table.readme_list()
