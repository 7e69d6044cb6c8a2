// The stage graph of the pipeline-path search. A stage list (stages in order,
// each a list of candidate steps) is a branch from the start node to the end
// node; its paths take one candidate of every stage, in stage order. Further
// branches added with add_stages run in parallel to the ones already there, and
// their paths follow the earlier ones.
//
// Candidates: a (step name, estimator) pair; a bare estimator, named after its
// class (lower case, numbered when the name repeats within the branch); or a
// list of such steps, which contributes all of them, in order, to a path.
#include "support/velora.h"

#include <map>
#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

bool is_pair(nb::handle candidate) {
    if (!(is_tuple(candidate) || is_list(candidate)) || nb::len(candidate) != 2) return false;
    return is_str(candidate[0]);
}

/// Names given to bare estimators of one branch: the lower-case class name, with
/// "-2", "-3", ... for the second and later estimators of the same name.
struct Namer {
    std::map<std::string, int> seen;
    nb::object name_of(nb::handle estimator) {
        std::string base = nb::cast<std::string>(estimator.type().attr("__name__").attr("lower")());
        int n = ++seen[base];
        return nb::str(n == 1 ? base.c_str() : (base + "-" + std::to_string(n)).c_str());
    }
};

/// Whether a step can stand in a path: an object of the estimator protocol (it has fit
/// or get_params), or a model builder as the failure-pattern search takes them, which
/// searches on its own: automate(X, y) (an automatic builder) or execute(X, y) (a nested
/// path search).
bool is_estimator(nb::handle step) {
    return nb::hasattr(step, "fit") || nb::hasattr(step, "get_params") || nb::hasattr(step, "automate") ||
           nb::hasattr(step, "execute");
}

[[noreturn]] void not_a_step(nb::handle what) {
    raise(PyExc_TypeError,
          "a candidate step is an estimator (an object with fit) or a model builder (with automate or "
          "execute), a (step name, step) pair or a list of steps, not " +
              nb::cast<std::string>(nb::repr(what)));
}

/// A candidate as a (name, estimator) tuple, or a list of such tuples.
nb::object normalise_candidate(nb::handle candidate, Namer& namer) {
    if (is_pair(candidate)) {
        // scikit-learn's Pipeline takes None and "passthrough" for a step that does nothing.
        nb::object step = candidate[1];
        bool passthrough = step.is_none() || (is_str(step) && eq(step, nb::str("passthrough")));
        if (!passthrough && !is_estimator(step)) not_a_step(candidate);
        return nb::make_tuple(candidate[0], step);
    }
    if (is_list(candidate)) {
        nb::list steps;
        for (nb::handle inner : candidate) {
            if (is_list(inner) && !is_pair(inner))
                raise(PyExc_TypeError, "a list candidate holds steps, not further lists");
            steps.append(normalise_candidate(inner, namer));
        }
        return steps;
    }
    if (!is_estimator(candidate)) not_a_step(candidate);
    return nb::make_tuple(namer.name_of(candidate), candidate);
}

nb::list normalise_stages(nb::handle stages) {
    if (is_str(stages) || stages.is_none())
        raise(PyExc_TypeError, "stages must be a list of stages, each a list of candidate steps");
    Namer namer;
    nb::list out;
    for (nb::handle stage : stages) {
        if (is_str(stage) || !nb::hasattr(stage, "__iter__"))
            raise(PyExc_TypeError,
                  "every stage must be a list of candidate steps, not " + nb::cast<std::string>(nb::repr(stage)));
        nb::list candidates;
        for (nb::handle candidate : stage) candidates.append(normalise_candidate(candidate, namer));
        out.append(candidates);
    }
    return out;
}

/// The number of paths of one branch: the product of its stage sizes (0 without stages).
nb::object count_paths(nb::handle branch) {
    nb::object count = nb::int_(nb::len(branch) > 0 ? 1 : 0);
    for (nb::handle stage : branch) count = count * nb::int_(nb::len(stage));
    return count;
}

