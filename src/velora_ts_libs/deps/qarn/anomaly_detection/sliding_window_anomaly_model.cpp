// Sliding-window anomaly detector: for every window position a fresh copy of
// the base detector is trained on a block of rows and scores the block that
// follows a buffer; each window gives the mean of those scores.  Windows run
// on threads.
#include "support/velora.h"

using namespace velora;

// The detector of models built without one; each model gets its own clone.
static nb::handle DefaultLearner;

static void sw_init(nb::object self, nb::object base_learner, nb::object train_window_size,
                    nb::object buffer_window_size, nb::object test_window_size, nb::object jump,
                    nb::object min_size, nb::object n_jobs, nb::object prediction_score, nb::object fit_once) {
    if (base_learner.is(DefaultLearner))
        base_learner = import_name("sklearn.base", "clone")(base_learner);
    nb::setattr(self, "base_learner", base_learner);
    nb::setattr(self, "train_window_size", train_window_size);
    nb::setattr(self, "buffer_window_size", buffer_window_size);
    nb::setattr(self, "test_window_size", test_window_size);
    nb::setattr(self, "jump", jump);
    nb::setattr(self, "min_size", min_size);
    nb::setattr(self, "n_jobs", n_jobs);
    nb::setattr(self, "prediction_score", prediction_score);
    nb::setattr(self, "fit_once", fit_once);
    if (lt(self.attr("n_jobs"), nb::int_(0)))
        nb::setattr(self, "n_jobs", global("multiprocessing").attr("cpu_count")());
}

static nb::object complete_rows(nb::object block) {
    return global("pd").attr("DataFrame")(block).attr("dropna")().attr("values");
}

static nb::object sw_train_and_get_anomaly_score(nb::object self, nb::object arg_) {
    nb::object train_start = arg_;
    nb::object train_end = train_start + self.attr("train_window_size");
    nb::object test_start = train_end + self.attr("buffer_window_size");
    nb::object test_end = test_start + self.attr("test_window_size");
    nb::object data = self.attr("DataP");
    nb::object shape = data.attr("shape");
    const long ndim = static_cast<long>(nb::len(shape));
    nb::object train, test;
    nb::object train_rows = nb::slice(train_start, train_end, none());
    nb::object test_rows = nb::slice(test_start, test_end, none());
    if (ndim > 1) {
        nb::object cols = nb::slice(none(), none(), none());
        train = data[nb::make_tuple(train_rows, cols)];
        test = data[nb::make_tuple(test_rows, cols)];
    } else if (ndim == 1) {
        train = data[train_rows].attr("reshape")(-1, 1);
        test = data[test_rows].attr("reshape")(-1, 1);
    } else {
        raise(PyExc_Exception, "Error with number of column of Data");
    }
    train = complete_rows(train);
    test = complete_rows(test);
    nb::object n_train = nb::int_(nb::len(train));
    if (nb::len(train) == 0 || nb::len(test) == 0 || lt(n_train, self.attr("min_size")))
        return none();

    // Windows run at the same time: each trains its own unfitted clone.  With
    // fit_once the windows only read the detector that fit trained.
    const bool fit_once = truthy(self.attr("fit_once"));
    nb::object learner = self.attr("base_learner");
    nb::object model = fit_once ? global("copy").attr("copy")(learner)
                                : import_name("sklearn.base", "clone")(learner, nb::arg("safe") = false);
    try {
        if (!fit_once)
            model.attr("fit")(train);
        nb::object scores;
        if (truthy(self.attr("prediction_score"))) {
            scores = model.attr("predict")(test);
        } else {
            const char *found = nullptr;
            for (const char *name : {"anomaly_score", "decision_function", "predict_proba"})
                if (nb::hasattr(learner, name)) {
                    found = name;
                    break;
                }
            if (!found)
                return none();
            scores = model.attr(found)(test);
        }
        return global("np").attr("nanmean")(scores);
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
        return none();
    }
}

static nb::object sw_fit(nb::object self, nb::object X, nb::object y) {
    nb::object learner = self.attr("base_learner");
    if (learner.is_none())
        raise(PyExc_RuntimeError, "You must have model for training!");
    if (truthy(self.attr("fit_once")))
        learner.attr("fit")(X, y);
    return self;
}

