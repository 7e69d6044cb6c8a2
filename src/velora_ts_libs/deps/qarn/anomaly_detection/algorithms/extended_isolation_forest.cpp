// Extended isolation forest: isolation trees cut by random hyperplanes instead of
// axis-parallel splits, so the scores carry no artefacts along the axes.
#include "kernels/isoforest/eif.hpp"
#include "support/interrupt.h"
#include "support/velora.h"

#include <cstdint>
#include <string>

using namespace velora;
using namespace nb::literals;
namespace iso = velora::isoforest;

namespace {

// Copies the values into a new numpy array, so the result does not depend on the vector's
// lifetime.
nb::object to_i64(const std::vector<std::int64_t>& v) {
    std::int64_t* p;
    nb::object a = empty_i64(v.size(), &p);
    std::copy(v.begin(), v.end(), p);
    return a;
}

// With cols left at 0 the result is one-dimensional; otherwise the values fill rows of cols
// entries, so 12 values with cols 3 give a 4 by 3 array. The vector's size must be a multiple of
// cols.
nb::object to_f64(const std::vector<double>& v, std::size_t cols = 0) {
    double* p;
    nb::object a = cols ? empty_f64(v.size() / cols, cols, &p) : empty_f64(v.size(), &p);
    std::copy(v.begin(), v.end(), p);
    return a;
}

/// A count setting: int(value) of at least `least` (int() takes numpy integers and floats as
/// before); ValueError naming the setting otherwise, also for values beyond any count.
std::size_t count_setting(nb::handle self, const char* name, long least) {
    nb::object value = self.attr(name);
    // int() drops the fraction, so 2.7 counts as 2, while 0.5 becomes 0 and fails a minimum of 1.
    nb::object whole = global("int")(value);
    long long v = 0;
    if (!fits_long_long(whole, v) || v < least)
        raise(PyExc_ValueError, std::string(name) + " must be an integer of at least " + std::to_string(least) +
                                    ", got " + nb::cast<std::string>(nb::repr(value)));
    // The callers pass a minimum of 0 or 1, so v is not negative when it becomes unsigned.
    return std::size_t(v);
}

/// The fitted forest, rebuilt from its arrays (which pickle with the estimator).
iso::Forest forest_of(nb::handle self) {
    // Copies every array into the forest's own vectors, so the result holds no pointers into
    // Python memory. This is repeated on each scoring call.
    iso::Forest f;
    f.n_features = nb::cast<std::size_t>(self.attr("n_features_in_"));
    f.sample_size = nb::cast<std::size_t>(self.attr("max_samples_"));
    F64View normal = as_f64(self.attr("node_normal_")), offset = as_f64(self.attr("node_offset_"));
    f.normal.assign(normal.data, normal.data + normal.rows * normal.cols);
    f.offset.assign(offset.data, offset.data + offset.rows * offset.cols);
    auto ints = [](nb::handle a) {
        I64View v = as_i64(a);
        return std::vector<std::int64_t>(v.data, v.data + v.rows * v.cols);
    };
    f.left = ints(self.attr("node_left_"));
    f.right = ints(self.attr("node_right_"));
    f.size = ints(self.attr("node_size_"));
    f.roots = ints(self.attr("tree_roots_"));
    const std::size_t nodes = f.offset.size();
    // The offsets set the node count. Each node needs one normal of n_features values and one
    // entry in each of the left, right and size arrays: 10 nodes with 3 features need 30 normal
    // values.
    if (f.normal.size() != nodes * f.n_features || f.left.size() != nodes || f.right.size() != nodes ||
        f.size.size() != nodes)
        raise(PyExc_ValueError, "inconsistent forest arrays");
    // Child indices must stay below the node count, and a node with a left child must have a right
    // one too. A negative left index is accepted.
    for (std::size_t i = 0; i < nodes; ++i)
        if (f.left[i] >= std::int64_t(nodes) || f.right[i] >= std::int64_t(nodes) || (f.left[i] >= 0 && f.right[i] < 0))
            raise(PyExc_ValueError, "inconsistent forest arrays");
    for (std::int64_t r : f.roots)
        if (r < 0 || r >= std::int64_t(nodes)) raise(PyExc_ValueError, "inconsistent forest arrays");
    return f;
}

nb::object raw_scores(nb::object self, nb::object X) {
    // fit stores tree_roots_ after the other forest arrays, so on a fitted estimator its presence
    // means that they are there as well.
    global("check_is_fitted")(self, "tree_roots_");
    nb::object A = global("check_array")(X);
    F64View v = as_f64(A);
    const std::size_t expected = nb::cast<std::size_t>(self.attr("n_features_in_"));
    if (v.cols != expected)
        raise(PyExc_ValueError, "X has " + std::to_string(v.cols) +
                                    " features, but ExtendedIsolationForest is expecting " + std::to_string(expected) +
                                    " features as input.");
    iso::Forest f = forest_of(self);
    double* out;
    nb::object s = empty_f64(v.rows, &out);
    {
        // Other Python threads may run while the rows are scored, so nothing in this block may
        // touch Python objects. A and s stay referenced outside it and keep the input and output
        // buffers alive. The block ends before s is returned, when the lock is held again.
        nb::gil_scoped_release unlock;
        iso::score(f, v.data, v.rows, out);
    }
    return s;
}

nb::object eif_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    // v points into the memory of A, so A must outlive the build. It is used again at the end to
    // score the training rows.
    nb::object A = global("check_array")(X);
    F64View v = as_f64(A);
    const std::size_t n = v.rows, d = v.cols;
    nb::object ms = self.attr("max_samples");
    std::size_t sample;
    if (nb::isinstance<nb::str>(ms)) {
        if (!eq(ms, nb::str("auto")))
            raise(PyExc_ValueError, "max_samples must be 'auto', an int or a float in (0, 1]");
        sample = std::min<std::size_t>(256, n);
    } else if (is_instance(ms, global("float"))) {
        // The type decides the meaning: 1.0 is every row, while the integer 1 is a single row per
        // tree.
        const double share = nb::cast<double>(ms);
        // Written as a negated range test so that NaN is rejected too.
        if (!(share > 0.0 && share <= 1.0))
            raise(PyExc_ValueError, "max_samples must be 'auto', an int or a float in (0, 1]");
        // The share is rounded down but gives at least one row: 0.01 of 50 rows is 0.5, which
        // becomes 0 and then 1.
        sample = std::max<std::size_t>(1, std::size_t(share * double(n)));
    } else {
        // A count above the number of rows is lowered to n instead of being refused.
        sample = std::min<std::size_t>(count_setting(self, "max_samples", 1), n);
    }
    nb::object ext = self.attr("extension_level");
    // The test on d keeps d - 1 from wrapping around to a huge unsigned value when there are no
    // columns.
    const std::size_t extension = ext.is_none() ? (d > 0 ? d - 1 : 0) : count_setting(self, "extension_level", 0);
    if (!ext.is_none() && extension >= d)
        raise(PyExc_ValueError, "extension_level must lie between 0 and n_features - 1");
    const std::size_t trees = count_setting(self, "n_estimators", 1);
    // An integer random_state gives the same seed on each fit, whereas a RandomState object moves
    // on with every draw, so refitting with it generally grows different trees.
    const std::uint64_t seed =
        nb::cast<std::uint64_t>(global("check_random_state")(self.attr("random_state")).attr("randint")(0, 2147483647));
    // Nothing has been stored on self yet, so a build that ends in an exception leaves the results
    // of an earlier fit as they were.
    iso::Forest f = interruptible([&](kernels::Interrupt& interrupt) {
        return iso::build(v.data, n, d, trees, sample, extension, seed, interrupt);
    });
    nb::setattr(self, "n_features_in_", nb::int_(d));
    nb::setattr(self, "max_samples_", nb::int_(f.sample_size));
    // A column count of 0 would make to_f64 return a flat array, so 1 is passed instead to keep
    // the normals two-dimensional.
    nb::setattr(self, "node_normal_", to_f64(f.normal, d ? d : 1));
    nb::setattr(self, "node_offset_", to_f64(f.offset));
    nb::setattr(self, "node_left_", to_i64(f.left));
    nb::setattr(self, "node_right_", to_i64(f.right));
    nb::setattr(self, "node_size_", to_i64(f.size));
    nb::setattr(self, "tree_roots_", to_i64(f.roots));
    // decision_function is score_samples - offset_: 0 at the contamination share of the training rows
    nb::object c = self.attr("contamination");
    // With "auto", an anomaly score of 0.6 gives -0.6 + 0.5 = -0.1 and is labelled anomalous. With
    // a contamination of 0.1 the offset is the 10th percentile of the training rows'
    // score_samples, which puts about a tenth of them below zero. That call scores through the
    // stored attributes, so it has to follow all the assignments above.
    if (eq(c, nb::str("auto")))
        nb::setattr(self, "offset_", nb::float_(-0.5));
    else
        nb::setattr(self, "offset_",
                    global("np").attr("percentile")(self.attr("score_samples")(A), nb::int_(100) * c));
    return self;
}

