"""The forecasting road against skforecast and sktime on one seasonal series.

A 20,000-point series (trend, daily season of 24, noise) is forecast with look-back 24
and horizon 12 by lag windows, a mean imputer and Ridge. The peers get our fitted
coefficients (skforecast: newest lag first), so all forecasts must agree to 1e-9.

Our side runs twice: with `Ridge` itself, whose prediction the regressor computes as
scikit-learn's own product (bit for bit, without the per-call validation), and with a
Ridge subclass that overrides `predict`, so every step calls the estimator as any
other model would be called.

1. Row-wise prediction: `predict(X, prediction_type="rowwise")` of the windowed
   regressor over 2,000 origins (the forecast of 12 steps after every new row),
   against skforecast's `ForecasterRecursive.predict(steps=12, last_window=...)` per
   origin and sktime's recursive reduction updated to each origin. Goal: >= 5x.
2. Long windows: `TSPipeline.predict(forecast_window=120)` (10 rounds of the horizon)
   against sktime `predict(fh=1..120)` and skforecast `predict(steps=120)`. Goal: ahead
   of sktime, and our own time (everything but the calls of the pipeline's steps:
   window transform, imputer transform, estimator predict) under 20 %, measured with
   the subclass.

3. Monthly co2 (statsmodels' `co2`, weekly values averaged per month, gaps carried
   forward): the windowed regressor with a linear model, look-back 24, horizon 12,
   fitted up to each of three origins (the last three years), against the same
   one-step linear regression built in scikit-learn: lag windows of 24 (cells before
   the start NaN), `SimpleImputer`, `LinearRegression` trained on every row that has a
   next value, forecast recursively. Goal: our MAE within 1 % of its MAE at every
   origin. The same regression on whole windows only (no imputed cells) is shown
   beside them.

4. The long window of a day-ahead model: `TSPipeline.predict(forecast_window=240)` with
   look-back and horizon 24 (10 rounds), against skforecast's `predict(steps=240)` with
   the same coefficients, each side with Ridge and with the Ridge subclass; ours and the
   peer alternate, one BLAS thread, best (and median) of many runs. Goal: at least as
   fast as skforecast.

Peak memory is the tracemalloc peak of one run. Run:

    PYTHONPATH=build/dev/site python bench/forecasting_road.py [origins]
"""
import os
import sys
import time
import tracemalloc
import warnings

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.pipeline import Pipeline

from velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators import (
    VeloraWindowTransformedTargetRegressor)
from velora_ts_libs.sklearn.small_data_window_transformers import SmallDataWindowTransformer
from velora_ts_libs.utils.ts_pipeline import TSPipeline

N, TRAIN, LOOKBACK, H, LONG = 20_000, 18_000, 24, 12, 120
ORIGINS = int(sys.argv[1]) if len(sys.argv) > 1 else 2_000


def make_series():
    rng = np.random.default_rng(7)
    t = np.arange(N, dtype=float)
    return 0.002 * t + 3.0 * np.sin(2 * np.pi * t / 24) + np.cos(2 * np.pi * t / 168) + 0.4 * rng.normal(size=N)


class RidgeOwnPredict(Ridge):
    """Ridge with a predict of its own: the estimator is called at every step."""

    def predict(self, X):
        return super().predict(X)


def ours(y, estimator):
    model = VeloraWindowTransformedTargetRegressor(
        regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=LOOKBACK)),
                            ("imputer", SimpleImputer()), ("ridge", estimator)]),
        lookback_window=LOOKBACK, prediction_horizon=H)
    pipe = TSPipeline([("model", model)], target_columns=[0], feature_columns=[0], prediction_horizon=H)
    pipe.fit(y[:TRAIN].reshape(-1, 1))
    return pipe, model


