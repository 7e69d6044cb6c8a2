// Utilities around the statistical forecaster: chronological splits, percentage-error
// metrics, initial training sizes of the engine's models and season detection.
#include <string>

#include "support/velora.h"

using namespace velora;

namespace {

nb::object check(PyObject* o) {
    if (!o) throw nb::python_error();
    return nb::steal(o);
}
// Gives seq[start:stop] with stop excluded, so callers holding a last index must add one. It works
// on lists as well as arrays.
nb::object slice(nb::handle seq, nb::handle start, nb::handle stop) {
    nb::object s = slice_of(start, stop);
    return item(seq, s);
}
// compute_metrics returns this on failure so that callers can still unpack four values.
nb::object none4() {
    return nb::make_tuple(none(), none(), none(), none());
}

// [[value] for value in seq]
nb::list singletons(nb::handle seq) {
    nb::list out;
    for (nb::handle v : seq) {
        nb::list one;
        one.append(v);
        out.append(one);
    }
    return out;
}

// ---- splits ----------------------------------------------------------------

nb::object ts_train_test_split(nb::object cls, nb::object X, nb::object y, nb::object ts_icol_loc, nb::object test_size,
                               nb::object random_state) {
    (void)cls;
    (void)y;  // the targets are cut from X as well
    // X is passed twice so that both halves are cut at the same row. Without shuffling the order
    // is kept and random_state has no effect. Ten rows with test_size 0.2 give rows 0 to 7 for
    // training and 8 to 9 for testing.
    nb::object parts = global("train_test_split")(X, X, nb::arg("test_size") = test_size, nb::arg("shuffle") = false,
                                                  nb::arg("random_state") = random_state);
    nb::object X_train = parts[0], X_test = parts[1], y_train = parts[2], y_test = parts[3];
    // With no time column, the test inputs become row positions that continue after the training
    // rows. For 8 training and 2 test rows X_test is [[8], [9]], while y_test keeps the real
    // values.
    if (eq(ts_icol_loc, nb::int_(-1))) {
        std::size_t n_train = nb::len(X_train), n_test = nb::len(X_test);
        nb::list positions;
        for (std::size_t i = 0; i < n_test; ++i) {
            nb::list one;
            one.append(nb::int_(n_train + i));
            positions.append(one);
        }
        X_test = positions;
    } else {
        // Any value other than -1 must be indexable, such as [0], and only its first element is
        // used. The test inputs become the time values as one-column rows and y_test loses that
        // column. The training parts keep it, so the two sides differ in width.
        nb::object ts_loc = item(ts_icol_loc, nb::int_(0));
        nb::object rows = global("np").attr("asarray")(X_test);
        X_test = singletons(item(rows, nb::make_tuple(all_rows(), ts_loc)));
        y_test = global("np").attr("delete")(y_test, ts_loc, nb::arg("axis") = 1);
    }
    return nb::make_tuple(X_train, X_test, y_train, y_test);
}

// Returns four lists with one entry per fold. Training always starts at row 0 and grows: 6 rows
// and 2 splits give training rows 0 to 1 with test rows 2 to 3, then 0 to 3 with 4 to 5.
nb::object ts_train_test_splits(nb::object cls, nb::object X, nb::object y, nb::object ts_icol_loc,
                                nb::object n_splits) {
    // Besides supplying targets, this gives y the columns that the time-column branch needs for
    // its delete along axis 1.
    if (y.is_none()) y = X;
    nb::list X_train_ary, X_test_ary, y_train_ary, y_test_ary;
    nb::object splitter = global("TimeSeriesSplit")(nb::arg("n_splits") = n_splits);
    nb::object one = nb::int_(1);
    for (nb::handle fold : splitter.attr("split")(X)) {
        nb::object train_index = fold[0], test_index = fold[1];
        // The flag is read from the class, so setting it affects every caller. The print shows at
        // once, while the log line stays hidden as long as the logger is at the WARNING level set
        // at module start.
        if (truthy(cls.attr("debug"))) {
            nb::object flat = test_index.attr("ravel")();
            py_print("TRAIN:", train_index, "TEST:", flat);
            std::string line = "TRAIN: " + nb::cast<std::string>(nb::str(train_index)) +
                               " TEST: " + nb::cast<std::string>(nb::str(flat));
            logger().attr("debug")(line);
        }
        // The fold indices are consecutive, so the first and the last plus one describe the whole
        // range: [0, 1, 2, 3] becomes 0:4. Slicing this way also works when X is a plain list,
        // which cannot be indexed by an array.
        nb::object tr0 = item(train_index, nb::int_(0)), tr1 = item(train_index, nb::int_(-1)) + one;
        nb::object te0 = item(test_index, nb::int_(0)), te1 = item(test_index, nb::int_(-1)) + one;
        nb::object X_train = slice(X, tr0, tr1), X_test = slice(X, te0, te1);
        nb::object y_train = slice(y, tr0, tr1), y_test = slice(y, te0, te1);
        if (eq(ts_icol_loc, nb::int_(-1))) {
            // The test indices are already positions in the full series, so no offset is added as
            // in the single split.
            X_test = singletons(test_index);
            y_test_ary.append(y_test);
        } else {
            nb::object ts_loc = item(ts_icol_loc, nb::int_(0));
            nb::object rows = global("np").attr("asarray")(X_test);
            X_test = singletons(item(rows, nb::make_tuple(all_rows(), ts_loc)));
            y_test = global("np").attr("delete")(y_test, ts_loc, nb::arg("axis") = 1);
            // np.delete returns an array, which is turned into nested lists here. The branch
            // without a time column appends the slice in whatever type y has.
            y_test_ary.append(y_test.attr("tolist")());
        }
        X_train_ary.append(X_train);
        y_train_ary.append(y_train);
        X_test_ary.append(X_test);
    }
    return nb::make_tuple(X_train_ary, X_test_ary, y_train_ary, y_test_ary);
}

// ---- metrics ---------------------------------------------------------------

nb::object mean_absolute_percentage_error(nb::object cls, nb::object y_true, nb::object y_pred) {
    (void)cls;
    // For y_true [100, 200] and y_pred [110, 180] both ratios are 0.1 and the result is 10. A zero
    // in a numeric y_true does not raise in NumPy but gives inf or nan, so None is returned only
    // for real errors such as shapes that do not broadcast.
    try {
        nb::object np = global("np");
        nb::object t = np.attr("array")(y_true), p = np.attr("array")(y_pred);
        nb::object ratio = np.attr("abs")((t - p) / t);
        return np.attr("mean")(ratio) * nb::int_(100);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        logger().attr("debug")("== Error in computing mean_absolute_percentage_error");
        return none();
    }
}

nb::object smape(nb::object cls, nb::object y_true, nb::object y_pred) {
    (void)cls;
    // Flattening matters: an (n, 1) array minus an (n,) array would broadcast to n by n. For 100
    // against 50 the term is 50 / 150 and the result about 66.7. A pair of zeros gives 0 / 0 and
    // makes the mean nan, which adjusted_smape avoids.
    try {
        nb::object np = global("np");
        nb::object t = np.attr("array")(y_true).attr("ravel")(), p = np.attr("array")(y_pred).attr("ravel")();
        nb::object terms = np.attr("abs")(t - p) / (np.attr("abs")(t) + np.attr("abs")(p));
        return np.attr("mean")(terms) * nb::int_(2) * nb::int_(100);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        logger().attr("debug")("== Error in computing smape");
        return none();
    }
}

// Unlike the two metrics above, this has no catch of its own, so NumPy errors reach the caller.
// compute_metrics catches them.
nb::object adjusted_smape(nb::object cls, nb::object y_true, nb::object y_pred) {
    (void)cls;
    nb::object np = global("np");
    nb::object t = np.attr("array")(y_true).attr("ravel")(), p = np.attr("array")(y_pred).attr("ravel")();
    // Without this check an array of length 1 would broadcast against the other and give a
    // plausible but meaningless score.
    if (nb::len(t) != nb::len(p)) {
        logger().attr("error")("adjusted_smape computation error");
        logger().attr("error")("Size of Ground Truth and Predicted Values do not match!, returning None.");
        return none();
    }
    nb::object pred_diff = nb::float_(2.0) * np.attr("abs")(t - p);
    nb::object divide = np.attr("abs")(t) + np.attr("abs")(p);
    // `divide` is a fresh array, so writing into it leaves the inputs alone. For y_true [0, 100]
    // and y_pred [0, 50] the differences are [0, 100] and the denominators [1, 150], so the scores
    // are 0 and 0.667 and the result is about 33.3.
    nb::object small = less(divide, nb::float_(1e-12));
    divide[small] = nb::float_(1.0);
    nb::object scores = np.attr("array")(pred_diff / divide, nb::arg("dtype") = global("float"));
    // Pairs with a NaN on either side are left out of the mean. One score is at most 2, hence the
    // upper end of 200.
    return np.attr("nanmean")(scores) * nb::float_(100.0);
}

nb::object compute_metrics(nb::object cls, nb::object y_true, nb::object y_pred, nb::object verbose) {
    (void)cls;
    if (y_pred.is_none() || y_true.is_none()) {
        logger().attr("warning")("== Error in computing metrics, y_pred or y_true is None");
        return none4();
    }
    y_true = global("np").attr("array")(y_true).attr("ravel")();
    y_pred = global("np").attr("array")(y_pred).attr("ravel")();
    // The shapes must agree before the masks below, because each mask is built from one array and
    // applied to both.
    if (!eq(y_true.attr("shape"), y_pred.attr("shape"))) {
        logger().attr("warning")("== Error in computing metrics, y_pred and y_true are not in the same dimension");
        return none4();
    }
    // Pairs are dropped in two passes, and the second mask must come from the already shortened
    // y_pred or its length would not fit. With y_true [1, nan, 3] and y_pred [1, 2, nan], the
    // first pass leaves [1, 3] and [1, nan], the second [1] and [1].
    nb::object keep = ~global("np").attr("isnan")(y_true);
    y_true = item(y_true, keep);
    y_pred = item(y_pred, keep);
    keep = ~global("np").attr("isnan")(y_pred);
    y_true = item(y_true, keep);
    y_pred = item(y_pred, keep);
    nb::object mae, mse, r2, sm;
    // If no pair is left, sklearn raises on the empty arrays and the handler below returns four
    // None values.
    try {
        mae = global("mean_absolute_error")(y_true, y_pred);
        mse = global("mean_squared_error")(y_true, y_pred);
        r2 = global("r2_score")(y_true, y_pred);
        nb::object np = global("np");
        // A prediction whose largest error is below 1e-12 counts as perfect, even where r2_score
        // has no defined value, as with a single sample.
        if (lt(np.attr("max")(np.attr("abs")(y_pred - y_true)), nb::float_(1e-12))) r2 = nb::float_(1.0);
        sm = global("PelMoraUtils").attr("adjusted_smape")(y_true, y_pred);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        nb::object err = nb::borrow(e.value());
        py_print("== Error in computing metrics: ", err);
        return none4();
    }
    if (truthy(verbose)) {
        py_print("\n=== Evaluation metrics:");
        const char* labels[] = {"MAE", "MSE", "R2", "SMAPE"};
        nb::object values[] = {mae, mse, r2, sm};
        // The smape value can be formatted as a number because adjusted_smape gives None only for
        // unequal sizes, which were ruled out above.
        for (int i = 0; i < 4; ++i) {
            py_print(format(" {:20} : {:10.2f}", labels[i], values[i]));
        }
    }
    return nb::make_tuple(mae, mse, r2, sm);
}

// ---- initial sizes and seasons --------------------------------------------

nb::object get_regular_season_periodicity(nb::object cls, nb::object X, nb::object pm_context,
                                          nb::object sub_season_percent_delta, nb::object max_num_seasons) {
    (void)cls;
    // These two values are what callers see when detection fails: get_init_samples tests for -1
    // and get_bats_init_samples tests for None. If the selector returns an empty list, the lookup
    // of its last element fails and the result is -1 with that empty list.
    nb::object per = nb::int_(-1);
    nb::object all_seasons_lens = none();
    try {
        if (pm_context.is_none()) {
            nb::object environ = global("os").attr("environ");
            // The variable is set before the import so that it is in place while the module loads.
            // It stays set for the rest of the process.
            environ["QIVO_LAZY_JVM"] = "true";
            nb::object importlib = nb::module_::import_("importlib");
            try {
                pm_context = importlib.attr("import_module")("velora_ts_libs.deps.qivo");
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                py_print("Exception importing qivo");
                environ["QIVO_LAZY_JVM"] = "true";
                // If the second attempt fails as well, pm_context is still None. The attribute
                // lookup on it below then raises, and the outer handler turns that into the
                // "Cannot find seasons" warning, so a missing engine does not stop the caller.
                try {
                    pm_context = importlib.attr("import_module")("velora_ts_libs.deps.qivo");
                } catch (nb::python_error& e2) {
                    if (!is_exception(e2)) throw;
                    py_print("Exception importing qivo twice");
                }
            }
        }
        nb::object selector = pm_context.attr("forecasters").attr("season_selector")(sub_season_percent_delta);
        all_seasons_lens = selector.attr("get_multi_season_length")(max_num_seasons, X);
        // Sorting in ascending order puts the longest season last, which is the one taken as
        // `per`. The sorted list is also what the caller receives.
        all_seasons_lens.attr("sort")();
        per = item(all_seasons_lens, nb::int_(-1));
    } catch (nb::python_error& e) {
        // Ordinary errors only: an interrupt or exit still ends the call.
        if (!is_exception(e)) throw;
        logger().attr("warning")("Cannot find seasons");
    }
    return nb::make_tuple(per, all_seasons_lens);
}

// Chooses a size between a fixed base and a slowly growing limit, using the longest season in
// between. A series no longer than the base is used whole.
nb::object get_bats_init_samples(nb::object cls, nb::object num_data_samples, nb::object all_seasson_lens) {
    (void)cls;
    nb::object n = num_data_samples, S = all_seasson_lens;
    nb::object base = nb::int_(1000);
    if (S.is_none()) return le(n, base) ? n : base;
    // This sorts the caller's own list in place.
    S.attr("sort")();
    // The base is 1000 for two or more seasons and 2200 for at most one.
    if (nb::len(S) <= 1) base = nb::int_(2200);
    if (le(n, base)) return n;
    nb::object L = item(S, nb::int_(-1));
    // Two full seasons are wanted, but if they do not fit strictly inside the series a single one
    // is used.
    nb::object two = to_int(nb::int_(2) * L);
    nb::object ac_seas = lt(two, n) ? two : L;
    // The limit is the base plus n / ln(n). For n = 10000 and seasons [7, 3000] it is 1000 + 1085
    // = 2085.
    nb::object init = base + to_int(n / global("np").attr("log")(n));
    nb::object mn = global("min"), mx = global("max");
    init = mn(n, init);
    // The season part is held between base and limit, with the base winning. In the example 6000
    // is cut to 2085. With the single season [24] the base is 2200, so 48 is raised to 2200.
    init = mx(mn(ac_seas, init), base);
    // Several seasons never give more than 2200, so the final cap of 300000 matters only for one
    // season.
    if (nb::len(S) >= 2 && lt(nb::int_(2200), n) && lt(nb::int_(2200), init)) init = nb::int_(2200);
    return mn(init, nb::int_(300000));
}

nb::object get_init_samples(nb::object cls, nb::object X, nb::object pm_context, nb::object init_perc,
                            nb::object upper_limit, nb::object lower_limit) {
    nb::object n_samples = nb::int_(nb::len(X));
    // Both helpers are called through cls, so a subclass that overrides one of them is respected.
    nb::object found = cls.attr("get_regular_season_periodicity")(nb::arg("X") = X, nb::arg("pm_context") = pm_context);
    nb::object per = found[0], all_seasons_lens = found[1];
    nb::object bats_samps = cls.attr("get_bats_init_samples")(n_samples, all_seasons_lens);
    // The floor of 8 applies even when the series itself is shorter.
    if (lt(bats_samps, nb::int_(8))) bats_samps = nb::int_(8);
    nb::object l;
    nb::object mx = global("max");
    if (!eq(per, nb::int_(-1))) {
        // With a season the size is two season lengths, and upper_limit is not applied. A season
        // of 24 gives 48, while a season of 4 gives 8, raised to the default lower limit of 10.
        l = mx(global("math").attr("ceil")(nb::int_(2) * to_int(per)), lower_limit);
    } else {
        // Without a season the size is a share of the rows. With the defaults 1000 rows give 250,
        // and 2000 rows give 500, cut to 300. The upper limit is applied last, so it wins if the
        // two limits conflict.
        l = mx(to_int(nb::int_(nb::len(X)) * init_perc), lower_limit);
        if (lt(upper_limit, l)) l = upper_limit;
    }
    // Half the size equals the season length when two seasons were taken: 48 gives 24. If the
    // lower limit raised the size, it is larger than the season.
    nb::object samples = to_int(l / nb::int_(2));
    return nb::make_tuple(l, samples, bats_samps, per);
}

nb::object get_arima_init_size(nb::object cls, nb::object trial_ind, nb::object data_len) {
    (void)cls;
    nb::object cap = global("min")(data_len, nb::int_(300000));
    // The formula below would give 0 for trial 4, so -1 is returned as a separate signal. For 1000
    // rows, trials 0 to 3 give 1000, 750, 500 and 250.
    if (eq(trial_ind, nb::int_(4))) return nb::int_(-1);
    // Shrink by quarters of the capped length, so that sizes stay within the data used.
    return cap - to_int(trial_ind * cap / nb::int_(4));
}

}  // namespace

