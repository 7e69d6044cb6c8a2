"""Writes the saved models of this folder: models saved by the release before the loader's table of
admitted globals, kept to check that what was saved then still loads. Run once with that release:

    PYTHONPATH=build/dev/site python -m tests.deps.tarsel_core.saved_before.make_fixtures

Each model lies in `<name>/model` with the rows to predict on (`<name>/X.npy`), the method to call
(`<name>/method`) and what it answered then (`<name>/expected.npy`).
"""
import os

import numpy as np


def models():
    from sklearn.cluster import KMeans
    from sklearn.decomposition import PCA
    from sklearn.ensemble import HistGradientBoostingRegressor, RandomForestClassifier
    from sklearn.neighbors import KNeighborsRegressor
    from sklearn.pipeline import Pipeline
    from sklearn.preprocessing import StandardScaler
    from velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_pca import AnomalyPCA

    rng = np.random.default_rng(5)
    X = rng.normal(size=(24, 3))
    y = X @ np.array([1.0, -2.0, 0.5])
    labels = (y > 0).astype(int)
    return X, [
        ("random-forest", RandomForestClassifier(n_estimators=3, max_depth=3,
                                                 random_state=np.random.RandomState(1)).fit(X, labels),
         "predict_proba"),
        ("hist-boosting", HistGradientBoostingRegressor(max_iter=3, random_state=0).fit(X, y), "predict"),
        ("knn-kd-tree", KNeighborsRegressor(n_neighbors=3, algorithm="kd_tree", leaf_size=4).fit(X, y), "predict"),
        ("pipeline", Pipeline([("scale", StandardScaler()), ("pca", PCA(2))]).fit(X), "transform"),
        ("kmeans-random-state", KMeans(2, n_init=1, random_state=np.random.RandomState(3)).fit(X), "predict"),
        ("package-class", AnomalyPCA().fit(X), "anomaly_score"),
    ]


def main():
    from tests.deps.tarsel_core.tarsel_core_fixtures import make_block_class
    block_class = make_block_class()
    here = os.path.dirname(os.path.abspath(__file__))
    X, fitted = models()
    for name, estimator, method in fitted:
        folder = os.path.join(here, name)
        model = block_class()
        model.model_ = estimator
        model.rng_ = np.random.default_rng(7)
        model.values_ = {"rows": len(X), "tags": ("a", "b"), "weights": np.linspace(0.0, 1.0, 5)}
        model.save(os.path.join(folder, "model"))
        np.save(os.path.join(folder, "X.npy"), X)
        np.save(os.path.join(folder, "expected.npy"), getattr(estimator, method)(X))
        with open(os.path.join(folder, "method"), "w") as f:
            f.write(method)


if __name__ == "__main__":
    main()
