"""Statistical forecaster against statsmodels, column by column.

Fits 20 target columns of 2,000 rows and forecasts 24 steps with each algorithm of
PelMoraForecaster, then fits the corresponding statsmodels model on every column
separately and forecasts the same 24 steps. Prints the wall time of both, their
ratio, the adjusted sMAPE of both forecasts against the held-out rows, and the
peak of traced (Python and numpy) allocations with --memory.

    PYTHONPATH=build/dev/site python bench/forecaster_statsmodels.py [--rows 2000] [--cols 20] [--memory]
"""
import argparse
import warnings

import numpy as np
from statsmodels.tsa.arima.model import ARIMA
from statsmodels.tsa.holtwinters import ExponentialSmoothing
from statsmodels.tsa.statespace.sarimax import SARIMAX

from _timing import timed
from velora_ts_libs.pelmora.pelmora_forecasters import PelMoraForecaster

HORIZON = 24
PERIOD = 24


def smape(truth, forecast):
    t, p = np.ravel(truth), np.ravel(forecast)
    d = np.abs(t) + np.abs(p)
    d[d < 1e-12] = 1.0
    return 100 * np.nanmean(2 * np.abs(t - p) / d)


def make_data(rows, cols, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows + HORIZON)
    exog = rng.normal(0, 1, rows + HORIZON)
    targets = []
    for c in range(cols):
        level = 50 + 5 * c
        season = (5 + c % 4) * np.sin(2 * np.pi * (t + c) / PERIOD)
        targets.append(level + season + 0.01 * t + 2 * exog + rng.normal(0, 0.5, t.size))
    return np.column_stack(targets), exog


def ours(algorithm, data, exog, rows, **kw):
    cols = data.shape[1]
    if algorithm == "arimax":
        table = np.column_stack([data[:rows], exog[:rows]])
        f = PelMoraForecaster(algorithm="arimax", feature_column_indices=list(range(cols + 1)),
                              target_column_indices=list(range(cols)), log_transformed=False,
                              prediction_horizon=HORIZON)
        f.fit(table)
        return f.predict(supporting_features=exog[rows:, None])
    f = PelMoraForecaster(algorithm=algorithm, log_transformed=False, prediction_horizon=HORIZON, **kw)
    f.fit(data[:rows])
    return f.predict()


def theirs(kind, data, exog, rows):
    out = []
    for c in range(data.shape[1]):
        y = data[:rows, c]
        if kind == "hw_add":
            fc = ExponentialSmoothing(y, trend="add", seasonal="add", seasonal_periods=PERIOD).fit().forecast(HORIZON)
        elif kind == "hw_mul":
            fc = ExponentialSmoothing(y, trend="add", seasonal="mul", seasonal_periods=PERIOD).fit().forecast(HORIZON)
        elif kind == "hw_boxcox":
            fc = ExponentialSmoothing(y, trend="add", seasonal="add", seasonal_periods=PERIOD,
                                      use_boxcox=True).fit().forecast(HORIZON)
        elif kind == "arima":
            fc = ARIMA(y, order=(2, 1, 2)).fit().forecast(HORIZON)
        elif kind == "sarimax":
            fc = SARIMAX(y, exog=exog[:rows], order=(1, 0, 1), trend="c").fit(disp=False).forecast(
                HORIZON, exog=exog[rows:])
        out.append(np.asarray(fc))
    return np.column_stack(out)


CASES = [
    ("hw additive", "hw", dict(algorithm_type="additive", min_training_data=0.99), "hw_add",
     "ExponentialSmoothing add/add, period 24"),
    ("hw multiplicative", "hw", dict(algorithm_type="multiplicative"), "hw_mul",
     "ExponentialSmoothing add/mul, period 24"),
    ("arima", "arima", {}, "arima", "ARIMA(2,1,2)"),
    ("bats", "bats", {}, "hw_boxcox", "ExponentialSmoothing add/add Box-Cox, period 24"),
    ("autoforecaster", "autoforecaster", {}, "hw_add", "ExponentialSmoothing add/add, period 24"),
    ("arimax", "arimax", {}, "sarimax", "SARIMAX(1,0,1)+const with exog"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--cols", type=int, default=20)
    parser.add_argument("--memory", action="store_true", help="also trace peak allocations (slow)")
    args = parser.parse_args()
    data, exog = make_data(args.rows, args.cols)
    truth = data[args.rows:]
    warnings.simplefilter("ignore")
    print(f"{args.cols} targets x {args.rows} rows, {HORIZON}-step forecast")
    header = (f"{'algorithm':<18} {'ours s':>8} {'sm s':>8} {'sm/ours':>8} {'ours sMAPE':>10} {'sm sMAPE':>9} "
              f"{'ours MiB':>8} {'sm MiB':>7}  statsmodels model")
    print(header)
    for label, algorithm, kw, kind, sm_name in CASES:
        t_ours, mine, m_ours = timed(lambda: ours(algorithm, data, exog, args.rows, **kw), 1, args.memory)
        t_sm, ref, m_sm = timed(lambda: theirs(kind, data, exog, args.rows), 1, args.memory)
        assert mine.shape == ref.shape == truth.shape
        print(f"{label:<18} {t_ours:8.3f} {t_sm:8.3f} {t_sm / t_ours:8.1f} {smape(truth, mine):10.2f} "
              f"{smape(truth, ref):9.2f} {m_ours:8.1f} {m_sm:7.1f}  {sm_name}")


if __name__ == "__main__":
    main()
