// Features of time-series episodes by tsfresh: every episode (one row of an episode table:
// its id and its readings) becomes one row of tsfresh features of its sensor columns.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Stores the parameters unchanged under their own names, as scikit-learn's get_params and clone
// require. A wrong settings name is therefore reported by settings_of during transform, not here.
static void extractor_init(nb::object self, nb::object episode_id, nb::object episode_data_column,
                           nb::object time_column, nb::object default_fc_parameters, nb::object n_jobs) {
    nb::setattr(self, "episode_id", episode_id);
    nb::setattr(self, "episode_data_column", episode_data_column);
    nb::setattr(self, "time_column", time_column);
    nb::setattr(self, "default_fc_parameters", default_fc_parameters);
    nb::setattr(self, "n_jobs", n_jobs);
    // Stays None until a transform has run, directly or through fit.
    nb::setattr(self, "extracted_features_columns", nb::none());
}

/// The calculator settings tsfresh takes: a named set or the caller's dictionary.
static nb::object settings_of(nb::object parameters) {
    // Anything but a string goes to tsfresh as it is. Only a string is looked up among the three
    // names below, and an unknown one raises ValueError.
    if (!nb::isinstance<nb::str>(parameters)) return parameters;
    nb::object settings = nb::module_::import_("tsfresh.feature_extraction.settings");
    std::string name = nb::cast<std::string>(parameters);
    if (name == "minimal") return settings.attr("MinimalFCParameters")();
    if (name == "efficient") return settings.attr("EfficientFCParameters")();
    if (name == "comprehensive") return settings.attr("ComprehensiveFCParameters")();
    raise(PyExc_ValueError,
          "default_fc_parameters must be 'minimal', 'efficient', 'comprehensive' or a "
          "dictionary of calculator settings, not '" +
              name + "'");
}

// Stacks the episodes into one long table with a number per episode, lets tsfresh compute one row
// per number, then puts the rows back in input order under the caller's ids. It also records the
// resulting column names on self.
static nb::object extractor_transform(nb::object self, nb::object X) {
    nb::object pd = global("pd");
    nb::object id_col = self.attr("episode_id"), data_col = self.attr("episode_data_column");
    nb::object time_col = self.attr("time_column");
    nb::object table = pd.attr("DataFrame")(X);
    nb::object ids = table[id_col].attr("tolist")();
    nb::list parts;
    nb::object data = table[data_col].attr("tolist")();
    // Ids and readings are paired by position, so both lists must come from the same table in the
    // same order.
    for (std::size_t i = 0; i < nb::len(ids); ++i) {
        nb::object episode = data[i];
        nb::object frame = pd.attr("DataFrame")(episode);  // a frame, or the dictionary form of one
        // The position serves as the grouping id instead of the caller's id, so two episodes that
        // share the id "a" become groups 0 and 1 and keep separate rows. assign works on a copy,
        // which leaves the caller's frame without the extra column.
        frame = frame.attr("assign")("__episode__"_a = nb::int_((long)i));
        parts.append(frame);
    }
    // pandas refuses to concatenate an empty list, so an empty episode table is reported here in
    // the terms of the caller.
    if (nb::len(parts) == 0) raise(PyExc_ValueError, "no episode to extract features from");
    // An episode that lacks a column another one has gets NaN in that column of the long table.
    nb::object long_table = pd.attr("concat")(parts, "ignore_index"_a = true);
    // Sorting is asked for only when the time column is present in the readings. Otherwise the
    // readings keep the order in which they were given.
    nb::object sort = !time_col.is_none() && contains(long_table.attr("columns"), time_col) ? time_col : nb::none();
    nb::object features =
        global("extract_features")(long_table, "column_id"_a = "__episode__", "column_sort"_a = sort,
                                   "default_fc_parameters"_a = settings_of(self.attr("default_fc_parameters")),
                                   "n_jobs"_a = self.attr("n_jobs"), "disable_progressbar"_a = true);
    // Rows in the order of the episodes, indexed by their ids.
    features = features.attr("reindex")(global("range")(nb::len(ids)));
    // The ids are assigned by position, which is right only after the reindex to 0..n-1 above.
    // Repeated ids are fine here, while a reindex on them would not be.
    features.attr("index") = pd.attr("Index")(ids, "name"_a = id_col);
    features.attr("columns").attr("name") = nb::none();
    // Overwritten by each transform, so the names describe the last table seen and not necessarily
    // the one given to fit.
    nb::setattr(self, "extracted_features_columns", features.attr("columns").attr("tolist")());
    return features;
}

// Runs the full extraction and drops its result; the column names that transform leaves on self
// are all that remains. Calling it costs as much as a transform.
static nb::object extractor_fit(nb::object self, nb::object X, nb::object) {
    self.attr("transform")(X);
    return self;
}

VELORA_MODULE(m) {
    m.import("pandas", "pd");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("tsfresh", {"extract_features"});
    Class(m, "TSFreshFeatureExtractor", {global("TransformerMixin"), global("BaseEstimator")},
          "tsfresh features of episodes.\n\n"
          "The input is an episode table: a column `episode_id` of ids and a column\n"
          "`episode_data_column` holding each episode's readings (a data frame, or the dictionary\n"
          "form of one). Every sensor column of an episode gives the features tsfresh computes,\n"
          "named `<column>__<calculator>__<parameter>_<value>`; `extracted_features_columns` holds the\n"
          "names the last transform produced.\n\n"
          "Parameters\n----------\n"
          "episode_id : str\n    Column of the episode ids.\n"
          "episode_data_column : str\n    Column of the episode readings.\n"
          "time_column : str or None\n    Column of the readings that orders them (not a feature).\n"
          "default_fc_parameters : {'minimal', 'efficient', 'comprehensive'} or dict\n"
          "    tsfresh calculator settings.\n"
          "n_jobs : int\n    tsfresh worker processes (0: none).")
        .def("__init__", extractor_init,
             {"self", arg("episode_id") = "episode_id", arg("episode_data_column") = "episode_data",
              arg("time_column") = none(), arg("default_fc_parameters") = "minimal", arg("n_jobs") = 0})
        .def("fit", extractor_fit, {"self", "X", arg("y") = none()},
             "Extract the features of X once, which fixes extracted_features_columns; returns self.")
        .def("transform", extractor_transform, {"self", "X"},
             "One row of features per episode of X, indexed by the episode ids.")
        .finish();
}
