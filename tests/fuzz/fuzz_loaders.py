"""Structured fuzzing of the restricted unpicklers (on demand: `make fuzz-loaders`).

Random pickle opcode streams are built over every global that a loader admits: values,
tuples, lists, dicts and sets spelled out opcode by opcode, calls (REDUCE, NEWOBJ, NEWOBJ_EX,
OBJ) of admitted globals with random arguments, BUILD of random states, memo puts and gets,
numpy dtype and array states with random flags, fields and shapes, and random byte flips,
insertions and deletions of the result; and byte flips of sound pickles of what each loader is
made for (arrays, frames, fitted estimators, generators); random generator states (saved models) and
pandas internals (dataset files: MultiIndex codes, array storage, block placements, interval bounds,
masks) whose positions, shapes and codes are drawn at random; and containers of every kind the loader
admits nested hundreds to thousands of levels deep (one kind or kinds mixed, built inside out or filled
after they were nested) and lists, dicts, tuples and frozensets built from shared parts (l1 = [l0, l0],
l2 = [l1, l1], ...). Each case runs in a process of its own (forked from a
prepared interpreter) under a memory cap (RLIMIT_AS) and a time limit (SIGALRM); the child loads
the case and takes the repr of every distinct object it got. An UnpicklingError or another Python exception is a
fine answer; a death by signal (a crash), a case still running at the time limit (a hang) or a
MemoryError (a size the file chose) is a finding, saved under --out with its bytes.

    PYTHONPATH=build/dev/site .venv/bin/python tests/fuzz/fuzz_loaders.py [-n CASES] [-j JOBS]
        [--seed SEED] [-k LOADER] [--out DIR]
"""
import argparse
import collections
import concurrent.futures
import copyreg
import json
import os
import pickle
import random
import resource
import signal
import struct
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIME_LIMIT = 10     # seconds a case may take
MEMORY_CAP = 1 << 30  # bytes a case may map beyond what the prepared interpreter holds

# Each loader: code that defines load(data), and the loader of the table of admitted globals whose
# rows its cases call.
LOADERS = {
    "saved model": ("""
import io
from velora_ts_libs.deps.tarsel_core import module_base
def load(data):
    return module_base._SafeUnpickler(io.BytesIO(data)).load()
""", "saved model"),
    "numpy data": ("""
from velora_ts_libs import _support_probe
def load(data):
    return _support_probe.loads("feature-file ids", data)
""", "feature-file ids"),
    "dataset file": ("""
import bz2, os, tempfile
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.dataset_adapters import Sparse5Dataset
ROOT = tempfile.mkdtemp()
def load(data):
    with open(os.path.join(ROOT, "Sparse5.pickle.bz2"), "wb") as f:
        f.write(bz2.compress(data, 1))
    return Sparse5Dataset(ROOT)
""", "dataset file"),
    "PCA parameter file": ("""
import io
from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters import staticPCAEmbedder
def load(data):
    return staticPCAEmbedder.__new__(staticPCAEmbedder)._load_params(io.BytesIO(data))
""", "PCA parameter file"),
    "engine models": ("""
from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster
def load(data):
    f = PelMoraForecaster.__new__(PelMoraForecaster)
    f.__setstate__({"model_dumps": [data]})
    return f.model
""", "engine model"),
    "legacy codebook": ("""
import os, tempfile
from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.app_adapter_ferrow_features \\
    import appAdapterFerrowFeatures
PATH = os.path.join(tempfile.mkdtemp(), "old.pkl")
def load(data):
    with open(PATH, "wb") as f:
        f.write(data)
    return appAdapterFerrowFeatures(verbose=False).load(PATH)
""", "codebook"),
}


def admitted_globals(loader):
    """The (module, name) rows of the table that admit globals for `loader`."""
    from velora_ts_libs import _support_probe
    return sorted((m, n) for m, n, loaders, _, _ in _support_probe.admitted_globals() if loader in loaders)


# ---- generating cases -------------------------------------------------------------

