import os
import subprocess
import sys
import textwrap

import pytest


def run_python(code, *args, check=True):
    """Run code in a fresh interpreter with this session's import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=300)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh_python():
    return run_python
