// A constant predictor: a fixed answer standing where a fitted model is expected.
#include "support/velora.h"
#include "support/sklearn_roles.h"

using namespace velora;

// Stands in for a model by handing back one stored object: fit returns the estimator untouched and
// predict reads the attribute column_names, so predict needs no earlier fit.
static nb::object cp_fit(nb::object self, nb::object, nb::object) {
    return self;
}

// The answer is the stored object and not a copy, so a caller that changes it in place changes
// later answers too. Its length is not matched to the rows of X.
static nb::object cp_predict(nb::object self, nb::object) {
    return self.attr("column_names");
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator"});
    Class(m, "CustomPrediction", {global("BaseEstimator")},
          "Constant predictor: fit does nothing and predict returns the value given at\n"
          "construction, whatever the input.\n\n"
          "Parameters\n----------\n"
          "column_names : object, default=None, the answer of predict (returned as it is).")
        .def_init({"self", arg("column_names") = none()})
        .def("fit", cp_fit, {"self", "X", arg("y") = none()},
             "Fit is no-op here."
             "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
        .def("predict", cp_predict, {"self", "X"}, "Return column_names, whatever X holds.")
        .finish();
    declare_stateless(global("CustomPrediction"));
}
