// One path's search as a unit of work, for the back ends that ship work to other
// processes or machines (Spark tasks, Ray tasks, lithops activations) and for the
// ones that optimise one path at a time in this process (the model selections).
//
// A distributed back end turns the paths into items (index, path, grid), sends
// each item to a task together with the data and the run's settings, and the task
// runs search_path_task: the path's plan, every candidate on every fold, the best
// candidate and its refit on all data, all on the shared engine's pieces
// (plan_path, fit_and_score, best_of_path, refit_path) and single-threaded. The
// driver puts the records back in path order with collect_records.
#include "support/velora.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// For spans measured inside one process. The deadline shared between machines uses wall-clock time
// instead, because monotonic readings of different machines cannot be compared.
double monotonic_now() {
    return nb::cast<double>(global("monotonic")());
}

/// ctx.__enter__(), f(), ctx.__exit__(None, None, None) also when f raises.
template <class F> nb::object within(nb::object ctx, F f) {
    // Outside the try, as in a Python with statement: a context that fails to open is not closed.
    ctx.attr("__enter__")();
    nb::object result;
    try {
        result = f();
    } catch (...) {
        // The context is not told about the exception and its return value is ignored, so it
        // cannot swallow the error.
        ctx.attr("__exit__")(none(), none(), none());
        throw;
    }
    ctx.attr("__exit__")(none(), none(), none());
    return result;
}

// A key missing from the settings reads as None, the same as a setting left unset.
nb::object setting(nb::handle settings, const char* key) {
    nb::object k = nb::str(key);
    return contains(settings, k) ? nb::object(settings[k]) : none();
}

// Goes through Python's float, so ints and numpy scalars are accepted as well.
double as_double(nb::handle value) {
    return nb::cast<double>(nb::float_(value));
}

/// The path's pipeline with the candidate's parameters, not fitted.
nb::object configured(nb::handle pipeline, nb::handle params) {
    // Works on a clone, so the pipeline shared by the candidates keeps its own parameters.
    nb::object est = global("clone")(pipeline);
    // The parameters are copied too, so estimators among the values are not shared between
    // candidates. safe=false is needed because a dict is not an estimator, and clone would raise a
    // TypeError.
    nb::dict kwargs = nb::borrow<nb::dict>(global("dict")(global("clone")(params, "safe"_a = false)));
    return est.attr("set_params")(**kwargs);
}

/// Mean of the finite entries of a list of numbers (NaN when there are none).
double mean_of(nb::handle values) {
    double sum = 0;
    std::size_t n = 0;
    for (nb::handle v : values) {
        double d = as_double(v);
        // NaN alone is skipped, and an infinity still counts: 1, NaN, 3 gives 2. An empty list
        // gives NaN through n == 0.
        if (!std::isnan(d)) {
            sum += d;
            ++n;
        }
    }
    return n ? sum / (double)n : kNaN;
}

}  // namespace

/// Stands in for the plan's scorer when a given cross-validation function scores the
/// candidates: the plan is made for its pipeline and candidates only.
static nb::object unused_scorer(nb::object estimator, nb::object X, nb::object y) {
    (void)estimator, (void)X, (void)y;
    raise(PyExc_RuntimeError, "the given cross-validation function scores this search");
}

// Imports the module by its dotted name. An ImportError, or a subclass such as
// ModuleNotFoundError, is replaced by one that says what needs the module and how to install it;
// other errors raised while the module loads pass unchanged.
static nb::object import_engine(nb::object module, nb::object extra, nb::object what) {
    try {
        return nb::module_::import_(nb::cast<std::string>(module).c_str());
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        std::string text = nb::cast<std::string>(what) + " needs " + nb::cast<std::string>(module) +
                           ", which cannot be imported (" + error_text(e) + "): pip install 'velora_ts_libs[" +
                           nb::cast<std::string>(extra) + "]'";
        nb::object error = global("ImportError")(nb::str(text.c_str()), "name"_a = module);
        // Keeps the first error as the cause, so the traceback still shows which import really
        // failed, for instance a dependency of the engine.
        nb::setattr(error, "__cause__", e.value());
        raise(nb::handle(PyExc_ImportError), error);
    }
}

// The position j travels with each item and comes back as the record's index, by which
// collect_records restores the path order when tasks finish out of order.
static nb::object path_items(nb::object paths, nb::object param_grid, nb::object pipeline_type,
                             nb::object pipeline_init_param) {
    // Made a list because the paths are checked, expanded into grids and then walked again.
    nb::list all = nb::borrow<nb::list>(global("list")(paths));
    global("check_param_grid")(all, param_grid);
    // Element 1 of the result holds the grids, one per path in the same order, hence grids[j].
    nb::object grids = global("gen_pipeline_and_grid")(all, param_grid, pipeline_type, pipeline_init_param)[1];
    nb::list items;
    std::size_t j = 0;
    for (nb::handle path : all) {
        items.append(nb::make_tuple(j, path, grids[j]));
        ++j;
    }
    return items;
}

