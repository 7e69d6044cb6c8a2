// The pipeline-path search made for forecasting: every path becomes a Forecaster
// with the search's column and window settings, validated on one chronological
// split and scored by the negated mean absolute error of its sliding forecasts.
#include "support/keep.h"
#include "special_search.h"

#include <string>

using namespace velora;
using namespace nb::literals;

// Registers TimeSeriesPredictionPipeline, a QARNPipeline whose search paths are built as
// Forecaster, and the base of the anomaly search. The constructor stores the settings and ends in
// `_init_execution_params`, which validates the windows, picks default scorer and cross-validator
// and passes on the path type with its keywords. Two inherited behaviours are replaced: meta-data
// columns cannot be declared, and `_specialdatatransforms` turns the input into a numpy array
// instead of splitting columns off. Columns are thus addressed by position.
static nb::handle TimeSeriesPredictionPipelineClass;

namespace {

const char* kDoc =
    "Time-series prediction search pipeline.\n\n"
    "The common base of time-series prediction pipelines and prediction-based anomaly-detection\n"
    "pipelines: it abstracts the parsing of paths (every path becomes a Forecaster carrying the\n"
    "search's column and window settings), the transformation of the data (numpy arrays and pandas\n"
    "DataFrames only) and handing the cross-validator the right data. Add stages with add_stages\n"
    "(or set_stages), search with execute, then use fit, predict and score.\n\n"
    "Parameters\n----------\n"
    "feature_columns : list of int\n    Positions of the input variables.\n"
    "target_columns : list of int\n    Positions of the variables to forecast.\n"
    "lookback_win : int or list, default=None\n    Look-back rows (one entry per feature column for a list).\n"
    "pred_win : int, default=None\n    Future rows forecast per target; must be an integer.\n"
    "time_column : int, default=None\n    Position of the time column.\n"
    "store_lookback_history : bool, default=True\n    Whether each path keeps the last look-back rows of its training "
    "data.";

}  // namespace

static void prediction_init(nb::object self, nb::object feature_columns, nb::object target_columns,
                            nb::object lookback_win, nb::object pred_win, nb::object time_column,
                            nb::object store_lookback_history) {
    super_(TimeSeriesPredictionPipelineClass, self).attr("__init__")();
    // init_settings finishes by calling self._init_execution_params(), looked up on the instance,
    // so a subclass that overrides it gets its own version even from this constructor. The
    // settings are stored before that call because it reads them back from self.
    special_search::init_settings(self, {{"feature_columns", feature_columns},
                                         {"target_columns", target_columns},
                                         {"lookback_win", lookback_win},
                                         {"pred_win", pred_win},
                                         {"store_lookback_history", store_lookback_history},
                                         {"time_column", time_column}});
}

static void prediction_init_execution_params(nb::object self) {
    // None fails here too, so although the constructor declares pred_win as optional, creating
    // this class without an integer raises. A subclass with its own version of this method is free
    // of the check.
    if (!is_int(self.attr("pred_win"))) raise(PyExc_Exception, "prediction window should be integer");
    nb::object lookback_win = self.attr("lookback_win");
    if (is_list(lookback_win)) {
        Py_ssize_t n_features = nb::len(nb::object(self.attr("feature_columns")));
        // A list gives one look-back per feature column: feature_columns [0, 1, 2] with
        // lookback_win [4, 8] is refused, as 2 differs from 3. A single number or None skips this
        // check.
        if (static_cast<Py_ssize_t>(nb::len(lookback_win)) != n_features)
            raise(PyExc_Exception, "length of lookback window and feature columns must be identical");
    }
    // The constructor has just reset scoring to None, so the default is set there; on a later call
    // a scorer chosen in between survives.
    if (self.attr("scoring").is_none())
        global("QARNPipeline")
            .attr("set_scoring")(
                self, global("make_ts_scorer")(global("mean_absolute_error"), "greater_is_better"_a = false));
    nb::object cv = self.attr("cv");
    // A cv of 1 is read as a request for the single chronological split, the same as None. Other
    // values stay as they are.
    if (cv.is_none() || eq(cv, nb::int_(1))) nb::setattr(self, "cv", global("TimeSeriesTrainTestSplit")());
    self.attr("set_pipeline_type_for_path")(global("Forecaster"));
    // This comes after the checks, so a refused window does not reach the path keywords. The
    // values are copied into a new dictionary now, and assigning the attributes later does not
    // update it.
    self.attr("set_pipeline_init_param_for_path")(special_search::path_keywords(
        self,
        {"feature_columns", "target_columns", "lookback_win", "pred_win", "store_lookback_history", "time_column"}));
}

static void prediction_add_input_meta_data(nb::object, nb::object, nb::object, nb::object, nb::object) {
    // Raises whatever the arguments are, so a caller learns at once that the columns would not be
    // split off, rather than having them silently stay in the data.
    raise(PyExc_NotImplementedError, "Method add_input_meta_data is not supported for Time Series Pipeline.");
}

static nb::object prediction_specialdatatransforms(nb::object, nb::object X, nb::object y) {
    nb::object np = global("np");
    // Column names are lost here, which is why the settings use positions. Columns of mixed types
    // give one array with a common type, possibly object. y is passed on as given.
    if (is_instance(X, global("pd").attr("DataFrame"))) return nb::make_tuple(np.attr("array")(X), y);
    // np.generic admits numpy scalars besides arrays. The same object is returned, not a copy, so
    // in-place changes further on would show in the caller's array.
    if (is_instance(X, nb::make_tuple(np.attr("ndarray"), np.attr("generic")))) return nb::make_tuple(X, y);
    // Plain lists end here as well; callers have to convert them first.
    raise(PyExc_ValueError, "X is not an instance of numpy array");
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.metrics._regression", {"mean_absolute_error"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.model_selection", {"TimeSeriesTrainTestSplit"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.utils.scorer", {"make_ts_scorer"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline", {"Forecaster"});
    m.import_from("abc", {"abstractmethod"});
    m.import_from("itertools", {"compress"});
    m.import_from("sklearn.pipeline", {"Pipeline"});

    // The names listed for __init__ follow the parameter order of prediction_init, so the two have
    // to be changed together.
    TimeSeriesPredictionPipelineClass =
        keep(Class(m, "TimeSeriesPredictionPipeline", {global("QARNPipeline")}, kDoc)
                 .def("__init__", prediction_init,
                      {"self", "feature_columns", "target_columns", arg("lookback_win") = none(),
                       arg("pred_win") = none(), arg("time_column") = none(), arg("store_lookback_history") = true})
                 .def("add_stages", special_search::add_stages, {"self", "stages"}, special_search::kAddStagesDoc)
                 .def("_init_execution_params", prediction_init_execution_params, {"self"},
                      "Preset the scorer, the cross-validator, the path type (Forecaster) and its keywords.")
                 .def("add_input_meta_data", prediction_add_input_meta_data,
                      {"self", arg("time_column") = none(), arg("id_column") = none(), arg("label_column") = none(),
                       arg("label_prefix") = none()},
                      "Not supported: meta-data columns are not split off time-series data.")
                 .def("_specialdatatransforms", prediction_specialdatatransforms, {"self", "X", "y"},
                      "A DataFrame becomes a numpy array of its values; arrays pass; anything else is refused.")
                 .finish());
}
