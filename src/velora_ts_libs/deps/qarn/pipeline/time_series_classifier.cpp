// The pipeline-path search made for classifying time series: every path becomes a
// Classifier with the search's column, window and skip settings, validated by
// group folds.
#include "support/keep.h"
#include "special_search.h"

using namespace velora;
using namespace nb::literals;

// Registers TimeSeriesClassificationPipeline, a QARNPipeline whose search paths are built as
// Classifier. The constructor runs the base constructor, stores the settings, clears the search
// state and calls `_init_execution_params`, which chooses scorer and cross-validator and passes
// the path type and its keywords to the base's setters. The class handle kept here is what the
// constructor needs to reach its base, so it is filled in when the module is set up.
static nb::handle TimeSeriesClassificationPipelineClass;

static void classification_init(nb::object self, nb::object feature_columns, nb::object target_columns,
                                nb::object time_column, nb::object id_column, nb::object lookback_win,
                                nb::object pred_win, nb::object skip_observation) {
    // The base constructor gets no settings, so the column lists are stored below along with the
    // rest. It has to run first: init_settings then overwrites whatever it left in cv, scoring and
    // the best results.
    super_(TimeSeriesClassificationPipelineClass, self).attr("__init__")();
    special_search::init_settings(self, {{"feature_columns", feature_columns},
                                         {"target_columns", target_columns},
                                         {"lookback_win", lookback_win},
                                         {"pred_win", pred_win},
                                         {"time_column", time_column},
                                         {"id_column", id_column},
                                         {"skip_observation", skip_observation}});
}

static void classification_init_execution_params(nb::object self) {
    // The scorer compares labels as numbers and higher is better: for labels 0 and 2 predicted as
    // 1 and 2 the errors are 1 and 0, giving a score of -0.5. Labels therefore have to be numeric.
    // A scorer already set is kept when this method is called again.
    if (self.attr("scoring").is_none())
        global("QARNPipeline").attr("set_scoring")(self, global("get_scorer")("neg_mean_absolute_error"));
    nb::object cv = self.attr("cv");
    // A cv of 1 counts as unset, since one fold leaves nothing to train on. GroupKFold keeps the
    // rows of a group together, so no group is in both the training and the test part of a split;
    // it needs groups to be supplied and at least two distinct ones.
    if (cv.is_none() || eq(cv, nb::int_(1))) nb::setattr(self, "cv", global("GroupKFold")("n_splits"_a = 2));
    self.attr("set_pipeline_type_for_path")(global("Classifier"));
    // The attribute names double as the keyword names, so a setting renamed in the constructor has
    // to be renamed here and in what Classifier accepts. The values are those of this moment;
    // later assignments on self do not reach the dictionary.
    self.attr("set_pipeline_init_param_for_path")(
        special_search::path_keywords(self, {"feature_columns", "target_columns", "lookback_win", "pred_win",
                                             "skip_observation", "time_column", "id_column"}));
}

VELORA_MODULE(m) {
    m.import_from("sklearn.metrics", {"get_scorer"});
    m.import_from("sklearn.model_selection", {"GroupKFold"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline", {"Classifier"});

    // The base class is looked up by name, so its import has to come before this statement.
    TimeSeriesClassificationPipelineClass = keep(
        Class(m, "TimeSeriesClassificationPipeline", {global("QARNPipeline")},
              "Time-series classification search pipeline.\n\n"
              "The abstraction for time-series classification pipelines: it abstracts the parsing of paths\n"
              "(every path becomes a Classifier carrying the search's column, window and skip settings), the\n"
              "transformation of the data and handing the cross-validator the right data. Paths are validated\n"
              "by GroupKFold in two folds (set the groups with set_groups before execute) and scored by the\n"
              "negated mean absolute error.\n\n"
              "Parameters\n----------\n"
              "feature_columns : list of int\n    Positions of the input variables.\n"
              "target_columns : list of int\n    Positions of the class labels.\n"
              "time_column, id_column : default=None\n    Time and identifier columns.\n"
              "lookback_win : int or list, default=None\n    Look-back specification.\n"
              "pred_win : int, default=None\n    Prediction window.\n"
              "skip_observation : int, default=0\n    Handed to every path under the same name.")
            .def("__init__", classification_init,
                 {"self", "feature_columns", "target_columns", arg("time_column") = none(), arg("id_column") = none(),
                  arg("lookback_win") = none(), arg("pred_win") = none(), arg("skip_observation") = 0})
            .def("add_stages", special_search::add_stages, {"self", "stages"}, special_search::kAddStagesDoc)
            .def("_init_execution_params", classification_init_execution_params, {"self"},
                 "Preset the scorer, the cross-validator (GroupKFold, two folds), the path type (Classifier)\n"
                 "and its keywords.")
            .finish());
}
