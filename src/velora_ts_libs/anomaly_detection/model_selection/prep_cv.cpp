// Cross-validation for ranking anomaly pipelines: fold generators that plant
// synthetic anomalies of a chosen pattern and type into the holdout data, built
// for one (fold type, anomaly type) pair or recommended for every pair of the
// synthesized-anomaly table.
#include "support/velora.h"

#include <cmath>
#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

// Whole values become Python ints and the others floats, so numbers({2, 0.07}) gives [2, 0.07] and
// not [2.0, 0.07].
nb::list numbers(std::initializer_list<double> values) {
    nb::list l;
    for (double v : values) l.append(v == std::floor(v) ? nb::object(nb::int_(long(v))) : nb::object(nb::float_(v)));
    return l;
}

// The order inside each list matters: get_cv_based_on_type takes the first anomaly_factor and the
// third n_consecutive, so reordering or shortening a list changes or breaks its folds. The
// n_consecutive values are shares of the holdout length, which that function turns into a count.
// Each call builds fresh dictionaries, so a caller may edit its result without affecting later
// calls.
nb::object get_anomaly_parameters() {
    nb::dict grid;
    auto entry = [&](const char* type, std::initializer_list<std::pair<const char*, nb::list>> params) {
        nb::dict d;
        for (const auto& p : params) d[p.first] = p.second;
        grid[type] = d;
    };
    entry("Extreme", {{"anomaly_factor", numbers({2, 4, 5})}});
    entry("LocalizedExtreme", {{"anomaly_factor", numbers({2, 3})}});
    entry("LevelShift", {{"anomaly_factor", numbers({2, 3})}});
    entry("Deviation", {{"anomaly_factor", numbers({2, 3})}});
    // The factor is keyed outlier_factor here, not anomaly_factor, so the factor() helper of
    // get_cv_based_on_type cannot read it.
    entry("Jitter", {{"outlier_factor", numbers({2, 3})}, {"n_consecutive", numbers({0.07, 0.09, 0.1})}});
    entry("Trend", {{"anomaly_factor", numbers({2, 3})}, {"n_consecutive", numbers({0.07, 0.1, 0.11})}});
    entry("Variance", {{"n_consecutive", numbers({0.07, 0.1, 0.11})}});
    entry("FlatLine", {{"n_consecutive", numbers({0.07, 0.09, 0.1})}});
    return grid;
}

nb::object str_of(nb::handle v) {
    return nb::str(v);
}

bool is_pair(nb::handle fold_type, nb::handle anomaly_type, const char* f, const char* a) {
    return eq(fold_type, nb::str(f)) && eq(anomaly_type, nb::str(a));
}

// Checks the data, gathers the arguments shared by the generators, then adds those the chosen pair
// needs and calls the class by its name. Four pairs have a generator: Point with LocalizedExtreme,
// and Segment with LevelShift, Variance or Trend. Every other pair ends in a ValueError, which
// recommend_cv takes as a reason to skip the table entry.
nb::object get_cv_based_on_type(nb::object data, nb::object fold_type, nb::object anomaly_type, nb::object n_iteration,
                                nb::object random_state, nb::object columns_to_ignore, nb::object anomaly_size,
                                nb::object verbose) {
    if (nb::len(data) != 2)
        raise(PyExc_ValueError, "Data is expected to be a tuple of length two, containing train and test data.");
    nb::object log = global("tslogger");
    if (truthy(verbose))
        log.attr("info")(nb::str("== Perform {} times of {} cross validation for anomaly type: {} ")
                             .attr("format")(global("int")(n_iteration), str_of(fold_type), str_of(anomaly_type)));
    // The length is that of the second element of the pair: 10 is accepted, 9 is refused. The
    // training part is not looked at here.
    const std::size_t holdout = nb::len(nb::object(data[nb::int_(1)]));
    if (holdout < 10)
        raise(PyExc_ValueError, "To generate anomalous for validation, the holdout data size : (" +
                                    std::to_string(holdout) + ") should be more than 9 data points.");
    nb::object grid = global("get_anomaly_parameters")();
    if (truthy(verbose)) log.attr("info")(nb::str("\tIgnoring these columns ") + nb::str(columns_to_ignore));
    nb::dict common;
    common["n_iteration"] = n_iteration;
    common["random_state"] = random_state;
    common["columns_to_ignore"] = columns_to_ignore;
    common["anomaly_size"] = anomaly_size;
    // Both lookups are lambdas so that they run only in a branch whose grid entry has the key.
    // Variance has no anomaly_factor, and an unknown type has no entry at all; reading either up
    // front would raise a KeyError before the branches are reached.
    auto factor = [&]() { return grid[anomaly_type]["anomaly_factor"][nb::int_(0)]; };
    // Turns the largest share of the type into a count, rounded up: a holdout of 50 with 0.11
    // gives 5.5, hence 6, and the smallest accepted holdout of 10 gives 1.1, hence 2.
    auto consecutive = [&]() {
        const double share = nb::cast<double>(global("float")(grid[anomaly_type]["n_consecutive"][nb::int_(2)]));
        return nb::int_(long(std::ceil(double(holdout) * share)));
    };
    const char* cls;
    if (is_pair(fold_type, anomaly_type, "Point", "LocalizedExtreme")) {
        cls = "LocalizedExtremeOutlier";
        common["anomaly_factor"] = factor();
    } else if (is_pair(fold_type, anomaly_type, "Segment", "LevelShift")) {
        cls = "LevelShiftOutlier";
        common["anomaly_factor"] = factor();
    } else if (is_pair(fold_type, anomaly_type, "Segment", "Variance")) {
        cls = "VarianceOutlier";
        common["n_consecutive"] = consecutive();
    } else if (is_pair(fold_type, anomaly_type, "Segment", "Trend")) {
        cls = "TrendOutlier";
        common["anomaly_factor"] = factor();
        common["n_consecutive"] = consecutive();
    } else {
        raise(PyExc_ValueError, "Unsupported cross-validation type " + nb::cast<std::string>(str_of(fold_type)) + " " +
                                    nb::cast<std::string>(str_of(anomaly_type)));
    }
    // The class is looked up among the module's globals, so each name assigned to cls above must
    // also be in the import list of the module set-up.
    return global(cls)(**common);
}

