import inspect
import os
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# Tests that start a JVM (pyspark), a Ray cluster, a serverless executor or a server, and long
# torch training runs, are `heavy`: mark them with @pytest.mark.heavy. `make sanitize` runs
# pytest with -m "not heavy": such engines do not run under the sanitizer runtimes or would not
# fit its time. As a safety net, a test is also heavy when its module imports one of
# HEAVY_MODULES or a fixture it uses mentions one of them. (torch itself runs in process and
# under the sanitizers, so short torch tests, which reach native kernels, stay in.)
HEAVY_MODULES = ("pyspark", "ray", "lithops", "moto")
_HEAVY_SOURCE = re.compile(r"(?:^|\n)\s*(?:import|from)\s+(?:%s)\b|\b(?:%s)\.\w"
                           % ("|".join(HEAVY_MODULES), "|".join(HEAVY_MODULES)))
_heavy_cache = {}


def _mentions_heavy(obj):
    if obj not in _heavy_cache:
        try:
            _heavy_cache[obj] = bool(_HEAVY_SOURCE.search(inspect.getsource(obj)))
        except (OSError, TypeError):
            _heavy_cache[obj] = False
    return _heavy_cache[obj]


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "heavy: starts a JVM, a cluster, a server or long torch training (left out by make sanitize)")


def pytest_collection_modifyitems(config, items):
    for item in items:
        if item.get_closest_marker("heavy"):
            continue
        module = getattr(item, "module", None)
        fixturedefs = getattr(getattr(item, "_fixtureinfo", None), "name2fixturedefs", {})
        fixtures = [d.func for defs in fixturedefs.values() for d in defs]
        if (module is not None and _mentions_heavy(module)) or any(_mentions_heavy(f) for f in fixtures):
            item.add_marker(pytest.mark.heavy)


def run_python(code, *args, check=True, timeout=300):
    """Run code in a fresh interpreter with this session's import path (TimeoutExpired after
    `timeout` seconds: a hang)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, *args, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=env, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"subprocess failed:\n{proc.stdout}\n{proc.stderr}")
    return proc


@pytest.fixture
def fresh_python():
    return run_python


# A process started with SIGINT ignored (a background job of a script: bash ignores SIGINT
# for `cmd &`) passes that on to its children, and Python installs no Ctrl-C handler where
# SIGINT is ignored. The interrupted child therefore puts Python's own handler back first.
_CTRL_C_HANDLER = "import signal as _signal; _signal.signal(_signal.SIGINT, _signal.default_int_handler)\n"


def interrupt_python(code, delay=0.3, ready=None):
    """Run code in a fresh interpreter, send it SIGINT (Ctrl-C) `delay` seconds after it prints
    its first line (and, given `ready`, once `ready()` is true: at most two minutes later), and
    return (return code, that line, the rest of its output). The child handles Ctrl-C as an
    interactive Python does, however this test run was started."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.Popen([sys.executable, "-c", _CTRL_C_HANDLER + textwrap.dedent(code)], stdout=subprocess.PIPE,
                            text=True, env=env)
    try:
        first = proc.stdout.readline()
        waited = time.monotonic() + 120
        while ready is not None and not ready() and time.monotonic() < waited and proc.poll() is None:
            time.sleep(0.05)
        time.sleep(delay)
        proc.send_signal(signal.SIGINT)
        rest, _ = proc.communicate(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    return proc.returncode, first.strip(), rest.strip()


@pytest.fixture
def interrupted_python():
    return interrupt_python


# ---- real engines, one of each per test session --------------------------------------
# Tests that use one mark themselves `engine` (and `spark`, `ray` or `lithops`) so a run
# can leave them out (-m "not engine").

@pytest.fixture(scope="session")
def worker_path():
    """Engine workers (Spark's Python workers, Ray workers, lithops processes) import what
    this session imports: test modules and the modules under test travel by reference."""
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    yield
    if old is None:
        os.environ.pop("PYTHONPATH", None)
    else:
        os.environ["PYTHONPATH"] = old


SPARK_CONF = {"master": "local[2]", "spark.ui.enabled": "false", "spark.ui.showConsoleProgress": "false",
              "spark.sql.shuffle.partitions": "2", "spark.driver.memory": "1g"}


@pytest.fixture(scope="session")
def spark_context(worker_path):
    """One local Spark (one JVM) for the session, its workers on this interpreter."""
    from pyspark import SparkConf, SparkContext

    from velora_ts_libs.deps.qarn.utils.package_version_check import check_pyspark_version
    check_pyspark_version()
    conf = SparkConf()
    for key, value in SPARK_CONF.items():
        conf = conf.setMaster(value) if key == "master" else conf.set(key, value)
    sc = SparkContext.getOrCreate(conf=conf)
    sc.setLogLevel("ERROR")
    yield sc
    sc.stop()


@pytest.fixture(scope="session")
def ray_cluster(worker_path):
    """One local Ray for the session; the back end finds it running and leaves it so."""
    import ray
    ray.init(num_cpus=2, include_dashboard=False, log_to_driver=False, configure_logging=False)
    yield ray
    ray.shutdown()


@pytest.fixture(scope="session")
def lithops_config(worker_path, tmp_path_factory):
    """lithops' localhost executor and storage, configured by a file as users configure it."""
    root = tmp_path_factory.mktemp("lithops")
    path = root / "config.yaml"
    path.write_text(textwrap.dedent(f"""\
        lithops:
          backend: localhost
          storage: localhost
          log_level: WARNING
        localhost:
          runtime: {sys.executable}
          worker_processes: 2
    """))
    old = os.environ.get("LITHOPS_CONFIG_FILE")
    os.environ["LITHOPS_CONFIG_FILE"] = str(path)
    yield path
    if old is None:
        os.environ.pop("LITHOPS_CONFIG_FILE", None)
    else:
        os.environ["LITHOPS_CONFIG_FILE"] = old
