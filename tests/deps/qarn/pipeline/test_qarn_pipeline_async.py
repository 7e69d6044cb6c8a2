"""The asynchronous search in a real child process."""
import logging
import os
import queue
import signal
import subprocess
import sys
import time

import numpy as np
import pytest
from search_probes import Majority
from sklearn.datasets import make_classification
from sklearn.pipeline import Pipeline

from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline

LOGGER = "velora_ts_libs.deps.qarn.pipeline.qarn_pipeline"
pytestmark = pytest.mark.timeout(120)


@pytest.fixture(scope="module")
def data():
    return make_classification(60, 4, random_state=0)


@pytest.fixture(autouse=True)
def no_child_left():
    yield
    task = getattr(module, "task", None)
    if task is not None and task.is_alive():
        task.terminate()
        task.join()


@pytest.fixture
def recorded_process(monkeypatch):
    """The real Process class, remembering how it was made (start forgets its target)."""
    import multiprocessing

    class Recorded(multiprocessing.Process):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.made_with = (args, kwargs)

    monkeypatch.setattr(module.multiprocessing, "Process", Recorded)


def probe_pipeline(*probes):
    p = QARNPipeline()
    p.set_stages([[(f"m{i}", probe) for i, probe in enumerate(probes)]])
    p.set_cross_validation(2)
    return p


def test_result_is_read_when_the_child_has_put_it(data, caplog):
    X, y = data
    p = probe_pipeline(Majority(seconds=0.5), Majority(bias=0.5))
    started = time.monotonic()
    assert p.execute_async(X, y, n_jobs=1) is None
    assert time.monotonic() - started < 1.0
    assert p.get_result() is None and p._is_execution_finished == "started"
    best, score = p.get_result(block=True)
    assert p._is_execution_finished == "completed" and len(p.best_scores) == 2
    assert best.steps[0][0] == "m1" and score == p.best_scores[1] and best.predict(X[:2]).shape == (2,)
    with caplog.at_level(logging.WARNING, LOGGER):
        assert p.get_result() == (best, score)
        assert QARNPipeline().get_result() is None
    assert "The pipeline execution has finished." in caplog.messages
    assert "The pipeline execution has not started." in caplog.messages
    # Completed: a new run of the same object is accepted.
    p.execute_async(X, y, n_jobs=1)
    assert p.get_result(block=True)[1] == score


def test_a_search_with_worker_processes_in_the_child(data):
    X, y = data
    p = probe_pipeline(Majority(), Majority(bias=0.25), Majority(bias=0.5))
    p.execute_async(X, y, n_jobs=2)
    assert p.get_result(block=True)[1] == p.best_scores[2]
    module.task.join(timeout=30)
    assert module.task.exitcode == 0


def test_partial_and_empty_items(data, backends, caplog):
    X, y = data
    p = probe_pipeline(Majority(), Majority())
    # The recording back ends are inherited by the forked child; give it queue twins that talk.
    fake = __import__("sys").modules["velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_ray_search"]

    def partial(*args, result_queue=None, **kwargs):
        result_queue.put(([], []))
        result_queue.put(([Pipeline([("m", Majority())])], [0.5]))
    fake.qarn_ray_search_async = partial
    p.execute_async(X, y, exectype="ray_search")
    assert p.get_result(block=True) == ([], []) and p.best_scores == []
    item = p.get_result(block=True)
    assert item[1] == [0.5] and p.best_scores == [0.5] and p._is_execution_finished == "started"
    # The child has ended without a complete result: the object is free again.
    module.task.join(timeout=30)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert p.get_result() is None
    assert p._is_execution_finished == "not started" and "exit code 0" in caplog.text


def test_a_dead_child_does_not_block_forever(data, caplog):
    X, y = data
    p = probe_pipeline(Majority(exit_code=3))
    p.execute_async(X, y, n_jobs=1)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert p.get_result(block=True) is None
    assert "exit code 3" in caplog.text and p._is_execution_finished == "not started"


