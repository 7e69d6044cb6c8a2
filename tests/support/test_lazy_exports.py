"""Packages that import their classes the first time they are asked for."""
import collections
import fractions
import importlib
import subprocess
import sys

import pytest

probe = pytest.importorskip("velora_ts_libs._support_probe")


def test_exports_are_imported_on_first_use_and_bound():
    assert probe.__all__ == ["OrderedDict", "Fraction"]
    assert probe.OrderedDict is collections.OrderedDict and vars(probe)["OrderedDict"] is collections.OrderedDict
    from velora_ts_libs._support_probe import Fraction
    assert Fraction is fractions.Fraction
    with pytest.raises(AttributeError, match="module 'velora_ts_libs._support_probe' has no attribute 'Nope'"):
        probe.Nope
    assert probe.__getattr__.__doc__ == "Import an exported class when it is first asked for."


def test_dir_lists_the_module_and_its_exports_not_the_callers_names():
    caller_only = 1  # noqa: F841 (a name of this frame only)
    names = dir(probe)
    assert names == sorted(names) and {"OrderedDict", "Fraction", "column_sums"} <= set(names)
    assert "caller_only" not in names and "names" not in names


@pytest.mark.parametrize("package, exported", [
    ("velora_ts_libs.deps.qarn.time_series.pipeline", "WindowAD"),
    ("velora_ts_libs.deps.qarn.anomaly_detection.algorithms", "HotellingT2"),
])
def test_packages_resolve_their_relative_exports(package, exported):
    # A fresh interpreter: the class must come from the package's own submodule.
    code = (f"import {package} as p\nc = p.{exported}\nassert c.__module__.startswith(p.__name__ + '.'), c.__module__\n"
            f"assert '{exported}' in dir(p) and 'c' not in dir(p)\n")
    subprocess.run([sys.executable, "-c", code], check=True)
    assert exported in importlib.import_module(package).__all__
