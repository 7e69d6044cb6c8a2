// The search run of the pipeline: preparing a run, routing its execution type through
// the back-end table to an adaptor, and choosing and reporting the best estimator.
#include "velora_ts_libs/deps/qarn/pipeline/qarn_pipeline.h"

#include <cmath>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace qarnpipe {

// ---- routing through the back-end table -----------------------------------------------

namespace {

/// The execution types of the back-end table, as the refusal lists them: the words
/// (with their aliases), then those of a functional stage graph.
std::string execution_types() {
    // Builds the two groups in one pass over the table, so a new row shows up in the refusal
    // without a change here. The functional rows are counted beforehand because the joining below
    // has to know which one is last.
    std::string text, functional;
    std::size_t n_functional = 0;
    for (const Backend& b : kBackends)
        if (b.kind == BackendKind::Functional) ++n_functional;
    std::size_t i = 0, j = 0;
    for (const Backend& b : kBackends) {
        if (b.kind == BackendKind::Functional) {
            // With the table's two functional rows, j = 0 adds "single_node" bare, and at j = 1
            // the test 1 + 1 == 2 picks " and ", giving "single_node and spark_node". A third row
            // would put ", " before the middle one.
            functional += std::string(j == 0 ? "" : j + 1 == n_functional ? " and " : ", ") + b.word;
            ++j;
            continue;
        }
        // The counter i moves only for rows that reach this line, so the first one gets no comma
        // wherever the functional rows stand. That first entry reads "single_node_complete_search
        // (or single_node)".
        text += std::string(i++ == 0 ? "" : ", ") + b.word;
        if (b.alias) text += std::string(" (or ") + b.alias + ")";
    }
    if (n_functional) text += "; on a functional stage graph (graphtype 2) also " + functional;
    return text;
}

[[noreturn]] void not_supported(nb::handle exectype) {
    // Raised as BaseException, so a Python `except Exception` around the run does not catch it.
    // The repr shows a value that is not a string, such as None, as it was passed.
    raise(PyExc_BaseException, "Execution method not supported: " + nb::cast<std::string>(nb::repr(exectype)) +
                                   ". The execution types are " + execution_types() + ".");
}

}  // namespace

// Returns a reference into the constant table, so it stays valid for the whole process. The word
// "single_node" depends on the graph: with graphtype 2 it picks the functional row, otherwise it
// matches as the alias of "single_node_complete_search".
const Backend& route(nb::handle self, nb::handle exectype) {
    // The null test comes first because most rows have no alias, and a null pointer must not reach
    // str().
    auto is = [&](const char* word) { return word && eq(exectype, str(word)); };
    // A functional stage graph's own words first: there they name its transformation back ends.
    for (const Backend& b : kBackends)
        if (b.kind == BackendKind::Functional && is(b.word) && eq(graph(self).attr("graphtype"), nb::int_(2)))
            return b;
    // Functional rows are skipped here, so "spark_node" on a graph of another type falls through
    // to the refusal.
    for (const Backend& b : kBackends)
        if (b.kind != BackendKind::Functional && (is(b.word) || is(b.alias))) return b;
    not_supported(exectype);
}

// The adaptor receives this list by position, so the order is a contract with each adaptor's
// signature. A Standard row gets 11 values, a Serverless row 12 and a Functional row 3;
// execute_async appends the result queue after them.
nb::list adaptor_args(const Backend& b, const Settings& s) {
    nb::list args;
    args.append(s.X);
    if (b.kind == BackendKind::Functional) {
        args.append(s.param_grid);
        args.append(s.total_execution_time);
        return args;
    }
    for (nb::handle v :
         {s.y.ptr(), s.param_grid.ptr(), s.num_option_per_pipeline.ptr(), s.n_jobs.ptr(), s.pre_dispatch.ptr()})
        args.append(v);
    // The mode is a null pointer only in the Functional rows, which have already returned above; a
    // new Standard or Serverless row must set one.
    args.append(str(b.mode));
    for (nb::handle v :
         {s.max_eval_time_minute.ptr(), s.random_state.ptr(), s.total_execution_time.ptr(), s.verbosity.ptr()})
        args.append(v);
    // Has to stay last, so that in an asynchronous run upload_data comes directly before the
    // queue.
    if (b.kind == BackendKind::Serverless) args.append(s.upload_data);
    return args;
}

