"""Support-layer features that few modules use, on a module built for the tests."""
import abc
import logging
import os
import pickle
import signal
import subprocess
import sys
import time
import weakref

import numpy as np
import pytest

probe = pytest.importorskip("velora_ts_libs._support_probe")


def test_classmethod_staticmethod_property():
    c = probe.Counter.from_list([1, 2, 3])
    assert type(c) is probe.Counter and c.start == 3
    assert probe.Counter.half(3) == 1.5 and c.half(1) == 0.5
    assert c.double == 6
    c.double = 10
    assert c.start == 5
    assert probe.Counter.double.__doc__ == "twice the start"


def test_default_objects_are_shared_like_python_defaults():
    a, b = probe.Counter(), probe.Counter()
    a.items.append(1)
    assert b.items == [1] and a.items is b.items


def test_default_objects_are_visible_to_the_garbage_collector():
    # as a Python function's __defaults__ are: cycles through a shared default can be freed
    import gc
    default_items = probe.Counter().items
    assert any(r is default_items for r in gc.get_referents(probe.Counter.__init__))


@pytest.mark.parametrize("hang_on_class", [
    # an instance in the shared default list of a class the module keeps a handle to
    "c = probe.Counter(); c.items.append(c); c.model = forecasters.arima()",
    # a class attribute of such a class, and a Python subclass of it
    "probe.Counter.model = forecasters.arima()\n"
    "class Sub(probe.Counter): pass\n"
    "Sub.models = [forecasters.arima(), Sub()]",
], ids=["shared-default", "class-attribute"])
def test_objects_reached_from_a_module_class_are_freed_at_exit(fresh_python, hang_on_class):
    # the class objects a module keeps for itself do not outlive the interpreter, nor does what
    # hangs on them: no engine model is left over (and reported) at exit
    proc = fresh_python("import velora_ts_libs._support_probe as probe\n"
                        "from velora_ts_libs.deps.qivo import forecasters\n"
                        + hang_on_class + "\nprint('kept')")
    assert proc.stdout.strip() == "kept" and proc.stderr == ""


def test_module_classes_stay_usable_in_exit_handlers(fresh_python):
    # an exit handler registered before the import runs after the module let go of its own
    # reference to the class: the class (kept by the module) still works there
    proc = fresh_python("""
        import atexit

        def at_exit():
            c = probe.Counter(3)
            c.report()
            print(probe.Counter.from_list([1, 2]).start, c.double)

        atexit.register(at_exit)
        import velora_ts_libs._support_probe as probe
        from velora_ts_libs.utils.ts_pipeline import TSPipeline
        atexit.register(lambda: print(type(TSPipeline([("p", None)], target_columns=[0])).__name__))
    """)
    assert proc.stdout.split("\n") == ["TSPipeline", "start is 3", "2 6", ""]


def test_output_logging_and_warnings_go_through_python(capsys, caplog, monkeypatch):
    with caplog.at_level(logging.INFO, logger="velora_ts_libs._support_probe"):
        with pytest.warns(DeprecationWarning, match="reports are deprecated"):
            probe.Counter(4).report()
    assert capsys.readouterr().out == "start is 4\n"
    assert "reported 4" in caplog.text
    printed = []
    monkeypatch.setattr(probe, "print", lambda *a: printed.append(a), raising=False)
    probe.Counter(2).report.__func__  # bound methods work as usual
    with pytest.warns(DeprecationWarning):
        probe.Counter(2).report()
    assert printed == [("start is", 2)]


def test_only_exceptions_are_caught():
    def boom(error):
        def fn():
            raise error
        return fn

    assert probe.Counter().guarded(boom(ValueError())) == "caught"
    for error in (KeyboardInterrupt, SystemExit):
        with pytest.raises(error):
            probe.Counter().guarded(boom(error()))


