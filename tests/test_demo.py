import builtins
import sys

import pytest

from velora_ts_libs import demo


def the_demo_started(*args, **kwargs):
    raise AssertionError("the demo started")  # its first line goes through print


@pytest.mark.parametrize("args, status, stream, text", [
    (["--help"], 0, "out", "usage: velora-demo [-h]"),
    (["-h"], 0, "out", "starts a local Spark"),
    (["--spark"], 2, "err", "velora-demo: error: unrecognized arguments: --spark"),
    (["extra"], 2, "err", "usage: velora-demo [-h]"),
])
def test_the_command_line_is_read_before_anything_runs(monkeypatch, capsys, args, status, stream, text):
    monkeypatch.setattr(sys, "argv", ["velora-demo", *args])
    monkeypatch.setattr(builtins, "print", the_demo_started)
    with pytest.raises(SystemExit) as stop:
        demo.main()
    assert stop.value.code == status
    assert text in getattr(capsys.readouterr(), stream)