@pytest.mark.parametrize("exectype, adaptor, count, check", [
    ("ray_search", "_call_ray_search", 12, lambda a: a[6] == "ray"),
    ("dummy_search", "_call_dummy_search", 12, lambda a: a[6] == "dummy"),
    ("serverless_search", "_call_serverless_search", 13, lambda a: a[6] == "serverless" and a[11] is False),
])
def test_child_targets_and_arguments(data, backends, lithops_helper, recorded_process, exectype, adaptor, count,
                                     check):
    X, y = data
    p = probe_pipeline(Majority())
    p.execute_async(X, y, exectype=exectype, upload_data=False)
    task = module.task
    args, kwargs = task.made_with
    assert args == () and list(kwargs) == ["target", "args"]
    assert kwargs["target"].__name__ == adaptor and kwargs["target"].__self__ is p
    assert len(kwargs["args"]) == count and check(kwargs["args"]) and kwargs["args"][-1] is module.result_queue
    task.join(timeout=30)


def test_functional_spark_child_gets_four_arguments(data, backends, spark, recorded_process):
    X, y = data
    p = QARNPipeline(graphtype=2)
    p.set_stages([[("m", Majority())]])
    p.execute_async(X, y, exectype="spark_node", param_grid="grid", total_execution_time=5)
    task = module.task
    kwargs = task.made_with[1]
    assert kwargs["target"].__name__ == "_call_qarn_spark_functional_dag"
    assert kwargs["args"] == (X, "grid", 5, module.result_queue)
    task.join(timeout=30)


def test_unsupported_execution_type_makes_a_queue_but_no_process(data):
    X, y = data
    p = probe_pipeline(Majority())
    p.execute_async(X, y, n_jobs=1)
    p.get_result(block=True)
    task, old_queue = module.task, module.result_queue
    with pytest.raises(BaseException, match="Execution method not supported"):
        p.execute_async(X, y, exectype="no_such_search")
    assert module.task is task and module.result_queue is not old_queue
    with pytest.raises(queue.Empty):
        module.result_queue.get(timeout=0.1)
    assert p._is_execution_finished == "completed"     # the state it had before


def test_one_search_at_a_time(data, caplog):
    X, y = data
    p, other = probe_pipeline(Majority(seconds=3)), probe_pipeline(Majority())
    p.execute_async(X, y, n_jobs=1)
    task, result_queue = module.task, module.result_queue
    with caplog.at_level(logging.WARNING, LOGGER):
        with pytest.raises(TypeError):
            p.execute_async(X, y, n_jobs=1)
    assert "The pipeline execution has already started." in caplog.messages
    with pytest.raises(RuntimeError, match="another pipeline is running"):
        other.execute_async(X, y, n_jobs=1)
    assert module.task is task and module.result_queue is result_queue
    assert other._is_execution_finished == "not started"


def test_stop_execution_frees_the_owner(data):
    X, y = data
    p = probe_pipeline(Majority(seconds=30))
    p.execute_async(X, y, n_jobs=1)
    started = time.monotonic()
    assert p.stop_execution() is None
    assert time.monotonic() - started >= 2 and not module.task.is_alive()
    assert p._is_execution_finished == "not started" and p.get_result() is None
    p.stop_execution()                     # nothing alive: nothing happens
    p.set_stages([[("m", Majority())]])
    p.execute_async(X, y, n_jobs=1)
    assert p.get_result(block=True)[0] is not None


def test_results_of_a_replaced_search_are_not_read_by_their_first_owner(data, caplog):
    X, y = data
    p, other = probe_pipeline(Majority()), probe_pipeline(Majority(bias=0.5))
    p.execute_async(X, y, n_jobs=1)
    module.task.join(timeout=30)           # finished, result not read yet
    other.execute_async(X, y, n_jobs=1)
    with caplog.at_level(logging.ERROR, LOGGER):
        assert p.get_result(block=True) is None
    assert "another pipeline has started a search since" in caplog.text
    assert other.get_result(block=True)[1] == other.best_scores[0]


def test_default_grid_shared_between_calls(data):
    X, y = data
    p, q = probe_pipeline(Majority()), probe_pipeline(Majority())
    p.execute_async(X, y, n_jobs=1)
    p.get_result(block=True)
    q.execute_async(X, y, n_jobs=1)
    q.get_result(block=True)
    assert p.param_grid is q.param_grid
    assert p.param_grid is not QARNPipeline.execute.__signature__.parameters["param_grid"].default


