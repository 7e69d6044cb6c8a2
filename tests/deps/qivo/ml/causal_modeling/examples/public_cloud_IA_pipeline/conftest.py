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


@pytest.fixture
def ferrow_features(tmp_path):
    """Runs the generator as its console script does: import the module, exit with main()."""
    code = f"import sys; from {PKG}.ferrow_features_cli_runner import main; sys.exit(main())"
    return lambda *args: run(code, [str(a) for a in args], tmp_path)


@pytest.fixture
def merge_feature_files(tmp_path):
    """Runs the merger: importing its module runs the program."""
    return lambda *args: run(f"import {PKG}.merge_feature_files_cli_runner", [str(a) for a in args], tmp_path)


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
