"""Fitted scikit-learn estimators with clean and with hostile compiled state, written as saved models,
for the loader's tests and the child interpreters they start (`python -m ... <folder> <method>`)."""
import copy
import json
import pickle
import sys

import numpy as np
from scipy import sparse
from sklearn.cluster import KMeans
from sklearn.ensemble import (
    ExtraTreesClassifier, GradientBoostingClassifier, GradientBoostingRegressor, HistGradientBoostingClassifier,
    HistGradientBoostingRegressor, IsolationForest, RandomForestClassifier)
from sklearn.neighbors import BallTree, KDTree, KNeighborsClassifier, KNeighborsRegressor, LocalOutlierFactor
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC, SVR, OneClassSVM
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor, ExtraTreeRegressor

from tests.deps.tarsel_core.tarsel_core_fixtures import BLOCK_ID, BLOCK_MODULE


def data(n_features=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(80, n_features))
    X[:, 0] = rng.integers(0, 4, size=80)  # a small-integer column, usable as categories
    return X, (X[:, 1] > 0).astype(int) + (X[:, 0] >= 2), X @ np.arange(1.0, n_features + 1)


def write_model(folder, estimator, X, method):
    """A saved model whose attribute `model_` is `estimator` pickled as it is (no save-time check),
    the rows to predict on and the method to call, in `folder`."""
    model = folder / "model"
    model.mkdir(parents=True, exist_ok=True)
    (model / "object_0.pkl").write_bytes(pickle.dumps(estimator, protocol=5))
    config = {"format": "velora-module", "version": 1, "module": BLOCK_MODULE, "class": "RidgeBlock",
              "module_id": BLOCK_ID, "state": {"model_": {"__object__": "object_0.pkl"}}}
    (model / "config.json").write_text(json.dumps(config))
    if sparse.issparse(X):
        sparse.save_npz(folder / "X.npz", X)
    else:
        np.save(folder / "X.npy", X)
    (folder / "method").write_text(method)
    return model


# ---- clean models of every checked class -------------------------------------------

def clean_models():
    """(id, fitted estimator, rows, method, estimator whose predictions it must match (None: itself))
    for each class whose compiled state the loader checks."""
    X, yc, yr = data()
    Xb = (X[:, 1] > 0).astype(int)
    yh = (X[:, 0] >= 2) ^ (X[:, 1] > 0)
    hgb_cat = HistGradientBoostingClassifier(max_iter=5, categorical_features=[0], random_state=0).fit(X, yh)
    hgb_cat_saved = copy.deepcopy(hgb_cat)
    hgb_cat_saved._preprocessor = None  # categories already coded 0..3: the encoder is the identity
    return [
        ("tree", DecisionTreeClassifier(random_state=0).fit(X, yc), X, "predict_proba", None),
        ("pruned-tree", DecisionTreeRegressor(ccp_alpha=0.5, random_state=0).fit(X, yr), X, "predict", None),
        ("forest", RandomForestClassifier(n_estimators=4, random_state=0).fit(X, yc), X, "predict_proba", None),
        ("extra-trees", ExtraTreesClassifier(n_estimators=4, random_state=0).fit(X, yc), X, "predict", None),
        ("isolation-forest", IsolationForest(n_estimators=5, max_features=2, random_state=0).fit(X), X,
         "score_samples", None),
        ("gb-binary", GradientBoostingClassifier(n_estimators=5, random_state=0).fit(X, Xb), X, "predict_proba", None),
        ("gb-regressor", GradientBoostingRegressor(n_estimators=5, random_state=0).fit(X, yr), X, "predict", None),
        ("gb-zero-init", GradientBoostingClassifier(n_estimators=3, init="zero", random_state=0).fit(X, Xb), X,
         "predict_proba", None),
        ("hgb-classifier", HistGradientBoostingClassifier(max_iter=5, random_state=0).fit(X, yh), X, "predict_proba", None),
        ("hgb-categories", hgb_cat_saved, X, "predict_proba", hgb_cat),
        ("hgb-regressor", HistGradientBoostingRegressor(max_iter=5, random_state=0).fit(X, yr), X, "predict", None),
        ("knn-kd-tree", KNeighborsClassifier(algorithm="kd_tree", leaf_size=4).fit(X, yc), X, "predict_proba", None),
        ("knn-ball-tree", KNeighborsRegressor(algorithm="ball_tree", leaf_size=4, metric="mahalanobis",
                                              metric_params={"VI": np.eye(4)}).fit(X, yr), X, "predict", None),
        ("knn-sparse", KNeighborsClassifier(algorithm="brute").fit(sparse.csr_matrix(X), yc), X, "predict", None),
        ("lof", LocalOutlierFactor(n_neighbors=5, novelty=True, leaf_size=4).fit(X), X, "score_samples", None),
        ("svc", SVC(probability=True, random_state=0).fit(X, yc), X, "predict_proba", None),
        ("svc-sparse", SVC().fit(sparse.csr_matrix(X), yc), sparse.csr_matrix(X), "decision_function", None),
        ("one-class-svm", OneClassSVM(gamma="scale").fit(X), X, "decision_function", None),
        ("svr", SVR().fit(X, yr), X, "predict", None),
        ("kmeans", KMeans(3, n_init=1, random_state=0).fit(X), X, "predict", None),
    ]