static nb::object run_settings(nb::object cv, nb::object scorer, nb::object mode, nb::object num_option_per_pipeline,
                               nb::object random_state, nb::object pipeline_type, nb::object pipeline_init_param,
                               nb::object cross_val_score, nb::object max_eval_time_minute,
                               nb::object total_execution_time) {
    // The keys are the names that score_path, unsearched_record and search_path_task read through
    // setting; a key renamed here would be read there as None.
    nb::dict s;
    s["cv"] = cv;
    s["scorer"] = scorer;
    s["mode"] = mode;
    s["num_option_per_pipeline"] = num_option_per_pipeline;
    s["random_state"] = random_state;
    s["pipeline_type"] = pipeline_type;
    s["pipeline_init_param"] = pipeline_init_param;
    s["cross_val_score"] = cross_val_score;
    s["max_eval_time_minute"] = max_eval_time_minute;
    // The time budget becomes a wall-clock deadline: tasks on other machines read it
    // before they start their path.
    s["deadline"] = none();
    // Minutes become seconds from now: 10 minutes set at time 1000 give the deadline 1600. None
    // and -1 leave it unset.
    if (!total_execution_time.is_none() && !eq(total_execution_time, nb::int_(-1)))
        s["deadline"] = nb::float_(nb::cast<double>(global("time")()) + as_double(total_execution_time) * 60.0);
    return s;
}

static nb::object shared_data(nb::object X, nb::object y, nb::object groups) {
    // indexable checks that the lengths agree and makes the inputs sliceable by row. It lets None
    // through, so y or groups may be absent.
    return global("tuple")(global("indexable")(X, y, groups));
}

// Has to be called inside the task to be of use: host and pid are those of the calling process.
static nb::object where_ran(nb::object engine) {
    nb::dict where;
    where["engine"] = engine;
    where["host"] = global("gethostname")();
    where["pid"] = global("getpid")();
    return where;
}

/// The candidates of one path on every fold; fills the fold scores and times.
static void score_path(nb::handle item, nb::handle X, nb::handle y, nb::handle groups, nb::handle settings,
                       nb::object& pipeline, nb::object& candidates, nb::list& rows, nb::list& fit_times,
                       nb::list& score_times, std::size_t& fits, std::size_t& failed, std::string& first_error) {
    // Two ways to score: a cross_val_score function given by the caller is called once per
    // candidate, otherwise the shared engine fits fold by fold.
    nb::object cross_val_score = setting(settings, "cross_val_score");
    nb::object cv = setting(settings, "cv"), scorer = setting(settings, "scorer");
    bool given = !cross_val_score.is_none();
    // The label-free criteria mass-volume and AL are lower-is-better: they are reported
    // negated, as scikit-learn's neg_ scorers are, so the highest mean still wins.
    bool negate = given && is_str(scorer) && (eq(scorer, nb::str("mv_score")) || eq(scorer, nb::str("al_score")));
    // A mass-volume score of 0.3 is recorded as -0.3, so the smaller raw value ranks higher.
    auto as_score = [negate](nb::handle s) { return nb::float_(negate ? -as_double(s) : as_double(s)); };
    // The plan is also needed with a given function, for its pipeline and candidates; its splits
    // and scorer are then left unused, and a scorer that raises takes the real one's place.
    nb::object plan = global("plan_path")(
        item[1], X, y, item[2], cv, given ? global("_unused_scorer") : scorer, setting(settings, "mode"), groups,
        setting(settings, "num_option_per_pipeline"), setting(settings, "random_state"),
        setting(settings, "pipeline_type"), setting(settings, "pipeline_init_param"));
    pipeline = plan[0];
    candidates = plan[1];
    nb::object splits = plan[2], plan_scorer = plan[3];
    nb::object limit = setting(settings, "max_eval_time_minute");
    // Minutes to seconds, with -1 for no limit. Zero is a real limit: the first candidate runs and
    // the rest are dropped once any time has passed.
    double budget = (limit.is_none() || lt(limit, nb::int_(0))) ? -1 : as_double(limit) * 60.0;
    double start = monotonic_now();
    // c counts the candidates started. Testing it first lets the first candidate run whatever the
    // budget, so a path with candidates yields at least one row.
    std::size_t c = 0;
    for (nb::handle params : candidates) {
        // The path's budget: once spent, no further candidate is started.
        if (c++ > 0 && budget >= 0 && monotonic_now() - start > budget) break;
        nb::list row, fit, score;
        if (given) {
            try {
                nb::object result = cross_val_score(configured(pipeline, params), X, y, "groups"_a = groups,
                                                    "cv"_a = cv, "scoring"_a = scorer);
                // A mapping with test_score is the form cross_validate returns, with optional
                // times. Anything else is flattened, so an array, a list or a single number all
                // become a row of scores.
                if (is_instance(result, global("Mapping")) && contains(result, nb::str("test_score"))) {
                    for (nb::handle s : result["test_score"]) row.append(as_score(s));
                    if (contains(result, nb::str("fit_time")))
                        fit = nb::borrow<nb::list>(global("list")(result["fit_time"]));
                    if (contains(result, nb::str("score_time")))
                        score = nb::borrow<nb::list>(global("list")(result["score_time"]));
                } else {
                    for (nb::handle s : global("np").attr("ravel")(result)) row.append(as_score(s));
                }
                // The folds are not visible here, so each returned score counts as one fit.
                fits += nb::len(row);
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                // The whole call counts as one failed fit with a single NaN. The row is therefore
                // shorter than the others and is padded later by search_path_task.
                if (failed++ == 0) first_error = error_text(e);
                ++fits;
                row.append(kNaN);
            }
        } else {
            for (nb::handle split : splits) {
                // The result is read by position: score, error text or None, fit time, score time.
                nb::object r = global("fit_and_score")(pipeline, params, X, y, split[0], split[1], plan_scorer,
                                                       "return_times"_a = true);
                row.append(r[0]);
                fit.append(r[2]);
                score.append(r[3]);
                ++fits;
                // The counter moves only when there is an error, because && stops at the first
                // false operand; the text kept is that of the first failure.
                if (!r[1].is_none() && failed++ == 0) first_error = nb::cast<std::string>(r[1]);
            }
        }
        // The three lists grow together, so one index means the same candidate in all of them and
        // in candidates. After an early stop they cover just the first candidates.
        rows.append(row);
        // Stays NaN when the given function reported no times.
        fit_times.append(mean_of(fit));
        score_times.append(mean_of(score));
    }
}