// ---- the run -------------------------------------------------------------------------

nb::object pre_exec(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object verbosity,
                    nb::object param_grid, nb::object max_eval_time_minute, nb::object total_execution_time) {
    // Gives the run's X, y and execution type, which may differ from those passed in, or None when
    // a search is already started. That test precedes the resets, so a second call leaves the
    // running search's fields alone.
    nb::object logger_ = LOGGER();
    if (eq(self.attr("_is_execution_finished"), str("started"))) {
        logger_.attr("warning")("The pipeline execution has already started.");
        return none();
    }
    // Earlier results are dropped before the checks below, so a call that one of them refuses has
    // already cleared these fields.
    nb::setattr(self, "best_estimators", nb::list());
    nb::setattr(self, "best_estimator", none());
    nb::setattr(self, "best_scores", nb::list());
    nb::setattr(self, "best_scores_std", nb::list());
    nb::setattr(self, "best_score", none());
    nb::setattr(self, "number_of_combinations", nb::int_(0));
    nb::setattr(self, "param_grid", param_grid);
    // State 0 marks a run in progress: execute_async looks for it in the owner of a live child
    // before it refuses another pipeline, and post_exec moves it to 1.
    set_state(self, 0);

    // A total of -1 means no overall limit and skips the comparison. Otherwise the total must
    // cover at least one evaluation: 2 against 5 raises, 5 against 5 passes.
    if (!eq(total_execution_time, nb::int_(-1)) && lt(total_execution_time, max_eval_time_minute))
        raise(PyExc_ValueError, nb::cast<std::string>(str("total_execution_time={} is less than the "
                                                          "max_eval_time_minute={}")
                                                          .attr("format")(total_execution_time, max_eval_time_minute)));
    // The transform may hand back other objects, so the groups check below and the returned tuple
    // use its X and y rather than the caller's.
    std::vector<nb::object> data = unpack(self.attr("_specialdatatransforms")(X, y), 2);
    X = data[0];
    y = data[1];
    nb::setattr(self, "param_grid", param_grid);

    nb::object groups = self.attr("groups");
    // Without groups there is nothing to compare. With them, each sample needs its entry: 100 rows
    // of X and 99 groups raise.
    if (!groups.is_none() && nb::len(X) != nb::len(groups))
        raise(PyExc_ValueError,
              "Inconsistent number of samples in groups. It should be equal to number of samples "
              "in X.");

    nb::object config = self.attr("_evn_config");
    // The outer key is tested first, since the inner lookup needs it. The override goes to the
    // attribute only; the n_jobs argument that adaptor_args passes on is unchanged.
    if (contains(config, str("TUNING_PARAM")) && contains(config["TUNING_PARAM"], str("n_jobs"))) {
        nb::setattr(self, "single_node_n_jobs", config["TUNING_PARAM"]["n_jobs"]);
        logger_.attr("info")("*****We reset n_jobs to evn_config[TUNING_PARAM][n_jobs]:*****");
    }

    if (eq(verbosity, str("high"))) {
        logger_.attr("info")("*****All pipeline paths in the graph are:*****");
        global("pipeline_utils").attr("print_paths")(graph_paths(self));
    }

    // Comes before the verbosity step below, which reads the stages again and so works on the
    // replaced ones.
    if (eq(exectype, str("serverless_search"))) {
        nb::object replace =
            import_name("velora_ts_libs.deps.qarn.pipeline.utils.lithops_helper", "replace_qarn_classes");
        self.attr("set_stages")(replace(self.attr("stages")));
    }

    nb::object stages = self.attr("stages");
    // An empty or missing stage list is skipped, as it has no last element to index.
    if (truthy(stages)) {
        nb::object last = stages[nb::int_(-1)];
        for (nb::handle step : last) {
            // The code below takes item 1 of a step as its estimator, as in a (name, estimator)
            // pair, so a step that is itself a list is passed over.
            if (is_exact_list(step)) continue;
            // A step without parameters ("passthrough", None) has no base learner either.
            nb::object estimator = step[1];
            if (!nb::hasattr(estimator, "get_params") || !contains(estimator.attr("get_params")(), str("base_learner")))
                continue;
            nb::object learner = estimator.attr("base_learner");
            // scikit-learn's set_params raises on a parameter the estimator does not have, hence
            // the test. The learner is changed in place, inside the pipeline's own stages.
            if (contains(learner.attr("get_params")(), str("verbose")))
                learner.attr("set_params")("verbose"_a = global("verbosity_to_verbose_mapping")(verbosity));
        }
    }

    if (eq(exectype, str("single_node_halving_complete_search")) ||
        eq(exectype, str("single_node_halving_random_search"))) {
        // Parsed versions compare number by number: as plain text "0.9" would sort after "0.24.2".
        // Release 0.24.1 switches to the complete search, while 0.24.2 itself keeps the halving
        // word.
        nb::object parse = import_name("packaging", "version").attr("parse");
        nb::object sklearn_version = nb::module_::import_("sklearn").attr("__version__");
        if (lt(parse(sklearn_version), parse("0.24.2"))) {
            logger_.attr("warning")(str("exectype=`") + exectype +
                                    str("` not supported for sklearn version lower than 0.24.2. Changing to "
                                        "exectype=`single_node_complete_search`."));
            // Assigned after the warning, which still has to quote the word the caller gave.
            exectype = str("single_node_complete_search");
        }
    }
    return nb::make_tuple(X, y, exectype);
}