# ---- hostile state -----------------------------------------------------------------

def edited_tree(tree, edit, n_classes=None):
    """A copy of a sklearn Tree whose state `edit(state)` changed (its node array is a copy)."""
    cls, args, state = tree.__reduce__()
    state = dict(state, nodes=state["nodes"].copy())
    edit(state)
    if n_classes is not None:
        args = (args[0], np.asarray(n_classes, dtype=np.intp), len(n_classes))
    new = cls(*args)
    new.__setstate__(state)
    return new


def edited_binary_tree(tree, edit):
    state = list(tree.__getstate__())
    edit(state)
    new = type(tree).__new__(type(tree))
    new.__setstate__(tuple(state))
    return new


def _nodes(field, index, value):
    def edit(state):
        state["nodes"][field][index] = value
    return edit


def _leaf_index(tree):
    return int(np.flatnonzero(tree.__getstate__()["nodes"]["left_child"] == -1)[-1])


def hostile_models():
    """(id, estimator, rows, method, class named by the refusal)."""
    X, yc, yr = data()
    cases = []

    def tree_case(name, edit, **kw):
        est = DecisionTreeClassifier(random_state=0).fit(X, yc)
        est.tree_ = edited_tree(est.tree_, edit(est.tree_), **kw)
        cases.append((name, est, X, "predict", "sklearn.tree._tree.Tree"))

    tree_case("child-out-of-range", lambda t: _nodes("left_child", 0, 10**6))
    tree_case("negative-child", lambda t: _nodes("right_child", 0, -7))
    tree_case("cycle-to-root", lambda t: lambda s: (s["nodes"]["left_child"].__setitem__(_leaf_index(t), 0),
                                                    s["nodes"]["right_child"].__setitem__(_leaf_index(t), 1)))
    tree_case("feature-too-large", lambda t: _nodes("feature", 0, 10**5))
    tree_case("nan-threshold", lambda t: _nodes("threshold", 0, np.nan))
    tree_case("depth-understated", lambda t: lambda s: s.__setitem__("max_depth", 0))
    tree_case("value-without-classes", lambda t: lambda s: s.__setitem__(
        "values", np.zeros((s["node_count"], 1, 0))), n_classes=[0])

    tree = DecisionTreeClassifier(random_state=0).fit(X, yc)
    tree.tree_ = edited_tree(tree.tree_, _nodes("left_child", 0, 10**6))
    est = Pipeline([("scale", StandardScaler().fit(X)), ("tree", tree)])
    cases.append(("tree-inside-a-pipeline", est, X, "predict", "sklearn.tree._tree.Tree"))
    est = DecisionTreeRegressor(random_state=0).fit(X, yr)
    est.tree_ = DecisionTreeRegressor(random_state=0).fit(np.hstack([X, X]), yr).tree_
    cases.append(("tree-wider-than-input", est, X, "predict", "sklearn.tree._classes.DecisionTreeRegressor"))
    est = DecisionTreeClassifier(random_state=0).fit(X, yc)
    del est.n_features_in_
    cases.append(("no-input-width", est, X[:, :1].copy(), "predict", "sklearn.tree._classes.DecisionTreeClassifier"))

    est = RandomForestClassifier(n_estimators=3, random_state=0).fit(X, yc)
    est.estimators_[1] = DecisionTreeClassifier(random_state=0).fit(np.hstack([X, X, X]), yc)
    est.estimators_[1].tree_ = edited_tree(est.estimators_[1].tree_, _nodes("feature", 0, 11))
    cases.append(("forest-member-wider", est, X, "predict_proba", "sklearn.ensemble._forest.RandomForestClassifier"))
    est = IsolationForest(n_estimators=3, max_features=2, random_state=0).fit(X)
    est.estimators_[0] = ExtraTreeRegressor(max_features=1, random_state=0).fit(np.hstack([X, X]) * 50, yr)
    cases.append(("isolation-tree-wider", est, X, "score_samples", "sklearn.ensemble._iforest.IsolationForest"))
    est = GradientBoostingClassifier(n_estimators=3, random_state=0).fit(X, (X[:, 1] > 0).astype(int))
    est.estimators_ = np.repeat(est.estimators_, 40, axis=1)
    cases.append(("boosting-stage-too-wide", est, X, "predict", "sklearn.ensemble._gb.GradientBoostingClassifier"))
    est = GradientBoostingRegressor(n_estimators=3, random_state=0).fit(X, yr)
    est.estimators_[2, 0].tree_ = edited_tree(est.estimators_[2, 0].tree_, _nodes("left_child", 0, 10**6))
    cases.append(("boosting-tree-link", est, X, "predict", "sklearn.tree._tree.Tree"))

    def hgb_case(name, edit, named="sklearn.ensemble._hist_gradient_boosting.predictor.TreePredictor", **kw):
        est = HistGradientBoostingClassifier(max_iter=3, random_state=0, **kw).fit(X, (X[:, 0] >= 2) ^ (X[:, 1] > 0))
        est._preprocessor = None  # (a categorical model's encoder does not load; the codes are 0..3 already)
        categories = "categorical_features" in kw
        pred = next(p for stage in est._predictors for p in stage
                    if len(p.nodes) > 2 and (not categories or p.nodes["is_categorical"].any()))
        pred.nodes = pred.nodes.copy()
        edit(est, pred)
        cases.append((name, est, X, "predict", named))

    hgb_case("hgb-link-out-of-range", lambda e, p: p.nodes["left"].__setitem__(0, 10**6))
    hgb_case("hgb-cycle", lambda e, p: (p.nodes["is_leaf"].__setitem__(-1, 0), p.nodes["left"].__setitem__(-1, 0),
                                        p.nodes["right"].__setitem__(-1, 1)))
    hgb_case("hgb-feature-too-large", lambda e, p: p.nodes["feature_idx"].__setitem__(0, 10**5))
    hgb_case("hgb-bitset-out-of-range", lambda e, p: p.nodes["bitset_idx"].__setitem__(
        np.flatnonzero(p.nodes["is_categorical"])[0], 10**6), categorical_features=[0])
    hgb_case("hgb-category-on-numeric-feature", lambda e, p: e._bin_mapper.is_categorical_.__setitem__(0, 0),
             categorical_features=[0])

    def binary_case(name, cls, edit, named, **kw):
        est = KNeighborsClassifier(algorithm=cls, leaf_size=4, **kw).fit(X, yc)
        est._tree = edited_binary_tree(est._tree, edit)
        cases.append((name, est, X, "predict", named))

    def at(i, fn):
        return lambda s: s.__setitem__(i, fn(s[i]))

    def node_field(field, value):
        def fn(nodes):
            nodes = nodes.copy()
            nodes[field][:] = value
            return nodes
        return fn

    kd, ball = "sklearn.neighbors._kd_tree.KDTree", "sklearn.neighbors._ball_tree.BallTree"
    binary_case("kd-index-out-of-range", "kd_tree", at(1, lambda a: np.where(a == a[0], 10**9, a)), kd)
    binary_case("kd-index-repeated", "kd_tree", at(1, lambda a: np.zeros_like(a)), kd)
    binary_case("kd-node-range", "kd_tree", at(2, node_field("idx_end", 10**6)), kd)
    binary_case("ball-inner-leafless", "ball_tree", at(2, node_field("is_leaf", 0)), ball)
    binary_case("kd-bounds-shape", "kd_tree", at(3, lambda b: b[:, :1, :1].copy()), kd)
    binary_case("ball-metric-too-small", "ball_tree",
                at(11, lambda m: _metric("mahalanobis", VI=np.eye(1))),
                "sklearn.metrics._dist_metrics.MahalanobisDistance64", metric="mahalanobis",
                metric_params={"VI": np.eye(4)})

    est = KNeighborsClassifier(algorithm="brute").fit(X, yc)
    est._fit_X = est._fit_X[:, :1].copy()
    cases.append(("knn-fit-x-narrow", est, X, "predict", "sklearn.neighbors._classification.KNeighborsClassifier"))
    est = KNeighborsClassifier(algorithm="brute").fit(sparse.csr_matrix(X), yc)
    est._fit_X.indices[3] = 10**6
    cases.append(("knn-sparse-index", est, X, "predict", "scipy.sparse._csr.csr_matrix"))
    est = LocalOutlierFactor(n_neighbors=5, novelty=True, algorithm="kd_tree", leaf_size=4).fit(X)
    est._tree = edited_binary_tree(est._tree, at(1, lambda a: a + 10**6))
    cases.append(("lof-kd-index", est, X, "score_samples", kd))
    est = SVC().fit(X, yc)
    est._dual_coef_ = est._dual_coef_[:, :2].copy()
    cases.append(("svc-dual-coef-narrow", est, X, "predict", "sklearn.svm._classes.SVC"))
    est = SVC(probability=True, random_state=0).fit(X, yc)
    est._probA, est._probB = est._probA[:1].copy(), est._probB[:1].copy()
    cases.append(("svc-probabilities-short", est, X, "predict_proba", "sklearn.svm._classes.SVC"))
    est = SVC(kernel="precomputed").fit(X @ X.T, yc)
    est.support_ = est.support_ + 10**6
    cases.append(("svc-precomputed-index", est, X @ X.T, "predict", "sklearn.svm._classes.SVC"))
    est = OneClassSVM(gamma="scale").fit(X)
    est._intercept_ = np.empty(0)
    cases.append(("one-class-svm-no-intercept", est, X, "predict", "sklearn.svm._classes.OneClassSVM"))
    est = KMeans(3, n_init=1, random_state=0).fit(X)
    est.cluster_centers_ = est.cluster_centers_[:, :1].copy()
    cases.append(("kmeans-centres-narrow", est, X, "predict", "sklearn.cluster._kmeans.KMeans"))
    est = sparse.coo_matrix(np.ones((3, 80)))
    est.row[0] = 10**6
    cases.append(("coo-row-out-of-range", est, X, "dot", "scipy.sparse._coo.coo_matrix"))
    return cases


