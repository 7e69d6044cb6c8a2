// Base of the time-series anomaly estimators: scikit-learn parameters, the
// exogenous-column matrix of a table, and the operations every estimator offers.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Takes the name from the object's actual type, so the message names the derived class that lacks
// the method and not this base. It is declared to return an object so that the stubs below can
// hand it straight back, but it ends by raising.
static nb::object not_implemented(nb::object self, const char* what) {
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(self.type().attr("__name__")) + " does not implement " + what);
}

static nb::object base_fit(nb::object self, nb::object, nb::object) {
    return not_implemented(self, "fit");
}
static nb::object base_predict(nb::object self, nb::object) {
    return not_implemented(self, "predict");
}
static nb::object base_anomaly_score(nb::object self, nb::object, nb::dict) {
    return not_implemented(self, "anomaly_score");
}
static nb::object base_pipeline_name(nb::object self) {
    return self.type().attr("__name__");
}
// Goes through the attribute, so a get_params overridden in a derived class is respected. By
// default it is scikit-learn's, which reads the constructor's parameters.
static nb::object base_model_params(nb::object self) {
    return self.attr("get_params")();
}

/// The exogenous columns of X as a float matrix, rows = time steps, columns in the order
/// given; the time column never counts as exogenous.
static nb::object get_exogenous_matrix(nb::object self, nb::object X, nb::object exog_column_indices,
                                       nb::object ts_col) {
    (void)self;
    nb::object np = global("np");
    nb::object table = np.attr("asarray")(X);
    nb::list columns;
    // Example: indices [2, 0, 3] with time column 0 select [2, 3], in that order. The order has to
    // be the same in training and prediction, since a model knows the columns by position alone.
    for (nb::handle c : exog_column_indices)
        if (!eq(c, ts_col)) columns.append(c);
    nb::object all = all_rows();
    // Columns are selected before the conversion to float64, so a time column or text column
    // outside the selection does not have to be convertible to a number.
    return np.attr("asarray")(table[nb::make_tuple(all, columns)], "dtype"_a = np.attr("float64"));
}

// BaseEstimator has to be imported before the class is declared, because global looks it up at
// that moment.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});

    Class(m, "TSADEstimator", {global("BaseEstimator")},
          "Base of the time-series anomaly estimators.\n\n"
          "A derived estimator trains on a table of time steps (rows) by variables (columns),\n"
          "labels new rows 1 (normal) or -1 (anomaly) in predict and may score them in\n"
          "anomaly_score (higher is more anomalous).")
        .def("fit", base_fit, {"self", "X", arg("y") = none()}, "Train the estimator; returns self.")
        .def("predict", base_predict, {"self", arg("X") = none()}, "Labels of the rows of X: 1 normal, -1 anomaly.")
        .def("anomaly_score", base_anomaly_score, {"self", arg("X") = none(), varkw("predict_params")},
             "Anomaly scores of the rows of X (higher is more anomalous).")
        .def("get_pipeline_name", base_pipeline_name, {"self"}, "Name of the estimator's pipeline.")
        .def("get_model_params", base_model_params, {"self"}, "Parameters of the estimator.")
        .def("_get_exogenous_matrix", get_exogenous_matrix, {"self", "X", "exog_column_indices", "ts_col"},
             "The exogenous columns of X as a float matrix (rows = time steps).")
        .finish();
}
