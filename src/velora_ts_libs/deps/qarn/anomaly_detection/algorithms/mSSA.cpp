// Multivariate singular spectrum analysis: the look-back windows of all variables, stacked,
// span a low-rank subspace; a row whose window lies far from it is anomalous.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

/// (rows - window + 1, variables * window): the window ending at every row from window - 1 on.
static nb::object windows_of(nb::object self, nb::object X) {
    nb::object np = global("np");
    // check_array rejects NaN, infinities and input that is not two-dimensional, so the windows
    // hold finite numbers.
    X = global("check_array")(X, "dtype"_a = np.attr("float64"));
    long L = nb::cast<long>(self.attr("window_size"));
    long n = nb::cast<long>(X.attr("shape")[0]);
    if (L < 1 || n < L) raise(PyExc_ValueError, "Mssa needs window_size >= 1 and at least window_size rows");
    // The window axis comes last, giving (rows - L + 1, variables, L). The reshape then lays the L
    // values of one variable side by side: 5 rows of 2 variables with L = 3 give (3, 2, 3), then
    // (3, 6). Fit and scoring both come through here, so their columns agree.
    nb::object W = global("sliding_window_view")(X, L, "axis"_a = 0);
    return W.attr("reshape")(W.attr("shape")[0], -1);
}

/// Score of every row: the window ending at it, or the first window for the rows before it.
static nb::object row_scores(nb::object self, nb::object W) {
    nb::object np = global("np");
    nb::object C = W - self.attr("mean_");
    nb::object V = self.attr("components_");
    // The rows of V are orthonormal, so C times V transposed times V is the projection onto the
    // subspace and R is what it leaves out. Multiplying by V transposed first keeps the
    // intermediate result at k columns.
    nb::object R = C - global("operator").attr("matmul")(global("operator").attr("matmul")(C, V.attr("T")), V);
    nb::object s = np.attr("sqrt")(np.attr("sum")(R * R, "axis"_a = 1));
    long L = nb::cast<long>(self.attr("window_size"));
    // The L - 1 leading rows end no full window. With L = 3 and window scores a, b, c the result
    // is a, a, a, b, c, one score for each of the 5 rows.
    return np.attr("concatenate")(nb::make_tuple(np.attr("full")(L - 1, s[nb::int_(0)]), s));
}

static nb::object mssa_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np");
    nb::object W = windows_of(self, X);
    nb::object mean = W.attr("mean")("axis"_a = 0);
    // The reduced form is enough, since row_scores needs only the leading rows of Vt. Singular
    // values come in descending order, so a prefix holds the strongest components.
    nb::object svd = np.attr("linalg").attr("svd")(W - mean, "full_matrices"_a = false);
    nb::object s = svd[1], Vt = svd[2];
    long k;
    if (self.attr("rank").is_none()) {
        // Components holding 90% of the energy.
        nb::object energy = np.attr("cumsum")(s * s);
        nb::object total = energy[nb::int_(-1)];
        // Squared singular values 6, 3.5 and 0.5 give shares 0.6, 0.95 and 1.0; the first to reach
        // 0.9 is at index 1, so k = 2. A total of zero means that all windows are equal, and k = 1
        // then avoids dividing by it.
        k = truthy(greater(total, nb::int_(0))) ? nb::cast<long>(np.attr("searchsorted")(energy / total, 0.9)) + 1
                                            : 1;
    } else {
        k = nb::cast<long>(self.attr("rank"));
    }
    // A rank of zero or less becomes 1, and one beyond the available components is cut to their
    // number.
    k = std::max(1L, std::min(k, (long)nb::len(s)));
    nb::setattr(self, "mean_", mean);
    nb::setattr(self, "components_", Vt[slice_of(none(), nb::int_(k))]);
    // row_scores reads mean_ and components_ from self, so both have to be stored before this
    // call.
    self.attr("_fit_threshold")(row_scores(self, W));
    return self;
}

static nb::object mssa_anomaly_score(nb::object self, nb::object X) {
    // components_ is stored after mean_, so finding it means both are there. window_size is read
    // again for scoring and must be the same as at fit, or the window width no longer matches
    // mean_.
    global("check_is_fitted")(self, "components_");
    return row_scores(self, windows_of(self, X));
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    m.import_from("numpy.lib.stride_tricks", {"sliding_window_view"});
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms._score_threshold", {"ScoreThresholdMixin"});
    Class(m, "Mssa", {global("ScoreThresholdMixin"), global("BaseEstimator")},
          "Multivariate singular spectrum analysis anomaly detector.\n\n"
          "Parameters\n----------\n"
          "window_size : int\n    Look-back rows of every window.\n"
          "rank : int or None\n    Components of the window subspace; None keeps 90% of the energy.")
        .def_init({"self", arg("window_size") = 10, arg("rank") = none()})
        .def("fit", mssa_fit, {"self", "X", arg("y") = none()},
             "Learn the window subspace of X; returns self."
             "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
        .def("anomaly_score", mssa_anomaly_score, {"self", "X"},
             "Distance of every row's window from the subspace (rows before the first full window\n"
             "get the first window's score).")
        .finish();
}