/// The record of a path that was not searched: no score, the path's pipeline unfitted.
static nb::dict unsearched_record(nb::handle item, nb::handle settings, nb::object engine) {
    // Fills in every key that collect_records reads without a check, so a path that did not run
    // can be handled like one that did.
    nb::dict record;
    record["index"] = item[0];
    record["where"] = global("where_ran")(engine);
    record["ran"] = false;
    record["score"] = kNaN;
    record["std"] = kNaN;
    record["candidates"] = 0;
    record["fits"] = 0;
    record["failed"] = 0;
    record["first_error"] = none();
    record["refit_error"] = none();
    record["fit_time"] = kNaN;
    record["score_time"] = kNaN;
    record["seconds"] = 0.0;
    // A list of one path and no grid gives a pipeline with the steps' own settings.
    nb::list one;
    one.append(item[1]);
    record["estimator"] = global("gen_pipeline_and_grid")(one, none(), setting(settings, "pipeline_type"),
                                                          setting(settings, "pipeline_init_param"))[0][0];
    return record;
}

static nb::object lost_record(nb::object item, nb::object settings, nb::object engine, nb::object cause) {
    nb::dict record = unsearched_record(item, settings, engine);
    // This key is set here alone; collect_records reads it with get and takes its absence to mean
    // the task came back.
    record["lost"] = cause;
    return record;
}

static nb::object search_path_task(nb::object item, nb::object X, nb::object y, nb::object groups, nb::object settings,
                                   nb::object engine) {
    double start = monotonic_now();
    // Starts from the record of a path not searched and overwrites entries as results arrive.
    // Whatever step ends the work early, the remaining entries are valid defaults such as a NaN
    // score.
    nb::dict record = unsearched_record(item, settings, engine);
    nb::object deadline = setting(settings, "deadline");
    // Uses the wall clock of the machine the task runs on, so the budget is only as exact as the
    // agreement between that clock and the driver's.
    if (!deadline.is_none() && nb::cast<double>(global("time")()) > as_double(deadline)) {
        // Not started within the time budget: the path's pipeline, unfitted.
        record["seconds"] = monotonic_now() - start;
        return record;
    }

    // Inner estimators run single-threaded: the engine runs several tasks per machine.
    nb::object limits = global("threadpool_limits")("limits"_a = 1);
    // threadpool_limits covers the native thread pools and this covers joblib calls made inside
    // the estimators; neither does the work of the other.
    nb::object sequential = global("parallel_config")("backend"_a = "sequential");
    // The results are written to record by reference. The lambdas return None merely because
    // within expects an object.
    within(limits, [&]() {
        return within(sequential, [&]() {
            nb::object pipeline, candidates;
            nb::list rows, fit_times, score_times;
            std::size_t fits = 0, failed = 0;
            std::string first_error;
            score_path(item, X, y, groups, settings, pipeline, candidates, rows, fit_times, score_times, fits, failed,
                       first_error);
            // One row per candidate, all of one length, for best_of_path.
            std::size_t width = 0;
            // The longest row sets the width: rows of 5 and 1 scores give 5, and the shorter one
            // gets four NaN.
            for (nb::handle row : rows) width = std::max<std::size_t>(width, nb::len(row));
            for (nb::handle row : rows)
                for (std::size_t k = nb::len(row); k < width; ++k) nb::borrow<nb::list>(row).append(kNaN);
            // Gives the winner's index, mean and deviation, in that order. The index is used only
            // after the check for an empty list below.
            nb::object best = global("best_of_path")(rows);
            std::size_t b = nb::cast<std::size_t>(best[0]);
            double mean = as_double(best[1]);
            record["ran"] = true;
            record["candidates"] = nb::len(rows);
            record["fits"] = fits;
            record["failed"] = failed;
            if (!first_error.empty()) record["first_error"] = nb::str(first_error.c_str());
            // The plan held no candidates. The path counts as run, with no score and an unfitted
            // pipeline.
            if (nb::len(rows) == 0) {
                record["estimator"] = global("clone")(pipeline);
                return none();
            }
            record["fit_time"] = fit_times[b];
            record["score_time"] = score_times[b];
            // No candidate has a usable mean, so there is nothing to refit; first_error, if set,
            // carries the reason.
            if (std::isnan(mean)) {
                record["estimator"] = global("clone")(pipeline);
                return none();
            }
            try {
                // The refit comes before score and std are written. If it raises, both keep the
                // NaN they started with, and no score is reported for an estimator that could not
                // be fitted.
                record["estimator"] = global("refit_path")(pipeline, candidates[b], X, y);
                record["score"] = mean;
                record["std"] = best[2];
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                record["refit_error"] = nb::str(error_text(e).c_str());
                // Unfitted, but with the best candidate's parameters, so the caller can see which
                // settings failed to refit.
                record["estimator"] = configured(pipeline, candidates[b]);
            }
            return none();
        });
    });
    // Covers the plan, all fits and the refit, unlike fit_time and score_time, which are means
    // over the folds.
    record["seconds"] = monotonic_now() - start;
    return record;
}

