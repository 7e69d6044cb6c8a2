"""The restricted unpicklers (support layer): hostile pickles are refused, sound ones load."""

import collections
import datetime
import decimal
import fractions
import io
import pickle
import re
import uuid

import numpy as np
import pytest

from tests.support.hostile_pickles import (CHAINS, CYCLE_WITH_A_CHAIN, CYCLES, GENERATOR_CASES, GENERATOR_NAMED, HOSTILE, LOADERS, PANDAS_CASES,
                                          POINTER_CASES, RENDER_CASES, SIZE_CASES, categorical, load_in_child,
                                          pandas_cases)

UNREADABLE_CASES = {"bytearray8 of a claimed size"}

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
    "list deepened under 100000 holders": "keeps deepening objects it has already nested",
    "shared tuple put into a list 12 times": "tuples reaching more than 100000000 tuples in all",
}


@pytest.mark.parametrize("loader", ["support layer", "saved model"])
def test_every_hostile_pickle_is_refused_without_crash_or_allocation(loader):
    results = load_in_child(loader, HOSTILE)
    for case, outcome in results.items():
        # a stream the opcodes cannot read says what is wrong with it; anything else is a refusal
        assert outcome.startswith("refused " if case in UNREADABLE_CASES else "refused Refusing to load "), (case, outcome)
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


@pytest.mark.parametrize("loader", ["support layer", "saved model"])
def test_generator_states_with_positions_outside_their_buffers_are_refused(loader):
    # before: loaded, and the first draw (or SGDClassifier.fit) read past the generator's buffer
    results = load_in_child(loader, GENERATOR_CASES)
    for case, outcome in results.items():
        assert outcome.startswith("refused Refusing to load "), (case, outcome)
        assert GENERATOR_NAMED[case] in outcome, (case, outcome)


def test_sound_generator_states_load_and_draw_as_saved():
    from velora_ts_libs import _support_probe as probe

    sound = [np.random.RandomState(3), np.random.default_rng(4), np.random.SeedSequence(5)]
    sound += [np.random.Generator(cls(6)) for cls in (np.random.MT19937, np.random.PCG64, np.random.PCG64DXSM,
                                                     np.random.Philox, np.random.SFC64)]
    for value in sound:
        for protocol in (2, 3, 4, 5):
            back = probe.restricted_loads(pickle.dumps(value, protocol=protocol))
            if isinstance(value, np.random.SeedSequence):
                assert back.generate_state(4).tolist() == value.generate_state(4).tolist()
            else:
                draw = "random_sample" if isinstance(value, np.random.RandomState) else "random"
                assert getattr(back, draw)(5).tolist() == getattr(pickle.loads(pickle.dumps(value)), draw)(5).tolist()


@pytest.mark.parametrize("loader", ["support layer", "saved model", "dataset file", "PCA parameter file",
                                    "legacy codebook", "feature-file ids"])
def test_refusals_render_file_values_within_bounds(loader):
    # a 40-level list shared through the memo renders as 2**40 items: refusals used to render it whole
    results = load_in_child(loader, RENDER_CASES, cap=1 << 30)
    for case, outcome in results.items():
        assert outcome.startswith("refused ") and len(outcome) < 2000, (case, outcome[:300])
    assert "... (2 items)" not in results["_reconstruct of a doubled list"]  # two levels shown, not forty
    if loader in ("support layer", "saved model"):
        assert "a call of builtins.str: it is admitted as a value" in results["str of a doubled list"]


def test_pandas_state_taken_on_trust_is_checked_before_pandas_sees_it():
    # before: list(index) read past the level array, repr() or sum() crashed on the wrong storage
    results = load_in_child("dataset file", pandas_cases())
    named = {
        "MultiIndex codes past their levels": "a MultiIndex whose codes point outside their levels",
        "DatetimeArray over float64": "its values are not datetime64 of its dtype's unit",
        "UTC DatetimeArray over int64": "its values are not datetime64 of its dtype's unit",
        "DatetimeArray over another unit": "its values are not datetime64 of its dtype's unit",
        "PeriodArray over float64": "its values are not the int64 ordinals of a period dtype",
        "DatetimeIndex over a 2-D array": "a DatetimeIndex not made from a 1-D DatetimeArray",
        "block placed outside its frame": "a pandas block",
        "Interval of a doubled list": "an interval is two scalar bounds and a side",
    }
    for case, outcome in results.items():
        assert outcome.startswith("refused Refusing to load ") and named[case] in outcome, (case, outcome)


