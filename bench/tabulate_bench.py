"""qarn_tabulate against the tabulate package on a 10,000 x 8 table of floats.

Both render html and grid. tabulate runs as a user calls it (floatfmt "g") and with
floatfmt "" (cells as str(x), the text our renderer writes); the cell texts of the
latter are checked equal to ours, and our whole text is checked equal to the
rendering written plainly in Python (also timed). Peak memory is the growth of
the process's peak resident set (VmHWM) while rendering once, measured in a
fresh interpreter per method (Linux). Run:

    PYTHONPATH=build/dev/site python bench/tabulate_bench.py [rows]
"""
import os
import re
import subprocess
import sys
import time

import numpy as np
from tabulate import tabulate as peer_tabulate

from velora_ts_libs.deps.qarn.utils.qarn_tabulate import MAPPING_DICT, tabulate

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "deps", "qarn", "utils"))
from tabulate_reference import reference  # noqa: E402  the plain-Python rendering, shared with the tests

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1].isdigit() else 10_000
COLS = 8
REPEATS = 5


def table(rows):
    rng = np.random.default_rng(0)
    # mixed magnitudes, so positional and exponent forms both occur
    values = rng.normal(size=(rows, COLS)) * 10.0 ** rng.integers(-7, 18, size=(rows, COLS))
    return values.tolist(), [f"col{j}" for j in range(COLS)]


def python_reference(data, headers, fmt):
    return reference(data, headers, fmt, MAPPING_DICT)


METHODS = {
    "ours": lambda d, h, fmt: tabulate(d, h, tablefmt=fmt),
    "python": python_reference,
    "tabulate": lambda d, h, fmt: peer_tabulate(d, headers=h, tablefmt=fmt),
    "tabulate-str": lambda d, h, fmt: peer_tabulate(d, headers=h, tablefmt=fmt, floatfmt=""),
}


def cells(text, fmt):
    if fmt == "html":
        return [c.strip() for c in re.findall(r"<t[hd](?:\s[^>]*)?>(.*?)</t[hd]>", text, re.S)]
    return [c.strip() for line in text.splitlines() if line.startswith("|") for c in line.split("|")[1:-1]]


def seconds(fn, *args):
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn(*args)
        best = min(best, time.perf_counter() - start)
    return best


def peak_mib(method, fmt):
    """Growth of the peak resident set while rendering once, in a fresh interpreter."""
    out = subprocess.run([sys.executable, __file__, str(ROWS), "--peak", method, fmt],
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def peak_child(method, fmt):
    data, headers = table(ROWS)
    METHODS[method](data[:10], headers, fmt)  # imports and first-call set-up outside the measure
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")                            # resets the peak resident set to the current one
    before = status_kib("VmRSS")
    text = METHODS[method](data, headers, fmt)
    print((status_kib("VmHWM") - before) / 1024)
    del text


def main():
    data, headers = table(ROWS)
    print(f"table {ROWS} x {COLS} floats; best of {REPEATS}")
    print(f"{'format':<6} {'method':<13} {'seconds':>8} {'peak MiB':>9} {'this/ours':>10}")
    for fmt in ("html", "grid"):
        ours = METHODS["ours"](data, headers, fmt)
        assert ours == python_reference(data, headers, fmt), "native text differs from the Python rendering"
        assert cells(ours, fmt) == cells(METHODS["tabulate-str"](data, headers, fmt), fmt), "cell texts differ"
        assert len(cells(ours, fmt)) == (ROWS + 1) * COLS
        times = {m: seconds(fn, data, headers, fmt) for m, fn in METHODS.items()}
        for m, t in times.items():
            print(f"{fmt:<6} {m:<13} {t:8.4f} {peak_mib(m, fmt):9.1f} {t / times['ours']:10.1f}")


if __name__ == "__main__":
    if "--peak" in sys.argv:
        i = sys.argv.index("--peak")
        peak_child(sys.argv[i + 1], sys.argv[i + 2])
    else:
        main()
