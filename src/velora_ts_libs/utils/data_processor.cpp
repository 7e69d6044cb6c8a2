// Preparation of one experiment's data: the outside DataHelper processes the table
// and settles the column roles; the table is cut into a feature table x (data
// columns, optionally preceded by the time column) and a label table y, both split
// chronologically into training, hold-out and optional evaluation parts, turned into
// numpy arrays, with the column roles renumbered to point into x and y.
#include "support/velora.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

// Takes a table through processing, layout and splitting, and keeps every result as an attribute
// of the Python object. prep_data drives the run: preprocess_data settles roles and rows, get_X_Y
// builds x and y and renumbers the roles, and split_test_train cuts the parts from the end, which
// then become numpy arrays. The role attributes therefore change meaning on the way, from
// positions in the source table to positions in x and y, so the order of these steps matters. The
// getters only hand out what the last run stored.
nb::object iloc_columns(nb::handle frame, nb::handle cols) {
    return nb::object(frame.attr("iloc"))[nb::make_tuple(all_rows(), cols)];
}

// Gives the same answer before and after get_X_Y, since that method sets the time position to 0
// when the column is carried and to -1 when it is not.
bool time_returned(nb::handle self) {
    nb::object t = self.attr("timestamp_column");
    return truthy(self.attr("return_timestamp_column")) && !t.is_none() && !eq(t, nb::int_(-1));
}

/// Rows a split size takes of n rows, by scikit-learn's rule: a float share is
/// rounded up, an integer is a row count.
long split_rows(nb::handle size, long n) {
    // Going through numpy's dtype kind treats Python and numpy floats alike.
    nb::object kind = global("np").attr("asarray")(size).attr("dtype").attr("kind");
    double v = nb::cast<double>(nb::float_(size));
    // A share of 0.2 of 101 rows is 20.2 and becomes 21; the integer 20 stays 20 whatever n is.
    if (eq(kind, nb::str("f")) && v < 1.0) return (long)nb::cast<double>(global("ceil")(v * (double)n));
    return (long)v;
}

void verbose_line(const std::string& line) {
    global("tslogger").attr("info")(line);
}

std::string str_of(nb::handle v) {
    return nb::cast<std::string>(nb::str(v));
}

}  // namespace

// Stores the arguments without checking them; bad positions, sizes or learning types surface when
// preprocess_data hands them to process_data. The origin_ and orig_ attributes are not created
// here, so they exist only after preprocess_data and get_X_Y have run.
static void dp_init(nb::object self, nb::object df, nb::object holdout_param, nb::object evaluation_param,
                    nb::object target_columns, nb::object feature_columns, nb::object timestamp_column,
                    nb::object anomaly_label_column, nb::object random_state, nb::object sep, nb::object engine,
                    nb::object skiprows, nb::object tshirt_size, nb::object holdout_df,
                    nb::object return_timestamp_column, nb::object learning_type) {
    nb::setattr(self, "df", df);
    nb::setattr(self, "holdout_param", holdout_param);
    nb::setattr(self, "evaluation_param", evaluation_param);
    // None becomes a new list for each object, so later loops over the roles need no test for
    // None.
    nb::setattr(self, "target_columns", target_columns.is_none() ? nb::object(nb::list()) : target_columns);
    nb::setattr(self, "feature_columns", feature_columns.is_none() ? nb::object(nb::list()) : feature_columns);
    nb::setattr(self, "timestamp_column", timestamp_column);
    nb::setattr(self, "anomaly_label_column", anomaly_label_column);
    nb::setattr(self, "random_state", random_state);
    nb::setattr(self, "sep", sep);
    nb::setattr(self, "engine", engine);
    nb::setattr(self, "skiprows", skiprows);
    nb::setattr(self, "tshirt_size", tshirt_size);
    nb::setattr(self, "holdout_df", holdout_df);
    nb::setattr(self, "return_timestamp_column", return_timestamp_column);
    nb::setattr(self, "learning_type", learning_type);
    // Results start as None, so the getters return None values before prep_data instead of failing
    // on a missing attribute.
    for (const char* name :
         {"lookback_window", "x", "y", "x_train", "y_train", "x_test", "y_test", "x_evaluation", "y_evaluation",
          "train_size", "test_size", "evaluation_size", "original_time_values_on_holdout", "actual_used_feature_names"})
        nb::setattr(self, name, none());
}

