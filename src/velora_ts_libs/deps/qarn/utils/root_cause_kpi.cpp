// Root causes of key-performance-indicator predictions: a decision tree over episode
// features predicts the class of every episode, and its decision path explains why.
#include "support/velora.h"
#include "support/keep.h"
#include "kernels/trees/decision_path.hpp"

#include <cmath>

#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

static nb::handle RootCauseKPICls;

// Raises the plain Exception class, so a caller cannot tell these failures apart by type, only by
// their text. Being noreturn, it lets the code after a check rely on the condition it tested.
[[noreturn]] static void fail(const std::string& message) {
    raise(PyExc_Exception, message);
}

// Walks the package's attributes at the time of the call instead of binding the class when the
// module loads, so the submodule has to be reachable from the package by then.
static nb::object extractor_class() {
    return global("qarn")
        .attr("feature_engineering")
        .attr("timeseries")
        .attr("episode_feature_extractor")
        .attr("TSFreshFeatureExtractor");
}

static nb::object search_pipeline_class() {
    return global("qarn").attr("pipeline").attr("qarn_pipeline").attr("QARNPipeline");
}

// Reads the steps afresh on each call, so a replaced pipeline is seen at once. It needs a
// qarn_pipeline that is not None and whose best_estimator has steps.
static nb::object steps_of(nb::handle self) {
    return self.attr("qarn_pipeline").attr("best_estimator").attr("steps");
}

// Only stores its arguments and checks none of them. The selector and the model start as None and
// are filled by check_qarn_pipeline. An object built without a pipeline needs
// generate_root_cause_pipeline before predict can work.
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

// Besides checking the structure, this binds the extractor, selector and model that predict uses,
// replacing an extractor given to the constructor. Each is stored as soon as it passes, so a
// failure further on leaves the earlier ones already updated.
static void check_qarn_pipeline(nb::object self) {
    if (self.attr("qarn_pipeline").is_none()) fail("QARN pipeline not provided in the Root Cause KPI.");
    if (!is_instance(self.attr("qarn_pipeline"), search_pipeline_class()))
        fail("Pipeline object provided is not a valid QARN pipeline.");
    nb::object first = item(steps_of(self), 0);
    // A step may be a (name, object) pair or the bare object; the pair is unwrapped before its
    // class is tested.
    if (is_tuple(first)) {
        nb::object extractor = item(item(steps_of(self), 0), 1);
        if (!is_instance(extractor, extractor_class()))
            fail(
                "Not valid episode_feature_extractor object inside pipeline.best_estimator.steps tuple. "
                "Provide a valid object - \n eg: `('Episode Feature Extractor', episodic_extractor)`");
        nb::setattr(self, "episode_feature_extractor", extractor);
    } else {
        if (!is_instance(first, extractor_class()))
            fail("episode_feature_extractor object should be first item in the pipeline stages.");
        nb::setattr(self, "episode_feature_extractor", first);
    }
    nb::object second = item(steps_of(self), 1);
    if (!is_tuple(second) && !is_instance(second, search_pipeline_class()))
        fail(
            "QARN_pipeline object or its tuple containing fitted feature_selector and model should be second item "
            "in the pipeline stages.");
    // For steps [("feature engg", E), ("model", P)] where P has steps [("select", S), ("tree",
    // T)], this goes to P and then to ("select", S); the later item(selector, 1) gives S. The
    // model is reached the same way through position 1 of P's steps.
    nb::object selector = item(item(item(steps_of(self), 1), 1).attr("steps"), 0);
    // Recorded before selector is overwritten, because the error text depends on the form in which
    // the step was found.
    bool selector_tuple = is_tuple(selector);
    selector = item(selector, 1);
    if (!is_instance(selector, global("SelectKBest")))
        fail(selector_tuple ? "Not valid SelectKBest object     inside pipeline.best_estimator.steps tuple. Provide a "
                              "valid object - \n eg:     `('Episode Feature Extractor', episodic_extractor)`"
                            : "feature_selector object not present at the right place in the modelling pipeline.");
    nb::setattr(self, "feature_selector", selector);
    nb::object model = item(item(item(steps_of(self), 1), 1).attr("steps"), 1);
    bool model_tuple = is_tuple(model);
    model = item(model, 1);
    if (!is_instance(model, global("DecisionTreeClassifier")) && !is_instance(model, global("RandomForestClassifier")))
        fail(model_tuple ? "Not valid model object     inside pipeline.best_estimator.steps tuple. Provide a sklearn's "
                           "DecisionTreesClassfier or    RandomForestClassifier"
                         : "Decision Tree model should second item in the pipeline stages.");
    nb::setattr(self, "model", model);
}