// Walks the synthesized-anomaly table and asks get_cv_based_on_type for a generator per entry,
// keeping the table's order. The mode is checked before the loop, so a bad one raises even when
// the table is empty. Both accepted modes walk the same table and differ only in how verbose is
// handled.
nb::object recommend_cv(nb::object data, nb::object mode, nb::object verbose, nb::dict kwargs) {
    nb::list out;
    const bool by_default = eq(mode, nb::str("default"));
    if (!by_default && eq(mode, nb::str("intelligent")))
        raise(PyExc_NotImplementedError, "The `intelligent` recommendation mode is not yet implemented.");
    if (!by_default && !eq(mode, nb::str("empirical")))
        raise(PyExc_ValueError, "Unknown mode: " + nb::cast<std::string>(str_of(mode)));
    for (nb::handle entry : global("SYNTHESIZED_ANOMALY")) {
        nb::dict call_kwargs;
        call_kwargs["fold_type"] = entry["pattern"];
        call_kwargs["anomaly_type"] = entry["type"];
        // Extra keywords go to every call. One that repeats data, fold_type or anomaly_type is
        // refused as Python would refuse it; a plain assignment would silently replace the pair
        // taken from the table.
        for (auto [k, v] : kwargs) {
            if (call_kwargs.contains(k) || eq(k, nb::str("data")))
                raise(PyExc_TypeError, "get_cv_based_on_type() got multiple values for keyword argument '" +
                                           nb::cast<std::string>(str_of(k)) + "'");
            call_kwargs[k] = v;
        }
        // Only the default mode passes verbose on; in empirical mode the callee falls back to its
        // own default, false.
        if (by_default) {
            if (call_kwargs.contains("verbose"))
                raise(PyExc_TypeError, "get_cv_based_on_type() got multiple values for keyword argument 'verbose'");
            call_kwargs["verbose"] = verbose;
        }
        try {
            out.append(global("get_cv_based_on_type")(data, **call_kwargs));
        } catch (nb::python_error& e) {
            // A ValueError drops this entry and the loop goes on; other exceptions reach the
            // caller. The data checks raise ValueError too, so a holdout of 9 rows gives an empty
            // list, not an error.
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    return out;
}

}  // namespace

VELORA_MODULE(m) {
    m.import("logging");
    // Needs the logging import above, and get_cv_based_on_type reads the logger under this name on
    // every call, verbose or not.
    m.set("tslogger", global("logging").attr("getLogger")(m.name()));
    m.import("math");
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.pipeline_utils",
                  {"DeviationbasedExtremeOutlier", "LocalizedExtremeOutlier", "TrendOutlier", "VarianceOutlier",
                   "FlatLineOutlier", "ExtremeOutlier", "JitterOutlier", "LevelShiftOutlier"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.constants", {"SYNTHESIZED_ANOMALY"});

    m.def("get_anomaly_parameters", get_anomaly_parameters, {},
          "The grid of synthetic-anomaly parameters per anomaly type (a new dictionary).");
    m.def("get_cv_based_on_type", get_cv_based_on_type,
          {"data", arg("fold_type") = "Point", arg("anomaly_type") = "Extreme", arg("n_iteration") = 5,
           arg("random_state") = none(), arg("columns_to_ignore") = none(), arg("anomaly_size") = 0.01,
           arg("verbose") = false},
          "The fold generator for a (fold type, anomaly type) pair, configured from the holdout size of the\n"
          "(train, holdout) pair data.");
    m.def("recommend_cv", recommend_cv, {"data", arg("mode") = "default", arg("verbose") = false, varkw("kwargs")},
          "Fold generators for every supported pair of the synthesized-anomaly table (mode \"default\" or\n"
          "\"empirical\").");
}
