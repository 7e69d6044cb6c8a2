// Root causes of key-performance-indicator predictions: a decision tree over episode
// features predicts the class of every episode, and its decision path explains why.
#include "support/velora.h"

#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

static nb::handle RootCauseKPICls;

[[noreturn]] static void fail(const std::string &message) { raise(PyExc_Exception, message); }

static nb::object extractor_class() {
    return global("qarn").attr("feature_engineering").attr("timeseries").attr("episode_feature_extractor").attr(
        "TSFreshFeatureExtractor");
}

static nb::object search_pipeline_class() { return global("qarn").attr("pipeline").attr("qarn_pipeline").attr("QARNPipeline"); }

static nb::object item(nb::handle seq, Py_ssize_t i) {
    PyObject *r = PySequence_GetItem(seq.ptr(), i);
    if (!r) {
        // Objects that are not sequences but allow subscription (a mapping, say).
        PyErr_Clear();
        r = PyObject_GetItem(seq.ptr(), nb::int_(i).ptr());
        if (!r)
            throw nb::python_error();
    }
    return nb::steal(r);
}

static nb::object steps_of(nb::handle self) { return self.attr("qarn_pipeline").attr("best_estimator").attr("steps"); }

static void rck_init(nb::object self, nb::object column_names, nb::object qarn_pipeline, nb::object model_pipeline,
                     nb::object episode_feature_extractor) {
    // The search pipeline's constructor is not run: the explainer holds only these.
    nb::setattr(self, "qarn_pipeline", qarn_pipeline);
    nb::setattr(self, "column_names", column_names);
    nb::setattr(self, "episode_feature_extractor", episode_feature_extractor);
    nb::setattr(self, "feature_selector", nb::none());
    nb::setattr(self, "model", nb::none());
    nb::setattr(self, "model_pipeline", model_pipeline);
}

static void check_qarn_pipeline(nb::object self) {
    if (self.attr("qarn_pipeline").is_none())
        fail("QARN pipeline not provided in the Root Cause KPI.");
    if (!is_instance(self.attr("qarn_pipeline"), search_pipeline_class()))
        fail("Pipeline object provided is not a valid QARN pipeline.");
    nb::object first = item(steps_of(self), 0);
    if (PyTuple_Check(first.ptr())) {
        nb::object extractor = item(item(steps_of(self), 0), 1);
        if (!is_instance(extractor, extractor_class()))
            fail("Not valid episode_feature_extractor object inside pipeline.best_estimator.steps tuple. "
                 "Provide a valid object - \n eg: `('Episode Feature Extractor', episodic_extractor)`");
        nb::setattr(self, "episode_feature_extractor", extractor);
    } else {
        if (!is_instance(first, extractor_class()))
            fail("episode_feature_extractor object should be first item in the pipeline stages.");
        nb::setattr(self, "episode_feature_extractor", first);
    }
    nb::object second = item(steps_of(self), 1);
    if (!PyTuple_Check(second.ptr()) && !is_instance(second, search_pipeline_class()))
        fail("QARN_pipeline object or its tuple containing fitted feature_selector and model should be second item "
             "in the pipeline stages.");
    nb::object selector = item(item(item(steps_of(self), 1), 1).attr("steps"), 0);
    bool selector_tuple = PyTuple_Check(selector.ptr());
    selector = item(selector, 1);
    if (!is_instance(selector, global("SelectKBest")))
        fail(selector_tuple ? "Not valid SelectKBest object     inside pipeline.best_estimator.steps tuple. Provide a "
                              "valid object - \n eg:     `('Episode Feature Extractor', episodic_extractor)`"
                            : "feature_selector object not present at the right place in the modelling pipeline.");
    nb::setattr(self, "feature_selector", selector);
    nb::object model = item(item(item(steps_of(self), 1), 1).attr("steps"), 1);
    bool model_tuple = PyTuple_Check(model.ptr());
    model = item(model, 1);
    if (!is_instance(model, global("DecisionTreeClassifier")) && !is_instance(model, global("RandomForestClassifier")))
        fail(model_tuple ? "Not valid model object     inside pipeline.best_estimator.steps tuple. Provide a sklearn's "
                           "DecisionTreesClassfier or    RandomForestClassifier"
                         : "Decision Tree model should second item in the pipeline stages.");
    nb::setattr(self, "model", model);
}

