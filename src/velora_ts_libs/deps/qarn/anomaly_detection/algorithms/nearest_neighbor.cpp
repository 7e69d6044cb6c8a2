// Nearest-neighbour anomaly detector: a row scores the logarithm of its mean
// Euclidean distance to its k nearest training rows, and is labelled an
// anomaly when that score lies at least `anomaly_threshold` training standard
// deviations from the mean training score (leave-one-out), on either side.
#include "support/velora.h"
#include "support/keep.h"
#include "velora_ts_libs/deps/qarn/anomaly_detection/algorithms/neighbour_labels.h"

using namespace velora;
using namespace velora::anomaly_py;

// Scores rows by the log of their mean distance to their nearest neighbours and labels them by
// z-score. Fitting goes through _pre_fit, which makes a new index and empty statistics, then fits
// the index, scores the training rows in leave-one-out form and stores the scores with their mean
// and deviation. predict and decision_function both go through anomaly_score, and predict compares
// the result with the stored statistics. In "efficient" mode a row's score also depends on the
// other rows passed in the same call.
static nb::handle Cls;

static nb::object nn_pre_fit(nb::object self) {
    nb::setattr(self, "model_", global("NearestNeighbors")(nb::arg("n_neighbors") = self.attr("n_neighbors")));
    // The None values are needed, not just tidy: anomaly_score starts with _check_is_fitted, and
    // fit calls it before the statistics exist. check_is_fitted asks whether the attributes are
    // present, so None is enough to let that first call through.
    nb::setattr(self, "train_mean_", none());
    nb::setattr(self, "train_std_", none());
    nb::setattr(self, "train_score_", none());
    return none();
}

static nb::object nn_check_is_fitted(nb::object self) {
    // By default all listed attributes must be present. Their values are not examined, so this
    // passes as soon as _pre_fit has run.
    nb::list attrs;
    attrs.append("train_mean_");
    attrs.append("train_std_");
    attrs.append("train_score_");
    global("check_is_fitted")(self, attrs);
    return none();
}

static nb::object nn_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    self.attr("_pre_fit")();
    self.attr("model_").attr("fit")(X);
    // The flag makes the scores leave-one-out; without it each training row would count itself as
    // a neighbour at distance 0 and pull the mean and deviation down.
    nb::object score = self.attr("anomaly_score")(X, nb::arg("call_from_training") = true);
    nb::setattr(self, "train_score_", score);
    nb::object np = global("np");
    nb::setattr(self, "train_mean_", np.attr("mean")(score));
    nb::setattr(self, "train_std_", np.attr("std")(score));
    return self;
}

static nb::object nn_anomaly_score(nb::object self, nb::object X, nb::object call_from_training) {
    self.attr("_check_is_fitted")();
    nb::object np = global("np");
    nb::object model = self.attr("model_");
    nb::object k = self.attr("n_neighbors");
    nb::object dist;
    if (truthy(call_from_training)) {
        // One neighbour more than k is requested, because the first column is dropped below: with
        // k = 10, columns 1 to 10 of 11 remain. Distances come in ascending order, so the dropped
        // one is the 0 of the row itself or of an exact duplicate. There must be more than k
        // training rows, or scikit-learn raises.
        nb::object res = model.attr("kneighbors")(X, nb::arg("n_neighbors") = k + nb::int_(1));
        dist = res[0][nb::make_tuple(all_rows(), slice_of(nb::int_(1), none()))];
    } else {
        // No count is passed, so the index uses the n_neighbors it was built with.
        dist = model.attr("kneighbors")(X)[0];
        // A single row has no companions in its batch, so it is scored against the training rows
        // alone.
        if (eq(self.attr("mode"), nb::str("efficient")) && nb::len(X) > 1) {
            // the batch's own rows count as neighbours too
            nb::object rows = nb::int_(nb::len(X));
            nb::object tmp_k = lt(k, rows) ? k : rows;
            // A row has at most rows - 1 others beside it. With k = 10 and a batch of 4, tmp_k
            // drops from 4 to 3; the query then asks for 4 neighbours, the row included, and keeps
            // 3. With 50 rows tmp_k stays 10.
            if (eq(tmp_k, rows)) tmp_k = tmp_k - nb::int_(1);
            nb::object tmp_model = global("NearestNeighbors")(nb::arg("n_neighbors") = tmp_k);
            tmp_model.attr("fit")(X);
            nb::object res = tmp_model.attr("kneighbors")(X, nb::arg("n_neighbors") = tmp_k + nb::int_(1));
            nb::object d2 = res[0][nb::make_tuple(all_rows(), slice_of(nb::int_(1), none()))];
            // Merges both sets of distances and keeps the k smallest for each row. For k = 10 and
            // a batch of 4 that is 10 + 3 = 13 columns, sorted and cut to 10, so the mean is taken
            // over k values as in the default mode.
            nb::object joined = np.attr("sort")(np.attr("hstack")(nb::make_tuple(dist, d2)), nb::arg("axis") = 1);
            dist = joined[nb::make_tuple(all_rows(), slice_of(none(), k))];
        }
    }
    nb::object score = np.attr("log")(np.attr("mean")(dist, nb::arg("axis") = 1));
    // A row whose k neighbours all coincide with it has mean distance 0, whose log is minus
    // infinity. Left in place, one such training row would make the training mean infinite and the
    // deviation NaN.
    score[np.attr("isneginf")(score)] = nb::float_(0.0);
    return score;
}