def sound_pickles(loader):
    """Pickles of what each loader is made for; cases also mutate these."""
    import numpy as np
    import pandas as pd
    from sklearn.decomposition import PCA
    from sklearn.preprocessing import StandardScaler
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 4))
    arrays = [np.arange(6.0).reshape(2, 3), np.array(["a", None, 3], dtype=object), np.array(["ab", "c"]),
              np.zeros(2, dtype=[("a", "O"), ("b", "f8")]), np.array(["2020-01-01"], dtype="M8[ns]"),
              np.float64(2.5), {"k": (1, 2.0, "x")}]
    if loader == "saved model":
        from sklearn.neighbors import KNeighborsClassifier
        from sklearn.pipeline import Pipeline
        from sklearn.tree import DecisionTreeRegressor
        objects = arrays + [PCA(2).fit(X), Pipeline([("s", StandardScaler()), ("p", PCA(2))]).fit(X),
                            DecisionTreeRegressor(max_depth=3).fit(X, X[:, 0]),
                            KNeighborsClassifier(algorithm="kd_tree").fit(X, X[:, 0] > 0),
                            np.random.RandomState(0), np.random.default_rng(0), np.random.SeedSequence(3),
                            np.random.Generator(np.random.Philox(1)), np.random.Generator(np.random.MT19937(2)),
                            np.random.Generator(np.random.SFC64(3))]
    elif loader == "dataset file":
        objects = arrays + [pd.DataFrame({"c": pd.Categorical(["a", "b", None]), "x": [1.0, 2.0, 3.0],
                                          "t": pd.to_datetime(["2020-01-01"] * 3),
                                          "i": pd.array([1, None, 3], dtype="Int64")}),
                            pd.Series(pd.period_range("2020-01", periods=3, freq="M")),
                            pd.Series(pd.interval_range(0, 3)), pd.date_range("2020", periods=3, freq="D"),
                            pd.MultiIndex.from_arrays([["a", "b"], [1, 2]]), pd.interval_range(0, 3),
                            pd.date_range("2020", periods=3, tz="Europe/Berlin"),
                            pd.DataFrame({"p": pd.period_range("2020", periods=2, freq="M"),
                                          "b": pd.array([True, None], dtype="boolean"),
                                          "s": pd.array(["x", None], dtype="string")})]
    elif loader == "engine models":
        from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster
        t = np.arange(1000.0)
        f = PelMoraForecaster(algorithm="hw", algorithm_type="additive", min_training_data=0.99,
                              prediction_horizon=24).fit((50 + 10 * np.sin(2 * np.pi * t / 24) + 0.02 * t)[:, None])
        return list(f.__getstate__()["model_dumps"])
    elif loader == "legacy codebook":
        objects = [{"alarm": {np.int64(3): [1, "x"], "t": (2.5, None)}, "by_id": {"a": np.float64(1.5)}}]
    elif loader == "PCA parameter file":
        objects = [{"pcaobj": PCA(2).fit(X), "stdscaler": StandardScaler().fit(X), "proj_dim": 2, "orig_dim": 4}]
    else:
        objects = arrays
    return [pickle.dumps(o, protocol=p) for o in objects for p in (2, 4, 5)]


INTS = [0, 1, 2, 3, -1, 8, 16, 63, 255, 256, 2**31 - 1, 2**31, 2**32, 2**63 - 1, 2**63, -2**63, 10**9, 10**12,
        10**15, 5_000_000_000]
TEXTS = ["O8", "O", "V16", "V8", "V0", "f8", "<f8", "i8", "b", "S0", "U3", "M8", "m8", "|", "<", ">", "=", "a", "b",
         "C", "F", "latin1", "utf-8", "zlib", "base64", "x" * 40, "", "ns", "mt19937", "MT19937", "PCG64", "1e999999"]


def op_int(n):
    if 0 <= n < 256:
        return b"K" + bytes([n])
    if -2**31 <= n < 2**31:
        return b"J" + struct.pack("<i", n)
    raw = n.to_bytes((n.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(raw)]) + raw


def op_text(s):
    raw = s.encode("utf-8", "surrogatepass")
    return b"\x8c" + bytes([len(raw)]) + raw if len(raw) < 256 else b"X" + struct.pack("<I", len(raw)) + raw


def op_bytes(b):
    return b"C" + bytes([len(b)]) + b if len(b) < 256 else b"B" + struct.pack("<I", len(b)) + b


