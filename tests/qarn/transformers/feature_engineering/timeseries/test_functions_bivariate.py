import inspect
import warnings
import math

import numpy as np
import pytest
import scipy.signal

from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions_bivariate as fb
from velora_ts_libs.utils.messages.messages import Messages

ORDER = (["covariance", "correlation", "max_slope", "linear_trend", "eta_e", "period_ls", "period_prob", "psi_cs",
          "psi_eta", "__cal_freq_harmonics_amplitude__"]
         + [f"freq{k}_harmonics_amplitude_{j}" for k in (1, 2, 3) for j in range(4)]
         + [f"freq{k}_harmonics_rel_phase_{j}" for k in (1, 2, 3) for j in range(4)]
         + ["__structure_function__", "structure_function_index_21", "structure_function_index_31",
            "structure_function_index_32", "__fasper__", "__spread__"])


def sine(n=40, f=0.7, seed=0, amp=3.0, offset=1.0):
    t = np.sort(np.random.default_rng(seed).uniform(0, 10, n))
    return amp * np.sin(2 * np.pi * f * t + 0.3) + offset, t


def test_module_contents_and_imports():
    import numpy
    import scipy.interpolate
    import scipy.optimize
    import scipy.stats
    import statsmodels.tsa.stattools as st
    own = [k for k, v in vars(fb).items() if callable(v) and getattr(v, "__module__", None) == fb.__name__]
    assert own == ORDER and len(own) == 40
    assert fb.__doc__.startswith(":synopsis: Functions for feature extraction.")
    assert fb.np is numpy and fb.cov is numpy.cov and fb.corrcoef is numpy.corrcoef
    assert fb.linregress is scipy.stats.linregress and fb.anderson is scipy.stats.anderson
    assert fb.curve_fit is scipy.optimize.curve_fit and fb.interp1d is scipy.interpolate.interp1d
    assert fb.stattools is st and fb.acf is st.acf and fb.adfuller is st.adfuller and fb.pacf is st.pacf
    assert fb.LinAlgError is numpy.linalg.LinAlgError and fb.Messages is Messages
    assert fb.AR is not None
    assert callable(fb.remove_nan_single_dimensional_array) and callable(fb.remove_zero_single_dimensional_array)


def test_signatures_and_docstrings():
    assert str(inspect.signature(fb.period_ls)) == "(x, y, ofac=6.0)"
    assert str(inspect.signature(fb.__fasper__)) == "(x, y, ofac, hifac, macc=4)"
    assert str(inspect.signature(fb.__spread__)) == "(y, yy, n, x, m)"
    assert fb.covariance.__doc__ == ("\n    Computes covariance.\n    Parameters:\n"
                                     "        x (numpy array, required): array of numbers.\n"
                                     "        y (numpy array, required): array of numbers.\n"
                                     "    Return:\n        float.\n    ")
    assert fb.period_prob.__doc__ == ("\n    Computes period probablitiy.\n    Parameters:\n"
                                      "        x (numpy array, required): magnitude array.\n"
                                      "        y (numpy array, required): time array.\n"
                                      "        ofac(float): float. Default 6.0.\n"
                                      "    Return:\n        float.\n    ")
    assert "Computes freq2_harmonics_rel_phase_3." in fb.freq2_harmonics_rel_phase_3.__doc__
    assert "Computes structure_function_index_31." in fb.structure_function_index_31.__doc__


# ---- dispersion and trend

def test_pair_worked_values():
    x, y = [1, 2, 4], [0, 1, 2]
    assert fb.covariance(x, y) == pytest.approx(1.5)
    assert fb.correlation(x, y) == pytest.approx(math.sqrt(27 / 28))
    assert fb.max_slope(x, y) == 2.0
    assert fb.linear_trend(x, y) == pytest.approx(1.5)
    assert fb.eta_e(x, y) == pytest.approx(5 / 7)
    assert fb.max_slope([1, 3, 2, 5], [0, 1, 3, 4]) == 3.0
    assert fb.eta_e([1, 3, 2, 5], [0, 1, 3, 4]) == pytest.approx(212 / 105)
    assert fb.max_slope(x=[0, 1], y=[1, 0]) == -1.0


def test_eta_e_equal_spacing_formula():
    x = np.array([3.0, 1.0, 4.0, 1.0, 5.0, 9.0])
    n = len(x)
    want = (n - 1) * np.sum(np.diff(x) ** 2) / (n ** 2 * np.var(x))
    for step in (1.0, 0.25, 7.0):
        assert fb.eta_e(x, np.arange(n) * step) == pytest.approx(want)