static void generate_root_cause_pipeline(nb::object self, nb::object episode_feature_extractor,
                                         nb::object model_pipeline) {
    nb::setattr(self, "episode_feature_extractor", episode_feature_extractor);
    nb::setattr(self, "model_pipeline", model_pipeline);
    if (episode_feature_extractor.is_none())
        fail("episode_feature_ectractor object not provided. Provide a valid episode_feature_extractor object before "
             "calling generate_root_cause_pipeline.");
    if (model_pipeline.is_none())
        fail("model_pipeline object not provided. Provide a valid model_pipeline before calling "
             "generate_root_cause_pipeline.");
    nb::list steps;
    steps.append(nb::make_tuple("feature engg", episode_feature_extractor));
    steps.append(nb::make_tuple("model", model_pipeline));
    nb::object pipeline = global("Pipeline")("steps"_a = steps);
    nb::object search = global("QARNPipeline")();
    search.attr("set_best_estimator")(pipeline);
    nb::setattr(self, "qarn_pipeline", search);
}

/// The description text of a feature calculator, as the records show it.
static nb::object description(nb::handle mapper, nb::handle feature_name) {
    nb::object calculator = item(feature_name.attr("split")("__"), 1);
    nb::object text = mapper[calculator];
    text = text.attr("replace")("    ", "").attr("replace")("\n\n", "");
    return nb::steal(PyObject_Str(text.ptr()));
}

