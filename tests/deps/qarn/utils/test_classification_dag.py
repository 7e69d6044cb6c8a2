import numpy as np
import pytest
from sklearn.base import BaseEstimator
from sklearn.cluster import KMeans
from sklearn.datasets import make_classification
from sklearn.svm import SVC, NuSVC

from velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier import ImbalancedClassifier
from velora_ts_libs.deps.qarn.feature_engineering.model_based_feature_generator import ModelbasedFeatureGenerator
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.deps.qarn.utils import classification_dag as cd
from velora_ts_libs.deps.qarn.utils.no_op import NoOp


def describe(est):
    """Class and parameters, recursively: equal for equally built estimators."""
    if not isinstance(est, BaseEstimator) and not hasattr(est, "get_params"):
        return est
    return type(est), {k: describe(v) for k, v in est.get_params(deep=False).items()}


def objects(graph):
    """Every estimator object of a graph, inner ones included."""
    found = []
    for stage in graph:
        for _, est in stage:
            found.append(est)
            for inner in ("estimator", "base_sampler", "base_model"):
                if getattr(est, inner, None) is not None:
                    found.append(getattr(est, inner))
    return found


def seeds(graph):
    return {describe(o)[1].get("random_state", "none") for o in objects(graph)} - {"none", None}


def test_classification_graph_shape_and_names():
    g = cd.get_ac_dag()
    assert [len(s) for s in g] == [6, 7, 18, 19, 17]
    names = [n for s in g for n, _ in s]
    assert len(set(names)) == 67
    assert [s[0][0] for s in g] == ["skiptransformation", "skipscaling", "skipfeaturepreprocessing",
                                    "skipmodelfeaturegeneration", "bernoullinb"]
    assert all(isinstance(s[0][1], NoOp) for s in g[:4])
    assert all(isinstance(est, ModelbasedFeatureGenerator) for _, est in g[3][1:])


def test_classification_graph_arguments():
    g = dict((n, e) for s in cd.get_ac_dag() for n, e in s)
    assert type(g["svcfeature"].estimator) is SVC and g["svcfeature"].estimator.probability is False
    assert type(g["nusvcfeature"].estimator) is NuSVC and g["nusvcfeature"].estimator.probability is False
    assert g["svc"].probability is True and g["nusvc"].probability is True
    assert type(g["kmeanclusterfeature"].estimator) is KMeans
    assert g["robustscaler"].quantile_range == (25, 75) and type(g["robustscaler"].quantile_range[0]) is int
    assert g["onehotencoder"].sparse_output is False
    assert g["quantilescalingnormal"].output_distribution == "normal" and g["pca"].random_state == 42
    assert g["xgbclassifier"].random_state is None


def test_every_call_builds_new_objects():
    a, b = cd.get_ac_dag(), cd.get_ac_dag()
    assert a is not b and all(x is not y for x, y in zip(a, b))
    assert not {id(o) for o in objects(a)} & {id(o) for o in objects(b)}
    assert len({id(o) for o in objects(a)}) == len(objects(a))      # nothing shared within a graph
    assert [describe(e) for s in a for _, e in s] == [describe(e) for s in b for _, e in s]


def test_random_state_is_read_when_a_graph_is_built(monkeypatch):
    monkeypatch.setattr(cd, "RANDOM_STATE", 7)
    assert seeds(cd.get_ac_dag()) == {7} and seeds(cd.get_aic_dag()) == {7}
    assert seeds(cd.auto_classification_dag) == {42} and seeds(cd.auto_imbalanced_classification_dag) == {42}


@pytest.mark.parametrize("builder", [cd.get_ac_dag, cd.get_aic_dag])
def test_builders_take_no_arguments(builder):
    with pytest.raises(TypeError):
        builder(1)
    with pytest.raises(TypeError):
        builder(x=1)


def test_imbalanced_graph():
    g = cd.get_aic_dag()
    assert [len(s) for s in g] == [6, 7, 18, 19, 37]
    last = g[4]
    assert [n for n, _ in last[:5]] == ["decisiontreeclassifier", "extratreesclassifier", "randomforestclassifier",
                                        "logisticregression", "xgbclassifier"]
    assert last[5][0] == "allknn_decisiontreeclassifier" and last[36][0] == "randomundersampler_xgbclassifier"
    assert last[9][0] == "nearmiss_decisiontreeclassifier" and len({n for n, _ in last}) == 37
    pairs = [e for _, e in last[5:]]
    assert all(isinstance(e, ImbalancedClassifier) for e in pairs)
    assert len({id(e.base_sampler) for e in pairs[:4]}) == 1 and pairs[4].base_sampler is not pairs[0].base_sampler
    shared_model = {id(pairs[i].base_model) for i in range(0, 32, 4)}
    assert len(shared_model) == 1 and pairs[0].base_model is not last[0][1]
    assert [describe(e) for s in g[:4] for _, e in s] == [describe(e) for s in cd.get_ac_dag()[:4] for _, e in s]
    other = cd.get_aic_dag()
    assert not {id(o) for o in objects(g)} & {id(o) for o in objects(other)}


def test_a_search_over_shared_pairs_leaves_them_unfitted():
    X, y = make_classification(120, 5, weights=[0.8], random_state=0)
    last = cd.auto_imbalanced_classification_dag[4]
    p = QARNPipeline()
    p.set_stages([[("skip", NoOp())], last[5:7] + last[29:33]])
    best, score = p.execute(X, y, n_jobs=1)
    assert score > 0.5 and best.predict(X).shape == (120,)
    for _, pair in last:
        for est in (pair, getattr(pair, "base_sampler", None), getattr(pair, "base_model", None)):
            assert est is None or not [a for a in vars(est) if a.endswith("_") and not a.startswith("_")]


def test_the_module_needs_xgboost(fresh_python):
    proc = fresh_python("""
        import sys
        sys.modules["xgboost"] = None
        import velora_ts_libs.deps.qarn.utils.classification_dag
    """, check=False)
    assert proc.returncode != 0 and "ModuleNotFoundError: import of xgboost halted" in proc.stderr
