// Window-tolerant scoring of predicted events against true events: a prediction
// answers a true event when it comes at the event or at most `window` steps
// before it. Positions are those of the elements equal to 1.
#include "support/velora.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace velora;

namespace {

using Positions = std::vector<Py_ssize_t>;

/// Ascending positions of the elements that compare equal to 1.
Positions events(nb::handle seq) {
    Positions out;
    Py_ssize_t i = 0;
    nb::int_ one(1);
    for (nb::handle item : seq) {
        if (eq(item, one)) out.push_back(i);
        ++i;
    }
    return out;
}

Py_ssize_t length(nb::handle seq) {
    Py_ssize_t n = nb::len(seq);
    return n;
}

/// The window as a bound of integer ranges (the interpreter's TypeError for anything else).
Py_ssize_t steps(nb::handle window) {
    return to_ssize(window);
}

/// Number of sorted positions within [lo, hi].
std::size_t count_in(const Positions& v, Py_ssize_t lo, Py_ssize_t hi) {
    if (hi < lo) return 0;
    return std::size_t(std::upper_bound(v.begin(), v.end(), hi) - std::lower_bound(v.begin(), v.end(), lo));
}

/// First sorted position within [lo, hi], or -1.
Py_ssize_t first_in(const Positions& v, Py_ssize_t lo, Py_ssize_t hi) {
    if (hi < lo) return -1;
    auto it = std::lower_bound(v.begin(), v.end(), lo);
    return it != v.end() && *it <= hi ? *it : -1;
}

/// Coverage mask over [0, size) of the spans [x - back, x + ahead] of every x, clipped at
/// 0 and at `last` (marked through a difference array: linear in size whatever the spans).
std::vector<char> coverage(const Positions& xs, Py_ssize_t back, Py_ssize_t ahead, Py_ssize_t last, Py_ssize_t size) {
    std::vector<long> diff(std::size_t(size) + 1, 0);
    for (Py_ssize_t x : xs) {
        const Py_ssize_t lo = std::max<Py_ssize_t>(x - back, 0), hi = std::min(x + ahead, last);
        if (hi < lo) continue;
        ++diff[std::size_t(lo)];
        --diff[std::size_t(hi) + 1];
    }
    std::vector<char> mask(std::size_t(size), 0);
    long run = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        run += diff[i];
        mask[i] = run > 0;
    }
    return mask;
}

// Look-back spans end at the event itself; look-ahead spans end at the last position
// of `predicted`.
std::vector<char> lookback_cover(const Positions& G, Py_ssize_t w, Py_ssize_t size) {
    return coverage(G, w, 0, size - 1, size);
}
std::vector<char> lookahead_cover(const Positions& P, Py_ssize_t w, Py_ssize_t n_p, Py_ssize_t size) {
    return coverage(P, 0, w, n_p - 1, size);
}

Py_ssize_t extent(const Positions& a, const Positions& b) {
    Py_ssize_t m = 0;
    if (!a.empty()) m = std::max(m, a.back() + 1);
    if (!b.empty()) m = std::max(m, b.back() + 1);
    return m;
}

nb::object nan() {
    return global("np").attr("nan");
}

nb::object get_window_accuracy(nb::object predicted, nb::object ground_truth, nb::object window) {
    const Positions P = events(predicted), G = events(ground_truth);
    if (P.empty() && G.empty()) return nan();
    const Py_ssize_t w = steps(window), n_p = length(predicted), size = std::max(extent(P, G), n_p);
    const auto wg = lookback_cover(G, w, size), wp = lookahead_cover(P, w, n_p, size);
    std::size_t both = 0, either = 0;
    for (std::size_t i = 0; i < wg.size(); ++i) {
        both += wg[i] && wp[i];
        either += wg[i] || wp[i];
    }
    if (either == 0) return nan();
    return nb::float_(double(both) * 1.0 / double(either));
}

nb::object get_window_precision(nb::object predicted, nb::object ground_truth, nb::object window) {
    const Positions P = events(predicted);
    if (P.empty()) return nan();
    const Positions G = events(ground_truth);
    if (G.empty())  // no span to build
        return nb::float_(0.0);
    const Py_ssize_t w = steps(window);
    std::size_t hits = 0;
    for (Py_ssize_t p : P)  // p lies in the look-back span of some g: g - w <= p <= g
        hits += count_in(G, p, p + w) > 0 && w >= 0;
    return nb::float_(double(hits) / double(P.size()));
}

nb::object get_window_recall(nb::object predicted, nb::object ground_truth, nb::object window) {
    const Positions P = events(predicted), G = events(ground_truth);
    if (G.empty()) return nan();
    if (P.empty())  // no span to build
        return nb::float_(0.0);
    const Py_ssize_t w = steps(window), n_p = length(predicted);
    std::size_t hits = 0;
    for (Py_ssize_t g : G)  // g lies in the look-ahead span of some p: p <= g <= min(p + w, n_p - 1)
        hits += g <= n_p - 1 && w >= 0 && count_in(P, g - w, g) > 0;
    return nb::float_(double(hits) / double(G.size()));
}

