// The time-series prediction search turned into a search for prediction-based
// anomaly detectors: every path becomes a PredAD, validated on two chronological
// splits, and the window settings are handed on unchecked.
#include "support/keep.h"
#include "special_search.h"

using namespace velora;
using namespace nb::literals;

// Registers TimeSeriesAnomaly, a TimeSeriesPredictionPipeline whose search paths are built as
// PredAD. Construction runs the base constructor, stores the settings, clears the search state and
// ends in `_init_execution_params`, which fills in scorer, cross-validator, path type and path
// keywords. That last step reads the stored settings, so it has to come after them.
static nb::handle TimeSeriesAnomalyClass;

static void anomaly_init(nb::object self, nb::object feature_columns, nb::object target_columns,
                         nb::object lookback_win, nb::object pred_win, nb::object time_column,
                         nb::object store_lookback_history) {
    // The base constructor itself ends in self._init_execution_params(), which resolves to the
    // version below, so the presets are computed here once with the windows still None.
    // init_settings then clears cv and scoring and runs them again with the real values.
    // feature_columns is stored by this call, hence its absence from the list that follows.
    super_(TimeSeriesAnomalyClass, self).attr("__init__")(feature_columns, target_columns);
    special_search::init_settings(self, {{"target_columns", target_columns},
                                         {"lookback_win", lookback_win},
                                         {"pred_win", pred_win},
                                         {"store_lookback_history", store_lookback_history},
                                         {"time_column", time_column}});
}

// Replaces the base version without calling it, so the base's integer check on pred_win and its
// length check on lookback_win do not apply, and both may be None.
static void anomaly_init_execution_params(nb::object self) {
    // set_scoring is taken from the base class and given self explicitly. The error is a loss, so
    // greater_is_better=false makes the scorer treat smaller values as better.
    if (self.attr("scoring").is_none())
        global("TimeSeriesPredictionPipeline")
            .attr("set_scoring")(
                self, global("make_ts_scorer")(global("mean_absolute_error"), "greater_is_better"_a = false));
    // The training part grows and precedes its test part: with 9 rows the folds are rows 0-2 then
    // 3-5, and rows 0-5 then 6-8.
    if (self.attr("cv").is_none()) nb::setattr(self, "cv", global("TimeSeriesSplit")("n_splits"_a = 2));
    self.attr("set_pipeline_type_for_path")(global("PredAD"));
    // The dictionary is a snapshot: assigning self.lookback_win later leaves it unchanged until
    // this method runs again.
    self.attr("set_pipeline_init_param_for_path")(special_search::path_keywords(
        self,
        {"feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history", "time_column"}));
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.pipeline.time_series_prediction", {"TimeSeriesPredictionPipeline"});
    m.import_from("sklearn.model_selection", {"TimeSeriesSplit"});
    m.import_from("sklearn.metrics._regression", {"mean_absolute_error"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.utils.scorer", {"make_ts_scorer"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline", {"PredAD", "DeepAD"});
    m.import_from("abc", {"abstractmethod"});
    m.import_from("itertools", {"compress"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("velora_ts_libs.deps.qarn.model_selection", {"TimeSeriesTrainTestSplit"});

    nb::object base = global("TimeSeriesPredictionPipeline");
    // The base's docstring is reused. Static storage keeps the buffer behind c_str() alive after
    // this function returns.
    static std::string doc = nb::cast<std::string>(base.attr("__doc__"));
    TimeSeriesAnomalyClass =
        keep(Class(m, "TimeSeriesAnomaly", {base}, doc.c_str())
                 .def("__init__", anomaly_init,
                      {"self", "feature_columns", "target_columns", arg("lookback_win") = none(),
                       arg("pred_win") = none(), arg("time_column") = none(), arg("store_lookback_history") = true})
                 .def("add_stages", special_search::add_stages, {"self", "stages"}, special_search::kAddStagesDoc)
                 .def("_init_execution_params", anomaly_init_execution_params, {"self"},
                      "Preset the scorer, the cross-validator (two chronological splits), the path type (PredAD)\n"
                      "and its keywords.")
                 .finish());
}
