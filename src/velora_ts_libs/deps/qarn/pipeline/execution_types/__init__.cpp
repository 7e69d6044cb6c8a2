// The search engine every execution back end shares.
//
// A path (a list of (step name, estimator) steps) is searched as scikit-learn's
// GridSearchCV ("exhaustive") or RandomizedSearchCV ("random") search it: the path
// becomes pipeline_type([(name, clone(estimator)), ...], **pipeline_init_param),
// its grid comes from gen_pipeline_and_grid, its candidates from ParameterGrid or
// ParameterSampler, its folds from check_cv(cv, y, classifier=...).split(X, y,
// groups) and its scorer from check_scoring; a fit or score that fails counts as
// NaN (error_score=nan); the candidate with the highest mean test score (the
// first of equal ones, NaN never) is the path's best and is refitted on all data.
//
// The work is cut into tasks a back end can run anywhere:
//   plan_path       -> (pipeline, candidates, splits, scorer) of one path
//   fit_and_score   -> (score, error) of one candidate on one fold
//   best_of_path    -> (best candidate, mean score, std) from the fold scores
//   refit_path      -> the pipeline with the chosen parameters, fitted on all data
// search_path runs all of it for one path (the unit a distributed back end ships
// to a worker); search_paths runs every (path, candidate, fold) task of many paths
// in one joblib pool, checking the time budget between paths.
#include "support/velora.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace velora;
using namespace nb::literals;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The text of an error on one line (joblib's lost-worker message spans several).
std::string one_line(std::string text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

/// How the worker processes of a broken pool ended, from the exit codes joblib's message
/// gives ("... The exit codes of the workers are {SIGKILL(-9), EXIT(3)}"): "killed by
/// SIGKILL, exit code 3", each end once; "exit status not reported" when it gives none.
std::string worker_end(const std::string& text) {
    const std::string mark = "The exit codes of the workers are {";
    std::size_t at = text.find(mark), close = std::string::npos;
    if (at != std::string::npos) close = text.find('}', at);
    std::string ends;
    if (close != std::string::npos) {
        std::size_t pos = at + mark.size();
        while (pos < close) {
            std::size_t open = text.find('(', pos), shut = text.find(')', pos);
            if (open >= close || shut >= close || shut < open) break;
            std::string name = text.substr(pos, open - pos);
            long code = std::strtol(text.c_str() + open + 1, nullptr, 10);
            std::string piece = code >= 0                     ? "exit code " + std::to_string(code)
                                : name.rfind("SIG", 0) == 0 ? "killed by " + name
                                                            : "killed by signal " + std::to_string(-code);
            // Workers that ended alike (both killed by the same signal) are said once.
            if ((", " + ends + ", ").find(", " + piece + ", ") == std::string::npos)
                ends += (ends.empty() ? "" : ", ") + piece;
            pos = text.find_first_not_of(", ", shut + 1);
        }
    }
    return ends.empty() ? "exit status not reported" : ends;
}

/// One path of a run: its plan, the fold scores of every candidate and the outcome.
struct PathRun {
    nb::object pipeline, candidates, splits, scorer;
    std::size_t n_candidates = 0, n_splits = 0;
    std::vector<std::vector<double>> scores;  // [candidate][fold]
    std::size_t done = 0, failed = 0;
    std::string first_error;
    bool planned = false, refit_dispatched = false;
    nb::object refitted;  // the fitted best pipeline once refitted
    std::string refit_error;
    std::string lost;      // why the path was given up: a task of it ended its worker process
    std::string lost_end;  // and how that worker ended
};

/// State shared by the task generator and the result loop of search_paths.
struct Run {
    nb::object paths, X, y, groups, param_grid, cv, scorer, mode, n_options, random_state, pipeline_type,
        pipeline_init_param;
    double budget_seconds = -1, start = 0;
    bool refit_all = true;
    std::size_t next_path = 0, candidate = 0, fold = 0;
    bool stopped = false, refit_pending = false, out_of_time = false;
    std::vector<PathRun> runs;
    nb::dict in_flight;  // tag -> the delayed call, for every task handed out and not yet back
    std::size_t results = 0;  // results taken so far
};

double now() {
    return nb::cast<double>(global("monotonic")());
}

/// Seconds left of a run's budget (negative once it is spent); a large number without one.
double time_left(const Run& run) {
    return run.budget_seconds < 0 ? 1e18 : run.budget_seconds - (now() - run.start);
}

nb::object task(const char* kind, std::size_t j, std::size_t c, std::size_t f) {
    return nb::make_tuple(nb::str(kind), j, c, f);
}

/// The next task of a run (a joblib delayed call), or an invalid object at the end.
/// Paths are planned as their first task is asked for. Once the time budget is spent
/// no task is handed out: folds not run count as NaN, so a path cut short scores NaN
/// unless one of its candidates has all its folds.
nb::object next_task(Run& run) {
    nb::object delayed = global("delayed");
    while (!run.stopped) {
        if (time_left(run) < 0) {
            run.stopped = run.out_of_time = true;
            break;
        }
        if (run.refit_pending && !run.runs[run.next_path - 1].lost.empty()) run.refit_pending = false;
        if (run.refit_pending) {
            run.refit_pending = false;
            PathRun& p = run.runs[run.next_path - 1];
            p.refit_dispatched = true;
            return delayed(global("_run_task"))(task("refit", run.next_path - 1, 0, 0), p.pipeline, p.candidates[0],
                                                run.X, run.y, none(), none(), none());
        }
        std::size_t j = run.next_path;
        if (j > 0 && j <= run.runs.size()) {
            PathRun& p = run.runs[j - 1];
            if (p.planned && p.lost.empty() && p.n_splits > 0 && run.candidate < p.n_candidates) {
                std::size_t c = run.candidate, f = run.fold;
                if (++run.fold == p.n_splits) {
                    run.fold = 0;
                    ++run.candidate;
                    // One candidate: the refit needs no scores and goes out with the folds.
                    if (run.candidate == p.n_candidates && p.n_candidates == 1 && run.refit_all)
                        run.refit_pending = true;
                }
                nb::object split = p.splits[f];
                return delayed(global("_run_task"))(task("fold", j - 1, c, f), p.pipeline, p.candidates[c], run.X,
                                                    run.y, split[0], split[1], p.scorer);
            }
        }
        if (j >= run.runs.size()) {
            run.stopped = true;
            break;
        }
        PathRun& p = run.runs[j];
        nb::object plan =
            global("plan_path")(run.paths[j], run.X, run.y, run.param_grid, run.cv, run.scorer, run.mode, run.groups,
                                run.n_options, run.random_state, run.pipeline_type, run.pipeline_init_param);
        p.pipeline = plan[0];
        p.candidates = plan[1];
        p.splits = plan[2];
        p.scorer = plan[3];
        p.n_candidates = nb::len(p.candidates);
        p.n_splits = nb::len(p.splits);
        p.scores.assign(p.n_candidates, std::vector<double>(p.n_splits, kNaN));
        p.planned = true;
        run.next_path = j + 1;
        run.candidate = 0;
        run.fold = 0;
        if (p.n_candidates == 0 || p.n_splits == 0) continue;
    }
    return nb::object();
}

/// Projected seconds of the work left above which a search hands it to worker
/// processes (module constants _COLD_POOL_PAYS and _WARM_POOL_PAYS, read at each use):
/// starting a pool (each worker importing the package and scikit-learn) and shipping
/// the data cost seconds, so smaller searches run in this process. A pool already
/// started by an earlier search pays sooner.
const double kColdPoolPays = 20.0, kWarmPoolPays = 5.0;

/// True when joblib's reusable worker pool of this process is running.
bool warm_pool() {
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    const char* name = "joblib.externals.loky.reusable_executor";
    if (!modules.contains(name)) return false;
    return !modules[name].attr("_executor").is_none();
}

/// One joblib pool for every phase of a search (one set of workers and temporary
/// files, released together by close), in search_pool_config: inner estimators
/// single-threaded, workers that end with this process.
///
/// With more than one job and no time budget the tasks first run here, one by one,
/// while they are timed; the workers start only when the work still to do (its projected
/// time, from `remaining()` tasks at the mean time of those done) is worth them.
///
/// Worker processes keep to a deadline: joblib's timeout is kept at the time left, so
/// when no task completes before the deadline joblib stops waiting and ends the
/// workers, fits still running included (run returns OutOfTime then). Tasks run in this
/// process cannot be stopped; the task source stops handing them out at the deadline.
///
/// A worker process that ends while it runs a task (killed, out of memory, a crash in
/// native code) breaks joblib's pool: run returns LostWorker, lost_worker() says why,
/// and the tasks then running are lost. joblib starts new workers for the next run.
class Pool {
  public:
    enum class Outcome { Done, OutOfTime, LostWorker };

    Pool(nb::object n_jobs, nb::object pre_dispatch, nb::object verbose)
        : n_jobs_(n_jobs), pre_dispatch_(pre_dispatch), verbose_(verbose) {
        serial_ = eq(n_jobs, nb::int_(1));
    }

    /// Runs the tasks, consume() taking each result as it comes; remaining() counts the
    /// tasks not yet run, time_left() gives the seconds left of the budget.
    template <class Consume, class Remaining, class TimeLeft>
    Outcome run(nb::object tasks, Consume consume, Remaining remaining, TimeLeft time_left) {
        // Under a time budget the fits go straight to the workers, which the deadline can stop.
        if (!serial_ && !started_ && time_left() >= 1e17) {
            nb::object it = global("iter")(tasks);
            nb::object clock = global("monotonic");
            nb::object limits = global("threadpool_limits")("limits"_a = 1);
            limits.attr("__enter__")();
            bool handed_over = false;
            try {
                while (true) {
                    nb::object task = py_next(it);
                    if (!task.is_valid()) break;
                    const double t0 = nb::cast<double>(clock());
                    // a joblib delayed call: (function, args, kwargs)
                    nb::object result = nb::object(task[0])(*nb::object(task[1]), **nb::object(task[2]));
                    seconds_ += nb::cast<double>(clock()) - t0;
                    ++done_;
                    consume(result);
                    const double left = seconds_ / static_cast<double>(done_) * remaining();
                    const char* pays = warm_pool() ? "_WARM_POOL_PAYS" : "_COLD_POOL_PAYS";
                    if (left > nb::cast<double>(nb::float_(global(pays)))) {
                        handed_over = true;
                        break;
                    }
                }
            } catch (...) {
                limits.attr("__exit__")(none(), none(), none());
                throw;
            }
            limits.attr("__exit__")(none(), none(), none());
            if (!handed_over) return Outcome::Done;
            tasks = it;
        }
        start();
        auto keep_deadline = [&]() {
            // joblib reads its timeout while it waits for the next task to complete.
            if (!serial_) nb::setattr(parallel_, "timeout", nb::float_(std::max(time_left(), 0.001)));
        };
        try {
            if (time_left() < 1e17) keep_deadline();
            for (nb::handle result : parallel_(tasks)) {
                consume(result);
                if (time_left() < 1e17) keep_deadline();
            }
        } catch (nb::python_error& e) {
            if (serial_) throw;
            if (e.matches(global("BrokenProcessPool"))) {
                lost_worker_ = one_line(error_text(e));
                return Outcome::LostWorker;
            }
            if (!e.matches(global("TimeoutError")) || time_left() > 0) throw;
            return Outcome::OutOfTime;
        }
        return Outcome::Done;
    }

    template <class Consume, class Remaining> Outcome run(nb::object tasks, Consume consume, Remaining remaining) {
        return run(tasks, consume, remaining, [] { return 1e18; });
    }

    /// Why the last run lost a worker: "<error type>: <message>" on one line.
    const std::string& lost_worker() const { return lost_worker_; }

    /// After a lost worker: the pool's workers all ended and new ones started. (joblib
    /// may otherwise hand the next tasks to the broken pool before it knows it is broken,
    /// and lose them too.)
    void restart() {
        close(true);
        started_ = false;
        global("release_workers")();
        start();
    }

    /// Releases the pool; on the error path nothing may hide the error being raised.
    void close(bool quietly = false) {
        if (!started_) return;
        try {
            parallel_.attr("__exit__")(none(), none(), none());
            config_.attr("__exit__")(none(), none(), none());
        } catch (nb::python_error&) {
            if (!quietly) throw;
        }
    }

  private:
    void start() {
        if (started_) return;
        config_ = global("search_pool_config")(n_jobs_);
        config_.attr("__enter__")();
        try {
            parallel_ = global("Parallel")("n_jobs"_a = n_jobs_, "pre_dispatch"_a = pre_dispatch_,
                                           "return_as"_a = "generator_unordered", "verbose"_a = verbose_);
            parallel_.attr("__enter__")();
        } catch (...) {
            config_.attr("__exit__")(none(), none(), none());
            throw;
        }
        started_ = true;
    }

    nb::object n_jobs_, pre_dispatch_, verbose_, config_, parallel_;
    std::string lost_worker_;
    bool serial_ = true, started_ = false;
    double seconds_ = 0;  // time of the tasks run in this process
    std::size_t done_ = 0;
};

/// Per candidate mean and standard deviation of the fold scores (numpy's average,
/// as GridSearchCV computes them), and the best candidate: the first one with the
/// highest mean; NaN means never win, and every mean NaN gives candidate 0.
void reduce(const PathRun& p, std::size_t& best, double& mean, double& std_dev) {
    nb::object np = global("np");
    nb::list rows;
    for (const std::vector<double>& fold_scores : p.scores) {
        nb::list row;
        for (double s : fold_scores) row.append(s);
        rows.append(row);
    }
    nb::object scores = np.attr("array")(rows, "dtype"_a = np.attr("float64"));
    nb::object means = np.attr("average")(scores, "axis"_a = 1);
    nb::object deviations = scores - means.attr("reshape")(-1, 1);
    nb::object stds = np.attr("sqrt")(np.attr("average")(deviations * deviations, "axis"_a = 1));
    best = 0;
    mean = nb::cast<double>(means[0]);
    std_dev = nb::cast<double>(stds[0]);
    for (std::size_t c = 1; c < p.n_candidates; ++c) {
        double m = nb::cast<double>(means[c]);
        if (!std::isnan(m) && (std::isnan(mean) || m > mean)) {
            best = c;
            mean = m;
            std_dev = nb::cast<double>(stds[c]);
        }
    }
}

}  // namespace

// ---- tasks ---------------------------------------------------------------------------

static nb::object plan_path(nb::object path, nb::object X, nb::object y, nb::object param_grid, nb::object cv,
                            nb::object scorer, nb::object mode, nb::object groups, nb::object num_option_per_pipeline,
                            nb::object random_state, nb::object pipeline_type, nb::object pipeline_init_param) {
    nb::list one;
    one.append(path);
    nb::object generated = global("gen_pipeline_and_grid")(one, param_grid, pipeline_type, pipeline_init_param);
    nb::object pipeline = generated[0][0], grid = generated[1][0];
    nb::object candidates;
    if (eq(mode, nb::str("random"))) {
        // A grid smaller than the number of options is taken whole, as RandomizedSearchCV
        // takes it; its warning about that says nothing a search over paths needs.
        nb::object warnings = global("warnings");
        nb::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        try {
            warnings.attr("simplefilter")("ignore", global("UserWarning"));
            candidates = global("list")(
                global("ParameterSampler")(grid, num_option_per_pipeline, "random_state"_a = random_state));
        } catch (...) {
            guard.attr("__exit__")(none(), none(), none());
            throw;
        }
        guard.attr("__exit__")(none(), none(), none());
    } else if (eq(mode, nb::str("exhaustive"))) {
        candidates = global("list")(global("ParameterGrid")(grid));
    } else {
        raise(PyExc_ValueError,
              "mode must be \"exhaustive\" or \"random\", not " + nb::cast<std::string>(nb::repr(mode)));
    }
    nb::object folds = global("check_cv")(cv, y, "classifier"_a = global("is_classifier")(pipeline));
    nb::object splits = global("list")(folds.attr("split")(X, y, groups));
    if (scorer.is_none() && !nb::hasattr(pipeline, "score"))
        raise(PyExc_TypeError,
              "the path " + nb::cast<std::string>(nb::str(global("get_pipeline_str")(pipeline))) +
                  " has no score method and the search has no scoring: set one with set_scoring, a scorer name "
                  "(sklearn.metrics.get_scorer_names()) or a callable scorer(estimator, X, y) that returns a "
                  "number, higher is better. Imputers have no score: a callable that hides cells of X, fills "
                  "them with estimator.transform and compares them with X scores an imputer search (see "
                  "get_timeseries_imputers_dag)");
    nb::object scoring = global("check_scoring")(pipeline, "scoring"_a = scorer);
    return nb::make_tuple(pipeline, candidates, splits, scoring);
}

static nb::object configured(nb::object pipeline, nb::object params) {
    nb::object est = global("clone")(pipeline);
    nb::dict kwargs = nb::borrow<nb::dict>(global("dict")(global("clone")(params, "safe"_a = false)));
    return est.attr("set_params")(**kwargs);
}

static nb::object fit_and_score(nb::object pipeline, nb::object params, nb::object X, nb::object y, nb::object train,
                                nb::object test, nb::object scorer, nb::object return_times) {
    bool times = truthy(return_times);
    double started = now(), fit_seconds = kNaN, score_seconds = kNaN;
    auto result = [&](nb::object score, nb::object error) {
        if (!times) return nb::make_tuple(score, error);
        return nb::make_tuple(score, error, fit_seconds, score_seconds);
    };
    // Folds that do not fit the data are the search's error, not the candidate's: they raise.
    nb::object safe_split = global("_safe_split");
    nb::object train_part = safe_split(pipeline, X, y, train);
    nb::object test_part = safe_split(pipeline, X, y, test, train);
    try {
        // Parameters the path does not take fail here, and count as a failed fit.
        nb::object est = configured(pipeline, params);
        started = now();
        if (train_part[1].is_none())
            est.attr("fit")(train_part[0]);
        else
            est.attr("fit")(train_part[0], train_part[1]);
        double fitted = now();
        fit_seconds = fitted - started;
        nb::object score = test_part[1].is_none() ? scorer(est, test_part[0]) : scorer(est, test_part[0], test_part[1]);
        score_seconds = now() - fitted;
        if (nb::hasattr(score, "item")) score = score.attr("item")();
        if (!is_instance(score, global("Number")))
            raise(PyExc_ValueError, "scoring must return a number, got " + nb::cast<std::string>(nb::repr(score)));
        return result(nb::float_(score), none());
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return result(nb::float_(kNaN), nb::str(error_text(e).c_str()));
    }
}

static nb::object best_of_path(nb::object fold_scores) {
    PathRun p;
    for (nb::handle row : fold_scores) {
        std::vector<double> scores;
        for (nb::handle s : row) scores.push_back(nb::cast<double>(nb::float_(s)));
        p.scores.push_back(scores);
    }
    p.n_candidates = p.scores.size();
    p.n_splits = p.n_candidates ? p.scores[0].size() : 0;
    if (p.n_candidates == 0 || p.n_splits == 0) return nb::make_tuple(0, kNaN, kNaN);
    std::size_t best;
    double mean, std_dev;
    reduce(p, best, mean, std_dev);
    return nb::make_tuple(best, mean, std_dev);
}

static nb::object refit_path(nb::object pipeline, nb::object params, nb::object X, nb::object y) {
    nb::object est = configured(pipeline, params);
    if (y.is_none())
        est.attr("fit")(X);
    else
        est.attr("fit")(X, y);
    return est;
}

/// One task of search_paths, tagged so results can arrive in any order.
static nb::object run_task(nb::object tag, nb::object pipeline, nb::object params, nb::object X, nb::object y,
                           nb::object train, nb::object test, nb::object scorer) {
    if (eq(tag[0], nb::str("fold")))
        return nb::make_tuple(tag, fit_and_score(pipeline, params, X, y, train, test, scorer, nb::bool_(false)));
    try {
        return nb::make_tuple(tag, nb::make_tuple(refit_path(pipeline, params, X, y), none()));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return nb::make_tuple(tag, nb::make_tuple(none(), nb::str(error_text(e).c_str())));
    }
}

// ---- worker pools across processes ----------------------------------------------------

/// joblib's pool of reusable workers belongs to the process that started it. A
/// forked child (the asynchronous search runs in one) inherits the pool's
/// bookkeeping but none of its threads: it must start a pool of its own.
static void forget_inherited_workers() {
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    const char* name = "joblib.externals.loky.reusable_executor";
    if (!modules.contains(name)) return;
    nb::object pool = modules[name];
    nb::setattr(pool, "_executor", none());
    nb::setattr(pool, "_executor_kwargs", none());
    nb::setattr(pool, "_executor_lock", nb::module_::import_("threading").attr("RLock")());
}

/// The process whose end this process watches: set in the process that started the
/// watch (a fork of it has no watching thread, and another pid).
static pid_t watching = 0;

/// Ends this process as soon as process `parent` has ended (run in each worker as it
/// starts). A worker left running by a process that was killed would otherwise go on
/// with the fits already sent to it and wait minutes for more. The watch is a thread
/// outside Python, so a fit that holds the interpreter does not delay it.
static void watch_parent(long parent) {
    const pid_t self = getpid(), owner = static_cast<pid_t>(parent);
    if (owner == self || watching == self) return;
    watching = self;
    int fd = -1;
#ifdef SYS_pidfd_open
    fd = static_cast<int>(syscall(SYS_pidfd_open, owner, 0));
    if (fd < 0 && errno == ESRCH) _exit(1);  // it ended before this worker started
#endif
    // Without a pidfd (an older kernel) only a parent can be watched: a child's parent
    // changes when it ends.
    if (fd < 0 && getppid() != owner) return;
    std::thread([fd, owner] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are the interpreter's to handle
        if (fd >= 0) {
            pollfd ended{fd, POLLIN, 0};
            if (poll(&ended, 1, -1) < 0) return;  // cannot watch: leave the worker as it is
        } else {
            while (getppid() == owner) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        _exit(1);
    }).detach();
}

static nb::object search_pool_config(nb::object n_jobs) {
    if (n_jobs.is_none() || eq(n_jobs, nb::int_(1)) || eq(n_jobs, nb::int_(0)))
        return global("threadpool_limits")("limits"_a = 1);
    return global("parallel_config")("backend"_a = "loky", "inner_max_num_threads"_a = 1,
                                     "initializer"_a = global("_watch_parent"),
                                     "initargs"_a = nb::make_tuple(static_cast<long>(getpid())));
}

static nb::object lost_worker_end(nb::object text) {
    return nb::str(worker_end(nb::cast<std::string>(text)).c_str());
}

static void release_workers() {
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    const char* name = "joblib.externals.loky.reusable_executor";
    if (!modules.contains(name)) return;
    nb::object executor = modules[name].attr("_executor");
    if (executor.is_none()) return;
    // joblib's executor also removes its temporary memmapping folders on terminate.
    if (nb::hasattr(executor, "terminate"))
        executor.attr("terminate")();
    else
        executor.attr("shutdown")("wait"_a = true);
}

// ---- searches ------------------------------------------------------------------------

/// A search whose every path failed has no result to give: its error names the first
/// failure. `failures` holds (path text, error text) of each path that failed.
static void check_some_path_ran(nb::object failures, std::size_t n_paths) {
    if (n_paths == 0 || nb::len(failures) < n_paths) return;
    nb::object first = failures[0];
    raise(PyExc_RuntimeError, "every one of the " + std::to_string(n_paths) +
                                  " paths of the search failed, so there is no best path. First error (path " +
                                  nb::cast<std::string>(nb::str(first[0])) +
                                  "): " + nb::cast<std::string>(nb::str(first[1])));
}

static nb::object search_paths(nb::object paths, nb::object X, nb::object y, nb::object param_grid, nb::object cv,
                               nb::object scorer, nb::object mode, nb::object groups,
                               nb::object num_option_per_pipeline, nb::object random_state, nb::object pipeline_type,
                               nb::object pipeline_init_param, nb::object n_jobs, nb::object pre_dispatch,
                               nb::object total_execution_time, nb::object refit, nb::object verbose) {
    if (!(refit.is_none() || is_bool(refit) || eq(refit, nb::str("best"))))
        raise(PyExc_ValueError, "refit must be True (every path), \"best\" (the best path only) or False");
    if (n_jobs.is_none() || eq(n_jobs, nb::int_(0))) n_jobs = nb::int_(1);

    auto run = std::make_shared<Run>();
    run->paths = global("list")(paths);
    global("check_param_grid")(run->paths, param_grid);
    nb::object indexed = global("indexable")(X, y, groups);
    run->X = indexed[0];
    run->y = indexed[1];
    run->groups = indexed[2];
    run->param_grid = param_grid;
    run->cv = cv;
    run->scorer = scorer;
    run->mode = mode;
    run->n_options = num_option_per_pipeline;
    run->random_state = random_state;
    run->pipeline_type = pipeline_type;
    run->pipeline_init_param = pipeline_init_param;
    run->refit_all = is_bool(refit) && refit.ptr() == Py_True;
    if (!total_execution_time.is_none() && !eq(total_execution_time, nb::int_(-1)))
        run->budget_seconds = nb::cast<double>(nb::float_(total_execution_time)) * 60.0;
    run->runs.resize(nb::len(run->paths));
    run->start = now();

    // The tasks reach joblib lazily, pulled as workers free up.
    nb::object tasks = make_iterator([run]() { return next_task(*run); });

    auto consume = [&run](nb::handle result) {
        nb::object tag = result[0], payload = result[1];
        run->in_flight.attr("pop")(tag, none());
        ++run->results;
        std::size_t j = nb::cast<std::size_t>(tag[1]);
        PathRun& p = run->runs[j];
        if (eq(tag[0], nb::str("fold"))) {
            std::size_t c = nb::cast<std::size_t>(tag[2]), f = nb::cast<std::size_t>(tag[3]);
            p.scores[c][f] = nb::cast<double>(payload[0]);
            ++p.done;
            if (!payload[1].is_none() && p.failed++ == 0) p.first_error = nb::cast<std::string>(payload[1]);
        } else if (payload[1].is_none()) {
            p.refitted = payload[0];
        } else {
            p.refit_error = nb::cast<std::string>(payload[1]);
        }
    };
    std::size_t n_paths = run->runs.size();
    std::vector<std::size_t> best(n_paths, 0);
    std::vector<double> means(n_paths, kNaN), stds(n_paths, kNaN);
    nb::object logger_ = logger();
    // Tasks not yet run: those of the planned paths, the unplanned paths at the planned
    // ones' mean, and a refit per path.
    auto remaining = [&run]() {
        std::size_t planned = 0, total = 0, finished = 0;
        for (const PathRun& p : run->runs)
            if (p.planned) {
                ++planned;
                total += p.n_candidates * p.n_splits;
                finished += p.done;
            }
        double left = static_cast<double>(total - std::min(total, finished));
        if (planned > 0)
            left += static_cast<double>(run->runs.size() - planned) * (static_cast<double>(total) / planned + 1.0);
        return left;
    };
    Pool pool(n_jobs, pre_dispatch, verbose);
    // Runs the tasks of `source` to the end (true: the time budget ended them). Every task
    // handed to the pool is noted until its result is back. When a worker process is lost,
    // the tasks it may have been running are run again one at a time, each alone in a
    // worker: one that loses its worker again caused it, and its path is given up (NaN,
    // with the reason); the others go on as before.
    auto run_all = [&](nb::object source, auto remaining_of, auto deadline) {
        nb::object it = global("iter")(source);
        nb::object tasks = make_iterator([run, it]() -> nb::object {
            nb::object call = py_next(it);
            if (call.is_valid()) run->in_flight[nb::object(call[1])[0]] = call;  // (function, args, kwargs)
            return call;
        });
        while (true) {
            Pool::Outcome outcome = pool.run(tasks, consume, remaining_of, deadline);
            if (outcome != Pool::Outcome::LostWorker) return outcome == Pool::Outcome::OutOfTime;
            const std::string end = worker_end(pool.lost_worker());
            nb::object lost = global("list")(run->in_flight.attr("values")());
            run->in_flight.clear();
            pool.restart();
            // One warning per lost worker: the path found to end it again gives it (at the end
            // of the run); when none does, the paths whose fits it may have run give it here.
            nb::list suspects;
            bool found = false, out_of_time = false;
            for (nb::handle call : lost) {
                PathRun& p = run->runs[nb::cast<std::size_t>(nb::object(call[1])[0][1])];
                if (!p.lost.empty()) continue;
                nb::object name = global("get_pipeline_str")(p.pipeline);
                if (!contains(suspects, name)) suspects.append(name);
                nb::list alone;
                alone.append(call);
                outcome = pool.run(global("iter")(alone), consume, [] { return 1.0; }, deadline);
                if (outcome == Pool::Outcome::OutOfTime) {
                    out_of_time = true;
                    break;
                }
                if (outcome == Pool::Outcome::LostWorker) {
                    p.lost = pool.lost_worker();
                    p.lost_end = worker_end(p.lost);
                    found = true;
                    pool.restart();
                }
            }
            if (!found && nb::len(suspects) > 0)
                logger_.attr("warning")("a worker process ended (%s) while it ran fits of %s %s; they ran again",
                                        end.c_str(), nb::len(suspects) == 1 ? "path" : "paths",
                                        nb::str(", ").attr("join")(suspects));
            if (out_of_time) return true;
        }
    };
    try {
        if (run_all(tasks, remaining, [&run] { return time_left(*run); })) run->out_of_time = true;

        // Choose each path's best candidate; refit the ones not refitted with their folds.
        for (std::size_t j = 0; j < n_paths; ++j) {
            PathRun& p = run->runs[j];
            if (!p.lost.empty()) {
                logger_.attr("warning")(
                    "a worker process running path %s ended (%s) before its result came back (run again "
                    "alone, it ended again); the path's score is NaN. Cause: %s",
                    global("get_pipeline_str")(p.pipeline), p.lost_end.c_str(), p.lost.c_str());
                continue;
            }
            if (!p.planned || p.n_candidates == 0 || p.n_splits == 0) continue;
            reduce(p, best[j], means[j], stds[j]);
            nb::object name = global("get_pipeline_str")(p.pipeline);
            if (p.failed == p.done && p.done > 0)
                logger_.attr("warning")("every fit of path %s failed; its score is NaN. First error: %s", name,
                                        p.first_error.c_str());
            else if (p.failed > 0)
                logger_.attr("warning")("%s of %s fits of path %s failed and count as NaN. First error: %s", p.failed,
                                        p.done, name, p.first_error.c_str());
        }
        std::size_t overall = n_paths;
        for (std::size_t j = 0; j < n_paths; ++j)
            if (!std::isnan(means[j]) && (overall == n_paths || means[j] > means[overall])) overall = j;

        nb::list refits;
        for (std::size_t j = 0; j < n_paths; ++j) {
            PathRun& p = run->runs[j];
            // A run its budget has ended refits the overall best path only (in this
            // process, one fit): the others keep their unfitted pipeline.
            bool wanted = run->out_of_time ? truthy(refit) && j == overall
                                           : run->refit_all || (eq(refit, nb::str("best")) && j == overall);
            if (!wanted || std::isnan(means[j]) || p.refitted.is_valid() || !p.refit_error.empty()) continue;
            // A refit that went out with the folds and was stopped by the deadline runs again.
            if (p.refit_dispatched && !run->out_of_time) continue;
            nb::object call = global("_run_task");
            if (run->out_of_time)
                consume(call(task("refit", j, best[j], 0), p.pipeline, p.candidates[best[j]], run->X, run->y, none(),
                             none(), none()));
            else
                refits.append(global("delayed")(call)(task("refit", j, best[j], 0), p.pipeline, p.candidates[best[j]],
                                                      run->X, run->y, none(), none(), none()));
        }
        if (nb::len(refits) > 0) {
            std::size_t left = nb::len(refits);
            const std::size_t before = run->results;
            run_all(
                refits, [&]() { return static_cast<double>(left - std::min(left, run->results - before)); },
                [] { return 1e18; });
        }
        if (run->out_of_time)
            logger_.attr("warning")("the time budget of %s minutes ended the search: %s of %s paths were started",
                                    total_execution_time, run->next_path, n_paths);
    } catch (...) {
        pool.close(true);
        throw;
    }
    pool.close();

    nb::list best_estimators, best_scores, best_scores_std, failures;
    std::size_t combinations = 0;
    for (std::size_t j = 0; j < n_paths; ++j) {
        PathRun& p = run->runs[j];
        double score = means[j];
        if (p.planned && (std::isnan(score) || !p.refit_error.empty())) {
            const std::string& why = !p.lost.empty() ? p.lost : !p.refit_error.empty() ? p.refit_error : p.first_error;
            if (!why.empty()) failures.append(nb::make_tuple(global("get_pipeline_str")(p.pipeline), why.c_str()));
        }
        nb::object estimator;
        if (!p.planned) {
            // Not started within the time budget: no estimator. (Building an unfitted copy of
            // every such path would cost more than the budget itself on a large graph.)
            estimator = none();
        } else {
            combinations += p.n_candidates;
            if (p.refitted.is_valid() && !std::isnan(score)) {
                estimator = p.refitted;
            } else if (!p.refit_error.empty() && !std::isnan(score)) {
                logger_.attr("warning")("refitting the best candidate of path %s failed; its score is NaN: %s",
                                        global("get_pipeline_str")(p.pipeline), p.refit_error.c_str());
                score = kNaN;
                estimator = configured(p.pipeline, p.candidates[best[j]]);
            } else if (p.n_candidates > 0 && !std::isnan(score)) {
                estimator = configured(p.pipeline, p.candidates[best[j]]);
            } else {
                estimator = global("clone")(p.pipeline);
            }
        }
        best_estimators.append(estimator);
        best_scores.append(score);
        best_scores_std.append(std::isnan(score) ? kNaN : stds[j]);
    }
    check_some_path_ran(failures, n_paths);
    return nb::make_tuple(best_estimators, best_scores, combinations, best_scores_std);
}

static nb::object search_path(nb::object path, nb::object X, nb::object y, nb::object param_grid, nb::object cv,
                              nb::object scorer, nb::object mode, nb::object groups, nb::object num_option_per_pipeline,
                              nb::object random_state, nb::object pipeline_type, nb::object pipeline_init_param,
                              nb::object n_jobs, nb::object pre_dispatch, nb::object refit) {
    nb::list one;
    one.append(path);
    nb::object r =
        search_paths(one, X, y, param_grid, cv, scorer, mode, groups, num_option_per_pipeline, random_state,
                     pipeline_type, pipeline_init_param, n_jobs, pre_dispatch, nb::int_(-1),
                     truthy(refit) ? nb::object(nb::bool_(true)) : nb::object(nb::bool_(false)), nb::int_(0));
    return nb::make_tuple(r[0][0], r[1][0], r[3][0], r[2]);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("warnings");
    m.import_from("numbers", {"Number"});
    m.import_from("time", {"monotonic"});
    m.import_from("multiprocessing", {"TimeoutError"});
    m.import_from("concurrent.futures.process", {"BrokenProcessPool"});
    m.import_from("joblib", {"Parallel", "delayed", "parallel_config"});
    m.import_from("threadpoolctl", {"threadpool_limits"});
    m.dict()["_COLD_POOL_PAYS"] = kColdPoolPays;
    m.dict()["_WARM_POOL_PAYS"] = kWarmPoolPays;
    m.import_from("sklearn.base", {"clone", "is_classifier"});
    m.import_from("sklearn.metrics", {"check_scoring"});
    m.import_from("sklearn.model_selection", {"ParameterGrid", "ParameterSampler", "check_cv"});
    m.import_from("sklearn.utils", {"indexable"});
    m.import_from("sklearn.utils.metaestimators", {"_safe_split"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils",
                  {"gen_pipeline_and_grid", "get_pipeline_str", "check_param_grid"});

    const char* common =
        "X, y : the data and the target (y may be None); groups : group labels for the folds.\n"
        "param_grid : QARNParamGrid, dict or None; its entries reach a path's steps through\n"
        "    gen_pipeline_and_grid (keys \"<step name or class name>__<param>\").\n"
        "cv : folds as GridSearchCV takes them; scorer : scoring name, callable or None.\n"
        "mode : \"exhaustive\" (every grid point) or \"random\" (num_option_per_pipeline points drawn\n"
        "    with random_state).\n"
        "pipeline_type, pipeline_init_param : class and keyword arguments of each path's pipeline\n"
        "    (Pipeline and none by default).\n";

    m.def("_forget_inherited_workers", forget_inherited_workers, {});
    nb::module_::import_("os").attr("register_at_fork")("after_in_child"_a = global("_forget_inherited_workers"));
    m.def("_watch_parent", watch_parent, {"parent"});
    m.def("search_pool_config", search_pool_config, {"n_jobs"},
          "The context the fits of a search run in (a with block): inner estimators single-threaded;\n"
          "with n_jobs other than None, 0 or 1, joblib's loky pool, whose workers end as soon as this\n"
          "process ends (killed or not), so no fit of the search starts after it.");
    m.def("lost_worker_end", lost_worker_end, {"text"},
          "How the worker processes of a broken joblib pool ended, from its error's text: \"killed by\n"
          "SIGKILL\", \"exit code 3\" (several joined by commas), or \"exit status not reported\".");
    m.def("release_workers", release_workers, {},
          "Shut the joblib workers of this process down. A child process that ran a search calls it\n"
          "before it ends: it could not end while its workers wait for more work.");

    m.def("plan_path", plan_path,
          {"path", "X", "y", arg("param_grid") = none(), arg("cv") = 3, arg("scorer") = none(),
           arg("mode") = "exhaustive", arg("groups") = none(), arg("num_option_per_pipeline") = 10,
           arg("random_state") = none(), arg("pipeline_type") = none(), arg("pipeline_init_param") = none()},
          (std::string("The plan of one path's search: (pipeline, candidates, splits, scorer).\n\n") + common).c_str());
    m.def("fit_and_score", fit_and_score,
          {"pipeline", "params", "X", "y", "train", "test", "scorer", arg("return_times") = false},
          "Fit a clone of pipeline with params on the train rows and score it on the test rows.\n\n"
          "Returns (score, None), or (nan, error text) when the fit or the score fails; with\n"
          "return_times, (score, error, fit seconds, score seconds) (NaN for a step not reached).");
    m.def("best_of_path", best_of_path, {"fold_scores"},
          "(best candidate, its mean score, its standard deviation) from fold_scores[candidate][fold]:\n"
          "the first candidate of highest mean; NaN means never win (all NaN: candidate 0, NaN).");
    m.def("refit_path", refit_path, {"pipeline", "params", "X", "y"},
          "A clone of pipeline with params, fitted on X and y.");
    m.def("check_some_path_ran", check_some_path_ran, {"failures", "n_paths"},
          "RuntimeError naming the first failure when every one of n_paths paths failed; failures\n"
          "holds (path text, error text) of each path that failed.");
    m.def("_run_task", run_task, {"tag", "pipeline", "params", "X", "y", "train", "test", "scorer"});
    m.def("search_paths", search_paths,
          {"paths", "X", "y", arg("param_grid") = none(), arg("cv") = 3, arg("scorer") = none(),
           arg("mode") = "exhaustive", arg("groups") = none(), arg("num_option_per_pipeline") = 10,
           arg("random_state") = none(), arg("pipeline_type") = none(), arg("pipeline_init_param") = none(),
           arg("n_jobs") = 1, arg("pre_dispatch") = "2*n_jobs", arg("total_execution_time") = -1, arg("refit") = true,
           arg("verbose") = 0},
          (std::string("Search every path: all (path, candidate, fold) fits in one joblib pool.\n\n") + common +
           "n_jobs, pre_dispatch, verbose : as joblib.Parallel takes them; inner estimators run\n"
           "    single-threaded.\n"
           "total_execution_time : budget in minutes (-1: none). No task starts after it; with worker\n"
           "    processes (n_jobs other than 1) the fits still running at the deadline are stopped and\n"
           "    their workers end, in this process a running fit is finished. Folds not run count as NaN,\n"
           "    so paths not started or cut short score NaN, and only the best path is refitted.\n"
           "refit : True refits every path's best candidate on all data, \"best\" only the overall best,\n"
           "    False none (those paths hold the unfitted pipeline with the chosen parameters).\n\n"
           "A worker process that ends while it runs a fit (killed, out of memory) costs only its own\n"
           "path: the fits it took with it run again, each alone, and the one that ends its worker again\n"
           "makes its path score NaN. Each lost worker gives one warning naming the path (or the paths\n"
           "whose fits it may have run) and how it ended. The workers end as soon as this process ends.\n\n"
           "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std): one entry\n"
           "per path in path order, and the number of candidates searched. A path that failed or was cut\n"
           "short holds its unfitted pipeline and NaN, a path the time budget left unstarted None and NaN.\n"
           "When every path failed, RuntimeError names the first error.")
              .c_str());
    m.def("search_path", search_path,
          {"path", "X", "y", arg("param_grid") = none(), arg("cv") = 3, arg("scorer") = none(),
           arg("mode") = "exhaustive", arg("groups") = none(), arg("num_option_per_pipeline") = 10,
           arg("random_state") = none(), arg("pipeline_type") = none(), arg("pipeline_init_param") = none(),
           arg("n_jobs") = 1, arg("pre_dispatch") = "2*n_jobs", arg("refit") = true},
          (std::string("Search one path: the unit of work a back end runs in one task.\n\n") + common +
           "\nReturns (best_estimator, best_score, best_score_std, number_of_candidates).")
              .c_str());
}