def test_pair_degenerate_inputs():
    with np.errstate(all="ignore"):
        assert fb.max_slope([1, 2, 3], [0, 0, 1]) == math.inf
        assert math.isnan(fb.max_slope([1, 1, 3], [0, 0, 1]))
        assert math.isnan(fb.correlation([5, 5, 5], [0, 1, 2]))
        assert fb.covariance([5, 5, 5], [0, 1, 2]) == 0.0
        assert math.isnan(fb.eta_e([5, 5, 5], [0, 1, 2]))
        assert math.isnan(fb.eta_e([1.0], [0.0]))
    with pytest.raises(ValueError):
        fb.max_slope([1.0], [0.0])
    with pytest.raises(IndexError):
        fb.eta_e([], [])
    with pytest.raises(TypeError):
        fb.covariance(None, [1, 2])


# ---- periodogram

def test_fasper_sizes_and_frequencies():
    v, t = sine(7)
    wk1, wk2, nout, jmax, prob = fb.__fasper__(t, v, 6.0, 100.0)
    assert nout == 2100 and wk1.shape == wk2.shape == (2100,)
    df = 1.0 / ((t.max() - t.min()) * 6.0)
    np.testing.assert_allclose(wk1, df * (np.arange(2100) + 1.0))
    assert fb.__fasper__([0, 1, 3], [1, 2, 0], 2.5, 1.0)[2] == 3
    assert jmax == int(np.argmax(wk2))


def test_fasper_matches_direct_periodogram():
    v, t = sine(120, f=1.3, seed=4)
    v = v + np.random.default_rng(1).normal(0, 0.5, v.size)
    wk1, wk2, nout, jmax, prob = fb.__fasper__(t, v, 4.0, 4.0)
    direct = scipy.signal.lombscargle(t, v - v.mean(), 2 * np.pi * wk1, normalize=False)
    direct = direct / np.var(v, ddof=1)
    assert np.corrcoef(direct, wk2)[0, 1] > 0.999
    assert wk1[jmax] == pytest.approx(1.3, abs=0.01)
    pmax = wk2[jmax]
    effm = 2.0 * nout / 4.0
    p = effm * math.exp(-pmax)
    assert prob == pytest.approx(p if p <= 0.01 else 1 - (1 - math.exp(-pmax)) ** effm)


def test_fasper_errors():
    text24 = Messages.get_message(message_id="VELORATSLIBS0024E")
    for a, b in (([0, 1, 2], [1, 2]), ([], [1.0])):
        with pytest.raises(ValueError) as e:
            fb.__fasper__(a, b, 6.0, 100.0)
        assert e.value.args == (text24,)
    with pytest.raises(ValueError) as e:
        fb.__fasper__([0, 1, 2], [1, 2, 3], 6.0, 100.0, 11)
    assert e.value.args == (Messages.get_message(message_id="VELORATSLIBS0025E"),)
    assert fb.__fasper__([0, 1, 2], [1, 2, 3], 6.0, 100.0, macc=10)[2] == 900
    with pytest.raises(ValueError):
        fb.__fasper__([], [], 6.0, 100.0)
    with pytest.raises(ValueError):
        fb.__fasper__([2.0, 2.0], [1.0, 3.0], 6.0, 100.0)
    with pytest.raises(MemoryError, match="cells"):
        fb.__fasper__([0.0, 1.0, 2.0], [1.0, 0.0, 2.0], 1e12, 100.0)


def test_fasper_zero_variance():
    wk1, wk2, nout, jmax, prob = fb.__fasper__([0, 1, 3, 4], [0, 0, 0, 0], 6.0, 100.0)
    assert np.isnan(wk2).all() and jmax == 0 and math.isnan(prob)


@pytest.mark.parametrize("pos,cells,weights", [
    (5.5, [4, 5, 6, 7], [-1, 9, 9, -1]),
    (0.5, [1, 2, 3, 4], [35, -35, 21, -5]),
    (126.5, [124, 125, 126, 127], [1, -5, 15, 5]),
    (3.0, [3], [16]),
    (0.0, [0], [16]),
])
def test_spread_worked_weights(pos, cells, weights):
    yy = np.zeros(128, dtype=complex)
    fb.__spread__(1.0, yy, 128, pos, 4)
    want = np.zeros(128)
    want[cells] = np.array(weights) / 16
    np.testing.assert_allclose(yy.real, want, atol=1e-12)
    assert not yy.imag.any() and yy.real.sum() == pytest.approx(1.0)


