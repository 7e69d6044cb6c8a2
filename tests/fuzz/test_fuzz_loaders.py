"""A short round of the loader fuzzer: no crash, hang or size of the file's choosing."""

import os
import subprocess
import sys

import pytest

FUZZER = os.path.join(os.path.dirname(__file__), "fuzz_loaders.py")


@pytest.mark.parametrize("loader", ["saved model", "numpy data", "dataset file", "PCA parameter file"])
def test_a_short_fuzz_round_finds_nothing(loader, tmp_path):
    proc = subprocess.run([sys.executable, FUZZER, "-n", "120", "-j", "1", "--seed", "7", "-k", loader,
                           "--out", str(tmp_path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stdout[-3000:] + proc.stderr[-3000:]
    assert "120 cases, 0 findings" in proc.stdout