// Runs the whole preparation and returns the processed table, not x or y. The steps are looked up
// on self, so a subclass that overrides one of them takes part. With 100 rows, an evaluation_param
// of 10 and a holdout_param of 0.2, the result is 72 training, 18 hold-out and 10 evaluation rows.
static nb::object dp_prep_data(nb::object self, nb::object df, nb::object warn_msg) {
    nb::object all_df = self.attr("preprocess_data")(df, "warn_msg"_a = warn_msg);
    nb::object pair = self.attr("get_X_Y")("all_data"_a = all_df);
    nb::object x = pair[nb::int_(0)], y = pair[nb::int_(1)];
    // holdout_param is read further down, after preprocess_data, because that step may have
    // replaced a share by the row count of a caller's hold-out table.
    nb::object ev = self.attr("evaluation_param");
    nb::object split = self.attr("split_test_train");
    bool evaluation = !ev.is_none() && lt(nb::int_(0), ev);
    nb::object parts;
    if (evaluation) {
        // The evaluation rows come off the end first. Until the second split, x_train and y_train
        // hold training and hold-out rows together.
        nb::object first = split("x"_a = x, "y"_a = y, "test_size"_a = ev);
        nb::setattr(self, "x_train", first[nb::int_(0)]);
        nb::setattr(self, "x_evaluation", first[nb::int_(1)]);
        nb::setattr(self, "y_train", first[nb::int_(2)]);
        nb::setattr(self, "y_evaluation", first[nb::int_(3)]);
        // A hold-out share applies to the rows left over, not to the whole table: 0.2 of the
        // remaining 90 rows is 18.
        parts = split("x"_a = self.attr("x_train"), "y"_a = self.attr("y_train"),
                      "test_size"_a = self.attr("holdout_param"));
    } else {
        parts = split("x"_a = x, "y"_a = y, "test_size"_a = self.attr("holdout_param"));
        // Clears what an earlier run with evaluation rows may have left on the object.
        nb::setattr(self, "x_evaluation", none());
        nb::setattr(self, "y_evaluation", none());
    }
    nb::setattr(self, "x_train", parts[nb::int_(0)]);
    nb::setattr(self, "x_test", parts[nb::int_(1)]);
    nb::setattr(self, "y_train", parts[nb::int_(2)]);
    nb::setattr(self, "y_test", parts[nb::int_(3)]);

    nb::object reformat = self.attr("_reformat_date");
    // Evaluated after get_X_Y, so timestamp_column already points into x.
    const bool with_time = time_returned(self);
    auto convert = [&](const char* name, bool is_x) {
        nb::object part = self.attr(name);
        // In y the time column is at position 0 whenever it is carried, so the position is fixed
        // there. The conversion has to precede to_numpy, as _reformat_date accepts only a
        // DataFrame.
        if (with_time) part = reformat(part, is_x ? self.attr("timestamp_column") : nb::object(nb::int_(0)));
        nb::setattr(self, name, part.attr("to_numpy")());
    };
    convert("x_train", true);
    convert("x_test", true);
    if (!self.attr("x_evaluation").is_none()) convert("x_evaluation", true);
    convert("y_train", false);
    convert("y_test", false);
    // Testing x_evaluation is enough for y as well, because both are set together or cleared
    // together.
    if (!self.attr("x_evaluation").is_none()) convert("y_evaluation", false);
    // The full tables are converted only after the split. Converted earlier, their parts would
    // already hold float seconds and _reformat_date would reject them.
    if (with_time) {
        x = reformat(x, self.attr("timestamp_column"));
        y = reformat(y, nb::int_(0));
    }
    nb::setattr(self, "x", x.attr("to_numpy")());
    nb::setattr(self, "y", y.attr("to_numpy")());
    nb::setattr(self, "train_size", nb::int_(nb::len(nb::object(self.attr("x_train")))));
    nb::setattr(self, "test_size", nb::int_(nb::len(nb::object(self.attr("x_test")))));
    nb::object xe = self.attr("x_evaluation");
    // Without an evaluation part the size is 0, not None.
    nb::setattr(self, "evaluation_size", nb::int_(xe.is_none() ? 0 : nb::len(xe)));
    return all_df;
}