def test_dataset_files_admit_sound_frames():
    # the unpickler admits them; the dataset loader then says what it expected instead
    import pandas as pd

    frame = pd.DataFrame({"c": pd.Categorical(["a", "b", None, "a"]), "x": [1.0, 2.0, 3.0, 4.0],
                          "t": pd.to_datetime(["2020-01-01"] * 4), "i": pd.array([1, None, 3, 4], dtype="Int64")})
    cases = {"frame": pickle.dumps(frame, protocol=4), "categorical": categorical([0, 1, -1])}
    for case, outcome in load_in_child("dataset file", cases).items():
        assert not outcome.startswith("refused "), (case, outcome)


# The loaders that admit the globals a chain is made of; any loader reads the chains made of
# plain containers, and the others refuse the global itself. Slices (the slice and mixed chains)
# are made of integers only, so their rule refuses a slice of a slice before any chain exists.
SAVED = {"saved model", "saved model archive"}
CHAIN_GLOBALS = {
    "deque chain": SAVED | {"support layer"},
    "slice chain": set(),
    "mixed chain": set(),
    "object array chain": SAVED | {"support layer", "dataset file", "PCA parameter file", "feature-file ids"},
    "object arrays filled after nesting": SAVED | {"support layer", "dataset file", "PCA parameter file",
                                           "feature-file ids"},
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


def test_cycles_load_and_chains_hanging_from_them_are_still_measured():
    # a fitted Birch holds its leaves as a list linked both ways
    from velora_ts_libs import _support_probe as probe
    for case, data in CYCLES.items():
        assert repr(probe.restricted_loads(data)) == repr(pickle.loads(data)), case
    with pytest.raises(pickle.UnpicklingError, match="nested more than 1000 deep"):
        probe.restricted_loads(CYCLE_WITH_A_CHAIN)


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
                   "o": collections.OrderedDict(a=1), "r": range(3), "dd": collections.defaultdict(list, a=[1])},
    "numbers": [complex(1, 2), decimal.Decimal("1.25e-3"), fractions.Fraction(1, 3), uuid.UUID(int=5),
                range(2, 9, 3), slice(1, None, 2), decimal.Decimal("NaN")],
    "times": [datetime.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=datetime.timezone.utc), datetime.date(2020, 1, 2),
              datetime.time(3, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=2), "X")),
              datetime.timedelta(days=1, seconds=2)],
    "masked arrays": [np.ma.masked_array([1.0, 2.0], mask=[0, 1]),
                      np.ma.masked_array(np.array(["a", None], dtype=object), mask=[1, 0])],
    "types and functions kept as values": [np.float64, np.int32, np.dtypes.Float64DType, int, float, str, bool,
                                           object, np.mean],
}


def same(a, b):
    if isinstance(a, list):
        return type(b) is list and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return (type(a) is type(b) and a.dtype == b.dtype and a.dtype.flags == b.dtype.flags and
                a.flags.f_contiguous == b.flags.f_contiguous and repr(a) == repr(b))
    return type(a) is type(b) and repr(a) == repr(b)


@pytest.mark.parametrize("name, protocol", [(n, p) for n in SOUND for p in (2, 3, 4, 5)])
def test_sound_pickles_load_as_they_were(name, protocol):
    from velora_ts_libs import _support_probe as probe
    from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler

    value = SOUND[name]
    data = pickle.dumps(value, protocol=protocol)
    for restored in (probe.restricted_loads(data), _SafeUnpickler(io.BytesIO(data)).load()):
        assert same(restored, pickle.loads(data)), (restored, value)


