// The package's demo: lists the modules that are installed and runs the
// capabilities end to end on generated data.
#include "support/velora.h"

using namespace velora;

static void section(const char *title) {
    py_print("");
    py_print(nb::str(title));
    py_print(nb::str(std::string(std::string(title).size(), '-').c_str()));
}

static void list_modules() {
    nb::object package = nb::module_::import_("velora_ts_libs");
    nb::object walk = nb::module_::import_("pkgutil").attr("walk_packages");
    nb::list names;
    for (nb::handle info : walk(package.attr("__path__"), "velora_ts_libs."))
        if (!nb::cast<bool>(info.attr("ispkg")))
            names.append(info.attr("name"));
    names.sort();
    py_print(nb::str("{} modules installed:").attr("format")(nb::len(names)));
    for (nb::handle name : names)
        py_print(" ", name);
}

/// Estimator set-up: look-back spans, job counts and an automatic regressor.
static void estimator_setup(nb::object rng) {
    section("Estimator set-up: look-back spans and an automatic regressor");
    nb::object ts = nb::module_::import_("velora_ts_libs.qarn.estimators.utils.time_series");
    nb::list spec;
    spec.append(3);
    nb::list lags;
    lags.append(0);
    lags.append(4);
    spec.append(lags);
    py_print("rows spanned by look-back", spec, ":", ts.attr("get_max_lookback")(spec));
    py_print("jobs for 4 outputs:", ts.attr("get_optimized_n_jobs")(-1, 4));

    nb::object X = rng.attr("normal")(nb::arg("size") = nb::make_tuple(200, 4));
    nb::object np = nb::module_::import_("numpy");
    nb::object coef = np.attr("array")(nb::make_tuple(1.5, -2.0, 0.0, 0.7));
    nb::object y = X.attr("__matmul__")(coef).attr("__add__")(
        rng.attr("normal")(nb::arg("scale") = 0.1, nb::arg("size") = 200));
    nb::tuple prepared = nb::borrow<nb::tuple>(ts.attr("prepare_regressor")("tiny", 1, 1, "AutoRegressor"));
    nb::object model = prepared[1];
    nb::object train = nb::slice(nb::int_(0), nb::int_(150), nb::none());
    nb::object test = nb::slice(nb::int_(150), nb::none(), nb::none());
    model.attr("fit")(X[train], y[train]);
    py_print("best path:", model.attr("path_scores_")[0][0]);
    py_print("R^2 on held-out rows:", nb::str("{:.4f}").attr("format")(model.attr("score")(X[test], y[test])));
}

static void demo_main() {
    py_print("velora_ts_libs demo");
    list_modules();
    nb::object rng = nb::module_::import_("numpy").attr("random").attr("default_rng")(0);
    estimator_setup(rng);
}

VELORA_MODULE(m) {
    m.def("main", demo_main, {}, "Run the demo: installed modules and each capability end to end.");
}
