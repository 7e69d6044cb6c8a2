// The hyperband model-selection back end: on every path, scikit-learn's successive
// halving over the path's parameter grid (HalvingRandomSearchCV): many candidates
// on few samples, the best third kept on three times as many, until the last round
// runs on (nearly) all samples.
#include "search_backend.h"

#include <algorithm>
#include <limits>

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

/// A path whose grid holds one candidate is only cross-validated.
static void no_search(nb::object sizes, nb::object evaluate, nb::object spent) {
    (void)sizes, (void)evaluate, (void)spent;
}

// Handles the paths one after another. Each adds one entry to the three lists, either from plain
// cross-validation (one candidate) or from a halving search.
static nb::object hyperband_search(nb::object X, nb::object y, nb::object param_grid, nb::object paths, nb::object cv,
                                   nb::object scorer, nb::object pre_dispatch, nb::object n_jobs,
                                   nb::object num_option_per_pipeline, nb::object random_state, nb::object verbosity) {
    (void)verbosity;
    // scikit-learn refuses to import HalvingRandomSearchCV until this experimental switch has been
    // imported, so the order of these two lines matters.
    import_name("sklearn.experimental", "enable_halving_search_cv");
    nb::object Halving = import_name("sklearn.model_selection", "HalvingRandomSearchCV");
    nb::object indexed = global("indexable")(X, y);
    X = indexed[0];
    y = indexed[1];
    // The paths are walked more than once, which a generator would not survive.
    paths = global("list")(paths);
    // The grid is checked against all paths together here; below, each path is generated alone,
    // and a key meant for another path would look unknown.
    global("check_param_grid")(paths, param_grid);
    nb::list estimators, scores, stds;
    nb::object combinations = nb::int_(0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (nb::handle path : paths) {
        nb::list one;
        one.append(path);
        nb::object generated = global("gen_pipeline_and_grid")(one, param_grid);
        nb::object pipeline = generated[0][0], grid = generated[1][0];
        // Number of grid combinations, capped to avoid overflow. A grid without parameters gives
        // 1.
        long total = 1;
        for (nb::handle key : grid) total = std::min<long>(total * (long)nb::len(nb::object(grid[key])), 1L << 40);
        if (total <= 1) {
            // With a single candidate halving has nothing to drop. whole_search is false because
            // this is one path of a larger search, and -1 means no time budget.
            nb::object r = global("select_paths")(X, y, one, param_grid, cv, scorer, n_jobs, pre_dispatch, -1,
                                                  global("_no_search"), "whole_search"_a = false);
            estimators.append(r[0][0]);
            scores.append(r[1][0]);
            combinations = combinations + r[2];
            stds.append(r[3][0]);
            continue;
        }
        // Clamped between 2 and the grid size, which is at least 2 here: a grid of 6 with 10
        // wanted gives 6, a grid of 50 with 1 wanted gives 2.
        long candidates = std::min<long>(total, std::max<long>(2, nb::cast<long>(num_option_per_pipeline)));
        if (n_jobs.is_none() || eq(n_jobs, nb::int_(0))) n_jobs = nb::int_(1);
        // "exhaust" picks the first round's size so that the last round uses as many samples as
        // possible. With 10 candidates and 900 samples the rounds are 10 candidates on 100
        // samples, 4 on 300 and 2 on 900.
        nb::object search =
            Halving(pipeline, grid, "n_candidates"_a = candidates, "factor"_a = 3, "resource"_a = "n_samples",
                    "min_resources"_a = "exhaust", "cv"_a = cv, "scoring"_a = scorer, "refit"_a = true,
                    "error_score"_a = nan, "random_state"_a = random_state, "n_jobs"_a = n_jobs);
        // The pool configuration covers the fit alone and is left again whether or not the fit
        // raises.
        nb::object config = global("search_pool_config")(n_jobs);
        config.attr("__enter__")();
        try {
            search.attr("fit")(X, y);
        } catch (...) {
            config.attr("__exit__")(none(), none(), none());
            throw;
        }
        config.attr("__exit__")(none(), none(), none());
        nb::object best = search.attr("best_index_");
        nb::object score = nb::float_(search.attr("best_score_"));
        // NaN is the one value unequal to itself. Such a path returns an unfitted clone, so a
        // missing score does not come with a fitted estimator.
        if (nb::cast<double>(score) != nb::cast<double>(score)) {
            estimators.append(global("clone")(pipeline));
            scores.append(nan);
            stds.append(nan);
        } else {
            estimators.append(search.attr("best_estimator_"));
            scores.append(score);
            // cv_results_ has a row per candidate and round; best_index_ points to the row that
            // best_score_ came from.
            stds.append(nb::float_(search.attr("cv_results_")["std_test_score"][best]));
        }
        // n_candidates_ holds one count per round. The first is the number drawn; adding the later
        // rounds would count survivors again, 10 + 4 + 2 instead of 10.
        combinations = combinations + search.attr("n_candidates_")[0];
    }
    return nb::make_tuple(estimators, scores, combinations, stds);
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types", {"search_pool_config"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn.utils", {"indexable"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"gen_pipeline_and_grid", "check_param_grid"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task", {"select_paths", "put_result"});
    m.def("_no_search", no_search, {"sizes", "evaluate", "spent"});
    Params params = model_selection_params({arg("num_option_per_pipeline") = 10});
    m.def("hyperband_search", hyperband_search, params,
          "Search every path by successive halving over its parameter grid (scikit-learn's\n"
          "HalvingRandomSearchCV, factor 3, samples as the resource, the last round on as many\n"
          "samples as the rounds allow).\n\n"
          "num_option_per_pipeline candidates (at least 2, at most the grid) are drawn with\n"
          "random_state; folds of cv, scorer and n_jobs as the halving search takes them (it takes\n"
          "no pre_dispatch), failing fits NaN. A path whose grid holds one candidate gets its cross-validated score.\n"
          "The best candidate is refitted on all data.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std).");
    def_async(m, "hyperband_search", params, "hyperband_search, then its four results put on result_queue as one item.",
              Delivery::PutResult);
}
