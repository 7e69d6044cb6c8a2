// The evolutionary model-selection back end: on every path, a genetic algorithm
// (deap) over the path's parameter grid. An individual holds one index per grid
// parameter; its fitness is the candidate's mean cross-validated score.
#include "search_backend.h"

#include <algorithm>
#include <limits>

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

namespace {

// kPopulation is also the limit up to which evolve scores a whole grid without evolving. With
// these values a path scores at most 10 + 5 * 10 = 60 candidates, fewer when genomes repeat or the
// budget runs out.
const long kPopulation = 10, kGenerations = 5, kTournament = 3;
const double kCrossover = 0.5, kMutation = 0.2;

/// The deap classes of this search, created in deap's creator once per process.
nb::object individual_class(nb::object deap_base, nb::object creator) {
    // The creator keeps classes as module attributes, so the check lets later paths and searches
    // reuse them; creating a name again would replace the class with a warning. The single weight
    // 1.0 means one objective, maximised.
    if (!nb::hasattr(creator, "VeloraFitnessMax"))
        creator.attr("create")("VeloraFitnessMax", deap_base.attr("Fitness"), "weights"_a = nb::make_tuple(1.0));
    // This must follow the fitness class, which it takes by name. An individual is a list of grid
    // indices with its own fitness, invalid until values are assigned.
    if (!nb::hasattr(creator, "VeloraIndividual"))
        creator.attr("create")("VeloraIndividual", global("list"), "fitness"_a = creator.attr("VeloraFitnessMax"));
    return creator.attr("VeloraIndividual");
}

}  // namespace

/// One path's evolution; the grid positions reach evaluate in batches (one per generation).
static void evolve(nb::object sizes, nb::object evaluate, nb::object spent) {
    // Called before the plain imports below so that a missing deap gives the error naming the
    // extra to install.
    nb::object deap = global("import_engine")("deap", "deap", "The evolutionary search");
    (void)deap;
    nb::object base = nb::module_::import_("deap.base"), creator = nb::module_::import_("deap.creator");
    nb::object tools = nb::module_::import_("deap.tools"), algorithms = nb::module_::import_("deap.algorithms");
    nb::object Individual = individual_class(base, creator);
    std::size_t genes = nb::len(sizes);
    long total = 1;
    // The cap keeps the product of many sizes from overflowing; only the comparison with
    // kPopulation uses it. Sizes 3 and 3 give 9, searched whole; 4 and 3 give 12, evolved.
    for (nb::handle s : sizes) total = std::min<long>(total * nb::cast<long>(s), 1L << 40);
    nb::object random = nb::module_::import_("random");
    if (total <= kPopulation) {
        // A grid no larger than a population is searched whole.
        nb::list all = nb::borrow<nb::list>(global("list")(global("product")(*global("map")(global("range"), sizes))));
        // Nothing is returned from here or from the evolution: evaluate records what it scores,
        // and select_paths picks the best from that record.
        evaluate(all);
        return;
    }
    // mutUniformInt includes its upper bound, so a parameter of 4 values gets 3. The randrange
    // below excludes its bound and takes the size itself.
    nb::list ups;
    for (nb::handle s : sizes) ups.append(nb::int_(nb::cast<long>(s) - 1));
    nb::object toolbox = base.attr("Toolbox")();
    toolbox.attr("register")("mate", tools.attr("cxUniform"), "indpb"_a = 0.5);
    // One gene is redrawn per mutated individual on average: 4 genes give each a chance of 0.25.
    // genes cannot be 0 here, since an empty grid has a total of 1 and has already returned.
    toolbox.attr("register")("mutate", tools.attr("mutUniformInt"), "low"_a = 0, "up"_a = ups,
                             "indpb"_a = 1.0 / (double)genes);
    toolbox.attr("register")("select", tools.attr("selTournament"), "tournsize"_a = kTournament);

    // Scores the individuals whose fitness is invalid: new ones, and children that varAnd changed.
    // Unchanged copies keep their score. They go out as one batch, so their folds can run in
    // parallel, and the scores come back in the same order.
    auto assess = [&](nb::list population) {
        nb::list pending;
        for (nb::handle ind : population)
            if (!truthy(ind.attr("fitness").attr("valid"))) pending.append(ind);
        if (nb::len(pending) == 0) return;
        nb::list scores = nb::list(nb::object(evaluate(pending)));
        for (std::size_t i = 0; i < nb::len(pending); ++i) {
            double s = nb::cast<double>(scores[i]);
            // A candidate that failed is the least fit, never chosen over one that scored.
            if (s != s) s = -std::numeric_limits<double>::infinity();
            // Assigning a tuple, one entry per weight, is what makes the fitness valid.
            pending[i].attr("fitness").attr("values") = nb::make_tuple(s);
        }
    };

    nb::list population;
    for (long i = 0; i < kPopulation; ++i) {
        nb::list genome;
        for (nb::handle s : sizes) genome.append(random.attr("randrange")(s));
        population.append(Individual(genome));
    }
    // Selection and the hall of fame compare fitness values, so the first population is scored
    // before either is used, whatever the budget.
    assess(population);
    nb::object hall = tools.attr("HallOfFame")(1);
    hall.attr("update")(population);
    for (long g = 0; g < kGenerations && !truthy(spent()); ++g) {
        // Selection may return the same individual several times; varAnd clones what it gets
        // before changing it, so the parents stay intact.
        nb::list offspring = nb::list(nb::object(algorithms.attr("varAnd")(
            toolbox.attr("select")(population, nb::len(population)), toolbox, kCrossover, kMutation)));
        assess(offspring);
        // Elitism: the best individual so far stays in the population.
        offspring[0] = toolbox.attr("clone")(hall[0]);
        hall.attr("update")(offspring);
        population = offspring;
    }
}

