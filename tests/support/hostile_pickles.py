"""Hostile pickles for the restricted unpicklers, and a child-process runner that loads them.

Each case is a few bytes a file could hold; every restricted unpickler must refuse it with
pickle.UnpicklingError, quickly, without a crash or a large allocation. The runner loads the
cases in an interpreter of its own under a memory cap, so a regression fails the test instead
of killing pytest.
"""

import collections
import copy
import copyreg
import json
import os
import pickle
import random
import subprocess
import sys
import textwrap

import numpy as np
import numpy.random._pickle
from numpy._core.multiarray import _reconstruct, scalar
from numpy._core.numeric import _frombuffer


class Reduce:
    """An object that pickles as the reduce tuple it is given."""

    def __init__(self, *reduced):
        self.reduced = reduced

    def __reduce__(self):
        return self.reduced


def dtype_with_flags(descr, flags, **state):
    """numpy.dtype(descr) whose pickled state carries `flags`."""
    version, endian, sub, names, fields, elsize, align, _ = np.dtype(descr).__reduce__()[2]
    fields_state = (3, endian, state.get("sub", sub), state.get("names", names), state.get("fields", fields),
                    state.get("elsize", elsize), state.get("align", align), flags)
    return Reduce(np.dtype, (state.get("as", np.dtype(descr).str.lstrip("<>|=")), False, True), fields_state)


def array_state(dtype, shape, data):
    return Reduce(_reconstruct, (np.ndarray, (0,), b"b"), (1, shape, dtype, False, data))


OBJECT_NO_FLAGS = dtype_with_flags("O", 0, **{"as": "O8"})
STRUCT_NO_FLAGS = dtype_with_flags(
    [("a", "O"), ("b", "f8")], 0,
    **{"as": "V16", "fields": {"a": (dtype_with_flags("O", 63, **{"as": "O8"}), 0), "b": (np.dtype("f8"), 8)}})


def dumps(obj, protocol=3):
    return pickle.dumps(obj, protocol=protocol)


def newobj(cls, *args):
    """NEWOBJ of `cls` with `args` (`cls.__new__(cls, *args)`), assembled opcode by opcode."""
    return (b"\x80\x02c" + cls.__module__.encode() + b"\n" + cls.__qualname__.encode() + b"\n" +
            pickle.dumps(args, protocol=3)[2:-1] + b"\x81.")


def tuple_key(tuple_ops):
    """{<the tuple the ops push>: None}: a dict whose key is hashed while loading."""
    return b"\x80\x02}" + tuple_ops + b"Ns."


def doubled_tuple(times):
    """t0 = (), t1 = (t0, t0), ...: `times` opcodes that share each tuple twice."""
    return b")q\x000" + b"".join(b"h%ch%c\x86q%c0" % (i, i, i + 1) for i in range(times)) + b"h%c" % times


def raw_list_of_range(n):
    """`list(*range(n))`: a REDUCE whose arguments are not a tuple (assembled opcode by opcode)."""
    size = (n.bit_length() + 8) // 8
    return (b"\x80\x02cbuiltins\nlist\ncbuiltins\nrange\n\x8a" + bytes([size]) + n.to_bytes(size, "little") +
            b"\x85RR.")


# Pointers read from the file (an object dtype whose state clears its flags).
POINTER_CASES = {
    "object dtype without flags": dumps(array_state(OBJECT_NO_FLAGS, (2,), b"A" * 16)),
    "structured dtype with an object field without flags": dumps(array_state(STRUCT_NO_FLAGS, (1,), b"A" * 16)),
    "object scalar without flags": dumps(Reduce(scalar, (OBJECT_NO_FLAGS, b"A" * 8))),
    "object array from a buffer": dumps(Reduce(_frombuffer, (b"A" * 16, OBJECT_NO_FLAGS, (2,), "C"))),
    "object array from bytes": dumps(array_state(np.dtype("O"), (2,), b"A" * 16)),
    "object array from a short list": dumps(array_state(np.dtype("O"), (3,), [1])),
    "time dtype without its unit": dumps(array_state(
        Reduce(np.dtype, ("M8", False, True), (3, "<", None, None, None, -1, -1, 0)), (1,), b"A" * 8)),
    "object subarray dtype": dumps(array_state(dtype_with_flags(("O", (2,)), 0, **{"as": "V16"}), (1,), b"A" * 16)),
}

