// Time-series classification over look-back windows: window steps turn every row
// of a series into the window of rows that ends at it, and a classifier labels
// the windows.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

// Parameters handed to the steps that take them, in this order.
const char* kPushed[] = {"feature_columns", "target_columns", "lookback_win", "pred_win", "time_column", "id_column"};

Py_ssize_t rows_of(nb::handle X) {
    return nb::cast<Py_ssize_t>(X.attr("shape")[0]);
}

nb::object rows(nb::object X, Py_ssize_t from, Py_ssize_t to) {
    return X[nb::slice(nb::int_(from), nb::int_(to), none())];
}

/// The table as a 2-D array (a DataFrame's values).
nb::object as_table(nb::object X) {
    X = global("np").attr("asarray")(X);
    if (nb::len(nb::object(X.attr("shape"))) != 2)
        raise(PyExc_ValueError, "Classifier expects a 2-D table of rows (time) by columns");
    return X;
}

/// The labels of the rows: y as given, else the target columns of X (one column flattened).
nb::object labels_of(nb::object self, nb::object X, nb::object y) {
    nb::object labels = y;
    if (labels.is_none()) {
        nb::object targets = self.attr("target_columns");
        if (targets.is_none()) raise(PyExc_ValueError, "Classifier needs y or target_columns to find the labels");
        labels = X[nb::make_tuple(all_rows(), targets)];
    }
    labels = global("np").attr("asarray")(labels);
    if (nb::len(nb::object(labels.attr("shape"))) == 2 && eq(labels.attr("shape")[1], nb::int_(1)))
        labels = labels.attr("ravel")();
    return labels;
}

/// list(self.steps). (nb::list of an attribute would be an unchecked cast, not list().)
nb::list steps_of(nb::object self) {
    return nb::list(nb::object(self.attr("steps")));
}
nb::object final_estimator(nb::object self) {
    return self.attr("steps")[-1][1];
}

/// Hands the set parameters to every step that takes them (None leaves the step's own).
void push_parameters(nb::object self) {
    for (nb::handle step : steps_of(self)) {
        nb::object estimator = step[1];
        nb::object params = estimator.attr("get_params")();
        nb::dict update;
        for (const char* name : kPushed) {
            nb::object value = self.attr(name);
            if (!value.is_none() && contains(params, nb::str(name))) update[name] = value;
        }
        if (nb::len(update) > 0) estimator.attr("set_params")(**update);
    }
}

/// One row per row of X: the window that ends at that row, as the steps make it. The
/// series is extended by look-back - 1 copies of its first row in front and pred_win
/// copies of its last row behind, so that every row has a whole window and horizon.
nb::object windows(nb::object self, nb::object X, bool fit) {
    nb::list steps = steps_of(self);
    const Py_ssize_t n = rows_of(X), n_steps = static_cast<Py_ssize_t>(nb::len(steps)) - 1;
    if (n_steps == 0) {
        nb::object columns = self.attr("feature_columns");
        return columns.is_none() ? X : nb::object(X[nb::make_tuple(all_rows(), columns)]);
    }
    nb::object lookback = self.attr("lookback_win"), pred_win = self.attr("pred_win");
    Py_ssize_t front = lookback.is_none() ? 0 : nb::cast<Py_ssize_t>(global("get_max_lookback")(lookback)) - 1;
    Py_ssize_t back = pred_win.is_none() ? 1 : nb::cast<Py_ssize_t>(pred_win);
    if (front < 0) front = 0;
    nb::list parts;
    parts.append(global("np").attr("repeat")(rows(X, 0, 1), front, "axis"_a = 0));
    parts.append(X);
    parts.append(global("np").attr("repeat")(rows(X, n - 1, n), back, "axis"_a = 0));
    nb::object Xt = global("np").attr("concatenate")(parts, "axis"_a = 0);
    const Py_ssize_t padded = rows_of(Xt);
    for (Py_ssize_t i = 0; i < n_steps; ++i) {
        nb::object step = steps[i][1];
        nb::object out = fit ? step.attr("fit_transform")(Xt) : step.attr("transform")(Xt);
        Xt = is_tuple(out) ? nb::object(out[0]) : out;
    }
    const Py_ssize_t k = rows_of(Xt);
    if (k == n) return Xt;
    if (k == padded)  // steps that keep the rows: the rows of X itself
        return rows(Xt, front, front + n);
    raise(PyExc_ValueError, "the window steps made " + std::to_string(k) + " windows of " + std::to_string(n) +
                                " rows; lookback_win and pred_win must be those of the steps");
}

}  // namespace