def test_assertions_are_skipped_under_optimize(fresh_python):
    with pytest.raises(AssertionError, match="check failed"):
        probe.Counter().check(False)
    out = fresh_python("import velora_ts_libs._support_probe as p; p.Counter().check(False); print('ok')", "-O")
    assert out.stdout.strip() == "ok"


def test_metaclass_of_the_bases_is_used():
    assert type(probe.Shape) is abc.ABCMeta
    with pytest.raises(TypeError, match="abstract"):
        probe.Shape()

    class Square(probe.Shape):
        side = 3

        def area(self):
            return self.side ** 2

    assert Square().area() == 9


def test_numpy_buffers():
    X = np.arange(12).reshape(4, 3)[:, ::-1]  # ints, not contiguous
    np.testing.assert_array_equal(probe.column_sums(X), X.sum(axis=0).astype(float))
    total = probe.index_total(np.array([[1, 2], [3, 4]], dtype=np.int32)[:, ::-1])
    assert total.dtype == np.int64 and total.tolist() == [10]


@pytest.mark.parametrize("X", [np.arange(12, dtype=np.int16).reshape(4, 3)[:, ::-1],
                               np.array([1.5, -0.0, np.nan]),
                               np.array([[True, False], [False, False]]),
                               np.array(["ab", "c"])])
def test_row_views_keep_the_element_type(X):
    out = probe.reversed_rows(X)
    assert out.dtype == X.dtype and out.shape == X.shape
    np.testing.assert_array_equal(out, X[::-1])


def test_row_views_refuse_object_arrays():
    with pytest.raises(TypeError, match="Python objects"):
        probe.reversed_rows(np.array([1, "a"], dtype=object))


def test_unpack_counts_like_the_interpreter():
    assert probe.unpack_three(iter("abc")) == ("a", "b", "c")
    for value, text in (([1, 2], "not enough values to unpack (expected 3, got 2)"),
                        ((1, 2, 3, 4), "too many values to unpack (expected 3)")):
        with pytest.raises(ValueError) as err:
            probe.unpack_three(value)
        assert str(err.value) == text
    with pytest.raises(TypeError):
        probe.unpack_three(5)


def test_in_place_buffers_write_the_callers_memory_or_refuse():
    X = np.arange(6.0).reshape(2, 3)
    view = X[1]
    probe.double_in_place(view)
    np.testing.assert_array_equal(X, [[0, 1, 2], [6, 8, 10]])
    read_only = np.ones(3)
    read_only.flags.writeable = False
    for bad in (np.arange(3), np.ones((3, 2))[:, 0], read_only, [1.0, 2.0]):
        with pytest.raises(TypeError):
            probe.double_in_place(bad)


def test_annotations_show_in_the_signature():
    import inspect
    assert str(inspect.signature(probe.Counter.check)) == "(self, ok: bool)"
    assert inspect.signature(probe.Counter.guarded).return_annotation is str


def test_instances_pickle():
    c = pickle.loads(pickle.dumps(probe.Counter(7)))
    assert c.start == 7


def unaligned(a):
    """A C-contiguous copy of `a` whose data starts one byte past an aligned address."""
    a = np.ascontiguousarray(a)
    raw = np.frombuffer(b"\0" + a.tobytes(), dtype=a.dtype, offset=1).reshape(a.shape)
    assert raw.flags.c_contiguous and not raw.flags.aligned
    return raw


def test_f64_view_uses_an_aligned_float64_array_in_place():
    X = np.arange(12.0).reshape(4, 3)
    owner, address, rows, cols, ndim, total = probe.f64_view(X)
    assert owner is X and address == X.ctypes.data
    assert (rows, cols, ndim, total) == (4, 3, 2, 66.0)


def test_f64_view_copies_an_unaligned_array():
    X = np.arange(12.0).reshape(4, 3)
    U = unaligned(X)
    owner, address, rows, cols, ndim, total = probe.f64_view(U)
    assert owner is not U and owner.flags.aligned and address % 8 == 0
    assert address == owner.ctypes.data
    np.testing.assert_array_equal(owner, X)
    assert (rows, cols, ndim, total) == (4, 3, 2, 66.0)


