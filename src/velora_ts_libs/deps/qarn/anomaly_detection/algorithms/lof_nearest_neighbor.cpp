// Local-outlier-factor anomaly detector: rows score the local outlier factor
// of a novelty-mode LocalOutlierFactor (minus its offset) and are labelled by
// the two-sided z-score rule against the training scores.
#include "support/velora.h"
#include "support/keep.h"
#include "velora_ts_libs/deps/qarn/anomaly_detection/algorithms/neighbour_labels.h"

using namespace velora;
using namespace velora::anomaly_py;

// Wraps a scikit-learn LocalOutlierFactor, held in self.model, as an estimator that labels rows by
// z-score. Fitting trains the model, scores the training rows through anomaly_score and stores
// their mean and deviation; predict scores new rows the same way and measures them against those
// two numbers, so fit must come first. The model is built in __init__ and lives on across fits,
// which is why set_params has to pass a new n_neighbors on to it. Cls is filled when the module
// loads and serves the super call in lof_sklearn_tags.
static nb::handle Cls;

static void lof_init(nb::object self, nb::object n_neighbors, nb::object anomaly_threshold) {
    nb::setattr(self, "n_neighbors", n_neighbors);
    nb::setattr(self, "anomaly_threshold", anomaly_threshold);
    // Novelty mode is what gives LocalOutlierFactor a decision_function for rows it was not fitted
    // on; anomaly_score depends on it.
    nb::setattr(
        self, "model",
        global("LocalOutlierFactor")(nb::arg("n_neighbors") = self.attr("n_neighbors"), nb::arg("novelty") = true));
}

static nb::object lof_set_params(nb::object self, nb::dict kwarg) {
    // Every key must name a parameter; nothing changes when one does not.
    nb::object valid = self.attr("get_params")(nb::arg("deep") = false);
    for (auto item : kwarg) {
        if (!nb::cast<bool>(valid.attr("__contains__")(item.first)))
            raise(PyExc_ValueError,
                  nb::cast<std::string>(nb::str("Invalid parameter {!r} for estimator {}. Valid parameters are: {!r}.")
                                            .attr("format")(item.first, self, global("sorted")(valid))));
    }
    if (kwarg.contains("n_neighbors")) {
        nb::setattr(self, "n_neighbors", kwarg["n_neighbors"]);
        // The model took its own copy of the parameter when it was built, so setting the attribute
        // on self alone would not reach it. train_mean and train_std are left untouched here.
        self.attr("model").attr("set_params")(nb::arg("n_neighbors") = self.attr("n_neighbors"));
    }
    if (kwarg.contains("anomaly_threshold")) nb::setattr(self, "anomaly_threshold", kwarg["anomaly_threshold"]);
    return self;
}

static nb::object lof_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    if (self.attr("model").is_none()) raise(PyExc_RuntimeError, "You must have classifier for training!");
    self.attr("model").attr("fit")(X);
    // The model must be fitted before this call. Going through the method on self means that a
    // subclass's anomaly_score shapes the statistics and the later predictions alike.
    nb::object train_score = self.attr("anomaly_score")(X);
    nb::object np = global("np");
    nb::setattr(self, "train_mean", np.attr("mean")(train_score));
    nb::setattr(self, "train_std", np.attr("std")(train_score));
    return self;
}

static nb::object lof_anomaly_score(nb::object self, nb::object X) {
    nb::object model = self.attr("model");
    // Catches a model set to None. One that exists but was not fitted passes here and makes
    // scikit-learn raise its own not-fitted error below.
    if (!truthy(model)) raise(PyExc_RuntimeError, "You must have classifier.");
    // decision_function is larger for ordinary rows, so the sign is turned: -0.3 becomes an
    // anomaly score of 0.3.
    return nb::int_(-1) * model.attr("decision_function")(X);
}

static nb::object lof_predict(nb::object self, nb::object X, nb::object y) {
    (void)y;
    if (!truthy(self.attr("model"))) raise(PyExc_RuntimeError, "You must have trained model!");
    nb::object s = self.attr("anomaly_score")(X);
    // With a mean of 0.1, a deviation of 0.2 and a threshold of 2, a score of 0.6 has z = 2.5 and
    // gets -1.0. A score of -0.35 has z = -2.25 and gets -1.0 too, while 0.3 has z = 1 and gets
    // 1.0.
    return zscore_labels(s, self.attr("train_mean"), self.attr("train_std"), self.attr("anomaly_threshold"));
}

static nb::object lof_decision_function(nb::object self, nb::object X) {
    return self.attr("anomaly_score")(X);
}

static nb::object lof_sklearn_tags(nb::object self) {
    return classifier_tags(super_(Cls, self).attr("__sklearn_tags__")());
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    m.import_from("sklearn.neighbors", {"LocalOutlierFactor"});
    m.import("numpy", "np");

    Cls = keep(
        Class(m, "LOFNearestNeighborAnomalyModel", {global("BaseEstimator"), global("ClassifierMixin")},
              "\n    An example of Nearest Neighbor based Algorithm.\n    ")
            .def("__init__", lof_init, {"self", arg("n_neighbors") = 10, arg("anomaly_threshold") = 2.0})
            .def("set_params", lof_set_params, {"self", varkw("kwarg")},
                 "Set n_neighbors or anomaly_threshold; a new n_neighbors applies from the next fit. Returns self.")
            .def("fit", lof_fit, {"self", "X", arg("y") = none()},
                 "Fit the local outlier factor and the training score statistics on X; returns self.")
            .def("anomaly_score", lof_anomaly_score, {"self", "X"},
                 "Local outlier factor of each row minus the detector's offset (higher is more anomalous).")
            .def("predict", lof_predict, {"self", "X", arg("y") = none()},
                 "Labels of the rows of X: 1.0 normal, -1.0 anomalous.")
            .def("decision_function", lof_decision_function, {"self", "X"}, "Same as anomaly_score.")
            .def("__sklearn_tags__", lof_sklearn_tags, {"self"})
            .attr("_estimator_type", nb::str("classifier"))
            .finish());
}
