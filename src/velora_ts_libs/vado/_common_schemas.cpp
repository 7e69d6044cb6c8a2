// JSON-schema fragments of the column and window parameters shared by the
// package's operators; each takes the parameter's default value.
#include "support/velora.h"

using namespace velora;

namespace {

nb::dict ints_or_minus1(const char* description, nb::object default_value) {
    nb::dict items;
    items["type"] = "integer";
    items["minimum"] = 0;
    nb::dict list;
    list["type"] = "array";
    list["items"] = items;
    nb::dict minus1;
    nb::list values;
    values.append(-1);
    minus1["enum"] = values;
    nb::list any;
    any.append(list);
    any.append(minus1);
    nb::dict out;
    out["description"] = description;
    out["anyOf"] = any;
    out["default"] = default_value;
    return out;
}

nb::object get_schema_lookback_win(nb::object default_value) {
    nb::dict one;
    one["type"] = "integer";
    one["minimum"] = 1;
    nb::dict items;
    items["type"] = "integer";
    nb::dict per_column;
    per_column["type"] = "array";
    per_column["items"] = items;
    nb::list any;
    any.append(one);
    any.append(per_column);
    nb::dict out;
    out["description"] =
        "Look-back window: the number of past time steps the model sees (one number, or one "
        "per feature column).";
    out["anyOf"] = any;
    out["default"] = default_value;
    return out;
}

nb::object get_schema_target_columns(nb::object default_value) {
    return ints_or_minus1("Positions of the target columns (-1: every column but the time stamp).", default_value);
}

nb::object get_schema_feature_columns(nb::object default_value) {
    return ints_or_minus1("Positions of the feature columns (-1: every column but the time stamp).", default_value);
}

}  // namespace

VELORA_MODULE(m) {
    m.def("get_schema_lookback_win", get_schema_lookback_win, {arg("default") = 1},
          "Schema of the look-back window parameter with the given default.");
    m.def("get_schema_target_columns", get_schema_target_columns, {arg("default") = -1},
          "Schema of the target-columns parameter with the given default.");
    m.def("get_schema_feature_columns", get_schema_feature_columns, {arg("default") = -1},
          "Schema of the feature-columns parameter with the given default.");
}
