// Identifiers, listings and conversions of the pipeline-path search: the kinds of
// stage graph, pipeline ids, path and result listings, the text of a pipeline,
// and the one convention by which every back end turns a path and a parameter
// grid into the pipeline it searches and that pipeline's grid.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

/// Step name of a path step or pipeline step: element 0 of the (name, estimator) pair.
nb::object step_name(nb::handle step) {
    return step[0];
}

/// The " -> " joined step names of a sequence of (name, estimator) steps.
nb::object joined_names(nb::handle steps) {
    nb::list names;
    for (nb::handle step : steps) names.append(nb::str(step_name(step)));
    return nb::str(" -> ").attr("join")(names);
}

/// The grid as a plain mapping: a QARNParamGrid gives its dictionary, None gives {}.
nb::object grid_mapping(nb::handle param_grid) {
    if (param_grid.is_none()) return nb::dict();
    if (nb::hasattr(param_grid, "get_param_grid")) return param_grid.attr("get_param_grid")();
    return nb::borrow(param_grid);
}

/// Groups a grid by the step it addresses: {"owner": {"param": values}}.
/// Flat keys "owner__param" and nested entries {"owner": {"param": values}} both count.
nb::dict grid_by_owner(nb::handle param_grid) {
    nb::object grid = grid_mapping(param_grid);
    nb::dict owners;
    nb::object mapping_type = global("Mapping");
    for (nb::handle item : grid.attr("items")()) {
        nb::object key = item[0], values = item[1];
        if (!is_str(key)) continue;
        nb::object parts = key.attr("split")("__", 1);
        if (nb::len(parts) == 2) {
            nb::object owner = parts[0];
            if (!owners.contains(owner)) owners[owner] = nb::dict();
            owners[owner][parts[1]] = values;
        } else if (is_instance(values, mapping_type)) {
            if (!owners.contains(key)) owners[key] = nb::dict();
            for (nb::handle inner : values.attr("items")()) owners[key][inner[0]] = inner[1];
        }
    }
    return owners;
}

/// The name under which a step takes `param`: the parameter itself, or
/// "estimator__<param>" when the step's estimator lacks it and wraps (in its parameter
/// `estimator`, as MultiOutputRegressor does) an estimator that has it. So a grid
/// written for a regressor also reaches it inside such a wrapper.
nb::object routed_param(nb::handle estimator, nb::object param) {
    if (!nb::hasattr(estimator, "get_params")) return param;
    nb::object params = estimator.attr("get_params")("deep"_a = true);
    if (contains(params, param) || !contains(params, nb::str("estimator"))) return param;
    nb::object inner = params["estimator"];
    if (!nb::hasattr(inner, "get_params") || !contains(inner.attr("get_params")("deep"_a = true), param)) return param;
    return nb::str("estimator__{}").attr("format")(param);
}

/// The grid entries that address one step, {param: values}: entries keyed by the
/// estimator's class name, then those keyed by the step name (which win for a parameter
/// both give), each under the name the step takes it by.
nb::dict step_grid(nb::handle name, nb::handle estimator, nb::dict owners) {
    nb::dict grid;
    for (nb::object owner : {nb::object(estimator.type().attr("__name__")), nb::borrow(name)}) {
        if (!owners.contains(owner)) continue;
        for (nb::handle entry : owners[owner].attr("items")())
            grid[routed_param(estimator, nb::borrow(entry[0]))] = entry[1];
    }
    return grid;
}

/// Parameter combinations of one step's grid: the product of the lengths of its
/// non-empty value lists (1 for no entry).
nb::object step_combinations(nb::handle step, nb::dict owners) {
    nb::object product = nb::int_(1);
    for (nb::handle values : step_grid(step_name(step), step[1], owners).values())
        if (nb::len(values) > 0) product = product * nb::int_(nb::len(values));
    return product;
}

}  // namespace

static nb::object create_pipeline_id() {
    return nb::str(global("uuid").attr("uuid4")());
}

static nb::object get_pipeline_str(nb::object estimator) {
    if (nb::hasattr(estimator, "steps")) return joined_names(estimator.attr("steps"));
    if (is_list(estimator) || is_tuple(estimator)) {
        // A path: a sequence of (name, estimator) pairs.
        bool pairs = nb::len(estimator) > 0;
        for (nb::handle step : estimator) pairs = pairs && (is_tuple(step) || is_list(step)) && nb::len(step) == 2;
        if (pairs) return joined_names(estimator);
    }
    if (estimator.is_none()) return nb::str("None");
    return estimator.type().attr("__name__");
}

