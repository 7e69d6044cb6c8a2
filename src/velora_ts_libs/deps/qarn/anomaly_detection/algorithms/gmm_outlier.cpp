// Outlier detection by a Gaussian mixture (see mixture_outlier.h).
#include "velora_ts_libs/deps/qarn/anomaly_detection/algorithms/mixture_outlier.h"

using namespace velora;

// Defines GMMOutlier through the shared mixture builder, which gets the name of scikit-learn's
// GaussianMixture.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "OutlierMixin"});
    m.import_from("sklearn.mixture", {"GaussianMixture"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    // Static storage keeps the text behind doc.c_str() alive after this function returns.
    static const std::string doc =
        std::string("Outliers by the negative log-likelihood under a Gaussian mixture.") + mixture_outlier::kParamsDoc;
    mixture_outlier::define_mixture_outlier(m, "GMMOutlier", "GaussianMixture", doc.c_str());
}