@pytest.mark.parametrize("make", [
    lambda x: x[::-1],                          # negative stride
    lambda x: np.repeat(x, 2)[::2],             # positive stride
    lambda x: x.astype(np.float32),
    lambda x: x.astype(">f8"),                  # non-native byte order
    lambda x: x.tolist(),
    lambda x: x.reshape(1, -1),
])
def test_f64_view_converts_other_layouts(make):
    x = np.arange(5.0)
    y = make(x)
    owner, address, _, _, _, total = probe.f64_view(y)
    assert owner.dtype == np.float64 and owner.dtype.isnative and owner.flags.c_contiguous
    assert owner.flags.aligned and address == owner.ctypes.data
    np.testing.assert_array_equal(owner.ravel(), np.asarray(y, dtype=float).ravel())
    assert total == 10.0


def test_f64_view_of_a_scalar_is_one_dimensional():
    owner, _, rows, cols, ndim, total = probe.f64_view(np.float64(2.5))
    assert (rows, cols, ndim, total) == (1, 1, 1, 2.5) and owner.shape == (1,)


def test_i64_view_reads_an_unaligned_array():
    a = np.arange(6, dtype=np.int64)
    assert probe.index_total(unaligned(a)).tolist() == [15]


@pytest.mark.parametrize("dtype", [np.int64, np.float32, np.complex128, np.uint64])
def test_contiguous_realigns_any_element_type(dtype):
    a = np.arange(6, dtype=dtype)
    U = unaligned(a)
    out = probe.contiguous(U)
    assert out is not U and out.flags.aligned and out.flags.c_contiguous and out.dtype == dtype
    np.testing.assert_array_equal(out, a)
    assert probe.contiguous(a) is a                     # nothing to do: the same array
    conv = probe.contiguous(U, np.complex128)
    assert conv.dtype == np.complex128 and conv.flags.aligned
    np.testing.assert_array_equal(conv, a.astype(np.complex128))

@pytest.mark.parametrize("url, secure", [
    ("https://iam.example.com/oidc/token", True),
    ("HTTPS://Host.Example:8443/x", True),
    ("http://127.0.0.1:5000/oidc/token", True),
    ("http://127.8.9.10/", True),
    ("http://localhost:8080", True),
    ("http://[::1]:9000/", True),
    ("http://example.com/oidc/token", False),
    ("http://10.0.0.1/", False),
    ("http://127.0.0.1.evil.com/", False),
    ("http://127.0.0.1@evil.com/", False),   # user info: the host is evil.com
    ("ftp://127.0.0.1/", False),
    ("https:///path-only", False),
    ("127.0.0.1:5000", False),
    ("", False),
    (None, False),
    (b"https://example.com", False),
])
def test_urls_a_credential_may_go_to(url, secure):
    assert probe.is_secure_url(url) is secure


class _Manager:
    """Records what the interpreter's `with` hands a context manager."""

    def __init__(self, swallow=False, fail_on_exit=False):
        self.calls, self.swallow, self.fail_on_exit = [], swallow, fail_on_exit

    def __enter__(self):
        self.calls.append("enter")
        return ("entered", self)

    def __exit__(self, exc_type, exc, tb):
        self.calls.append(("exit", exc_type, exc, tb is not None))
        if self.fail_on_exit:
            raise KeyError("from exit")
        return self.swallow


def _python_with(manager, body):
    with manager as entered:
        return body(entered)


def _fails(entered):
    raise ValueError("body failed")


@pytest.mark.parametrize("swallow", [False, True, 1, 0, "yes"])
def test_with_context_matches_the_with_statement(swallow):
    for body in (lambda entered: entered[0], _fails):
        outcomes = []
        for run in (probe.run_with, _python_with):
            m = _Manager(swallow=swallow)
            try:
                outcomes.append(("returned", run(m, body)))
            except ValueError as e:
                outcomes.append(("raised", str(e)))
            calls = [c if c == "enter" else (c[0], c[1], type(c[2]).__name__, c[3]) for c in m.calls]
            outcomes.append(calls)
        assert outcomes[0:2] == outcomes[2:4]


