"""Hostile-input fuzzing of every compiled module of the package (slow, on demand: `make fuzz`).

Each module runs in an interpreter of its own. For every public class and function the
module defines, the child constructs with defaults and with malformed parameters, calls
the public methods before and after a fit with malformed arrays, frames and scalars (empty,
NaN/inf, wrong width, 1-D/3-D, object dtype, strings, huge and negative integers, floats for
integers, None) and calls the functions with them. A Python exception is a fine answer; a
native crash (the child dies of a signal) or a hang (a call that neither returns nor yields
to SIGALRM within the hard limit) is a failure, reported as (module, call). After a failure
the child is restarted after the failing call, so one fault does not hide the rest.

    PYTHONPATH=build/dev/site .venv/bin/python tests/fuzz/fuzz_modules.py [-k SUBSTRING] [-j JOBS]
"""
import argparse
import concurrent.futures
import importlib
import inspect
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

# Modules that start a JVM, a cluster, a server or child processes, talk to remote stores or
# the network, parse the command line or train for long: their own tests cover them.
SKIP = ("spark", "ray", "lithops", "serverless", "execution_types", "qarn_pipeline", "search", "tarsel_core",
        "cli_runner", "remote", "web", "boto", "sru", "srunet", "demo", "auto_", "_dag", "joint_optimizers",
        "failure_pattern", "anomaly_pipeline", "java_bridge", "kpi", "hawkes", "l0hawkes")

SOFT_LIMIT = 3.0   # seconds: SIGALRM interrupts a slow call (a Python exception, fine)
HARD_LIMIT = 20.0  # seconds: a call that has not returned by then is a hang

METHODS = ("fit", "predict", "transform", "fit_transform", "fit_predict", "predict_proba", "score",
           "anomaly_score", "decision_function", "score_samples", "inverse_transform", "predict_interval",
           "partial_fit", "forecast", "get_params", "set_params")


def bad_arrays():
    import numpy as np
    import pandas as pd
    rng = np.random.default_rng(0)
    good = rng.normal(size=(40, 3))
    return [
        ("empty 0x3", np.empty((0, 3))), ("empty 0", np.empty(0)), ("nan 40x3", np.full((40, 3), np.nan)),
        ("inf 40x3", np.full((40, 3), np.inf)), ("1-D", good[:, 0].copy()), ("3-D", good.reshape(40, 3, 1)),
        ("width 1", good[:, :1]), ("width 7", rng.normal(size=(40, 7))), ("one row", good[:1]),
        ("object", good.astype(object)), ("strings", np.array([["a", "b", "c"]] * 40)),
        ("ints", np.arange(120).reshape(40, 3)), ("huge", np.full((40, 3), 1e308)),
        ("unaligned", np.frombuffer(b"\0" + good.tobytes(), dtype=float, offset=1).reshape(40, 3)),
        ("frame", pd.DataFrame(good, columns=["a", "b", "c"])), ("empty frame", pd.DataFrame()),
        ("string frame", pd.DataFrame({"a": ["x"] * 40, "b": ["y"] * 40})),
        ("None", None), ("list", [[1, 2, 3]] * 5), ("str", "abc"),
    ]


BAD_SCALARS = [("0", 0), ("-1", -1), ("2**63-1", 2**63 - 1), ("10**19", 10**19), ("1.5", 1.5),
               ("nan", float("nan")), ("inf", float("inf")), ("None", None), ("'x'", "x"), ("[]", []),
               ("[-1]", [-1]), ("[0, 0]", [0, 0]), ("(1,)", (1,)), ("True", True), ("{}", {})]


class CallTimeout(BaseException):
    pass


def _alarm(signum, frame):
    raise CallTimeout()


def calls(module_name):
    """The calls of one module, in a fixed order: (description, thunk)."""
    import numpy as np
    module = importlib.import_module(module_name)
    good = np.random.default_rng(1).normal(size=(40, 3))
    labels = np.arange(40) % 2
    arrays = bad_arrays()
    for name, obj in sorted(vars(module).items()):
        if name.startswith("_") or getattr(obj, "__module__", None) != module_name:
            continue
        if inspect.isclass(obj):
            yield from class_calls(name, obj, good, labels, arrays)
        elif callable(obj):
            yield from function_calls(name, obj, arrays)


def parameters(fn):
    try:
        return list(inspect.signature(fn).parameters.values())
    except (TypeError, ValueError):
        return []


def plausible(name, names, good, labels):
    """A value of the kind a parameter's name suggests, for the parameters not being fuzzed."""
    low = name.lower()
    if name == "X" or low in ("data", "data_array", "series", "frame", "df", "table", "values"):
        return good
    if name == "y" and "X" in names or low in ("labels", "target"):
        return labels
    if low == "z" or any(w in low for w in ("col", "indices", "list", "lags", "features", "targets")):
        return [1]
    return 1


