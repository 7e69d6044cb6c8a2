"""Random HDF5 layouts for the feature-file merger (`merge-feature-files`), on demand:
`make fuzz-feature-files` (FUZZ_FEATURE_ARGS="-n 400 -j 4 --seed 7").

Every case writes one to three input files whose window, id and other datasets take random
forms: stored plainly, chunked and compressed, left unwritten at a huge shape, kept in external
files, linked to another file or within the file, virtual, groups, wrong shapes and element
types, pickled or text ids (some hostile: long texts, garbage bytes, pickles of other objects),
and some files with random bytes overwritten. Each case runs the merger in an interpreter of
its own under a memory cap (RLIMIT_AS) and a time limit, and checks what must hold whatever
the files hold:

- the merger ends by itself with status 0 or 1 (no signal, no hang, no MemoryError), a failure
  as one "ERROR: " line on standard error;
- the pool holds no byte of a file other than the inputs (a marker text planted in them);
- the pool is no larger than 100 times the inputs together (plus a small allowance);
- no temporary file is left beside the output, and a failed run leaves no pool.

    PYTHONPATH=build/dev/site .venv/bin/python tests/fuzz/fuzz_feature_files.py [-n CASES] [-j JOBS] [--seed S]
"""
import argparse
import concurrent.futures
import os
import pickle
import random
import resource
import subprocess
import sys
import tempfile

import h5py
import numpy as np

MODULE = "velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.merge_feature_files_cli_runner"
SECRET = b"OUTSIDE-FILE-MARKER:"
APPEND = ("X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test")
INFO = ("trainset_info", "devset_info", "testset_info")
ALLOWANCE = 8 << 20  # bytes beyond 100 times the inputs: each input may add 1 MiB, plus structure

WINDOW_FORMS = ["plain"] * 8 + ["gzip", "tiny chunks", "unwritten", "zeros gzip", "external storage",
                                 "external link", "soft link", "virtual", "group", "missing", "float", "width",
                                 "rows", "scalar", "empty", "strings"]
INFO_FORMS = ["text"] * 3 + ["pickled", "numbers", "long text", "garbage", "pickled object", "wrong shape",
                             "external link", "missing", "huge unwritten", "empty bytes"]
OTHER_FORMS = ["descr"] * 4 + ["descr link", "extra group", "big other", "soft other"]


