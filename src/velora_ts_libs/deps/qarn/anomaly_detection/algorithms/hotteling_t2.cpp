// Two-sample Hotelling T^2 statistic of a block of rows against the training
// rows, with the unbiased pooled covariance.
#include "support/velora.h"

using namespace velora;

static void t2_init(nb::object self) {
    nb::setattr(self, "train_mean", none());
    nb::setattr(self, "train_cov", none());
    nb::setattr(self, "train_num_col", none());
    nb::setattr(self, "train_num_rows", none());
}

/// The complete rows of a two-dimensional table, as an array.
static nb::object complete_rows(nb::object X) {
    return global("pd").attr("DataFrame")(X).attr("dropna")().attr("values");
}

static nb::object t2_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object n_col = X.attr("shape")[1];
    // rows with a missing value are left out, as they are from the scored blocks
    nb::object rows = complete_rows(X);
    if (nb::len(rows) == 0 && nb::cast<long>(X.attr("shape")[0]) > 0)
        raise(PyExc_ValueError, "HotellingT2 needs complete training rows: every row of X has a missing value");
    nb::object np = global("np");
    nb::setattr(self, "train_num_col", n_col);
    nb::setattr(self, "train_num_rows", rows.attr("shape")[0]);
    nb::setattr(self, "train_mean", rows.attr("mean")(nb::arg("axis") = 0));
    nb::setattr(self, "train_cov", np.attr("cov")(rows.attr("T")));
    return self;
}

static nb::object t2_anomaly_score(nb::object self, nb::object X) {
    if (!eq(self.attr("train_num_col"), X.attr("shape")[1])) raise(PyExc_Exception, "Column does not match");
    nb::object np = global("np");
    nb::object block = complete_rows(X);
    nb::object n1 = self.attr("train_num_rows");
    nb::object n2 = block.attr("shape")[0];
    nb::object one = nb::int_(1), two = nb::int_(2);
    nb::object d = self.attr("train_mean") - block.attr("mean")(nb::arg("axis") = 0);
    // A block of one row has no covariance of its own and adds nothing to the pooled one (its
    // weight n2 - 1 is 0): the pooled covariance is then the training one.
    nb::object scatter = (n1 - one) * self.attr("train_cov");
    if (nb::cast<long>(n2) > 1) scatter = scatter + (n2 - one) * np.attr("cov")(block.attr("T"));
    // one column: the covariances are scalars, taken as 1 x 1 matrices
    nb::object pooled = np.attr("atleast_2d")(scatter / (n1 + n2 - two));
    d = np.attr("atleast_1d")(d);
    try {
        nb::object inverse = np.attr("linalg").attr("inv")(pooled);
        nb::object quad = d.attr("dot")(inverse).attr("dot")(d);
        return (n1 * n2 * quad) / (n1 + n2);
    } catch (nb::python_error& e) {
        if (e.matches(np.attr("linalg").attr("LinAlgError"))) return none();
        throw;
    }
}

static nb::object t2_predict(nb::object self, nb::object X) {
    if (self.attr("train_cov").is_none() || self.attr("train_mean").is_none())
        raise(PyExc_Exception, "You must call fit method");
    if (is_instance(X, global("pd").attr("DataFrame"))) X = X.attr("values");
    return self.attr("anomaly_score")(X);
}

/// scikit-learn's fitted check (a Pipeline's predict asks it): the fitted state has no
/// trailing underscore for the check to find on its own.
static bool t2_is_fitted(nb::object self) {
    return !self.attr("train_cov").is_none() && !self.attr("train_mean").is_none();
}

static nb::object t2_decision_function(nb::object self, nb::object X) {
    return self.attr("anomaly_score")(X);
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import("numpy", "np");
    m.import("pandas", "pd");

    Class(m, "HotellingT2", {global("BaseEstimator"), global("TransformerMixin")},
          "Two-sample Hotelling T-squared statistic of a block of rows against the training rows.\n\n"
          "predict gives one value for the whole block, not a score per row, so the labelled\n"
          "anomaly search cannot rank it against row labels.")
        .def("__init__", t2_init, {"self"})
        .def("fit", t2_fit, {"self", "X", arg("y") = none()},
             "Keep the column means and the sample covariance of the complete rows of X; returns self.")
        .def("anomaly_score", t2_anomaly_score, {"self", "X"},
             "T-squared value of the complete rows of X, or None when the pooled covariance is singular.")
        .def("predict", t2_predict, {"self", "X"}, "Same value as anomaly_score, after checking the fit.")
        .def("decision_function", t2_decision_function, {"self", "X"}, "Same as anomaly_score.")
        .def("__sklearn_is_fitted__", t2_is_fitted, {"self"}, "Whether fit has run.")
        .finish();
}