static void put_result(nb::object result_queue, nb::object function, nb::args args) {
    // The asynchronous search runs in a child process: the joblib workers it started are
    // shut down whatever happens, or the child could not end.
    try {
        // The put happens only when the function returns. If it raises, the queue receives nothing
        // and the caller gets the exception after the workers are released.
        result_queue.attr("put")(function(*args));
    } catch (...) {
        global("release_workers")();
        throw;
    }
    global("release_workers")();
}

// Works in two passes: the first sorts the records into slots by index, whatever their order of
// arrival, and the second walks the slots in path order, logging failures and building the lists.
static nb::object collect_records(nb::object records, nb::object n_paths) {
    std::size_t n = nb::cast<std::size_t>(n_paths);
    std::vector<nb::object> by_path(n);
    for (nb::handle r : records) {
        std::size_t j = nb::cast<std::size_t>(r["index"]);
        // A filled slot means a duplicate. With 3 paths the valid indices are 0 to 2, so 3 is
        // refused before it can write past the vector.
        if (j >= n || by_path[j].is_valid())
            raise(PyExc_RuntimeError, "the engine returned path " + std::to_string(j) + " twice or out of range");
        by_path[j] = nb::borrow(r);
    }
    nb::object name = global("get_pipeline_str");
    nb::object log = logger();
    nb::list estimators, scores, stds, fit_times, score_times, seconds, where, failures;
    std::size_t combinations = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // An empty slot would otherwise shift the results of later paths against the caller's list
        // of paths.
        if (!by_path[j].is_valid())
            raise(PyExc_RuntimeError, "the engine returned no result for path " + std::to_string(j));
        nb::object r = by_path[j];
        nb::object est = r["estimator"];
        combinations += nb::cast<std::size_t>(r["candidates"]);
        std::size_t fits = nb::cast<std::size_t>(r["fits"]), failed = nb::cast<std::size_t>(r["failed"]);
        // A path without fits has both counts at 0 and must not be reported as failed, hence the
        // test for failed > 0.
        if (failed > 0 && failed == fits)
            log.attr("warning")("every fit of path %s failed; its score is NaN. First error: %s", name(est),
                                r["first_error"]);
        else if (failed > 0)
            log.attr("warning")("%s of %s fits of path %s failed and count as NaN. First error: %s", failed, fits,
                                name(est), r["first_error"]);
        if (!r["refit_error"].is_none())
            log.attr("warning")("refitting the best candidate of path %s failed; its score is NaN: %s", name(est),
                                r["refit_error"]);
        nb::object lost = nb::object(r.attr("get")("lost"));
        if (!lost.is_none())
            log.attr("warning")("the task of path %s was lost (run again, it was lost again); its score is NaN. "
                                "Cause: %s",
                                name(est), lost);
        // A path without a score is listed with the most direct reason: a lost task, then a failed
        // refit, then the first failed fit. One skipped for the deadline has none of these and is
        // not listed as a failure.
        if (std::isnan(as_double(r["score"]))) {
            nb::object why = lost;
            if (why.is_none()) why = r["refit_error"];
            if (why.is_none() && failed > 0) why = r["first_error"];
            if (!why.is_none()) failures.append(nb::make_tuple(name(est), why));
        }
        estimators.append(est);
        scores.append(r["score"]);
        stds.append(r["std"]);
        fit_times.append(r["fit_time"]);
        score_times.append(r["score_time"]);
        seconds.append(r["seconds"]);
        where.append(r["where"]);
    }
    // Runs after the loop, so the warnings for individual paths are logged before this check can
    // end the search.
    global("check_some_path_ran")(failures, n);
    nb::dict out;
    out["best_estimators"] = estimators;
    out["best_scores"] = scores;
    out["number_of_combinations"] = combinations;
    out["best_scores_std"] = stds;
    out["best_fit_time"] = fit_times;
    out["best_score_time"] = score_times;
    out["seconds"] = seconds;
    out["where"] = where;
    return out;
}

