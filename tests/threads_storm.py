"""A storm of threads on one shared object.

`storm(call, inputs)` computes `call(x)` for every input on this thread first (the serial results),
then lets 8 threads, started together by a barrier, call it over the same inputs for several
rounds, each thread in its own order, and returns the calls whose result differs from the serial
one bit for bit (or that raised). The interpreter's switch interval is made tiny meanwhile, so
threads also change hands inside the Python-level parts of a call, not only where a kernel
releases the interpreter lock.
"""
import math
import sys
import threading

import numpy as np
import pandas as pd

THREADS = 8
ROUNDS = 3


def same(a, b):
    """Whether two results are equal bit for bit (NaN equal to NaN of the same bits)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, np.ndarray):
        if a.shape != b.shape or a.dtype != b.dtype:
            return False
        if a.dtype.hasobject:
            return all(same(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist()))
        return np.ascontiguousarray(a).tobytes() == np.ascontiguousarray(b).tobytes()
    if isinstance(a, pd.DataFrame):
        return (same(a.columns.to_numpy(), b.columns.to_numpy()) and same(a.index.to_numpy(), b.index.to_numpy())
                and list(a.dtypes) == list(b.dtypes)
                and all(same(a.iloc[:, j].to_numpy(), b.iloc[:, j].to_numpy()) for j in range(a.shape[1])))
    if isinstance(a, pd.Series):
        return a.name == b.name and same(a.index.to_numpy(), b.index.to_numpy()) and same(a.to_numpy(), b.to_numpy())
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return math.isnan(a) and math.isnan(b) or a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, np.generic):
        return same(np.asarray(a), np.asarray(b))
    return a == b


def storm(call, inputs, threads=THREADS, rounds=ROUNDS):
    """[(input index, what went wrong)] over threads x rounds x len(inputs) calls on shared state."""
    serial = [call(x) for x in inputs]
    wrong = []
    barrier = threading.Barrier(threads)

    def worker(t):
        barrier.wait()
        for r in range(rounds):
            for k in range(len(inputs)):
                i = (k * (2 * t + 1) + t + r) % len(inputs)  # a different order on every thread
                try:
                    result = call(inputs[i])
                except Exception as e:  # noqa: BLE001 - a failing call is a wrong result
                    wrong.append((i, f"{type(e).__name__}: {e}"))
                    continue
                if not same(result, serial[i]):
                    wrong.append((i, "differs from the serial result"))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        for p in pool:
            p.start()
        for p in pool:
            p.join()
    finally:
        sys.setswitchinterval(interval)
    return wrong
