// The block library's data model: the kinds of series a block takes.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import("typing");
    m.import_from("velora_ts_libs.deps.tarsel_ts.data_model.conversions", {"TimeSeriesType"});
    // Any series a block accepts: a numpy array, a pandas frame, or a Spark frame.
    nb::object typing = global("typing");
    nb::object forward = typing.attr("ForwardRef");
    m.set("AnyTimeSeriesType",
          typing.attr("Union")[nb::make_tuple(forward("numpy.ndarray"), forward("pandas.DataFrame"),
                                              forward("pyspark.sql.DataFrame"))]);
}
