"""Preset windowed anomaly estimators and the root-cause explainer, side by side with hand-made code.

1. Each preset's fit + anomaly_score on 20,000 x 4 rows against the same detector (scikit-learn's, or
   ours where the preset uses ours) fitted on windows built by hand (sliding_window_view + reshape, same
   look-back). Goal: ratio <= 1.10.
2. RootCauseKPI.predict on 2,000 episodes: time per episode beyond the extractor's own time, against a
   plain Python transcription of the same per-episode steps. Goal: under 1 ms per episode.
"""
import time
import tracemalloc

import numpy as np
import pandas as pd
from numpy.lib.stride_tricks import sliding_window_view


def timed(fn, repeat=3, budget=2.0):
    """Best time of at least `repeat` runs (more for quick calls, up to `budget` seconds)."""
    best, out, spent, runs = float("inf"), None, 0.0, 0
    while runs < repeat or (spent < budget and runs < 50):
        t0 = time.perf_counter()
        out = fn()
        took = time.perf_counter() - t0
        best, spent, runs = min(best, took), spent + took, runs + 1
    return best, out


def peak_mb(fn):
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


def stationarized(X):
    """First differences of the columns an augmented Dickey-Fuller test (on the last 10,000 values)
    finds non-stationary; every column then loses its first row (none when none is differenced)."""
    from statsmodels.tsa.stattools import adfuller
    cols = [j for j in range(X.shape[1]) if adfuller(X[-10000:, j], autolag="AIC")[1] > 0.05]
    if not cols:
        return X  # nothing to difference: the rows stay as they are
    out = X[1:].copy()
    out[:, cols] = np.diff(X[:, cols], axis=0)
    return out


def windows(X, lookback):
    return sliding_window_view(X, lookback, axis=0).transpose(0, 2, 1).reshape(len(X) - lookback + 1, -1)


def bench_presets():
    from sklearn.ensemble import IsolationForest
    from sklearn.svm import OneClassSVM
    from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad._graph_lasso_ad import GraphLassoAD
    from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._extended_windowed_isolation_forest import (
        DSExtendedWindowedIsolationForest, ExtendedWindowedIsolationForest)
    from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._extended_windowed_oneclass_svm import (
        ExtendedWindowedOneClassSVM)
    from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._windowed_lof import WindowedLOF
    from velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._windowed_pca import WindowedPCA
    from velora_ts_libs.deps.qarn.anomaly_detection.algorithms import AnomalyPCA, ExtendedLocalOutlierFactor, GraphPgscps
    from velora_ts_libs.deps.qarn.anomaly_detection.gaussian_graphical_anomaly_model import GaussianGraphicalModel

    rng = np.random.default_rng(0)
    t = np.arange(20000)
    X = np.c_[np.sin(t / 30), np.cos(t / 45), np.sin(t / 70 + 1), np.cos(t / 20)] + rng.normal(scale=0.1, size=(20000, 4))
    X[15000] += 3.0
    half = 10000

    def extended_hand(lookback, detector, stationary=False):
        # Scores of the second half by a detector fitted on the windows of both halves.
        def run():
            D = stationarized(X) if stationary else X
            W = sliding_window_view(D, lookback, axis=0).transpose(0, 2, 1)
            W = W.reshape(len(W), -1)
            return detector(W)[-half:]
        return run

    def graph_hand():
        lo, hi = X.min(0), X.max(0)
        Z = (X - lo) / np.where(hi > lo, hi - lo, 1.0)
        return GaussianGraphicalModel(base_learner=GraphPgscps(sparsity=1, reg=0.1)).fit(Z).predict(Z)

    def pca_hand():
        W = windows(X, 150)
        return AnomalyPCA(random_state=42, n_components=0.9).fit(W).decision_function(W)

    cases = [
        ("ExtendedWindowedIsolationForest", lambda: ExtendedWindowedIsolationForest().fit(X[:half]).anomaly_score(X[half:]),
         extended_hand(50, lambda W: -IsolationForest(random_state=42).fit(W).decision_function(W)), 2),
        ("DSExtendedWindowedIsolationForest",
         lambda: DSExtendedWindowedIsolationForest().fit(X[:half]).anomaly_score(X[half:]),
         extended_hand(10, lambda W: -IsolationForest(random_state=42).fit(W).decision_function(W), True), 2),
        ("ExtendedWindowedOneClassSVM", lambda: ExtendedWindowedOneClassSVM().fit(X[:half]).anomaly_score(X[half:]),
         extended_hand(10, lambda W: -OneClassSVM(nu=0.5).fit(W).decision_function(W)), 2),
        ("WindowedLOF", lambda: WindowedLOF().fit(X[:half]).anomaly_score(X[half:]),
         extended_hand(100, lambda W: -ExtendedLocalOutlierFactor(n_neighbors=20).fit_predict_score(W)), 2),
        ("WindowedPCA", lambda: WindowedPCA(store_lookback_history=False).fit(X).anomaly_score(X), pca_hand, 2),
        ("GraphLassoAD", lambda: GraphLassoAD().fit(X).anomaly_score(X), graph_hand, 3),
    ]
    print(f"{'preset (20,000 x 4 rows)':34s} {'ours s':>8s} {'hand s':>8s} {'ratio':>6s} {'max |diff|':>10s} "
          f"{'corr':>6s} {'spike rank':>10s} {'peak MB':>8s}")
    for name, ours_fn, hand_fn, repeat in cases:
        # Alternate the two sides so that load from other processes hits both alike.
        hand_t, ref = timed(hand_fn, repeat)
        ours_t, ours = timed(ours_fn, repeat)
        hand_t = min(hand_t, timed(hand_fn, 1, 0)[0])
        ref = np.asarray(ref, dtype=float)
        tail = ours[-len(ref):] if len(ref) <= len(ours) else ours
        ref = ref[-len(tail):]
        mask = ~np.isnan(tail)
        diff = float(np.max(np.abs(tail[mask] - ref[mask])))
        corr = float(np.corrcoef(tail[mask], ref[mask])[0, 1])
        spike = 15000 - (20000 - len(ours))
        rank = int((ours > ours[spike]).sum()) + 1 if not np.isnan(ours[spike]) else -1
        mem = peak_mb(ours_fn)
        print(f"{name:34s} {ours_t:8.3f} {hand_t:8.3f} {ours_t / hand_t:6.2f} {diff:10.2e} {corr:6.3f} {rank:10d} "
              f"{mem:8.1f}")