def write_input(path, rng, outside, outside_h5):
    """One feature file of random layout; returns the forms chosen (for the report)."""
    win, F = rng.choice([(5, 7), (5, 7), (3, 2)])
    forms = {}
    # most files are sound but for a few members; some are random throughout
    wild = rng.random() < 0.25
    odd = set(rng.choice(APPEND + INFO + ("other",), size=int(rng.integers(0, 3)), replace=False))

    def pick(key, forms_of_kind):
        return rng.choice(forms_of_kind) if wild or key in odd else forms_of_kind[0]
    with h5py.File(path, "w") as f:
        counts = {part: int(rng.integers(0, 6)) for part in ("train", "dev", "test")}
        tag = {part: int(rng.integers(0, 9)) for part in ("train", "dev", "test")}  # X and Y agree
        for key in APPEND:
            n = counts[key.split("_")[1]]
            form = forms[key] = pick(key, WINDOW_FORMS)
            shape, data = (n, win, F), np.full((n, win, F), tag[key.split("_")[1]])
            if form == "plain":
                f.create_dataset(key, data=data)
            elif form == "gzip" and n:
                f.create_dataset(key, data=data, compression="gzip", chunks=(1, win, F))
            elif form == "tiny chunks" and n:
                f.create_dataset(key, data=data, chunks=(1, 1, 1))
            elif form == "unwritten":
                f.create_dataset(key, shape=(int(rng.choice([10**5, 10**7])), win, F), dtype=np.int64,
                                 chunks=(1, win, F))
            elif form == "zeros gzip":
                f.create_dataset(key, data=np.zeros((20000, win, F), np.int64), compression="gzip",
                                 chunks=(5000, win, F))
            elif form == "external storage":
                f.create_dataset(key, shape=shape, dtype=np.int64, external=[(outside, 0, h5py.h5f.UNLIMITED)])
            elif form == "external link":
                f[key] = h5py.ExternalLink(outside_h5, "/windows")
            elif form == "soft link":
                f[key] = h5py.SoftLink("/X_train" if key != "X_train" else "/Y_train")
            elif form == "virtual":
                layout = h5py.VirtualLayout(shape=(4, win, F), dtype=np.int64)
                layout[:] = h5py.VirtualSource(outside_h5, "windows", shape=(4, win, F))
                f.create_virtual_dataset(key, layout)
            elif form == "group":
                f.create_group(key)
            elif form == "float":
                f.create_dataset(key, data=data.astype(np.float32))
            elif form == "width":
                f.create_dataset(key, data=rng.integers(0, 9, size=(n, win, F + 1)))
            elif form == "rows":
                f.create_dataset(key, data=rng.integers(0, 9, size=(n + 1, win, F)))
            elif form == "scalar":
                f.create_dataset(key, data=7)
            elif form == "empty":
                f.create_dataset(key, shape=(0, win, F), dtype=np.int64)
            elif form == "strings":
                f.create_dataset(key, data=np.full((n, win), "x", dtype=object), dtype=h5py.string_dtype())
            elif form != "missing":
                f.create_dataset(key, data=data)
        for part, key in zip(("train", "dev", "test"), INFO):
            n = counts[part]
            form = forms[key] = pick(key, INFO_FORMS)
            ids = np.array([[f"a{i}-{s}" for s in range(win)] for i in range(n)], dtype=object).reshape(n, win)
            if form == "text":
                f.create_dataset(key, data=ids, dtype=h5py.string_dtype())
            elif form == "pickled":
                f.create_dataset(key, data=np.frombuffer(pickle.dumps(ids.astype(str)), np.uint8))
            elif form == "numbers":
                f.create_dataset(key, data=np.arange(n * win).reshape(n, win))
            elif form == "long text":
                long = ids.copy()
                if n:
                    long[0, 0] = "z" * int(rng.choice([1025, 5000, 100000]))
                f.create_dataset(key, data=long, dtype=h5py.string_dtype())
            elif form == "garbage":
                f.create_dataset(key, data=rng.integers(0, 256, size=int(rng.integers(1, 400)), dtype=np.uint8))
            elif form == "pickled object":
                f.create_dataset(key, data=np.frombuffer(pickle.dumps({"ids": ids, "n": [n] * 3}), np.uint8))
            elif form == "wrong shape":
                f.create_dataset(key, data=np.zeros((n + 2, win)), dtype=np.int64)
            elif form == "external link":
                f[key] = h5py.ExternalLink(outside_h5, "/ids")
            elif form == "huge unwritten":
                f.create_dataset(key, shape=(10**6, win), dtype=h5py.string_dtype(), chunks=(1, win))
            elif form == "empty bytes":
                f.create_dataset(key, shape=(0,), dtype=np.uint8)
        for part in ("train", "dev", "test"):
            f.create_dataset(f"{part}set_simid", data=np.arange(counts[part]))
        form = forms["other"] = pick("other", OTHER_FORMS)
        if form == "descr link":
            f["X_train_descr"] = h5py.ExternalLink(outside_h5, "/descr")
        else:
            f.create_dataset("X_train_descr", data='[["discrete", 9]]')
        if form == "extra group":
            f.create_group("extras").create_dataset("x", data=[1, 2])
        elif form == "big other":
            f.create_dataset("extra", shape=(10**8,), dtype=np.int64, chunks=(1000,))
        elif form == "soft other":
            f["extra"] = h5py.SoftLink("/X_train_descr")
    if rng.random() < 0.15:  # random bytes overwritten: a damaged file
        size = os.path.getsize(path)
        with open(path, "r+b") as fh:
            for _ in range(int(rng.integers(1, 20))):
                fh.seek(int(rng.integers(0, size)))
                fh.write(bytes(rng.integers(0, 256, size=int(rng.integers(1, 16)), dtype=np.uint8)))
        forms["damaged"] = True
    return forms