def _metric(name, **kw):
    from sklearn.metrics import DistanceMetric
    return DistanceMetric.get_metric(name, **kw)


def saved_clean_models(folder):
    """The clean models written under `folder`, one sub-folder each: [(id, folder)]."""
    out = []
    for name, est, X, method, _ in clean_models():
        out.append((name, write_model(folder / name, est, X, method).parent))
    return out


# ---- the child interpreter ---------------------------------------------------------

def load_and_predict(folder):
    """Loads `folder`/model through the loader and, when it loads, runs the recorded method on
    `folder`/X.npy (or X.npz). Prints "refused: ..." or "predicted"; any other error is printed too."""
    from pathlib import Path

    from velora_ts_libs.deps.tarsel_core import load

    from tests.deps.tarsel_core.tarsel_core_fixtures import make_block_class
    make_block_class()
    folder = Path(folder)
    try:
        model = load(str(folder / "model"))
    except pickle.UnpicklingError as e:
        print("refused:", e)
        return
    except Exception as e:  # a clear error is a refusal too, only no signal or hang
        print("error:", type(e).__name__, e)
        return
    X = sparse.load_npz(folder / "X.npz") if (folder / "X.npz").exists() else np.load(folder / "X.npy")
    try:
        getattr(model.model_, (folder / "method").read_text())(X)
    except Exception as e:
        print("error at predict:", type(e).__name__, e)
        return
    print("predicted")


def flip_and_predict(folder, seed, flips):
    """For each of `flips` copies of `folder`'s pickled model with one to three random bytes
    changed (seeded): load it and predict when it loads. Prints one line per case."""
    import shutil
    from pathlib import Path
    folder = Path(folder)
    clean = (folder / "model" / "object_0.pkl").read_bytes()
    rng = np.random.default_rng(seed)
    work = folder.parent / (folder.name + "-flipped")
    for case in range(flips):
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(folder, work)
        data = bytearray(clean)
        for _ in range(rng.integers(1, 4)):
            data[rng.integers(len(data))] = rng.integers(256)
        (work / "model" / "object_0.pkl").write_bytes(bytes(data))
        print(case, end=" ", flush=True)
        load_and_predict(work)


if __name__ == "__main__":
    if sys.argv[1] == "flip":
        flip_and_predict(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        load_and_predict(sys.argv[1])