// Replaces one date-time column by float seconds since the epoch. The frame passed in is itself
// changed and returned. A time of 1970-01-02 00:00 without a zone gives 86400.0.
static nb::object dp_reformat_date(nb::object input, nb::object time_column) {
    nb::object pd = global("pd");
    if (is_instance(input, pd.attr("DataFrame"))) {
        nb::object column = iloc_columns(input, time_column);
        if (truthy(global("is_datetime64_any_dtype")(column))) {
            // Each value's POSIX time: a value with a time zone in that zone, one without
            // as UTC, so a table gives the same seconds on every host; a missing time
            // stays missing.
            nb::list seconds;
            nb::object nat = pd.attr("NaT");
            for (nb::handle v : column) {
                if (v.is(nat) || truthy(pd.attr("isna")(v)))
                    seconds.append(global("np").attr("nan"));
                else
                    seconds.append(pd.attr("Timestamp")(v).attr("timestamp")());
            }
            // The whole column is exchanged, not written value by value, so it takes the float64
            // type and the frame can become a numeric array.
            replace_column(input, nb::cast<Py_ssize_t>(time_column),
                           global("np").attr("array")(seconds, "dtype"_a = "float64"));
            return input;
        }
    }
    // Reached for anything but a DataFrame, and also for a DataFrame whose column is not
    // date-time. A numeric time column therefore cannot be combined with return_timestamp_column.
    raise(PyExc_ValueError, "Unsupported input type in date column conversion");
}

// Hands out the stored objects themselves, not copies, so changing a returned array changes the
// processor's data too.
static nb::object dp_pair(nb::object self, const char* x, const char* y) {
    return nb::make_tuple(self.attr(x), self.attr(y));
}
static nb::object dp_get_x_y_train(nb::object self) {
    return dp_pair(self, "x_train", "y_train");
}
static nb::object dp_get_x_y_test(nb::object self) {
    return dp_pair(self, "x_test", "y_test");
}
static nb::object dp_get_x_y_evaluation(nb::object self) {
    return dp_pair(self, "x_evaluation", "y_evaluation");
}
static nb::object dp_get_x_y_all(nb::object self) {
    return dp_pair(self, "x", "y");
}

// Splits the stored training part again without altering it, so it needs a finished prep_data. The
// argument may be a share or a row count, and the new test part is the latest section of the
// training rows.
static nb::object dp_get_x_y_train_hold_data(nb::object self, nb::object training_data_holdout) {
    return self.attr("split_test_train")("x"_a = self.attr("x_train"), "y"_a = self.attr("y_train"),
                                         "test_size"_a = training_data_holdout);
}