# Sizes and lazy iterables the file names.
SIZE_CASES = {
    "deque of a huge range": dumps(Reduce(collections.deque, (range(10**15), 0))),
    "bytearray of a size": dumps(Reduce(bytearray, (5_000_000_000,))),
    "bytes of a size": dumps(Reduce(bytes, (5_000_000_000,))),
    "list of a huge range": dumps(Reduce(list, (range(3 * 10**9),))),
    "frozenset of a huge range": dumps(Reduce(frozenset, (range(10**15),))),
    "Counter of a huge range": dumps(Reduce(collections.Counter, (range(10**15),))),
    "OrderedDict of a huge range": dumps(Reduce(collections.OrderedDict, (range(10**15),))),
    "NEWOBJ bytes of a size": newobj(bytes, 5_000_000_000),
    "NEWOBJ tuple of a huge range": newobj(tuple, range(10**15)),
    "_reconstructor of bytearray": dumps(Reduce(copyreg._reconstructor, (bytearray, bytearray, 5_000_000_000))),
    "arguments that are a range": raw_list_of_range(10**15),
    "array of a size": dumps(Reduce(_reconstruct, (np.ndarray, (10**12,), b"b"))),
    "array of a shape its data does not fill": dumps(array_state(np.dtype("f8"), (10**6, 10**15), b"A" * 48)),
    "array of zero-size elements": dumps(array_state(np.dtype("V0"), (10**15,), b"")),
    "ndarray called with a shape": dumps(Reduce(np.ndarray, ((10**12,), "f8"))),
    "numpy void of a size": dumps(Reduce(np.void, (5_000_000_000,))),
    "random state made by bytearray": dumps(Reduce(np.random._pickle.__randomstate_ctor, (5_000_000_000, bytearray))),
    "tuple nested a million deep as a key": tuple_key(b")" + b"\x85" * 10**6),
    "tuple shared 2**60 times as a key": tuple_key(doubled_tuple(60)),
    "bytearray8 of a claimed size": b"\x80\x05\x96" + (2**62).to_bytes(8, "little") + b"AAAA.",
}

def categorical(codes):
    """A pandas Categorical of categories 'a', 'b' with the given codes."""
    import pandas as pd
    restore, args, state = pd.Categorical(["a", "b"]).__reduce_ex__(4)
    return dumps(Reduce(restore, args, (state[0], np.asarray(codes), {})), protocol=4)


# Pandas structures of dataset files.
PANDAS_CASES = {
    "categorical codes outside its categories": categorical(np.array([0, 10**6, -5], dtype=np.int32)),
    "categorical codes that are not integers": categorical(np.array([0.0, 1.0])),
}

# Generator states whose positions lie outside their key or buffer (saved models): numpy's state
# setters take them as they come, and the first draw reads past the buffer.
def bit_generator(cls, edit):
    """A bit generator of class `cls` whose pickled state `edit(state)` changed."""
    ctor, args, (state, seed) = cls(0).__reduce__()
    state = copy.deepcopy(state)
    edit(state)
    return Reduce(ctor, args, (state, seed))


def random_state(edit):
    """A RandomState whose pickled state `edit(state)` changed."""
    ctor, args, state = np.random.RandomState(0).__reduce__()
    state = copy.deepcopy(state)
    edit(state)
    return Reduce(ctor, args, state)


def _set(path, value):
    def edit(state):
        *keys, last = path
        for key in keys:
            state = state[key]
        state[last] = value
    return edit


def _sgd_with(rng):
    from sklearn.linear_model import SGDClassifier
    est = SGDClassifier(max_iter=5)
    est.random_state = rng
    return est


def seed_sequence_pool(pool_size):
    ctor, args, state = np.random.SeedSequence(0).__reduce_cython__()
    return Reduce(ctor, args, state[:3] + (pool_size,) + state[4:])


GENERATOR_CASES = {
    "MT19937 position past its key": dumps(bit_generator(np.random.MT19937, _set(["state", "pos"], 2**30)), 4),
    "Philox buffer position before its buffer": dumps(bit_generator(np.random.Philox, _set(["buffer_pos"], -2**30)), 4),
    "RandomState position past its key": dumps(random_state(_set(["state", "pos"], 2**30)), 4),
    "SGDClassifier with a RandomState past its key": dumps(_sgd_with(random_state(_set(["state", "pos"], 2**30))), 4),
    "PCG64 buffer flag that is no flag": dumps(bit_generator(np.random.PCG64, _set(["has_uint32"], 7)), 4),
    "SFC64 state of two words": dumps(bit_generator(np.random.SFC64, _set(["state", "state"], np.zeros(2, np.uint64))), 4),
    "SeedSequence pool size past its pool": dumps(seed_sequence_pool(1 << 20), 4),
}