// The functions above find these modules and sklearn names through global(), so a name dropped
// here fails only when a function that uses it is called.
VELORA_MODULE(m) {
    m.import("logging");
    m.import("math");
    m.import("os");
    m.import("numpy", "np");
    m.import_from("sklearn.model_selection", {"train_test_split", "TimeSeriesSplit"});
    m.import_from("sklearn.metrics", {"mean_absolute_error", "mean_squared_error", "r2_score"});
    nb::object log = global("logging").attr("getLogger")(m.name());
    m.set("logger", log);
    // At this level the debug messages of the two metrics that return None on failure are not
    // shown, while warnings and errors are.
    log.attr("setLevel")("WARNING");

    // compute_metrics looks this class up by name to reach adjusted_smape, so a rename must be
    // made there too. `debug` is a class attribute because the methods are class methods and need
    // no instance.
    Class(m, "PelMoraUtils", {}, "Splits, error metrics and initial training sizes for the statistical forecaster.")
        .attr("debug", nb::bool_(false))
        .def_classmethod(
            "ts_train_test_split", ts_train_test_split,
            {"cls", "X", "y", arg("ts_icol_loc") = -1, arg("test_size") = 0.2, arg("random_state") = none()},
            "Chronological split into leading training rows and trailing test rows.")
        .def_classmethod("ts_train_test_splits", ts_train_test_splits,
                         {"cls", "X", arg("y") = none(), arg("ts_icol_loc") = -1, arg("n_splits") = 2},
                         "Chronological splits of a forward-chaining time-series cross-validation.")
        .def_classmethod("mean_absolute_percentage_error", mean_absolute_percentage_error, {"cls", "y_true", "y_pred"},
                         "Mean absolute percentage error, or None on failure.")
        .def_classmethod("smape", smape, {"cls", "y_true", "y_pred"},
                         "Symmetric mean absolute percentage error, or None on failure.")
        .def_classmethod("adjusted_smape", adjusted_smape, {"cls", "y_true", "y_pred"},
                         "SMAPE on the 0 to 200 scale with zero denominators replaced by 1; None when sizes differ.")
        .def_classmethod("compute_metrics", compute_metrics, {"cls", "y_true", "y_pred", arg("verbose") = false},
                         "MAE, MSE, R2 and adjusted SMAPE of a prediction.")
        .def_classmethod("get_init_samples", get_init_samples,
                         {"cls", "X", arg("pm_context") = none(), arg("init_perc") = 0.25, arg("upper_limit") = 300,
                          arg("lower_limit") = 10},
                         "Initial size, samples per season, BATS initial size and season length of a series.")
        .def_classmethod(
            "get_regular_season_periodicity", get_regular_season_periodicity,
            {"cls", "X", arg("pm_context") = none(), arg("sub_season_percent_delta") = 0.0, arg("max_num_seasons") = 2},
            "Largest season length and all season lengths found by the engine's season selector.")
        .def_classmethod("get_bats_init_samples", get_bats_init_samples,
                         {"cls", "num_data_samples", "all_seasson_lens"}, "Initial training size of a BATS model.")
        .def_classmethod("get_arima_init_size", get_arima_init_size, {"cls", "trial_ind", "data_len"},
                         "Minimum training size of an ARIMA fitting attempt.")
        .finish();
}
