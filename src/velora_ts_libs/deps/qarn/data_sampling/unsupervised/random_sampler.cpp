// Random under-sampling of the majority class, in the imbalanced-learn protocol:
// fit_resample(X, y) returns the rows kept and their labels.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

/// Rows of X at the positions `index` (a table by position, an array along its first axis).
nb::object take_rows(nb::object X, nb::object index) {
    if (nb::hasattr(X, "iloc")) return X.attr("iloc")[index];
    return global("np").attr("asarray")(X)[index];
}

}  // namespace

/// The positions kept: every row of the other classes and as many randomly drawn rows
/// of the majority class as the largest other class has, all in their original order.
static nb::object sampler_fit_resample(nb::object self, nb::object X, nb::object y) {
    nb::object labels = global("np").attr("asarray")(y);
    if (nb::len(nb::object(labels.attr("shape"))) != 1) labels = labels.attr("ravel")();
    Py_ssize_t n_rows = nb::len(X);
    if (n_rows != nb::cast<Py_ssize_t>(labels.attr("shape")[0]))
        raise(PyExc_ValueError, "X and y have different numbers of rows: " + std::to_string(n_rows) + " and " +
                                    std::to_string(nb::cast<Py_ssize_t>(labels.attr("shape")[0])));
    nb::object found = global("np").attr("unique")(labels, "return_inverse"_a = true, "return_counts"_a = true);
    nb::object classes = found[0], inverse = found[1], counts = found[2];
    nb::object keep = global("np").attr("arange")(n_rows);
    if (nb::len(classes) > 1) {
        // The first class with the largest count (in sorted class order) is the majority.
        nb::object majority = global("np").attr("argmax")(counts);
        nb::object others = global("np").attr("delete")(counts, majority);
        nb::object target = global("np").attr("max")(others);
        nb::object in_majority = global("np").attr("flatnonzero")(equal(inverse, majority));
        nb::object rng = global("check_random_state")(self.attr("random_state"));
        nb::object drawn = rng.attr("choice")(in_majority, "size"_a = target, "replace"_a = false);
        nb::object rest = global("np").attr("flatnonzero")(not_equal(inverse, majority));
        keep = global("np").attr("sort")(global("np").attr("concatenate")(nb::make_tuple(rest, drawn)));
    }
    nb::setattr(self, "sample_indices_", keep);
    nb::object y_kept = nb::hasattr(y, "iloc") ? nb::object(y.attr("iloc")[keep]) : nb::object(labels[keep]);
    return nb::make_tuple(take_rows(X, keep), y_kept);
}

static nb::object sampler_fit(nb::object self, nb::object X, nb::object y) {
    self.attr("fit_resample")(X, y);
    return self;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.utils", {"check_random_state"});

    Class(m, "Random_MajorityClass_DownSampler", {global("BaseEstimator")},
          "Random under-sampler of the majority class.\n\n"
          "fit_resample(X, y) keeps every row of the minority classes and draws, without replacement,\n"
          "as many rows of the majority class (the most frequent label) as the largest other class has;\n"
          "the rows kept stay in their original order. Data with one class pass unchanged.\n\n"
          "Parameters\n----------\n"
          "random_state : int, RandomState or None, default=None\n    Seed of the draw.\n\n"
          "Attributes\n----------\n"
          "sample_indices_ : ndarray\n    Positions of the rows kept by the last fit_resample.")
        .def_init({"self", arg("random_state") = none()})
        .def("fit_resample", sampler_fit_resample, {"self", "X", "y"},
             "The rows of X and y kept: (X_resampled, y_resampled).")
        .def("fit", sampler_fit, {"self", "X", "y"}, "Resample X and y once (see sample_indices_); returns self.")
        .finish();
}