def test_with_context_error_of_exit_chains_to_the_body_error_and_special_lookup_is_on_the_type():
    m = _Manager(fail_on_exit=True)
    with pytest.raises(KeyError) as info:
        probe.run_with(m, _fails)
    assert isinstance(info.value.__context__, ValueError)
    plain = type("Plain", (), {})()
    plain.__enter__ = lambda: None  # instance attributes are not the protocol
    with pytest.raises(TypeError, match="does not support the context manager protocol"):
        probe.run_with(plain, lambda e: e)


def test_with_context_passes_errors_raised_in_cpp_to_exit():
    m = _Manager(swallow=True)
    assert probe.run_with(m, probe.unpack_three) is None  # ('entered', m) has two items, not three
    assert m.calls[1][1] is ValueError and "not enough values to unpack" in str(m.calls[1][2])


def test_lazy_iterators_run_on_demand_and_end_like_generators(capsys):
    it = probe.count_up(3)
    assert capsys.readouterr().out == ""  # nothing runs before the first item
    assert iter(it) is it
    assert next(it) == 0
    assert capsys.readouterr().out == "making 0\n"
    assert list(it) == [1, 2]
    assert list(it) == []  # exhausted for good
    failing = probe.count_up(5, fail_at=1)
    assert next(failing) == 0
    with pytest.raises(ValueError, match="failed at 1"):
        next(failing)
    assert list(failing) == []  # an iterator that raised is over
    closed = probe.count_up(5)
    closed.close()
    assert list(closed) == []


def test_check_array_lets_nan_and_inf_through_without_deprecation_warnings():
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = probe.lenient_array([[1, np.nan], [np.inf, 2]])
    assert out.dtype == np.float64 and np.isnan(out[0, 1]) and np.isinf(out[1, 0])
    with pytest.raises(ValueError):
        probe.lenient_array([1.0, 2.0])  # still 2-D by default


@pytest.mark.parametrize("dtype", [">f8", "<f8", ">i4", "<i4"])
def test_host_byte_order_keeps_the_values(dtype):
    a = np.arange(6, dtype=dtype).reshape(3, 2)
    b = probe.host_order(a)
    assert b.dtype.isnative and np.array_equal(a, b)
    if a.dtype.isnative:
        assert b is a
    assert probe.host_order([1, 2]) == [1, 2]


def test_replace_column_puts_floats_into_a_datetime_column_in_place():
    import pandas as pd
    frame = pd.DataFrame({"t": pd.to_datetime(["2020-01-01", "2020-01-02"]), "v": [1, 2]})
    same = frame
    probe.put_column(frame, 0, [1.5, 2.5])
    assert same is frame and frame["t"].tolist() == [1.5, 2.5] and frame["t"].dtype == np.float64


def test_indexing_helpers():
    X = np.arange(12).reshape(4, 3)
    assert probe.pick_columns(X, [2, 0]).tolist() == X[:, [2, 0]].tolist()
    assert probe.pick_rows(X, 1, None).tolist() == X[1:].tolist()
    assert probe.pick_rows(X, None, -1).tolist() == X[:-1].tolist()


@pytest.mark.parametrize("text, sep, expected", [
    ("a, b ,c", ",", ["a", "b", "c"]), (" x |  | y|", "|", ["x", "y"]), ("", ",", []), ("one", ",", ["one"]),
    ("l1\n\n  l2 \n", "\n", ["l1", "l2"]),
])
def test_split_fields(text, sep, expected):
    assert probe.fields(text, sep) == expected


@pytest.mark.parametrize("value, expected", [(3, 3), (np.int32(-4), -4), (True, 1), (2**62, 2**62)])
def test_to_index_takes_python_integers(value, expected):
    assert probe.index_of(value, "tau_max") == expected