nb::object eif_anomaly_score(nb::object self, nb::object X) {
    return raw_scores(self, X);
}
nb::object eif_score_samples(nb::object self, nb::object X) {
    return nb::int_(-1) * raw_scores(self, X);
}
// Goes through the score_samples attribute, so a subclass that overrides it also changes
// decision_function and predict.
nb::object eif_decision_function(nb::object self, nb::object X) {
    return self.attr("score_samples")(X) - self.attr("offset_");
}
nb::object eif_predict(nb::object self, nb::object X) {
    nb::object d = self.attr("decision_function")(X);
    // The comparison is strict: a row exactly on the offset is labelled normal.
    return global("np").attr("where")(less(d, nb::int_(0)), -1, 1);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "OutlierMixin"});
    m.import_from("sklearn.utils", {"check_random_state"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});

    // OutlierMixin contributes fit_predict, which fits and then labels the same rows through the
    // methods defined here.
    Class(m, "ExtendedIsolationForest", {global("OutlierMixin"), global("BaseEstimator")},
          "Extended isolation forest: isolation trees with random hyperplane cuts.\n\n"
          "Parameters\n----------\n"
          "n_estimators : int, default=100\n    Number of trees.\n"
          "max_samples : 'auto', int or float, default='auto'\n"
          "    Rows per tree: min(256, n) for 'auto', a count, or a share of the rows.\n"
          "extension_level : int, default=None\n"
          "    Coordinates of a cut's normal that may be non-zero, less one: 0 gives axis-parallel cuts,\n"
          "    None (n_features - 1) fully random hyperplanes.\n"
          "contamination : 'auto' or float, default='auto'\n"
          "    Share of training rows that predict labels -1 ('auto': the score 0.5 separates).\n"
          "random_state : int, RandomState or None, default=None\n\n"
          "anomaly_score(X) is 2^(-E[h(x)] / c(psi)) in (0, 1], higher for rows isolated sooner.")
        .def_init({"self", arg("n_estimators") = 100, arg("max_samples") = "auto", arg("extension_level") = none(),
                   arg("contamination") = "auto", arg("random_state") = none()})
        .def("fit", eif_fit, {"self", "X", arg("y") = none()}, "Grow the trees on X; returns self.")
        .def("anomaly_score", eif_anomaly_score, {"self", "X"}, "Scores of the rows of X (higher is more anomalous).")
        .def("score_samples", eif_score_samples, {"self", "X"}, "Negated anomaly scores (lower is more anomalous).")
        .def("decision_function", eif_decision_function, {"self", "X"},
             "score_samples(X) - offset_: negative for rows predicted anomalous.")
        .def("predict", eif_predict, {"self", "X"}, "Labels: -1 anomaly, 1 normal.")
        .finish();
}
