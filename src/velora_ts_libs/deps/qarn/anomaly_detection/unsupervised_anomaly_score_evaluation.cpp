// Label-free scoring of anomaly detectors: k-fold cross-validation of the
// Excess-Mass, Mass-Volume and AL criteria, which compare a detector's scores of
// held-out rows with its scores of points drawn uniformly from a box around
// them, and factories of the three criteria with a caller's box and levels.
//
// Uniform draws come from numpy's global generator (numpy.random.uniform), so a
// seeded run draws what a numpy program seeded alike draws. The curves are
// computed in native code over the sorted scores.
#include "kernels/anomaly_eval/unsupervised.hpp"
#include "kernels/imputers/python_random.hpp"
#include "support/velora.h"

#include <cstdint>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;
namespace ae = velora::anomaly_eval;
namespace mt = velora::imputers;

namespace {

/// Flat float64 copy of a detector's scores.
std::vector<double> scores_of(nb::handle values) {
    F64View v = as_f64(values);
    return std::vector<double>(v.data, v.data + v.rows * v.cols);
}

nb::object to_array(const std::vector<double>& v) {
    double* p;
    nb::object a = empty_f64(v.size(), &p);
    std::copy(v.begin(), v.end(), p);
    return a;
}

/// Bounds of a draw as a value per element of the last axis: a 0-d array (one value) or a
/// 1-D array as long as that axis; anything else is left to numpy.
bool per_column(nb::handle a, std::size_t cols, std::vector<double>& out) {
    const long nd = nb::cast<long>(a.attr("ndim"));
    if (nd > 1) return false;
    F64View v = as_f64(a);
    const std::size_t k = v.rows * v.cols;
    if (nd == 1 && k != cols) return false;
    out.resize(cols);
    for (std::size_t j = 0; j < cols; ++j) out[j] = v.data[nd == 0 ? 0 : j];
    return true;
}

/// numpy.random.uniform(low, high, size): drawn here, word for word as numpy's global
/// generator (legacy MT19937) draws it, and the generator's state moved on alike; any other
/// generator, or bounds numpy would broadcast otherwise, go to numpy itself.
nb::object uniform(nb::handle low, nb::handle high, nb::object size) {
    nb::object random = global("np").attr("random");
    nb::object draw = random.attr("uniform");
    nb::object rs = random.attr("mtrand").attr("_rand");
    nb::object numpy_draw = draw;
    auto by_numpy = [&]() { return numpy_draw(low, high, "size"_a = size); };
    if (!nb::hasattr(draw, "__self__") || !draw.attr("__self__").is(rs)) return by_numpy();
    nb::object state = rs.attr("get_state")();
    if (!is_tuple(state) || nb::len(state) != 5 || !eq(state[0], nb::str("MT19937"))) return by_numpy();
    nb::object shape = is_tuple(size) ? size : nb::object(nb::make_tuple(size));
    // Sizes that are not counts, or whose product is no array size, get numpy's own errors.
    std::size_t total = 1, cols = 1;
    for (nb::handle d : shape) {
        if (is_bool(d) || !is_int(d)) return by_numpy();
        long long v = 0;
        if (!fits_long_long(d, v) || v < 0 || __builtin_mul_overflow(total, std::size_t(v), &total) ||
            total > std::size_t(PTRDIFF_MAX) / sizeof(double))
            return by_numpy();
        cols = std::size_t(v);
    }
    if (!nb::len(shape)) cols = 1;
    nb::object lo = global("np").attr("asarray")(low, "dtype"_a = global("np").attr("float64"));
    nb::object span =
        global("np").attr("subtract")(global("np").attr("asarray")(high, "dtype"_a = global("np").attr("float64")), lo);
    if (!truthy(global("np").attr("all")(global("np").attr("isfinite")(span))))
        raise(PyExc_OverflowError, "Range exceeds valid bounds");
    std::vector<double> base, width;
    if (!per_column(lo, cols, base) || !per_column(span, cols, width)) return by_numpy();
    mt::MersenneState st;
    I64View key = as_i64(state[1]);
    if (key.rows * key.cols != 624) return by_numpy();
    for (int i = 0; i < 624; ++i) st.mt[i] = std::uint32_t(key.data[i]);
    st.index = nb::cast<int>(state[2]);
    double* out;
    nb::object result = empty_f64(total, &out);
    {
        nb::gil_scoped_release unlock;
        mt::fill_res53(st, out, total);
        for (std::size_t i = 0, j = 0; i < total; ++i) {
            out[i] = base[j] + width[j] * out[i];
            if (++j == cols) j = 0;
        }
    }
    std::uint32_t* words;
    nb::object new_key = global("np").attr("empty")(624, "dtype"_a = global("np").attr("uint32"));
    words = reinterpret_cast<std::uint32_t*>(array_data(new_key));
    std::copy(st.mt, st.mt + 624, words);
    rs.attr("set_state")(nb::make_tuple(state[0], new_key, nb::int_(st.index), state[3], state[4]));
    return result.attr("reshape")(shape);
}

/// A detector's scores of x and of n_generated points drawn uniformly in the box, with the
/// draw's size and the box's volume as the curves need them.
struct BoxScores {
    std::vector<double> x, uniform;
    double n, volume;
};

BoxScores box_scores(nb::handle clf, nb::handle x, nb::handle lim_inf, nb::handle lim_sup, nb::handle n_features,
                     nb::handle n_generated, nb::handle volume) {
    nb::object sample = uniform(lim_inf, lim_sup, nb::make_tuple(n_generated, n_features));
    BoxScores b;
    b.x = scores_of(clf.attr("predict")(x));
    b.uniform = scores_of(clf.attr("predict")(sample));
    b.n = nb::cast<double>(global("float")(n_generated));
    b.volume = nb::cast<double>(global("float")(volume));
    return b;
}

/// Excess-Mass area of the detector on x within the box [lim_inf, lim_sup].
nb::object em_value(nb::handle clf, nb::handle x, nb::handle lim_inf, nb::handle lim_sup, nb::handle n_features,
                    nb::handle n_generated, nb::handle t_max) {
    nb::object volume = (lim_sup - lim_inf).attr("prod")();
    if (eq(volume, nb::int_(0))) {
        // The level grid would divide by a zero volume: no criterion for this box.
        warn("Excess-Mass score undefined: the sampling box has zero volume", PyExc_RuntimeWarning);
        return nb::float_(NAN);
    }
    nb::object t =
        global("np").attr("arange")(0, nb::float_(100.0) / volume, nb::float_(0.01) / volume);
    const BoxScores b = box_scores(clf, x, lim_inf, lim_sup, n_features, n_generated, volume);
    F64View grid = as_f64(t);
    const std::size_t T = grid.rows * grid.cols;
    double* em;
    nb::object em_t = empty_f64(T, &em);
    {
        nb::gil_scoped_release unlock;
        ae::em_curve(b.x.data(), b.x.size(), b.uniform.data(), b.uniform.size(), b.n, b.volume, grid.data, T, em);
    }
    // The curve is kept up to where it first falls to t_max (the whole grid but its last
    // point when it never does).
    nb::object amax = global("np").attr("argmax")(less_equal(em_t, t_max)) + nb::int_(1);
    if (eq(amax, nb::int_(1))) amax = nb::int_(-1);
    nb::object upto = nb::slice(none(), amax, none());
    return global("auc")(t[upto], em_t[upto]);
}

/// Mass-Volume area of the detector on x within the box, levels alpha_min .. alpha_max.
nb::object mv_value(nb::handle clf, nb::handle x, nb::handle lim_inf, nb::handle lim_sup, nb::handle n_features,
                    nb::handle n_generated, nb::handle alpha_min, nb::handle alpha_max) {
    nb::object axis_alpha = global("np").attr("arange")(alpha_min, alpha_max, 0.0001);
    nb::object volume = (lim_sup - lim_inf).attr("prod")();
    const BoxScores b = box_scores(clf, x, lim_inf, lim_sup, n_features, n_generated, volume);
    F64View levels = as_f64(axis_alpha);
    const std::size_t A = levels.rows * levels.cols;
    double* mv;
    nb::object curve = empty_f64(A, &mv);
    long beyond;
    {
        nb::gil_scoped_release unlock;
        beyond =
            ae::mv_curve(b.x.data(), b.x.size(), b.uniform.data(), b.uniform.size(), b.n, b.volume, levels.data, A, mv);
    }
    if (beyond >= 0)  // a level above the mass the scores can reach
        raise(PyExc_IndexError, "index -" + std::to_string(beyond) + " is out of bounds for axis 0 with size " +
                                    std::to_string(b.x.size()));
    return global("auc")(axis_alpha, curve);
}

/// AL area of the detector on x, sampling each column within its own range.
nb::object al_value(nb::handle clf, nb::handle x, nb::handle X_range, nb::handle n_features, nb::handle n_generated,
                    nb::handle alpha_min, nb::handle alpha_max) {
    nb::object U = global("np").attr("zeros")(nb::make_tuple(n_generated, n_features));
    nb::object all = all_rows();
    const long k = nb::cast<long>(global("int")(n_features));
    for (long l = 0; l < k; ++l)
        U[nb::make_tuple(all, l)] =
            uniform(X_range[nb::make_tuple(0, l)], X_range[nb::make_tuple(1, l)], nb::borrow(n_generated));
    const std::vector<double> su = scores_of(clf.attr("predict")(U));
    nb::object score_test = clf.attr("predict")(x);
    nb::object vol = global("np").attr("prod")(X_range[nb::make_tuple(1, all)] - X_range[nb::make_tuple(0, all)]);
    nb::object alphas = global("np").attr("arange")(alpha_min, alpha_max, 0.05);
    F64View offsets = as_f64(global("np").attr("percentile")(score_test, nb::int_(100) * (nb::int_(1) - alphas)));
    const std::size_t K = offsets.rows * offsets.cols;
    double* share;
    nb::object vol_p = empty_f64(K, &share);
    {
        nb::gil_scoped_release unlock;
        ae::share_at_or_above(su.data(), su.size(), offsets.data, K, share);
    }
    return global("auc")(alphas, vol_p * vol);
}

// ---- factories ------------------------------------------------------------------------------

nb::object EM_score_parameter(nb::object lim_inf, nb::object lim_sup, nb::object n_features, nb::object n_generated,
                              nb::object t_max) {
    return detail::make_function(
        "EM_score", "EM_score_parameter.<locals>.EM_score", {"clf", "X", arg("y_true") = none()},
        [=](PyObject* const* a) { return em_value(a[0], a[1], lim_inf, lim_sup, n_features, n_generated, t_max); },
        "Excess-Mass area of a fitted detector on X (y_true is not used).");
}

nb::object MV_score_parameter(nb::object lim_inf, nb::object lim_sup, nb::object n_features, nb::object n_generated,
                              nb::object alpha_min, nb::object alpha_max) {
    return detail::make_function(
        "MV_score", "MV_score_parameter.<locals>.MV_score", {"clf", "X", arg("y_true") = none()},
        [=](PyObject* const* a) {
            return mv_value(a[0], a[1], lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max);
        },
        "Mass-Volume area of a fitted detector on X (y_true is not used).");
}

nb::object AL_score_parameter(nb::object X_range, nb::object n_features, nb::object n_generated, nb::object alpha_min,
                              nb::object alpha_max) {
    return detail::make_function(
        "compute_scores", "AL_score_parameter.<locals>.compute_scores", {"clf", "X", arg("y_true") = none()},
        [=](PyObject* const* a) {
            return al_value(a[0], a[1], X_range, n_features, n_generated, alpha_min, alpha_max);
        },
        "AL area of a fitted detector on X (y_true is not used).");
}

// ---- cross-validation driver -------------------------------------------------------------

enum class Criterion { EM, MV, AL };

/// The built-in criterion on held-out rows x: the box from x itself, 10000 points,
/// levels 0.9 .. 0.999 and the EM cut-off 0.9.
nb::object builtin_score(Criterion which, nb::handle clf, nb::handle x) {
    nb::object n_generated = nb::int_(10000), alpha_min = nb::float_(0.9), alpha_max = nb::float_(0.999);
    nb::object n_features = x.attr("shape")[1];
    if (which == Criterion::AL) {
        nb::object range = global("np").attr("vstack")(
            nb::make_tuple(global("np").attr("min")(x, "axis"_a = 0), global("np").attr("max")(x, "axis"_a = 0)));
        return al_value(clf, x, range, n_features, n_generated, alpha_min, alpha_max);
    }
    nb::object lim_inf = global("np").attr("min")(x), lim_sup = global("np").attr("max")(x);
    if (which == Criterion::EM) return em_value(clf, x, lim_inf, lim_sup, n_features, n_generated, nb::float_(0.9));
    return mv_value(clf, x, lim_inf, lim_sup, n_features, n_generated, alpha_min, alpha_max);
}

nb::object unsupervised_anomaly_cross_val_score(nb::object clf, nb::object X, nb::object y, nb::object groups,
                                                nb::object cv, nb::object scoring, nb::object return_train_score,
                                                nb::object verbose) {
    (void)y, (void)groups, (void)return_train_score, (void)verbose;
    nb::dict result;
    nb::list test_score, fit_time, score_time;
    result["test_score"] = test_score;
    result["fit_time"] = fit_time;
    result["score_time"] = score_time;
    Criterion which;
    if (eq(scoring, nb::str("em_score")))
        which = Criterion::EM;
    else if (eq(scoring, nb::str("mv_score")))
        which = Criterion::MV;
    else if (eq(scoring, nb::str("al_score")))
        which = Criterion::AL;
    else
        raise(PyExc_Exception, "scorer not supported");

    if (is_instance(X, global("pd").attr("DataFrame"))) X = X.attr("values");
    if (cv.is_none() || is_exact_int(cv)) cv = global("KFold")("n_splits"_a = truthy(cv) ? cv : nb::int_(5));

    nb::object clock = global("time").attr("time");
    for (nb::handle fold : cv.attr("split")(X)) {
        std::vector<nb::object> pair = unpack(fold, 2);
        nb::object X_train = X[pair[0]], X_test = X[pair[1]];
        nb::object start = clock();
        clf.attr("fit")(X_train);
        fit_time.append(clock() - start);
        start = clock();
        test_score.append(builtin_score(which, clf, X_test));
        score_time.append(clock() - start);
    }
    return result;
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("dill");
    m.import_from("sklearn.metrics", {"auc"});
    m.import_from("sklearn.model_selection", {"KFold"});
    m.import("pandas", "pd");
    m.import("time");

    m.def("unsupervised_anomaly_cross_val_score", unsupervised_anomaly_cross_val_score,
          {"clf", "X", arg("y") = none(), arg("groups") = none(), arg("cv") = none(), arg("scoring") = "em_score",
           arg("return_train_score") = false, arg("verbose") = 0},
          "Fit the detector on the training rows of every fold and score it on the held-out rows by\n"
          "\"em_score\", \"mv_score\" or \"al_score\".\n\n"
          "Returns a dict of per-fold lists: \"test_score\", \"fit_time\", \"score_time\". cv is a fold\n"
          "count (KFold, 5 for None or 0) or a splitter; y, groups, return_train_score and verbose are\n"
          "accepted and not used.");
    m.def("EM_score_parameter", EM_score_parameter, {"lim_inf", "lim_sup", "n_features", "n_generated", "t_max"},
          "A scorer EM_score(clf, X, y_true=None): the Excess-Mass area of the detector on X with the\n"
          "sampling box [lim_inf, lim_sup], n_generated uniform points and the cut-off t_max.");
    m.def("MV_score_parameter", MV_score_parameter,
          {"lim_inf", "lim_sup", "n_features", "n_generated", "alpha_min", "alpha_max"},
          "A scorer MV_score(clf, X, y_true=None): the Mass-Volume area of the detector on X over the\n"
          "mass levels alpha_min .. alpha_max (step 0.0001). Lower is better.");
    m.def("AL_score_parameter", AL_score_parameter, {"X_range", "n_features", "n_generated", "alpha_min", "alpha_max"},
          "A scorer compute_scores(clf, X, y_true=None): the AL area of the detector on X, sampling each\n"
          "column within rows 0 and 1 of X_range, levels alpha_min .. alpha_max (step 0.05).");
}
