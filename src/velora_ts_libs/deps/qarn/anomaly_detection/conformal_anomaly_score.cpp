// Conformal thresholds of anomaly scores.
#include "support/velora.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace velora;

/// The conformal threshold at level prob: of n non-NaN scores, the ceil((n + 1) * prob)-th
/// smallest (the largest when that rank exceeds n). A new score above it is an anomaly
/// at level prob, provided the scores are exchangeable. NaN without scores.
static double get_ad_threshold(nb::object input_series, double prob) {
    if (!(prob > 0.0 && prob < 1.0)) raise(PyExc_ValueError, "prob must lie strictly between 0 and 1");
    F64View v = as_f64(global("np").attr("ravel")(input_series));
    std::vector<double> s;
    for (std::size_t i = 0; i < v.rows * v.cols; ++i)
        if (!std::isnan(v.data[i])) s.push_back(v.data[i]);
    if (s.empty()) return NAN;
    std::size_t rank = std::size_t(std::ceil(double(s.size() + 1) * prob));
    rank = std::min(std::max<std::size_t>(rank, 1), s.size());
    std::nth_element(s.begin(), s.begin() + long(rank - 1), s.end());
    return s[rank - 1];
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.def("get_ad_threshold", get_ad_threshold, {"input_series", arg("prob") = 0.99},
          "Conformal anomaly threshold of a series of scores at level prob.");
}