@pytest.mark.parametrize("value, error, text", [
    (1.5, TypeError, "tau_max must be an integer, got float"),
    (np.float64(2.0), TypeError, "tau_max must be an integer, got float64"),
    ("a", TypeError, "tau_max must be an integer, got str"),
    (None, TypeError, "tau_max must be an integer, got NoneType"),
    ([1], TypeError, "tau_max must be an integer, got list"),
    (2**64, OverflowError, "tau_max is out of range: 18446744073709551616"),
])
def test_to_index_refuses_anything_else_by_name(value, error, text):
    with pytest.raises(error) as info:
        probe.index_of(value, "tau_max")
    assert str(info.value) == text


def test_to_index_with_bounds():
    assert probe.index_of(5, "n", 1, 5) == 5
    with pytest.raises(ValueError, match=r"^n must be at least 1, got 0$"):
        probe.index_of(0, "n", 1)
    with pytest.raises(ValueError, match=r"^n must be between 1 and 5, got 6$"):
        probe.index_of(6, "n", 1, 5)
    with pytest.raises(ValueError, match=r"^n must be at least 1, got 10000000000000000000$"):
        probe.index_of(10**19, "n", 1)
    with pytest.raises(TypeError, match="n must be an integer, got float"):
        probe.index_of(1.0, "n", 1)


