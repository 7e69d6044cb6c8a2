// The package's demo: lists the modules that are installed and runs the
// capabilities end to end on generated data.
#include "support/velora.h"

using namespace velora;

// The underline has one dash per byte of the title, which lines up as long as titles are plain
// ASCII.
static void section(const char* title) {
    py_print("");
    py_print(nb::str(title));
    py_print(nb::str(std::string(std::string(title).size(), '-').c_str()));
}

// Collects the names before printing, because the count is printed ahead of the sorted list.
static void list_modules() {
    nb::object package = nb::module_::import_("velora_ts_libs");
    nb::object walk = nb::module_::import_("pkgutil").attr("walk_packages");
    nb::list names;
    // The prefix makes the walk yield full dotted names. walk_packages also imports each package
    // under that name to look inside it, so without the prefix the subpackages would not be found.
    for (nb::handle info : walk(package.attr("__path__"), "velora_ts_libs."))
        // Packages are markers; the probe module exists in test builds only.
        if (!nb::cast<bool>(info.attr("ispkg")) &&
            !nb::cast<bool>(info.attr("name").attr("endswith")("._support_probe")))
            names.append(info.attr("name"));
    names.sort();
    py_print(nb::str("{} modules installed:").attr("format")(nb::len(names)));
    for (nb::handle name : names) py_print(" ", name);
}

/// Estimator set-up: look-back spans, job counts and an automatic regressor.
static void estimator_setup(nb::object rng) {
    section("Estimator set-up: look-back spans and an automatic regressor");
    nb::object ts = nb::module_::import_("velora_ts_libs.qarn.estimators.utils.time_series");
    // Builds the nested list [3, [0, 4]], which mixes a plain number with a list in one look-back
    // specification.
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
    // The third coefficient is 0, so the third column of X has no influence on y.
    nb::object coef = np.attr("array")(nb::make_tuple(1.5, -2.0, 0.0, 0.7));
    // y is X @ coef plus noise of standard deviation 0.1. The signal's variance is 1.5² + 2² +
    // 0.7² = 6.74 against 0.01 for the noise, so a model that finds the linear relation can reach
    // an R^2 of about 0.998.
    nb::object y =
        X.attr("__matmul__")(coef).attr("__add__")(rng.attr("normal")(nb::arg("scale") = 0.1, nb::arg("size") = 200));
    nb::tuple prepared = nb::borrow<nb::tuple>(ts.attr("prepare_regressor")("tiny", 1, 1, "AutoRegressor"));
    nb::object model = prepared[1];
    // The first 150 rows train the model and the remaining 50 are held out. The rows are
    // independent draws, so a plain cut needs no shuffling.
    nb::object train = nb::slice(nb::int_(0), nb::int_(150), nb::none());
    nb::object test = nb::slice(nb::int_(150), nb::none(), nb::none());
    model.attr("fit")(X[train], y[train]);
    py_print("best path:", model.attr("path_scores_")[0][0]);
    py_print("R^2 on held-out rows:", nb::str("{:.4f}").attr("format")(model.attr("score")(X[test], y[test])));
}

// Goes through Python's own formatting, so numpy scalars work as well as floats; an array would
// raise an error.
static nb::object fmt4(nb::handle x) {
    return nb::str("{:.4f}").attr("format")(x);
}

/// A random-walk table of 500 rows and 3 variables.
static nb::object random_walk(nb::object rng) {
    // axis=0 sums down the rows, giving each variable its own walk. Without it numpy would flatten
    // the table into a single series of 1500 values.
    nb::object np = nb::module_::import_("numpy");
    return np.attr("cumsum")(rng.attr("normal")(nb::arg("size") = nb::make_tuple(500, 3)), nb::arg("axis") = 0);
}

// The column indices 0 to n - 1 as a list: columns(3) is [0, 1, 2]. An n of 0 gives an empty list.
static nb::list columns(int n) {
    nb::list out;
    for (int i = 0; i < n; ++i) out.append(i);
    return out;
}