// Joins an extractor and a model pipeline into the structure check_qarn_pipeline expects. Nothing
// is fitted here, so both parts must be fitted before predict is called. The arguments are stored
// before they are tested, so a call that raises has already replaced the earlier values.
static void generate_root_cause_pipeline(nb::object self, nb::object episode_feature_extractor,
                                         nb::object model_pipeline) {
    nb::setattr(self, "episode_feature_extractor", episode_feature_extractor);
    nb::setattr(self, "model_pipeline", model_pipeline);
    if (episode_feature_extractor.is_none())
        fail(
            "episode_feature_ectractor object not provided. Provide a valid episode_feature_extractor object before "
            "calling generate_root_cause_pipeline.");
    if (model_pipeline.is_none())
        fail(
            "model_pipeline object not provided. Provide a valid model_pipeline before calling "
            "generate_root_cause_pipeline.");
    nb::list steps;
    // The order matters: the check looks for the extractor at position 0 and the modelling
    // pipeline at position 1. The step names are free.
    steps.append(nb::make_tuple("feature engg", episode_feature_extractor));
    steps.append(nb::make_tuple("model", model_pipeline));
    nb::object pipeline = global("Pipeline")("steps"_a = steps);
    // The joined pipeline is set as the best estimator of a new search object, so steps_of finds
    // it by the same route as the result of a real search, without a search being run.
    nb::object search = global("QARNPipeline")();
    search.attr("set_best_estimator")(pipeline);
    nb::setattr(self, "qarn_pipeline", search);
}

/// The description text of a feature calculator, as the records show it.
static nb::object description(nb::handle mapper, nb::handle feature_name) {
    // Feature names read column__calculator__parameters: "load__quantile__q_0.1" splits into three
    // parts and gives "quantile". The column's own name must therefore contain no double
    // underscore.
    nb::object calculator = item(feature_name.attr("split")("__"), 1);
    nb::object text = mapper[calculator];
    // Indentation goes first, so that a line holding only four spaces becomes empty and its double
    // newline can then be matched: "A\n    \n    B" turns into "A\n\nB" and then "AB".
    text = text.attr("replace")("    ", "").attr("replace")("\n\n", "");
    return to_str(text);
}

