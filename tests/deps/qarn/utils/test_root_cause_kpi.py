"""Root-cause explainer, KPI report utilities and episode grouping."""
import numpy as np
import pandas as pd
import pytest
from sklearn.feature_selection import SelectKBest, f_classif
from sklearn.pipeline import Pipeline
from sklearn.tree import DecisionTreeClassifier
from sklearn.ensemble import RandomForestClassifier

import velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor  # noqa: F401 (attribute path)
from velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor import TSFreshFeatureExtractor
from velora_ts_libs.deps.qarn.pipeline.qarn_pipeline import QARNPipeline
from velora_ts_libs.deps.qarn.utils import kpi_utils
from velora_ts_libs.deps.qarn.utils.kpi_utils import get_config_from_string, temporal_feature_tree_kpi
from velora_ts_libs.deps.qarn.utils.root_cause_kpi import RootCauseKPI
from velora_ts_libs.deps.qarn.utils.time_series_episodic import generate_episode_data

FEATURES = ["a__mean", "a__maximum", "a__quantile__q_0.9", "b__variance", "b__mean"]
CALCS = {"mean": "The mean.\n\n    Of x.", "maximum": "Largest value.", "quantile": "A quantile.", "variance": "Var."}


class FastExtractor(TSFreshFeatureExtractor):
    """Computes a few features directly, as tsfresh would name them."""

    def transform(self, X):
        rows = []
        for data in X[self.episode_data_column]:
            d = pd.DataFrame(data)
            rows.append([d.a.mean(), d.a.max(), d.a.quantile(0.9), d.b.var(ddof=0), d.b.mean()])
        self.extracted_features_columns = list(FEATURES)
        return pd.DataFrame(rows, columns=FEATURES)


@pytest.fixture
def episodes():
    rng = np.random.default_rng(1)
    frames, labels = [], []
    for i in range(60):
        cls = i % 2
        frames.append(pd.DataFrame({"a": rng.normal(loc=3 * cls, size=20), "b": rng.normal(size=20)}))
        labels.append(cls)
    return pd.DataFrame({"episode_id": range(100, 160), "episode_data": frames}), np.array(labels)


@pytest.fixture
def fitted(episodes, monkeypatch):
    monkeypatch.setattr("velora_ts_libs.deps.qarn.utils.root_cause_kpi.get_feature_calc_mapper", lambda: CALCS)
    table, y = episodes
    extractor = FastExtractor()
    feats = extractor.fit_transform(table)
    model = Pipeline([("select", SelectKBest(f_classif, k=3)), ("tree", DecisionTreeClassifier(max_depth=3, random_state=0))])
    model.fit(feats, y)
    return extractor, model, table, feats


def _explainer(extractor, model):
    rck = RootCauseKPI(["episode_id", "episode_data"])
    rck.generate_root_cause_pipeline(extractor, model)
    return rck


def test_records_equal_the_fitted_selector_and_tree(fitted):
    extractor, model, table, feats = fitted
    rck = _explainer(extractor, model)
    out = rck.predict(table.iloc[:6])
    assert isinstance(out, np.ndarray) and len(out) == 6
    sel, tree = model.steps[0][1], model.steps[1][1]
    selected = [f for f, keep in zip(FEATURES, sel.get_support()) if keep]
    for i, rec in enumerate(out):
        assert list(rec) == ["episode_id", "prediction", "prediction_proba", "tree_path"]
        x = sel.transform(feats.iloc[[i]])
        assert rec["episode_id"] == str(100 + i)
        assert rec["prediction"] == tree.predict(x).tolist() and rec["prediction_proba"] == tree.predict_proba(x).tolist()
        path = tree.decision_path(x).indices.tolist()
        assert [n["treenode_id"] for n in rec["tree_path"]] == path and path[0] == 0
        for node in rec["tree_path"]:
            n, f = node["treenode_id"], tree.tree_.feature[node["treenode_id"]]
            assert list(node) == ["treenode_id", "feature", "feature_imp", "record_feature_val",
                                  "feature_decision_threshold", "feature_desc"]
            if f < 0:  # a leaf tests no feature
                assert all(node[k] is None for k in list(node)[1:])
                continue
            assert node["feature"] == selected[f] and node["feature_imp"] == tree.feature_importances_[f]
            assert node["record_feature_val"] == x[0, f] and node["feature_decision_threshold"] == tree.tree_.threshold[n]
            assert node["feature_desc"] == CALCS[selected[f].split("__")[1]].replace("    ", "").replace("\n\n", "")
    assert extractor.extracted_features_columns == FEATURES