nb::object get_window_f1_score(nb::object predicted, nb::object ground_truth, nb::object window) {
    nb::object precision = global("get_window_precision")(predicted, ground_truth, window);
    nb::object recall = global("get_window_recall")(predicted, ground_truth, window);
    nb::object total = precision + recall;
    nb::object zero = nb::int_(0);
    if (lt(zero, total)) return nb::float_(2.0) * (precision * recall) / total;
    if (eq(total, zero) || eq(precision, zero) || eq(recall, zero)) return nb::int_(0);
    return nan();
}

nb::object get_missed_failures(nb::object predicted, nb::object ground_truth, nb::object window) {
    const Positions P = events(predicted), G = events(ground_truth);
    nb::list missed;
    if (G.empty()) return missed;
    const Py_ssize_t w = steps(window), n_g = length(ground_truth);
    for (Py_ssize_t g : G)
        if (count_in(P, std::max<Py_ssize_t>(g - w, 0), std::min(g + w, n_g - 1)) == 0) missed.append(nb::int_(g));
    return missed;
}

/// 2 / (1 + e^-x) - 1, in that order; a detection so late that e^-x overflows gets the limit -1.
double weight(double x) {
    return 2.0 * (1.0 / (1.0 + std::exp(-x))) - 1.0;
}

nb::object get_change_point_weight(nb::object predicted, nb::object ground_truth, nb::object window) {
    const Positions P = events(predicted), G = events(ground_truth);
    nb::list weights;
    if (P.empty()) return weights;
    const Py_ssize_t w = steps(window), n_p = length(predicted);
    // A repeated detection: every prediction but the earliest in the look-back span of a true event.
    std::vector<char> eliminated(P.size(), 0);
    for (Py_ssize_t g : G) {
        const Py_ssize_t lo = std::max<Py_ssize_t>(g - w, 0);
        if (g < lo || count_in(P, lo, g) < 2) continue;
        auto it = std::lower_bound(P.begin(), P.end(), lo);
        for (++it; it != P.end() && *it <= g; ++it) eliminated[std::size_t(it - P.begin())] = 1;
    }
    for (std::size_t k = 0; k < P.size(); ++k) {
        const Py_ssize_t p = P[k];
        const Py_ssize_t forward = first_in(G, p, std::min(p + w, n_p - 1));
        const Py_ssize_t backward = first_in(G, std::max<Py_ssize_t>(p - w, 0), p);
        if (eliminated[k])
            weights.append(nan());
        else if (forward >= 0)
            weights.append(nb::float_(weight(double(forward - p))));
        else if (backward >= 0)
            weights.append(nb::float_(weight(double(backward - p))));
        else
            weights.append(nan());
    }
    return weights;
}

nb::object anomaly_score(nb::object predicted, nb::object ground_truth, nb::object window,
                         nb::object false_negative_importance) {
    nb::object influence_score = global("get_change_point_weight")(predicted, ground_truth, window);
    nb::object missed_failure = global("get_missed_failures")(predicted, ground_truth, window);
    nb::object penalty = nb::int_(-static_cast<Py_ssize_t>(nb::len(missed_failure))) * false_negative_importance;
    return global("np").attr("nansum")(influence_score) + penalty;
}

const char* kArgs =
    "    Args:\n"
    "        predicted: list of prediction\n"
    "        ground_truth: list of ground truth\n"
    "        window: the length of window for testing\n";

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("A utility file ; scoring utility"));
    m.import("math");
    m.import("numpy", "np");

    static const std::string acc = std::string("\n    Get the Accuracy :\n") + kArgs + "    ";
    static const std::string pre = std::string("\n    Get the Precision :\n") + kArgs + "    ";
    static const std::string rec = std::string("\n    Get the Recall :\n") + kArgs + "    ";
    static const std::string f1 = std::string("\n    Get the f1 score :\n") + kArgs + "    ";
    static const std::string score = std::string("\n    Get the Anomaly Score :\n") + kArgs +
                                     "        false_negative_importance: as name suggests, value between 0-1\n    ";
    Params three = {"predicted", "ground_truth", "window"};
    m.def("get_window_accuracy", get_window_accuracy, three, acc.c_str());
    m.def("get_window_precision", get_window_precision, three, pre.c_str());
    m.def("get_window_recall", get_window_recall, three, rec.c_str());
    m.def("get_window_f1_score", get_window_f1_score, three, f1.c_str());
    m.def("get_missed_failures", get_missed_failures, three,
          "\n    Internal Helper function to get the failures that are missed\n    ");
    m.def("get_change_point_weight", get_change_point_weight, three,
          "\n    Internal Helper function to detect the weight\n    ");
    m.def("anomaly_score", anomaly_score,
          {"predicted", "ground_truth", "window", arg("false_negative_importance") = 0.1}, score.c_str());
}