nb::object count_all_paths(nb::handle branches) {
    nb::object count = nb::int_(0);
    for (nb::handle branch : branches) count = count + count_paths(branch);
    return count;
}

/// Appends the paths of one branch: every combination of one candidate per stage,
/// the first stage varying slowest; a list candidate contributes all its steps.
void add_paths(nb::handle branch, nb::list paths) {
    std::size_t n = nb::len(branch);
    if (n == 0) return;
    std::vector<std::size_t> sizes(n), at(n, 0);
    for (std::size_t s = 0; s < n; ++s) {
        sizes[s] = nb::len(nb::object(branch[s]));
        if (sizes[s] == 0) return;
    }
    while (true) {
        nb::list path;
        for (std::size_t s = 0; s < n; ++s) {
            nb::object candidate = branch[s][at[s]];
            if (is_list(candidate)) {
                for (nb::handle step : candidate) path.append(step);
            } else {
                path.append(candidate);
            }
        }
        paths.append(path);
        std::size_t s = n;
        while (s > 0) {
            --s;
            if (++at[s] < sizes[s]) break;
            at[s] = 0;
            if (s == 0) return;
        }
    }
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string label_of(nb::handle candidate) {
    if (is_list(candidate)) {
        std::string label;
        for (nb::handle step : candidate)
            label += (label.empty() ? "" : " -> ") + nb::cast<std::string>(nb::str(step[0]));
        return label;
    }
    return nb::cast<std::string>(nb::str(candidate[0]));
}

}  // namespace

// The paths are built when they are first read, not when the stages are set: a graph
// far too large to search can still be counted and summarised.

static void graph_init(nb::object self, nb::object graphtype) {
    nb::setattr(self, "graphtype", graphtype);
    nb::setattr(self, "_branches", nb::list());
    nb::setattr(self, "_paths", nb::list());
}

static void graph_set_stages(nb::object self, nb::object stages) {
    nb::list branches;
    branches.append(normalise_stages(stages));
    nb::setattr(self, "_branches", branches);
    nb::setattr(self, "_paths", none());
}

static void graph_add_stages(nb::object self, nb::object stages) {
    nb::list branch = normalise_stages(stages);
    nb::list branches = nb::borrow<nb::list>(global("list")(self.attr("_branches")));
    branches.append(branch);
    nb::setattr(self, "_branches", branches);
    nb::setattr(self, "_paths", none());
}

static nb::object graph_count_paths(nb::object self) {
    return count_all_paths(self.attr("_branches"));
}

static nb::object graph_stages(nb::object self) {
    nb::list branches = nb::borrow<nb::list>(self.attr("_branches"));
    if (nb::len(branches) == 1) return branches[0];
    nb::list all;
    for (nb::handle branch : branches)
        for (nb::handle stage : branch) all.append(stage);
    return all;
}

static nb::object graph_paths(nb::object self) {
    nb::object cached = nb::getattr(self, "_paths", none());
    if (!cached.is_none()) return cached;
    nb::object branches = self.attr("_branches");
    nb::object count = count_all_paths(branches);
    nb::object limit = self.attr("max_paths");
    if (!limit.is_none() && lt(limit, count))
        raise(PyExc_ValueError, "the stages make " + nb::cast<std::string>(nb::str(count)) +
                                    " paths, more than QARNGraph.max_paths (" + nb::cast<std::string>(nb::str(limit)) +
                                    ") a search can hold: give fewer stages or candidates (summary() counts them), "
                                    "or raise max_paths");
    nb::list paths;
    for (nb::handle branch : branches) add_paths(branch, paths);
    nb::setattr(self, "_paths", paths);
    return paths;
}

