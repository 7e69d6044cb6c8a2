import pickle

import numpy as np
import pytest
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from velora_ts_libs.deps.qarn.pipeline.graph import QARNGraph
from velora_ts_libs.deps.qarn.utils.pipeline_utils import GraphType


def names(paths):
    return [[name for name, _ in path] for path in paths]


def test_paths_one_candidate_per_stage_in_stage_order():
    pca, svc = PCA(), SVC()
    g = QARNGraph()
    assert g.graphtype == GraphType.Default.value and g.paths == [] and g.stages == []
    g.set_stages([[("pca", pca), ("std", StandardScaler())], [("lr", LogisticRegression()), ("svc", svc)]])
    assert names(g.paths) == [["pca", "lr"], ["pca", "svc"], ["std", "lr"], ["std", "svc"]]
    assert g.paths[1][0][1] is pca and g.paths[1][1][1] is svc     # the graph's objects, not copies
    assert g.paths is g.paths                                       # cached between reads
    assert all(isinstance(step, tuple) for path in g.paths for step in path)


def test_candidates_are_normalised_to_named_steps():
    g = QARNGraph()
    g.set_stages([[PCA(), ["std", StandardScaler()]],                  # bare estimator, list pair
                  [[("pca2", PCA()), ("svc", SVC())], SVC(), SVC()]])   # a list of steps, repeated class
    assert [[c if isinstance(c, list) else c[0] for c in stage] for stage in g.stages][0] == ["pca", "std"]
    assert names(g.paths) == [["pca", "pca2", "svc"], ["pca", "svc"], ["pca", "svc-2"],
                              ["std", "pca2", "svc"], ["std", "svc"], ["std", "svc-2"]]


def test_add_stages_adds_a_parallel_branch_after_the_earlier_paths():
    g = QARNGraph()
    g.add_stages([[("pca", PCA())], [("lr", LogisticRegression())]])
    g.add_stages([[("svc", SVC()), ("lr2", LogisticRegression())]])
    assert names(g.paths) == [["pca", "lr"], ["svc"], ["lr2"]]
    assert len(g.stages) == 3
    g.set_stages([[("svc", SVC())]])
    assert names(g.paths) == [["svc"]]


@pytest.mark.parametrize("stages", ["abc", None, [["abc"]], [[None]], [[[["nested"]]]], [[1.0, 2.0]],
                                    np.full((16, 3), np.nan), [[("x", 1.0)]], [[[("a", PCA()), ("b", "abc")]]]])
def test_bad_stages_are_refused(stages):
    g = QARNGraph()
    with pytest.raises(TypeError):
        g.set_stages(stages)
    with pytest.raises(TypeError):
        g.add_stages(stages)


def test_passthrough_steps_and_paths_built_on_first_read(monkeypatch):
    g = QARNGraph()
    g.set_stages([[("skip", "passthrough"), ("none", None), ("pca", PCA())], [SVC()]])
    assert g._paths is None and g._count_paths() == 3
    assert names(g.paths) == [["skip", "svc"], ["none", "svc"], ["pca", "svc"]] and g.paths is g.paths
    monkeypatch.setattr(QARNGraph, "max_paths", 2)
    g.add_stages([[PCA()]])
    with pytest.raises(ValueError, match=r"the stages make 4 paths, more than QARNGraph.max_paths \(2\)"):
        g.paths
    assert "paths=4" in repr(g)


def test_empty_stage_gives_no_paths_and_the_graph_draws_and_pickles():
    g = QARNGraph(graphtype=2)
    g.set_stages([[("pca", PCA())], []])
    assert g.paths == []
    g.set_stages([[("pca", PCA()), ("std", StandardScaler())], [("svc", SVC())]])
    image = g.asimage()
    dot = getattr(image, "source", image)
    assert dot.startswith("digraph") and '"Start" -> ' in dot and '-> "End"' in dot and 'label="std"' in dot
    h = pickle.loads(pickle.dumps(g))
    assert h.graphtype == 2 and names(h.paths) == names(g.paths)
