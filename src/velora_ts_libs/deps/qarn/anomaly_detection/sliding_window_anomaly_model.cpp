// Sliding-window anomaly detector: for every window position a fresh copy of
// the base detector is trained on a block of rows and scores the block that
// follows a buffer; each window gives the mean of those scores.  Windows run
// on threads.
#include "support/velora.h"
#include "support/keep.h"

#include <algorithm>
#include <string>

using namespace velora;

// The detector of models built without one; each model gets its own clone.
static nb::handle DefaultLearner;

static void sw_init(nb::object self, nb::object base_learner, nb::object train_window_size,
                    nb::object buffer_window_size, nb::object test_window_size, nb::object jump, nb::object min_size,
                    nb::object n_jobs, nb::object prediction_score, nb::object fit_once) {
    if (base_learner.is(DefaultLearner)) base_learner = import_name("sklearn.base", "clone")(base_learner);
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
        nb::object cols = all_rows();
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
    if (nb::len(train) == 0 || nb::len(test) == 0 || lt(n_train, self.attr("min_size"))) return none();

    // Windows run at the same time: each trains its own unfitted clone.  With
    // fit_once the windows only read the detector that fit trained.
    const bool fit_once = truthy(self.attr("fit_once"));
    nb::object learner = self.attr("base_learner");
    nb::object model = fit_once ? global("copy").attr("copy")(learner)
                                : import_name("sklearn.base", "clone")(learner, nb::arg("safe") = false);
    try {
        if (!fit_once) model.attr("fit")(train);
        nb::object scores;
        if (truthy(self.attr("prediction_score"))) {
            scores = model.attr("predict")(test);
        } else {
            const char* found = nullptr;
            for (const char* name : {"anomaly_score", "decision_function", "predict_proba"})
                if (nb::hasattr(learner, name)) {
                    found = name;
                    break;
                }
            if (!found) return none();
            scores = model.attr(found)(test);
        }
        return global("np").attr("nanmean")(scores);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return none();
    }
}

static nb::object sw_fit(nb::object self, nb::object X, nb::object y) {
    nb::object learner = self.attr("base_learner");
    if (learner.is_none()) raise(PyExc_RuntimeError, "You must have model for training!");
    if (truthy(self.attr("fit_once"))) learner.attr("fit")(X, y);
    return self;
}

/// Values of the windows at `starts` (local to `block`) of a model shipped to a worker
/// without its data: the unit of work of predict's worker processes.
static nb::object window_values(nb::object model, nb::object block, nb::object starts) {
    nb::setattr(model, "DataP", block);
    nb::list values;
    for (nb::handle s : starts) values.append(model.attr("train_and_get_anomaly_score")(s));
    return values;
}

/// Estimated seconds of all windows, from the first one, above which predict runs the rest
/// in worker processes: below it, starting (or waking) workers and shipping the data costs
/// more than it saves.
static const double kProcessesPay = 1.0;

/// Longest window (train + buffer + test rows) accepted beyond the length of the data.
static const long kLongestPrefix = 1L << 20;

/// The remaining windows (starts[1:]) in worker processes, in contiguous runs, each with only
/// the rows its windows read; the runs' values in start order.  An invalid object when the
/// detector cannot be sent to a process.
static nb::object windows_in_processes(nb::object self, nb::object X, nb::list starts, nb::object width,
                                       nb::object n_jobs) {
    nb::object pickle = nb::module_::import_("pickle");
    try {
        pickle.attr("dumps")(self.attr("base_learner"));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return nb::object();
    }
    // The model travels without the data it holds; each run gets its own rows.
    nb::object shipped = global("copy").attr("copy")(self);
    nb::delattr(shipped, "DataP");
    const std::size_t n = nb::len(starts);
    const std::size_t workers = nb::cast<std::size_t>(n_jobs);
    const std::size_t runs = std::min(n - 1, 4 * workers), per = (n - 1 + runs - 1) / runs;
    nb::object delayed = import_name("joblib", "delayed");
    nb::list tasks;
    for (std::size_t first = 1; first < n; first += per) {
        const std::size_t last = std::min(n, first + per);
        nb::object lo = starts[first];
        nb::object hi = starts[last - 1] + width;
        nb::list local;
        for (std::size_t k = first; k < last; ++k) local.append(starts[k] - lo);
        tasks.append(delayed(global("_window_values"))(shipped, X[nb::slice(lo, hi, none())], local));
    }
    nb::object runner = import_name("joblib", "Parallel")(nb::arg("n_jobs") = n_jobs, nb::arg("verbose") = 1);
    nb::list values;
    for (nb::handle run : runner(tasks))
        for (nb::handle v : run) values.append(v);
    return values;
}