def test_refusals_name_the_global_and_persistent_ids_are_refused():
    from velora_ts_libs import _support_probe as probe

    with pytest.raises(pickle.UnpicklingError, match="'os.system' in the probe"):
        probe.restricted_loads(b"\x80\x02cos\nsystem\n.")
    with pytest.raises(pickle.UnpicklingError, match="a persistent id"):
        probe.restricted_loads(b"\x80\x02X\x01\x00\x00\x00aQ.")


def _pandas_sound():
    import zoneinfo

    import pandas as pd
    import pytz
    n = 3
    frame = pd.DataFrame({
        "int": [1, 2, 3], "float": [1.5, None, 2.0], "text": ["a", None, "c"], "bool": [True, False, True],
        "time": pd.date_range("2020", periods=n), "utc": pd.date_range("2020", periods=n, tz="UTC"),
        "berlin": pd.date_range("2020", periods=n, tz="Europe/Berlin"),
        "new york": pd.date_range("2020", periods=n, tz=zoneinfo.ZoneInfo("America/New_York")),
        "span": pd.to_timedelta([1, 2, 3], unit="s"), "period": pd.period_range("2020-01", periods=n, freq="M"),
        "interval": pd.interval_range(0, n), "category": pd.Categorical(["x", "y", "x"]),
        "Int64": pd.array([1, None, 3], dtype="Int64"), "Float64": pd.array([1.0, None, 3.0], dtype="Float64"),
        "boolean": pd.array([True, None, False], dtype="boolean"), "string": pd.array(["a", None, "c"], dtype="string"),
    }, index=pd.MultiIndex.from_arrays([["a", "b", "b"], [1, 1, 2]]))
    offsets = [getattr(pd.offsets, name)() for name in (
        "Day", "Hour", "Minute", "Second", "Milli", "Micro", "Nano", "BusinessDay", "BusinessHour", "MonthEnd",
        "MonthBegin", "BusinessMonthEnd", "BusinessMonthBegin", "SemiMonthEnd", "SemiMonthBegin", "QuarterEnd",
        "QuarterBegin", "BQuarterEnd", "BQuarterBegin", "YearEnd", "YearBegin", "BYearEnd", "BYearBegin", "Easter",
        "FY5253", "FY5253Quarter", "LastWeekOfMonth", "WeekOfMonth", "CustomBusinessDay", "CustomBusinessHour",
        "CustomBusinessMonthEnd", "CustomBusinessMonthBegin")] + [pd.offsets.Week(weekday=2)]
    return {
        "frame of every column kind": frame,
        "series with a name": pd.Series([1.0, 2.0], name="s", index=pd.Index(["p", "q"], name="i")),
        "date offsets": offsets,
        "scalars": [pd.Timestamp("2020-01-01 12:00", tz="Europe/Berlin"), pd.Timestamp("2020-01-01"),
                    pd.Timedelta(5, unit="ms"), pd.Interval(0.5, 1.5, closed="both"), pd.NA, pytz.utc,
                    zoneinfo.ZoneInfo("Europe/Berlin"), pytz.timezone("America/New_York")],
    }


def _same_pandas(a, b):
    import pandas as pd
    if isinstance(a, pd.DataFrame):
        pd.testing.assert_frame_equal(a, b)
    elif isinstance(a, pd.Series):
        pd.testing.assert_series_equal(a, b)
    elif isinstance(a, list):
        assert len(a) == len(b) and all(x is y or x == y for x, y in zip(a, b)), (a, b)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
def test_sound_pandas_pickles_of_every_admitted_kind_load_as_dataset_files(protocol):
    from velora_ts_libs import _support_probe as probe
    for name, value in _pandas_sound().items():
        _same_pandas(probe.loads("dataset file", pickle.dumps(value, protocol=protocol)), value)


