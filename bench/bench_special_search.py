"""Side-by-side timings of the specialised searches.

Failure-pattern search: FailurePatternAnalysisPipeline on 50 assets x 1,000 sensor rows (readings every
6 hours, three sensors, one to three failures per asset), SimpleSummaryStats features, three
scikit-learn model builders and asset folds, against what a user would write with pandas: the same
keys, labels and rolling features built with pandas (groupby-rolling and merge_asof), then
cross_val_score of the three models on GroupKFold folds.  The scores must be equal.

Prediction search: TimeSeriesPredictionPipeline over get_fast_ML_forecaster_dag() (30 paths: five
window steps x six regressors) on 5,000 points with look-back 24, against scikit-learn's GridSearchCV
over the same six regressors on lag matrices precomputed with numpy for every window step, with the same
chronological split (80 % / 20 %) and the mean absolute error of the forecasts in the series' units.
The best path must be the same.

Run:  PYTHONPATH=build/dev/site python bench/bench_special_search.py [--quick] [--only fpa|prediction]
"""
import argparse
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("PYTHONWARNINGS", "ignore")  # also in the worker processes: convergence notes of the MLP

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import GroupKFold, cross_val_score
from sklearn.tree import DecisionTreeClassifier

from _timing import timed

FMT = "%Y-%m-%d %H:%M:%S"


# ---- failure-pattern search ---------------------------------------------------------------------