static nb::object graph_to_dot(nb::object self) {
    std::string dot = "digraph QARNGraph {\n  rankdir=LR;\n";
    std::string start = nb::cast<std::string>(nb::str(global("SOURCE_NODE_LABEL")));
    dot += "  " + quoted(start) + " [shape=box];\n  \"End\" [shape=box];\n";
    std::size_t b = 0;
    for (nb::handle branch : self.attr("_branches")) {
        std::vector<std::string> previous{quoted(start)};
        std::size_t s = 0;
        for (nb::handle stage : branch) {
            std::vector<std::string> current;
            std::size_t c = 0;
            for (nb::handle candidate : stage) {
                std::string id = quoted("b" + std::to_string(b) + "s" + std::to_string(s) + "c" + std::to_string(c));
                dot += "  " + id + " [label=" + quoted(label_of(candidate)) + "];\n";
                for (const std::string& p : previous) dot += "  " + p + " -> " + id + ";\n";
                current.push_back(id);
                ++c;
            }
            previous = current;
            ++s;
        }
        if (s > 0)
            for (const std::string& p : previous) dot += "  " + p + " -> \"End\";\n";
        ++b;
    }
    dot += "}\n";
    return nb::str(dot.c_str(), dot.size());
}

static nb::object graph_asimage(nb::object self) {
    nb::object dot = self.attr("_to_dot")();
    try {
        return import_name("graphviz", "Source")(dot);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return dot;
}

static nb::object graph_repr(nb::object self) {
    return nb::str("QARNGraph(graphtype={}, branches={}, paths={})")
        .attr("format")(nb::repr(self.attr("graphtype")), nb::len(nb::object(self.attr("_branches"))),
                        graph_count_paths(self));
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"GraphType"});
    m.set("SOURCE_NODE_LABEL", nb::str("Start"));

    Class(m, "QARNGraph", {},
          "Stage graph of the pipeline-path search.\n\n"
          "Holds stages of candidate steps and expands them into paths, one candidate per stage in\n"
          "stage order. Candidates are (step name, estimator) pairs, bare estimators (named after\n"
          "their class) or lists of steps; anything else (a number, a string, None) is refused with a\n"
          "TypeError. A step is an estimator (fit or get_params) or a model builder that searches on\n"
          "its own (automate or execute, as the failure-pattern search takes them). add_stages adds a further branch from start to end in\n"
          "parallel to the ones already there; its paths follow the earlier ones.\n\n"
          "Parameters\n----------\n"
          "graphtype : int, default=GraphType.Default.value\n"
          "    Kind of graph: 1 searches every path, 2 (functional) fits every path as a transformation.")
        .def("__init__", graph_init, {"self", arg("graphtype") = global("GraphType").attr("Default").attr("value")})
        .def("set_stages", graph_set_stages, {"self", "stages"},
             "Replace the graph by one branch of these stages (a list of lists of candidates).")
        .def("add_stages", graph_add_stages, {"self", "stages"},
             "Add a set of graph nodes given as a list of lists: another branch from start to end,\n"
             "the nodes already in the graph staying; its paths come after the existing ones.")
        .def_property("stages", graph_stages,
                      "The stages, each a list of (name, estimator) candidates (or lists of steps); with\n"
                      "several branches, the stages of every branch in order.")
        .attr("max_paths", nb::int_(2000000))
        .def_property("paths", graph_paths,
                      "Every path, a list of (name, estimator) steps in stage order; the same list on\n"
                      "every read until the stages change. The paths are built on the first read; stages\n"
                      "that make more than max_paths paths (class attribute, 2,000,000; None: no limit) are\n"
                      "refused there with a ValueError.")
        .def("_count_paths", graph_count_paths, {"self"}, "The number of paths, counted without building them.")
        .def("_to_dot", graph_to_dot, {"self"}, "The graph in the DOT language, from \"Start\" to \"End\".")
        .def("asimage", graph_asimage, {"self"},
             "A drawing of the graph: a graphviz.Source of its DOT text (the DOT text itself where the graphviz\n"
             "package is not installed).")
        .def("__repr__", graph_repr, {"self"})
        .finish();
}