# What each generator case's refusal names.
GENERATOR_NAMED = {
    "MT19937 position past its key": "an MT19937 position lies in 0..624",
    "Philox buffer position before its buffer": "a Philox buffer position lies in 0..4",
    "RandomState position past its key": "an MT19937 position lies in 0..624",
    "SGDClassifier with a RandomState past its key": "an MT19937 position lies in 0..624",
    "PCG64 buffer flag that is no flag": "a PCG64 state is two 128-bit integers",
    "SFC64 state of two words": "an SFC64 state is 4 words",
    "SeedSequence pool size past its pool": "a SeedSequence whose pool size differs",
}


# A list built through the memo as l(k+1) = [l(k), l(k)]: 40 levels are a few hundred bytes, and
# 2**40 items when rendered as a tree.
def doubled_list(depth=40):
    return b"]q\x000" + b"".join(b"(h%ch%clq%c0" % (i, i, i + 1) for i in range(depth)) + b"h%c" % depth


def call_of(module, name, *arg_ops):
    """A pickle calling module.name with the arguments the opcodes `arg_ops` push."""
    return (b"\x80\x02c" + module.encode() + b"\n" + name.encode() + b"\n(" + b"".join(arg_ops) + b"tR.")


RECONSTRUCT_DOUBLED = call_of("numpy._core.multiarray", "_reconstruct", b"cnumpy\nndarray\n", doubled_list(),
                              b"X\x01\x00\x00\x00b")
RENDER_CASES = {
    "_reconstruct of a doubled list": RECONSTRUCT_DOUBLED,
    "str of a doubled list": call_of("builtins", "str", doubled_list()),
    "Fraction of a doubled list": call_of("fractions", "Fraction", doubled_list()),
    "bytes of a doubled list": call_of("builtins", "bytes", doubled_list()),
}


def _record(value, protocol=4):
    """A dataset file's records (Sparse5 layout) holding `value` beside them."""
    return dumps([{"et": [1, 2], "ts": [0.0, 1.0], "value": value}], protocol)


def _backed(cls, dtype, data, extra=None):
    """A pandas array of `cls` restored over `data` with `dtype` (its pickle's own form)."""
    import pandas as pd
    sound = {"DatetimeArray": pd.array(pd.to_datetime(["2020-01-01"])),
             "PeriodArray": pd.period_range("2020-01", periods=1, freq="M").array}[cls.__name__]
    restore, args, _ = sound.__reduce_ex__(4)
    return Reduce(restore, args, (dtype, data, extra if extra is not None else {"_freq": None}))


def pandas_cases():
    """Pandas structures that pandas rebuilds without checking them (dataset files)."""
    import pandas as pd
    from pandas.core.arrays import DatetimeArray, PeriodArray
    from pandas.core.indexes.base import _new_Index
    from pandas.core.indexes.datetimes import _new_DatetimeIndex
    from pandas.core.internals.managers import BlockManager
    from pandas._libs.internals import _unpickle_block
    codes = np.array([0, 20, 60, 127], dtype=np.int8)
    multi = Reduce(_new_Index, (pd.MultiIndex, {"levels": [pd.Index(["a", "b"])], "codes": [codes], "names": [None],
                                                "sortorder": None}))
    utc = pd.DatetimeTZDtype(tz="UTC")
    wide = Reduce(_unpickle_block, (np.ones((1, 2)), slice(100000, 100001, 1), 2))
    return {
        "MultiIndex codes past their levels": _record(multi),
        "DatetimeArray over float64": _record(_backed(DatetimeArray, np.dtype("M8[ns]"), np.array([1.5, 2.5]))),
        "UTC DatetimeArray over int64": _record(_backed(DatetimeArray, utc, np.array([1, 2], dtype=np.int64))),
        "DatetimeArray over another unit": _record(_backed(DatetimeArray, np.dtype("M8[ns]"),
                                                           np.zeros(3, dtype="M8[s]"))),
        "PeriodArray over float64": _record(_backed(PeriodArray, pd.PeriodDtype("M"), np.array([1.5]))),
        "DatetimeIndex over a 2-D array": _record(Reduce(_new_DatetimeIndex, (pd.DatetimeIndex, {
            "data": _backed(DatetimeArray, np.dtype("M8[ns]"), np.zeros((2, 2), dtype="M8[ns]"))}))),
        "block placed outside its frame": _record(Reduce(BlockManager, ((wide,), [pd.Index(["a"]), pd.RangeIndex(2)]))),
        "Interval of a doubled list": b"\x80\x02]q\x00(}q\x01(X\x02\x00\x00\x00etq\x02]q\x03K\x01aX\x02\x00\x00\x00tsq\x04]q\x05G\x00\x00\x00\x00\x00\x00\x00\x00aX\x05\x00\x00\x00valueq\x06" +
            call_of("pandas._libs.interval", "Interval", doubled_list(), b"K\x01")[2:-1] + b"ua.",
    }


