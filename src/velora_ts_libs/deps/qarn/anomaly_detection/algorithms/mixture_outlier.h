// Outlier detectors over Gaussian mixtures: the negative log-likelihood of a row
// under the mixture fitted to the training rows is its anomaly score; the
// threshold comes from the training scores, by a quantile ("quantile") or by
// mean + k standard deviations ("stddev").
//
// define_mixture_outlier(m, class name, mixture class name in the module, doc)
// declares the class in a module that has imported numpy as np, BaseEstimator,
// OutlierMixin, check_is_fitted and the mixture class.
#pragma once

#include "support/velora.h"

#include <string>

namespace velora::mixture_outlier {

using namespace nb::literals;

// Turns a fitted mixture's log-likelihoods into outlier labels. Fitting builds a fresh mixture,
// scores the training rows with it and derives threshold_ from those scores; later, predict calls
// decision_function, which calls anomaly_score and subtracts threshold_. The same functions can
// serve several Python classes, because the mixture to build is looked up by a name that
// define_mixture_outlier stores on the class under this attribute.
inline const char* kMixtureName = "_mixture_class";

// Stores the arguments unchanged, as scikit-learn's get_params and clone expect of a constructor.
// Values are checked in fit, so a wrong method is accepted here.
inline void init(nb::object self, nb::object n_components, nb::object covariance_type, nb::object method,
                 nb::object threshold, nb::object max_iter, nb::object random_state) {
    nb::setattr(self, "n_components", n_components);
    nb::setattr(self, "covariance_type", covariance_type);
    nb::setattr(self, "method", method);
    nb::setattr(self, "threshold", threshold);
    nb::setattr(self, "max_iter", max_iter);
    nb::setattr(self, "random_state", random_state);
}

inline nb::object fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object np = global("np");
    nb::object method = self.attr("method");
    // The method is checked before any fitting, so a bad value fails early and leaves an earlier
    // fit's attributes as they were.
    const bool by_quantile = eq(method, nb::str("quantile"));
    if (!by_quantile && !eq(method, nb::str("stddev")))
        raise(PyExc_ValueError,
              "method must be 'quantile' or 'stddev', not " + nb::cast<std::string>(nb::repr(method)));
    // The name is resolved among the module's globals, so the mixture class must have been
    // imported there under exactly that name. A new mixture for every fit means that nothing
    // carries over from the previous one.
    nb::object mixture = global(nb::cast<std::string>(self.attr(kMixtureName)).c_str())(
        "n_components"_a = self.attr("n_components"), "covariance_type"_a = self.attr("covariance_type"),
        "max_iter"_a = self.attr("max_iter"), "random_state"_a = self.attr("random_state"));
    mixture.attr("fit")(X);
    nb::setattr(self, "mixture_", mixture);
    // score_samples returns the log density of each row, so -7 becomes a score of 7. Scores can be
    // negative, since a density may exceed 1.
    nb::object train = nb::int_(-1) * mixture.attr("score_samples")(X);
    nb::setattr(self, "training_score_", train);
    nb::object t = self.attr("threshold");
    // The meaning of threshold depends on the method: a quantile level between 0 and 1 here, a
    // count of deviations in the other branch. There, training scores with mean 4 and deviation
    // 1.5 and no threshold given yield 4 + 3 * 1.5 = 8.5.
    if (by_quantile)
        nb::setattr(self, "threshold_", np.attr("quantile")(train, t.is_none() ? nb::object(nb::float_(0.95)) : t));
    else
        nb::setattr(
            self, "threshold_",
            np.attr("mean")(train) + (t.is_none() ? nb::object(nb::float_(3.0)) : t) * np.attr("std")(train));
    return self;
}

inline nb::object anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "mixture_");
    return nb::int_(-1) * self.attr("mixture_").attr("score_samples")(X);
}

inline nb::object decision_function(nb::object self, nb::object X) {
    // Calls the method on self, so a subclass that replaces anomaly_score also changes the
    // decision and the labels. The threshold is the one stored by fit; changing the threshold
    // parameter has no effect until the next fit.
    return self.attr("anomaly_score")(X) - self.attr("threshold_");
}

inline nb::object predict(nb::object self, nb::object X) {
    nb::object d = self.attr("decision_function")(X);
    // The comparison is strict: with a threshold of 8.5, a score of 9 gives 0.5 and the label -1,
    // while a score of exactly 8.5 gives 0 and stays 1.
    return global("np").attr("where")(greater(d, nb::int_(0)), -1, 1);
}

// The calling module must have its imports done before this runs, because the base classes are
// looked up at once. The mixture class itself is looked up later, in fit.
inline void define_mixture_outlier(Module& m, const char* name, const char* mixture, const char* doc) {
    Class(m, name, {global("OutlierMixin"), global("BaseEstimator")}, doc)
        .def("__init__", init,
             {"self", arg("n_components") = 1, arg("covariance_type") = "full", arg("method") = "quantile",
              arg("threshold") = none(), arg("max_iter") = 100, arg("random_state") = none()})
        .def("fit", fit, {"self", "X", arg("y") = none()},
             "Fit the mixture and fix the threshold from the training scores; returns self.")
        .def("anomaly_score", anomaly_score, {"self", "X"},
             "Negative log-likelihood of each row (higher is more anomalous).")
        .def("decision_function", decision_function, {"self", "X"},
             "anomaly_score(X) minus the threshold: positive for rows beyond it.")
        .def("predict", predict, {"self", "X"}, "Labels: -1 beyond the threshold, 1 otherwise.")
        .attr(kMixtureName, nb::str(mixture))
        .finish();
}

// Starts with a blank line so that it can be appended to a one-sentence class description.
inline const char* kParamsDoc =
    "\n\nParameters\n----------\n"
    "n_components : int, default=1\n    Components of the mixture.\n"
    "covariance_type : {'full', 'tied', 'diag', 'spherical'}, default='full'\n"
    "method : {'quantile', 'stddev'}, default='quantile'\n"
    "    How the threshold is fixed on the training scores.\n"
    "threshold : float, default=None\n"
    "    The quantile level (default 0.95) or the number of standard deviations above the mean\n"
    "    (default 3.0).\n"
    "max_iter : int, default=100\n"
    "random_state : int, RandomState or None, default=None";

}  // namespace velora::mixture_outlier
