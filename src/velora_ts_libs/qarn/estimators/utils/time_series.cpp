// Estimator set-up utilities: the row span of a look-back specification, job
// counts for work split over outputs, the estimator test, and the factory of
// automatic regressors and ensembles.
#include "support/velora.h"

using namespace velora;

// The list of accepted classes is read from the module on each call, so a class added to it counts
// at once. Subclass instances pass; a class object itself, or an object that merely has fit and
// predict, does not.
static bool check_object_is_estimator(nb::object model) {
    for (nb::handle cls : global("MODEL_TYPES_SUPPORTED_AS_ESTIMATOR"))
        if (is_instance(model, cls)) return true;
    return false;
}

static nb::object get_optimized_n_jobs(nb::object n_jobs, nb::object no_outputs) {
    nb::object one = nb::int_(1);
    // Only -1 means "all processors but one". On a single processor that gives 0, which the next
    // step lifts to 1, as it does for 0 or -2 passed directly.
    if (eq(n_jobs, nb::int_(-1))) n_jobs = global("cpu_count")() - one;
    if (lt(n_jobs, one)) n_jobs = one;
    // More jobs than outputs would have nothing to do, so the smaller number wins: 8 processors
    // with -1 give 7 jobs, cut to 3 for 3 outputs, while a request for 2 stays 2.
    if (lt(n_jobs, no_outputs)) return n_jobs;
    return no_outputs;
}

/// raise Exception(Messages.get_message(*values, message_id=id))
template <class... V> [[noreturn]] static void product_error(const char* id, V&&... values) {
    nb::object text = global("Messages").attr("get_message")(std::forward<V>(values)..., nb::arg("message_id") = id);
    // Control never comes back from here, so callers need no return value after it.
    raise(PyExc_Exception, text);
}

static nb::object prepare_regressor(nb::object dag_granularity, nb::object total_execution_time,
                                    nb::object execution_time_per_pipeline, nb::object r_type,
                                    nb::object execution_platform, nb::object n_leaders_for_ensemble,
                                    nb::object n_estimators_for_pred_interval, nb::object max_samples_for_pred_interval,
                                    nb::object ensemble_type, nb::object n_jobs) {
    // Only 0 is replaced; -1 and other values go on unchanged. The job count reaches nothing but
    // the builders that take it, not the regressor's constructor.
    if (eq(n_jobs, nb::int_(0))) n_jobs = nb::int_(1);

    // Collects the keyword arguments common to both classes. The stages are left out because the
    // "default" row must not pass any.
    nb::dict options;
    options["total_execution_time"] = total_execution_time;
    options["execution_time_per_pipeline"] = execution_time_per_pipeline;
    options["execution_platform"] = execution_platform;

    nb::dict regressors;
    regressors["AutoRegressor"] = global("AutoRegression");
    regressors["AutoEnsemble"] = global("EnsembleRegressor");

    // Checking here turns an unknown type into a product error before the lookup of the class
    // below could fail. It also means that a wrong r_type is reported ahead of a wrong
    // dag_granularity.
    if (!regressors.contains(r_type))  // hashes r_type
        product_error("VELORATSLIBS0036E", r_type);

    // These keywords belong to the ensemble's constructor, so they are added for that type alone;
    // for "AutoRegressor" the arguments are ignored.
    if (eq(r_type, nb::str("AutoEnsemble"))) {
        options["n_leaders_for_ensemble"] = n_leaders_for_ensemble;
        options["n_estimators_for_pred_interval"] = n_estimators_for_pred_interval;
        options["max_samples_for_pred_interval"] = max_samples_for_pred_interval;
        options["ensemble_type"] = ensemble_type;
    }

    // Granularity names in table order: a constant of the stage-graph module bound
    // at load, or a builder imported when its row is taken (with or without n_jobs).
    enum Source { None_, Constant, Builder, BuilderJobs };
    // The meaning of `what` depends on the source: a name bound in this module for Constant, a
    // function in the stage-graph module for the builders, and null, never read, for None_.
    struct Row {
        const char* name;
        Source source;
        const char* what;
    };
    // Adding a granularity takes one row here, and a Constant row also needs its name in the
    // import list at module load. Names are matched exactly, including case, as in "MIMO_flat".
    static const Row table[] = {
        {"default", None_, nullptr},
        {"tiny", Constant, "tiny_reg_dag"},
        {"flat", Builder, "get_flat_dag"},
        {"multioutput_tiny", BuilderJobs, "get_multi_output_tiny_dag"},
        {"multioutput_flat", BuilderJobs, "get_multi_output_flat_dag"},
        {"optimised_multioutput_flat", BuilderJobs, "get_optimised_multi_output_flat_dag"},
        {"regression_chain_flat", Constant, "regression_chain_flat_dag"},
        {"regression_chain_tiny", Constant, "regression_chain_tiny_dag"},
        {"MIMO_flat", Constant, "mimo_flat_dag"},
        {"MINO_complete_flat", Constant, "complete_mino_flat_dag"},
        {"multi_xgboost", BuilderJobs, "get_xgboost_multi_dag"},
        {"multi_lgbm", BuilderJobs, "get_lgbm_multi_dag"},
        {"xgboost", Constant, "xgb_dag"},
        {"lgbm", Constant, "lgbm_dag"},
    };
    nb::object cls = regressors[r_type];
    for (const Row& row : table) {
        if (!eq(dag_granularity, nb::str(row.name))) continue;
        nb::object regressor;
        if (row.source == None_) {
            // Without a stages argument the class falls back to its own default.
            regressor = cls(**options);
        } else {
            nb::object stages;
            // A constant is one object shared by all regressors made from that row, whereas a
            // builder is called anew each time.
            if (row.source == Constant)
                stages = global(row.what);
            else if (row.source == Builder)
                stages = import_name("velora_ts_libs.qarn.joint_optimizers.utils.regression_dag", row.what)();
            else
                stages = import_name("velora_ts_libs.qarn.joint_optimizers.utils.regression_dag", row.what)(n_jobs);
            regressor = cls(nb::arg("stages") = stages, **options);
        }
        // r_type is handed back unchanged beside the regressor, which has not been fitted yet.
        return nb::make_tuple(r_type, regressor);
    }
    // Reached only when no row matched, so no regressor has been built at this point.
    product_error("VELORATSLIBS0037E");
}