// Lets DataHelper process the table and overwrites the role and hold-out attributes with the
// settled values. Those are still positions in the processed table; get_X_Y renumbers them later.
static nb::object dp_preprocess_data(nb::object self, nb::object df, nb::object warn_msg) {
    // The origin_ attributes keep the roles as the caller gave them, so they must be saved before
    // the results overwrite them.
    nb::setattr(self, "origin_target_columns", self.attr("target_columns"));
    nb::setattr(self, "origin_feature_columns", self.attr("feature_columns"));
    nb::setattr(self, "origin_anomaly_label_column", self.attr("anomaly_label_column"));
    nb::setattr(self, "origin_timestamp_column", self.attr("timestamp_column"));
    nb::object result = global("DataHelper")
                            .attr("process_data")("df"_a = df, "learning_type"_a = self.attr("learning_type"),
                                                  "target_columns"_a = self.attr("target_columns"),
                                                  "feature_columns"_a = self.attr("feature_columns"),
                                                  "timestamp_column"_a = self.attr("timestamp_column"),
                                                  "anomaly_label_column"_a = self.attr("anomaly_label_column"),
                                                  "holdout_size"_a = self.attr("holdout_param"),
                                                  "user_holdout_df"_a = self.attr("holdout_df"),
                                                  "tshirt_size"_a = self.attr("tshirt_size"), "warn_msg"_a = warn_msg);
    // The order is fixed by the tuple process_data returns: table, hold-out table, hold-out size,
    // targets, features, time, label.
    std::vector<nb::object> items = unpack(result, 7);
    nb::object table = items[0];
    nb::setattr(self, "holdout_df", items[1]);
    // With a caller's hold-out table this is now its row count, which the later split uses as test
    // size in place of the original share.
    nb::setattr(self, "holdout_param", items[2]);
    nb::setattr(self, "target_columns", items[3]);
    nb::setattr(self, "feature_columns", items[4]);
    nb::setattr(self, "timestamp_column", items[5]);
    nb::setattr(self, "anomaly_label_column", items[6]);
    // Has to follow the assignments above, whose hold-out size and time position it reads, and to
    // precede get_X_Y, which makes the time position point into x instead of this table.
    nb::setattr(self, "original_time_values_on_holdout", self.attr("_get_original_time_values_on_holdout")(table));
    return table;
}

// Lays out x as the optional time column, the targets, then the features that are not targets, and
// y as the optional time column and the label. Expects roles that are positions in all_data, and
// afterwards leaves them as positions in x and, for the label, in y.
static nb::object dp_get_X_Y(nb::object self, nb::object all_data) {
    nb::object copy = global("copy").attr("copy");
    nb::object targets = self.attr("target_columns");
    nb::list data_cols;
    for (nb::handle t : targets) data_cols.append(t);
    for (nb::handle f : self.attr("feature_columns"))
        if (!contains(targets, f)) data_cols.append(f);
    nb::object time = self.attr("timestamp_column");
    nb::object label = self.attr("anomaly_label_column");
    nb::list x_cols, y_cols;
    // The time goes first in both tables, which is why a single offset serves x and y below.
    if (time_returned(self)) {
        x_cols.append(time);
        y_cols.append(time);
    }
    for (nb::handle c : data_cols) x_cols.append(c);
    if (!label.is_none()) y_cols.append(label);
    nb::object x = iloc_columns(all_data, x_cols);
    // Names follow the column order of x, so the time column's name comes first when it is
    // carried.
    nb::setattr(self, "actual_used_feature_names", x.attr("columns").attr("tolist")());
    nb::object y;
    // With a time column but no label, y consists of the time column alone. The branch below
    // applies only when there is neither.
    if (nb::len(y_cols) > 0) {
        y = iloc_columns(all_data, y_cols);
    } else {
        nb::object np = global("np");
        // A placeholder column of NaN with as many rows as x, because train_test_split demands
        // inputs of equal length.
        y = global("pd").attr("DataFrame")(np.attr("full")(nb::make_tuple(nb::len(x), 1), np.attr("nan")));
    }
    // The orig_ attributes keep the settled positions in the processed table, the way back from x
    // to the source columns. They must be taken before the roles are renumbered.
    nb::setattr(self, "orig_timestamp_column_idx", copy(time));
    nb::setattr(self, "orig_feature_columns_idx", copy(self.attr("feature_columns")));
    nb::setattr(self, "orig_target_columns_idx", copy(targets));
    nb::setattr(self, "orig_anomaly_label_column_idx", copy(label));
    nb::setattr(self, "orig_data_columns_idx", copy(data_cols));
    long offset = 0;
    if (time_returned(self)) {
        nb::setattr(self, "timestamp_column", nb::int_(0));
        offset = 1;
    } else {
        // A time column that exists but is not returned is also marked -1, since x does not
        // contain it.
        nb::setattr(self, "timestamp_column", nb::int_(-1));
    }
    // Finds each column's place in x. With time 0 carried, targets 2 and features 1, 2, x holds
    // the source columns 0, 2, 1, so the targets become 1 and the features 2, 1.
    auto renumber = [&](nb::handle cols) {
        nb::list out;
        for (nb::handle c : cols) out.append(nb::int_(offset + nb::cast<long>(data_cols.attr("index")(c))));
        return out;
    };
    nb::setattr(self, "target_columns", renumber(targets));
    nb::setattr(self, "feature_columns", renumber(self.attr("feature_columns")));
    // The label's position refers to y, not x: 1 behind a time column, otherwise 0.
    if (!label.is_none()) nb::setattr(self, "anomaly_label_column", nb::int_(offset));
    return nb::make_tuple(x, y);
}

