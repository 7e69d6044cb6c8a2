// The notebook report of a root-cause model: importance and calculator tables of the
// features the decision tree uses, and the drawing of the tree.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

// Reports on a fitted pipeline by flattening its steps, picking out the feature names, the
// selector and the decision tree, and joining them by column position. The position of a name
// among the selected ones is also its index in the tree's importances, so the order must be kept
// throughout. Each name is split at double underscores into source, calculator and parameters, and
// this helper turns the parameters into a dictionary. The tables are displayed first; then the
// tree is drawn and returned with the sorted table.
static nb::object get_config_from_string(nb::object parts) {
    // Skips source and calculator: "value__quantile__q_0.5" arrives as three parts, leaves "q_0.5"
    // and gives {"q": 0.5}.
    nb::object params = parts[slice_of(nb::int_(2), none())];
    if (nb::len(params) == 0) return nb::none();
    nb::dict config;
    nb::object np = global("np");
    for (nb::handle part : params) {
        // Splits at the last underscore only, so a parameter name may contain underscores:
        // "num_lags_3" gives "num_lags" and "3".
        nb::object pieces = part.attr("rsplit")("_", 1);
        nb::object name = pieces[1 - 1], text = pieces[1];
        std::string lower = nb::cast<std::string>(text.attr("lower")());
        // literal_eval does not accept nan and inf as bare words, so they are handled first. The
        // lowercase copy serves only these tests; literal_eval gets the original text, so True and
        // quoted strings keep their case.
        if (lower == "nan")
            config[name] = np.attr("nan");
        else if (lower == "-inf")
            config[name] = nb::float_(-INFINITY);
        else if (lower == "inf")
            config[name] = nb::float_(INFINITY);
        else
            config[name] = global("ast").attr("literal_eval")(text);
    }
    return config;
}

/// The estimators of a pipeline's steps, nested pipelines searched depth first, in order.
static void flat_steps(nb::handle steps, nb::list& out) {
    nb::object pipeline_class = import_name("sklearn.pipeline", "Pipeline");
    for (nb::handle step : steps) {
        // A step is a (name, estimator) pair.
        nb::object est = step[nb::int_(1)];
        if (is_instance(est, pipeline_class))
            flat_steps(est.attr("steps"), out);
        else
            out.append(est);
    }
}

static nb::object clean_description(nb::handle text) {
    // The indentation goes first, so that a line holding just four blanks becomes an empty one,
    // which the second replacement then removes.
    nb::object cleaned = text.attr("replace")("    ", "").attr("replace")("\n\n", "");
    return to_str(cleaned);
}

