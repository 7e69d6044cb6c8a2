import pickle
import uuid

import pytest
from sklearn.decomposition import PCA
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from velora_ts_libs.deps.qarn.pipeline.qarn_param_grid import QARNParamGrid
from velora_ts_libs.deps.qarn.utils import pipeline_utils as pu


def test_graph_type_and_ids():
    assert pu.GraphType.Default.value == 1 and pu.GraphType.Functional.value == 2
    assert pickle.loads(pickle.dumps(pu.GraphType.Functional)) is pu.GraphType.Functional
    a, b = pu.create_pipeline_id(), pu.create_pipeline_id()
    assert a != b and str(uuid.UUID(a)) == a


@pytest.mark.parametrize("word, level", [("low", 0), ("medium", 1), ("high", 2), ("High", 0), (None, 0)])
def test_verbosity_mapping(word, level):
    assert pu.verbosity_to_verbose_mapping(word) == level


def test_pipeline_text_and_listings(capsys):
    path = [("pca", PCA()), ("svc", SVC())]
    assert pu.get_pipeline_str(Pipeline(path)) == "pca -> svc"
    assert pu.get_pipeline_str(path) == "pca -> svc"
    assert pu.get_pipeline_str(SVC()) == "SVC"
    assert pu.get_pipeline_str(None) == "None"
    pu.print_paths([path, [("std", StandardScaler())]])
    pu.print_estimators_and_scores([Pipeline(path)], [0.5])
    out = capsys.readouterr().out.splitlines()
    assert out == ["path 0: pca -> svc", "path 1: std", "path 0: pca -> svc score=0.5"]


def test_gen_pipeline_and_grid_keys_by_class_then_step_name():
    pca, lr = PCA(), LogisticRegression()
    paths = [[("pca", pca), ("lr", lr)], [("std", StandardScaler()), ("svc", SVC())]]
    grid = QARNParamGrid()
    grid.set_param_grid({"pca__n_components": [1, 2], "PCA__n_components": [3], "PCA__whiten": [True],
                         "LogisticRegression": {"C": [0.1, 1.0]},               # nested form, by class name
                         "svc__C": [1, 10], "unknown__x": [1]})
    pipelines, grids = pu.gen_pipeline_and_grid(paths, grid)
    # The step name wins over the class name for the same parameter.
    assert grids == [{"pca__n_components": [1, 2], "pca__whiten": [True], "lr__C": [0.1, 1.0]},
                     {"svc__C": [1, 10]}]
    assert [type(p) for p in pipelines] == [Pipeline, Pipeline]
    # The path's own estimators are copied, never used by the pipelines.
    assert pipelines[0].steps[0][1] is not pca and pipelines[0].steps[1][1] is not lr
    assert pu.gen_pipeline_and_grid(paths, None)[1] == [{}, {}]
    assert pu.gen_pipeline_and_grid(paths, {"svc__C": [3]})[1] == [{}, {"svc__C": [3]}]


def test_gen_pipeline_and_grid_path_class_and_keywords():
    class Tagged(Pipeline):
        pass

    pipelines, _ = pu.gen_pipeline_and_grid([[("svc", SVC())]], None, Tagged, {"verbose": True})
    assert type(pipelines[0]) is Tagged and pipelines[0].verbose is True


def test_check_custom_stage_random_state_warns_for_unseeded_candidates():
    stages = [[("pca", PCA()), ("seeded", PCA(random_state=0))], [SVC(), ("std", StandardScaler())]]
    with pytest.warns(UserWarning, match="random_state is not set"):
        assert pu.check_custom_stage_random_state(stages) == ["pca", "SVC"]
    assert pu.check_custom_stage_random_state([[("s", StandardScaler())]]) == []