def test_stop_and_get_result_before_any_search(fresh_python):
    fresh_python("""
        from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module
        p = module.QARNPipeline()
        assert p.stop_execution() is None and not hasattr(module, "task")
        p._current_execution_state = 0
        try:
            p.get_result()
        except NameError:
            pass
        else:
            raise AssertionError("no NameError")
    """)


# ---- what the child leaves behind --------------------------------------------------------------
# These run in a script of their own: the script's exit must not wait for anything it started
# (its standard output is a pipe that a left-over process would hold open).

def _proc_stats():
    """(pid, fields after the command name) of every process, from /proc/<pid>/stat."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    yield int(entry), f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue


def processes():
    """{pid: (parent pid, state)} of every process, from /proc."""
    return {pid: (int(fields[1]), fields[0]) for pid, fields in _proc_stats()}


def session_of(pid):
    """The processes of the session that pid leads, zombies left out."""
    return [p for p, fields in _proc_stats() if int(fields[3]) == pid and fields[0] != "Z"]


CHILD_SCRIPT = """
import os, signal, sys, time
sys.path[:0] = {path!r}
from test_qarn_pipeline_async import processes
from search_probes import Majority
from sklearn.datasets import make_classification
from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module

def descendants(pid):
    table, found, todo = processes(), set(), [pid]
    while todo:
        parent = todo.pop()
        for p, (ppid, state) in table.items():
            if ppid == parent and p not in found:
                found.add(p)
                todo.append(p)
    return found

def alive(pids):
    table = processes()
    return sorted(p for p in pids if p in table and table[p][1] != "Z")

X, y = make_classification(60, 4, random_state=0)
p = module.QARNPipeline()
p.set_stages([[("slow", Majority(seconds=600)), ("slower", Majority(seconds=600))]])
p.set_cross_validation(2)
p.execute_async(X, y, n_jobs=2)
child = module.task.pid
deadline = time.monotonic() + 90
while len(descendants(child)) < 3 and time.monotonic() < deadline:    # two workers, a resource tracker
    time.sleep(0.2)
started = descendants(child) | {{child}}
assert len(started) >= 4, started
{action}
deadline = time.monotonic() + 30
while alive(started) and time.monotonic() < deadline:
    time.sleep(0.2)
print("left", alive(started), p._is_execution_finished)
"""


def run_script(code, timeout=150):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        for pid in session_of(proc.pid):
            os.kill(pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"the script did not end in {timeout} s:\n{out}\n{err}")
    finally:
        leftovers = session_of(proc.pid)
        for pid in leftovers:
            os.kill(pid, signal.SIGKILL)
    assert proc.returncode == 0, f"{out}\n{err}"
    assert not leftovers, f"processes left: {leftovers}"
    return out


@pytest.mark.timeout(300)
@pytest.mark.parametrize("action", [
    "p.stop_execution()",
    "os.kill(child, signal.SIGKILL)\nassert p.get_result(block=True) is None",
])
def test_stopping_or_losing_the_child_ends_its_workers(action):
    here = [os.path.dirname(__file__)]
    out = run_script(CHILD_SCRIPT.format(path=here, action=action))
    assert "left [] not started" in out


@pytest.mark.timeout(200)
def test_an_item_cut_short_by_the_childs_death_is_a_lost_run():
    code = f"""
import os, struct, sys
sys.path[:0] = {[os.path.dirname(__file__)]!r}
from search_probes import Majority
from sklearn.datasets import make_classification
from velora_ts_libs.deps.qarn.pipeline import qarn_pipeline as module
from velora_ts_libs.deps.qarn.pipeline.execution_types import qarn_dummy_search

def dies_while_writing(*args, result_queue=None, **kwargs):
    # The header of a 1 MiB item, a little of its body, then the end of the child.
    os.write(result_queue._writer.fileno(), struct.pack("!i", 1 << 20) + b"x" * 1000)
    os._exit(3)

qarn_dummy_search.qarn_dummy_search_async = dies_while_writing
X, y = make_classification(60, 4, random_state=0)
p = module.QARNPipeline()
p.set_stages([[("m", Majority())]])
p.execute_async(X, y, exectype="dummy_search")
assert p.get_result(block=True) is None and p._is_execution_finished == "not started"
print("lost")
"""
    assert "lost" in run_script(code, timeout=120)