// ---- one path at a time, in this process (the model-selection back ends) -------------

namespace {

/// Parallel(n_jobs, pre_dispatch)(tasks) in search_pool_config, as the single-node back
/// end runs its folds.
nb::object run_parallel(nb::object tasks, nb::object n_jobs, nb::object pre_dispatch) {
    // joblib rejects n_jobs = 0, and both None and 0 are taken here as one worker.
    if (n_jobs.is_none() || eq(n_jobs, nb::int_(0))) n_jobs = nb::int_(1);
    // The parallel run happens inside the configuration, so the workers are started under it.
    return within(global("search_pool_config")(n_jobs), [&]() {
        return global("list")(global("Parallel")("n_jobs"_a = n_jobs, "pre_dispatch"_a = pre_dispatch)(tasks));
    });
}

/// run_parallel, run once more when a worker process is lost (killed, out of memory); lost
/// again, every task of the batch fails with the reason. The batch holds one path's
/// candidates only, so the loss costs that path alone. `lost` tells how the worker ended:
/// empty when none was lost, and `lost_again` whether the second run lost one too.
nb::object run_lost_once(nb::object tasks, nb::object n_jobs, nb::object pre_dispatch, std::string& lost,
                         bool& lost_again) {
    // Repeats the whole batch, not just the fits that were lost. That is possible because the
    // tasks are a list and can be walked twice; results of the broken run are discarded.
    nb::object reason;
    lost.clear();
    lost_again = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return run_parallel(tasks, n_jobs, pre_dispatch);
        } catch (nb::python_error& e) {
            // An error other than a lost worker is not retried and ends the search at once.
            if (!e.matches(global("BrokenProcessPool"))) throw;
            // joblib's message spans several lines: one line for the warning
            reason = nb::str(" ").attr("join")(nb::str(error_text(e).c_str()).attr("split")());
            std::string end = nb::cast<std::string>(global("lost_worker_end")(reason));
            // lost keeps the end of the first worker, while reason holds the latest message; the
            // text built below uses both.
            if (attempt == 0) lost = end;
            lost_again = attempt == 1;
            // A broken pool accepts no more work. It is also released after the second loss, so
            // that the next batch does not start on it.
            global("release_workers")();  // new workers for the next run
        }
    }
    nb::object why = nb::str("its worker process ended ({}), and again when run once more: {}").attr("format")(
        lost.c_str(), reason);
    nb::list failed;
    for (std::size_t i = 0; i < nb::len(tasks); ++i) failed.append(nb::make_tuple(kNaN, why));
    return failed;
}

/// The candidates a model-selection search has scored on one path.
struct Explored {
    // One object per path. positions, means and stds share an index, the order of scoring, and
    // seen maps a grid position to that index; an entry added to one must be added to all.
    nb::object pipeline, keys, values, splits, scorer, X, y, n_jobs, pre_dispatch;
    std::map<std::vector<std::size_t>, std::size_t> seen;  // grid position -> order scored
    std::vector<std::vector<std::size_t>> positions;
    std::vector<double> means, stds;
    std::size_t fits = 0, failed = 0;
    std::string first_error;
    std::string lost;          // how a worker process that ran fits of the path ended
    bool lost_again = false;   // whether fits of the path lost their worker twice
    // Both are in seconds; a negative budget means no limit.
    double start = 0, budget = -1;

    // Index k of a position selects a value of the k-th key: position {1, 0} takes the second
    // value of the first parameter and the first value of the second.
    nb::object candidate(const std::vector<std::size_t>& at) const {
        nb::dict params;
        for (std::size_t k = 0; k < at.size(); ++k) params[keys[k]] = values[k][at[k]];
        return params;
    }
};

// Turns a tuple, list or other sequence of indices into one vector form, so the same candidate is
// recognised in the record however an optimiser wrote it.
std::vector<std::size_t> position_of(const Explored& e, nb::handle at) {
    std::vector<std::size_t> pos;
    std::size_t k = 0;
    for (nb::handle i : at) {
        long v = nb::cast<long>(global("int")(i));
        long size = (long)nb::len(nb::object(e.values[k]));
        // A negative index is refused rather than counted from the end as in Python; converted to
        // an unsigned number it would become huge.
        if (v < 0 || v >= size)
            raise(PyExc_ValueError, "grid position " + std::to_string(v) + " outside 0.." + std::to_string(size - 1));
        pos.push_back((std::size_t)v);
        ++k;
    }
    // Catches a position with too few indices, which would leave parameters out of the candidate.
    if (pos.size() != nb::len(e.keys)) raise(PyExc_ValueError, "a grid position needs one index per parameter");
    return pos;
}