static void print_paths(nb::object paths) {
    Py_ssize_t index = 0;
    for (nb::handle path : paths) {
        py_print(nb::str("path {}: {}").attr("format")(index, joined_names(path)));
        ++index;
    }
}

static nb::object verbosity_to_verbose_mapping(nb::object verbosity) {
    if (eq(verbosity, nb::str("high"))) return nb::int_(2);
    if (eq(verbosity, nb::str("medium"))) return nb::int_(1);
    return nb::int_(0);
}

static void print_estimators_and_scores(nb::object best_estimators, nb::object best_scores) {
    nb::object scores = global("list")(best_scores);
    Py_ssize_t index = 0;
    for (nb::handle estimator : best_estimators) {
        nb::object score = index < (Py_ssize_t)nb::len(scores) ? scores[index] : nb::none();
        py_print(nb::str("path {}: {} score={}").attr("format")(index, global("get_pipeline_str")(estimator), score));
        ++index;
    }
}

static nb::object gen_pipeline_and_grid(nb::object paths, nb::object param_grid, nb::object pipeline_type,
                                        nb::object pipeline_init_param) {
    if (pipeline_type.is_none()) pipeline_type = global("Pipeline");
    nb::dict init_kwargs;
    if (!pipeline_init_param.is_none()) init_kwargs = nb::borrow<nb::dict>(global("dict")(pipeline_init_param));
    nb::dict owners = grid_by_owner(param_grid);
    nb::object clone = global("clone");
    nb::list pipelines, grids;
    for (nb::handle path : paths) {
        nb::list steps;
        nb::dict grid;
        for (nb::handle step : path) {
            nb::object name = step_name(step), estimator = step[1];
            // Every back end works on its own copies: the graph's objects stay unfitted.
            steps.append(nb::make_tuple(name, clone(estimator, "safe"_a = false)));
            for (auto [param, values] : step_grid(name, estimator, owners))
                grid[nb::str("{}__{}").attr("format")(name, param)] = values;
        }
        pipelines.append(pipeline_type(steps, **init_kwargs));
        grids.append(grid);
    }
    return nb::make_tuple(pipelines, grids);
}

static void check_param_grid(nb::object paths, nb::object param_grid) {
    // A holder of predefined grids names many estimators a search may not use: only a
    // mapping the caller wrote for this search is held to its steps.
    if (!is_instance(param_grid, global("Mapping"))) return;
    nb::object known = global("set")(), names = global("set")();
    for (nb::handle path : paths)
        for (nb::handle step : path) {
            known.attr("add")(step_name(step));
            names.attr("add")(nb::str(step_name(step)));
            known.attr("add")(nb::object(step[1]).type().attr("__name__"));
        }
    nb::object mapping_type = global("Mapping");
    for (nb::handle item : param_grid.attr("items")()) {
        nb::object key = item[0];
        nb::object owner = key;
        if (is_str(key)) {
            nb::object parts = key.attr("split")("__", 1);
            if (nb::len(parts) == 2) owner = parts[0];
            else if (!is_instance(item[1], mapping_type)) owner = none();  // "C": no step named at all
        }
        if (!owner.is_none() && contains(known, owner)) continue;
        raise(PyExc_ValueError,
              "param_grid key " + repr_string(key) + " names no step of the search: a key reads "
              "\"<step name or class name>__<parameter>\" (or maps a step name to {parameter: values}); the steps "
              "are " + nb::cast<std::string>(nb::str(", ").attr("join")(global("sorted")(names))));
    }
}

static nb::object count_grid_points(nb::object branches, nb::object param_grid) {
    // The paths of a branch take one candidate per stage, and a path's grid is the union of
    // its steps' grids: summed over the paths, the count is the product over the stages of
    // the candidates' counts summed over the stage. No path is built.
    nb::dict owners = grid_by_owner(param_grid);
    nb::object total = nb::int_(0);
    for (nb::handle branch : branches) {
        nb::object product = nb::int_(nb::len(branch) > 0 ? 1 : 0);
        for (nb::handle stage : branch) {
            nb::object stage_sum = nb::int_(0);
            for (nb::handle candidate : stage) {
                nb::object count = nb::int_(1);
                if (is_list(candidate)) {
                    for (nb::handle step : candidate) count = count * step_combinations(step, owners);
                } else {
                    count = step_combinations(candidate, owners);
                }
                stage_sum = stage_sum + count;
            }
            product = product * stage_sum;
        }
        total = total + product;
    }
    return total;
}

