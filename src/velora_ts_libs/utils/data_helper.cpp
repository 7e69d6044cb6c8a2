// Processing of an experiment's raw table: the column roles are checked against the
// table, completed where the caller left them empty, the time column is read as
// date-times and put in order, a caller's hold-out table is appended, and the
// table is cut to the experiment's t-shirt size.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

// Turns a raw table and loosely given column roles into a checked seven-part tuple. process_data
// validates its arguments first, works on frames made by as_frame, settles the roles through
// position and positions, and only then reorders and cuts the rows. Time order has to come before
// the cut, and the cut before the hold-out table is appended, because those steps depend on which
// rows stand last. No state is kept between calls; notices travel through the caller's list.
void notice(nb::handle warn_msg, const std::string& message) {
    if (is_list(warn_msg)) warn_msg.attr("append")(message);
}

/// A DataFrame copy of a table (a DataFrame or a 2-D numpy array).
nb::object as_frame(nb::handle table, const char* name) {
    nb::object pd = global("pd");
    // The copy matters because later steps replace the time column inside the frame, which would
    // otherwise change the caller's table.
    if (is_instance(table, pd.attr("DataFrame"))) return table.attr("copy")();
    nb::object np = global("np");
    if (is_instance(table, np.attr("ndarray")) && nb::cast<long>(table.attr("ndim")) == 2)
        return pd.attr("DataFrame")(table);
    raise(PyExc_TypeError, std::string(name) + " must be a pandas DataFrame or a 2-D numpy array, got " +
                               nb::cast<std::string>(nb::str(nb::borrow(table).type().attr("__name__"))) + ".");
}

/// A column position of a table of `ncols` columns.
long position(nb::handle value, long ncols, const char* name) {
    // Python's bool is a subclass of int, so without the second test True would pass as column 1.
    if (!is_int(value) || is_bool(value))
        raise(PyExc_ValueError,
              std::string(name) + " must hold integer column positions, got " + repr_string(value) + ".");
    long p = nb::cast<long>(value);
    // Negative positions are refused, so counting from the end is not possible: for 4 columns only
    // 0 to 3 pass.
    if (p < 0 || p >= ncols)
        raise(PyExc_ValueError, std::string(name) + " names column " + std::to_string(p) + " of a table of " +
                                    std::to_string(ncols) + " columns.");
    return p;
}

// Builds a new list, so a later append does not reach the caller's list. None gives an empty list;
// order and duplicates are kept.
nb::list positions(nb::handle values, long ncols, const char* name) {
    nb::list out;
    if (values.is_none()) return out;
    for (nb::handle v : values) out.append(nb::int_(position(v, ncols, name)));
    return out;
}

/// The time column read as date-times (text is parsed) and the rows in time order.
nb::object time_ordered(nb::object frame, long time, nb::handle warn_msg, const char* what) {
    nb::object pd = global("pd");
    nb::object column = frame.attr("iloc")[nb::make_tuple(all_rows(), time)];
    nb::object types = pd.attr("api").attr("types");
    // Only text or object columns are parsed. A column that is already date-time, or a numeric
    // one, keeps its values and is merely sorted.
    if (!truthy(types.attr("is_datetime64_any_dtype")(column)) &&
        (truthy(types.attr("is_object_dtype")(column)) || truthy(types.attr("is_string_dtype")(column)))) {
        replace_column(frame, time, pd.attr("to_datetime")(column));
        // Read again after the replacement, since the old variable still holds the text and the
        // order must be judged on the parsed times.
        column = frame.attr("iloc")[nb::make_tuple(all_rows(), time)];
    }
    // Equal neighbouring times count as ordered, so a table with repeated times is not sorted for
    // that reason alone.
    if (!truthy(column.attr("is_monotonic_increasing"))) {
        // argsort yields row positions: times 3, 1, 2 give 1, 2, 0. The stable kind keeps rows of
        // equal time in their given order.
        nb::object order = column.attr("argsort")("kind"_a = "stable");
        frame = frame.attr("iloc")[order.attr("to_numpy")()].attr("reset_index")("drop"_a = true);
        notice(warn_msg, std::string("The rows of the ") + what + " were put in time order.");
    }
    return frame;
}

}  // namespace