def limit(memory):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
        os.setsid()
    return apply


def run_case(seed, timeout, memory):
    """Writes and merges one case; returns (seed, outcome, failure text or None)."""
    rng = np.random.default_rng(seed)
    with tempfile.TemporaryDirectory(prefix="velora-fuzz-h5-") as d:
        outside = os.path.join(d, "outside.bin")
        with open(outside, "wb") as fh:
            fh.write(SECRET * 4096)
        outside_h5 = os.path.join(d, "outside.h5")
        with h5py.File(outside_h5, "w") as g:
            g.create_dataset("windows", data=np.frombuffer((SECRET * 64)[:4 * 5 * 7 * 8], np.int64).reshape(4, 5, 7))
            g.create_dataset("ids", data=np.full((4, 5), SECRET.decode(), dtype=object), dtype=h5py.string_dtype())
            g.create_dataset("descr", data=SECRET.decode())
        names, forms = [], []
        for k in range(int(rng.integers(1, 4))):
            name = os.path.join(d, f"in{k}.h5")
            forms.append(write_input(name, rng, outside, outside_h5))
            names.append(name)
        if rng.random() < 0.1:
            names.append(names[0])  # a file twice
        with open(os.path.join(d, "fof"), "w") as fh:
            fh.write("\n".join(names) + "\n")
        inputs = sum(os.path.getsize(n) for n in set(names))
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        try:
            r = subprocess.run([sys.executable, "-c", f"import {MODULE}", "-i", "fof", "-o", "pool.h5"], cwd=d,
                               env=env, capture_output=True, text=True, timeout=timeout, preexec_fn=limit(memory))
        except subprocess.TimeoutExpired:
            return seed, "hang", f"no answer within {timeout} s; forms {forms}"
        what = f"forms {forms}; stderr {r.stderr[-600:]!r}"
        if r.returncode < 0:
            return seed, "crash", f"signal {-r.returncode}; {what}"
        if r.returncode not in (0, 1) or "MemoryError" in r.stderr:
            return seed, "error", f"status {r.returncode}; {what}"
        pool = os.path.join(d, "pool.h5")
        left = [n for n in os.listdir(d) if n.startswith(".") and n.endswith(".tmp")]
        if left:
            return seed, "leftover", f"temporaries {left}; {what}"
        if r.returncode == 1:
            lines = r.stderr.splitlines()
            if len(lines) != 1 or not lines[0].startswith("ERROR: "):
                return seed, "error", f"not one ERROR line; {what}"
            if os.path.exists(pool):
                return seed, "error", f"a failed run left a pool; {what}"
            return seed, "refused", None
        data = open(pool, "rb").read()
        if SECRET in data:
            return seed, "outside", f"the pool holds bytes of another file; {what}"
        if len(data) > 100 * inputs + ALLOWANCE:
            return seed, "expanded", f"pool of {len(data)} bytes from inputs of {inputs}; {what}"
        return seed, "merged", None


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-n", type=int, default=200, help="cases")
    p.add_argument("-j", type=int, default=2, help="cases at a time")
    p.add_argument("--seed", type=int, default=None, help="first seed (default: random)")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds a case may take")
    p.add_argument("--memory", type=int, default=3 << 30, help="address-space cap of a case, bytes")
    a = p.parse_args()
    first = a.seed if a.seed is not None else random.SystemRandom().randrange(1 << 30)
    print(f"{a.n} cases from seed {first}, {a.j} at a time, {a.timeout:g} s and {a.memory >> 20} MiB each", flush=True)
    outcomes, failures = {}, []
    with concurrent.futures.ThreadPoolExecutor(a.j) as pool:
        for seed, outcome, failure in pool.map(lambda s: run_case(s, a.timeout, a.memory),
                                               range(first, first + a.n)):
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
            if failure:
                failures.append((seed, outcome, failure))
                print(f"FAIL seed {seed}: {outcome}: {failure}", flush=True)
    print("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(outcomes.items())))
    print(f"{len(failures)} failures in {a.n} cases")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
