// Base of the forecasting blocks: fitting and forecasting through the wrapped forecaster.
#include "support/velora.h"

using namespace velora;

static nb::object forecaster_fit(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    if (y.is_none())
        self.attr("_call_wrapped")("fit", X, **kwargs);
    else
        self.attr("_call_wrapped")("fit", X, y, **kwargs);
    return self;
}

static nb::object forecaster_predict(nb::object self, nb::object X, nb::dict kwargs) {
    // Without new observations the forecaster forecasts from what it was fitted on.
    if (X.is_none()) return self.attr("_wrapped_model").attr("predict")(**kwargs);
    return self.attr("_call_wrapped")("predict", X, **kwargs);
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.sklearn_mixins", {"WrappedModelBase"});
    Class(m, "ForecasterBase", {global("WrappedModelBase")}, "Base of the forecasting blocks.")
        .def("fit", forecaster_fit, {"self", "X", arg("y") = none(), varkw("kwargs")},
             "Fit the wrapped forecaster on the converted X (and y when given); returns self.")
        .def("predict", forecaster_predict, {"self", arg("X") = none(), varkw("kwargs")},
             "Forecasts of the wrapped forecaster, from X when given.")
        .finish();
}