static nb::object evolutionary_search(nb::object X, nb::object y, nb::object param_grid, nb::object paths,
                                      nb::object cv, nb::object scorer, nb::object pre_dispatch, nb::object n_jobs,
                                      nb::object max_eval_time_minute, nb::object random_state, nb::object verbosity) {
    (void)verbosity;
    global("import_engine")("deap", "deap", "The evolutionary search");
    // deap draws from the random module: seeded for the search, the caller's state restored.
    nb::object random = nb::module_::import_("random");
    nb::object state = random.attr("getstate")();
    // The state is saved before seeding. The stream then runs on from path to path, so the draws
    // of a later path depend on the paths before it.
    if (!random_state.is_none()) random.attr("seed")(random_state);
    nb::object result;
    try {
        result = global("select_paths")(X, y, paths, param_grid, cv, scorer, n_jobs, pre_dispatch, max_eval_time_minute,
                                        global("_evolve"));
    } catch (...) {
        // Restored on failure too, before the exception goes on to the caller.
        random.attr("setstate")(state);
        throw;
    }
    random.attr("setstate")(state);
    return result;
}

VELORA_MODULE(m) {
    m.import_from("itertools", {"product"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
                  {"import_engine", "select_paths", "put_result"});
    m.def("_evolve", evolve, {"sizes", "evaluate", "spent"});
    Params params = model_selection_params({arg("max_eval_time_minute") = -1});
    m.def("evolutionary_search", evolutionary_search, params,
          "Search every path with a genetic algorithm over its parameter grid (deap).\n\n"
          "A population of 10 candidates (one index per grid parameter) evolves for 5 generations:\n"
          "tournament selection (3), uniform crossover (probability 0.5), uniform integer mutation\n"
          "(probability 0.2), the best candidate kept; a grid of at most 10 candidates is searched\n"
          "whole and an empty grid gives the path's cross-validated score. Fitness is the mean score\n"
          "over the folds of cv with scorer, each candidate scored once, folds in joblib (n_jobs,\n"
          "pre_dispatch); random_state seeds the draws. No generation starts once the path has spent\n"
          "max_eval_time_minute (-1: none). The best candidate is refitted on all data.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std).");
    def_async(m, "evolutionary_search", params,
              "evolutionary_search, then its four results put on result_queue as one item.", Delivery::PutResult);
}