def peers(y, ridge):
    from skforecast.recursive import ForecasterRecursive
    from sktime.forecasting.compose import make_reduction

    coef, intercept = ridge.coef_.ravel(), float(np.ravel(ridge.intercept_)[0])
    train = pd.Series(y[:TRAIN])
    skf = ForecasterRecursive(estimator=Ridge(alpha=1.0), lags=LOOKBACK)
    skf.fit(train)
    skf.estimator.coef_, skf.estimator.intercept_ = coef[::-1].copy(), intercept  # newest lag first
    skt = make_reduction(Ridge(alpha=1.0), window_length=LOOKBACK, strategy="recursive")
    skt.fit(train)
    skt.estimator_.coef_, skt.estimator_.intercept_ = coef.copy(), intercept  # oldest lag first
    return skf, skt


def timed(fn, repeats=1):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - start)
    return best, out


def peak_mib(fn):
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2 ** 20


class StepClock:
    """Time spent inside the calls of the fitted pipeline's steps."""

    def __init__(self, steps):
        self.seconds, self.calls = 0.0, 0
        for obj, name in [(steps[0][1], "transform"), (steps[1][1], "transform"), (steps[2][1], "predict")]:
            setattr(obj, name, self._wrap(getattr(obj, name)))

    def _wrap(self, fn):
        def timed_call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return fn(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self.calls += 1
        return timed_call


def table(rows, head):
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    line = "  ".join(h.ljust(w) for h, w in zip(head, widths))
    print(line + "\n" + "-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print()


def main():
    warnings.simplefilter("ignore")
    y = make_series()
    pipe, model = ours(y, Ridge(alpha=1.0))
    gpipe, gmodel = ours(y, RidgeOwnPredict(alpha=1.0))
    ridge = model.regressor_.steps[-1][1]
    assert np.array_equal(ridge.coef_, gmodel.regressor_.steps[-1][1].coef_)
    skf, skt = peers(y, ridge)
    new = y[TRAIN:TRAIN + ORIGINS].reshape(-1, 1)

    # ---- 1. row-wise prediction over the origins
    def rowwise(m):
        return m.predict(new, prediction_type="rowwise")[:, :, 0]

    t_ours, by_ours = timed(lambda: rowwise(model), repeats=5)
    t_gen, by_gen = timed(lambda: rowwise(gmodel), repeats=5)
    assert np.array_equal(by_ours, by_gen)

    def skforecast_rowwise():
        out = np.empty((ORIGINS, H))
        for i in range(ORIGINS):
            end = TRAIN + i + 1
            last = pd.Series(y[end - LOOKBACK:end], index=pd.RangeIndex(end - LOOKBACK, end))
            out[i] = skf.predict(steps=H, last_window=last).to_numpy()
        return out

    def sktime_rowwise():
        f = skt.clone()
        f.fit(pd.Series(y[:TRAIN]))
        f.estimator_.coef_, f.estimator_.intercept_ = skt.estimator_.coef_, skt.estimator_.intercept_
        fh = np.arange(1, H + 1)
        out = np.empty((ORIGINS, H))
        for i in range(ORIGINS):
            f.update(pd.Series(y[TRAIN + i:TRAIN + i + 1], index=pd.RangeIndex(TRAIN + i, TRAIN + i + 1)),
                     update_params=False)
            out[i] = f.predict(fh).to_numpy()
        return out

    t_skf, by_skf = timed(skforecast_rowwise)
    t_skt, by_skt = timed(sktime_rowwise)
    diffs = {}
    for name, other in [("skforecast", by_skf), ("sktime", by_skt)]:
        diffs[name] = np.max(np.abs(by_ours - other))
        assert diffs[name] < 1e-9, f"row-wise forecasts differ from {name} by {diffs[name]}"
    rows = [["velora rowwise, Ridge", f"{t_ours * 1e3:.1f}", "1.0",
             f"{peak_mib(lambda: rowwise(model)):.1f}", "-"],
            ["velora rowwise, Ridge subclass", f"{t_gen * 1e3:.1f}", f"{t_gen / t_ours:.1f}x",
             f"{peak_mib(lambda: rowwise(gmodel)):.1f}", "0"],
            ["skforecast predict(last_window)", f"{t_skf * 1e3:.1f}", f"{t_skf / t_ours:.0f}x",
             f"{peak_mib(skforecast_rowwise):.1f}", f"{diffs['skforecast']:.1e}"],
            ["sktime update+predict", f"{t_skt * 1e3:.1f}", f"{t_skt / t_ours:.0f}x", "-",
             f"{diffs['sktime']:.1e}"]]
    print(f"Row-wise prediction: {ORIGINS} origins x {H} steps, look-back {LOOKBACK}")
    table(rows, ["method", "ms", "time vs ours", "peak MiB", "max |diff|"])

    # ---- 2. long windows in rounds
    fh = np.arange(1, LONG + 1)
    t_pipe, long_ours = timed(lambda: pipe.predict(forecast_window=LONG), repeats=20)
    t_gpipe, long_gen = timed(lambda: gpipe.predict(forecast_window=LONG), repeats=20)
    assert np.array_equal(long_ours, long_gen)
    t_skt_long, long_skt = timed(lambda: skt.predict(fh).to_numpy(), repeats=5)
    t_skf_long, long_skf = timed(lambda: skf.predict(steps=LONG).to_numpy(), repeats=20)
    for name, other in [("sktime", long_skt), ("skforecast", long_skf)]:
        diffs[name] = np.max(np.abs(long_ours[:, 0] - other))
        assert diffs[name] < 1e-9, f"{LONG}-step forecasts differ from {name} by {diffs[name]}"
    clock = StepClock(gmodel.regressor_.steps)
    reps = 50
    start = time.perf_counter()
    for _ in range(reps):
        gpipe.predict(forecast_window=LONG)
    total = (time.perf_counter() - start) / reps
    steps = clock.seconds / reps
    own = 100 * (total - steps) / total
    rows = [["velora TSPipeline, Ridge", f"{t_pipe * 1e3:.2f}", "1.0",
             f"{peak_mib(lambda: pipe.predict(forecast_window=LONG)):.2f}", "-"],
            ["velora TSPipeline, Ridge subclass", f"{t_gpipe * 1e3:.2f}", f"{t_gpipe / t_pipe:.1f}x",
             f"{peak_mib(lambda: gpipe.predict(forecast_window=LONG)):.2f}", "0"],
            ["sktime predict(fh=1..120)", f"{t_skt_long * 1e3:.2f}", f"{t_skt_long / t_pipe:.1f}x",
             f"{peak_mib(lambda: skt.predict(fh)):.2f}", f"{diffs['sktime']:.1e}"],
            ["skforecast predict(steps=120)", f"{t_skf_long * 1e3:.2f}", f"{t_skf_long / t_pipe:.2f}x",
             f"{peak_mib(lambda: skf.predict(steps=LONG)):.2f}", f"{diffs['skforecast']:.1e}"]]
    print(f"Forecast window {LONG}, horizon {H} ({LONG // H} rounds)")
    table(rows, ["method", "ms", "time vs ours", "peak MiB", "max |diff|"])
    print(f"our own time with the subclass: {own:.1f} % of {total * 1e3:.2f} ms per forecast "
          f"({clock.calls // reps} step calls taking {steps * 1e3:.2f} ms)")
    ok_rowwise = min(t_skf, t_skt) / max(t_ours, t_gen) >= 5
    ok_long = max(t_pipe, t_gpipe) < t_skt_long and own < 20
    print(f"goals: rowwise >= 5x {'met' if ok_rowwise else 'MISSED'}; "
          f"ahead of sktime with own time < 20 % {'met' if ok_long else 'MISSED'}")


def co2_monthly():
    from statsmodels.datasets import co2
    return co2.load_pandas().data["co2"].resample("MS").mean().ffill().to_numpy()


def co2_case(lookback=24, h=12):
    from sklearn.linear_model import LinearRegression
    s = co2_monthly()

    def velora(train):
        model = VeloraWindowTransformedTargetRegressor(
            regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=lookback)),
                                ("imputer", SimpleImputer()), ("lr", LinearRegression())]),
            lookback_window=lookback, prediction_horizon=h)
        return model.fit(train.reshape(-1, 1), None).predict().ravel()

    def recursive(model, window, impute=None):
        window, out = list(window), []
        for _ in range(h):
            x = np.array(window[-lookback:])[None]
            p = float(model.predict(x if impute is None else impute.transform(x))[0])
            out.append(p)
            window.append(p)
        return np.array(out)

    def sklearn_same(train):
        lags = np.column_stack([pd.Series(train).shift(lookback - 1 - k).to_numpy() for k in range(lookback)])
        imputer = SimpleImputer().fit(lags)
        lr = LinearRegression().fit(imputer.transform(lags)[:-1], train[1:])
        return recursive(lr, train[-lookback:], imputer)

    def sklearn_whole(train):
        lags = np.lib.stride_tricks.sliding_window_view(train, lookback)[:-1]
        return recursive(LinearRegression().fit(lags, train[lookback:]), train[-lookback:])

    rows, ok = [], True
    for origin in (len(s) - 3 * h, len(s) - 2 * h, len(s) - h):
        train, truth = s[:origin], s[origin:origin + h]
        mae = [np.mean(np.abs(f(train) - truth)) for f in (velora, sklearn_same, sklearn_whole)]
        ok = ok and abs(mae[0] / mae[1] - 1) <= 0.01
        rows.append([str(origin), f"{mae[0]:.4f}", f"{mae[1]:.4f}", f"{mae[0] / mae[1]:.4f}", f"{mae[2]:.4f}"])
    print(f"Monthly co2 ({len(s)} months), look-back {lookback}, horizon {h}: MAE at three origins")
    table(rows, ["origin", "velora", "sklearn one-step", "ratio", "sklearn, whole windows only"])
    print(f"goal: within 1 % of scikit-learn's one-step regression at every origin {'met' if ok else 'MISSED'}")


