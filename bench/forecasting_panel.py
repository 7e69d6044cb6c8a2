"""Forecast accuracy and speed of the statistical forecaster against statsforecast, on a panel.

Each series is cut into a training part and its last h points (h = 12 and 24). Our
PelMoraForecaster (algorithms hw, arima, bats, autoforecaster, each on the native engine)
and statsforecast's AutoETS, AutoARIMA and AutoTBATS forecast the held-out points from the
training part; the table gives the adjusted sMAPE of each and the fit + forecast time.

Goals, as ratios:
  - per model, the geometric mean over the cases of sMAPE(ours) / sMAPE(peer), with the pairs
    hw / AutoETS, arima / AutoARIMA, bats / AutoTBATS: at most 1.0;
  - autoforecaster against the best of the three peers on each case: at most 1.05;
  - fit + forecast at least 10x faster than each peer (ratio of the summed times).

The panel: statsmodels data sets (monthly and weekly CO2, El Nino, electrical equipment,
sunspots, Nile, six quarterly US macro series, Danish money demand, German interest), the
airline passenger series that statsforecast ships, and synthetic series with one and two
seasons. `--extra` runs another set of series kept out of the development of the members;
`--fresh` a third, looked at only once the automatic model's design was fixed.

Hints a user would give: the season length of the series (`samples_per_season` for hw; the
peers get `season_length`), and for hw the seasonal form (multiplicative where the season
grows with the level). ARIMA, BATS and the automatic choice find the season themselves.
Both sides model the same values: the forecaster runs with `log_transform=False` (its default
models ln(2 + y)); `--log-scale` runs it with its default instead, the peers unchanged.

Run (statsforecast lives in the benchmark venv):
    PYTHONPATH=build/dev/site /work/bench-venv/bin/python bench/forecasting_panel.py [--extra | --fresh]
        [--horizons 12 24] [--cache /tmp/peers.json] [--only NAME ...]
"""
import argparse
import json
import math
import os
import resource
import sys
import time
import warnings

import numpy as np

warnings.filterwarnings("ignore")

OURS = ("hw", "arima", "bats", "autoforecaster")
PEER_OF = {"hw": "AutoETS", "arima": "AutoARIMA", "bats": "AutoTBATS"}
PEERS = ("AutoETS", "AutoARIMA", "AutoTBATS")


def smape(y, f):
    y, f = np.ravel(np.asarray(y, float)), np.ravel(np.asarray(f, float))
    d = np.abs(y) + np.abs(f)
    d[d < 1e-12] = 1.0
    return float(100.0 * np.nanmean(2.0 * np.abs(y - f) / d))


# ---- series --------------------------------------------------------------------------------

def _sm():
    import statsmodels.api as sm

    return sm