def test_spread_checks():
    yy = np.zeros(16, dtype=complex)
    with pytest.raises(ValueError) as e:
        fb.__spread__(1.0, yy, 16, 2.5, 11)
    assert e.value.args == (Messages.get_message(message_id="VELORATSLIBS0025E"),)
    with pytest.raises(ValueError):
        fb.__spread__(1.0, yy, 16, float("nan"), 4)
    with pytest.raises(IndexError):
        fb.__spread__(1.0, yy, 64, 40.5, 4)
    with pytest.raises(IndexError):
        fb.__spread__(1.0, yy, 16, -3.0, 4)
    with pytest.raises(TypeError):
        fb.__spread__(1.0, [0j] * 16, 16, 2.5, 4)
    assert not yy.any()
    fb.__spread__(2.0, yy, 16, 2.5, 10)
    assert yy.real.sum() == pytest.approx(2.0)


@pytest.mark.parametrize("pos", [16.0, 16.5, 1e30, 2.0**63 + 2048, 2.0**64, 1e300, float("inf")])
def test_spread_refuses_positions_beyond_the_grid(pos):
    yy = np.zeros(16, dtype=complex)
    with pytest.raises((IndexError, OverflowError)):
        fb.__spread__(1.0, yy, 16, pos, 4)
    assert not yy.any()


def test_spread_into_an_unaligned_grid():
    want = np.zeros(32, dtype=complex)
    fb.__spread__(1.0, want, 32, 5.5, 4)
    raw = np.frombuffer(bytearray(1 + 32 * 16), dtype=complex, offset=1, count=32)
    assert raw.flags.writeable and not raw.flags.aligned
    fb.__spread__(1.0, raw, 32, 5.5, 4)
    np.testing.assert_array_equal(raw, want)
    strided = np.zeros(64, dtype=complex)[::2]
    fb.__spread__(1.0, strided, 32, 5.5, 4)
    np.testing.assert_array_equal(strided, want)


# ---- period features

def test_period_features_constant_values():
    t = [0.0, 1.0, 3.0, 4.0]
    with np.errstate(all="ignore"):
        assert fb.period_ls([5, 5, 5, 5], t) == pytest.approx(24.0)
        assert fb.period_ls([5, 5, 5, 5], t, ofac=12.0) == pytest.approx(48.0)
        assert math.isnan(fb.period_prob([5, 5, 5, 5], t))
        assert math.isnan(fb.psi_cs([5, 5, 5, 5], t))
        assert math.isnan(fb.psi_eta([5, 5, 5, 5], t))


def test_period_ls_finds_the_period():
    v, t = sine(80, f=0.7)
    assert fb.period_ls(v, t) == pytest.approx(1 / 0.7, rel=0.01)
    assert fb.period_prob(v, t) < 1e-6


def test_folded_features_use_module_periodogram(monkeypatch):
    calls = []

    def fake(x, y, ofac, hifac):
        calls.append((list(x), list(y), ofac, hifac))
        return np.array([0.25]), np.array([1.0]), 1, 0, 0.5

    monkeypatch.setattr(fb, "__fasper__", fake)
    x, t = [1.0, 3.0, 2.0, 5.0], [0.0, 1.0, 2.0, 3.0]  # period 4: phases in time order
    assert fb.psi_cs(x, t) == pytest.approx(2.25 / math.sqrt(35))
    assert fb.psi_eta(x, t, 3.0) == pytest.approx(32 / 15)
    assert fb.period_ls(x, t) == 4.0
    assert fb.period_prob(x, t) == 0.5
    assert calls[0] == (t, x, 6.0, 100.0) and calls[1][2] == 3.0


def test_period_length_mismatch():
    with pytest.raises(ValueError) as e:
        fb.period_ls([1, 2, 3], [0, 1])
    assert e.value.args == (Messages.get_message(message_id="VELORATSLIBS0024E"),)


# ---- harmonics

def test_harmonic_decomposition():
    v, t = sine(60)
    a1, ph, scaled = fb.__cal_freq_harmonics_amplitude__(v, t)
    assert len(a1) == len(ph) == len(scaled) == 3
    assert all(len(p) == 4 for p in a1 + ph) and all(s.shape == (4,) for s in scaled)
    assert a1[0][0] == pytest.approx(3.0, rel=0.01)
    assert fb.freq1_harmonics_amplitude_0(v, t) == a1[0][0]
    assert fb.freq3_harmonics_amplitude_2(v, t) == a1[2][2]
    assert fb.freq2_harmonics_rel_phase_3(v, t) == scaled[1][3]
    for k in (1, 2, 3):
        assert getattr(fb, f"freq{k}_harmonics_rel_phase_0")(v, t) == 0.0
    shifted = fb.__cal_freq_harmonics_amplitude__(v, t + 1000.0)
    np.testing.assert_allclose(shifted[0], a1, rtol=1e-5, atol=1e-7)