def failure_tables(n_assets, n_rows, seed=0):
    rng = np.random.default_rng(seed)
    sensor, failures = [], []
    for a in range(n_assets):
        times = pd.date_range("2020-01-01", periods=n_rows, freq="6h") + pd.Timedelta(minutes=7 * a)
        values = rng.normal(size=(n_rows, 3)).cumsum(axis=0) * 0.1 + rng.normal(size=(n_rows, 3))
        for _ in range(rng.integers(1, 4)):
            fail = times[rng.integers(n_rows // 10, n_rows)]
            near = (times > fail - pd.Timedelta("4D")) & (times <= fail)
            values[near, 0] += 2.0
            values[near, 2] -= 1.0
            failures.append((f"asset{a:02d}", fail.strftime(FMT), rng.choice(["bearing", "seal"])))
        frame = pd.DataFrame(values, columns=["x1", "x2", "x3"])
        frame.insert(0, "stamp", times.strftime(FMT))
        frame.insert(0, "unit", f"asset{a:02d}")
        sensor.append(frame)
    return pd.concat(sensor, ignore_index=True), pd.DataFrame(failures, columns=["unit", "ftime", "fault"])


def models():
    return [("logistic", LogisticRegression(max_iter=1000)),
            ("tree", DecisionTreeClassifier(random_state=0)),
            ("forest", RandomForestClassifier(n_estimators=50, random_state=0))]


def fpa_search(sensor, failures):
    from velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction import (
        SimpleSummaryStats)
    from velora_ts_libs.deps.qarn.pipeline.failure_pattern_analysis import FailurePatternAnalysisPipeline
    p = FailurePatternAnalysisPipeline("unit", ["x1", "x2", "x3"], "fault", "stamp", "ftime", "4D", FMT, FMT, "1D")
    p.set_stages([[("summary", SimpleSummaryStats(rolling_window_size="2D"))]], models())
    p.set_cross_validation("asset", 5)
    p.execute(sensor, failures)
    return list(map(float, p.best_scores))


def fpa_table(sensor, failures):
    """The pipeline's preparation and one feature-engineered table (what execute builds per path)."""
    from velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction import (
        SimpleSummaryStats)
    from velora_ts_libs.deps.qarn.pipeline.failure_pattern_analysis import FailurePatternAnalysisPipeline
    p = FailurePatternAnalysisPipeline("unit", ["x1", "x2", "x3"], "fault", "stamp", "ftime", "4D", FMT, FMT, "1D")
    p.set_stages([[("summary", SimpleSummaryStats(rolling_window_size="2D"))]], models())
    s, f = p._preprocess_sensor_table(sensor), p._preprocess_failure_table(failures)
    labels = p._prepare_failure_prediction_table(f, p._prepare_base_prediction_table(s))
    return p._get_X_y(p._specialdatatransforms(p.paths[0][0][1], s, labels)[0])


def pandas_table(sensor, failures):
    """What a user writes with pandas for the same table."""
    s = sensor.drop_duplicates(["unit", "stamp"]).assign(stamp=lambda d: pd.to_datetime(d["stamp"], format=FMT))
    f = failures.drop_duplicates(["unit", "ftime"]).assign(ftime=lambda d: pd.to_datetime(d["ftime"], format=FMT))
    f = f.dropna()
    keys = pd.DataFrame({"asset_id": s["unit"].to_numpy(), "datetime": s["stamp"].dt.floor("1D").to_numpy()})
    keys = keys.drop_duplicates().sort_values(["asset_id", "datetime"], ignore_index=True)
    # label: the type of the next failure in (t, t + 4D]
    nxt = pd.merge_asof(keys.sort_values("datetime"), f.sort_values("ftime"), left_on="datetime", right_on="ftime",
                        left_by="asset_id", right_by="unit", direction="forward", allow_exact_matches=False,
                        tolerance=pd.Timedelta("4D"))
    labels = nxt[["asset_id", "datetime"]].assign(target_label=nxt["fault"].fillna("0"))
    # rolling statistics per asset, taken at the last reading at or before each key
    cols = ["x1", "x2", "x3"]
    stats = s.sort_values(["unit", "stamp"]).groupby("unit").rolling("2D", on="stamp")[cols]
    stats = stats.agg(["mean", "std", "min", "max"])
    stats.columns = [f"{c}_{k}" for c, k in stats.columns]
    stats = stats.reset_index()
    feats = pd.merge_asof(keys.sort_values("datetime"), stats.sort_values("stamp"), left_on="datetime",
                          right_on="stamp", left_by="asset_id", right_by="unit").drop(columns=["unit", "stamp"])
    table = labels.merge(feats, on=["asset_id", "datetime"]).sort_values(["asset_id", "datetime"])
    table = table.replace([np.inf, -np.inf], np.nan).dropna()
    return table.drop(columns=["asset_id", "datetime", "target_label"]), table["target_label"], table["asset_id"]


def pandas_search(sensor, failures):
    """What a user writes with pandas and scikit-learn for the same search."""
    X, y, assets = pandas_table(sensor, failures)
    scores = []
    for _, model in models():
        # the table is built once; the folds are made per model as a search over models makes them
        folds = list(GroupKFold(n_splits=5).split(X, y, assets))
        scores.append(float(np.mean(cross_val_score(model, X, y, cv=folds))))
    return scores


def bench_fpa(quick):
    n_assets, n_rows = (10, 300) if quick else (50, 1000)
    sensor, failures = failure_tables(n_assets, n_rows)
    print(f"\n== failure-pattern search: {n_assets} assets x {n_rows} rows, SimpleSummaryStats, 3 models, "
          f"5 asset folds ==")
    ours_t, ours, ours_mem = timed(lambda: fpa_search(sensor, failures))
    peer_t, peer, peer_mem = timed(lambda: pandas_search(sensor, failures))
    print(f"{'':<34} {'time s':>8} {'peak MiB':>9}  scores (logistic, tree, forest)")
    print(f"{'FailurePatternAnalysisPipeline':<34} {ours_t:8.3f} {ours_mem:9.1f}  {np.round(ours, 6).tolist()}")
    print(f"{'pandas + cross_val_score':<34} {peer_t:8.3f} {peer_mem:9.1f}  {np.round(peer, 6).tolist()}")
    table_t, (X, y), table_mem = timed(lambda: fpa_table(sensor, failures))
    peer_table_t, (Xp, yp, _), peer_table_mem = timed(lambda: pandas_table(sensor, failures))
    print(f"{'  one feature table (ours)':<34} {table_t:8.3f} {table_mem:9.1f}  {X.shape[0]} rows x {X.shape[1]} features")
    print(f"{'  one feature table (pandas)':<34} {peer_table_t:8.3f} {peer_table_mem:9.1f}  "
          f"equal: {np.allclose(X.to_numpy(), Xp.to_numpy(), rtol=1e-12) and (y.to_numpy() == yp.to_numpy()).all()}")
    same = np.allclose(ours, peer, rtol=0, atol=1e-12)
    print(f"ratio (ours / pandas) = {ours_t / peer_t:.3f}   goal <= 1.1   scores equal: {same}")
    assert same, "the two searches disagree"


# ---- prediction search ------------------------------------------------------------------------

def series(n, seed=0):
    t = np.arange(n, dtype=float)
    rng = np.random.default_rng(seed)
    return 10 + 0.002 * t + np.sin(2 * np.pi * t / 24) + 0.5 * np.sin(2 * np.pi * t / 168) + 0.3 * rng.normal(size=n)


def lag_tables(x, lookback):
    """Every window step's lag matrix, target and inverse (original = value * scale + shift), computed
    with numpy as the window steps define them (population deviations, a zero deviation read as 1)."""
    from numpy.lib.stride_tricks import sliding_window_view
    W = sliding_window_view(x, lookback + 1)
    look, nxt = W[:, :lookback], W[:, lookback]
    ones, zeros = np.ones(len(nxt)), np.zeros(len(nxt))

    def scaled(rows):
        mean, sd = rows.mean(axis=1), rows.std(axis=1)
        sd[sd == 0] = 1
        return (rows - mean[:, None]) / sd[:, None], mean, sd

    z, mean, sd = scaled(look)
    d, last = np.diff(look, axis=1), look[:, -1]
    dz, dmean, dsd = scaled(d)
    return {
        "Flatten": (look, nxt, zeros, ones),
        "NormalizedFlatten": (z, (nxt - mean) / sd, mean, sd),
        "DifferenceFlatten": (d, nxt - last, last, ones),
        "DifferenceNormalizedFlatten": (dz, (nxt - last - dmean) / dsd, last + dmean, dsd),
        "LocalizedFlatten": (look, nxt, zeros, ones),
    }


def without_inverse(X):
    return X[:, :-2]


def mae_in_series_units(estimator, X, y):
    shift, scale = X[:, -2], X[:, -1]
    return -np.mean(np.abs((estimator.predict(X) - y) * scale))


def peer_search(x, lookback, n_jobs, regressors):
    """GridSearchCV over the regressors on every window step's precomputed lag matrix."""
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import FunctionTransformer
    n_train = len(x) * 4 // 5
    rows = len(x) - lookback
    split = [(np.arange(0, n_train - lookback), np.arange(n_train - lookback, rows))]
    results = {}
    for window, (X, y, shift, scale) in lag_tables(x, lookback).items():
        Xa = np.c_[X, shift, scale]
        pipe = Pipeline([("cut", FunctionTransformer(without_inverse)), ("model", regressors()[0][1])])
        grid = GridSearchCV(pipe, {"model": [r for _, r in regressors()]}, cv=split, scoring=mae_in_series_units,
                            n_jobs=n_jobs).fit(Xa, y)
        for (name, _), score in zip(regressors(), grid.cv_results_["mean_test_score"]):
            results[(window, name)] = score
    return results


def our_search(x, lookback, n_jobs, graph, refit):
    from velora_ts_libs.deps.qarn.pipeline.time_series_prediction import TimeSeriesPredictionPipeline
    search = TimeSeriesPredictionPipeline([0], [0], lookback_win=lookback, pred_win=1)
    search.set_stages(graph())
    # Which best candidates the back end refits on all data: every path's (the default) or the best one's.
    search.set_environment_config({"TUNING_PARAM": {"refit": refit}})
    search.execute(x.reshape(-1, 1), n_jobs=n_jobs, total_execution_time=-1)
    return {tuple(name for name, _ in path): score for path, score in zip(search.paths, search.best_scores)}


def bench_prediction(quick):
    import warnings
    n, lookback = (1500, 24) if quick else (5000, 24)
    print(f"\n== prediction search: get_fast_ML_forecaster_dag() (30 paths), {n} points, look-back {lookback}, "
          f"80 % / 20 % split ==")
    try:
        from velora_ts_libs.deps.qarn.utils.timeseries_pred_dag import get_fast_ML_forecaster_dag
    except ImportError as e:
        print(f"skipped: the fast forecasting graph is not built yet ({e})")
        return

    def regressors():
        return get_fast_ML_forecaster_dag()[1]

    x = series(n)
    warnings.simplefilter("ignore")  # the MLP's convergence warnings on raw values
    print("refit: which best candidates are refitted on all data (GridSearchCV refits the best of each grid)")
    print(f"{'n_jobs':>6} {'':<40} {'time s':>8} {'peak MiB':>9}  best path, score")
    for n_jobs in (1, os.cpu_count()):
        peer_t, peer, peer_mem = timed(lambda: peer_search(x, lookback, n_jobs, regressors), repeat=2)
        best_peer = max(peer, key=lambda k: (peer[k], k))
        print(f"{n_jobs:>6} {'GridSearchCV on lag matrices (5 grids)':<40} {peer_t:8.2f} {peer_mem:9.1f}  "
              f"{best_peer} {peer[best_peer]:.6f}")
        for refit in ("best", True):
            ours_t, ours, ours_mem = timed(
                lambda: our_search(x, lookback, n_jobs, get_fast_ML_forecaster_dag, refit), repeat=2)
            best_ours = max(ours, key=lambda k: (ours[k], k))
            label = f"TimeSeriesPredictionPipeline, refit={refit!r}"
            close = np.mean([abs(ours[k] - peer[k]) <= 1e-6 * (1 + abs(peer[k])) for k in peer])
            print(f"{n_jobs:>6} {label:<40} {ours_t:8.2f} {ours_mem:9.1f}  {best_ours} {ours[best_ours]:.6f}   "
                  f"ratio {ours_t / peer_t:.3f}, same best path: {best_ours == best_peer}, equal scores: {close:.0%}")
    print("goal: ratio <= 1.2 with the same best path")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--only", choices=["fpa", "prediction"])
    args = parser.parse_args()
    if args.only in (None, "fpa"):
        bench_fpa(args.quick)
    if args.only in (None, "prediction"):
        bench_prediction(args.quick)


if __name__ == "__main__":
    main()
