// The RBF model-selection back end: on every path, rbfopt's radial-basis-function
// surrogate optimisation over the path's parameter grid, one integer variable (the
// index of the value) per grid parameter with more than one value. rbfopt solves its
// auxiliary problems with the solvers bonmin and ipopt, which it runs as programs.
#include "search_backend.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

/// rbfopt and its solvers: (module, bonmin path, ipopt path), or ImportError naming
/// what is missing.
static nb::object rbfopt_engine() {
    nb::object rbfopt;
    // The import runs when the search is called, so this module itself loads on a machine without
    // rbfopt.
    try {
        rbfopt = nb::module_::import_("rbfopt");
    } catch (nb::python_error& e) {
        // Only an ImportError is reworded; another exception raised while rbfopt loads passes
        // through unchanged.
        if (!e.matches(PyExc_ImportError)) throw;
        nb::object error = global("ImportError")(
            "The rbfopt search needs rbfopt, which cannot be imported: pip install rbfopt (it also needs the "
            "solvers bonmin and ipopt on PATH)",
            "name"_a = "rbfopt");
        // Setting the cause by hand keeps the original import failure in the traceback, as
        // Python's "raise ... from" does.
        nb::setattr(error, "__cause__", e.value());
        raise(nb::handle(PyExc_ImportError), error);
    }
    nb::object which = import_name("shutil", "which");
    nb::object bonmin = which("bonmin"), ipopt = which("ipopt");
    if (bonmin.is_none() || ipopt.is_none()) {
        // With both programs absent the text is "bonmin and ipopt", otherwise the one that is
        // absent; it also becomes the error's name attribute.
        std::string missing = bonmin.is_none() ? (ipopt.is_none() ? "bonmin and ipopt" : "bonmin") : "ipopt";
        nb::object error = global("ImportError")(
            nb::str(("The rbfopt search needs the solvers bonmin and ipopt, programs that rbfopt runs; not found "
                     "on PATH: " +
                     missing)
                        .c_str()),
            "name"_a = missing.c_str());
        raise(nb::handle(PyExc_ImportError), error);
    }
    // optimise reads this tuple by position, so the order has to stay module, bonmin, ipopt.
    return nb::make_tuple(rbfopt, bonmin, ipopt);
}

/// One path's optimisation: rbfopt minimises the negated mean score over the free
/// grid positions; a candidate that failed counts as one worse than the worst seen.
static void optimise(nb::object engine, nb::object options, nb::object random_state, nb::object sizes,
                     nb::object evaluate, nb::object spent) {
    (void)spent;
    nb::object rbfopt = engine[0];
    // Maps rbfopt's variables back to grid parameters: sizes [3, 1, 4] give free = [0, 2], so
    // rbfopt's second variable is grid parameter 2.
    std::vector<std::size_t> free;
    long total = 1;
    for (std::size_t k = 0; k < nb::len(sizes); ++k) {
        long s = nb::cast<long>(sizes[k]);
        // The product is capped after each factor to keep it from growing without limit on large
        // grids; it serves only as a ceiling for the evaluation count.
        total = std::min<long>(total * s, 1L << 40);
        if (s > 1) free.push_back(k);
    }
    if (free.empty()) return;
    // At least one evaluation is asked for and no more than the grid has candidates: with 12
    // candidates, options 10 gives 10, 50 gives 12 and 0 gives 1.
    long evaluations = std::min<long>(total, std::max<long>(1, nb::cast<long>(options)));
    nb::object np = nb::module_::import_("numpy");
    nb::list lower, upper, types;
    // Bounds are inclusive indexes, so a parameter with 4 values ranges from 0 to 3.
    for (std::size_t k : free) {
        lower.append(0);
        upper.append(nb::cast<long>(sizes[k]) - 1);
        types.append("I");
    }
    std::size_t n_params = nb::len(sizes);
    // Shared through a pointer because the objective captures by copy, yet has to remember the
    // worst value between calls. NaN means that no candidate has scored so far.
    auto worst = std::make_shared<double>(std::numeric_limits<double>::quiet_NaN());
    nb::object objective = nb::cpp_function([=](nb::object x) {
        nb::list at;
        // Parameters with a single value are not rbfopt variables and stay at index 0.
        for (std::size_t k = 0; k < n_params; ++k) at.append(0);
        // rbfopt hands over floats; rounding to the nearest integer turns 1.9999999 into 2, where
        // a plain cast would give 1.
        for (std::size_t i = 0; i < free.size(); ++i)
            at[free[i]] = nb::int_((long)std::lround(nb::cast<double>(nb::float_(x[i]))));
        nb::list batch;
        batch.append(at);
        double score = nb::cast<double>(evaluate(batch)[0]);
        // A worst value of 2 makes a failure count 2 + 2 + 1 = 5, and -0.8 makes it 1. The penalty
        // is not stored in worst, so repeated failures do not raise it further.
        if (std::isnan(score)) return std::isnan(*worst) ? 0.0 : *worst + std::fabs(*worst) + 1.0;
        double value = -score;
        if (std::isnan(*worst) || value > *worst) *worst = value;
        return value;
    });
    nb::object box = rbfopt.attr("RbfoptUserBlackBox")(free.size(), np.attr("array")(lower, "dtype"_a = "float"),
                                                       np.attr("array")(upper, "dtype"_a = "float"),
                                                       np.attr("array")(types), objective);
    nb::dict settings;
    settings["max_evaluations"] = evaluations;
    settings["minlp_solver_path"] = engine[1];
    settings["nlp_solver_path"] = engine[2];
    // Without a random_state the key is left out and rbfopt's own default seed applies.
    if (!random_state.is_none()) settings["rand_seed"] = random_state;
    nb::object algorithm = rbfopt.attr("RbfoptAlgorithm")(rbfopt.attr("RbfoptSettings")(**settings), box);
    nb::object sink = import_name("io", "StringIO")();
    algorithm.attr("set_output_stream")(sink);  // rbfopt reports every iteration
    // The return value is not used: candidates and their scores reach the caller only through the
    // evaluate calls made by the objective.
    algorithm.attr("optimize")();
}