def test_harmonic_errors(monkeypatch):
    with pytest.raises(ValueError) as e:
        fb.freq1_harmonics_amplitude_0([1, 2, 3, 4], [0, 1, 2])
    assert e.value.args == (Messages.get_message(message_id="VELORATSLIBS0024E"),)
    with pytest.raises(TypeError):
        fb.freq1_harmonics_amplitude_0([1.0, 2.0], [0.0, 1.0])
    monkeypatch.setattr(fb, "__cal_freq_harmonics_amplitude__",
                        lambda x, y: ([[1, 2, 3, 4]] * 3, None, [np.arange(4.0)] * 3))
    assert fb.freq2_harmonics_amplitude_1([1], [2]) == 2
    assert fb.freq3_harmonics_rel_phase_3([1], [2]) == 3.0


# ---- structure functions

def test_structure_function_linear_series():
    t = np.array([5.0, 0.0, 2.0, 9.0, 3.3])
    x = -1.7 * t + 4.0
    assert fb.structure_function_index_21(x, t) == pytest.approx(2.0)
    assert fb.structure_function_index_31(x, t) == pytest.approx(3.0)
    assert fb.structure_function_index_32(x, t) == pytest.approx(1.5)
    assert fb.structure_function_index_21([1.0, 3.0], [0.0, 1.0]) == pytest.approx(2.0)


def test_structure_function_invariances():
    v, t = sine(50, seed=3)
    base = fb.__structure_function__(v, t)
    assert isinstance(base, tuple) and len(base) == 3
    perm = np.random.default_rng(0).permutation(len(t))
    np.testing.assert_allclose(fb.__structure_function__(v[perm], t[perm]), base)
    np.testing.assert_allclose(fb.__structure_function__(3 * v + 2, 0.5 * t - 7), base, rtol=1e-6)
    assert not np.allclose(fb.__structure_function__(t, v), base)


def test_structure_function_errors(monkeypatch):
    with pytest.raises(TypeError):
        fb.__structure_function__([2.0, 2.0, 2.0], [0.0, 1.0, 2.0])
    with pytest.raises(ValueError):
        fb.structure_function_index_21([1.0, 2.0, 3.0], [0.0, 1.0])
    with pytest.raises(ValueError):
        fb.structure_function_index_21([1.0], [0.0])
    monkeypatch.setattr(fb, "__structure_function__", lambda x, y: (1.0, 2.0, 3.0))
    assert fb.structure_function_index_32([1], [2]) == 3.0
    monkeypatch.setattr(fb, "__structure_function__", lambda x, y: (1.0, 2.0))
    with pytest.raises(ValueError):
        fb.structure_function_index_21([1], [2])


def test_fasper_uses_the_module_spread(monkeypatch):
    v, t = sine(30, seed=2)
    want = fb.__fasper__(t, v, 2.0, 4.0)
    calls = []
    original = fb.__spread__

    def counting(y, yy, n, x, m):
        calls.append(m)
        return original(y, yy, n, x, m)

    monkeypatch.setattr(fb, "__spread__", counting)
    got = fb.__fasper__(t, v, 2.0, 4.0, 3)
    assert calls == [3] * 60
    assert got[2] == want[2]
    same = fb.__fasper__(t, v, 2.0, 4.0)
    np.testing.assert_allclose(same[1], want[1], rtol=1e-9, atol=1e-12)
    assert same[3] == want[3]


def test_degenerate_pairs_warn_like_numpy():
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        assert fb.max_slope([1, 2, 3], [0, 0, 1]) == math.inf
    with pytest.warns(RuntimeWarning, match="invalid value"):
        assert math.isnan(fb.eta_e([5, 5, 5], [0, 1, 2]))
    with np.errstate(divide="raise"):
        with pytest.raises(FloatingPointError):
            fb.max_slope([1, 2, 3], [0, 0, 1])
    with np.errstate(all="ignore"):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert math.isnan(fb.psi_cs([5, 5, 5, 5], [0.0, 1.0, 3.0, 4.0]))
