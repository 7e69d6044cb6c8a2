// Pooled bagging ensembles: `predict` gives the mean or median of every member's
// prediction, `predict_interval` a central percentile interval of the same
// member predictions, whose width measures the predictive uncertainty.
#include "support/velora.h"

using namespace velora;

/// The input a member was trained on: the ensemble's drawn feature subset of X.
/// When the subset is every column in order (the default) X passes unchanged.
static nb::object member_input(nb::handle X, nb::handle features) {
    nb::object np = global("np");
    nb::object idx = np.attr("asarray")(features);
    nb::object data = nb::borrow(X);
    if (!nb::hasattr(data, "shape")) data = np.attr("asarray")(data);
    nb::tuple shape(nb::object(data.attr("shape")));
    if (nb::len(shape) == 2 && nb::cast<long>(idx.attr("ndim")) == 1) {
        nb::object n_cols = shape[1];
        if (eq(nb::int_(nb::len(idx)), n_cols) && truthy(np.attr("array_equal")(idx, np.attr("arange")(n_cols))))
            return data;
    }
    // Ensembles train their members on validated arrays: select columns the same way.
    if (!truthy(import_name("scipy.sparse", "issparse")(data))) data = np.attr("asarray")(data);
    return data[nb::make_tuple(all_rows(), idx)];
}

/// Every member's prediction, ensembles in order and members in order; (n, 1)
/// columns are flattened so single-output members give an (M, n) stack.
static nb::object member_stack(nb::object self, nb::object X) {
    nb::list predictions;
    for (nb::handle ensemble : self.attr("bagging_models")) {
        nb::object members = ensemble.attr("estimators_");
        nb::object features = nb::getattr(ensemble, "estimators_features_", none());
        std::size_t i = 0;
        for (nb::handle member : members) {
            nb::object input = features.is_none() ? nb::object(X) : member_input(X, features[nb::int_(i)]);
            nb::object pred = member.attr("predict")(input);
            nb::tuple shape(nb::object(pred.attr("shape")));
            if (nb::len(shape) > 1 && eq(shape[1], nb::int_(1))) pred = pred.attr("reshape")(-1);
            predictions.append(pred);
            ++i;
        }
    }
    // Pooling nothing would give NaNs with a RuntimeWarning (mean) or an
    // IndexError (percentile): say what is missing instead.
    if (nb::len(predictions) == 0) raise(PyExc_ValueError, "bagging_models holds no fitted members: nothing to pool");
    return global("np").attr("array")(predictions);
}

static nb::object pue_fit(nb::object self, nb::object X, nb::object y) {
    for (nb::handle ensemble : self.attr("bagging_models")) ensemble.attr("fit")(X, y);
    return self;
}

static nb::object pue_predict(nb::object self, nb::object X) {
    nb::object stack = member_stack(self, X);
    return self.attr("_get_result_summary")(stack);
}

static nb::object pue_predict_interval(nb::object self, nb::object X, nb::object percentile) {
    nb::object np = global("np");
    nb::object stack = member_stack(self, X);
    // Central interval: (100 - p) / 2 percent cut off at each end.
    nb::object tail = (nb::int_(100) - percentile) / nb::float_(2.0);
    nb::object lower = np.attr("percentile")(stack, tail, nb::arg("axis") = 0);
    nb::object upper = np.attr("percentile")(stack, nb::int_(100) - tail, nb::arg("axis") = 0);
    nb::list bounds;
    bounds.append(lower);
    bounds.append(upper);
    return np.attr("array")(bounds).attr("transpose")();
}

static nb::object get_result_summary(nb::object self, nb::object tmp_result) {
    nb::object aggr_type = self.attr("aggr_type");
    nb::object np = global("np");
    if (eq(aggr_type, nb::str("mean"))) return np.attr("mean")(tmp_result, nb::arg("axis") = 0);
    if (eq(aggr_type, nb::str("median"))) return np.attr("median")(tmp_result, nb::arg("axis") = 0);
    raise(PyExc_Exception,
          global("Messages").attr("get_message")(aggr_type, nb::arg("message_id") = "VELORATSLIBS0054E"));
}

VELORA_MODULE(m) {
    m.import("warnings");
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "RegressorMixin"});
    m.import_from("sklearn.linear_model", {"LinearRegression"});
    m.import_from("sklearn.ensemble", {"BaggingRegressor"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});

    // Process-wide: silence deprecation and future warnings of the libraries.
    nb::object filterwarnings = global("warnings").attr("filterwarnings");
    filterwarnings("ignore", nb::arg("category") = nb::handle(PyExc_DeprecationWarning));
    filterwarnings("ignore", nb::arg("category") = nb::handle(PyExc_FutureWarning));

    Class(m, "PredictiveUncertaintyEstimator", {global("BaseEstimator"), global("RegressorMixin")},
          "Predictive uncertainty from bagging ensembles.\n\n"
          "Pools the member regressors of one or more bagging ensembles: predict returns the mean\n"
          "or median of all members' predictions and predict_interval a central percentile\n"
          "interval of them.\n\n"
          "Attributes (assigned by the caller after construction)\n"
          "------------------------------------------------------\n"
          "bagging_models : list of bagging ensembles (e.g. sklearn BaggingRegressor); once fitted\n"
          "    each exposes its members in estimators_.\n"
          "aggr_type : str, 'mean' or 'median', how predict pools the member predictions.")
        .def("fit", pue_fit, {"self", "X", "y"}, "Fit every ensemble on X and y; returns self.")
        .def("predict", pue_predict, {"self", "X"},
             "Pooled member prediction.\n\n"
             "Returns\n-------\nndarray of shape (n_samples,) or (n_samples, n_outputs)")
        .def("predict_interval", pue_predict_interval, {"self", "X", arg("percentile") = 95},
             "Central percentile interval of the member predictions.\n\n"
             "Parameters\n----------\n"
             "X : input of the members.\n"
             "percentile : float, default=95, coverage of the interval in percent.\n\n"
             "Returns\n-------\n"
             "ndarray of shape (n_samples, 2) with the lower and upper bounds, or\n"
             "(n_outputs, n_samples, 2) for members with several outputs.")
        .def("_get_result_summary", get_result_summary, {"self", "tmp_result"},
             "Mean or median of the member stack along its first axis.")
        .finish();
}