static nb::object rbfopt_search(nb::object X, nb::object y, nb::object param_grid, nb::object paths, nb::object cv,
                                nb::object scorer, nb::object pre_dispatch, nb::object n_jobs,
                                nb::object num_option_per_pipeline, nb::object random_state, nb::object verbosity) {
    (void)verbosity;
    // Resolved before the paths are handed on, so a missing solver is reported before any
    // cross-validation starts.
    nb::object engine = global("rbfopt_engine")();
    // The partial fixes the first three arguments of _optimise and leaves sizes, evaluate and
    // spent to be supplied per call. Note that n_jobs comes before pre_dispatch here, the reverse
    // of this function's own order.
    return global("select_paths")(
        X, y, paths, param_grid, cv, scorer, n_jobs, pre_dispatch, -1,
        global("partial")(global("_optimise"), engine, num_option_per_pipeline, random_state));
}

VELORA_MODULE(m) {
    m.import_from("functools", {"partial"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task", {"select_paths", "put_result"});
    m.def("rbfopt_engine", rbfopt_engine, {},
          "(rbfopt, bonmin path, ipopt path); ImportError naming rbfopt or the solver not found.");
    m.def("_optimise", optimise, {"engine", "options", "random_state", "sizes", "evaluate", "spent"});
    // The budget parameter lands between n_jobs and random_state, which has to match the argument
    // order of the C++ function. The same table serves the asynchronous twin, which appends
    // result_queue.
    Params params = model_selection_params({arg("num_option_per_pipeline") = 10});
    m.def("rbfopt_search", rbfopt_search, params,
          "Search every path with rbfopt over its parameter grid.\n\n"
          "Needs rbfopt and the solvers bonmin and ipopt on PATH (ImportError naming what is missing).\n"
          "Each path is optimised over the indexes of its grid values with at most\n"
          "num_option_per_pipeline evaluations (rbfopt seeded with random_state); an evaluation is the\n"
          "candidate's mean score over the folds of cv with scorer, folds in joblib (n_jobs,\n"
          "pre_dispatch). An empty grid gives the path's cross-validated score. The best candidate is\n"
          "refitted on all data.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std).");
    def_async(m, "rbfopt_search", params, "rbfopt_search, then its four results put on result_queue as one item.",
              Delivery::PutResult);
}