static nb::object classifier_fit(nb::object self, nb::object X, nb::object y) {
    X = as_table(X);
    nb::object labels = labels_of(self, X, y);
    const Py_ssize_t n = rows_of(X);
    if (rows_of(labels) != n)
        raise(PyExc_ValueError, "X and y have different numbers of rows: " + std::to_string(n) + " and " +
                                    std::to_string(rows_of(labels)));
    Py_ssize_t skip = nb::cast<Py_ssize_t>(self.attr("skip_observation"));
    if (skip < 0 || skip >= n)
        raise(PyExc_ValueError, "skip_observation must leave at least one of the " + std::to_string(n) + " rows");
    push_parameters(self);
    X = rows(X, skip, n);
    labels = rows(labels, skip, n);
    final_estimator(self).attr("fit")(windows(self, X, true), labels);
    return self;
}

static nb::object classifier_predict(nb::object self, nb::object X) {
    return final_estimator(self).attr("predict")(windows(self, as_table(X), false));
}

static nb::object classifier_predict_proba(nb::object self, nb::object X) {
    return final_estimator(self).attr("predict_proba")(windows(self, as_table(X), false));
}

static nb::object classifier_score(nb::object self, nb::object X, nb::object y, nb::object sample_weight) {
    X = as_table(X);
    return global("accuracy_score")(labels_of(self, X, y), self.attr("predict")(X), "sample_weight"_a = sample_weight);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.metrics", {"accuracy_score"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});

    Class(m, "Classifier", {global("Pipeline")},
          "Time-series classifier over look-back windows.\n\n"
          "The steps before the last are window steps (such as Flatten) or row-wise transformers; the\n"
          "last is a classifier. Every row of the table gets the window of rows that ends at it (the\n"
          "series' first row repeated in front where the series is shorter than the look-back), and the\n"
          "classifier labels the windows: predict returns one label per row of X. The labels are y, or\n"
          "the target columns of X when y is None. The parameters that are set are handed to the steps\n"
          "that take them before fitting.\n\n"
          "Parameters\n----------\n"
          "steps : list of (name, estimator)\n    Window steps, then the classifier.\n"
          "feature_columns, target_columns : list of int, default=None\n    Positions of the features and labels.\n"
          "lookback_win : int or list, default=None\n    Look-back rows of a window (the steps' own when None).\n"
          "pred_win : int, default=None\n    Horizon of the window steps (the steps' own when None, taken as 1).\n"
          "skip_observation : int, default=0\n    Leading rows that fit does not learn from (a warm-up).\n"
          "time_column, id_column : int, default=None\n    Positions of the time and identifier columns.")
        .def_init({"self", "steps", kwonly("feature_columns") = none(), kwonly("target_columns") = none(),
                   kwonly("lookback_win") = none(), kwonly("pred_win") = none(), kwonly("skip_observation") = 0,
                   kwonly("time_column") = none(), kwonly("id_column") = none()})
        .def("fit", classifier_fit, {"self", "X", arg("y") = none()},
             "Fit the window steps and the classifier on the rows after skip_observation; returns self.")
        .def("predict", classifier_predict, {"self", "X"}, "One label per row of X.")
        .def("predict_proba", classifier_predict_proba, {"self", "X"}, "Class probabilities per row of X.")
        .def("score", classifier_score, {"self", "X", arg("y") = none(), arg("sample_weight") = none()},
             "Accuracy of the labels of X's rows.")
        // Pipeline members read these; the constructor leaves them to the class.
        .attr("memory", nb::none())
        .attr("verbose", nb::bool_(false))
        .attr("transform_input", nb::none())
        .finish();
}