static nb::object sw_predict(nb::object self, nb::object X) {
    nb::object learner = self.attr("base_learner");
    if (learner.is_none()) raise(PyExc_RuntimeError, "You must have provided base learner for prediction!");
    if (truthy(self.attr("prediction_score"))) {
        if (!nb::hasattr(learner, "predict")) raise(PyExc_Exception, "Base learner does not have predict method");
    } else if (!nb::hasattr(learner, "anomaly_score") && !nb::hasattr(learner, "decision_function") &&
               !nb::hasattr(learner, "predict_proba")) {
        raise(PyExc_Exception, "Base learner does not have required function for anomaly score");
    }
    nb::object Parallel = import_name("joblib", "Parallel");
    nb::object delayed = import_name("joblib", "delayed");
    nb::setattr(self, "DataP", X);
    // The windows read the data from a shallow copy of the model that this call owns, so calls
    // on threads that share the model never read each other's data; the model itself keeps the
    // data last given to predict.
    nb::object model = global("copy").attr("copy")(self);
    nb::setattr(model, "DataP", X);
    nb::object width = self.attr("train_window_size") + self.attr("buffer_window_size") + self.attr("test_window_size");
    nb::object range = global("range");
    nb::object n_rows = nb::int_(nb::len(X));
    nb::object jump = self.attr("jump");
    // The prefix holds one NaN per step of `jump` within the first W rows, also when W
    // exceeds the data; a W beyond both the data and kLongestPrefix would only build a
    // list of that many NaNs.
    if (lt(n_rows, width) && lt(nb::int_(kLongestPrefix), width))
        raise(PyExc_ValueError,
              "train_window_size + buffer_window_size + test_window_size = " + nb::cast<std::string>(nb::str(width)) +
                  " rows is longer than the data (" + nb::cast<std::string>(nb::str(n_rows)) + " rows)");
    nb::list starts = nb::list(range(nb::int_(0), n_rows - width, jump));
    nb::list values;
    std::size_t done = 0;
    bool refused = false;  // the detector cannot travel to a worker process
    const bool parallel = lt(nb::int_(1), self.attr("n_jobs"));
    if (parallel && nb::len(starts) > 2) {
        // The first window tells what the rest will cost.
        nb::object clock = import_name("time", "perf_counter");
        const double t0 = nb::cast<double>(clock());
        values.append(model.attr("train_and_get_anomaly_score")(starts[0]));
        const double first = nb::cast<double>(clock()) - t0;
        done = 1;
        if (first * static_cast<double>(nb::len(starts)) > kProcessesPay) {
            nb::object rest = windows_in_processes(model, X, starts, width, self.attr("n_jobs"));
            refused = !rest.is_valid();
            if (!refused) {
                for (nb::handle v : rest) values.append(v);
                done = nb::len(starts);
            }
        }
    }
    if (done < nb::len(starts)) {
        // Threads for detectors that cannot travel to a process (they help those that
        // release the interpreter lock); one thread for work too small to pay for a pool.
        nb::object task = delayed(model.attr("train_and_get_anomaly_score"));
        nb::list calls;
        for (std::size_t k = done; k < nb::len(starts); ++k) calls.append(task(starts[k]));
        const bool small = parallel && done == 1 && !refused;
        nb::object runner = Parallel(nb::arg("n_jobs") = small ? nb::object(nb::int_(1)) : self.attr("n_jobs"),
                                     nb::arg("verbose") = 1, nb::arg("backend") = "threading");
        for (nb::handle v : runner(calls)) values.append(v);
    }
    nb::list out;
    nb::object nan = global("np").attr("nan");
    for (nb::handle unused : range(nb::int_(0), width, jump)) {
        (void)unused;
        out.append(nan);
    }
    out.attr("extend")(values);
    return out;
}

static nb::handle Cls;

static nb::object sw_set_params(nb::object self, nb::dict kwargs) {
    nb::dict nested, own;
    for (auto item : kwargs) {
        nb::str key = nb::borrow<nb::str>(item.first);
        nb::object parts = key.attr("split")("base_learner__");
        if (nb::len(parts) > 1)
            nested[parts[1]] = item.second;
        else
            own[key] = item.second;
    }
    // The model's own parameters (a new base_learner among them) first, as
    // scikit-learn's set_params does; unknown names are refused there.
    if (nb::len(own) > 0) {
        super_(Cls, self).attr("set_params")(**own);
        if (own.contains("n_jobs") && lt(self.attr("n_jobs"), nb::int_(0)))
            nb::setattr(self, "n_jobs", global("multiprocessing").attr("cpu_count")());
    }
    if (nb::len(nested) > 0 || nb::len(own) == 0) self.attr("base_learner").attr("set_params")(**nested);
    return self;
}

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

    DefaultLearner = keep(global("IsolationForest")());
    m.def("_window_values", window_values, {"model", "block", "starts"},
          "Values of the windows at `starts` of `block` (the unit of work of predict's worker processes).");
    Cls = keep(
        Class(m, "SlidingWindowAnomalyModel", {global("BaseEstimator"), global("ClassifierMixin")},
              "Anomaly scores of a series from a base detector retrained on sliding windows.\n\n"
              "Every window trains on `train_window_size` rows, skips `buffer_window_size` rows and scores the\n"
              "next `test_window_size` rows; its value is the mean of those scores.\n\n"
              "Cost: one window is one fit of a fresh clone of the base detector on `train_window_size` rows\n"
              "and one scoring of `test_window_size` rows, and a series of N rows has (N - W) / jump windows\n"
              "(W = the three sizes added). With scikit-learn's IsolationForest (100 trees) a window costs\n"
              "about 20-50 ms, almost all of it Python work in the forest's fit, so 2,000 rows take a minute\n"
              "or more on one core. With `n_jobs` > 1 and work worth it (the first window's time times the\n"
              "number of windows above a second), the windows run in `n_jobs` worker processes, in\n"
              "contiguous runs that each receive only their rows: scikit-learn's detectors hold the\n"
              "interpreter lock, so threads would not run them at the same time. Smaller work runs in this\n"
              "process; a detector that cannot be pickled runs on `n_jobs` threads.")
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
            .finish());
}