@pytest.mark.parametrize("protocol", [2, 3, 4, 5])
@pytest.mark.parametrize("loader, value", [
    ("alert list", [{"id": 1, "t": datetime.datetime(2021, 5, 1, 12, tzinfo=datetime.timezone.utc),
                     "d": datetime.timedelta(hours=1), "n": np.float64(2.5), "ts": np.datetime64("2021-05-01")}]),
    ("codebook", {"region": {np.int64(1): 0, "eu": 1, np.str_("us"): 2}, "v": [np.float32(1.5)]}),
    ("feature-file ids", np.array([["a0", "a1"], ["b0", "b1"]], dtype=object)),
    ("feature-file ids", np.arange(6).reshape(2, 3)),
    ("feature-file ids", np.array(["x", "yy"])),
])
def test_sound_pickles_of_the_small_loaders_load(loader, value, protocol):
    from velora_ts_libs import _support_probe as probe
    back = probe.loads(loader, pickle.dumps(value, protocol=protocol))
    assert repr(back) == repr(value)


_shared = [1, "x"]
# Values of no global but the bytes decoder of old protocols: read by every protocol, 0 to 5.
PLAIN = {
    "numbers": [0, 1, -1, 255, 256, 65535, 65536, -2**31, 2**31 - 1, 2**31, 2**63, -2**64 - 1, 10**100, True,
                False, None],
    "floats": [0.0, -0.0, 1.5, -2.25e-300, 1e300, float("inf"), -float("inf"), float("nan")],
    "texts": ["", "ascii", "é ü 日本 \U0001f600", "\ud800 lone \udfff", "line\nbreak\\ 'quoted' \"too\"", "x" * 70000],
    "bytes": [b"\x00\xff\n'\"\\", bytes(range(256)) * 300],
    "containers": {"a": [1, (2, 3), {"b": ()}], (1, (2,)): [[], {}], "t": (1, 2, 3, 4, 5), "e": ((), [()])},
    "shared parts": {"x": _shared, "y": (_shared, _shared), "z": [[_shared] * 3] * 2},
    "many memo entries": [[i] for i in range(400)] * 2,
    "frames": ["%05d" % i for i in range(30000)],
}
# Spelled with Python 3's built-in names: protocols 3 to 5.
BUILT_INS = {
    "sets": [set(), {1, (2, 3)}, frozenset(), frozenset({"a", frozenset({1})})],
    "bytes and bytearrays": [b"", bytearray(), bytearray(b"\x00\xff" * 40000)],
}


@pytest.mark.parametrize("name, protocol", [(n, p) for n in PLAIN for p in range(6)] +
                         [(n, p) for n in BUILT_INS for p in (3, 4, 5)])
def test_plain_values_load_exactly_as_pickle_reads_them(name, protocol):
    from velora_ts_libs import _support_probe as probe
    from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler

    data = pickle.dumps({**PLAIN, **BUILT_INS}[name], protocol=protocol)
    expected = pickle.loads(data)
    for restored in (probe.restricted_loads(data), _SafeUnpickler(io.BytesIO(data)).load()):
        assert same(restored, expected)
        if name == "shared parts":
            assert restored["y"][0] is restored["y"][1] is restored["x"] is restored["z"][1][2]
            assert restored["z"][0] is restored["z"][1]