def test_a_native_loop_stops_on_ctrl_c(interrupted_python):
    assert 0.05 <= probe.spin(0.05) < 5  # an uninterrupted loop runs to its end
    rc, first, rest = interrupted_python("""
        import velora_ts_libs._support_probe as p
        try:
            p.spin(-1)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    assert (rc, first, rest) == (0, "spinning", "interrupted")


# ---- the Python vocabulary of function bodies ------------------------------------

def test_spelled_forms_match_python():
    x = [10, 20, 30]
    assert probe.spell(x, -1, 3.7, "{}:{}") == (3, 30, 3, "3.7", "[10, 20, 30]:3.7")
    assert probe.spell("abc", 0, np.int64(5), "{!r}{:>3}") == (3, "a", 5, "5", "'abc'  5")


@pytest.mark.parametrize("x, i, n, pattern, python", [
    (5, 0, 1, "", lambda: len(5)),
    ([1], 4, 1, "", lambda: [1][4]),
    ([1], 0, "x", "", lambda: int("x")),
    ([1], 0, 1, "{} {} {}", lambda: "{} {} {}".format([1], 1)),
])
def test_spelled_forms_raise_what_python_raises(x, i, n, pattern, python):
    with pytest.raises(Exception) as expected:
        python()
    with pytest.raises(type(expected.value)) as got:
        probe.spell(x, i, n, pattern)
    assert str(got.value) == str(expected.value)


def test_items_one_at_a_time_end_or_fail_like_a_for_loop():
    assert probe.squares(iter([1, 2.5, -3])) == [1, 6.25, 9]
    assert probe.squares(x for x in range(0)) == []

    def failing():
        yield 2
        raise KeyError("mid-way")
    with pytest.raises(KeyError, match="mid-way"):
        probe.squares(failing())
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        probe.squares(5)
    with pytest.raises(TypeError, match="unsupported operand"):
        probe.squares(["a"])


@pytest.mark.parametrize("value, expected", [(2.5, 2.5), (3, 3.0), (np.float32(0.5), 0.5), (True, 1.0)])
def test_as_double_takes_what_float_takes(value, expected):
    assert probe.as_double(value) == expected


@pytest.mark.parametrize("value, text", [("1.5", "must be real number, not str"), (None, "must be real number, not NoneType")])
def test_as_double_refuses_other_values_like_the_interpreter(value, text):
    with pytest.raises(TypeError, match=text):
        probe.as_double(value)


def test_comparisons_are_element_wise_for_arrays_and_plain_for_values():
    a, b = np.array([1, 2, 3]), np.array([3, 2, 1])
    got = probe.comparisons(a, b)
    expected = (a == b, a != b, a < b, a <= b, a > b, a >= b)
    for g, e in zip(got, expected):
        assert g.dtype == bool and g.tolist() == e.tolist()
    assert probe.comparisons(1, 2) == (False, True, True, True, False, False)
    with pytest.raises(TypeError, match="'<' not supported"):
        probe.comparisons(1, "a")


def test_dict_literals_and_slices():
    X = np.arange(12).reshape(4, 3)
    got = probe.literal_forms("a", X)
    assert list(got) == ["first", "rest", "column"]
    assert got["first"] == "a" and got["rest"].tolist() == X[1:].tolist() and got["column"].tolist() == [0, 3, 6, 9]
    assert probe.literal_forms(None, [1, 2, 3]) == {"first": None, "rest": [2, 3]}


@pytest.mark.parametrize("text", ['{"a": [1, 2.5], "b": None, "c": (True, "x")}', "[]", "-3", "{1, 2}"])
def test_literals_parse_like_python(text):
    import ast
    assert probe.parse_literal(text) == ast.literal_eval(text)


def test_literals_refuse_code():
    with pytest.raises(ValueError):
        probe.parse_literal("__import__('os')")


def _fail():
    raise KeyError("inner")


@pytest.mark.parametrize("how, cause, suppressed", [("from", True, True), ("none", False, True),
                                                     ("during", False, False)])
def test_raise_from_sets_the_cause_and_context_as_python_does(how, cause, suppressed):
    with pytest.raises(ValueError, match="wrapped") as got:
        probe.reraise(_fail, how)
    err = got.value
    assert (err.__cause__ is not None) == cause
    assert err.__suppress_context__ == suppressed
    if how == "from":
        assert isinstance(err.__cause__, KeyError) and err.__context__ is err.__cause__
    if how == "during":
        assert isinstance(err.__context__, KeyError)
    assert probe.reraise(lambda: 7, how) == 7


def test_reraise_leaves_interrupts_alone():
    def stop():
        raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        probe.reraise(stop, "from")


# ---- the typed view: dtype dispatch and copy-back ----------------------------------

@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32,
                                   np.uint64, np.float32, np.float64])
def test_dispatch_reads_every_kernel_element_type(dtype):
    X = np.arange(1, 13).astype(dtype).reshape(3, 4)[:, ::-1]  # not contiguous: converted first
    assert probe.typed_sum(X) == 78.0


@pytest.mark.parametrize("X", [np.array([True, False]), np.array([1 + 2j]), np.array(["a"]),
                               np.array([1.0], dtype=">f8" if np.little_endian else "<f8"),
                               np.array([1, None], dtype=object), np.array([1.0], dtype=np.float16)])
def test_dispatch_skips_element_types_no_kernel_takes(X):
    assert probe.typed_sum(X) is None


def test_copy_back_writes_the_callers_array():
    direct = np.arange(6, dtype=np.float64)
    assert probe.scale_into(direct, 2.0) is True
    assert direct.tolist() == [0, 2, 4, 6, 8, 10]

    base = np.arange(8, dtype=np.float64).reshape(2, 4)
    view = base[:, ::2]  # not contiguous: through a copy assigned back
    assert probe.scale_into(view, 10.0) is False
    assert base.tolist() == [[0, 1, 20, 3], [40, 5, 60, 7]]

    ints = np.array([1, 2, 3])  # another element type: cast back on assignment
    assert probe.scale_into(ints, 2.5) is False
    assert ints.dtype == np.int64 and ints.tolist() == [2, 5, 7]


def test_copy_back_refuses_a_read_only_array_and_leaves_it_unchanged():
    X = np.arange(3, dtype=np.float64)
    X.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        probe.scale_into(X, 2.0)
    assert X.tolist() == [0, 1, 2]


def test_read_as_converts_and_realigns():
    raw = np.zeros(8 * 4 + 1, dtype=np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.int64, count=4, offset=1)
    unaligned_values = np.arange(4, dtype=np.int64)
    raw[1:] = np.frombuffer(unaligned_values.tobytes(), dtype=np.uint8)
    assert probe.int64_sum(unaligned) == 6
    assert probe.int64_sum([1.9, 2.2]) == 3


@pytest.mark.parametrize("value, expected", [(7, 7), (-3, -3), (True, 1), (np.int16(-5), -5), (2**63 - 1, 2**63 - 1)])
def test_ssize_takes_what_operator_index_takes(value, expected):
    assert probe.ssize_of(value) == expected


@pytest.mark.parametrize("value, error, text", [
    (2.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("3", TypeError, "'str' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    (2**63, OverflowError, "cannot fit 'int' into an index-sized integer"),
])
def test_ssize_raises_the_interpreters_errors(value, error, text):
    with pytest.raises(error, match=f"^{text}$"):
        probe.ssize_of(value)


class _Plain:
    pass


@pytest.mark.parametrize("value, number, index, weak", [
    (3, True, True, False),
    (True, True, True, False),
    (2.5, True, False, False),
    (1j, True, False, False),
    (np.float32(1), True, False, False),
    (np.int8(1), True, True, False),
    ("5", False, False, False),
    (None, False, False, False),
    ([1], False, False, False),
    (_Plain(), False, False, True),
    (np.arange(2), True, True, True),  # an array has __int__, __float__ and __index__
])
def test_number_index_and_weakref_tests_match_python(value, number, index, weak):
    assert probe.kinds_of(value) == (number, index, weak)
    kind = type(value)
    dunders = ("__int__", "__float__", "__index__")
    assert number == (isinstance(value, complex) or any(hasattr(kind, a) for a in dunders))
    assert index == hasattr(kind, "__index__")
    try:
        weakref.ref(value)
        assert weak
    except TypeError:
        assert not weak


def test_matrix_product_is_the_at_operator():
    a = np.arange(6.0).reshape(2, 3)
    b = np.arange(3.0)
    np.testing.assert_array_equal(probe.matrix_product(a, b), a @ b)

    class Right:
        def __rmatmul__(self, other):
            return ("r", other)

    assert probe.matrix_product(1, Right()) == ("r", 1)
    with pytest.raises(TypeError, match="unsupported operand type"):
        probe.matrix_product(1, 2)
    with pytest.raises(ValueError, match="mismatch"):
        probe.matrix_product(a, np.arange(4.0))


@pytest.mark.parametrize("text", ["", "abc", "ab3", "4", "x\u0663y", "\u00b2", "\u00bd", "ÄÖ", "$NUM", "a\U0001d7d8"])
def test_has_digit_matches_str_isdigit_per_character(text):
    assert probe.digit_in(text) is any(c.isdigit() for c in text)


def test_has_digit_refuses_non_text():
    with pytest.raises(TypeError, match="expected str, got int"):
        probe.digit_in(5)


@pytest.mark.parametrize(
    "value, name",
    [(5, "int"), ("", "str"), (None, "NoneType"), (np.zeros(2), "numpy.ndarray"), (np.float64(1), "numpy.float64"),
     (ValueError("x"), "ValueError"), (type, "type"), (probe, "module")],
)
def test_type_name_is_the_name_the_interpreters_messages_use(value, name):
    assert probe.name_of_type(value) == name
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not " + name.replace(".", r"\.")):
        dict(**value)


def test_capsule_pointer_checks_the_name():
    capsule = np.random.PCG64(0).capsule
    assert probe.capsule_holds(capsule, "BitGenerator") is True
    with pytest.raises(ValueError, match="incorrect name"):
        probe.capsule_holds(capsule, "Other")
    with pytest.raises(ValueError, match="called with invalid PyCapsule object"):
        probe.capsule_holds(3, "BitGenerator")
# ---- exact types, C integers, UTF-8 text, handled errors, instance dicts ----------


class _Sub:
    pass


@pytest.mark.parametrize(
    "value, kinds",
    [
        ([1], ["list"]),
        ((1,), ["tuple"]),
        ({"a": 1}, ["dict"]),
        ("s", ["str"]),
        (3, ["int"]),
        (2.5, ["float"]),
        (b"x", ["bytes"]),
        (True, []),  # bool is a subclass of int
        (type("L", (list,), {})([1]), []),
        (type("S", (str,), {})("s"), []),
        (type("D", (dict,), {})(), []),
        (np.float64(1.0), []),
        (None, []),
    ],
)
def test_exact_type_tests_refuse_subclasses(value, kinds):
    assert probe.exact_kinds(value) == kinds


@pytest.mark.parametrize(
    "value, expected",
    [(0, 0), (-(2**63), -(2**63)), (2**63 - 1, 2**63 - 1), (2**63, None), (-(2**63) - 1, None),
     (10**40, None), (np.int32(-5), -5), (True, 1)],
)
def test_fits_long_long_reports_overflow_without_touching_the_result(value, expected):
    assert probe.long_long_of(value) == expected


def test_fits_long_long_and_to_ssize_raise_the_interpreters_type_error():
    for fn in (probe.long_long_of, probe.ssize_of):
        with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
            fn(1.5)
    assert probe.ssize_of(np.int64(12)) == 12 and probe.ssize_of(-3) == -3
    with pytest.raises(OverflowError, match="cannot fit 'int' into an index-sized integer"):
        probe.ssize_of(2**80)


@pytest.mark.parametrize(
    "text, n_bytes, surrogates",
    [("", 0, False), ("abc", 3, False), ("é€😀", 2 + 3 + 4, False), ("a\ud800b", 5, True),
     (type("S", (str,), {})("xy"), 2, False)],
)
def test_utf8_round_trip_keeps_lone_surrogates(text, n_bytes, surrogates):
    size, seen, back = probe.utf8_round_trip(text)
    assert (size, seen) == (n_bytes, surrogates)
    assert back == text and type(back) is str


def test_while_handling_sets_the_context_and_restores_the_handled_error():
    def failing():
        raise KeyError("first")

    # Inside the body the caught error is the one being handled, as in an except block.
    seen = probe.handled_during(failing, lambda: sys.exc_info()[1], False)
    assert isinstance(seen, KeyError) and seen.args == ("first",)
    with pytest.raises(RuntimeError, match="raised while handling") as info:
        probe.handled_during(failing, lambda: None, True)
    assert isinstance(info.value.__context__, KeyError) and info.value.__cause__ is None

    # The error handled around the call comes back afterwards.
    try:
        raise ValueError("outer")
    except ValueError as outer:
        probe.handled_during(failing, lambda: None, False)
        assert sys.exc_info()[1] is outer
        with pytest.raises(RuntimeError):
            probe.handled_during(failing, lambda: None, True)
        assert sys.exc_info()[1] is outer


def test_set_cause_suppresses_the_context():
    cause = OSError("disk")
    with pytest.raises(ValueError) as info:
        probe.raise_with_cause(ValueError("bad"), cause)
    assert info.value.__cause__ is cause and info.value.__suppress_context__ is True


def test_instance_dict_is_the_objects_own_dict_whatever_the_class_says():
    class Hiding:
        @property
        def __dict__(self):
            return {"fake": True}

    obj = Hiding()
    obj.x = 1
    d = probe.own_dict(obj)
    assert d == {"x": 1}
    d["y"] = 2
    assert obj.y == 2
    with pytest.raises(AttributeError):
        probe.own_dict(1)


def test_supports_weakrefs():
    assert probe.weakrefs(_Sub()) and probe.weakrefs(np.zeros(2))
    assert not probe.weakrefs(1) and not probe.weakrefs([1]) and not probe.weakrefs("s")