static nb::object check_custom_stage_random_state(nb::object stages) {
    // Seedable candidates left without a seed make the search unrepeatable.
    nb::list unseeded;
    std::function<void(nb::handle)> visit = [&](nb::handle candidate) {
        if (is_list(candidate)) {
            bool pair = nb::len(candidate) == 2 && is_str(candidate[0]);
            if (!pair) {
                for (nb::handle inner : candidate) visit(inner);
                return;
            }
        }
        nb::object name, estimator;
        if ((is_tuple(candidate) || is_list(candidate)) && nb::len(candidate) == 2) {
            name = candidate[0];
            estimator = candidate[1];
        } else {
            estimator = nb::borrow(candidate);
            name = estimator.type().attr("__name__");
        }
        if (!nb::hasattr(estimator, "get_params")) return;
        nb::object params = estimator.attr("get_params")("deep"_a = false);
        if (contains(params, nb::str("random_state")) && params["random_state"].is_none())
            unseeded.append(nb::str(name));
    };
    if (!stages.is_none())
        for (nb::handle stage : stages)
            for (nb::handle candidate : stage) visit(candidate);
    if (nb::len(unseeded) > 0)
        warn("random_state is not set for the candidate steps " +
                 nb::cast<std::string>(nb::str(", ").attr("join")(unseeded)) +
                 "; results of the search may not be repeatable",
             PyExc_UserWarning);
    return unseeded;
}

VELORA_MODULE(m) {
    m.import("uuid");
    m.import("logging");
    m.import_from("enum", {"Enum"});
    m.import_from("collections.abc", {"Mapping"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));

    nb::list members;
    members.append(nb::make_tuple("Default", 1));
    members.append(nb::make_tuple("Functional", 2));
    m.set("GraphType", global("Enum")("GraphType", members, "module"_a = m.name(), "qualname"_a = "GraphType"));
    global("GraphType").attr("__doc__") = nb::str(
        "Kinds of stage graph: Default (1) searches every path for the best estimator; Functional (2)\n"
        "fits every path as a transformation and reports no score.");

    m.def("create_pipeline_id", create_pipeline_id, {}, "A new identifier of a pipeline (a random UUID text).");
    m.def("print_paths", print_paths, {"paths"}, "Print one line per path: its number and its step names.");
    m.def("verbosity_to_verbose_mapping", verbosity_to_verbose_mapping, {"verbosity"},
          "The verbose level of a verbosity word: \"low\" 0, \"medium\" 1, \"high\" 2 (anything else 0).");
    m.def("print_estimators_and_scores", print_estimators_and_scores, {"best_estimators", "best_scores"},
          "Print one line per path: its number, its pipeline and its score.");
    m.def("get_pipeline_str", get_pipeline_str, {"estimator"},
          "The step names of a pipeline or path joined by \" -> \"; the class name of another estimator.");
    m.def("gen_pipeline_and_grid", gen_pipeline_and_grid,
          {"paths", "param_grid", arg("pipeline_type") = none(), arg("pipeline_init_param") = none()},
          "The pipeline and the parameter grid of every path.\n\n"
          "Each path (a list of (step name, estimator) steps) becomes\n"
          "pipeline_type([(name, clone(estimator)), ...], **pipeline_init_param) (a Pipeline by default),\n"
          "so the path's own estimators are never fitted. Its grid takes the entries of param_grid (a\n"
          "QARNParamGrid, a dict or None) that address one of its steps, by the step name or by the\n"
          "estimator's class name (the step name wins for a parameter both give): flat keys\n"
          "\"<owner>__<param>\" or nested {\"<owner>\": {\"<param>\": values}}. Grid keys read\n"
          "\"<step name>__<param>\"; a parameter the step's estimator lacks but the estimator it wraps has\n"
          "(a MultiOutputRegressor around a LinearSVR, for \"LinearSVR__C\") reads\n"
          "\"<step name>__estimator__<param>\".\n\n"
          "Returns (pipelines, grids), one entry per path.");
    m.def("check_param_grid", check_param_grid, {"paths", "param_grid"},
          "ValueError naming the first key of a param_grid mapping that addresses no step of the paths\n"
          "(by step name or estimator class name). A QARNParamGrid holder, whose predefined grids cover\n"
          "many estimators, and None are not checked.");
    m.def("count_grid_points", count_grid_points, {"branches", "param_grid"},
          "The number of parameter combinations over every path of the branches (each a list of\n"
          "stages of candidates, as the stage graph holds them), as the grids of gen_pipeline_and_grid\n"
          "give them (a value list counts by its length, an empty one as 1), counted without building\n"
          "the paths.");
    m.def("check_custom_stage_random_state", check_custom_stage_random_state, {"stages"},
          "Warn about candidate steps whose random_state is None; returns their step names.");
}
