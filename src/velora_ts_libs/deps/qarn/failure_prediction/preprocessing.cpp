// Keys and failure labels of failure-prediction tables. The keys are the points
// in time, per asset, at which a model predicts; the label of a key is the type
// of the asset's next failure when it comes within the detection window.
#include "support/keyed_time.h"
#include "support/velora.h"

#include "kernels/faults/faults.hpp"

using namespace velora;
using namespace nb::literals;

namespace {

nb::object pd() {
    return global("pd");
}

nb::list key_columns() {
    nb::list columns;
    columns.append(nb::str("asset_id"));
    columns.append(nb::str("datetime"));
    return columns;
}

/// The label of a key without failure: 0, or the text "0" when the failure types are
/// texts, so that the label column holds one kind of value (classifiers refuse a mix).
nb::object no_failure_label(nb::object types) {
    if (eq(pd().attr("api").attr("types").attr("infer_dtype")(types, "skipna"_a = false), nb::str("string")))
        return nb::str("0");
    return nb::int_(0);
}

}  // namespace

static nb::object generate_key_col(nb::object sensor_table, nb::object datetime_column, nb::object asset_id_column,
                                   nb::object prediction_interval) {
    nb::object times =
        pd().attr("to_datetime")(sensor_table[datetime_column]).attr("dt").attr("floor")(prediction_interval);
    nb::dict columns;
    columns["asset_id"] = sensor_table[asset_id_column].attr("to_numpy")();
    columns["datetime"] = times.attr("to_numpy")();
    nb::object keys = pd().attr("DataFrame")(columns);
    return keys.attr("dropna")().attr("drop_duplicates")().attr("sort_values")(key_columns(), "kind"_a = "stable",
                                                                               "ignore_index"_a = true);
}

static nb::object generate_failure_targets(nb::object failure_table, nb::object failure_keys,
                                           nb::object failure_detection_window, nb::object asset_id_column,
                                           nb::object failure_datetime_column, nb::object failure_type_column) {
    nb::object keys = failure_keys[key_columns()].attr("reset_index")("drop"_a = true);
    nb::object failures =
        failure_table.attr("dropna")("subset"_a = nb::make_tuple(asset_id_column, failure_datetime_column));

    auto [key_group, event_group] = joint_codes(keys["asset_id"], failures[asset_id_column]);
    nb::object key_time = epoch_nanoseconds(keys["datetime"]);
    nb::object event_time = epoch_nanoseconds(failures[failure_datetime_column]);
    // Events in (asset, time) order; lexsort is stable, so the table's order decides ties.
    nb::object order = global("np").attr("lexsort")(nb::make_tuple(event_time, event_group));
    I64View eg = as_i64(event_group[order]), et = as_i64(event_time[order]);
    I64View kg = as_i64(key_group), kt = as_i64(key_time);

    // A failure without a recorded type is labelled 1.
    nb::object types = contains(failures.attr("columns"), failure_type_column)
                           ? nb::object(failures[failure_type_column].attr("to_numpy")())
                           : nb::object(global("np").attr("ones")(eg.rows, "dtype"_a = global("np").attr("int64")));
    types = types[order];

    std::int64_t* hit = nullptr;
    nb::object hits = empty_i64(kg.rows, &hit);
    faults::next_event_within(eg.data, et.data, eg.rows, kg.data, kt.data, kg.rows,
                              duration_nanoseconds(failure_detection_window), hit);
    nb::object missed = less(hits, nb::int_(0));
    nb::object labels;
    if (eg.rows == 0) {
        labels = global("np").attr("zeros")(kg.rows, "dtype"_a = global("np").attr("int64"));
    } else {
        labels = types.attr("take")(global("np").attr("maximum")(hits, 0));
        labels[missed] = no_failure_label(types);
    }
    return keys.attr("assign")("target_label"_a = labels);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.def("generate_key_col", generate_key_col,
          {"sensor_table", "datetime_column", "asset_id_column", "prediction_interval"},
          "The prediction keys of a sensor table: per asset, its time stamps floored to the\n"
          "prediction interval, each once, sorted by asset and time.\n\n"
          "Returns a DataFrame with the columns \"asset_id\" and \"datetime\" (date-time values).");
    m.def("generate_failure_targets", generate_failure_targets,
          {"failure_table", "failure_keys", "failure_detection_window", "asset_id_column", "failure_datetime_column",
           "failure_type_column"},
          "The failure label of every key (\"asset_id\", \"datetime\") of failure_keys: the type of the\n"
          "asset's first failure in (datetime, datetime + failure_detection_window], else 0 (the text \"0\"\n"
          "when the failure types are texts; a failure table without the type column labels failures 1).\n\n"
          "Returns a DataFrame with the columns \"asset_id\", \"datetime\" and \"target_label\".");
}