static void dp_read_X_Y_holdout_test(nb::object, nb::object) {
    raise(PyExc_NotImplementedError, "Not implemented");
}

static void dp_set_lookback_window(nb::object self, nb::object lookback_window) {
    nb::setattr(self, "lookback_window", lookback_window);
}

static nb::object dp_get_lookback_window(nb::object self) {
    return self.attr("lookback_window");
}

static nb::object dp_split_test_train(nb::object self, nb::object x, nb::object y, nb::object test_size) {
    try {
        // Without shuffling, the test part is the last rows, so the input must already be in time
        // order; random_state has no influence then.
        nb::object parts = global("train_test_split")(x, y, "test_size"_a = test_size, "shuffle"_a = false,
                                                      "random_state"_a = self.attr("random_state"));
        if (truthy(global("VERBOSE"))) {
            nb::object tname = global("type");
            verbose_line("******************** SPLITTED X/y_train X/y_test: ********************");
            verbose_line("== Type of input x/y: " + str_of(tname(x)) + str_of(tname(y)));
            verbose_line("== input x/y.shape: " + str_of(x.attr("shape")) + str_of(y.attr("shape")) +
                         " test_size: " + str_of(test_size));
            verbose_line("== test_size: " + str_of(test_size));
            verbose_line("== shape of 4 dataframes X/y_train/test after splitting: " +
                         str_of(parts[nb::int_(0)].attr("shape")) + str_of(parts[nb::int_(2)].attr("shape")) +
                         str_of(parts[nb::int_(1)].attr("shape")) + str_of(parts[nb::int_(3)].attr("shape")));
            verbose_line(std::string(70, '*'));
        }
        // The parts alternate between x and y, train before test. prep_data relies on this order
        // when it stores them by index.
        return nb::make_tuple(parts[nb::int_(0)], parts[nb::int_(1)], parts[nb::int_(2)], parts[nb::int_(3)]);
    } catch (nb::python_error& e) {
        // Errors that is_exception does not accept travel on unchanged; the others become a
        // ValueError carrying the original text.
        if (!is_exception(e)) throw;
        raise(PyExc_ValueError, "\n Error in splitting x,y into Train/Test lists due to: " + str_of(e.value()));
    }
}

