"""Timing shared by the benchmark scripts (run them from the repository root: `python bench/<script>.py`)."""
import time
import tracemalloc

import numpy as np


def timed(fn, repeat=3, trace=True):
    """Best wall time of `repeat` runs, the last result, and the peak of the allocations traced in one
    extra run that is not timed (MiB; numpy and pandas buffers included, native work space not; NaN
    without `trace`). Tracing slows Python-heavy code a lot, so it never overlaps the timed runs."""
    best, out = np.inf, None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    peak = float("nan")
    if trace:
        tracemalloc.start()
        fn()
        peak = tracemalloc.get_traced_memory()[1] / 2 ** 20
        tracemalloc.stop()
    return best, out, peak