// Expects best_estimators and best_scores to be on the object already: the adaptor leaves them
// there in a synchronous run, get_result in an asynchronous one. The state becomes 1 even if no
// estimator turns out to be usable.
void post_exec(nb::object self, nb::object verbosity) {
    nb::object logger_ = LOGGER();
    set_state(self, 1);
    if (eq(verbosity, str("medium")) || eq(verbosity, str("high"))) {
        if (!self.attr("label_column").is_none())
            logger_.attr("info")("QARN pipeline execution for target: %s", self.attr("label_column"));
        global("pipeline_utils")
            .attr("print_estimators_and_scores")(self.attr("best_estimators"), self.attr("best_scores"));
    }
    // With no scores, best_estimator and best_score keep the None that pre_exec gave them.
    if (truthy(self.attr("best_scores"))) {
        std::vector<nb::object> best =
            unpack(self.attr("get_best_results")(self.attr("best_estimators"), self.attr("best_scores")), 2);
        nb::setattr(self, "best_estimator", best[0]);
        nb::setattr(self, "best_score", best[1]);
    }
    if (!le(global("logging").attr("INFO"), logger_.attr("getEffectiveLevel")())) return;
    if (truthy(self.attr("best_estimator"))) {
        // A copy, so that the extra fields for the message do not become attributes of the
        // pipeline.
        nb::dict fields = nb::borrow<nb::dict>(global("dict")(self.attr("__dict__")));
        fields["plstring"] = global("pipeline_utils").attr("get_pipeline_str")(self.attr("best_estimator"));
        std::size_t n_paths = nb::len(graph_paths(self)), scored = 0;
        // NaN stands for a path without a usable score. Four paths with the scores 0.9, NaN and
        // 0.8 give "the 2 paths scored (of all 4 pipeline paths)".
        for (nb::handle score : self.attr("best_scores"))
            if (!std::isnan(nb::cast<double>(nb::float_(score)))) ++scored;
        fields["number_of_paths"] = n_paths;
        fields["number_of_scored_paths"] = scored;
        std::string indent = "\n" + std::string(20, ' ');
        // A run that scored only some paths (a time budget, failed fits) says how many.
        std::string text = scored == n_paths
                               ? "The best estimator for all {number_of_paths} pipeline paths" + indent
                               : "The best estimator of the {number_of_scored_paths} paths scored (of all "
                                 "{number_of_paths} pipeline paths)" +
                                     indent;
        if (!self.attr("label_column").is_none())
            text += "for target {label_column} is: {plstring} with a" + indent + "score of {best_score}";
        else
            text += "is: {plstring} with a score of {best_score}";
        // Each placeholder is filled from the copied attributes or the three fields added above.
        // Braces within the pipeline string do no harm, because format does not scan the values it
        // inserts.
        logger_.attr("info")(nb::str(text.c_str()).attr("format")(**fields));
    } else {
        logger_.attr("info")("No best estimator found (or set).");
    }
}