// Returns the time values of the hold-out rows as they stand in the processed table, before any
// conversion to seconds. None comes back when there is no time column or the hold-out size is 0.
static nb::object dp_original_time_values_on_holdout(nb::object self, nb::object df) {
    nb::object time = self.attr("timestamp_column");
    nb::object holdout = self.attr("holdout_param");
    if (time.is_none() || eq(time, nb::int_(-1)) || !lt(nb::int_(0), holdout)) return none();
    // The rows the splits of prep_data give the hold-out part: the evaluation rows
    // come off the end first, the hold-out share is taken of the rows before them.
    const long n = (long)nb::len(df);
    nb::object ev = self.attr("evaluation_param");
    const long n_eval = (!ev.is_none() && lt(nb::int_(0), ev)) ? split_rows(ev, n) : 0;
    // With 100 rows, 10 evaluation rows and a share of 0.2, this is 18 of the remaining 90, so the
    // slice below covers rows 72 to 89.
    const long n_test = split_rows(holdout, n - n_eval);
    nb::object values = iloc_columns(df, time);
    // Clamping at 0 matters when the sizes exceed the table: a negative start would count from the
    // end and select the wrong rows.
    return row_slice(nb::object(values.attr("iloc")), nb::int_(std::max(0L, n - n_eval - n_test)),
                     nb::int_(std::max(0L, n - n_eval)));
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.utils.data_helper", {"DataHelper"});
    m.import_from("velora_ts_libs.utils.logs", {"tslogger"});
    // Must come before the class registration, which reads the default learning type from these
    // names.
    m.import_from("velora_ts_libs.utils.constants",
                  {"VERBOSE", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION", "DataType", "COLUMN_ROLE_TARGET",
                   "COLUMN_ROLE_FEATURE", "COLUMN_ROLE_TIMESTAMP", "COLUMN_ROLE_ANOMALY_LABEL"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    m.import_from("sklearn.model_selection", {"train_test_split"});
    m.import("pandas", "pd");
    m.import_from("pandas.api.types", {"is_datetime64_any_dtype", "is_string_dtype"});
    m.import("numpy", "np");
    m.import_from("numpy", {"empty", "nan"});
    m.import("copy");
    m.import_from("math", {"ceil"});

    Class(m, "DataProcessor", {},
          "Data of one experiment: processed table, feature table x and label table y, split\n"
          "chronologically into training, hold-out and optional evaluation parts.\n\n"
          "Parameters\n----------\n"
          "df : table, default=None (stored only; prep_data takes the table)\n"
          "holdout_param : float or int, default=0.2\n    Hold-out share of the rows, or row count.\n"
          "evaluation_param : int, default=0\n    Rows kept apart at the end for evaluation (0: none).\n"
          "target_columns, feature_columns : list of int, default=None\n"
          "timestamp_column : int, default=None\n    Position of the time column (None or -1: none).\n"
          "anomaly_label_column : int, default=None\n"
          "random_state : int, default=20\n"
          "sep, engine, skiprows : stored only\n"
          "tshirt_size : str, default='L'\n"
          "holdout_df : DataFrame, default=None\n    A caller-given hold-out table.\n"
          "return_timestamp_column : bool, default=False\n"
          "    x and y carry the time column first, as seconds since the epoch.\n"
          "learning_type : str")
        .def("__init__", dp_init,
             {"self", arg("df") = none(), arg("holdout_param") = 0.2, arg("evaluation_param") = 0,
              arg("target_columns") = none(), arg("feature_columns") = none(), arg("timestamp_column") = none(),
              arg("anomaly_label_column") = none(), arg("random_state") = 20, arg("sep") = "[,|\t]",
              arg("engine") = "python", arg("skiprows") = 0, arg("tshirt_size") = "L", arg("holdout_df") = none(),
              arg("return_timestamp_column") = false,
              arg("learning_type") = global("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION")})
        .def("prep_data", dp_prep_data, {"self", "df", arg("warn_msg") = none()},
             "Process, lay out and split the table; returns the processed table.")
        .def_staticmethod("_reformat_date", dp_reformat_date, {"input", "time_column"})
        .def("get_x_y_train", dp_get_x_y_train, {"self"})
        .def("get_x_y_test", dp_get_x_y_test, {"self"})
        .def("get_x_y_evaluation", dp_get_x_y_evaluation, {"self"})
        .def("get_x_y_all", dp_get_x_y_all, {"self"})
        .def("get_x_y_train_hold_data", dp_get_x_y_train_hold_data, {"self", arg("training_data_holdout") = 0.2},
             "The training part split once more: (X_train, X_test, y_train, y_test).")
        .def("preprocess_data", dp_preprocess_data, {"self", "df", arg("warn_msg") = none()})
        .def("get_X_Y", dp_get_X_Y, {"self", "all_data"})
        .def("read_X_Y_holdout_test", dp_read_X_Y_holdout_test, {"self", arg("holdout_file_path") = none()})
        .def("set_lookback_window", dp_set_lookback_window, {"self", "lookback_window"})
        .def("get_lookback_window", dp_get_lookback_window, {"self"})
        .def("split_test_train", dp_split_test_train, {"self", "x", "y", "test_size"},
             "Chronological split: (X_train, X_test, y_train, y_test), the test part last.")
        .def("_get_original_time_values_on_holdout", dp_original_time_values_on_holdout, {"self", "df"})
        .finish();
}
