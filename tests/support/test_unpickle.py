"""The restricted unpicklers (support layer): hostile pickles are refused, sound ones load."""

import collections
import io
import pickle

import numpy as np
import pytest

from tests.support.hostile_pickles import (
    CHAINS, HOSTILE, LOADERS, PANDAS_CASES, POINTER_CASES, SIZE_CASES, categorical, load_in_child)

MALFORMED = {"bytearray8 of a claimed size"}

# What each case's refusal names.
NAMED = {
    "object dtype without flags": "numpy dtype",
    "structured dtype with an object field without flags": "numpy dtype",
    "object scalar without flags": "numpy dtype",
    "object array from a buffer": "numpy dtype",
    "object array from bytes": "an array holding objects",
    "object array from a short list": "an array holding objects",
    "object subarray dtype": "numpy dtype",
    "time dtype without its unit": "a time dtype's state carries its unit",
    "bytearray8 of a claimed size": "pickle data was truncated",
    "tuple nested a million deep as a key": "an object nested more than 1000 deep",
    "tuple shared 2**60 times as a key": "through shared parts",
    "random state made by bytearray": "__randomstate_ctor with other arguments",
    "deque of a huge range": "collections.deque of a range",
    "bytearray of a size": "builtins.bytearray of a int",
    "bytes of a size": "builtins.bytes of a int",
    "list of a huge range": "builtins.list of a range",
    "frozenset of a huge range": "builtins.frozenset of a range",
    "Counter of a huge range": "collections.Counter of a range",
    "OrderedDict of a huge range": "collections.OrderedDict of a range",
    "NEWOBJ bytes of a size": "builtins.bytes of a int",
    "NEWOBJ tuple of a huge range": "builtins.tuple of a range",
    "_reconstructor of bytearray": "builtins.bytearray of a int",
    "arguments that are a range": "builtins.list whose arguments are not a tuple",
    "array of a size": "numpy's _reconstruct",
    "array of zero-size elements": "elements of zero size",
    "array of a shape its data does not fill": "an array is restored from its bytes",
    "ndarray called with a shape": "a call of numpy.ndarray",
    "numpy void of a size": "a call of numpy.void",
}


@pytest.mark.parametrize("loader", ["support layer", "saved model"])
def test_every_hostile_pickle_is_refused_without_crash_or_allocation(loader):
    results = load_in_child(loader, HOSTILE)
    for case, outcome in results.items():
        # a stream the opcodes cannot read says what is wrong with it; anything else is a refusal
        assert outcome.startswith("refused " if case in MALFORMED else "refused Refusing to load "), (case, outcome)
        assert NAMED[case] in outcome, (case, outcome)


@pytest.mark.parametrize("loader", ["dataset file", "PCA parameter file", "legacy codebook"])
def test_file_loaders_refuse_pointers_from_the_file(loader):
    results = load_in_child(loader, POINTER_CASES)
    for case, outcome in results.items():
        assert outcome.startswith("refused "), (case, outcome)


def test_dataset_files_refuse_sizes_and_broken_pandas_structures():
    results = load_in_child("dataset file", {**SIZE_CASES, **PANDAS_CASES})
    for case, outcome in results.items():
        assert outcome.startswith("refused "), (case, outcome)
    assert "codes are not integers within its categories" in results["categorical codes outside its categories"]


def test_dataset_files_admit_sound_frames():
    # the unpickler admits them; the dataset loader then says what it expected instead
    import pandas as pd

    frame = pd.DataFrame({"c": pd.Categorical(["a", "b", None, "a"]), "x": [1.0, 2.0, 3.0, 4.0],
                          "t": pd.to_datetime(["2020-01-01"] * 4), "i": pd.array([1, None, 3, 4], dtype="Int64")})
    cases = {"frame": pickle.dumps(frame, protocol=4), "categorical": categorical([0, 1, -1])}
    for case, outcome in load_in_child("dataset file", cases).items():
        assert not outcome.startswith("refused "), (case, outcome)