# ---- chains nested too deep to free, print or compare ---------------------------------
#
# Deques, slices and numpy object arrays are freed recursively in C: a chain a few hundred
# thousand deep overflows the C stack when it is freed (at the end of a load, on an error or at
# exit). Other containers are freed iteratively but still cannot be printed or compared. Each
# chain is a few bytes a level: `prefix` opens a level before the level inside it is made,
# `suffix` closes it after.

DEEP = 200_000     # levels of a chain freed recursively in C (slices take three times as many)
NESTED = 5_000     # levels of any other chain (beyond printing and comparing)


def memo_global(module, name):
    """STACK_GLOBAL of module.name, memoized (the next memo index)."""
    return (b"\x8c" + bytes([len(module)]) + module.encode() + b"\x8c" + bytes([len(name)]) + name.encode() +
            b"\x93\x94")


def long_binput(i):
    return b"r" + i.to_bytes(4, "little")


def long_binget(i):
    return b"j" + i.to_bytes(4, "little")


def padded(body):
    """A protocol 4 pickle of `body`, led by random bytes it drops (BINBYTES, POP): a compressed file
    of it stays within the expansion bound of dataset files and archives, as an attacker's would."""
    noise = random.Random(len(body)).randbytes(len(body) // 50)
    return b"\x80\x04B" + len(noise).to_bytes(4, "little") + noise + b"0" + body + b"."


def chain(levels, prefix, suffix, head=b"", inner=b"N", tail=b""):
    """A pickle of `levels` levels around `inner`."""
    return padded(head + prefix * levels + inner + suffix * levels + tail)


# memo 0: _reconstruct, 2: its arguments (ndarray, (0,), b"b"), 3: the shape (1,), 5: dtype("O")
OBJECT_ARRAY_HEAD = (memo_global("numpy._core.multiarray", "_reconstruct") + memo_global("numpy", "ndarray") +
                     b"h\x01K\x00\x85C\x01b\x87\x940" + b"K\x01\x85\x940" + memo_global("numpy", "dtype") +
                     b"\x8c\x02O8\x89\x88\x87R(K\x03\x8c\x01|NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK?tb\x940")
EMPTY_OBJECT_ARRAY = b"h\x00h\x02R"
OBJECT_ARRAY_STATE = b"(K\x01h\x03h\x05\x89]"  # (1, (1,), dtype("O"), False, [ ... the element


def filled_after_nesting(levels, make, head=b"", first_memo=0, state=None):
    """Containers made first, each memoized, then each put into the one before it: every container
    is filled after it was nested. `state`: BUILD the container from a state holding the next one
    (object arrays) instead of appending it (lists)."""
    made = b"".join(make + long_binput(first_memo + k) + b"0" for k in range(levels))
    if state:
        links = b"".join(long_binget(first_memo + k) + state + long_binget(first_memo + k + 1) + b"atb0"
                         for k in range(levels - 1))
    else:
        links = b"".join(long_binget(first_memo + k) + long_binget(first_memo + k + 1) + b"a0"
                         for k in range(levels - 1))
    return padded(head + made + links + long_binget(first_memo))


CHAINS = {
    "deque chain": chain(DEEP, b"h\x00", b"\x85\x85R", head=memo_global("collections", "deque")),
    "slice chain": chain(3 * DEEP, b"h\x00", b"\x85R", head=memo_global("builtins", "slice")),
    "object array chain": chain(DEEP // 4, EMPTY_OBJECT_ARRAY + OBJECT_ARRAY_STATE, b"atb", head=OBJECT_ARRAY_HEAD),
    "list chain": chain(NESTED, b"]", b"a"),
    "dict chain": chain(NESTED, b"}K\x00", b"s"),
    "set of a frozenset chain": chain(NESTED, b"(", b"\x91", head=b"\x8f(", tail=b"\x90"),
    "instance state chain": chain(NESTED, b"h\x00)R}\x8c\x01a", b"sb", head=memo_global("collections", "OrderedDict")),
    "tuple chain through the memo": chain(NESTED, b"", b"\x85q\x000h\x00", head=b"}", tail=b"Ns"),
    "mixed chain": chain(NESTED, b"h\x00]}K\x00", b"sa\x85R", head=memo_global("builtins", "slice")),
    "lists filled after nesting": filled_after_nesting(NESTED, b"]"),
    "object arrays filled after nesting": filled_after_nesting(DEEP // 8, EMPTY_OBJECT_ARRAY, OBJECT_ARRAY_HEAD, 6,
                                                              OBJECT_ARRAY_STATE),
}

def deepened_under_holders(holders, times):
    """x = [], held by `holders` lists, then deepened `times` times: each time every holder's
    height would be raised again."""
    held = b"]\x940" + b"]h\x00a0" * holders          # memo 0: x
    deeper = b"]\x94" + b"".join(b"h\x00" + long_binget(k) + b"a0]" + long_binget(k) + b"a" + long_binput(k + 1)
                                  for k in range(1, times)) + b"0"
    return b"\x80\x04" + held + deeper + b"h\x00."


def shared_tuple_put(times, doublings=23):
    """A tuple reaching 2**23 tuples through shared parts, put into a list `times` times."""
    return b"\x80\x02]" + doubled_tuple(doublings)[:-2] + b"(" + b"h%c" % doublings * times + b"e."


# Work and cycles the nesting bookkeeping bounds.
NESTING_CASES = {
    "list deepened under 100000 holders": deepened_under_holders(100_000, 999),
    "shared tuple put into a list 12 times": shared_tuple_put(12),
}

def _each_other():
    a, b = [], []
    a.append(b)
    b.append(a)
    return a


# Cycles made through the memo: they load (a tree that knows its parents holds them), and a chain
# hanging from a cycle is still measured.
CYCLES = {
    "list holding itself": b"\x80\x04]\x94h\x00a.",
    "object array holding itself": padded(OBJECT_ARRAY_HEAD + EMPTY_OBJECT_ARRAY + b"\x94" + OBJECT_ARRAY_STATE +
                                          b"h\x06atb"),
    "two lists holding each other": pickle.dumps(_each_other(), 4),
}
CYCLE_WITH_A_CHAIN = chain(NESTED, b"]", b"a", head=b"]\x94h\x00a", tail=b"a")

HOSTILE = {**POINTER_CASES, **SIZE_CASES, **NESTING_CASES}

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Each loader: Python code that defines load(data) for the pickle bytes `data`.
LOADERS = {
    "support layer": """
        from velora_ts_libs import _support_probe as probe
        load = probe.restricted_loads
    """,
    "saved model": """
        import io
        from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler
        def load(data):
            return _SafeUnpickler(io.BytesIO(data)).load()
    """,
    "dataset file": """
        import bz2, os, tempfile
        from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.dataset_adapters import Sparse5Dataset
        def load(data):
            root = tempfile.mkdtemp()
            with open(os.path.join(root, "Sparse5.pickle.bz2"), "wb") as f:
                f.write(bz2.compress(data))
            return Sparse5Dataset(root)
    """,
    "PCA parameter file": """
        import io
        from velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters import staticPCAEmbedder
        def load(data):
            return staticPCAEmbedder.__new__(staticPCAEmbedder)._load_params(io.BytesIO(data))
    """,
    "feature-file ids": """
        from velora_ts_libs import _support_probe as probe
        def load(data):
            return probe.loads("feature-file ids", data)
    """,
    "saved model archive": """
        import json, os, tempfile, zipfile
        import numpy as np
        from tests.deps.tarsel_core.tarsel_core_fixtures import make_block_class
        from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
        from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
        ROOT = tempfile.mkdtemp()
        CATALOG = ArtifactCatalog([Repository(os.path.join(ROOT, "repo"), default_repository=True)])
        X = np.arange(20.0).reshape(10, 2)
        record = CATALOG.save(make_block_class()().fit(X, X[:, 0]), ["en"], model_name="m")
        ARCHIVE = os.path.join(ROOT, "repo", record.repo_path)
        with zipfile.ZipFile(ARCHIVE) as z:
            ENTRIES = {n: z.read(n) for n in z.namelist()}
        STATE = json.loads(ENTRIES["config.json"])["state"]
        ENTRY = next(v["__object__"] for v in STATE.values() if isinstance(v, dict) and "__object__" in v)
        def load(data):  # the saved estimator's entry of a catalog archive replaced by `data`
            with zipfile.ZipFile(ARCHIVE, "w", zipfile.ZIP_DEFLATED) as z:
                for name, entry in ENTRIES.items():
                    z.writestr(name, data if name == ENTRY else entry)
            return CATALOG.load("m")
    """,
    "engine models": """
        from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster
        def load(data):
            f = PelMoraForecaster.__new__(PelMoraForecaster)
            f.__setstate__({"model_dumps": [data]})
            return f.model
    """,
    "legacy codebook": """
        import os, tempfile
        from velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline.app_adapter_ferrow_features \\
            import appAdapterFerrowFeatures
        def load(data):
            path = os.path.join(tempfile.mkdtemp(), "old.pkl")
            with open(path, "wb") as f:
                f.write(data)
            return appAdapterFerrowFeatures(verbose=False).load(path)
    """,
}

CHILD = """
import json, pickle, resource, sys
{loader}

def exercise(value):
    # what a caller does first with what it loaded: draw, fit, iterate, print
    import numpy as np, pandas as pd
    if hasattr(value, "raw_data_list"):
        for record in value.raw_data_list:
            if isinstance(record, dict) and "value" in record:
                exercise(record["value"])
        return
    if isinstance(value, np.random.BitGenerator):
        np.random.Generator(value).random(3)
    elif isinstance(value, np.random.RandomState):
        value.random_sample(3)
    elif isinstance(value, np.random.Generator):
        value.random(3)
    elif isinstance(value, np.random.SeedSequence):
        value.generate_state(4)
    elif hasattr(value, "partial_fit") and hasattr(value, "random_state"):
        value.fit(np.arange(8.0).reshape(4, 2), [0, 1, 0, 1])
    elif isinstance(value, (pd.Index, pd.Series, pd.api.extensions.ExtensionArray)):
        list(value)
    elif isinstance(value, pd.DataFrame):
        value.sum(numeric_only=True)
    repr(value)

# the cap counts from what the interpreter maps already (a sanitizer runtime maps a lot)
mapped = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (mapped + {cap}, mapped + {cap}))
results = {{}}
for name, hexdata in json.loads(sys.stdin.read()).items():
    print(name, file=sys.stderr, flush=True)
    try:
        value = load(bytes.fromhex(hexdata))
        exercise(value)
        results[name] = "loaded " + type(value).__name__
    except pickle.UnpicklingError as e:
        results[name] = "refused " + str(e)
    except Exception as e:
        results[name] = "error " + type(e).__name__ + ": " + str(e)
print(json.dumps(results))
"""


def load_in_child(loader, cases, cap=2 << 30, timeout=300):
    """{case: "refused <message>" | "loaded <type>" | "error <type>: <text>"} from a child process
    that loads each case with `loader`, allowed to map `cap` bytes beyond what it maps once ready."""
    code = CHILD.format(cap=cap, loader=textwrap.dedent(LOADERS[loader]))
    # the child imports the test fixtures too, from wherever pytest runs
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", MKL_NUM_THREADS="1",
               PYTHONPATH=os.pathsep.join([REPO] + [p for p in sys.path if p]))
    proc = subprocess.run([sys.executable, "-c", code], input=json.dumps({k: v.hex() for k, v in cases.items()}),
                          capture_output=True, text=True, timeout=timeout, env=env)
    assert proc.returncode == 0, f"{loader}: child ended with {proc.returncode} after\n{proc.stderr[-2000:]}"
    return json.loads(proc.stdout.splitlines()[-1])
