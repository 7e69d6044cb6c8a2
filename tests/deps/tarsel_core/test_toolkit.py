"""Channel loggers, error objects, version helpers and the package's build configuration."""
import inspect
import logging
import re
import tomllib
from pathlib import Path

import pytest

import velora_ts_libs
from velora_ts_libs.deps.tarsel_core import toolkit
from velora_ts_libs.deps.tarsel_core.config import compare_versions
from velora_ts_libs.deps.tarsel_core.toolkit import error_handler, isvalidversion, tekr
from velora_ts_libs.deps.tarsel_core.toolkit import errors


def test_library_version_matches_project_and_is_on_the_package():
    project = tomllib.loads((Path(__file__).parents[3] / "pyproject.toml").read_text())
    assert velora_ts_libs.lib_config.library_version == project["project"]["version"]


def test_one_error_handler_and_one_tekr_under_every_name():
    import tekr as top
    assert errors.error_handler is error_handler is toolkit.error_handler
    assert top.use_channel is tekr.use_channel and top.logged_function is tekr.logged_function


def test_channel_is_a_standard_propagating_logger_with_debug2(caplog):
    log = tekr.use_channel("TESTCHANNEL")
    assert log is logging.getLogger("TESTCHANNEL") and log.propagate
    assert tekr.use_channel("TESTCHANNEL") is log
    with caplog.at_level(1, logger="TESTCHANNEL"):
        log.debug2("deep %s", "look")
        log.debug("shallow")
    levels = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert levels == [(tekr.DEBUG2, "deep look"), (logging.DEBUG, "shallow")]
    assert tekr.DEBUG2 < logging.DEBUG and logging.getLevelName(tekr.DEBUG2) == "DEBUG2"


def test_logged_function_traces_calls_without_argument_values(caplog):
    log = tekr.use_channel("TRACE")

    @tekr.logged_function(log.debug2)
    def login(user, password=None, *, token=None):
        """Log in."""
        return (user, password, token)

    assert login.__name__ == "login" and login.__doc__ == "Log in."
    assert str(inspect.signature(login)) == "(user, password=None, *, token=None)"
    with caplog.at_level(1, logger="TRACE"):
        assert login("ann", "s3cr3t-value", token="tok-998") == ("ann", "s3cr3t-value", "tok-998")
    text = " ".join(r.getMessage() for r in caplog.records)
    assert "login" in text and "s3cr3t-value" not in text and "tok-998" not in text and "ann" not in text

    class Holder:
        @tekr.logged_function(log.debug2)
        def method(self, x):
            return (self, x)

    h = Holder()
    assert h.method(3) == (h, 3)


@pytest.fixture
def error(caplog):
    caplog.set_level(logging.DEBUG)
    return error_handler.get(tekr.use_channel("ERRTEST"))


def test_type_check_names_parameter_and_type_never_the_value(error, caplog):
    assert error.type_check("<COR00000001E>", str, secret="fine") is None
    with pytest.raises(TypeError) as info:
        error.type_check("<COR00000001E>", str, secret=123456789)
    text = str(info.value)
    assert text.startswith("<COR00000001E>") and "'secret'" in text and "str" in text
    assert "123456789" not in text
    assert caplog.records[-1].getMessage() == text and caplog.records[-1].name == "ERRTEST"
    with pytest.raises(TypeError, match="int or float"):
        error.type_check("<COR00000002E>", (int, float), n="x")


def test_value_check_formats_its_message(error, caplog):
    error.value_check("<COR00000003E>", True, "never {}", "shown")
    with pytest.raises(ValueError, match=r"^<COR00000003E> bad size 3 of 4$"):
        error.value_check("<COR00000003E>", 0, "bad size {} of {}", 3, 4)
    assert caplog.records[-1].getMessage() == "<COR00000003E> bad size 3 of 4"


def test_call_form_logs_and_raises_the_given_exception_from_its_cause(error, caplog):
    cause = KeyError("k")
    exc = ValueError("Please provide username & password.")
    with pytest.raises(ValueError) as info:
        error("<COR07530365E>", exc, cause)
    assert info.value is exc and info.value.__cause__ is cause
    assert str(info.value) == "<COR07530365E> Please provide username & password."
    assert caplog.records[-1].levelno == logging.ERROR
    assert caplog.records[-1].getMessage() == "<COR07530365E> Please provide username & password."
    with pytest.raises(RuntimeError, match="^<COR00000004E>$"):
        error("<COR00000004E>", RuntimeError)


@pytest.mark.parametrize("text, expected", [
    ("0.0.5", True), ("1", True), ("10.20.30", True), (None, False), ("", False), ("1..2", False),
    ("v1.0", False), ("1.0.", False), (".1", False), ("1.0a", False), (105, False)])
def test_isvalidversion(text, expected):
    assert isvalidversion(text) is expected


@pytest.mark.parametrize("a, b, expected", [
    ("0.0.5", "0.0.5", 0), ("0.0.6", "0.0.5", 1), ("0.0.5", "0.0.6", -1), ("0.10.0", "0.9.9", 1),
    ("1.0", "1.0.0", 0), ("2", "1.9.9", 1)])
def test_compare_versions_is_numeric(a, b, expected):
    assert compare_versions(a, b) == expected


@pytest.mark.parametrize("value", [None, "10", b"1", [1]])
def test_a_bound_that_is_no_number_is_a_type_error_naming_it(tmp_path, monkeypatch, value):
    from velora_ts_libs.deps.tarsel_core import load
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    monkeypatch.setattr(settings, "max_config_bytes", value)
    (tmp_path / "config.json").write_text("{}")
    with pytest.raises(TypeError, match=r"settings.max_config_bytes must be a number, got " + re.escape(repr(value))):
        load(str(tmp_path))