def panel():
    """(name, values, seasons, hw seasonal form) of the panel."""
    sm = _sm()
    from statsforecast.utils import AirPassengers
    from statsmodels.datasets import elec_equip

    out = [("airline", np.asarray(AirPassengers, float), [12], "multiplicative")]
    co2 = sm.datasets.co2.load_pandas().data["co2"]
    out.append(("co2.monthly", co2.resample("MS").mean().interpolate().to_numpy(), [12], "additive"))
    out.append(("co2.weekly", co2.interpolate().bfill().to_numpy(), [52], "additive"))
    el = sm.datasets.elnino.load_pandas().data.drop(columns="YEAR").to_numpy().ravel()
    out.append(("elnino", el, [12], "additive"))
    out.append(("elec_equip", elec_equip.load().data.iloc[:, 0].to_numpy(float), [12], "multiplicative"))
    out.append(("sunspots", sm.datasets.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float), [11], "additive"))
    out.append(("nile", sm.datasets.nile.load_pandas().data["volume"].to_numpy(float), [1], "additive"))
    macro = sm.datasets.macrodata.load_pandas().data
    for col in ("realgdp", "cpi", "unemp", "infl", "m1", "tbilrate"):
        out.append((f"macro.{col}", macro[col].to_numpy(float), [4], "additive"))
    out.append(("danish.lrm", sm.datasets.danish_data.load_pandas().data["lrm"].to_numpy(float), [4], "additive"))
    out.append(("interest.R", sm.datasets.interest_inflation.load_pandas().data["R"].to_numpy(float), [4],
                "additive"))
    rng = np.random.default_rng(0)
    t = np.arange(1000)
    y = 100 + 0.01 * t + 10 * np.sin(2 * np.pi * t / 24) + 4 * np.cos(2 * np.pi * t / 12) + rng.normal(0, 1, t.size)
    out.append(("synthetic.24", y, [24], "additive"))
    t = np.arange(24 * 7 * 8)
    y = (50 + 0.005 * t + 6 * np.sin(2 * np.pi * t / 24) + np.where((t // 24) % 7 >= 5, -5.0, 0.0)
         + 2 * np.sin(2 * np.pi * t / 168) + rng.normal(0, 0.8, t.size))
    out.append(("synthetic.24x168", y, [24, 168], "additive"))
    return out


def extra():
    """Series kept out of every development decision: the check against tuning to the panel."""
    sm = _sm()
    macro = sm.datasets.macrodata.load_pandas().data
    out = [(f"macro.{c}", macro[c].to_numpy(float), [4], "additive")
           for c in ("realcons", "realinv", "realgovt", "realdpi", "pop")]
    dan = sm.datasets.danish_data.load_pandas().data
    out += [(f"danish.{c}", dan[c].to_numpy(float), [4], "additive") for c in ("lry", "ibo")]
    out.append(("interest.Dp", sm.datasets.interest_inflation.load_pandas().data["Dp"].to_numpy(float), [4],
                "additive"))
    rng = np.random.default_rng(11)
    t = np.arange(240)
    y = (200 + 1.5 * t) * (1 + 0.15 * np.sin(2 * np.pi * t / 12) + 0.05 * np.cos(4 * np.pi * t / 12))
    out.append(("synthetic.mult12", y * np.exp(rng.normal(0, 0.02, t.size)), [12], "multiplicative"))
    t = np.arange(700)
    e = np.zeros(t.size)
    for i in range(2, t.size):
        e[i] = 0.6 * e[i - 1] - 0.2 * e[i - 2] + rng.normal(0, 1)
    out.append(("synthetic.7ar", 30 + 3 * np.sin(2 * np.pi * t / 7) + e, [7], "additive"))
    walk = np.cumsum(rng.normal(0.05, 1, 600))
    out.append(("synthetic.walk", 100 + walk, [1], "additive"))
    t = np.arange(48 * 30)
    y = (20 + 5 * np.sin(2 * np.pi * t / 48) + 2 * np.sin(2 * np.pi * t / 336) + 0.002 * t
         + rng.normal(0, 0.7, t.size))
    out.append(("synthetic.48x336", y, [48, 336], "additive"))
    return out


def fresh():
    """A third set, looked at only after the automatic model's design was fixed: the series that
    sktime ships, yearly fertility rates of a fixed sample of countries, and synthetic series
    with new seeds."""
    import pandas as pd
    import sktime.datasets as skd

    sm = _sm()
    out = [("lynx", skd.load_lynx().to_numpy(float), [1], "additive"),
           ("shampoo", skd.load_shampoo_sales().to_numpy(float), [12], "additive"),
           ("pbs", skd.load_PBS_dataset().to_numpy(float), [12], "additive"),
           ("solar", skd.load_solar().to_numpy(float), [48], "additive")]
    y, X = skd.load_uschange()
    out.append(("uschange.consumption", y.to_numpy(float), [4], "additive"))
    out += [(f"uschange.{c.lower()}", X[c].to_numpy(float), [4], "additive") for c in X.columns]
    path = os.path.join(os.path.dirname(skd.__file__), "data", "seatbelts", "seatbelts.csv")
    out.append(("seatbelts.ksi", pd.read_csv(path)["KSI"].to_numpy(float), [12], "additive"))
    fe = sm.datasets.fertility.load_pandas().data
    years = [str(v) for v in range(1960, 2012)]
    full = fe[fe[years].notna().all(axis=1)]
    for _, row in full.iloc[::25].iterrows():
        out.append((f"fertility.{row['Country Code']}", row[years].to_numpy(float), [1], "additive"))
    rng = np.random.default_rng(2027)
    t = np.arange(180)
    trend = np.cumsum(0.9 ** (t / 12.0))
    out.append(("synthetic.damped12", 50 + trend + 4 * np.sin(2 * np.pi * t / 12) + rng.normal(0, 1, t.size),
                [12], "additive"))
    e = np.zeros(160)
    for i in range(4, e.size):
        e[i] = 0.5 * e[i - 4] + rng.normal(0, 1)
    out.append(("synthetic.sar4", 20 + e, [4], "additive"))
    t = np.arange(420)
    y = 80 + np.where(t >= 300, 12.0, 0.0) + 5 * np.sin(2 * np.pi * t / 7) + rng.normal(0, 1.5, t.size)
    out.append(("synthetic.shift7", y, [7], "additive"))
    return out


# ---- ours ----------------------------------------------------------------------------------

LOG_SCALE = False


def ours(algorithm, y_train, seasons, hw_type, h):
    from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster

    kw = {} if LOG_SCALE else {"log_transform": False}
    if algorithm == "hw":
        kw["algorithm_type"] = hw_type
        if seasons[0] > 1:
            kw["samples_per_season"] = seasons[0]
        else:
            kw["min_training_data"] = 0.99
    f = PelMoraForecaster(algorithm=algorithm, prediction_horizon=h, **kw)
    f.fit(y_train[:, None])
    return f.predict()[:, 0]


def peer(name, y_train, seasons, h):
    from statsforecast.models import AutoARIMA, AutoETS, AutoTBATS

    m = seasons[0]
    if name == "AutoETS":
        model = AutoETS(season_length=m)
    elif name == "AutoARIMA":
        model = AutoARIMA(season_length=m)
    else:
        model = AutoTBATS(season_length=seasons if len(seasons) > 1 else m)
    return model.forecast(y=y_train.astype(float), h=h)["mean"]


def timed(fn, *a):
    t0 = time.perf_counter()
    try:
        f = fn(*a)
    except Exception as e:  # a failure counts as a missing forecast
        print(f"  {fn.__name__}{a[:1]}: {type(e).__name__}: {e}", file=sys.stderr)
        return time.perf_counter() - t0, None
    return time.perf_counter() - t0, np.asarray(f, float)


# ---- report --------------------------------------------------------------------------------

def gmean(v):
    v = [x for x in v if x is not None and np.isfinite(x) and x > 0]
    return math.exp(sum(math.log(x) for x in v) / len(v)) if v else float("nan")


def ratio(a, b):
    if a is None or b is None:
        return None
    eps = 1e-3  # sMAPE points: two exact forecasts tie
    return (a + eps) / (b + eps)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--extra", action="store_true", help="the held-out series instead of the panel")
    ap.add_argument("--fresh", action="store_true", help="the third set instead of the panel")
    ap.add_argument("--horizons", type=int, nargs="+", default=[12, 24])
    ap.add_argument("--cache", default=None, help="JSON file keeping the peers' results between runs")
    ap.add_argument("--only", nargs="*", default=None, help="series names to run")
    ap.add_argument("--no-peers", action="store_true", help="ours only (with --cache: peers from the cache)")
    ap.add_argument("--log-scale", action="store_true", help="the forecaster's default log scale")
    args = ap.parse_args()
    global LOG_SCALE
    LOG_SCALE = args.log_scale

    cache = {}
    if args.cache and os.path.exists(args.cache):
        with open(args.cache) as fh:
            cache = json.load(fh)
    series = extra() if args.extra else fresh() if args.fresh else panel()
    if args.only:
        series = [s for s in series if s[0] in args.only]
    # warm-up: imports and first calls are not timed
    warm = 10 + np.sin(2 * np.pi * np.arange(200.0) / 12) + 0.01 * np.arange(200.0)
    for a in OURS:
        timed(ours, a, warm, [12], "additive", 12)
    if not args.no_peers:
        for p in PEERS:
            timed(peer, p, warm, [12], 12)
    rows = []
    for name, y, seasons, hw_type in series:
        y = np.asarray(y, float)
        for h in args.horizons:
            if len(y) - h < max(2 * seasons[0], 16):
                continue
            train, test = y[:-h], y[-h:]
            row = {"series": name, "n": len(train), "h": h}
            for a in OURS:
                t, f = timed(ours, a, train, seasons, hw_type, h)
                row[a] = {"t": t, "smape": smape(test, f) if f is not None else None}
            for p in PEERS:
                key = f"{name}|{h}|{p}"
                if key not in cache and not args.no_peers:
                    t, f = timed(peer, p, train, seasons, h)
                    cache[key] = {"t": t, "smape": smape(test, f) if f is not None else None}
                row[p] = cache.get(key, {"t": None, "smape": None})
            rows.append(row)
            print(json.dumps(row), file=sys.stderr, flush=True)
            if args.cache:
                with open(args.cache, "w") as fh:
                    json.dump(cache, fh)

    def best_peer(r):
        v = [r[p]["smape"] for p in PEERS if r[p]["smape"] is not None]
        return min(v) if v else None

    hdr = (f"{'series':18} {'n':>5} {'h':>3} | {'hw':>6} {'ETS':>6} | {'arima':>6} {'ARIMA':>6} | "
           f"{'bats':>6} {'TBATS':>6} | {'auto':>6} {'best':>6}")
    print(hdr)
    print("-" * len(hdr))
    fmt = lambda v: "   -  " if v is None else f"{v:6.2f}"
    for r in rows:
        print(f"{r['series']:18} {r['n']:5d} {r['h']:3d} | {fmt(r['hw']['smape'])} {fmt(r['AutoETS']['smape'])} | "
              f"{fmt(r['arima']['smape'])} {fmt(r['AutoARIMA']['smape'])} | {fmt(r['bats']['smape'])} "
              f"{fmt(r['AutoTBATS']['smape'])} | {fmt(r['autoforecaster']['smape'])} {fmt(best_peer(r))}")
    print()
    print(f"{'model':16} {'peer':10} {'gmean sMAPE ratio':>18} {'worse/cases':>12} {'worst':>7} "
          f"{'speed-up':>9} {'ours s':>8} {'peer s':>8}")
    pairs = [(a, PEER_OF[a]) for a in ("hw", "arima", "bats")] + [("autoforecaster", "best peer")]
    for a, p in pairs:
        rs, to, tp = [], 0.0, 0.0
        for r in rows:
            ref = best_peer(r) if p == "best peer" else r[p]["smape"]
            v = ratio(r[a]["smape"], ref)
            if v is not None:
                rs.append(v)
            to += r[a]["t"]
            peers_t = [r[q]["t"] for q in (PEERS if p == "best peer" else (p,)) if r[q]["t"] is not None]
            # the automatic choice is timed against the fastest peer
            tp += min(peers_t) if peers_t else 0.0
        worse = sum(v > 1.0 for v in rs)
        print(f"{a:16} {p:10} {gmean(rs):18.3f} {worse:>5d}/{len(rs):<6d} {max(rs) if rs else float('nan'):7.2f} "
              f"{(tp / to if to else float('nan')):9.1f} {to:8.3f} {tp:8.3f}")
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MB")


if __name__ == "__main__":
    main()