static nb::object sw_predict(nb::object self, nb::object X) {
    nb::object learner = self.attr("base_learner");
    if (learner.is_none())
        raise(PyExc_RuntimeError, "You must have provided base learner for prediction!");
    if (truthy(self.attr("prediction_score"))) {
        if (!nb::hasattr(learner, "predict"))
            raise(PyExc_Exception, "Base learner does not have predict method");
    } else if (!nb::hasattr(learner, "anomaly_score") && !nb::hasattr(learner, "decision_function") &&
               !nb::hasattr(learner, "predict_proba")) {
        raise(PyExc_Exception, "Base learner does not have required function for anomaly score");
    }
    nb::object Parallel = import_name("joblib", "Parallel");
    nb::object delayed = import_name("joblib", "delayed");
    nb::setattr(self, "DataP", X);
    nb::object width = self.attr("train_window_size") + self.attr("buffer_window_size") + self.attr("test_window_size");
    nb::object range = global("range");
    nb::object starts = range(nb::int_(0), nb::int_(nb::len(X)) - width, self.attr("jump"));
    nb::object task = delayed(self.attr("train_and_get_anomaly_score"));
    nb::list calls;
    for (nb::handle s : starts)
        calls.append(task(s));
    nb::object runner = Parallel(nb::arg("n_jobs") = self.attr("n_jobs"), nb::arg("verbose") = 1,
                                 nb::arg("backend") = "threading");
    nb::list values = nb::list(runner(calls));
    nb::object nan = global("np").attr("nan");
    for (nb::handle unused : range(nb::int_(0), width, self.attr("jump"))) {
        (void)unused;
        values.insert(0, nan);
    }
    return values;
}

static nb::object sw_set_params(nb::object self, nb::dict kwargs) {
    nb::dict nested;
    for (auto item : kwargs) {
        nb::str key = nb::borrow<nb::str>(item.first);
        nb::object parts = key.attr("split")("base_learner__");
        if (nb::len(parts) > 1)
            nested[parts[1]] = item.second;
    }
    self.attr("base_learner").attr("set_params")(**nested);
    return self;
}

static nb::handle Cls;

/// Estimator tags: a classifier whatever the order of the bases.
static nb::object sw_sklearn_tags(nb::object self) {
    nb::object tags = super_(Cls, self).attr("__sklearn_tags__")();
    tags.attr("estimator_type") = nb::str("classifier");
    tags.attr("classifier_tags") = import_name("sklearn.utils", "ClassifierTags")();
    return tags;
}

VELORA_MODULE(m) {
    m.import("copy");
    m.import("multiprocessing");
    m.import_from("sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    m.import_from("sklearn.ensemble", {"IsolationForest"});
    m.import("numpy", "np");
    m.import("pandas", "pd");

    DefaultLearner = global("IsolationForest")().release();
    Cls = Class(m, "SlidingWindowAnomalyModel", {global("BaseEstimator"), global("ClassifierMixin")},
          "Anomaly scores of a series from a base detector retrained on sliding windows.\n\n"
          "Every window trains on `train_window_size` rows, skips `buffer_window_size` rows and scores the\n"
          "next `test_window_size` rows; its value is the mean of those scores.")
        .def("__init__", sw_init,
             {"self", arg("base_learner") = DefaultLearner, arg("train_window_size") = 100,
              arg("buffer_window_size") = 7, arg("test_window_size") = 30, arg("jump") = 1, arg("min_size") = 10,
              arg("n_jobs") = -1, arg("prediction_score") = true, arg("fit_once") = false})
        .def("train_and_get_anomaly_score", sw_train_and_get_anomaly_score, {"self", "arg"},
             "Value of the window that starts at row `arg` of the data last given to predict.")
        .def("fit", sw_fit, {"self", "X", arg("y") = none()},
             "Train the base detector once when fit_once is set; returns self.")
        .def("predict", sw_predict, {"self", "X"},
             "Window values of X: NaN for the first windows' rows, then one value (or None) per window.")
        .def("set_params", sw_set_params, {"self", varkw("kwargs")},
             "Forward base_learner__<name> parameters to the base detector; returns self.")
        .def("__sklearn_tags__", sw_sklearn_tags, {"self"})
        .attr("_estimator_type", nb::str("classifier"))
        .finish()
        .release();
}
