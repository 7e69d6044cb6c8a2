"""Forecasting engine against the libraries users reach for today.

Fit + forecast time and sMAPE on a held-out tail, for the series bundled with statsmodels
and synthetic seasonal series of 1,000 to 100,000 points:
  - Holt-Winters (ours, additive, fitted weights) vs statsmodels ExponentialSmoothing and
    statsforecast AutoETS;
  - ARIMA (ours, order search) vs statsmodels ARIMA(1,1,1) and statsforecast AutoARIMA;
  - BATS (ours) vs tbats BATS;
  - the running median vs scipy.ndimage.median_filter.
statsforecast and tbats run in another interpreter (--other-python, e.g. a throwaway venv)
when given; they are reported as missing otherwise.

Run: PYTHONPATH=build/dev/site python bench/engine_forecasting.py [--other-python PATH] [--quick]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore")


def smape(y, f):
    y, f = np.asarray(y, float), np.asarray(f, float)
    d = np.abs(y) + np.abs(f)
    d[d == 0] = 1.0
    return float(100.0 * np.mean(2.0 * np.abs(y - f) / d))


def datasets(quick):
    import statsmodels.api as sm

    out = []
    co2 = sm.datasets.co2.load_pandas().data["co2"].interpolate().bfill().to_numpy()
    out.append(("co2", co2, 52, 52))
    out.append(("sunspots", sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(), 11, 11))
    out.append(("nile", sm.datasets.nile.load_pandas().data["volume"].to_numpy().astype(float), 1, 10))
    el = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy().ravel()
    out.append(("elnino", el, 12, 12))
    macro = sm.datasets.macrodata.load_pandas().data
    for col in ("realgdp", "cpi", "unemp", "infl"):
        out.append((f"macro.{col}", macro[col].to_numpy(), 4, 8))
    rng = np.random.default_rng(0)
    for n in ([1000, 10000] if quick else [1000, 10000, 100000]):
        t = np.arange(n)
        y = 100 + 0.01 * t + 10 * np.sin(2 * np.pi * t / 24) + 4 * np.cos(2 * np.pi * t / 12) + rng.normal(0, 1, n)
        out.append((f"synthetic{n}", y, 24, 48))
    return out


# ---- ours --------------------------------------------------------------------

def ours(kind, y_train, m, h):
    from velora_ts_libs.deps.qivo import forecasters as fc

    n = len(y_train)
    if kind == "hw":
        model = (fc.hws(samples_per_season=m, initial_training_seasons=n // m, algorithm_type="additive")
                 if m > 1 else fc.hws(is_season_length=False, number_of_samples=n, algorithm_type="additive"))
    elif kind == "arima":
        model = fc.arima(min_training_data=n)
    elif kind == "bats":
        model = fc.bats(training_sample_size=n, box_cox_transform=bool(np.all(y_train > 0)))
    else:
        model = fc.auto(min_training_data=n)
    model.update_model(list(range(n)), list(y_train))
    return [model.forecast_at(n - 1 + k) for k in range(1, h + 1)]


# ---- statsmodels -------------------------------------------------------------

def statsmodels_fc(kind, y_train, m, h):
    if kind == "hw":
        from statsmodels.tsa.holtwinters import ExponentialSmoothing

        seasonal = "add" if m > 1 and len(y_train) >= 2 * m else None
        res = ExponentialSmoothing(y_train, trend="add", seasonal=seasonal,
                                   seasonal_periods=m if seasonal else None).fit()
        return res.forecast(h)
    from statsmodels.tsa.arima.model import ARIMA

    return ARIMA(y_train, order=(1, 1, 1)).fit().forecast(h)


OTHER = textwrap.dedent(
    """
    import json, sys, time, warnings
    import numpy as np
    warnings.filterwarnings("ignore")
    y = np.load(sys.argv[1]); m = int(sys.argv[2]); h = int(sys.argv[3]); kind = sys.argv[4]
    if kind in ("hw", "arima"):
        from statsforecast.models import AutoETS, AutoARIMA
        make = (lambda: AutoETS(season_length=max(m, 1))) if kind == "hw" else (lambda: AutoARIMA(season_length=max(m, 1)))
        make().forecast(y=y[: min(len(y), 3 * max(m, 1) + 20)].astype(float), h=h)  # numba compilation, not timed
        t0 = time.perf_counter()
        f = make().forecast(y=y.astype(float), h=h)["mean"]
    else:
        from tbats import BATS
        t0 = time.perf_counter()
        est = BATS(seasonal_periods=[m] if m > 1 else None, use_arma_errors=True, n_jobs=1)
        f = est.fit(y).forecast(steps=h)
    print(json.dumps({"time": time.perf_counter() - t0, "f": [float(v) for v in f]}))
    """
)


def other_fc(python, kind, y_train, m, h, timeout):
    if not python:
        return None
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "y.npy")
        np.save(p, y_train)
        try:
            r = subprocess.run([python, "-c", OTHER, p, str(m), str(h), kind], capture_output=True, text=True,
                               timeout=timeout)
        except subprocess.TimeoutExpired:
            return {"time": float("inf"), "f": None}
        if r.returncode != 0:
            return {"time": float("nan"), "f": None, "error": r.stderr.strip().splitlines()[-1:]}
        return json.loads(r.stdout.strip().splitlines()[-1])


def timed(fn, *a):
    t0 = time.perf_counter()
    f = fn(*a)
    return time.perf_counter() - t0, f


def fmt(v, spec=".3f"):
    if v is None:
        return "-"
    if isinstance(v, float) and not np.isfinite(v):
        return "timeout" if v == float("inf") else "error"
    return format(v, spec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--other-python", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--timeout", type=float, default=300)
    args = ap.parse_args()
    big_sm = 20000  # statsmodels ARIMA beyond this takes minutes
    rows = []
    for name, y, m, h in datasets(args.quick):
        y = np.asarray(y, float)
        train, test = y[:-h], y[-h:]
        for kind in ("hw", "arima", "bats", "auto"):
            t_o, f_o = timed(ours, kind, train, m, h)
            row = {"series": name, "n": len(y), "model": kind, "ours_t": t_o, "ours_smape": smape(test, f_o)}
            if kind in ("hw", "arima") and not (kind == "arima" and len(train) > big_sm):
                t_s, f_s = timed(statsmodels_fc, kind, train, m, h)
                row.update(sm_t=t_s, sm_smape=smape(test, f_s))
            if kind != "auto" and args.other_python:
                r = other_fc(args.other_python, kind, train, m, h, args.timeout)
                row.update(other_t=r["time"], other_smape=smape(test, r["f"]) if r.get("f") else None)
            rows.append(row)
            print(json.dumps(row), file=sys.stderr, flush=True)
    print(f"{'series':16} {'n':>7} {'model':6} {'ours s':>8} {'sm s':>8} {'other s':>8} "
          f"{'sm/ours':>8} {'oth/ours':>8} {'sMAPE ours':>10} {'sm':>7} {'other':>7}")
    for r in rows:
        sm_ratio = r["sm_t"] / r["ours_t"] if "sm_t" in r else None
        ot = r.get("other_t")
        o_ratio = ot / r["ours_t"] if ot is not None and np.isfinite(ot) else None
        print(f"{r['series']:16} {r['n']:7d} {r['model']:6} {fmt(r['ours_t']):>8} {fmt(r.get('sm_t')):>8} "
              f"{fmt(ot):>8} {fmt(sm_ratio, '.1f'):>8} {fmt(o_ratio, '.1f'):>8} {fmt(r['ours_smape'], '.2f'):>10} "
              f"{fmt(r.get('sm_smape'), '.2f'):>7} {fmt(r.get('other_smape'), '.2f'):>7}")
    # running median
    import scipy.ndimage

    from velora_ts_libs.qarn.estimators.time_series.models import period_detection as pdm

    x = np.random.default_rng(1).normal(size=1_000_000)
    for w in (11, 101, 1001):
        t0 = time.perf_counter()
        a = pdm.median_filter(x, w)
        t1 = time.perf_counter()
        b = scipy.ndimage.median_filter(x, size=w, mode="nearest")
        t2 = time.perf_counter()
        h = w // 2
        assert np.array_equal(a[h:-h], b[h:-h])
        print(f"running median n=1e6 window={w}: ours {t1 - t0:.3f}s scipy.ndimage {t2 - t1:.3f}s "
              f"ratio {(t2 - t1) / (t1 - t0):.1f}x")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
