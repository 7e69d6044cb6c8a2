// JSON-schema fragments of the column and window parameters shared by the
// package's operators; each takes the parameter's default value.
#include "support/velora.h"

using namespace velora;

namespace {

// Each call builds its schema afresh (callers may edit what they get), as the Python
// literals of a function body would.

nb::dict ints_or_minus1(const char* description, nb::object default_value) {
    return dict_of({{"description", nb::str(description)},
                    {"anyOf", literal(R"([{"type": "array", "items": {"type": "integer", "minimum": 0}},
                                         {"enum": [-1]}])")},
                    {"default", default_value}});
}

nb::object get_schema_lookback_win(nb::object default_value) {
    return dict_of({{"description", nb::str("Look-back window: the number of past time steps the model sees (one "
                                            "number, or one per feature column).")},
                    {"anyOf", literal(R"([{"type": "integer", "minimum": 1},
                                         {"type": "array", "items": {"type": "integer"}}])")},
                    {"default", default_value}});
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
