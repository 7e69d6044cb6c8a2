import json
import os
import subprocess
import sys

import pytest

PKG = "velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline"


def run(code, args, cwd):
    """A program in a fresh interpreter with this session's import path."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env["MPLBACKEND"] = "Agg"
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env,
                          cwd=cwd, timeout=300)


# Run before a program in a child: SIGINT gets Python's handler back (the child may inherit an
# ignored SIGINT from a background job), and the first HDF5 file the program opens for writing
# gets a dataset and then `STOP` (a signal the child sends itself: SIGKILL, SIGINT).
STOP_MID_WRITE = """
import os, signal, h5py, numpy
signal.signal(signal.SIGINT, signal.default_int_handler)
_File = h5py.File
def _stopping(name, mode="r", *args, **kwargs):
    f = _File(name, mode, *args, **kwargs)
    if mode == "w":
        f.create_dataset("partial", data=numpy.zeros(10000))
        f.flush()
        os.kill(os.getpid(), signal.{stop})
    return f
h5py.File = _stopping
"""

FERROW = f"import sys; from {PKG}.ferrow_features_cli_runner import main; sys.exit(main())"
MERGE = f"import {PKG}.merge_feature_files_cli_runner"


@pytest.fixture
def stopped_mid_write(tmp_path):
    """Runs "ferrow" or "merge" in a child that stops itself with `stop` once its output is half written."""
    def start(tool, stop, *args):
        code = STOP_MID_WRITE.format(stop=stop) + (FERROW if tool == "ferrow" else MERGE)
        return run(code, [str(a) for a in args], tmp_path)
    return start


@pytest.fixture
def ferrow_features(tmp_path):
    """Runs the generator as its console script does: import the module, exit with main()."""
    return lambda *args: run(FERROW, [str(a) for a in args], tmp_path)


@pytest.fixture
def merge_feature_files(tmp_path):
    """Runs the merger: importing its module runs the program."""
    return lambda *args: run(MERGE, [str(a) for a in args], tmp_path)


@pytest.fixture
def alert_files(tmp_path):
    def write(*lists):
        names = []
        for k, alerts in enumerate(lists):
            fn = tmp_path / f"alerts{k}.json"
            fn.write_text(json.dumps(alerts))
            names.append(str(fn))
        fof = tmp_path / "fof.txt"
        fof.write_text("\n".join(names) + "\n")
        return fof
    return write
