"""Declared constructors (Class::def_init) and method bodies that carry data (with_data)."""
import gc
import inspect
import pickle

import pytest
from sklearn.base import clone

probe = pytest.importorskip("velora_ts_libs._constructors_probe")


def test_every_parameter_is_stored_under_its_name():
    p = probe.Plain(1.5, mode="slow", extra=3)
    assert vars(p) == {"alpha": 1.5, "items": [], "mode": "slow", "options": {"extra": 3}}
    init = probe.Plain.__init__
    assert str(inspect.signature(init)) == "(self, alpha, items=[], *, mode='fast', **options)"
    assert (init.__name__, init.__qualname__, init.__doc__) == ("__init__", "Plain.__init__", "Build a Plain.")
    assert init.__module__ == "velora_ts_libs._constructors_probe"


def test_estimator_protocol_of_a_declared_constructor():
    p = probe.Plain(2, items=[1], mode="slow")
    assert p.get_params() == {"alpha": 2, "items": [1], "mode": "slow"}
    assert repr(p) == "Plain(alpha=2, items=[1], mode='slow')"
    c = clone(p).set_params(alpha=3)
    assert (c.alpha, c.items, c.mode, p.alpha) == (3, [1], "slow", 2)
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is probe.Plain
    assert {k: v for k, v in vars(q).items() if k != "_sklearn_version"} == vars(p)


def test_defaults_are_shared_and_seen_by_the_garbage_collector():
    a, b = probe.Plain(1), probe.Plain(2)
    assert a.items is b.items
    assert any(r is a.items for r in gc.get_referents(probe.Plain.__init__))


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: probe.Plain(), r"Plain\.__init__\(\) missing 1 required positional argument: 'alpha'"),
        (lambda: probe.Plain(1, [], "x"), r"Plain\.__init__\(\) takes 3 positional arguments but 4 were given"),
        (lambda: probe.Logged(beta=1), r"Logged\.__init__\(\) got an unexpected keyword argument 'beta'"),
        (lambda: probe.Plain(1, alpha=2), r"Plain\.__init__\(\) got multiple values for argument 'alpha'"),
    ],
)
def test_calls_are_checked_as_python_checks_them(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_body_runs_after_the_arguments_are_stored_and_carries_its_data():
    o = probe.Logged(alpha=[2])
    assert o.seen_ == [("alpha", [2], [2]), ("fail", False, False)] and o.tag_ == "logged"
    assert o.seen_[0][1] is o.alpha
    with pytest.raises(ValueError, match="refused"):
        probe.Logged(fail=True)
    with pytest.raises(RuntimeError, match="constructor has no parameter 'nope'"):
        probe.Asking()


def test_methods_sharing_one_body_differ_by_their_data():
    p = probe.Plain(3)
    assert (p.added(2), p.multiplied(2)) == (5, 6)
    assert str(inspect.signature(probe.Plain.added)) == "(self, x)"
    assert probe.Plain.multiplied.__qualname__ == "Plain.multiplied"


def test_methods_read_from_a_table_take_their_arguments_as_one_list():
    s = probe.Summing(alpha=5)
    assert s.pair(1, b=2) == (5, [("a", 1), ("b", 2)], 1)
    assert s.triple(c=3) == (5, [("a", 0), ("b", 0), ("c", 3)], 0)
    assert vars(s) == {"alpha": 5}
    assert str(inspect.signature(probe.Summing.triple)) == "(self, a=0, b=0, c=0)"
    assert (probe.Summing.pair.__qualname__, probe.Summing.pair.__doc__) == ("Summing.pair", "pair")
    with pytest.raises(TypeError, match=r"Summing\.pair\(\) got an unexpected keyword argument 'c'"):
        s.pair(c=1)