/// Window and flattening transformers, window features, feature functions.
static void windows_and_features(nb::object rng) {
    section("Windows, lag matrices and window features");
    nb::object tt = nb::module_::import_("velora_ts_libs.qarn.transformers.preprocessing.ts_transformer");
    nb::object X = random_walk(rng);
    // All three columns serve both as inputs and as targets; the same fitted instance is used
    // below to map the targets back.
    nb::object flatten =
        tt.attr("NormalizedFlatten")(columns(3), columns(3), nb::arg("lookback_win") = 16, nb::arg("pred_win") = 4);
    // nb::borrow only reinterprets the object and converts nothing, so transform must return a
    // real tuple here; the lag rows come first and the targets second.
    nb::tuple rows = nb::borrow<nb::tuple>(flatten.attr("fit")(X).attr("transform")(X));
    py_print("NormalizedFlatten: lag rows", rows[0].attr("shape"), "targets", rows[1].attr("shape"));
    nb::object back = flatten.attr("inverse_transform")(rows[1]);
    py_print("  targets mapped back to the table's scale:", back.attr("shape"));
    // Only column 0 is a target here, while the statistics are asked for over all three columns.
    nb::list target;
    target.append(0);
    nb::object summary =
        tt.attr("SummaryStatistics")(columns(3), target, nb::arg("lookback_win") = 32, nb::arg("n_jobs") = 1);
    nb::tuple features = nb::borrow<nb::tuple>(summary.attr("fit")(X).attr("transform")(X));
    py_print("SummaryStatistics: one row of per-variable statistics per window:", features[0].attr("shape"));

    nb::object fm =
        nb::module_::import_("velora_ts_libs.qarn.transformers.feature_engineering.timeseries.function_map");
    py_print("feature registry:", nb::len(nb::object(fm.attr("MAPPING"))), "names; e.g. abs_energy ->",
             fm.attr("mapper")("abs_energy"));
    nb::object column = X[nb::make_tuple(all_rows(), 0)];
    // mapper turns a registered name into a function, which is then called on the one-dimensional
    // first column.
    for (const char* name : {"abs_energy", "approximate_entropy", "mean_crossing_points"})
        py_print(" ", name, "of the first column:", fmt4(fm.attr("mapper")(name)(column)));

    nb::object np = nb::module_::import_("numpy");
    // Sorting the random draws makes them increasing but unevenly spaced time stamps. The span of
    // 100 holds about 14 cycles of the period-7 sine, so the printed period should be close to 7.
    nb::object t = np.attr("sort")(rng.attr("uniform")(0, 100, 400));
    nb::object values = np.attr("sin")(t.attr("__mul__")(2 * 3.141592653589793 / 7.0));
    nb::object bivariate =
        nb::module_::import_("velora_ts_libs.qarn.transformers.feature_engineering.timeseries.functions_bivariate");
    py_print("Lomb-Scargle period of an unevenly sampled sine of period 7:",
             fmt4(bivariate.attr("period_ls")(values, t)));
}

/// Bagged members pooled into predictions with intervals.
static void prediction_intervals(nb::object rng) {
    section("Prediction intervals from bagged regressors");
    nb::object np = nb::module_::import_("numpy");
    nb::object X = rng.attr("normal")(nb::arg("size") = nb::make_tuple(300, 2));
    // y is the first column plus noise of standard deviation 0.3; the second column carries no
    // information about it.
    nb::object y = X[nb::make_tuple(all_rows(), 0)].attr("__add__")(
        rng.attr("normal")(nb::arg("scale") = 0.3, nb::arg("size") = 300));
    // The fixed random_state makes the resampling of the 30 members repeatable. The ensemble is
    // handed over unfitted.
    nb::object bagging = nb::module_::import_("sklearn.ensemble")
                             .attr("BaggingRegressor")(nb::arg("n_estimators") = 30, nb::arg("random_state") = 0);
    nb::object pue =
        nb::module_::import_("velora_ts_libs.qarn.estimators.regression.predictive_uncertainity_estimation")
            .attr("PredictiveUncertaintyEstimator")();
    nb::list models;
    models.append(bagging);
    // The estimator is created without arguments, so its models and the way they are pooled are
    // set as attributes, before fit is called.
    nb::setattr(pue, "bagging_models", models);
    nb::setattr(pue, "aggr_type", nb::str("mean"));
    pue.attr("fit")(X, y);
    // The first three rows are also training rows, so this shows the shape of the output and is no
    // test of accuracy.
    nb::object head = nb::slice(nb::none(), nb::int_(3), nb::none());
    py_print("pooled prediction of 3 rows:", np.attr("round")(pue.attr("predict")(X[head]), 3));
    // The level is given in percent, 90 and not 0.9. tolist makes the rounded bounds print as
    // plain nested lists.
    py_print("90% intervals:", np.attr("round")(pue.attr("predict_interval")(X[head], 90), 3).attr("tolist")());
}

