// Product constants: the verbosity switch of the data preparation, the learning
// types, data types and column roles of an experiment's table.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import("enum");
    m.set("VERBOSE", nb::bool_(false));

    m.set("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION", nb::str("timeseries_anomaly_prediction"));
    m.set("LEARNING_TYPE_TIMESERIES_ANOMALY_DETECTION", nb::str("timeseries_anomaly_detection"));
    m.set("LEARNING_TYPE_TIMESERIES_PREDICTION", nb::str("timeseries_prediction"));
    m.set("LEARNING_TYPES", nb::make_tuple(global("LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION"),
                                           global("LEARNING_TYPE_TIMESERIES_ANOMALY_DETECTION"),
                                           global("LEARNING_TYPE_TIMESERIES_PREDICTION")));

    nb::list members;
    for (const char* name : {"NUMERIC", "CATEGORICAL", "DATETIME", "TEXT"})
        members.append(nb::make_tuple(name, nb::str(name).attr("lower")()));
    nb::object data_type = global("enum").attr("Enum")("DataType", members, nb::arg("module") = module_name());
    data_type.attr("__doc__") = "Kind of the values of a column.";
    m.set("DataType", data_type);

    m.set("COLUMN_ROLE_TARGET", nb::str("target"));
    m.set("COLUMN_ROLE_FEATURE", nb::str("feature"));
    m.set("COLUMN_ROLE_TIMESTAMP", nb::str("timestamp"));
    m.set("COLUMN_ROLE_ANOMALY_LABEL", nb::str("anomaly_label"));

    // Largest number of rows an experiment keeps (its newest rows), by t-shirt size.
    nb::dict sizes;
    sizes["S"] = nb::int_(10000);
    sizes["M"] = nb::int_(100000);
    sizes["L"] = nb::int_(1000000);
    sizes["XL"] = none();
    m.set("TSHIRT_SIZE_ROWS", sizes);
}
