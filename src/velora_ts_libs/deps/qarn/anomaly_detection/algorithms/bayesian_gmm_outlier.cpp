// Outlier detection by a variational Bayesian Gaussian mixture (see mixture_outlier.h).
#include "velora_ts_libs/deps/qarn/anomaly_detection/algorithms/mixture_outlier.h"

using namespace velora;

// Registers an outlier detector by giving the shared mixture helper a class name, the scikit-learn
// mixture to use and its documentation.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "OutlierMixin"});
    m.import_from("sklearn.mixture", {"BayesianGaussianMixture"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    // Static, so the pointer from c_str stays valid after the module has been set up.
    static const std::string doc =
        std::string("Outliers by the negative log-likelihood under a variational Bayesian Gaussian mixture.") +
        mixture_outlier::kParamsDoc;
    mixture_outlier::define_mixture_outlier(m, "BayesianGMMOutlier", "BayesianGaussianMixture", doc.c_str());
}
