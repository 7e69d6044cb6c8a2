// The two-sided z-score labelling shared by the neighbour detectors.
#pragma once

#include "support/velora.h"

#include <cmath>

namespace velora::anomaly_py {

/// Labels of scores s against the training mean and standard deviation:
/// 1.0 where |z| < threshold or z == 0, -1.0 otherwise, NaN where z is NaN.
inline nb::object zscore_labels(nb::object s, nb::object mean, nb::object std_, nb::object threshold) {
    nb::module_ np = nb::module_::import_("numpy");
    // numpy does the arithmetic, so its warnings for a zero deviation stay as they are
    nb::object z = np.attr("array")((s - mean) / std_, nb::arg("dtype") = np.attr("float64"), nb::arg("copy") = true);
    z = as_contiguous(np.attr("atleast_1d")(z));
    const double thr = nb::cast<double>(nb::float_(threshold));
    auto arr = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(z);
    double* v = arr.data();
    for (std::size_t i = 0; i < arr.size(); ++i) {
        double x = v[i];
        if (std::isnan(x)) continue;
        if (std::fabs(x) < thr) x = 0.0;
        if (std::fabs(x) > 0) x = 1.0;
        if (x == 1.0) x = -1.0;
        if (x == 0.0) x = 1.0;
        v[i] = x;
    }
    return z;
}

/// Estimator tags of an unsupervised detector that presents itself as a
/// classifier whatever the order of its bases.
inline nb::object classifier_tags(nb::object tags) {
    tags.attr("estimator_type") = nb::str("classifier");
    tags.attr("classifier_tags") = import_name("sklearn.utils", "ClassifierTags")();
    return tags;
}

}  // namespace velora::anomaly_py
