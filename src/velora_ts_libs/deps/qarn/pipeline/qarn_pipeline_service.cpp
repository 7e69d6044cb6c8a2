// The best-estimator service of the search pipeline: the declared time, id and label
// columns split off the input, and fit, predict, predict_proba and score served by the
// best estimator a run has kept.
#include "velora_ts_libs/deps/qarn/pipeline/qarn_pipeline.h"

using namespace velora;
using namespace nb::literals;

namespace qarnpipe {

// Splits the declared time, id and label columns off a table and serves the kept best estimator.
// Fit and score send X and y through the `_specialdatatransforms` attribute of self, so a subclass
// that defines its own version changes them too; the two predict calls send X with None for y and
// keep the table half. They read `best_estimator`, which has to be set beforehand, by a search or
// by set_best_model, and raise while it is None. Refitting the kept paths in run_fit_on_all_paths
// works on `best_estimators` instead and hands X and y on untouched.
nb::object specialdatatransforms(nb::object self, nb::object X, nb::object y) {
    for (const char* meta : {"time_column", "id_column"}) {
        nb::object column = self.attr(meta);
        // A declared column that the table lacks is skipped, so data without it still passes. X
        // needs a `columns` attribute only once one of the names is set.
        if (!column.is_none() && contains(X.attr("columns"), column)) X = X.attr("drop")(column, "axis"_a = 1);
    }
    nb::object label_column = self.attr("label_column");
    if (!label_column.is_none() && contains(X.attr("columns"), label_column)) {
        // A y given by the caller wins over the label column. The column is dropped in both cases,
        // so that the labels do not stay among the inputs.
        if (y.is_none()) y = X[label_column];
        X = X.attr("drop")(label_column, "axis"_a = 1);
    }
    // An empty prefix names no label column: the table passes as it is.
    nb::object label_prefix = self.attr("label_prefix");
    if (!label_prefix.is_none() && !eq(label_prefix, str(""))) {
        // y may also come from the label column just above, so this refuses a label column found
        // in the table together with a prefix, as well as an explicit y together with a prefix.
        if (!y.is_none())
            raise(PyExc_BaseException,
                  "Multiple labels: labels can be indicated by one of                 label column or label prefix");
        std::vector<nb::object> split = unpack(global("data_label_split")(X, label_prefix), 2);
        X = split[0];
        y = split[1];
    }
    return nb::make_tuple(X, y);
}

// Fits the stored pipelines themselves, not copies, and collects the estimator out of each (name,
// estimator) step, so the result holds bare estimators rather than pipelines.
nb::object run_fit_on_all_paths(nb::object self, nb::object X, nb::object y) {
    nb::object best_estimators = self.attr("best_estimators");
    if (best_estimators.is_none() || nb::len(best_estimators) == 0)
        raise(PyExc_Exception, "best_estimators not found. Please execute the pipeline.");
    LOGGER().attr("debug")(nb::str(best_estimators));
    nb::list fitted;
    for (nb::handle pipeline : best_estimators) {
        if (pipeline.is_none())  // a path the time budget left unstarted
            continue;
        // The check runs path by path: those ahead of a longer pipeline have already been refitted
        // when this raises.
        if (nb::len(nb::object(pipeline.attr("steps"))) > 1)
            raise(PyExc_Exception, "Pipeline with only one layer supported.");
        pipeline.attr("fit")(X, y);
        for (nb::handle step : pipeline.attr("steps")) {
            LOGGER().attr("debug")("appending %s", nb::str(step));
            fitted.append(step[1]);
        }
    }
    return fitted;
}

nb::object get_best_model(nb::object self) {
    LOGGER().attr("warning")("Deprecated: Instead of this use get_best_estimator method.");
    return self.attr("best_estimator");
}

nb::object get_best_score(nb::object self) {
    return self.attr("best_score");
}

void set_best_model(nb::object self, nb::object pipeline) {
    LOGGER().attr("warning")("Deprecated: Instead of this use set_best_estimator method.");
    if (!is_instance(pipeline, global("Pipeline"))) raise(PyExc_BaseException, "Model type not supported");
    nb::setattr(self, "best_estimator", pipeline);
    // The stored score belonged to the previous estimator, so it is cleared together with the
    // replacement.
    nb::setattr(self, "best_score", none());
}

nb::object get_best_estimators_and_scores(nb::object self) {
    return nb::make_tuple(self.attr("best_estimators"), self.attr("best_scores"));
}

nb::object pipeline_fit(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    nb::object best = self.attr("best_estimator");
    if (best.is_none())
        raise(PyExc_Exception, "fit should be a called only if best_estimator is initialized or generated.");
    std::vector<nb::object> data = unpack(self.attr("_specialdatatransforms")(X, y), 2);
    return best.attr("fit")(data[0], data[1], **kwargs);
}

namespace {

nb::object prepared_input(nb::object self, nb::object X) {
    if (self.attr("best_estimator").is_none())
        raise(PyExc_Exception, "Train the model first by calling execute/fit method");
    // With None for y, a label column still present in X is dropped and a label prefix can still
    // be split off; the labels found that way are discarded by taking element 0.
    return self.attr("_specialdatatransforms")(X, none())[0];
}

}  // namespace

nb::object pipeline_predict(nb::object self, nb::object X, nb::dict kwargs) {
    nb::object Xt = prepared_input(self, X);
    return self.attr("best_estimator").attr("predict")(Xt, **kwargs);
}

nb::object pipeline_predict_proba(nb::object self, nb::object X, nb::dict kwargs) {
    nb::object Xt = prepared_input(self, X);
    return self.attr("best_estimator").attr("predict_proba")(Xt, **kwargs);
}

nb::object pipeline_score(nb::object self, nb::object X, nb::object y) {
    nb::object best = self.attr("best_estimator");
    if (best.is_none()) raise(PyExc_Exception, "Train the model first by calling execute/fit method");
    std::vector<nb::object> data = unpack(self.attr("_specialdatatransforms")(X, y), 2);
    nb::object scoring = self.attr("scoring");
    // A callable follows scikit-learn's scorer convention (estimator, X, y). It is tested before
    // the name lookup, which is meant for strings.
    if (is_instance(scoring, import_name("collections.abc", "Callable"))) return scoring(best, data[0], data[1]);
    if (truthy(scoring)) {
        nb::object names = import_name("sklearn.metrics", "get_scorer_names")();
        nb::object get_scorer = import_name("sklearn.metrics", "get_scorer");
        if (contains(names, scoring)) return get_scorer(scoring)(best, data[0], data[1]);
        raise(PyExc_Exception, "Scoring option is not supported");
    }
    // Reached when scoring is None or otherwise falsy, such as an empty string: the estimator's
    // own score method decides.
    return best.attr("score")(data[0], data[1]);
}

}  // namespace qarnpipe