/// Hawkes-Granger causal learner on events where type 0 triggers type 1.
static void hawkes(nb::object rng) {
    section("Causal discovery on event sequences (L0 Hawkes-Granger)");
    nb::object np = nb::module_::import_("numpy");
    // Type-0 events at random; each is followed shortly by a type-1 event.
    nb::object t0 = np.attr("sort")(rng.attr("uniform")(0, 2000, 400));
    // Each type-1 event follows its type-0 event by 0.5 time units on average, while type-0 events
    // are about 2000 / 400 = 5 units apart. The delay is thus short against the gaps, which makes
    // the planted link easy to see.
    nb::object t1 = t0.attr("__add__")(rng.attr("exponential")(0.5, 400));
    nb::object times = np.attr("concatenate")(nb::make_tuple(t0, t1));
    nb::object types = np.attr("concatenate")(nb::make_tuple(np.attr("zeros")(400, nb::arg("dtype") = "int64"),
                                                             np.attr("ones")(400, nb::arg("dtype") = "int64")));
    // The joined arrays hold all 400 type-0 events first, so they have to be merged into time
    // order. The same permutation is applied to times and types below, which keeps each event
    // paired with its type.
    nb::object order = np.attr("argsort")(times, nb::arg("kind") = "stable");
    nb::object learner =
        nb::module_::import_("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.l0hawkeslib").attr("L0HawkesNh");
    nb::object io = nb::module_::import_("io");
    nb::object contextlib = nb::module_::import_("contextlib");
    nb::object sink = io.attr("StringIO")();
    // A with statement done by hand: what the learner prints through sys.stdout goes to the sink.
    // Each way out of the call must run __exit__, or all later output of the demo would vanish
    // into the sink too.
    nb::object quiet = contextlib.attr("redirect_stdout")(sink);
    quiet.attr("__enter__")();
    nb::object result;
    try {
        result = learner(times[order], types[order], 20, nb::arg("decayfunc") = "exp", nb::arg("itr_max") = 20);
    } catch (...) {
        // Passing None for the exception details is enough, as redirect_stdout only puts the old
        // stream back; the error itself goes on through the rethrow.
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    // Has to come before the prints below, which would otherwise land in the sink.
    quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    py_print("result keys:", nb::list(result.attr("keys")()));
    py_print("impact matrix A (row: triggered type, column: triggering type):");
    // With type 0 triggering type 1, the planted link belongs in row 1, column 0.
    py_print(np.attr("round")(result["learned_params"]["A"], 3));
}

/// Seasonal period detection and the statistical forecaster on our own engine.
static void forecasting(nb::object rng) {
    section("Forecasting: period detection and the statistical forecaster");
    nb::object np = nb::module_::import_("numpy");
    nb::object t = np.attr("arange")(600);
    // level 10, daily season of 24 steps, slow trend, noise
    nb::object season = np.attr("sin")(t.attr("__mul__")(2 * 3.141592653589793 / 24)).attr("__mul__")(3.0);
    // The trend adds 0.01 per step, or 0.24 over one season of 24 steps, which is small against
    // the seasonal swing of 3 either way.
    nb::object y = season.attr("__add__")(t.attr("__mul__")(0.01))
                       .attr("__add__")(10.0)
                       .attr("__add__")(rng.attr("normal")(0, 0.2, 600));
    nb::object period = nb::module_::import_("velora_ts_libs.qarn.estimators.time_series.models.period_detection");
    py_print("detected period:", period.attr("guess_period")(y));

    nb::object Forecaster =
        nb::module_::import_("velora_ts_libs.pelmora.pelmora_forecasters").attr("PelMoraForecaster");
    // The forecaster gets a one-column table of the first 576 rows, which is 24 whole seasons. The
    // last 24 values are kept back as the truth, matching the prediction horizon set below.
    nb::object history = y.attr("reshape")(-1, 1)[nb::slice(nb::none(), nb::int_(576), nb::none())];
    nb::object truth = y[nb::slice(nb::int_(576), nb::none(), nb::none())];
    for (const char* algorithm : {"hw", "arima", "bats", "autoforecaster"}) {
        nb::object model = Forecaster(nb::arg("algorithm") = algorithm, nb::arg("prediction_horizon") = 24,
                                      nb::arg("samples_per_season") = 24);
        // the 24 steps after the training rows
        nb::object forecast = np.attr("ravel")(model.attr("fit")(history).attr("predict")());
        // The noise alone has a mean absolute value of about 0.16 (0.8 times 0.2), so an error
        // near that is about as good as a forecast can be expected to get.
        nb::object mae = np.attr("mean")(np.attr("abs")(forecast.attr("__sub__")(truth)));
        py_print(nb::str("  {:<15} 24-step forecast, mean absolute error {:.3f}").attr("format")(algorithm, mae));
    }
}

/// Anomaly detectors in the scikit-learn protocol.
static void anomalies(nb::object rng) {
    section("Anomaly detection");
    nb::object np = nb::module_::import_("numpy");
    nb::object Z = rng.attr("normal")(nb::arg("size") = nb::make_tuple(300, 4));
    nb::object tail = nb::slice(nb::int_(-5), nb::none(), nb::none());
    // Moves rows 295 to 299 by six standard deviations in each of the four columns, writing back
    // into Z. This must happen before the slices below are used.
    Z[tail] = Z[tail].attr("__add__")(6.0);  // five shifted rows
    // The detectors learn from the first 250 rows only, so none of the shifted rows is in the
    // training data.
    nb::object train = Z[nb::slice(nb::none(), nb::int_(250), nb::none())];
    // Rows 292 to 299: three ordinary rows followed by the five shifted ones, so a detector that
    // works should mark the last five.
    nb::object last = Z[nb::slice(nb::int_(-8), nb::none(), nb::none())];
    nb::object knn = nb::module_::import_("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor")
                         .attr("NearestNeighborAnomalyModel")();
    py_print("nearest-neighbour labels of the last 8 rows (-1 anomaly):", knn.attr("fit")(train).attr("predict")(last));
    nb::object quic = nb::module_::import_("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic")
                          .attr("GraphQUIC")(nb::arg("regularize_param") = 0.1);
    quic.attr("fit")(train);
    py_print("sparse precision matrix (QUIC):");
    // The columns are drawn independently, so the entries off the diagonal should be at or near
    // zero.
    py_print(np.attr("round")(quic.attr("precision_"), 2));
    py_print("Mahalanobis distances of the last 8 rows:", np.attr("round")(quic.attr("mahalanobis")(last), 1));
}

/// Stops the Spark context the automatic regressor's search started, here rather than in the
/// interpreter's exit handlers, where the JVM's shutdown races the interpreter's own; a
/// failure to stop is said on stderr and does not fail the demo.
static void stop_spark() {
    nb::object modules = nb::module_::import_("sys").attr("modules");
    // Looks in the loaded modules instead of importing pyspark, so a run that never used Spark
    // returns here without loading it.
    if (!contains(modules, nb::str("pyspark"))) return;
    try {
        // This class attribute is None when no context is running, in which case there is nothing
        // to stop.
        nb::object context = nb::module_::import_("pyspark").attr("SparkContext").attr("_active_spark_context");
        if (!context.is_none()) context.attr("stop")();
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        nb::object err = nb::module_::import_("sys").attr("stderr");
        err.attr("write")(nb::str(("velora-demo: stopping Spark failed: " + std::string(e.what()) + "\n").c_str()));
    }
}

/// The command line takes no arguments: -h/--help prints the usage and exits 0, anything else is
/// argparse's usage error (exit 2); either before the demo starts anything.
static void parse_command_line() {
    nb::object parser = import_name("argparse", "ArgumentParser")(
        nb::arg("prog") = "velora-demo",
        nb::arg("description") =
            "Run the velora_ts_libs demo: list the installed modules, then run each "
            "capability end to end on generated data. The automatic regressor's search "
            "starts a local Spark (a JVM; Java 17 must be installed).");
    // The result is dropped because no options are defined. For help or a usage error argparse
    // raises SystemExit, which leaves demo_main from here as a Python exception.
    parser.attr("parse_args")();
}

static void demo_main() {
    parse_command_line();
    py_print("velora_ts_libs demo");
    list_modules();
    // One generator with a fixed seed is shared by all the sections, so runs draw the same data.
    // Each section continues where the one before stopped: reordering sections, or adding a draw
    // to one, changes the data of those after it.
    nb::object rng = nb::module_::import_("numpy").attr("random").attr("default_rng")(0);
    estimator_setup(rng);
    windows_and_features(rng);
    prediction_intervals(rng);
    forecasting(rng);
    anomalies(rng);
    hawkes(rng);
    // Comes after the last section, so that no section still needs the context when it is stopped.
    stop_spark();
    // Pushes out buffered output before returning to the caller.
    nb::module_::import_("sys").attr("stdout").attr("flush")();
}

VELORA_MODULE(m) {
    m.def("main", demo_main, {}, "Run the demo: installed modules and each capability end to end.");
}
