import pytest


def test_lazy_import_starts_nothing(fresh_python):
    out = fresh_python(
        """
        import os, sys
        os.environ["QIVO_LAZY_JVM"] = "true"
        import velora_ts_libs.deps.qivo as qivo
        print("velora_ts_libs.deps.qivo.forecasters" in sys.modules)
        sel = qivo.forecasters.season_selector(0.0)
        print("velora_ts_libs.deps.qivo.forecasters" in sys.modules)
        """
    ).stdout.split()
    assert out == ["False", "True"]


def test_eager_import_without_lazy_flag(fresh_python):
    out = fresh_python(
        """
        import os, sys
        os.environ.pop("QIVO_LAZY_JVM", None)
        import velora_ts_libs.deps.qivo
        print("velora_ts_libs.deps.qivo.forecasters" in sys.modules)
        """
    ).stdout.split()
    assert out == ["True"]


def test_unknown_attribute_is_attribute_error():
    import velora_ts_libs.deps.qivo as qivo

    with pytest.raises(AttributeError):
        qivo.no_such_thing