def long_window_case(window=240, horizon=24, runs=300):
    from skforecast.recursive import ForecasterRecursive
    y = make_series()
    rows, diffs = [], {}
    for label, make in [("Ridge", lambda: Ridge(alpha=1.0)), ("Ridge subclass", lambda: RidgeOwnPredict(alpha=1.0))]:
        model = VeloraWindowTransformedTargetRegressor(
            regressor=Pipeline([("window", SmallDataWindowTransformer(lookback_window=horizon)),
                                ("imputer", SimpleImputer()), ("ridge", make())]),
            lookback_window=horizon, prediction_horizon=horizon)
        pipe = TSPipeline([("model", model)], target_columns=[0], feature_columns=[0],
                          prediction_horizon=horizon).fit(y[:TRAIN].reshape(-1, 1))
        ridge = model.regressor_.steps[-1][1]
        skf = ForecasterRecursive(estimator=make(), lags=horizon)
        skf.fit(pd.Series(y[:TRAIN]))
        skf.estimator.coef_ = ridge.coef_.ravel()[::-1].copy()  # newest lag first
        skf.estimator.intercept_ = float(np.ravel(ridge.intercept_)[0])
        diffs[label] = np.max(np.abs(pipe.predict(forecast_window=window)[:, 0] - skf.predict(steps=window).to_numpy()))
        assert diffs[label] < 1e-9, f"{window}-step forecasts differ from skforecast by {diffs[label]}"
        ours, theirs = [], []
        n = runs if label == "Ridge" else runs // 10
        for _ in range(n):  # alternate, so load changes hit both sides alike
            ours.append(timed(lambda: pipe.predict(forecast_window=window))[0])
            theirs.append(timed(lambda: skf.predict(steps=window))[0])
        ours, theirs = np.array(ours) * 1e3, np.array(theirs) * 1e3
        rows.append([label, f"{ours.min():.2f}", f"{np.median(ours):.2f}", f"{theirs.min():.2f}",
                     f"{np.median(theirs):.2f}", f"{ours.min() / theirs.min():.2f}", f"{diffs[label]:.1e}"])
    print(f"Forecast window {window}, look-back and horizon {horizon} ({window // horizon} rounds), "
          f"best and median of alternating runs")
    table(rows, ["estimator", "ours best ms", "ours median", "skforecast best ms", "skforecast median",
                 "ours / skforecast", "max |diff|"])


if __name__ == "__main__":
    main()
    co2_case()
    long_window_case()