def test_lists_and_arrays_take_the_column_names(fitted):
    extractor, model, table, _ = fitted
    rck = _explainer(extractor, model)
    rows = table.iloc[:2].values.tolist()
    assert [r["episode_id"] for r in rck.predict(rows)] == ["100", "101"]
    assert len(rck.predict(table.iloc[:2].values)) == 2
    with pytest.raises(Exception, match="^Size of column_names must be equal to n_features in the input$"):
        rck.predict([[1, 2, 3]])
    assert len(rck.predict(table.iloc[:0])) == 0
    assert len(rck.predict(pd.DataFrame())) == 0  # no rows: nothing is looked up


def test_a_failing_row_puts_the_training_feature_list_back(fitted):
    extractor, model, table, _ = fitted
    rck = _explainer(extractor, model)

    class Short(FastExtractor):
        def transform(self, X):
            out = super().transform(X).iloc[:, :2]
            self.extracted_features_columns = list(out.columns)
            return out

    short = Short()
    short.extracted_features_columns = list(FEATURES)
    rck.generate_root_cause_pipeline(short, model)
    with pytest.raises(KeyError):
        rck.predict(table.iloc[:1])
    assert short.extracted_features_columns == FEATURES


def _search(steps):
    q = QARNPipeline()
    q.set_best_estimator(Pipeline(steps) if all(isinstance(s, tuple) for s in steps) else type("B", (), {"steps": steps})())
    return q


@pytest.mark.parametrize("make, message", [
    (lambda e, m: None, "^QARN pipeline not provided in the Root Cause KPI.$"),
    (lambda e, m: "nope", "^Pipeline object provided is not a valid QARN pipeline.$"),
    (lambda e, m: _search([("x", DecisionTreeClassifier()), ("m", m)]),
     "^Not valid episode_feature_extractor object inside pipeline.best_estimator.steps tuple. Provide a valid object - \n"
     " eg: `\\('Episode Feature Extractor', episodic_extractor\\)`$"),
    (lambda e, m: _search([DecisionTreeClassifier(), ("m", m)]),
     "^episode_feature_extractor object should be first item in the pipeline stages.$"),
    (lambda e, m: _search([e, "m"]),
     "^QARN_pipeline object or its tuple containing fitted feature_selector and model should be second item in the "
     "pipeline stages.$"),
    (lambda e, m: _search([e, ("m", type("P", (), {"steps": [("s", DecisionTreeClassifier()), m.steps[1]]})())]),
     "^Not valid SelectKBest object     inside pipeline.best_estimator.steps tuple. Provide a valid object - \n eg:     "),
    (lambda e, m: _search([e, ("m", type("P", (), {"steps": [["s", DecisionTreeClassifier()], m.steps[1]]})())]),
     "^feature_selector object not present at the right place in the modelling pipeline.$"),
    (lambda e, m: _search([e, ("m", type("P", (), {"steps": [m.steps[0], ("t", SelectKBest())]})())]),
     "^Not valid model object     inside pipeline.best_estimator.steps tuple. Provide a sklearn's DecisionTreesClassfier "
     "or    RandomForestClassifier$"),
    (lambda e, m: _search([e, ("m", type("P", (), {"steps": [m.steps[0], ["t", SelectKBest()]]})())]),
     "^Decision Tree model should second item in the pipeline stages.$"),
])
def test_structure_checks(fitted, make, message):
    extractor, model, _, _ = fitted
    rck = RootCauseKPI(["a"], qarn_pipeline=make(extractor, model))
    with pytest.raises(Exception, match=message) as info:
        rck.check_qarn_pipeline()
    assert type(info.value) is Exception