static nb::object get_max_lookback(nb::object lookback_win) {
    // Anything but a list, such as a plain number, is already the answer and is returned
    // untouched.
    if (!is_list(lookback_win)) return lookback_win;
    // The start value is also the result for an empty list, and entries of -1 or below never
    // replace it.
    nb::object max_win = nb::int_(-1);
    nb::object one = nb::int_(1);
    for (nb::handle win : nb::borrow<nb::list>(lookback_win)) {
        if (is_list(win)) {
            // A nested list counts as its largest entry plus one, since offsets that start at 0
            // and reach 5 span 6 rows, while a plain number counts as itself. So [3, [0, 5], 4]
            // gives 6. An empty nested list raises the ValueError of max.
            nb::object max_local = global("max")(win) + one;
            if (lt(max_win, max_local)) max_win = max_local;
        } else if (lt(max_win, win)) {
            max_win = nb::borrow(win);
        }
    }
    return max_win;
}

VELORA_MODULE(m) {
    m.import_from("sklearn.feature_selection", {"f_regression", "mutual_info_regression"});
    m.import_from("sklearn.model_selection", {"cross_val_score"});
    m.import_from("sklearn.ensemble", {"RandomForestRegressor"});
    m.import_from("joblib", {"Parallel", "delayed"});
    m.import_from("multiprocessing", {"cpu_count"});
    m.import_from("scipy", {"fft", "signal"});
    m.import_from("numpy", {"arange"});
    m.import_from("sklearn.utils.validation", {"column_or_1d"});
    m.import_from("sklearn.metrics", {"mean_absolute_error", "r2_score", "mean_squared_error"});
    m.import_from("velora_ts_libs.qarn.joint_optimizers.auto.auto_regression", {"AutoRegression"});
    m.import_from("velora_ts_libs.qarn.estimators.regression.auto_ensemble_regressor", {"EnsembleRegressor"});
    // Constant rows of the granularity table find their stage graphs through the names bound here,
    // at load time; the builder functions are imported only when their row is chosen.
    m.import_from(
        "velora_ts_libs.qarn.joint_optimizers.utils.regression_dag",
        {"xgb_dag", "lgbm_dag", "tiny_reg_dag", "flat_reg_dag", "multi_output_flat_dag", "multi_output_tiny_dag",
         "optimised_multi_output_flat_dag", "regression_chain_flat_dag", "regression_chain_tiny_dag", "mimo_flat_dag",
         "complete_mino_flat_dag", "xgboost_multi_dag", "lgbm_multi_dag"});
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});

    nb::list supported;
    supported.append(global("BaseEstimator"));
    // Stored as a module-level list so that check_object_is_estimator can find it by name at call
    // time.
    m.set("MODEL_TYPES_SUPPORTED_AS_ESTIMATOR", supported);

    m.def("check_object_is_estimator", check_object_is_estimator, {"model"}, "check if model is estimator");
    m.def("get_optimized_n_jobs", get_optimized_n_jobs, {arg("n_jobs") = -1, arg("no_outputs") = 1},
          "return optimized n_jobs based on n_jobs and no_outputs");
    m.def("prepare_regressor", prepare_regressor,
          {"dag_granularity", "total_execution_time", "execution_time_per_pipeline", "r_type",
           arg("execution_platform") = "spark_node_random_search", arg("n_leaders_for_ensemble") = 1,
           arg("n_estimators_for_pred_interval") = 5, arg("max_samples_for_pred_interval") = 1.0,
           arg("ensemble_type") = "voting", arg("n_jobs") = -1},
          "Builds a regressor object depending upon the dag_granularity and r_type.\n\n"
          "Returns the pair (r_type, regressor): an AutoRegression ('AutoRegressor') or an\n"
          "EnsembleRegressor ('AutoEnsemble') over the stage graph named by dag_granularity,\n"
          "ready to be fitted.");
    m.def("get_max_lookback", get_max_lookback, {"lookback_win"}, "function to return max window");
}