/// Mean scores of the candidates at the given grid positions; new ones are scored on
/// every fold in one parallel run, known ones come from the record.
nb::list evaluate(Explored& e, nb::handle batch) {
    // wanted keeps the request as it came, repeats included; fresh holds the unknown positions
    // once each. For a batch A, B, A with B already scored, wanted has three entries and fresh
    // only A.
    std::vector<std::vector<std::size_t>> wanted, fresh;
    for (nb::handle at : batch) {
        wanted.push_back(position_of(e, at));
        const auto& pos = wanted.back();
        if (!e.seen.count(pos) && std::find(fresh.begin(), fresh.end(), pos) == fresh.end()) fresh.push_back(pos);
    }
    // A batch of known candidates starts no parallel run at all.
    if (!fresh.empty()) {
        nb::list tasks;
        nb::object delayed = global("delayed")(global("fit_and_score"));
        std::size_t n_splits = nb::len(e.splits);
        // Tasks are laid out candidate by candidate, each with all its folds. The reading loop
        // below relies on this order.
        for (const auto& pos : fresh) {
            nb::object params = e.candidate(pos);
            for (nb::handle split : e.splits)
                tasks.append(delayed(e.pipeline, params, e.X, e.y, split[0], split[1], e.scorer));
        }
        std::string lost;
        bool again = false;
        nb::object results = run_lost_once(tasks, e.n_jobs, e.pre_dispatch, lost, again);
        // The first loss on the path is kept over later batches, and a double loss stays marked,
        // so select_paths can give one warning per path.
        if (e.lost.empty()) e.lost = lost;
        e.lost_again = e.lost_again || again;
        for (std::size_t c = 0; c < fresh.size(); ++c) {
            nb::list row;
            for (std::size_t f = 0; f < n_splits; ++f) {
                // With 5 folds, fold 3 of candidate 2 is at 2 * 5 + 3 = 13, counting from 0.
                nb::object r = results[c * n_splits + f];
                row.append(r[0]);
                ++e.fits;
                if (!r[1].is_none() && e.failed++ == 0) e.first_error = nb::cast<std::string>(r[1]);
            }
            // A list of one row is passed to best_of_path, so mean and deviation follow the same
            // rule as in search_path_task.
            nb::list rows;
            rows.append(row);
            nb::object best = global("best_of_path")(rows);
            // Must come before the push_back: the current size is the index the position is about
            // to get.
            e.seen[fresh[c]] = e.positions.size();
            e.positions.push_back(fresh[c]);
            e.means.push_back(as_double(best[1]));
            e.stds.push_back(as_double(best[2]));
        }
    }
    nb::list out;
    // Every wanted position is in seen by now. Answers follow the order of the batch, repeats give
    // the same mean, and a failed candidate may give NaN, which the optimiser has to handle.
    for (const auto& pos : wanted) out.append(e.means[e.seen[pos]]);
    return out;
}

}  // namespace

static nb::object path_space(nb::object path, nb::object X, nb::object y, nb::object param_grid, nb::object cv,
                             nb::object scorer, nb::object groups) {
    nb::list one;
    one.append(path);
    nb::object grid = global("gen_pipeline_and_grid")(one, param_grid)[1][0];
    // The plan is made for its pipeline, splits and scorer. The one random candidate it is asked
    // for is ignored, since the optimiser picks its own.
    nb::object plan = global("plan_path")(path, X, y, param_grid, cv, scorer, "random", groups, 1);
    nb::list keys, values;
    // Sorting fixes which parameter each index of a position belongs to, independent of the order
    // in the grid.
    for (nb::handle key : global("sorted")(grid)) {
        nb::object v = grid[key];
        // Refuses distributions (they have rvs), single values without a length, and strings,
        // which have a length but would be split into characters.
        if (nb::hasattr(v, "rvs") || is_str(v) || !nb::hasattr(v, "__len__"))
            raise(PyExc_TypeError, "the model-selection searches take a list of values per parameter; " +
                                       nb::cast<std::string>(nb::str(key)) + " has " +
                                       nb::cast<std::string>(nb::repr(v)));
        keys.append(key);
        values.append(global("list")(v));
    }
    return nb::make_tuple(plan[0], keys, values, plan[2], plan[3]);
}