def op_global(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


class Reduce:
    """An object that pickles as the reduce tuple it is given."""

    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


def embedded(obj):
    """Opcodes that push `obj` (its protocol 2 pickle without the header and the stop)."""
    return pickle.dumps(obj, protocol=2)[2:-1]


def random_words(rnd, n):
    import numpy as np
    dtype = rnd.choice([np.uint32, np.uint64, np.int64, np.float64])
    return np.zeros(rnd.choice([0, 1, 2, n - 1, n, n + 1, 1000]), dtype=dtype) + rnd.randrange(3)


def generator_state(rnd):
    """A random generator whose state positions, flags, words and pool sizes are drawn at random."""
    import copy
    import numpy as np
    cls = rnd.choice([np.random.MT19937, np.random.PCG64, np.random.PCG64DXSM, np.random.Philox, np.random.SFC64])
    ctor, args, (state, seed) = cls(0).__reduce__()
    state = copy.deepcopy(state)
    for _ in range(rnd.randrange(1, 4)):
        where = state if rnd.random() < 0.5 else state["state"]
        key = rnd.choice(sorted(where))
        where[key] = (rnd.choice(INTS + [-1, -2**30, 624, 625, 4, 5]) if rnd.random() < 0.6
                      else random_words(rnd, 624 if cls is np.random.MT19937 else 4))
    kind = rnd.randrange(4)
    if kind == 0:
        return Reduce(ctor, args, (state, seed))
    if kind == 1:   # a RandomState or Generator over it
        outer = rnd.choice([np.random.RandomState(0), np.random.default_rng(0)])
        o_ctor, o_args = outer.__reduce__()[:2]
        return Reduce(o_ctor, (Reduce(ctor, args, (state, seed)),), dict(state, has_gauss=rnd.choice([0, 1, 2]),
                                                                          gauss=0.5) if rnd.random() < 0.5 else None)
    if kind == 2:   # a SeedSequence with a pool of another size
        s_ctor, s_args, s_state = np.random.SeedSequence(rnd.randrange(10)).__reduce_cython__()
        pool = random_words(rnd, 4)
        return Reduce(s_ctor, s_args, (s_state[0], rnd.choice([0, 1, -1]), pool.astype(np.uint32),
                                       rnd.choice([0, 4, 8, 1 << 20, len(pool)]), ()))
    return Reduce(ctor, args, state)  # numpy 1's form: the state alone


def pandas_internals(rnd):
    """A pandas structure whose codes, storage, shapes or placements are drawn at random."""
    import numpy as np
    import pandas as pd
    from pandas._libs.internals import _unpickle_block
    from pandas.core.indexes.base import _new_Index
    from pandas.core.internals.managers import BlockManager, SingleBlockManager
    n = rnd.choice([0, 1, 2, 3])
    kind = rnd.randrange(6)
    if kind == 0:   # MultiIndex codes against their levels
        codes = np.array([rnd.choice([-2, -1, 0, 1, 2, 20, 127]) for _ in range(n)],
                         dtype=rnd.choice([np.int8, np.int64, np.float64]))
        return Reduce(_new_Index, (pd.MultiIndex, {"levels": [pd.Index(["a", "b"])][: rnd.choice([0, 1])] or
                                                   [pd.Index(["a"])], "codes": [codes], "names": [None],
                                                   "sortorder": rnd.choice([None, 0, 5])}))
    if kind == 1:   # a pandas array over another storage or shape
        sound = rnd.choice([pd.array(pd.to_datetime(["2020"] * 2)), pd.array(pd.to_timedelta([1, 2])),
                            pd.period_range("2020", periods=2, freq="M").array, pd.Categorical(["a", "b"]),
                            pd.array(["a", None], dtype="string"),
                            pd.array(pd.date_range("2020", periods=2, tz="UTC"))])
        restore, args, (dtype, data, extra) = sound.__reduce_ex__(4)
        data = rnd.choice([data, data.astype("f8") if data.dtype.kind != "O" else np.array([1, 2]),
                           data.reshape(1, -1), np.zeros(3, "M8[s]"), np.arange(2, dtype="i8") + 10**6,
                           np.array([b"x"], dtype=object)])
        return Reduce(restore, args, (dtype, data, rnd.choice([extra, {"_freq": 5}, {"_ndarray": data}, {}])))
    if kind == 2:   # a block placed at random in a frame
        values = rnd.choice([np.ones((1, 2)), np.ones((2, 2)), np.ones(2), pd.Categorical(["a", "b"])])
        placement = rnd.choice([slice(0, 1, 1), slice(1, 2, 1), slice(0, 3, 1), slice(10**6, 10**6 + 1),
                                np.array([0, 5]), slice(0, None), slice(2, 0, -1)])
        block = Reduce(_unpickle_block, (values, placement, rnd.choice([1, 2, 3])))
        if rnd.random() < 0.5:
            return Reduce(SingleBlockManager, (block, pd.RangeIndex(rnd.choice([1, 2, 3]))))
        return Reduce(BlockManager, ((block,), [pd.Index(["a", "b"][: rnd.choice([1, 2])]),
                                               pd.RangeIndex(rnd.choice([1, 2, 3]))]))
    if kind == 3:   # interval bounds of other lengths or kinds
        restore, args, (state,) = pd.arrays.IntervalArray.from_breaks([0, 1, 2]).__reduce_ex__(4)
        state = dict(state, **{rnd.choice(["_left", "_right"]): rnd.choice([np.arange(5), np.zeros(2, "f8"),
                                                                              np.array(["x", "y"], dtype=object)])})
        return Reduce(restore, args, (state,))
    if kind == 4:   # a masked array whose mask is not its data's
        array = pd.array([1, None], dtype=rnd.choice(["Int64", "Float64", "boolean"]))
        state = dict(array.__reduce_ex__(4)[2], **{rnd.choice(["_data", "_mask"]): rnd.choice(
            [np.zeros(5, bool), np.zeros(1, "i8"), np.zeros((2, 2), bool)])})
        return Reduce(copyreg._reconstructor, (type(array), object, None), state)
    return Reduce(_new_Index, (rnd.choice([pd.Index, pd.DatetimeIndex, pd.PeriodIndex, pd.RangeIndex]),
                               {"data": rnd.choice([np.arange(3), np.zeros((2, 2)), [1, 2]]),
                                "name": rnd.choice([None, "n", ("a", 1)])}))


# Levels of containers made without a global: (prefix, suffix) around the level inside.
PLAIN_KINDS = {"list": (b"]", b"a"), "dict": (b"}" + op_int(0), b"s"), "tuple": (b"", b"\x85"),
               "frozenset": (b"(", b"\x91"), "listed": (b"(", b"l"), "dict item": (b"(" + op_text("k"), b"d"),
               "marked tuple": (b"(", b"t")}
# ... and with one
KIND_GLOBALS = {"deque": ("collections", "deque"), "slice": ("builtins", "slice"),
                "instance state": ("collections", "OrderedDict"),
                "object array": ("numpy._core.multiarray", "_reconstruct")}


class Generator:
    def __init__(self, rnd, admitted, sound=(), loader=""):
        self.rnd = rnd
        self.admitted = admitted
        self.sound = list(sound)
        self.loader = loader
        self.memo = 0

    def scalar(self):
        r = self.rnd
        kind = r.randrange(7)
        if kind == 0:
            return op_int(r.choice(INTS) if r.random() < 0.8 else r.randrange(-10**6, 10**6))
        if kind == 1:
            return b"G" + struct.pack(">d", r.choice([0.0, 1.5, -1.0, float("inf"), float("nan"), 1e300]))
        if kind == 2:
            return op_text(r.choice(TEXTS))
        if kind == 3:
            return op_bytes(r.choice([b"", b"b", b"A" * 8, b"A" * 16, bytes(r.randrange(256) for _ in range(24))]))
        return r.choice([b"N", b"\x88", b"\x89", b")", b"]", b"}"])

    def value(self, depth=0):
        r = self.rnd
        if depth > 4:
            return self.scalar()
        if r.random() < (0.3 if depth == 0 else 0.05 if depth == 1 else 0):
            return r.choice([self.chain, self.chain, self.filled_after_nesting, self.shared_parts])()
        kind = r.randrange(14)
        if kind < 3:
            return self.scalar()
        if kind == 3:
            return self.seq(depth, b"t")
        if kind == 4:
            return self.seq(depth, b"l")
        if kind == 5:
            items = b"".join(self.value(depth + 1) + self.value(depth + 1) for _ in range(r.randrange(3)))
            return b"(" + items + b"d"
        if kind == 6:
            return b"\x8f(" + b"".join(self.value(depth + 1) for _ in range(r.randrange(3))) + b"\x90"
        if kind == 7:
            return op_global(*r.choice(self.admitted))
        if kind == 8:
            return self.call(depth)
        if kind == 9:
            return self.call(depth) + self.value(depth + 1) + b"b"
        if kind == 10:
            return self.dtype(depth)
        if kind == 11:
            return self.array(depth)
        if kind == 12 and self.memo:
            return b"h" + bytes([r.randrange(min(self.memo, 256))])
        if kind == 13 and r.random() < 0.3 and self.loader in ("saved model", "dataset file"):
            try:
                return embedded(generator_state(r) if self.loader == "saved model" else pandas_internals(r))
            except Exception:  # a combination pickle itself will not write
                return self.scalar()
        v = self.value(depth + 1)
        self.memo += 1
        return v + b"\x94"

    def levels(self, big):
        return self.rnd.choice([2, 10, 999, 1000, 1001, 3000] + ([300_000] * 4 if big else []))

    def memoized(self, ops):
        """`ops` (pushing one object) memoized and popped; and the opcode that gets the object back."""
        index = self.memo.to_bytes(4, "little")
        self.memo += 1
        return ops + b"\x940", b"j" + index

    def level(self, kind):
        """(setup, prefix, suffix) of a level of a container `kind`: the setup memoizes what each level
        uses, the prefix opens a level before the level inside it is made, the suffix closes it."""
        if kind in PLAIN_KINDS:
            return (b"",) + PLAIN_KINDS[kind]
        if kind in ("deque", "slice"):
            setup, get = self.memoized(op_global(*KIND_GLOBALS[kind]))
            return setup, get, b"\x85\x85R" if kind == "deque" else b"\x85R"
        if kind == "instance state":
            setup, get = self.memoized(op_global(*KIND_GLOBALS[kind]))
            return setup, get + b")R}" + op_text("a"), b"sb"
        recon_setup, recon = self.memoized(op_global(*KIND_GLOBALS[kind]))
        args_setup, args = self.memoized(b"(" + op_global("numpy", "ndarray") + b"(" + op_int(0) + b"t" +
                                         op_bytes(b"b") + b"t")
        dtype_setup, dtype = self.memoized(
            op_global("numpy", "dtype") + b"(" + op_text("O8") + b"\x89\x88tR(" + op_int(3) + op_text("|") + b"NNN" +
            op_int(-1) + op_int(-1) + op_int(63) + b"tb")
        return (recon_setup + args_setup + dtype_setup,
                recon + args + b"R(" + op_int(1) + b"(" + op_int(1) + b"t" + dtype + b"\x89]", b"atb")

    def chain(self):
        """Containers of the kinds the loader admits nested `levels` deep, of one kind or of kinds
        mixed, around a value."""
        r = self.rnd
        admitted = set(self.admitted)
        # the kinds freed recursively in C (deques, slices, object arrays) come up more often
        kinds = list(PLAIN_KINDS) + [k for k, g in KIND_GLOBALS.items() if g in admitted] * 3
        if r.random() < 0.6:
            sequence = [r.choice(kinds)] * self.levels(big=True)
        else:
            sequence = [r.choice(kinds) for _ in range(self.levels(big=False))]
        used = {kind: self.level(kind) for kind in dict.fromkeys(sequence)}
        return (b"".join(setup for setup, _, _ in used.values()) + b"".join(used[k][1] for k in sequence) +
                self.scalar() + b"".join(used[k][2] for k in reversed(sequence)))

    def filled_after_nesting(self):
        """Lists made first (memoized), then each put into the one before it."""
        n, base = self.levels(big=False), self.memo
        self.memo += n
        index = lambda k: (base + k).to_bytes(4, "little")
        return (b"".join(b"]r" + index(k) + b"0" for k in range(n)) +
                b"".join(b"j" + index(k) + b"j" + index(k + 1) + b"a0" for k in range(n - 1)) + b"j" + index(0))

    def shared_parts(self):
        """l(k+1) = [l(k), l(k)] (or a dict, tuple or frozenset of the two) through the memo."""
        r = self.rnd
        open_, close, empty = r.choice([(b"(", b"l", b"]"), (b"(", b"t", b")"), (b"(", b"\x91", b")")])
        pair = (lambda i: b"(" + op_int(0) + b"j" + i + op_int(1) + b"j" + i + b"d") if r.random() < 0.25 else \
            (lambda i: open_ + b"j" + i + b"j" + i + close)
        n, base = r.choice([3, 20, 30, 60]), self.memo
        self.memo += n + 1
        index = lambda k: (base + k).to_bytes(4, "little")
        return empty + b"\x94" + b"".join(pair(index(k)) + b"\x94" for k in range(n))

    def seq(self, depth, close):
        return b"(" + b"".join(self.value(depth + 1) for _ in range(self.rnd.randrange(4))) + close

    def call(self, depth):
        r = self.rnd
        func = op_global(*r.choice(self.admitted))
        args = self.seq(depth, b"t")
        kind = r.randrange(5)
        if kind == 0:
            return func + args + b"\x81"                                       # NEWOBJ
        if kind == 1:
            return func + args + b"(" + op_text("a") + self.value(depth + 1) + b"d\x92"  # NEWOBJ_EX
        if kind == 2:
            return b"(" + func + b"".join(self.value(depth + 1) for _ in range(r.randrange(3))) + b"o"  # OBJ
        return func + args + b"R"                                              # REDUCE

    def dtype(self, depth):
        r = self.rnd
        descr = r.choice(["O8", "V16", "V8", "f8", "V0", "i4", "M8", "U3"])
        endian = r.choice(["|", "<", ">"])
        names = fields = b"N"
        sub = b"N"
        if r.random() < 0.4:
            names = b"(" + op_text("a") + op_text("b") + b"t"
            fields = (b"(" + op_text("a") + b"(" + self.dtype(depth + 1) + op_int(r.choice([0, 8, -8, 10**6])) + b"t" +
                      op_text("b") + b"(" + self.dtype(depth + 1) + op_int(r.choice([0, 8, 16])) + b"td")
        elif r.random() < 0.2:
            sub = b"(" + self.dtype(depth + 1) + b"(" + op_int(r.choice([2, 0, 10**6])) + b"tt"
        state = (b"(" + op_int(r.choice([3, 4, 2, 1])) + op_text(endian) + sub + names + fields +
                 op_int(r.choice([-1, 0, 8, 16, 10**9])) + op_int(r.choice([-1, 1, 8])) +
                 op_int(r.choice([0, 63, 27, 16, 1, 4, 128, 255, -1])) + b"t")
        head = op_global("numpy", "dtype") + b"(" + op_text(descr) + b"\x89\x88t" + b"R"
        if depth > 2:
            return head
        return head + state + b"b"

    def array(self, depth):
        r = self.rnd
        recon = (op_global("numpy._core.multiarray", "_reconstruct") + b"(" + op_global("numpy", "ndarray") +
                 b"(" + op_int(0) + b"t" + op_bytes(b"b") + b"tR")
        shape = b"(" + b"".join(op_int(r.choice([0, 1, 2, 3, 10**6, 10**15, -1])) for _ in range(r.randrange(1, 3))) + b"t"
        data = self.seq(depth, b"l") if r.random() < 0.3 else op_bytes(b"A" * r.choice([0, 8, 16, 24, 48]))
        return recon + b"(" + op_int(1) + shape + self.dtype(depth + 1) + r.choice([b"\x88", b"\x89"]) + data + b"tb"

    def case(self):
        r = self.rnd
        self.memo = 0
        if self.sound and r.random() < 0.4:   # a sound pickle, mutated
            data = bytearray(r.choice(self.sound))
            for _ in range(r.choice([1, 1, 2, 3, 8])):
                at = r.randrange(len(data))
                data[at] = r.choice([0, 1, 0x7f, 0x80, 0xff, r.randrange(256)])
            return bytes(data)
        body = self.value()
        data = bytearray(b"\x80" + bytes([r.choice([2, 3, 4, 5])]) + body + b".")
        for _ in range(r.choice([0, 0, 0, 1, 2, 4])):   # mutations
            at = r.randrange(len(data))
            how = r.randrange(3)
            if how == 0:
                data[at] = r.randrange(256)
            elif how == 1:
                data.insert(at, r.randrange(256))
            elif len(data) > 3:
                del data[at]
        return bytes(data)


# ---- running cases ------------------------------------------------------------------

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    return 0


def show(value):
    """The repr of every distinct object `value` reaches through built-in containers, each once: what
    printing it would run into, without printing a shared part once for every path to it."""
    seen, todo = set(), [value]
    while todo:
        v = todo.pop()
        if id(v) in seen:
            continue
        seen.add(id(v))
        if type(v) in (list, tuple, set, frozenset, collections.deque):
            todo.extend(v)
        elif type(v) in (dict, collections.OrderedDict, collections.Counter, collections.defaultdict):
            todo.extend(v.keys())
            todo.extend(v.values())
        else:
            repr(v)


def run_case(load, data):
    """The outcome of loading `data` in a child forked from this process."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            cap = vm_size() + MEMORY_CAP
            resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
            signal.signal(signal.SIGALRM, signal.SIG_DFL)
            signal.alarm(TIME_LIMIT)
            try:
                value = load(data)
                show(value)
                del value
            except MemoryError:
                code = 3
            except BaseException:
                pass
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        return "hang" if sig == signal.SIGALRM else f"crash (signal {sig})"
    return "memory" if os.WEXITSTATUS(status) == 3 else None


def worker(loader, seed, cases, out):
    """Runs in a child interpreter: `cases` cases of `loader` from `seed`; prints a JSON summary."""
    code, table_loader = LOADERS[loader]
    namespace = {}
    exec(code, namespace)
    admitted = admitted_globals(table_loader)
    rnd = random.Random(seed)
    gen = Generator(rnd, admitted, sound_pickles(loader), loader)
    findings = []
    for i in range(cases):
        data = gen.case()
        outcome = run_case(namespace["load"], data)
        if outcome:
            name = f"{loader.replace(' ', '_')}-{seed}-{i}.pkl"
            os.makedirs(out, exist_ok=True)
            with open(os.path.join(out, name), "wb") as f:
                f.write(data)
            findings.append({"case": name, "outcome": outcome})
    print(json.dumps({"loader": loader, "seed": seed, "cases": cases, "findings": findings}))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=2000, help="cases per loader")
    parser.add_argument("-j", type=int, default=2, help="worker processes")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("-k", default="", help="only loaders whose name contains this")
    parser.add_argument("--out", default=os.path.join(ROOT, "build", "fuzz-loaders"))
    parser.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        loader, seed, cases = args.worker
        return worker(loader, int(seed), int(cases), args.out)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1")
    chunk = 250
    jobs = [(loader, args.seed * 100000 + start, min(chunk, args.n - start))
            for loader in LOADERS if args.k in loader for start in range(0, args.n, chunk)]

    def run(job):
        loader, seed, cases = job
        proc = subprocess.run([sys.executable, __file__, "--out", args.out, "--worker", loader, str(seed), str(cases)],
                              capture_output=True, text=True, env=env)
        if proc.returncode != 0:
            return {"loader": loader, "seed": seed, "cases": 0,
                    "findings": [{"case": None, "outcome": "worker failed: " + proc.stderr[-500:]}]}
        return json.loads(proc.stdout.splitlines()[-1])

    started = time.time()
    totals, failures = {}, []
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        for result in pool.map(run, jobs):
            totals[result["loader"]] = totals.get(result["loader"], 0) + result["cases"]
            failures += [(result["loader"], f["case"], f["outcome"]) for f in result["findings"]]
    for loader, n in totals.items():
        print(f"{loader}: {n} cases")
    for loader, case, outcome in failures:
        print(f"FINDING {loader}: {outcome}: {case}")
    print(f"{sum(totals.values())} cases, {len(failures)} findings, {time.time() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
