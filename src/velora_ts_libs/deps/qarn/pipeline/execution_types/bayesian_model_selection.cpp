// The bayesian model-selection back end: on every path, optuna's tree-structured
// Parzen estimator over the path's parameter grid, one categorical choice per grid
// parameter; the objective is the candidate's mean cross-validated score.
#include "search_backend.h"

#include <algorithm>

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

/// One path's study: trials are asked and told until num_option_per_pipeline distinct
/// candidates are scored (or the grid is exhausted, or the budget is spent).
static void optimise(nb::object options, nb::object random_state, nb::object sizes, nb::object evaluate,
                     nb::object spent) {
    nb::object optuna = global("import_engine")("optuna", "optuna", "The bayesian search");
    long total = 1;
    for (nb::handle s : sizes) total = std::min<long>(total * nb::cast<long>(s), 1L << 40);
    long wanted = std::min<long>(total, std::max<long>(1, nb::cast<long>(options)));
    nb::object sampler = optuna.attr("samplers").attr("TPESampler")("seed"_a = random_state);
    nb::object study = optuna.attr("create_study")("direction"_a = "maximize", "sampler"_a = sampler);
    nb::list names;
    for (std::size_t k = 0; k < nb::len(sizes); ++k) names.append(nb::str(("p" + std::to_string(k)).c_str()));
    nb::object pruned = optuna.attr("trial").attr("TrialState").attr("PRUNED");
    nb::set distinct;
    // The sampler may propose a candidate again; a known one costs nothing but is not
    // counted, and the asking stops after four times as many trials as wanted.
    for (long asked = 0; (long)nb::len(distinct) < wanted && asked < 4 * wanted && !truthy(spent()); ++asked) {
        nb::object trial = study.attr("ask")();
        nb::list at;
        for (std::size_t k = 0; k < nb::len(sizes); ++k)
            at.append(trial.attr("suggest_categorical")(names[k], global("list")(global("range")(sizes[k]))));
        nb::list batch;
        batch.append(at);
        double score = nb::cast<double>(evaluate(batch)[0]);
        distinct.add(global("tuple")(at));
        if (score != score)
            study.attr("tell")(trial, "state"_a = pruned);  // a failed candidate informs as the worst
        else
            study.attr("tell")(trial, score);
    }
}

static nb::object bayesian_search(nb::object X, nb::object y, nb::object param_grid, nb::object paths, nb::object cv,
                                  nb::object scorer, nb::object pre_dispatch, nb::object n_jobs,
                                  nb::object num_option_per_pipeline, nb::object max_eval_time_minute,
                                  nb::object random_state, nb::object verbosity) {
    nb::object optuna = global("import_engine")("optuna", "optuna", "The bayesian search");
    // optuna reports every trial at INFO; the search keeps that for verbosity "high".
    nb::object logging_ = optuna.attr("logging");
    nb::object level = logging_.attr("get_verbosity")();
    if (!eq(verbosity, nb::str("high"))) logging_.attr("set_verbosity")(logging_.attr("WARNING"));
    nb::object result;
    try {
        result = global("select_paths")(X, y, paths, param_grid, cv, scorer, n_jobs, pre_dispatch, max_eval_time_minute,
                                        global("partial")(global("_optimise"), num_option_per_pipeline, random_state));
    } catch (...) {
        logging_.attr("set_verbosity")(level);
        throw;
    }
    logging_.attr("set_verbosity")(level);
    return result;
}

VELORA_MODULE(m) {
    m.import_from("functools", {"partial"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
                  {"import_engine", "select_paths", "put_result"});
    m.def("_optimise", optimise, {"options", "random_state", "sizes", "evaluate", "spent"});
    Params params = model_selection_params({arg("num_option_per_pipeline") = 10, arg("max_eval_time_minute") = -1});
    m.def("bayesian_search", bayesian_search, params,
          "Search every path with optuna's TPE sampler over its parameter grid.\n\n"
          "Each path's study scores up to num_option_per_pipeline distinct candidates (one categorical\n"
          "choice per grid parameter, the sampler seeded with random_state) by their mean score over\n"
          "the folds of cv with scorer, folds in joblib (n_jobs, pre_dispatch); an empty grid gives\n"
          "the path's cross-validated score. No trial starts once the path has spent\n"
          "max_eval_time_minute (-1: none). The best candidate is refitted on all data.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std).");
    def_async(m, "bayesian_search", params, "bayesian_search, then its four results put on result_queue as one item.",
              Delivery::PutResult);
}