def method_calls(prefix, make, method, good, labels, arrays):
    """Calls of one method: every required argument malformed at once, then one at a time with
    plausible values in the others; a method without required arguments is also called bare."""
    params = [p for p in parameters(method)[1:] if p.default is p.empty and
              p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    name = method.__name__
    if not params:
        yield f"{prefix}.{name}()", lambda: getattr(make(), name)()
        params = [p for p in parameters(method)[1:2] if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
        if not params:
            return
    for text, value in arrays + BAD_SCALARS:
        yield f"{prefix}.{name}({', '.join([text] * len(params))})", \
            lambda value=value: getattr(make(), name)(*([value] * len(params)))
    if len(params) > 1:
        names = [p.name for p in params]
        base = [plausible(p.name, names, good, labels) for p in params]
        for i, p in enumerate(params):
            for text, value in arrays + BAD_SCALARS:
                args = base[:i] + [value] + base[i + 1:]
                yield f"{prefix}.{name}({p.name}={text}, others plausible)", \
                    lambda args=args: getattr(make(), name)(*args)


def class_calls(name, cls, good, labels, arrays):
    def fitted(kw=None):
        est = cls(**(kw or {}))
        for prepare in ("fit", "set_data"):
            if callable(getattr(est, prepare, None)):
                try:
                    getattr(est, prepare)(good, labels)
                except TypeError:
                    getattr(est, prepare)(good)
                break
        return est

    yield f"{name}()", lambda: cls()
    for p in parameters(cls.__init__)[1:]:
        if p.kind in (p.VAR_POSITIONAL, p.VAR_KEYWORD):
            continue
        for text, value in BAD_SCALARS:
            yield f"{name}({p.name}={text}).fit(X).predict(X)", \
                lambda p=p, value=value: fitted({p.name: value}).predict(good)
    methods = sorted(m for m in dir(cls) if not m.startswith("_") and callable(getattr(cls, m, None))
                     and not inspect.isclass(getattr(cls, m)))
    for m in methods:
        method = getattr(cls, m)
        if not callable(method) or not hasattr(method, "__name__"):
            continue
        yield from method_calls(f"{name}()", cls, method, good, labels, arrays)
        yield from method_calls(f"{name}().fit(X)", fitted, method, good, labels, arrays)


def function_calls(name, fn, arrays):
    required = [p for p in parameters(fn)
                if p.default is p.empty and p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    n = max(len(required), 1)
    for text, value in arrays + BAD_SCALARS:
        yield f"{name}({', '.join([text] * n)})", lambda value=value: fn(*([value] * n))


def child(module_name, start, out):
    """Runs the calls from `start` on, announcing each on `out` before it runs."""
    import warnings
    warnings.simplefilter("ignore")
    signal.signal(signal.SIGALRM, _alarm)
    for i, (text, thunk) in enumerate(calls(module_name)):
        if i < start:
            continue
        out.write(f"CALL {i} {text}\n")
        out.flush()
        try:
            signal.setitimer(signal.ITIMER_REAL, SOFT_LIMIT)
            try:
                thunk()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        except KeyboardInterrupt:
            raise
        except BaseException:  # a Python error (or SystemExit, or the soft time-out): a fine answer
            pass
        out.write(f"DONE {i}\n")
        out.flush()
    out.write("END\n")
    out.flush()


def fuzz_module(module_name):
    """Failures of one module: [(module, call, 'crash: signal N' | 'hang' | 'exit N')]."""
    failures, start, calls_run = [], 0, 0
    with tempfile.TemporaryDirectory() as work:  # anything a call writes stays here
        while True:
            r, w = os.pipe()
            env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", module_name, str(start),
                                     str(w)], pass_fds=(w,), cwd=work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            current, buffer, ended = None, b"", False
            deadline = time.monotonic() + 120  # the import
            with os.fdopen(r, "rb") as pipe:
                while True:
                    ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
                    if not ready:  # the current call (or the import) hangs
                        proc.kill()
                        proc.wait()
                        failures.append((module_name, current or "outside any call (import or listing)", "hang"))
                        break
                    chunk = os.read(pipe.fileno(), 65536)
                    if not chunk:  # the child ended
                        proc.wait()
                        if not ended and proc.returncode != 0:
                            how = (f"crash: signal {-proc.returncode}" if proc.returncode < 0
                                   else f"exit {proc.returncode}")
                            failures.append((module_name, current or "outside any call (import or listing)", how))
                        break
                    buffer += chunk
                    *lines, buffer = buffer.split(b"\n")
                    for line in lines:
                        word, _, rest = line.decode(errors="replace").partition(" ")
                        if word == "CALL":
                            index, _, current = rest.partition(" ")
                            start = int(index) + 1  # a restart goes on after this call
                            calls_run += 1
                            deadline = time.monotonic() + HARD_LIMIT
                        elif word == "DONE":
                            current = None
                        elif word == "END":
                            ended = True
            if ended or current is None:  # done, or the child died outside any call (its import)
                break
    return module_name, calls_run, failures


def compiled_modules(root_packages=("velora_ts_libs", "plim", "vado")):
    roots = []
    for name in root_packages:
        package = importlib.import_module(name)
        roots += list(package.__path__)
    names = []
    for root in roots:
        base = os.path.dirname(root)
        for folder, _, files in os.walk(root):
            for f in files:
                if f.endswith(".so"):
                    rel = os.path.relpath(os.path.join(folder, f.split(".")[0]), base)
                    name = rel.replace(os.sep, ".")
                    names.append(name[: -len(".__init__")] if name.endswith(".__init__") else name)
    return sorted(names)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("-k", default="", help="only modules whose name contains this")
    parser.add_argument("-j", type=int, default=4, help="modules fuzzed at once")
    args = parser.parse_args()
    if args.child:
        module_name, start, fd = args.child
        with os.fdopen(int(fd), "w") as out:
            child(module_name, int(start), out)
        return 0
    modules = [m for m in compiled_modules() if args.k in m and not any(s in m.split(".")[-1] or
                                                                        s in m for s in SKIP)]
    print(f"fuzzing {len(modules)} modules (soft limit {SOFT_LIMIT}s, hard limit {HARD_LIMIT}s per call)")
    failures, total = [], 0
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        for name, n, found in pool.map(fuzz_module, modules):
            total += n
            print(f"{'FAIL' if found else 'ok  '} {name}: {n} calls", flush=True)
            for f in found:
                print(f"     {f[2]}: {f[1]}", flush=True)
            failures += found
    print(f"{total} calls, {len(failures)} failures")
    for module_name, call, how in failures:
        print(f"{how}\t{module_name}\t{call}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