# The loaders that admit the globals a chain is made of; any loader reads the chains made of
# plain containers, and the others refuse the global itself.
SAVED = {"saved model", "saved model archive"}
CHAIN_GLOBALS = {
    "deque chain": SAVED | {"support layer"},
    "slice chain": SAVED | {"dataset file", "PCA parameter file"},
    "mixed chain": SAVED | {"dataset file", "PCA parameter file"},
    "object array chain": SAVED | {"support layer", "dataset file", "PCA parameter file"},
    "object arrays filled after nesting": SAVED | {"support layer", "dataset file", "PCA parameter file"},
    "instance state chain": SAVED | {"support layer", "dataset file"},
}


@pytest.mark.parametrize("loader", sorted(LOADERS))
def test_chains_nested_too_deep_are_refused_as_they_are_read(loader):
    # before: deques, slices and object arrays overflowed the C stack when freed, the rest could
    # not be printed or compared
    for case, outcome in load_in_child(loader, CHAINS).items():
        if loader in CHAIN_GLOBALS.get(case, LOADERS):
            assert outcome == "refused Refusing to load an object nested more than 1000 deep", (case, outcome)
        else:
            assert outcome.startswith("refused ") and "nested" not in outcome, (case, outcome)


SOUND = {
    "float array": np.arange(6.0).reshape(2, 3),
    "fortran array": np.asfortranarray(np.arange(6.0).reshape(2, 3)),
    "object array": np.array(["a", None, 3], dtype=object),
    "empty object array": np.array([], dtype=object),
    "structured array with objects": np.array([(1, 2.0), ("x", 3.0)], dtype=[("a", "O"), ("b", "f8")]),
    "aligned structured array": np.zeros(2, dtype=np.dtype([("a", "i1"), ("b", "f8")], align=True)),
    "nested structured array": np.zeros(2, dtype=[("a", [("x", "O"), ("y", "i4")])]),
    "titled fields": np.zeros(1, dtype=np.dtype({"names": ["a"], "formats": ["f4"], "titles": ["T"]})),
    "subarray field": np.zeros(2, dtype=[("a", "f8", (3,))]),
    "datetimes": np.array(["2020-01-01"], dtype="M8[ns]"),
    "texts": np.array(["ab", "c"]),
    "scalars": [np.float64(1.5), np.int32(3), np.bytes_(b"xy"), np.str_("t")],
    "containers": {"l": [1, 2], "t": (1,), "s": {1}, "f": frozenset({2}), "b": b"x", "ba": bytearray(b"yz"),
                   "d": collections.deque([1, 2], 5), "c": collections.Counter("aab"),
                   "o": collections.OrderedDict(a=1), "r": range(3)},
}


def same(a, b):
    if isinstance(a, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.dtype.flags == b.dtype.flags and
                a.flags.f_contiguous == b.flags.f_contiguous and repr(a) == repr(b))
    return type(a) is type(b) and repr(a) == repr(b)


# Protocol 2 spells the built-in names as Python 2 did (`__builtin__.set`), which the probe does not admit.
@pytest.mark.parametrize("name, protocol", [(n, p) for n in SOUND for p in (2, 4, 5) if (n, p) != ("containers", 2)])
def test_sound_pickles_load_as_they_were(name, protocol):
    from velora_ts_libs import _support_probe as probe
    from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler

    value = SOUND[name]
    data = pickle.dumps(value, protocol=protocol)
    for restored in (probe.restricted_loads(data), _SafeUnpickler(io.BytesIO(data)).load()):
        assert same(restored, value), (restored, value)


def test_refusals_name_the_global_and_persistent_ids_are_refused():
    from velora_ts_libs import _support_probe as probe

    with pytest.raises(pickle.UnpicklingError, match="'os.system' in the probe"):
        probe.restricted_loads(b"\x80\x02cos\nsystem\n.")
    with pytest.raises(pickle.UnpicklingError, match="a persistent id"):
        probe.restricted_loads(b"\x80\x02X\x01\x00\x00\x00aQ.")