def test_structure_edge_cases(fitted):
    extractor, model, table, _ = fitted
    with pytest.raises(Exception, match="should be second item"):  # step 1 must be a tuple, not a list
        RootCauseKPI(["a"], qarn_pipeline=_search([("e", extractor), ["m", model]])).check_qarn_pipeline()
    rck = RootCauseKPI(["a"], qarn_pipeline=_search([("e", extractor), ("m", model)]))
    rck.check_qarn_pipeline()
    assert rck.feature_selector is model.steps[0][1] and rck.model is model.steps[1][1]
    with pytest.raises(IndexError):
        RootCauseKPI(["a"], qarn_pipeline=_search([("e", extractor)])).check_qarn_pipeline()
    with pytest.raises(TypeError):
        RootCauseKPI(["a"], qarn_pipeline=_search([("e", extractor), QARNPipeline()])).check_qarn_pipeline()
    forest = Pipeline([model.steps[0], ("f", RandomForestClassifier(n_estimators=2).fit(
        model.steps[0][1].transform(FastExtractor().transform(table)), np.arange(60) % 2))])
    rck = _explainer(extractor, forest)
    rck.check_qarn_pipeline()
    with pytest.raises(AttributeError):
        rck.predict(table.iloc[:1])


def test_generate_and_construct(fitted):
    extractor, model, _, _ = fitted
    with pytest.raises(TypeError):
        RootCauseKPI()
    rck = RootCauseKPI(["x"], model_pipeline=model, episode_feature_extractor=extractor)
    assert rck.get_params(deep=False) == {"column_names": ["x"], "qarn_pipeline": None, "model_pipeline": model,
                                          "episode_feature_extractor": extractor}
    assert "RootCauseKPI(" in repr(rck) and str(rck) == repr(rck)
    with pytest.raises(Exception, match="^episode_feature_ectractor object not provided"):
        rck.generate_root_cause_pipeline()
    assert rck.episode_feature_extractor is None and rck.model_pipeline is None
    with pytest.raises(Exception, match="^model_pipeline object not provided. Provide a valid model_pipeline before "
                                        "calling generate_root_cause_pipeline.$"):
        rck.generate_root_cause_pipeline(extractor)
    rck.generate_root_cause_pipeline(extractor, model)
    assert isinstance(rck.qarn_pipeline, QARNPipeline) and rck.qarn_pipeline.best_score is None
    assert rck.qarn_pipeline.best_estimator.steps[0] == ("feature engg", extractor)
    extractor.extracted_features_columns = None
    with pytest.raises(Exception, match="^Column names of extracted features not provided. Run episodic feature "
                                        "extractor in pipeline$"):
        rck.predict(pd.DataFrame({"episode_id": [1], "episode_data": [None]}))


def test_with_real_tsfresh_features(episodes):
    table, y = episodes
    extractor = TSFreshFeatureExtractor()
    feats = extractor.fit_transform(table)
    model = Pipeline([("s", SelectKBest(f_classif, k=4)), ("t", DecisionTreeClassifier(max_depth=2, random_state=0))])
    model.fit(feats.values, y)
    out = _explainer(extractor, model).predict(table.iloc[:3])
    assert [r["prediction"] for r in out] == [[0], [1], [0]]
    assert out[0]["tree_path"][0]["feature"].startswith("a__") and out[0]["tree_path"][0]["feature_desc"]


# ---- KPI report ----------------------------------------------------------------------------

@pytest.mark.parametrize("parts, expected", [
    (["a", "mean"], None),
    (["x", "c", "a_'s t'", "b_0"], {"a": "s t", "b": 0}),
    (["x", "c", "p_NaN"], {"p": np.nan}),
    (["x", "c", "p_-INF", "q_inf"], {"p": -np.inf, "q": np.inf}),
    (["x", "c", "v_1.5e3"], {"v": 1500.0}),
    (["x", "c", "max_shift_10"], {"max_shift": 10}),
    (["x", "c", "a_1", "a_2"], {"a": 2}),
])
def test_get_config_from_string(parts, expected):
    out = get_config_from_string(parts)
    if expected is None:
        assert out is None
    else:
        assert list(out) == list(expected)
        for k, v in expected.items():
            assert out[k] == v or (np.isnan(v) and np.isnan(out[k]))


def test_get_config_from_string_errors():
    with pytest.raises(IndexError):
        get_config_from_string(["x", "c", "novalue"])
    with pytest.raises(ValueError):
        get_config_from_string(["x", "c", "a_b"])


@pytest.fixture
def shown(monkeypatch, fitted):
    monkeypatch.setattr(kpi_utils, "get_feature_calc_mapper", lambda: {k: "<b>" + v + "</b> & more" for k, v in CALCS.items()})
    out = []
    monkeypatch.setattr(kpi_utils, "display", out.append)
    return out


