import math

import numpy as np
import pytest

from velora_ts_libs.deps.qarn.utils import window_score_utils as wsu


def w(x):
    return 2.0 * (1.0 / (1.0 + math.exp(-x))) - 1.0


def flags(n, positions):
    out = [0] * n
    for p in positions:
        out[p] = 1
    return out


# ---- a set-based transcription of the rules ---------------------------------------------

def ref(predicted, ground_truth, window, fni=0.1):
    P = [i for i, v in enumerate(predicted) if v == 1]
    G = [i for i, v in enumerate(ground_truth) if v == 1]
    n_p, n_g = len(predicted), len(ground_truth)
    WG = {j for g in G for j in range(max(g - window, 0), g + 1)}
    WP = {j for p in P for j in range(p, min(p + window, n_p - 1) + 1)}
    acc = np.nan if not (WG | WP) else len(WG & WP) * 1.0 / len(WG | WP)
    prec = np.nan if not P else sum(p in WG for p in P) / len(P)
    rec = np.nan if not G else sum(g in WP for g in G) / len(G)
    missed = [g for g in G if not [p for p in P if max(g - window, 0) <= p <= min(g + window, n_g - 1)]]
    elim = []
    for g in G:
        S = [p for p in P if max(g - window, 0) <= p <= g]
        if len(S) > 1:
            elim += sorted(S)[1:]
    weights = []
    for p in P:
        fw = [g for g in G if p <= g <= min(p + window, n_p - 1)]
        bw = [g for g in G if max(p - window, 0) <= g <= p]
        if p in elim:
            weights.append(np.nan)
        elif fw:
            weights.append(w(min(fw) - p))
        elif bw:
            weights.append(w(min(bw) - p))
        else:
            weights.append(np.nan)
    score = np.nansum(weights) + (-len(missed)) * fni
    return acc, prec, rec, sorted(missed), weights, score


def same(a, b):
    return (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or a == b


def test_worked_example():
    predicted, truth = flags(20, [0, 3, 4, 13]), flags(20, [5, 12, 18])
    assert wsu.get_window_accuracy(predicted, truth, 3) == pytest.approx(1 / 3)
    assert wsu.get_window_precision(predicted, truth, 3) == 0.5
    assert wsu.get_window_recall(predicted, truth, 3) == pytest.approx(1 / 3)
    assert wsu.get_window_f1_score(predicted, truth, 3) == pytest.approx(0.4)
    assert wsu.get_missed_failures(predicted, truth, 3) == [18]
    weights = wsu.get_change_point_weight(predicted, truth, 3)
    assert math.isnan(weights[0]) and math.isnan(weights[2])
    assert weights[1] == pytest.approx(0.762, abs=1e-3) and weights[3] == pytest.approx(-0.462, abs=1e-3)
    score = wsu.anomaly_score(predicted, truth, 3)
    assert isinstance(score, np.float64) and score == pytest.approx(0.199, abs=1e-3)


@pytest.mark.parametrize("seed", range(12))
@pytest.mark.parametrize("window", [-1, 0, 1, 3, 7])
def test_random_sequences_follow_the_rules(seed, window):
    rng = np.random.default_rng(seed)
    n_p, n_g = rng.integers(5, 40, size=2)
    predicted = list((rng.random(n_p) < 0.2).astype(int))
    truth = np.where(rng.random(n_g) < 0.15, 1.0, -1.0)
    acc, prec, rec, missed, weights, score = ref(predicted, truth, window)
    assert same(wsu.get_window_accuracy(predicted, truth, window), acc)
    assert same(wsu.get_window_precision(predicted, truth, window), prec)
    assert same(wsu.get_window_recall(predicted, truth, window), rec)
    assert sorted(wsu.get_missed_failures(predicted, truth, window)) == missed
    got = wsu.get_change_point_weight(predicted, truth, window)
    assert len(got) == len(weights) and all(same(a, b) for a, b in zip(got, weights))
    assert wsu.anomaly_score(predicted, truth, window, 0.3) == pytest.approx(ref(predicted, truth, window, 0.3)[5])


def test_edge_cases():
    none, some = [0] * 6, flags(6, [2, 4])
    assert wsu.get_window_accuracy(none, some, 2) == 0.0
    assert math.isnan(wsu.get_window_precision(none, some, 2))
    assert wsu.get_window_recall(none, some, 2) == 0.0
    f1 = wsu.get_window_f1_score(none, some, 2)
    assert f1 == 0 and type(f1) is int
    assert wsu.get_missed_failures(none, some, 2) == [2, 4]
    assert wsu.anomaly_score(none, some, 2, 0.25) == -0.5
    assert wsu.get_window_precision(some, none, 2) == 0.0 and math.isnan(wsu.get_window_recall(some, none, 2))
    assert all(math.isnan(v) for v in wsu.get_change_point_weight(some, none, 2))
    assert wsu.anomaly_score(some, none, 2) == 0.0
    for f in (wsu.get_window_accuracy, wsu.get_window_precision, wsu.get_window_recall, wsu.get_window_f1_score):
        assert math.isnan(f(none, none, 2))
    # three predictions before one event: the later two are repeats
    weights = wsu.get_change_point_weight([1, 1, 1], [0, 0, 1], 2)
    assert weights[0] == pytest.approx(w(2)) and math.isnan(weights[1]) and math.isnan(weights[2])
    assert wsu.get_window_f1_score([1, 1, 1], [0, 0, 1], 2) == 1.0
    # one step late: answers nothing, yet not missed
    late = (flags(5, [3]), flags(5, [2]))
    assert wsu.get_window_precision(*late, 2) == 0.0 and wsu.get_window_recall(*late, 2) == 0.0
    assert wsu.get_window_f1_score(*late, 2) == 0 and wsu.get_missed_failures(*late, 2) == []
    assert wsu.anomaly_score(*late, 2) == pytest.approx(-0.462, abs=1e-3)
    # -1 is no event; True and 1.0 are
    assert wsu.get_missed_failures([True, 0], np.array([1.0, -1.0]), 0) == []
    # a true event beyond the predicted sequence is never recalled
    assert wsu.get_window_recall([1, 0], [0, 0, 0, 1], 5) == 0.0


def test_window_type_and_late_detection():
    with pytest.raises(TypeError):
        wsu.get_window_accuracy([1], [1], 1.5)
    assert math.isnan(wsu.get_window_precision([0], [1], 1.5))  # no span built
    # a detection 800 steps after its event: the weight is the limit -1
    predicted, truth = flags(900, [850]), flags(900, [50])
    assert wsu.get_change_point_weight(predicted, truth, 1000) == [-1.0]
    assert wsu.anomaly_score(predicted, truth, 1000) == -1.0


def test_module_surface():
    assert wsu.__doc__ == "A utility file ; scoring utility"
    assert wsu.get_window_accuracy.__doc__.startswith("\n    Get the Accuracy :\n    Args:\n")
    assert wsu.get_window_accuracy.__doc__.endswith("window: the length of window for testing\n    ")
    assert wsu.get_missed_failures.__doc__ == "\n    Internal Helper function to get the failures that are missed\n    "
    assert "false_negative_importance: as name suggests, value between 0-1" in wsu.anomaly_score.__doc__
    with pytest.raises(TypeError):
        wsu.get_window_recall([1], [1])


def test_siblings_are_looked_up_at_call_time(monkeypatch):
    monkeypatch.setattr(wsu, "get_window_precision", lambda *a: 1.0)
    monkeypatch.setattr(wsu, "get_window_recall", lambda *a: 1.0)
    assert wsu.get_window_f1_score([0], [0], 1) == 1.0