// The highest score wins, and the two sequences must run in parallel, since the index found in one
// is used in the other.
nb::object get_best_results(nb::object, nb::object best_estimators, nb::object best_scores) {
    nb::object np = global("np");
    // Every score NaN: nothing to choose (and no numpy warning about an all-NaN reduction).
    nb::object scores = np.attr("asarray")(best_scores, "dtype"_a = np.attr("float64"));
    // The length test is needed because all() over no elements is true. An empty list goes on to
    // nanmax, which raises ValueError, so post_exec calls this only with scores present.
    if (nb::len(best_scores) > 0 && truthy(np.attr("isnan")(scores).attr("all")()))
        return nb::make_tuple(none(), none());
    nb::object best = np.attr("nanmax")(best_scores);
    if (truthy(np.attr("isnan")(best))) return nb::make_tuple(none(), none());
    Py_ssize_t i = 0;
    for (nb::handle score : best_scores) {
        // NaN equals nothing, so those entries are passed over, and a tie goes to the earliest
        // path: 0.7, NaN, 0.9, 0.9 stops at i = 2. The deep copy lets the chosen estimator be
        // refitted without altering the one in the list.
        if (eq(score, best))
            return nb::make_tuple(global("copy").attr("deepcopy")(best_estimators[nb::int_(i)]),
                                  best_scores[nb::int_(i)]);
        ++i;
    }
    return nb::make_tuple(none(), none());
}

Settings prepared_settings(nb::object self, nb::object previous, nb::object X, nb::object y, nb::object exectype,
                           nb::object n_jobs, nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                           nb::object num_option_per_pipeline, nb::object max_eval_time_minute,
                           nb::object upload_data, nb::object random_state, nb::object total_execution_time) {
    // The caller has to read `previous` before this call, because _pre_exec sets the state to 0 on
    // its way.
    std::vector<nb::object> prepared = restoring_state(self, previous, [&] {
        return unpack(
            self.attr("_pre_exec")(X, y, exectype, verbosity, param_grid, max_eval_time_minute, total_execution_time),
            3);
    });
    // Filled by position, so the order must match the fields of Settings. X, y and the execution
    // type come from the preparation, the rest straight from the caller.
    return {prepared[0],          prepared[1], prepared[2],  n_jobs,
            pre_dispatch,         verbosity,   param_grid,   num_option_per_pipeline,
            max_eval_time_minute, upload_data, random_state, total_execution_time};
}

nb::object execute(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object n_jobs,
                   nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                   nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object upload_data,
                   nb::object random_state, nb::object total_execution_time) {
    nb::object previous = self.attr("_current_execution_state");
    Settings s = prepared_settings(self, previous, X, y, exectype, n_jobs, pre_dispatch, verbosity, param_grid,
                                   num_option_per_pipeline, max_eval_time_minute, upload_data, random_state,
                                   total_execution_time);
    // Routing happens inside the guarded call because the state is already 0 by then, and an
    // unknown execution type raises.
    return restoring_state(self, previous, [&]() -> nb::object {
        const Backend& b = route(self, s.exectype);
        nb::object args = nb::tuple(adaptor_args(b, s));
        // The return value is not used: the adaptor has to store its estimators and scores on the
        // object, where the lines below read them.
        self.attr(b.adaptor)(*args);
        if (b.kind == BackendKind::Functional) {
            // A functional graph has no best estimator to serve: the run is over.
            nb::setattr(self, "_current_execution_state", previous);
            return nb::make_tuple(self.attr("best_estimators"), self.attr("best_scores"));
        }
        // Must run before the return, as it picks the best estimator and score out of the lists.
        self.attr("_post_exec")(verbosity);
        return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
    });
}

}  // namespace qarnpipe