@pytest.mark.parametrize("verbosity, tables, columns", [("high", 2, 5), ("low", 1, 3), ("other", 1, 5)])
def test_feature_tree_report(fitted, shown, verbosity, tables, columns):
    extractor, model, _, _ = fitted
    q = QARNPipeline()
    q.set_best_estimator(Pipeline([("e", extractor), ("m", model)]))  # the model nested in a pipeline
    graph, frame = temporal_feature_tree_kpi(q, verbosity=verbosity)
    assert len(shown) == tables and frame.shape[1] == columns
    assert list(frame["feature importance"]) == sorted(frame["feature importance"], reverse=True)
    assert type(graph).__name__ == "Dot" and "node" in graph.to_string()
    html = shown[-1].data
    assert "<table>" in html and "X" in html
    if verbosity == "high":
        assert "&lt;/b&gt; &amp; more" in shown[0].data and "<b>" not in shown[0].data
        assert list(frame.columns) == ["Node", "feature", "feature importance", "feature calculation method",
                                       "parameters"]


def test_feature_tree_report_errors(fitted, shown):
    extractor, model, _, _ = fitted
    with pytest.raises(Exception, match="^Train the model first by calling execute/fit method$"):
        temporal_feature_tree_kpi(QARNPipeline())
    q = QARNPipeline()
    q.set_best_estimator(model)
    with pytest.raises(Exception, match="^Column names of extracted features not provided." + " " * 15 +
                                        "Either run episodic feature extractor in pipeline or provide the" + " " * 16 +
                                        'column names using "episodic_extractor.extracted_features_columns" from the '
                                        r"object.\)$"):
        temporal_feature_tree_kpi(q)
    graph, frame = temporal_feature_tree_kpi(q, extracted_feature_columns=FEATURES)
    assert len(frame) >= 1
    shown.clear()
    one_class = Pipeline([("s", SelectKBest(f_classif, k=2)), ("t", DecisionTreeClassifier())])
    one_class.fit(np.random.default_rng(0).normal(size=(10, 5)), np.r_[np.zeros(9), 1])
    one_class.steps[1][1].fit(np.zeros((4, 2)), np.zeros(4))
    q.set_best_estimator(one_class)
    with pytest.raises(ValueError, match="^The feature importance in the data for all the columns is 0. Please check "
                                         "if you data has 2 or more disctinct classes.$"):
        temporal_feature_tree_kpi(q, extracted_feature_columns=FEATURES)
    assert shown == []


# ---- episode grouping ----------------------------------------------------------------------

def test_generate_episode_data():
    df = pd.DataFrame({"eid": [7, 3, 7, None], "t": [1, 2, 3, 4], "a": [1.0, 2.0, 3.0, 4.0], "b": [5, 6, 7, 8]},
                      index=[10, 11, 12, 13])
    sensors = ["a", "b"]
    out = generate_episode_data(df, "eid", sensors, "t")
    assert list(out.columns) == ["eid", "episode_data"] and list(out.index) == [0, 1] and list(out.eid) == [3, 7]
    seven = out.episode_data[1]
    assert list(seven.columns) == ["t", "a", "b"] and list(seven.index) == [10, 12] and sensors == ["a", "b"]
    as_dict = generate_episode_data(df, "eid", sensors, None, 1).episode_data[1]
    assert as_dict == {"a": {10: 1.0, 12: 3.0}, "b": {10: 5, 12: 7}}
    empty_cols = generate_episode_data(df, "eid", None, None).episode_data[0]
    assert empty_cols.shape == (1, 0)
    assert isinstance(generate_episode_data(df, "eid", sensors, "t", True).episode_data[0], dict)
    with pytest.raises(Exception, match="^`episode_data_type` value is invalid. Provide value of either 0 or 1.$"):
        generate_episode_data(df, "eid", sensors, "t", 2)
    with pytest.raises(TypeError):
        generate_episode_data(df, "eid", ("a",), "t")
    with pytest.raises(ValueError):
        generate_episode_data(df.iloc[:0], "eid", sensors, "t", 2)


def test_overridden_classifier_and_selector_methods_are_called(fitted):
    extractor, model, table, _ = fitted
    calls = []
    tree, sel = model.steps[1][1], model.steps[0][1]
    tree.predict_proba = lambda X: calls.append("proba") or np.array([[0.25, 0.75]])
    original = type(sel).transform
    sel.transform = lambda X: calls.append("select") or original(sel, X)
    out = _explainer(extractor, model).predict(table.iloc[:2])
    assert calls == ["select", "proba", "select", "proba"] and out[0]["prediction_proba"] == [[0.25, 0.75]]