E = pickle.UnpicklingError
UNREADABLE = [
    (b"", EOFError, "Ran out of input"),
    (b"\x80\x05", E, "pickle data was truncated"),
    (b"\x80\x05\x8b\xff\xff\xff\x7f\x00", E, "pickle data was truncated"),                     # LONG4
    (b"\x80\x05\x8b\xff\xff\xff\xff.", E, "LONG pickle has negative byte count"),
    (b"\x80\x05\x8e" + (2**62).to_bytes(8, "little") + b"xx.", E, "pickle data was truncated"),  # BINBYTES8
    (b"\x80\x05\x95" + (2**40).to_bytes(8, "little") + b"N.", E, "pickle data was truncated"),   # FRAME
    (b"cnumpy\ndtype", E, "pickle data was truncated"),
    (b"\x80\x09N.", E, "unsupported pickle protocol: 9"),
    (b"\xff", E, "invalid load key, '\\xff'."),
    (b"zN.", E, "invalid load key, 'z'."),
    (b"h\x05.", E, "Memo value not found at index 5"),
    (b"g7\n.", E, "Memo value not found at index 7"),
    (b"Np-1\n.", E, "negative PUT argument"),
    (b".", E, "unpickling stack underflow"),
    (b"(.", E, "unexpected MARK found"),
    (b"(Na.", E, "unexpected MARK found"),
    (b"Nt.", E, "could not find MARK"),
    (b"(Nd.", E, "odd number of items for DICT"),
    (b"}(Nu.", E, "odd number of items for SETITEMS"),
    (b"I" + b"9" * 5000 + b"\n.", E, "could not convert string to int"),
    (b"Ix1\n.", E, "could not convert string to int"),
    (b"L12x\n.", E, "could not convert string to int"),
    (b"F1.5x\n.", E, "could not convert string to float"),
    (b"S'abc\n.", E, "the STRING opcode argument must be quoted"),
    (b"S'\\xe9'\n.", E, "could not decode a STRING argument as ASCII"),
    (b"X\x02\x00\x00\x00\xff\xfe.", E, "could not decode a BINUNICODE argument"),
    (b"\x80\x04\x8c\x01aK\x01\x93.", E, "STACK_GLOBAL requires str"),
    # calls and states the rules see first
    (b"\x80\x04N)\x81.", E, "Refusing to load a call of a NoneType: no reviewed rule admits calling it"),
    (b"\x80\x04NK\x01b.", E, "Refusing to load the state of a NoneType: no reviewed rule restores it"),
    (b"\x80\x02\x82\x01.", E, "Refusing to load an extension code"),
    (b"\x80\x05\x97.", E, "Refusing to load out-of-band buffers"),
    (b"\x80\x05C\x01x\x98.", E, "Refusing to load out-of-band buffers"),
    (b"\x80\x04K\x01Q.", E, "a persistent id"),
    # a call the stream makes raises what the callee raises
    (b"\x80\x02cnumpy\ndtype\nX\x07\x00\x00\x00nothing\x85R.", TypeError, "data type 'nothing' not understood"),
]


@pytest.mark.parametrize("data, error, message", UNREADABLE)
def test_a_stream_the_opcodes_cannot_read_says_what(data, error, message):
    from velora_ts_libs import _support_probe as probe

    with pytest.raises(error, match=re.escape(message)):
        probe.restricted_loads(data)


def test_memo_indexes_far_apart_cost_one_entry_each():
    from velora_ts_libs import _support_probe as probe

    far = (4_000_000_000).to_bytes(4, "little")
    assert probe.restricted_loads(b"\x80\x02Nr" + far + b"j" + far + b"\x86.") == (None, None)
    assert probe.restricted_loads(b"Np99999999999\ng99999999999\n\x86.") == (None, None)


class Unseekable:
    """A stream that can only be read forwards."""

    def __init__(self, data):
        self._f = io.BytesIO(data)
        self.read, self.readline = self._f.read, self._f.readline


@pytest.mark.parametrize("kind", ["BytesIO", "file", "unseekable"])
def test_a_load_stops_just_after_its_pickle(kind, tmp_path):
    from velora_ts_libs.deps.tarsel_core.module_base import _SafeUnpickler

    first, second = pickle.dumps([1, "a"] * 50, protocol=0), pickle.dumps({"b": [2.5] * 20000}, protocol=5)
    data = first + second + b"trailing"
    (tmp_path / "p").write_bytes(data)
    f = {"BytesIO": lambda: io.BytesIO(data), "file": lambda: open(tmp_path / "p", "rb"),
         "unseekable": lambda: Unseekable(data)}[kind]()
    assert _SafeUnpickler(f).load() == [1, "a"] * 50
    assert _SafeUnpickler(f).load() == {"b": [2.5] * 20000}
    assert f.read() == b"trailing"