def bench_root_cause():
    from sklearn.feature_selection import SelectKBest, f_classif
    from sklearn.pipeline import Pipeline
    from sklearn.tree import DecisionTreeClassifier
    from velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor import (
        TSFreshFeatureExtractor)
    from velora_ts_libs.deps.qarn.utils.root_cause_kpi import RootCauseKPI
    from velora_ts_libs.deps.qarn.utils.tsfresh_utils import get_feature_calc_mapper

    rng = np.random.default_rng(1)
    n = 2000
    frames = [pd.DataFrame({"a": rng.normal(loc=i % 2, size=30), "b": rng.normal(size=30)}) for i in range(n)]
    table = pd.DataFrame({"episode_id": np.arange(n), "episode_data": frames})
    y = np.arange(n) % 2
    extractor = TSFreshFeatureExtractor()
    feats = extractor.fit_transform(table)
    model = Pipeline([("s", SelectKBest(f_classif, k=8)), ("t", DecisionTreeClassifier(max_depth=5, random_state=0))])
    model.fit(feats.values, y)
    spent = [0.0]
    transform = extractor.transform

    def timed_transform(X):
        t0 = time.perf_counter()
        out = transform(X)
        spent[0] += time.perf_counter() - t0
        return out

    extractor.transform = timed_transform
    rck = RootCauseKPI(["episode_id", "episode_data"])
    rck.generate_root_cause_pipeline(extractor, model)
    t0 = time.perf_counter()
    records = rck.predict(table)
    total = time.perf_counter() - t0
    ours = (total - spent[0]) / n * 1e3

    # The same steps written plainly in Python.
    training = list(extractor.extracted_features_columns)
    sel, tree = model.steps[0][1], model.steps[1][1]
    spent[0] = 0.0
    t0 = time.perf_counter()
    mapper = get_feature_calc_mapper()
    names = [f for f, keep in zip(training, sel.get_support()) if keep]
    out = []
    for i in range(n):
        row = pd.DataFrame(table.loc[table.index[i], ["episode_id", "episode_data"]]).T
        frame = pd.DataFrame(extractor.transform(row), columns=extractor.extracted_features_columns)[training]
        x = sel.transform(frame)
        path = tree.decision_path(x).indices
        out.append({"episode_id": str(table.loc[table.index[i], "episode_id"]), "prediction": tree.predict(x).tolist(),
                    "prediction_proba": tree.predict_proba(x).tolist(),
                    "tree_path": [{"treenode_id": int(k), "feature": names[tree.tree_.feature[k]] if tree.tree_.feature[k] >= 0 else None,
                                   "desc": mapper[names[tree.tree_.feature[k]].split("__")[1]] if tree.tree_.feature[k] >= 0 else None}
                                  for k in path]})
    hand = (time.perf_counter() - t0 - spent[0]) / n * 1e3
    agree = all(r["prediction"] == o["prediction"] and [t["treenode_id"] for t in r["tree_path"]] ==
                [t["treenode_id"] for t in o["tree_path"]] for r, o in zip(records, out))
    print(f"RootCauseKPI.predict, {n} episodes: {ours:.3f} ms/episode beyond the extractor "
          f"(extractor {spent[0] / n * 1e3:.1f} ms/episode); plain Python {hand:.3f} ms/episode; "
          f"ratio {ours / hand:.2f}; records agree: {agree}")


if __name__ == "__main__":
    import warnings
    warnings.filterwarnings("ignore")
    bench_presets()
    bench_root_cause()