static nb::object rck_predict(nb::object self, nb::object X) {
    nb::object np = global("np"), pd = global("pd");
    self.attr("check_qarn_pipeline")();
    if (is_list(X) || is_instance(X, np.attr("ndarray"))) {
        X = pd.attr("DataFrame")(X);
        if (!eq(nb::int_(nb::len(nb::object(self.attr("column_names")))), X.attr("shape")[1]))
            fail("Size of column_names must be equal to n_features in the input");
        X.attr("columns") = self.attr("column_names");
    }
    nb::object extractor = self.attr("episode_feature_extractor");
    nb::object training = extractor.attr("extracted_features_columns");
    if (training.is_none())
        fail("Column names of extracted features not provided. Run episodic feature extractor in pipeline");
    nb::object selector = self.attr("feature_selector"), model = self.attr("model");
    nb::object mask = selector.attr("get_support")();
    nb::list selected;
    {
        nb::object names = global("list")(training);
        for (std::size_t i = 0; i < nb::len(names); ++i)
            if (truthy(mask[nb::int_(i)]))
                selected.append(names[i]);
    }
    nb::object importances = model.attr("feature_importances_");
    nb::object mapper = global("get_feature_calc_mapper")();
    nb::object tree = model.attr("tree_");
    nb::object features = tree.attr("feature").attr("tolist")(), thresholds = tree.attr("threshold").attr("tolist")();

    // Node names, importances and descriptions once per call; leaves test no feature.
    std::size_t n_nodes = nb::len(features);
    std::vector<long> feature_of(n_nodes);
    std::vector<nb::object> name_of(n_nodes), importance_of(n_nodes), desc_of(n_nodes);
    for (std::size_t n = 0; n < n_nodes; ++n) {
        feature_of[n] = nb::cast<long>(features[n]);
        if (feature_of[n] < 0)
            continue;
        name_of[n] = item(selected, feature_of[n]);
        importance_of[n] = importances[nb::int_(feature_of[n])];
        desc_of[n] = description(mapper, name_of[n]);
    }

    nb::object id_col = extractor.attr("episode_id"), data_col = extractor.attr("episode_data_column");
    nb::list two_columns;
    two_columns.append(id_col);
    two_columns.append(data_col);
    nb::object index = X.attr("index"), loc = X.attr("loc");
    nb::list records;
    std::size_t rows = nb::cast<std::size_t>(X.attr("shape")[0]);
    for (std::size_t i = 0; i < rows; ++i) {
        nb::object label = index[nb::int_(i)];
        nb::object episode = pd.attr("DataFrame")(loc[nb::make_tuple(label, two_columns)]).attr("T");
        nb::object taken;
        try {
            nb::object extracted = extractor.attr("transform")(episode);
            nb::object frame = pd.attr("DataFrame")(extracted, "columns"_a = extractor.attr("extracted_features_columns"));
            taken = frame[training];
        } catch (...) {
            // A failed row must not leave the extractor holding that row's feature list.
            nb::setattr(extractor, "extracted_features_columns", training);
            throw;
        }
        nb::setattr(extractor, "extracted_features_columns", training);
        nb::object values = selector.attr("transform")(taken);
        nb::object prediction = model.attr("predict")(values);
        nb::object proba = model.attr("predict_proba")(values);
        nb::object path = model.attr("decision_path")(values).attr("indices").attr("tolist")();
        nb::object row = values[0];
        nb::list tree_path;
        for (nb::handle node : path) {
            long n = nb::cast<long>(node);
            nb::dict rec;
            rec["treenode_id"] = nb::int_(n);
            bool leaf = feature_of[n] < 0;
            rec["feature"] = leaf ? nb::none() : name_of[n];
            rec["feature_imp"] = leaf ? nb::none() : importance_of[n];
            rec["record_feature_val"] = leaf ? nb::object(nb::none()) : nb::object(row[nb::int_(feature_of[n])]);
            rec["feature_decision_threshold"] = leaf ? nb::object(nb::none()) : nb::object(thresholds[n]);
            rec["feature_desc"] = leaf ? nb::none() : desc_of[n];
            tree_path.append(rec);
        }
        nb::dict record;
        record["episode_id"] = nb::steal(PyObject_Str(nb::object(loc[nb::make_tuple(label, id_col)]).ptr()));
        record["prediction"] = prediction.attr("tolist")();
        record["prediction_proba"] = proba.attr("tolist")();
        record["tree_path"] = tree_path;
        records.append(record);
    }
    return np.attr("array")(records);
}

static nb::object rck_repr(nb::object self) {
    // Not the search pipeline's text: the explainer holds none of its search state.
    return import_name("sklearn.base", "BaseEstimator").attr("__repr__")(self);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import("sklearn");
    m.import_from("sklearn.ensemble", {"RandomForestClassifier"});
    m.import_from("sklearn.feature_selection", {"SelectKBest"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("sklearn.tree", {"DecisionTreeClassifier"});
    m.import("velora_ts_libs.deps.qarn", "qarn");
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.utils.tsfresh_utils", {"get_feature_calc_mapper"});
    RootCauseKPICls =
        Class(m, "RootCauseKPI", {global("QARNPipeline")}, "Information for Temporal Feature Tree.")
            .def("__init__", rck_init,
                 {"self", "column_names", arg("qarn_pipeline") = none(), arg("model_pipeline") = none(),
                  arg("episode_feature_extractor") = none()})
            .def("check_qarn_pipeline", check_qarn_pipeline, {"self"},
                 "Checking qarn pipeline structure required for KPI.")
            .def("generate_root_cause_pipeline", generate_root_cause_pipeline,
                 {"self", arg("episode_feature_extractor") = none(), arg("model_pipeline") = none()},
                 "Generate merged qarn pipeline containing episode_feature_extractor and model pipeline for the user.")
            .def("predict", rck_predict, {"self", "X"}, "Predict function for JQD to return KPI from tree.")
            .def("__repr__", rck_repr, {"self"})
            .def("__str__", rck_repr, {"self"})
            .finish()
            .release();
}