static nb::object select_paths(nb::object X, nb::object y, nb::object paths, nb::object param_grid, nb::object cv,
                               nb::object scorer, nb::object n_jobs, nb::object pre_dispatch,
                               nb::object max_eval_time_minute, nb::object optimise, bool whole_search) {
    // The paths are checked, walked and counted, so an iterator is turned into a list first.
    paths = global("list")(paths);
    if (whole_search) global("check_param_grid")(paths, param_grid);
    // Done once, so all paths share the same X and y.
    nb::object indexed = global("indexable")(X, y);
    X = indexed[0];
    y = indexed[1];
    nb::list estimators, scores, stds, failures;
    std::size_t combinations = 0;
    nb::object log = logger();
    for (nb::handle path : paths) {
        // Shared ownership, because the two callbacks below are Python objects that an optimiser
        // could hold longer than this round of the loop.
        auto e = std::make_shared<Explored>();
        nb::object space = global("path_space")(path, X, y, param_grid, cv, scorer, none());
        e->pipeline = space[0];
        e->keys = space[1];
        e->values = space[2];
        e->splits = space[3];
        e->scorer = space[4];
        e->X = X;
        e->y = y;
        e->n_jobs = n_jobs;
        e->pre_dispatch = pre_dispatch;
        // The path's clock starts after its plan is made, so the budget covers the search and not
        // the planning.
        e->start = monotonic_now();
        if (!max_eval_time_minute.is_none() && !lt(max_eval_time_minute, nb::int_(0)))
            e->budget = as_double(max_eval_time_minute) * 60.0;
        // Two parameters with 2 and 3 values give [2, 3]; this is all the optimiser learns about
        // the grid.
        nb::list sizes;
        for (nb::handle v : e->values) sizes.append(nb::len(v));
        nb::object evaluate_fn = nb::cpp_function([e](nb::object batch) { return evaluate(*e, batch); });
        // Only reports that the budget is used up. It interrupts nothing: the optimiser has to ask
        // before it starts more work.
        nb::object spent_fn =
            nb::cpp_function([e]() { return e->budget >= 0 && monotonic_now() - e->start > e->budget; });
        if (nb::len(e->keys) > 0) optimise(sizes, evaluate_fn, spent_fn);
        if (e->positions.empty()) {
            // An empty grid (or an optimiser that tried nothing): the path as it stands.
            nb::list batch;
            // The first value of each parameter, or an empty position when there are none. Either
            // way one candidate is scored, so the lookups of means[best] below have an entry.
            nb::list zeros;
            for (std::size_t k = 0; k < nb::len(e->keys); ++k) zeros.append(0);
            batch.append(zeros);
            evaluate(*e, batch);
        }
        std::size_t best = 0;
        // Starts from candidate 0 even if it is NaN and moves to the first real score. The strict
        // comparison keeps the earlier one on a tie: NaN, 0.4, 0.7, 0.7 gives index 2.
        for (std::size_t c = 1; c < e->means.size(); ++c)
            if (!std::isnan(e->means[c]) && (std::isnan(e->means[best]) || e->means[c] > e->means[best])) best = c;
        // Counts distinct candidates, since a repeated proposal adds no position.
        combinations += e->positions.size();
        nb::object name = global("get_pipeline_str")(e->pipeline);
        if (e->failed > 0 && e->failed == e->fits)
            log.attr("warning")("every fit of path %s failed; its score is NaN. First error: %s", name,
                                e->first_error.c_str());
        else if (e->failed > 0)
            log.attr("warning")("%s of %s fits of path %s failed and count as NaN. First error: %s", e->failed, e->fits,
                                name, e->first_error.c_str());
        // Fits that lost their worker twice failed with the reason (above); once, they ran again.
        if (!e->lost.empty() && !e->lost_again)
            log.attr("warning")("a worker process ended (%s) while it ran fits of path %s; they ran again",
                                e->lost.c_str(), name);
        // Local copies, as a failed refit withdraws both below; the record in e keeps what was
        // measured.
        double mean = e->means[best], std_dev = e->stds[best];
        nb::object params = e->candidate(e->positions[best]);
        nb::object estimator;
        std::string refit_error;
        // Without a usable mean there is no best candidate, so the pipeline goes back unfitted
        // with its own settings.
        if (std::isnan(mean)) {
            estimator = global("clone")(e->pipeline);
        } else {
            try {
                estimator = global("refit_path")(e->pipeline, params, X, y);
            } catch (nb::python_error& err) {
                if (!is_exception(err)) throw;
                refit_error = error_text(err);
                log.attr("warning")("refitting the best candidate of path %s failed; its score is NaN: %s", name,
                                    nb::str(err.value()));
                // The same outcome as in search_path_task: best parameters, not fitted, and no
                // score.
                estimator = configured(e->pipeline, params);
                mean = std_dev = kNaN;
            }
        }
        if (std::isnan(mean) && e->failed > 0) failures.append(nb::make_tuple(name, e->first_error.c_str()));
        else if (std::isnan(mean) && !refit_error.empty()) failures.append(nb::make_tuple(name, refit_error.c_str()));
        estimators.append(estimator);
        scores.append(mean);
        stds.append(std_dev);
    }
    // With whole_search false the caller sees one path at a time, and a single failed path must
    // not end its larger search.
    if (whole_search) global("check_some_path_ran")(failures, nb::len(paths));
    return nb::make_tuple(estimators, scores, combinations, stds);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("collections.abc", {"Mapping"});
    m.import_from("os", {"getpid"});
    m.import_from("socket", {"gethostname"});
    m.import_from("time", {"monotonic", "time"});
    m.import_from("joblib", {"Parallel", "delayed", "parallel_config"});
    // The type run_lost_once matches to tell a dead worker from an ordinary error in a fit.
    m.import_from("concurrent.futures.process", {"BrokenProcessPool"});
    m.import_from("threadpoolctl", {"threadpool_limits"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn.utils", {"indexable"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types",
                  {"plan_path", "fit_and_score", "best_of_path", "refit_path", "release_workers", "check_some_path_ran",
                   "search_pool_config", "lost_worker_end"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils",
                  {"gen_pipeline_and_grid", "get_pipeline_str", "check_param_grid"});

    // Registered in the module so that score_path can fetch it by name and pass it on as a Python
    // callable.
    m.def("_unused_scorer", unused_scorer, {"estimator", "X", arg("y") = none()});
    m.def("import_engine", import_engine, {"module", "extra", "what"},
          "Import an engine's module; ImportError naming the package extra that installs it.");
    m.def("path_items", path_items,
          {"paths", "param_grid", arg("pipeline_type") = none(), arg("pipeline_init_param") = none()},
          "The work items of a distributed search: (index, path, grid) per path, the grid keyed\n"
          "\"<step name>__<param>\" as gen_pipeline_and_grid builds it.");
    m.def("run_settings", run_settings,
          {"cv", "scorer", "mode", "num_option_per_pipeline", "random_state", "pipeline_type", "pipeline_init_param",
           "cross_val_score", "max_eval_time_minute", "total_execution_time"},
          "The settings a task needs, as one dict; the time budget (minutes, None or -1: none) as a\n"
          "wall-clock \"deadline\".");
    m.def("shared_data", shared_data, {"X", "y", "groups"},
          "(X, y, groups) as the tasks take them (scikit-learn's indexable), to ship once.");
    m.def("where_ran", where_ran, {"engine"}, "{\"engine\", \"host\", \"pid\"} of this process.");
    m.def("lost_record", lost_record, {"item", "settings", "engine", "cause"},
          "The record of a path whose task was lost (its worker or executor gone): no score, the path's\n"
          "pipeline unfitted, the reason under lost.");
    m.def("search_path_task", search_path_task, {"item", "X", "y", "groups", "settings", arg("engine") = "local"},
          "Search one path where this runs: its candidates on every fold (or through the given\n"
          "cross_val_score, called once per candidate), the best one refitted on all data, inner\n"
          "estimators single-threaded. A path whose deadline has passed is not started.\n"
          "max_eval_time_minute is the path's budget: no candidate starts once it is spent.\n\n"
          "Returns a record: index, estimator, score, std, candidates, fits, failed, first_error,\n"
          "refit_error, fit_time and score_time (mean seconds per fold of the best candidate), seconds,\n"
          "ran and where.");
    // select_paths fetches this by name too and reads the tuple by position, so the order of its
    // five entries must stay as it is.
    m.def("path_space", path_space, {"path", "X", "y", "param_grid", "cv", "scorer", arg("groups") = none()},
          "What a model-selection search explores on one path: (pipeline, keys, values, splits,\n"
          "scorer), keys the path's grid parameters in sorted order and values their lists of values.");
    m.def(
        "select_paths", select_paths,
        {"X", "y", "paths", "param_grid", "cv", "scorer", "n_jobs", "pre_dispatch", "max_eval_time_minute", "optimise",
         kwonly("whole_search") = true},
        "Search every path with an optimiser over its grid, in this process.\n\n"
        "optimise(sizes, evaluate, spent) explores one path: sizes are the numbers of values of its\n"
        "parameters, evaluate(positions) the mean cross-validated scores of the candidates at those\n"
        "grid positions (one index per parameter; each candidate is scored once, its folds run in\n"
        "joblib with n_jobs and pre_dispatch, inner estimators single-threaded), spent() whether the\n"
        "path's budget max_eval_time_minute (minutes, None or negative: none) is used up. A path with\n"
        "an empty grid is scored as it stands. The best candidate scored (highest mean, NaN never) is\n"
        "refitted on all data.\n\n"
        "A worker process lost while it runs a batch of fits (killed, out of memory) has the batch run\n"
        "once more; lost again, those fits fail with the reason. Either way one warning per path names\n"
        "it and how the worker ended.\n\n"
        "A param_grid mapping key that names no step is a ValueError, and a search whose every path\n"
        "failed a RuntimeError naming the first error; whole_search=False (paths that are part of a\n"
        "larger search, whose caller checks both) leaves both checks out.\n\n"
        "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std).");
    m.def("put_result", put_result, {"result_queue", "function", varargs("args")},
          "result_queue.put(function(*args)): the _async twins' one step; this process's joblib\n"
          "workers are shut down afterwards, also when the search fails.");
    m.def("collect_records", collect_records, {"records", "n_paths"},
          "The records of every path in path order, as lists under best_estimators, best_scores,\n"
          "best_scores_std, best_fit_time, best_score_time, seconds and where, with the count of\n"
          "candidates under number_of_combinations. Failed fits are logged here, in the driver.");
}
