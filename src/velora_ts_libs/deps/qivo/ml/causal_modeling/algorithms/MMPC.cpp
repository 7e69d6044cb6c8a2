// MMPC causal discovery for multivariate series: the estimator that runs the MMPC-p engine
// once per variable and reads the result as an adjacency matrix, a networkx graph or a
// graphviz graph, and the adapter that turns frames, engine series and arrays into its input.
#include "support/integers.h"
#include "support/velora.h"
#include "support/keep.h"

#include <string>

using namespace velora;

namespace {

// Discovers which variables drive which in a multivariate series and offers the answer in three
// graph forms. Input that is not yet a frame of variables goes through from_data, which picks a
// converter by type. mmpc_fit then validates its arguments, runs a fresh two-phase engine for each
// column, gathers the results in dictionaries on the instance and thresholds them into A_pred. The
// networkx and graphviz views are built from A_pred and vars, so fit has to run before them.
// Module initialisation comes before all of this, because the functions look up numpy, pandas and
// the engine by name through global.
nb::handle MMPCCls;

// ---- MMPCInputDatatypeAdapter -----------------------------------------------------------------

nb::object adapter() {
    // The class is looked up by name on each call, so the converters reach one another through the
    // Python class and not by direct C++ calls.
    return global("MMPCInputDatatypeAdapter");
}

/// The engine's series class, reached through the package's attributes.
nb::object engine_series_class() {
    // This lookup stays outside the try block, so a failure to reach the package itself is
    // reported and does not select the fallback.
    nb::object qivo = global("velora_ts_libs").attr("deps").attr("qivo");
    try {
        return qivo.attr("data_structures").attr("time_series").attr("TimeSeries").attr("TimeSeries");
    } catch (nb::python_error& e) {
        // Only a missing attribute on the path leads to the fallback import; any other Python
        // error is passed on to the caller.
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    // An engine without a data_structures layer keeps its series class in time_series.
    return import_name("velora_ts_libs.deps.qivo.time_series", "TimeSeries");
}

nb::object from_dataframe(nb::object data, nb::object ts_column) {
    // Without a column to drop, the caller's own frame is returned and not a copy, so later
    // changes to the result are changes to the input.
    if (eq(ts_column, nb::none())) return data;
    // pop removes the column in place, so it has to work on a copy or the caller's frame would
    // lose its time stamps. An unknown label raises KeyError.
    nb::object copy = data.attr("copy")();
    copy.attr("pop")(ts_column);
    return copy;
}

nb::object from_timeseries(nb::object data, nb::object ts_column) {
    nb::object frame = data.attr("to_df")();
    // Column removal is left to from_dataframe, so a ts_column of None keeps every column here;
    // the 'timestamp' default is supplied by from_data alone.
    return adapter().attr("from_dataframe")(frame, nb::arg("ts_column") = ts_column);
}

nb::object from_array(nb::object data, nb::object ts_column) {
    nb::object np = global("np");
    // The copy keeps the resulting frame from sharing memory with the caller's array.
    nb::object array = np.attr("copy")(data);
    if (!ts_column.is_none()) {
        nb::object position = to_int(ts_column);
        // The axis is needed because numpy flattens the array when delete gets none. The remaining
        // columns are numbered afresh by the frame: dropping position 1 of four columns leaves the
        // old columns 0, 2 and 3 under the labels 0, 1 and 2.
        array = np.attr("delete")(array, position, nb::arg("axis") = 1);
    }
    return global("pd").attr("DataFrame")(array);
}

nb::object from_data(nb::object data, nb::object ts_column) {
    nb::object cls = adapter();
    if (is_instance(data, global("pd").attr("DataFrame"))) return cls.attr("from_dataframe")(data, ts_column);
    // The engine's series class is resolved only after the DataFrame check has failed, so
    // converting a frame never depends on that lookup.
    if (is_instance(data, engine_series_class())) {
        if (eq(ts_column, nb::none())) ts_column = nb::str("timestamp");
        return cls.attr("from_timeseries")(data, ts_column);
    }
    if (is_instance(data, global("np").attr("ndarray"))) return cls.attr("from_array")(data, ts_column);
    nb::object class_name = data.type().attr("__name__");
    raise(PyExc_TypeError,
          "MMPCInputDatatypeAdapter.from_data converts a pandas DataFrame, an engine TimeSeries "
          "or a numpy ndarray, not " +
              nb::cast<std::string>(class_name));
}

// ---- MMPC -------------------------------------------------------------------------------------

void mmpc_init(nb::object self) {
    // The parent lookup starts after MMPC itself and not after the type of self, so a subclass
    // instance does not come back into this function. MMPCCls must already be set, which module
    // initialisation does.
    super_(MMPCCls, self).attr("__init__")();
}

/// The frame fit works on: a DataFrame as it is, a 2-D array as a frame of its columns.
nb::object as_frame(nb::object data) {
    nb::object np = global("np");
    if (is_instance(data, global("pd").attr("DataFrame"))) return data;
    if (is_instance(data, np.attr("ndarray"))) {
        // The dimension is checked here because pandas would accept a 1-D array and quietly make a
        // single variable of it.
        const long long ndim = to_index(data.attr("ndim"), "ndim");
        if (ndim != 2)
            raise(PyExc_ValueError, "data must be 2-D (rows are time steps, columns are variables), got an array of " +
                                        std::to_string(ndim) + " dimensions");
        return global("pd").attr("DataFrame")(data);
    }
    raise(PyExc_TypeError, "data must be a pandas DataFrame or a 2-D numpy array (rows are time steps, columns are "
                           "variables), not " +
                               nb::cast<std::string>(data.type().attr("__name__")) +
                               "; MMPCInputDatatypeAdapter.from_data converts an engine TimeSeries");
}

/// A significance level: a real number (TypeError naming the parameter otherwise).
void check_level(nb::handle value, const char* name) {
    // Complex values count as numbers but have no order, so they are ruled out separately: both
    // levels serve as thresholds, and beta is compared with p-values by less-or-equal.
    if (!is_number(value) || is_instance(value, global("complex")))
        raise(PyExc_TypeError, std::string(name) + " must be a real number, got " +
                                   nb::cast<std::string>(value.type().attr("__name__")));
}

/// Every test needs complete rows and, at lag depth L, more than 2 + 2 L rows (the rows of
/// the shortest design matrix must exceed its columns).
void check_values(nb::object frame, nb::object array, long long L) {
    nb::object np = global("np");
    // Negating isfinite puts NaN and both infinities into one mask, from which the count and the
    // column are both read.
    nb::object bad = np.attr("logical_not")(np.attr("isfinite")(array));
    if (truthy(bad.attr("any")())) {
        long long count = nb::cast<long long>(bad.attr("sum")());
        // Reducing over the rows leaves one flag per column, and argmax gives the position of the
        // first true one: flags false, true, true give 1, which is then turned into the column's
        // label. This is valid only because at least one flag is known to be true here.
        nb::object column = frame.attr("columns")[np.attr("argmax")(bad.attr("any")(nb::arg("axis") = 0))];
        raise(PyExc_ValueError, "data holds " + std::to_string(count) + " missing or infinite value" +
                                    (count == 1 ? "" : "s") + " (the first in column " +
                                    nb::cast<std::string>(nb::repr(column)) +
                                    "): the partial-correlation tests need complete rows; fill or drop them first");
    }
    long long T = nb::cast<long long>(array.attr("shape")[0]);
    // The smallest test has x, y and L lags of y, so 2 + L columns, over T - L rows. With L = 3
    // that is 5 columns, so T = 8 gives 5 rows and is refused, while T = 9 gives 6 and passes.
    // Each further conditioning variable adds L columns, so larger tests need more rows than this
    // minimum.
    if (T <= 2 + 2 * L)
        raise(PyExc_ValueError, "tau_max=" + std::to_string(L) + " needs more than " + std::to_string(2 + 2 * L) +
                                    " rows of data, got " + std::to_string(T));
}

nb::object mmpc_fit(nb::object self, nb::object data, nb::object cond_ind_test, nb::object K, nb::object verbosity,
                    nb::object phase1_alpha, nb::object beta, nb::object tau_max, nb::object seed) {
    nb::object np = global("np");
    // Arguments are checked before any test runs: a test that fails counts as independence,
    // so a bad argument would otherwise give an empty graph.
    const long long L = to_index(tau_max, "tau_max", 1);
    // Called only for its check; the engine receives the caller's own K object, as it does
    // tau_max.
    to_index(K, "K", 0);
    check_level(phase1_alpha, "phase1_alpha");
    check_level(beta, "beta");
    data = as_frame(data);
    // The conversion yields a new float array, so the engines do not work on the caller's frame.
    // Values that cannot become floats raise here, before anything is stored on the instance.
    nb::object array = data.attr("to_numpy")().attr("astype")(global("float"));
    check_values(data, array, L);
    // The instance is first written here, after every check, so a rejected call leaves the results
    // of an earlier fit as they were.
    nb::setattr(self, "vars", data.attr("columns"));
    nb::object N = array.attr("shape")[1];
    nb::object targets = np.attr("arange")(N);
    nb::setattr(self, "targets", targets);
    nb::dict phase1, phase2;
    phase1["CPC"] = nb::dict();
    phase1["minassocs"] = nb::dict();
    phase2["trimmed_CPC"] = nb::dict();
    phase2["pvalues"] = nb::dict();
    // The instance holds these same dictionaries, not copies, so the updates in the loop below
    // show up in the attributes.
    nb::setattr(self, "mmpc_parcorr_phase1_results", phase1);
    nb::setattr(self, "mmpc_parcorr_phase2_results", phase2);
    for (nb::handle target : targets) {
        // Each engine is restricted to one target; all engines share the same array and the same
        // test object.
        nb::list selected;
        selected.append(target);
        nb::object engine = global("mmpcBase")(
            nb::arg("dataset") = array, nb::arg("cond_ind_test") = cond_ind_test, nb::arg("K") = K,
            nb::arg("verbosity") = verbosity, nb::arg("phase1_alpha") = phase1_alpha,
            nb::arg("selected_variables") = selected, nb::arg("selected_parents") = nb::none(), nb::arg("seed") = seed);
        // The attribute is overwritten in each round, so after the loop it holds the engine of the
        // last target only.
        nb::setattr(self, "mmpc", engine);
        nb::object r1 = engine.attr("run_phase1")(engine.attr("phase1_alpha"), nb::arg("tau_max") = tau_max);
        phase1["CPC"].attr("update")(r1["parents"]);
        phase1["minassocs"].attr("update")(r1["minassocs"]);
        // Phase 2 is passed nothing but tau_max, so whatever it uses from phase 1 must be on the
        // engine: both calls belong on one engine, in this order.
        nb::object r2 = engine.attr("run_phase2")(nb::arg("tau_max") = tau_max);
        phase2["trimmed_CPC"].attr("update")(r2["parents"]);
        phase2["pvalues"].attr("update")(r2["pvalues"]);
    }
    nb::object A_pred = np.attr("zeros")(nb::make_tuple(N, N), nb::arg("dtype") = global("int"));
    nb::setattr(self, "A_pred", A_pred);
    for (nb::handle target : targets) {
        // The lookup is by target, so each engine run must have left an entry under its own target
        // in both phase-2 dictionaries.
        nb::object parents = phase2["trimmed_CPC"][target];
        nb::object pvalues = phase2["pvalues"][target];
        nb::list keep;
        for (nb::handle p : parents)
            if (le(pvalues[p], beta)) keep.append(p);
        // The target picks the row and the list picks the columns, so one assignment sets all kept
        // parents: target 2 with parent 0 sets entry [2, 0]. A target with no kept parent keeps
        // its row of zeros.
        if (nb::len(keep) > 0) A_pred[nb::make_tuple(target, keep)] = nb::int_(1);
    }
    return self;
}

nb::object mmpc_get_weighted_causes(nb::object, nb::tuple, nb::dict) {
    return nb::none();
}

nb::object mmpc_adjmatrix(nb::object self) {
    // No copy is made, so writing to the returned matrix also changes the edges that the graph
    // views read afterwards.
    return self.attr("A_pred");
}

/// (target, parent) positions of the edges, targets ascending, parents ascending within.
nb::object edges(nb::object self) {
    nb::object np = global("np");
    nb::object A = self.attr("A_pred");
    nb::object ones = equal(A, nb::int_(1));
    // argwhere scans row by row, which gives the promised order, and tolist turns the positions
    // into plain Python integers for indexing the labels. A matrix with rows 0, 1 and 0, 0 yields
    // the single pair [0, 1]: target 0, parent 1.
    return np.attr("argwhere")(ones).attr("tolist")();
}

nb::object mmpc_networkx(nb::object self) {
    nb::object G = global("nx").attr("DiGraph")();
    nb::object vars = self.attr("vars");
    // Adding the nodes first keeps variables without any edge in the graph.
    G.attr("add_nodes_from")(vars);
    // Pairs come as target then parent, so they are swapped to make the edge point from cause to
    // effect.
    for (nb::handle e : edges(self)) G.attr("add_edge")(vars[e[1]], vars[e[0]]);
    return G;
}

/// graphviz names nodes by text: labels that are not text go in as their str().
nb::object node_name(nb::handle label) {
    if (is_str(label)) return nb::borrow(label);
    return nb::str(label);
}

nb::object mmpc_graphviz(nb::object self) {
    nb::object g = global("Digraph")();
    nb::object vars = self.attr("vars");
    for (nb::handle label : vars) g.attr("node")(node_name(label));
    // Edge ends need the same conversion as the nodes, because graphviz matches them by text:
    // column label 0 must be "0" in both places.
    for (nb::handle e : edges(self)) g.attr("edge")(node_name(vars[e[1]]), node_name(vars[e[0]]));
    return g;
}

}  // namespace

// The imports come before the classes because MMPC's base class and its default test are looked up
// while the class is being built, not when fit is called.
VELORA_MODULE(m) {
    m.set("__doc__", nb::str("MMPC algorithm implementation and interface classes"));
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import("networkx", "nx");
    m.import_from("graphviz", {"Digraph"});
    m.import("velora_ts_libs.deps.qivo");
    m.import_from("velora_ts_libs.deps.qivo.time_series", {"time_series"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators", {"CausalityEstimator"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.mmpc_utils", {"mmpcBase"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest", {"ParCorrTest"});

    Class(m, "MMPCInputDatatypeAdapter", {},
          "Turns a pandas DataFrame, an engine TimeSeries or a numpy array into the frame MMPC.fit takes: "
          "one row per time step, one column per variable, without the time-stamp column.")
        .def_staticmethod("from_dataframe", from_dataframe, {"data", arg("ts_column") = none()},
                          "The frame itself, or a copy without the column labelled ts_column.")
        .def_staticmethod("from_timeseries", from_timeseries, {"data", "ts_column"},
                          "The series as a frame, without the column labelled ts_column.")
        .def_staticmethod("from_array", from_array, {"data", arg("ts_column") = none()},
                          "A new frame of the array's columns, without the column at position ts_column.")
        .def_staticmethod("from_data", from_data, {"data", arg("ts_column") = none()},
                          "Convert by the type of data (DataFrame, engine TimeSeries, ndarray); an engine "
                          "series without ts_column loses its 'timestamp' column.")
        .finish();

    // MMPCCls is a bare handle that owns no reference, so the class goes through keep before it is
    // stored. The default cond_ind_test is created once, here, so fit calls that omit it share one
    // ParCorrTest, whose set_data replaces the data and empties the covariance cache.
    MMPCCls = keep(
        Class(m, "MMPC", {global("CausalityEstimator")},
              "MMPC-p causal discovery for large multivariate time series.\n\n"
              "A two-step method: the first phase detects the possible causes of every variable with\n"
              "conditional-independence tests, the second prunes them to remove false positives. The test\n"
              "is pluggable; the default is the lagged partial-correlation test ParCorrTest.\n\n"
              "fit(data, ...) takes a pandas DataFrame (rows are time steps, columns are variables) and\n"
              "sets A_pred, an (N, N) integer matrix whose entry [i, j] is 1 when variable j is a parent\n"
              "of variable i with a phase-2 p-value at most beta. A variable's own past is conditioned on\n"
              "in every test, so A_pred never reports self-lags (its diagonal stays 0).")
            .def("__init__", mmpc_init, {"self"})
            .def("fit", mmpc_fit,
                 {"self", "data", arg("cond_ind_test") = global("ParCorrTest")(), arg("K") = 2, arg("verbosity") = 0,
                  arg("phase1_alpha") = 0.2, arg("beta") = 0.05, arg("tau_max") = 1, arg("seed") = 0},
                 "Find the causal parents of every column of data.\n\n"
                 "Parameters\n----------\n"
                 "data : pandas.DataFrame of shape (n_steps, n_variables), values convertible to float and\n"
                 "    finite, or a 2-D numpy array (its columns are the variables 0 .. n_variables-1).\n"
                 "cond_ind_test : conditional-independence test shared by every engine.\n"
                 "K : Number of elements removed at a time from candidate parents to calculate association in "
                 "phase 1.\n"
                 "verbosity : how much the engine prints (0, 1, 2).\n"
                 "phase1_alpha : significance threshold of phase 1.\n"
                 "beta : p-value threshold of the final graph.\n"
                 "tau_max : maximum time lag, an integer of at least 1; an edge is tested at every lag 1 ..\n"
                 "    tau_max.\n"
                 "seed : seed of numpy's global generator, set for every target.\n\n"
                 "Returns\n-------\nself")
            .def("get_weighted_causes", mmpc_get_weighted_causes, {"self", varargs("argv"), varkw("kwargs")},
                 "Not Implemented")
            .def("causalgraph_as_adjmatrix", mmpc_adjmatrix, {"self"},
                 "The adjacency matrix A_pred itself: entry (i, j) = 1 means that j is a parent of node i.")
            .def("causalgraph_as_networkx", mmpc_networkx, {"self"},
                 "A networkx.DiGraph of the variables with an edge from every parent to its child.")
            .def("causalgraph_as_graphviz", mmpc_graphviz, {"self"},
                 "An unrendered graphviz.Digraph of the variables with an edge from every parent to its child.")
            .finish());
}