static nb::object nn_predict(nb::object self, nb::object X, nb::object y) {
    (void)y;
    self.attr("_check_is_fitted")();
    nb::object s = self.attr("anomaly_score")(X);
    // With a mean of 0.5, a deviation of 0.25 and a threshold of 2, a score of 1.0 has z = 2 and
    // gets -1.0, since the limit itself counts as anomalous; 0.9 has z = 1.6 and gets 1.0.
    return zscore_labels(s, self.attr("train_mean_"), self.attr("train_std_"), self.attr("anomaly_threshold"));
}

static nb::object nn_decision_function(nb::object self, nb::object X) {
    return self.attr("anomaly_score")(X);
}

static nb::object nn_get_training_error(nb::object self) {
    // Hands out the stored array itself, so changes made to it by the caller show up in
    // train_score_.
    return self.attr("train_score_");
}

static nb::object nn_set_params(nb::object self, nb::dict kwarg) {
    // Every key must name a parameter; nothing changes when one does not.
    nb::object valid = self.attr("get_params")(nb::arg("deep") = false);
    for (auto item : kwarg) {
        if (!nb::cast<bool>(valid.attr("__contains__")(item.first)))
            raise(PyExc_ValueError,
                  nb::cast<std::string>(nb::str("Invalid parameter {!r} for estimator {}. Valid parameters are: {!r}.")
                                            .attr("format")(item.first, self, global("sorted")(valid))));
    }
    if (kwarg.contains("n_neighbors")) {
        nb::object k = kwarg["n_neighbors"];
        nb::setattr(self, "n_neighbors", k);
        nb::object model = global("NearestNeighbors")(nb::arg("n_neighbors") = self.attr("n_neighbors"));
        model.attr("set_params")(nb::arg("n_neighbors") = self.attr("n_neighbors"));
        // The new index holds no rows, so fit has to run again before anything can be scored.
        nb::setattr(self, "model_", model);
    }
    // anomaly_threshold and mode are read at the time of predicting or scoring, so new values take
    // effect without another fit.
    if (kwarg.contains("anomaly_threshold")) nb::setattr(self, "anomaly_threshold", kwarg["anomaly_threshold"]);
    if (kwarg.contains("mode")) nb::setattr(self, "mode", kwarg["mode"]);
    return self;
}

static nb::object nn_sklearn_tags(nb::object self) {
    // The class is named explicitly because a free function has no enclosing class from which
    // super could find it.
    return classifier_tags(super_(Cls, self).attr("__sklearn_tags__")());
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    m.import_from("sklearn.neighbors", {"NearestNeighbors"});
    m.import("numpy", "np");
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    Cls =
        keep(Class(m, "NearestNeighborAnomalyModel", {global("BaseEstimator"), global("ClassifierMixin")},
                   "Nearest Neighbor based Algorithm")
                 .def_init({"self", arg("n_neighbors") = 10, arg("anomaly_threshold") = 2.0, arg("mode") = "default"})
                 .def("_pre_fit", nn_pre_fit, {"self"})
                 .def("_check_is_fitted", nn_check_is_fitted, {"self"})
                 .def("fit", nn_fit, {"self", "X", arg("y") = none()},
                      "Fit the neighbour index and the training score statistics on X; returns self.")
                 .def("anomaly_score", nn_anomaly_score, {"self", "X", arg("call_from_training") = false},
                      "Log of the mean distance of each row of X to its nearest neighbours (higher is more anomalous).")
                 .def("predict", nn_predict, {"self", "X", arg("y") = none()},
                      "Labels of the rows of X: 1.0 normal, -1.0 anomalous.")
                 .def("decision_function", nn_decision_function, {"self", "X"}, "Same as anomaly_score.")
                 .def("get_training_error", nn_get_training_error, {"self"}, "Training scores (leave-one-out).")
                 .def("set_params", nn_set_params, {"self", varkw("kwarg")},
                      "Set n_neighbors, anomaly_threshold or mode; returns self.")
                 .def("__sklearn_tags__", nn_sklearn_tags, {"self"})
                 .attr("_estimator_type", nb::str("classifier"))
                 .finish());
}