// Explains one row at a time: the row is extracted alone, its features are put in training order
// and cut to the selected ones, and the path through the tree is turned into records. What depends
// only on the fitted tree is prepared once before the loop. The result has one dictionary per row,
// in the order of X.
static nb::object rck_predict(nb::object self, nb::object X) {
    nb::object np = global("np"), pd = global("pd");
    // Has to come before the selector and model are read, since the constructor leaves both as
    // None.
    self.attr("check_qarn_pipeline")();
    // Lists and arrays carry no column names, so they are labelled from column_names once the
    // widths agree; a data frame keeps its own labels.
    if (is_list(X) || is_instance(X, np.attr("ndarray"))) {
        X = pd.attr("DataFrame")(X);
        if (!eq(nb::int_(nb::len(nb::object(self.attr("column_names")))), X.attr("shape")[1]))
            fail("Size of column_names must be equal to n_features in the input");
        X.attr("columns") = self.attr("column_names");
    }
    nb::object extractor = self.attr("episode_feature_extractor");
    // Taken before the first transform, because each transform may replace this attribute with the
    // columns of the single row it was given.
    nb::object training = extractor.attr("extracted_features_columns");
    if (training.is_none())
        fail("Column names of extracted features not provided. Run episodic feature extractor in pipeline");
    nb::object selector = self.attr("feature_selector"), model = self.attr("model");
    nb::object mask = selector.attr("get_support")();
    // The tree numbers its features after selection, so names are filtered by the same mask: with
    // names [a, b, c] and mask [true, false, true], feature 1 of the tree is c.
    nb::list selected;
    {
        nb::object names = global("list")(training);
        for (std::size_t i = 0; i < nb::len(names); ++i)
            if (truthy(mask[nb::int_(i)])) selected.append(names[i]);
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
        // scikit-learn marks a leaf with a negative feature number. Its slots in the three vectors
        // stay null, so later code must test feature_of before it reads them.
        if (feature_of[n] < 0) continue;
        name_of[n] = item(selected, feature_of[n]);
        importance_of[n] = importances[nb::int_(feature_of[n])];
        desc_of[n] = description(mapper, name_of[n]);
    }

    nb::object id_col = extractor.attr("episode_id"), data_col = extractor.attr("episode_data_column");
    nb::list two_columns;
    two_columns.append(id_col);
    two_columns.append(data_col);
    // The episodes' ids and readings, by position.
    std::size_t rows = nb::cast<std::size_t>(X.attr("shape")[0]);
    // With no rows these stay None and the columns are not looked up; the loop below then does not
    // run.
    nb::object ids = nb::none(), datas = nb::none();
    if (rows > 0) {
        ids = X[id_col].attr("to_numpy")();
        datas = X[data_col].attr("to_numpy")();
    }
    nb::object index = X.attr("index");

    // A plain SelectKBest and a plain single-output DecisionTreeClassifier are applied from
    // their fitted arrays (same results as their transform, predict, predict_proba and
    // decision_path, without the per-call validation); anything else is called.
    nb::object builtins = nb::module_::import_("builtins");
    // Demands the exact class, not a subclass, and no method replaced on the instance. Either
    // could change the results, and reading the fitted arrays directly would bypass it.
    auto plain = [&](nb::handle obj, nb::handle cls, std::initializer_list<const char*> methods) {
        if (!obj.type().is(cls)) return false;
        nb::object d = nb::getattr(obj, "__dict__", nb::dict());
        for (const char* name : methods)
            if (contains(d, nb::str(name))) return false;
        return true;
    };
    bool fast_select = plain(selector, global("SelectKBest"), {"transform"});
    // The array route reads one block of class values per node, which holds only for a single
    // output.
    bool fast_tree = plain(model, global("DecisionTreeClassifier"), {"predict", "predict_proba", "decision_path"}) &&
                     eq(model.attr("n_outputs_"), nb::int_(1));
    nb::object kept = np.attr("flatnonzero")(mask);
    // Filled only when fast_tree is true; on the other route they stay empty and must not be read.
    I64View left, right, feat;
    F64View thr, value;
    std::size_t n_classes = 0, value_width = 0;
    nb::object classes = nb::none();
    if (fast_tree) {
        left = as_i64(tree.attr("children_left"));
        right = as_i64(tree.attr("children_right"));
        feat = as_i64(tree.attr("feature"));
        thr = as_f64(tree.attr("threshold"));
        nb::object v = tree.attr("value");
        // The value array has the shape (node, output, class). Flattened with one output, the
        // values of node n start at n * value_width: with three classes, node 4 starts at 12.
        value_width = nb::cast<std::size_t>(v.attr("shape")[2]);
        value = as_f64(v.attr("reshape")(-1));
        classes = model.attr("classes_");
        n_classes = nb::cast<std::size_t>(model.attr("n_classes_"));
    }

    // Kept from row to row, so the column matching is redone only when an extraction returns
    // different column names.
    nb::object positions = nb::none(), positions_for = nb::none();
    nb::list records;
    for (std::size_t i = 0; i < rows; ++i) {
        nb::object label = index[nb::int_(i)];
        // An object array filled cell by cell keeps a reading that is itself a sequence in one
        // cell instead of spreading it over several.
        nb::object cells = np.attr("empty")(nb::make_tuple(1, 2), "dtype"_a = builtins.attr("object"));
        cells[nb::make_tuple(0, 0)] = ids[nb::int_(i)];
        cells[nb::make_tuple(0, 1)] = datas[nb::int_(i)];
        nb::object episode = pd.attr("DataFrame")(cells, "index"_a = nb::make_tuple(label), "columns"_a = two_columns);
        nb::object taken;
        try {
            nb::object extracted = extractor.attr("transform")(episode);
            nb::object names = extractor.attr("extracted_features_columns");
            // Positions of the training features among this extraction's columns.
            if (positions.is_none() || !eq(names, positions_for)) {
                // Finds where each training feature sits in this extraction. With training [a, b]
                // and extracted [b, x, a] the positions are [2, 0], so extra columns drop out and
                // the training order is restored.
                nb::dict where;
                std::size_t k = 0;
                for (nb::handle name : names) where[name] = nb::int_(k++);
                nb::list pos, missing;
                for (nb::handle name : training) {
                    if (where.contains(name))
                        pos.append(where[name]);
                    else
                        missing.append(name);
                }
                // A training feature absent from the row has no value to give the selector, so the
                // call stops here instead of shifting the remaining columns.
                if (nb::len(missing) > 0)
                    raise(PyExc_KeyError, nb::cast<std::string>(nb::repr(missing)) + " not in index");
                positions = np.attr("asarray")(pos, "dtype"_a = np.attr("intp"));
                // A separate list, so the comparison for the next row does not depend on an object
                // the extractor may change.
                positions_for = global("list")(names);
            }
            nb::object table = np.attr("asarray")(extracted);
            // The positions are valid only for a two-dimensional table with one column per
            // extracted name; any other shape is rebuilt through a data frame with those names.
            if (nb::cast<long>(table.attr("ndim")) != 2 ||
                nb::cast<std::size_t>(table.attr("shape")[1]) != nb::len(positions_for))
                table = pd.attr("DataFrame")(extracted, "columns"_a = names).attr("to_numpy")();
            taken = table[nb::make_tuple(all_rows(), positions)];
        } catch (...) {
            // A failed row must not leave the extractor holding that row's feature list.
            nb::setattr(extractor, "extracted_features_columns", training);
            throw;
        }
        // Restored after success as well, since the next call to predict reads the training
        // columns from this attribute.
        nb::setattr(extractor, "extracted_features_columns", training);
        nb::object values;
        // Stays false when the selector's own transform is called, so the model's own methods are
        // then used too.
        bool finite = false;
        if (fast_select) {
            values = np.attr("asarray")(taken[nb::make_tuple(all_rows(), kept)], "dtype"_a = np.attr("float64"));
            // Rows with NaN or infinity go through the model's own methods, which decide whether
            // to accept or reject them.
            finite = truthy(np.attr("isfinite")(values).attr("all")());
        } else {
            values = selector.attr("transform")(pd.attr("DataFrame")(taken, "columns"_a = training));
        }
        nb::object prediction, proba, path;
        if (fast_tree && finite) {
            F64View x = as_f64(values);
            std::vector<std::int64_t> nodes = trees::decision_path(left.data, right.data, feat.data, thr.data, x.data);
            // The last node on the path is the leaf reached, and its class values give both the
            // prediction and the probabilities.
            const double* v = value.data + nodes.back() * value_width;
            double total = 0;
            std::size_t best = 0;
            for (std::size_t c = 0; c < n_classes; ++c) {
                total += v[c];
                // The strict comparison keeps the first class on a tie. Leaf values [1, 3] give
                // total 4, best 1 and probabilities [0.25, 0.75].
                if (v[c] > v[best]) best = c;
            }
            // Keeps an all-zero leaf from dividing by zero; its probabilities come out as zeros.
            if (total == 0) total = 1;
            nb::list probs;
            for (std::size_t c = 0; c < n_classes; ++c) probs.append(nb::float_(v[c] / total));
            // The extra list level matches what predict_proba gives for one row, so records have
            // the same form on both routes.
            nb::list one;
            one.append(probs);
            proba = one;
            prediction = classes.attr("take")(nb::make_tuple(nb::int_(best))).attr("tolist")();
            nb::list p;
            for (std::int64_t node : nodes) p.append(nb::int_(node));
            path = p;
        } else {
            prediction = model.attr("predict")(values).attr("tolist")();
            proba = model.attr("predict_proba")(values).attr("tolist")();
            // For a single row, the column indices of the sparse result are the numbers of the
            // nodes visited.
            path = model.attr("decision_path")(values).attr("indices").attr("tolist")();
        }
        nb::object row = values[0];
        nb::list tree_path;
        for (nb::handle node : path) {
            long n = nb::cast<long>(node);
            nb::dict rec;
            rec["treenode_id"] = nb::int_(n);
            bool leaf = feature_of[n] < 0;
            rec["feature"] = leaf ? nb::none() : name_of[n];
            rec["feature_imp"] = leaf ? nb::none() : importance_of[n];
            // The row holds only selected features, which is the numbering feature_of uses. A leaf
            // tests nothing, so apart from its node number its fields are None.
            rec["record_feature_val"] = leaf ? nb::object(nb::none()) : nb::object(row[nb::int_(feature_of[n])]);
            rec["feature_decision_threshold"] = leaf ? nb::object(nb::none()) : nb::object(thresholds[n]);
            rec["feature_desc"] = leaf ? nb::none() : desc_of[n];
            tree_path.append(rec);
        }
        nb::dict record;
        record["episode_id"] = to_str(nb::object(ids[nb::int_(i)]));
        record["prediction"] = prediction;
        record["prediction_proba"] = proba;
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
    // The whole package is bound under this name because the class lookups above start from it.
    m.import("velora_ts_libs.deps.qarn", "qarn");
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.utils.tsfresh_utils", {"get_feature_calc_mapper"});
    // QARNPipeline has to be imported before this point, as it is the base class. The None
    // defaults allow an empty explainer that receives its pipeline later.
    RootCauseKPICls = keep(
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
            .finish());
}