static nb::object process_data(nb::object df, nb::object learning_type, nb::object target_columns,
                               nb::object feature_columns, nb::object timestamp_column, nb::object anomaly_label_column,
                               nb::object holdout_size, nb::object user_holdout_df, nb::object tshirt_size,
                               nb::object warn_msg) {
    if (!warn_msg.is_none() && !is_list(warn_msg))
        raise(PyExc_TypeError, "warn_msg must be None or a list that collects notices.");
    if (!contains(global("LEARNING_TYPES"), learning_type))
        raise(PyExc_ValueError,
              "Unknown learning type " + repr_string(learning_type) + ": use one of " +
                  repr_string(global("LEARNING_TYPES")) + ".");
    nb::object sizes = global("TSHIRT_SIZE_ROWS");
    // The string test comes first because an unhashable value such as a list would raise TypeError
    // in the dictionary lookup instead of this message.
    if (!is_str(tshirt_size) || !contains(sizes, tshirt_size))
        raise(PyExc_ValueError, "Unknown t-shirt size " + repr_string(tshirt_size) + ": use one of S, M, L, XL.");
    // 0.2, 30 and 30.0 pass. 1.5 fails because int() truncates it to 1, which differs, and a
    // negative number fails at once.
    if (!is_number(holdout_size) || is_bool(holdout_size) || lt(holdout_size, nb::int_(0)) ||
        (!lt(holdout_size, nb::int_(1)) && !eq(holdout_size, global("int")(holdout_size))))
        raise(PyExc_ValueError,
              "holdout_size must be a fraction below 1 or a whole number of rows, got " + repr_string(holdout_size) +
                  ".");

    nb::object frame = as_frame(df, "df");
    const long ncols = nb::cast<long>(frame.attr("shape")[nb::int_(1)]);
    // -1 marks an absent column inside this method. The caller may pass None or -1 for the time
    // column, but only None for the label column, where -1 is rejected by position.
    long time = -1;
    if (!timestamp_column.is_none() && !eq(timestamp_column, nb::int_(-1)))
        time = position(timestamp_column, ncols, "timestamp_column");
    long label = -1;
    if (!anomaly_label_column.is_none()) label = position(anomaly_label_column, ncols, "anomaly_label_column");
    nb::list targets = positions(target_columns, ncols, "target_columns");
    nb::list features = positions(feature_columns, ncols, "feature_columns");
    for (nb::handle p : targets + features) {
        long c = nb::cast<long>(p);
        // Listed positions are at least 0, so an absent time or label column, held as -1, cannot
        // match here.
        if (c == time || c == label)
            raise(PyExc_ValueError, "Column " + std::to_string(c) + " is the " +
                                        (c == time ? "time" : "anomaly label") +
                                        " column and cannot be a target or feature column.");
    }
    // Targets are not left out of the default: with 4 columns, time 0 and label 3, the features
    // become 1 and 2 even if 2 is a target.
    if (nb::len(features) == 0)
        for (long c = 0; c < ncols; ++c)
            if (c != time && c != label) features.append(nb::int_(c));
    // Other learning types keep an empty target list. The copy keeps the two lists independent of
    // each other.
    if (nb::len(targets) == 0 && eq(learning_type, global("LEARNING_TYPE_TIMESERIES_PREDICTION")))
        targets = nb::borrow<nb::list>(features.attr("copy")());

    // Must run before the cut, which takes the last rows as the newest. Without a time column the
    // given row order decides.
    if (time >= 0) frame = time_ordered(frame, time, warn_msg, "table");
    nb::object cap = sizes[tshirt_size];
    // XL has a cap of None and skips the cut. With S, a table of 12,000 rows keeps rows 2,000 to
    // 11,999, renumbered from 0.
    if (!cap.is_none() && lt(cap, nb::int_(nb::len(frame)))) {
        frame = row_slice(nb::object(frame.attr("iloc")), nb::int_(-1) * cap, none())
                    .attr("reset_index")("drop"_a = true);
        notice(warn_msg, "The table was cut to its newest " + nb::cast<std::string>(nb::str(cap)) +
                             " rows (t-shirt size " + nb::cast<std::string>(tshirt_size) + ").");
    }
    nb::object holdout = none();
    if (!user_holdout_df.is_none()) {
        holdout = as_frame(user_holdout_df, "user_holdout_df");
        if (nb::cast<long>(holdout.attr("shape")[nb::int_(1)]) != ncols)
            raise(PyExc_ValueError, "user_holdout_df must have the " + std::to_string(ncols) + " columns of df.");
        // concat aligns columns by label, so differing names would produce extra columns filled
        // with missing values instead of stacking the rows.
        holdout.attr("columns") = frame.attr("columns");
        // The hold-out rows are ordered among themselves and not merged into the table, so they
        // remain the last block, where a chronological split looks for them.
        if (time >= 0) holdout = time_ordered(holdout, time, warn_msg, "hold-out table");
        frame = global("pd").attr("concat")(nb::make_tuple(frame, holdout), "ignore_index"_a = true);
        // The requested share gives way to the exact row count: a hold-out table of 30 rows
        // returns 30, whatever was passed in. These rows are added after the cut and do not count
        // towards the cap.
        holdout_size = nb::int_(nb::len(holdout));
    }
    // Without a time column the caller's own None or -1 is handed back unchanged.
    nb::object time_out = time >= 0 ? nb::object(nb::int_(time)) : timestamp_column;
    nb::object label_out = label >= 0 ? nb::object(nb::int_(label)) : none();
    return nb::make_tuple(frame, holdout, holdout_size, targets, features, time_out, label_out);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    // These names must be bound before the class is registered, because the default learning type
    // is read at that moment.
    m.import_from("velora_ts_libs.utils.constants", {"LEARNING_TYPES", "LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION",
                                                     "LEARNING_TYPE_TIMESERIES_PREDICTION", "TSHIRT_SIZE_ROWS"});
    Class(m, "DataHelper", {}, "Processing of an experiment's raw table.")
        .def_staticmethod(
            "process_data", process_data,
            {kwonly("df"), kwonly("learning_type") = global("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"),
             kwonly("target_columns") = none(), kwonly("feature_columns") = none(), kwonly("timestamp_column") = none(),
             kwonly("anomaly_label_column") = none(), kwonly("holdout_size") = 0.2, kwonly("user_holdout_df") = none(),
             kwonly("tshirt_size") = "L", kwonly("warn_msg") = none()},
            "Process the table df of an experiment.\n\n"
            "Column positions are checked against the table (ValueError for a position outside it,\n"
            "or a time or label column named as target or feature). Empty feature columns become\n"
            "every column but the time and label columns; empty target columns become the\n"
            "features for time-series prediction. A text time column is parsed as date-times and\n"
            "the rows are put in time order; the table keeps its newest rows up to the t-shirt\n"
            "size (S 10,000, M 100,000, L 1,000,000, XL all). A caller's hold-out table is\n"
            "appended and the hold-out size becomes its row count. Notices go to warn_msg when it\n"
            "is a list.\n\n"
            "Returns\n-------\n"
            "(table, holdout table or None, holdout size, target columns, feature columns,\n"
            " time column, anomaly label column)")
        .finish();
}