static nb::object temporal_feature_tree_kpi(nb::object pipeline, nb::object extracted_feature_columns,
                                            nb::object verbosity) {
    nb::object best = pipeline.attr("best_estimator");
    if (best.is_none()) raise(PyExc_Exception, "Train the model first by calling execute/fit method");
    nb::list estimators;
    flat_steps(best.attr("steps"), estimators);
    // Names given by the caller win. Otherwise the last extractor in the flattened steps supplies
    // them.
    if (extracted_feature_columns.is_none()) {
        for (nb::handle est : estimators)
            if (is_instance(est, global("TSFreshFeatureExtractor")))
                extracted_feature_columns = est.attr("extracted_features_columns");
        if (extracted_feature_columns.is_none())
            raise(PyExc_Exception,
                  "Column names of extracted features not provided." + std::string(15, ' ') +
                      "Either run episodic feature extractor in pipeline or provide the" + std::string(16, ' ') +
                      "column names using \"episodic_extractor.extracted_features_columns\" from the object.)");
    }
    nb::object model = nb::none();
    nb::list selected;
    for (nb::handle est : estimators) {
        if (is_instance(est, global("SelectKBest"))) {
            // The mask has one flag for each column the selector saw, so the names must be in that
            // same column order.
            nb::object mask = est.attr("get_support")();
            nb::object names = global("list")(extracted_feature_columns);
            for (std::size_t i = 0; i < nb::len(names); ++i)
                if (truthy(mask[nb::int_(i)])) selected.append(names[i]);
        }
        if (is_instance(est, global("DecisionTreeClassifier"))) model = nb::borrow(est);
    }
    // The importances follow the columns the tree was trained on, which are taken to be the
    // selected ones in the same order.
    nb::object importances = model.attr("feature_importances_");
    nb::object mapper = global("get_feature_calc_mapper")();
    nb::list importance_table, calculator_table, short_table;
    importance_table.append(
        nb::make_tuple("Node", "feature", "feature importance", "feature calculation method", "parameters"));
    calculator_table.append(nb::make_tuple("feature calculation method", "description"));
    short_table.append(nb::make_tuple("Node", "feature", "feature importance"));
    nb::object round = global("round");
    for (std::size_t i = 0; i < nb::len(selected); ++i) {
        nb::object name = selected[i];
        nb::object parts = name.attr("split")("__");
        nb::object importance = importances[nb::int_(i)];
        // Unused features are left out but the numbering is not closed up: if only columns 0 and 3
        // matter, the nodes are X0 and X3, matching the tree's own column indexes. The test comes
        // before rounding, so a tiny importance can still appear as 0.0.
        if (eq(importance, nb::int_(0))) continue;
        nb::object node = nb::str(("X" + std::to_string(i)).c_str());
        nb::object rounded = round(importance, 5);
        nb::object calculator = parts[1];
        importance_table.append(
            nb::list(nb::make_tuple(node, name, rounded, calculator, get_config_from_string(parts))));
        short_table.append(nb::list(nb::make_tuple(node, name, rounded)));
        nb::object calc_row = nb::list(nb::make_tuple(calculator, clean_description(mapper[calculator])));
        // A calculator used by several features is described once.
        if (!contains(calculator_table, calc_row)) calculator_table.append(calc_row);
    }
    // A length of 1 means that only the heading row is there.
    if (nb::len(importance_table) == 1 || nb::len(calculator_table) == 1)
        raise(PyExc_ValueError,
              "The feature importance in the data for all the columns is 0. Please check if you "
              "data has 2 or more disctinct classes.");
    // "low" selects the three-column table and any other value the full one; "high" also shows the
    // calculator descriptions.
    nb::list table = eq(verbosity, nb::str("low")) ? short_table : importance_table;
    nb::object headers = global("list")(table[0]);
    nb::list rows = nb::borrow<nb::list>(nb::object(table)[slice_of(nb::int_(1), none())]);
    nb::object frame = global("pd")
                           .attr("DataFrame")(rows, "columns"_a = headers)
                           .attr("sort_values")("feature importance", "ascending"_a = false);
    // The importance is at index 2 in both table forms, so one sort key serves both.
    nb::object shown = global("sorted")(rows, "key"_a = global("itemgetter")(2), "reverse"_a = true);
    nb::object tabulate = global("tabulate"), display = global("display"), HTML = global("HTML");
    if (eq(verbosity, nb::str("high"))) {
        nb::object calc_rows = nb::object(calculator_table)[slice_of(nb::int_(1), none())];
        display(HTML(tabulate(calc_rows, "headers"_a = global("list")(calculator_table[0]), "tablefmt"_a = "html")));
    }
    display(HTML(tabulate(shown, "headers"_a = headers, "tablefmt"_a = "html")));
    // The tree is written as DOT text into memory and parsed from there, so no file is created.
    nb::object buffer = global("StringIO")();
    global("export_graphviz")(model, "out_file"_a = buffer, "label"_a = "all", "node_ids"_a = true, "filled"_a = true,
                              "rounded"_a = true, "proportion"_a = true, "impurity"_a = false,
                              "special_characters"_a = true);
    nb::object graph = global("pydotplus").attr("graph_from_dot_data")(buffer.attr("getvalue")());
    return nb::make_tuple(graph, frame);
}

VELORA_MODULE(m) {
    m.import_from("operator", {"itemgetter"});
    m.import("pandas", "pd");
    m.import("ast");
    m.import("numpy", "np");
    m.import("pydotplus");
    m.import_from("IPython.display", {"HTML", "display"});
    m.import_from("six", {"StringIO"});
    m.import_from("sklearn.feature_selection", {"SelectKBest"});
    m.import_from("sklearn.tree", {"DecisionTreeClassifier", "export_graphviz"});
    m.import_from("velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor",
                  {"TSFreshFeatureExtractor"});
    m.import_from("velora_ts_libs.deps.qarn.utils.qarn_tabulate", {"tabulate"});
    m.import_from("velora_ts_libs.deps.qarn.utils.tsfresh_utils", {"get_feature_calc_mapper"});
    m.def("get_config_from_string", get_config_from_string, {"parts"},
          "Parameter dictionary of the parts of one extracted feature name (None without parameters).");
    m.def("temporal_feature_tree_kpi", temporal_feature_tree_kpi,
          {"pipeline", arg("extracted_feature_columns") = none(), arg("verbosity") = "high"},
          "Show the feature-importance (and calculator) tables of a fitted root-cause pipeline and\n"
          "return (tree drawing, importance table sorted by importance).");
}
