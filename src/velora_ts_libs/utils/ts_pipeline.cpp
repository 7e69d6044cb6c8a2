// The product's forecasting pipeline: a scikit-learn Pipeline that gives every
// column of its series a role (target, feature, exogenous), keeps the last
// exogenous values seen in training, completes future exogenous rows and forecasts
// windows of any length, in rounds of its horizon when the window is longer.
#include "support/velora.h"
#include "support/keep.h"

#include <algorithm>
#include <string>

using namespace velora;
using namespace nb::literals;

// Column bookkeeping and multi-round forecasting wrapped around the base Pipeline's fit and
// predict. The constructor decides whether the pipeline is exogenous, and that flag then picks the
// path. Fit either saves the last exogenous row or cuts the table down to its targets; predict
// either completes the future exogenous rows or makes the same cut, then runs the steps once or in
// rounds that feed each forecast back as history. The shared state lives in Python attributes of
// the pipeline. An exogenous pipeline needs exogenous_state_, from fit or from the constructor,
// before it can predict.
static nb::handle TSPipeline;

namespace {

nb::object new_list() {
    return nb::list();
}

nb::object numbered(std::size_t n) {
    nb::list out;
    for (std::size_t i = 0; i < n; ++i) out.append(nb::int_(i));
    return out;
}

bool exogenous(nb::handle self) {
    return truthy(self.attr("is_exogenous_pipeline_"));
}

std::size_t size_of(nb::handle sized) {
    Py_ssize_t n = nb::len(sized);
    return (std::size_t)n;
}

// Needs a two-dimensional X: a one-dimensional array has no shape[1], so the look-up raises.
long columns_of(nb::handle X) {
    return nb::cast<long>(X.attr("shape")[nb::int_(1)]);
}

/// The scikit-learn pipeline prediction: every step's transform, the last step's predict.
/// `checked`: the pipeline already passed the base's fitted check in this call, or
/// holds the very steps its own fit fitted, so the steps are called as the base calls
/// them without checking again (unless metadata routing is on, which the base alone
/// knows how to route).
nb::object base_predict(nb::handle self, nb::handle X, const nb::dict& params, bool checked = false) {
    // The configuration is read on each call, since metadata routing can be switched on between
    // two predictions.
    if (checked && !truthy(global("get_config")()["enable_metadata_routing"])) {
        nb::object Xt = nb::borrow(X);
        nb::object steps = self.attr("steps");
        const std::size_t n = nb::len(steps);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            nb::object step = nb::borrow(steps[nb::int_(i)])[nb::int_(1)];
            // None and "passthrough" are scikit-learn's two ways to disable a step; neither has a
            // transform method, so the table goes on unchanged.
            if (step.is_none() || (is_str(step) && eq(step, nb::str("passthrough")))) continue;
            Xt = step.attr("transform")(Xt);
        }
        // Only the last step receives the predict parameters, supporting_features among them; the
        // transforms see the table alone.
        nb::object last = nb::borrow(steps[nb::int_(-1)])[nb::int_(1)];
        return last.attr("predict")(Xt, **params);
    }
    // Goes through super_ because self.predict is tsp_predict, which calls this function and would
    // recurse.
    nb::object predict = super_(TSPipeline, self).attr("predict");
    return predict(X, **params);
}

/// Width of the training table: its column labels, else the widest column position.
long training_width(nb::handle self, nb::handle targets, nb::handle exog) {
    nb::object names = nb::getattr(self, "feature_columns_names", none());
    if (!names.is_none()) return (long)size_of(names);
    // Without labels the width is a lower bound: targets [0] and exogenous columns [2, 5] give 6,
    // and unused columns further right go unnoticed.
    long width = 0;
    for (nb::handle list : {targets, exog})
        for (nb::handle c : list) width = std::max(width, nb::cast<long>(c) + 1);
    return width;
}

// Rejects positions outside 0..width-1 before they index the rows built in tsp_predict. A negative
// position has to be caught here, because NumPy would accept it and count from the right.
void check_positions(nb::handle positions, long width) {
    for (nb::handle c : positions) {
        long i = nb::cast<long>(c);
        if (i < 0 || i >= width)
            raise(PyExc_ValueError, "Column " + std::to_string(i) + " is not a column of the " + std::to_string(width) +
                                        "-column table the forecast extends.");
    }
}

/// The step objects, in order: what fit leaves fitted.
nb::object fitted_steps_key(nb::handle self) {
    nb::list objects;
    for (nb::handle pair : self.attr("steps")) objects.append(nb::borrow(pair)[nb::int_(1)]);
    return nb::tuple(objects);
}

/// The pipeline holds the very steps its own fit fitted, so the base's fitted check
/// (which builds every step's tags) has nothing to find.
bool fitted_by_own_fit(nb::handle self) {
    // Compares by identity, step by step and in order, with the tuple tsp_fit recorded. Replacing,
    // adding, removing or reordering a step makes this false, and the prediction then goes through
    // the base's own check. Step names are not compared, so a rename alone changes nothing.
    nb::object recorded = nb::getattr(self, "_fitted_steps", none());
    if (recorded.is_none() || !is_tuple(recorded)) return false;
    nb::object steps = self.attr("steps");
    if (nb::len(steps) != nb::len(recorded)) return false;
    std::size_t i = 0;
    for (nb::handle pair : steps)
        if (!nb::borrow(pair)[nb::int_(1)].is(recorded[nb::int_(i++)])) return false;
    return true;
}

// Removes the key from d itself and returns its value, or the fallback when the key is absent.
// Callers rely on the removal to keep their own options away from the base constructor and the
// last step.
nb::object pop(nb::dict& d, const char* key, nb::handle fallback) {
    nb::object k = nb::str(key);
    if (!d.contains(k)) return nb::borrow(fallback);
    nb::object v = d[k];
    nb::del(d[k]);
    return v;
}

}  // namespace

// Normalises the column lists, then compares them as sets, so order and duplicates do not matter
// in choosing between endogenous and exogenous. Targets [3, 1] with features -1 are endogenous:
// input_target_columns_ keeps [3, 1] while target_columns and feature_columns both become [0, 1].
// Targets [0] with features [0, 2] are exogenous and keep their positions. Features left at None
// become an empty list, which differs from any non-empty target list, so that pipeline counts as
// exogenous with no exogenous columns.
static void tsp_init(nb::object self, nb::object steps, nb::object target_columns, nb::object feature_columns,
                     nb::object prediction_horizon, nb::object exogenous_state_, nb::dict kwargs) {
    if (target_columns.is_none() || !truthy(target_columns)) target_columns = new_list();
    if (feature_columns.is_none() || !truthy(feature_columns)) feature_columns = new_list();
    // Must come before the set comparison below: -1 stands for the targets and is not itself a
    // column.
    if (eq(feature_columns, nb::int_(-1))) feature_columns = target_columns;
    nb::setattr(self, "prediction_horizon", prediction_horizon);
    nb::setattr(self, "feature_columns", feature_columns);
    nb::setattr(self, "target_columns", target_columns);
    bool endogenous = eq(py_set(target_columns), py_set(feature_columns));
    nb::object given_targets = none();
    if (endogenous) {
        // The steps address the targets as the first n columns: fit and predict cut the
        // caller's table to the given target positions, in their order, first.
        given_targets = nb::list(target_columns);
        nb::object renumbered = numbered(size_of(target_columns));
        nb::setattr(self, "target_columns", renumbered);
        nb::setattr(self, "feature_columns", nb::list(renumbered));
    }
    // None for an exogenous pipeline, whose steps see the whole table; _remove_exogenous_features
    // takes None to mean that target_columns address the table directly.
    nb::setattr(self, "input_target_columns_", given_targets);
    nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(!endogenous));
    nb::setattr(self, "future_exogenous_cache_", none());
    nb::setattr(self, "exogenous_state_", exogenous_state_);
    nb::setattr(self, "default_exogenous_model_", global("previous")("default_value"_a = 0));
    nb::dict rest(kwargs);
    // Taken out of the keywords first, because what remains goes to the base constructor, which
    // has no such parameter.
    nb::setattr(self, "feature_columns_names", pop(rest, "feature_columns_names", none()));
    nb::object init = super_(TSPipeline, self).attr("__init__");
    init(steps, **rest);
}

// Restores the base state, then fills in what a state saved without is_exogenous_pipeline_ lacks.
// Such a pipeline is treated as endogenous, with its targets and horizon looked up on the pipeline
// and then on its steps. Attributes the restored state already holds are kept.
static void tsp_setstate(nb::object self, nb::object state) {
    super_(TSPipeline, self).attr("__setstate__")(state);
    if (!nb::hasattr(self, "is_exogenous_pipeline_")) {
        nb::object logger = global("logger");
        nb::object score = global("Score");
        logger.attr("info")("Inferring parameters");
        nb::dict params;
        try {
            nb::object targets = nb::list(score.attr("get_target_columns")(self));
            params["is_exogenous_pipeline_"] = nb::bool_(false);
            params["feature_columns"] = nb::list(targets);
            params["target_columns"] = targets;
            params["prediction_horizon"] = score.attr("get_prediction_win")(self);
        } catch (nb::python_error& e) {
            // Only ordinary exceptions lead to the fallback; others, such as KeyboardInterrupt,
            // carry on upwards.
            if (!is_exception(e)) throw;
            logger.attr("warning")("Encounter an issue inferring parameters");
            params.clear();
            params["is_exogenous_pipeline_"] = nb::bool_(false);
            params["feature_columns"] = new_list();
            params["target_columns"] = new_list();
            // The fallback tolerates missing targets but not a missing horizon: this look-up
            // raises again and the restore fails, since predict cannot work without a horizon.
            params["prediction_horizon"] = score.attr("get_prediction_win")(self);
        }
        logger.attr("info")(global("pprint").attr("pformat")(params));
        for (auto [key, value] : params)
            if (!nb::hasattr(self, key)) nb::setattr(self, key, value);
    }
    // Outside the branch above so that a state which has the flag but not this attribute also gets
    // it; _get_future_exogenous can then report the missing state with its own message.
    if (!nb::hasattr(self, "exogenous_state_")) nb::setattr(self, "exogenous_state_", none());
}

static nb::object tsp_sklearn_clone(nb::object self) {
    // Built from the cloned parameters: the constructor normalises and renumbers its
    // column lists, which scikit-learn's identity check of parameters would refuse.
    nb::object clone = global("clone");
    nb::dict params;
    for (auto [key, value] : nb::borrow<nb::dict>(self.attr("get_params")("deep"_a = false)))
        params[key] = clone(value, "safe"_a = false);
    // These options reach the constructor through **kwargs rather than as named parameters, so
    // they are read from the pipeline itself. They are handed over as they are, not cloned.
    for (const char* option : {"memory", "verbose", "transform_input"})
        if (nb::hasattr(self, option)) params[option] = self.attr(option);
    nb::object names = nb::getattr(self, "feature_columns_names", none());
    params["feature_columns_names"] = names.is_none() ? names : nb::object(nb::list(names));
    nb::object copy = self.attr("__class__")(**params);
    nb::object given = nb::getattr(self, "input_target_columns_", none());
    // The constructor was given the renumbered lists, so the copy has recorded [0, 1] where the
    // caller once gave [3, 1]. Putting the original positions back lets the copy cut a full-width
    // table at the right columns.
    if (!given.is_none() && !exogenous(copy)) nb::setattr(copy, "input_target_columns_", nb::list(given));
    return copy;
}

// Feature columns that are not targets, in the order of feature_columns: targets [0] and features
// [3, 0, 2] give [3, 2]. That order is also the column order of exogenous_state_ and of the
// supporting_features a caller passes, so changing it would misalign a saved state.
static nb::object tsp_get_exogenous_indices(nb::object self) {
    nb::object targets = self.attr("target_columns");
    nb::list out;
    for (nb::handle f : self.attr("feature_columns"))
        if (!contains(targets, f)) out.append(f);
    return out;
}

// Returns exactly n_f rows of exogenous values, one column per exogenous index, where n_f is the
// requested window rounded up to whole horizons. Rows the caller gave come first; the rest start
// as NaN and are left to the imputer in default_exogenous_model_, which sees the saved state and X
// above them. The result is also kept in future_exogenous_cache_.
static nb::object tsp_get_future_exogenous(nb::object self, nb::object X, nb::object supporting_features,
                                           nb::object verbose, nb::dict kwargs) {
    nb::object np = global("np");
    nb::object e = self.attr("_get_exogenous_indices")();
    const std::size_t n_e = size_of(e);
    nb::object h = self.attr("prediction_horizon");
    nb::object w = kwargs.contains("ph_requested") ? nb::object(kwargs["ph_requested"]) : h;
    if (w.is_none()) w = h;
    // Rounded up because predict hands each round a full horizon of rows: a window of 10 with a
    // horizon of 4 gives ceil(2.5) * 4 = 12.
    nb::object n_f = global("ceil")(w / h) * h;
    // An array with no rows or no columns counts as not given, so it skips the column check below.
    if (!supporting_features.is_none() && contains(np.attr("shape")(supporting_features), nb::int_(0)))
        supporting_features = none();
    if (!supporting_features.is_none()) {
        nb::dict kw;
        kw["dtype"] = np.attr("float64");
        // NaN is let through on purpose: gaps inside the given rows are passed to the imputer
        // along with the missing tail.
        supporting_features = check_array_allow_nonfinite(supporting_features, kw);
        if (lt(n_f, nb::int_(nb::len(supporting_features)))) {
            global("logger").attr("warning")(nb::str(
                ("Using the first " + nb::cast<std::string>(nb::str(n_f)) + " rows of provided future exogenous.")
                    .c_str()));
            supporting_features = row_slice(supporting_features, none(), n_f);
        }
        if (columns_of(supporting_features) != (long)n_e)
            raise(PyExc_ValueError,
                  "Provided future exogenous value must be None or have " + std::to_string(n_e) + " columns.");
    }
    // Starts as all NaN, so a shorter supporting_features fills only the top rows. With n_f = 12
    // and 5 rows given, rows 5 to 11 stay NaN.
    nb::object B = np.attr("ones")(nb::make_tuple(n_f, n_e)) * np.attr("nan");
    if (!supporting_features.is_none())
        B[slice_of(none(), nb::int_(nb::len(supporting_features)))] = supporting_features;
    nb::object state = self.attr("exogenous_state_");
    // Required even when the caller supplied every future row, because the state is always the
    // first row of the stacked table.
    if (state.is_none())
        raise(PyExc_ValueError,
              "The exogenous pipeline has no saved exogenous state: fit it, or construct it "
              "with exogenous_state_, before predicting.");
    // The rows are stacked in time order: state, X, future. The state gives the imputer an earlier
    // row even when X is None.
    nb::list parts;
    parts.append(np.attr("reshape")(state, nb::make_tuple(1, -1)));
    if (!X.is_none()) parts.append(columns(X, e));
    parts.append(B);
    nb::object A = np.attr("vstack")(parts);
    if (truthy(verbose))
        global("logger").attr("info")(
            nb::str("Future exogenous in: {} dtype: {}").attr("format")(nb::str(B), B.attr("dtype")));
    // Drops the state and X rows again. One state row, 5 rows of X and 12 future rows make 18, of
    // which the last 12 are returned.
    nb::object R =
        row_slice(self.attr("default_exogenous_model_").attr("transform")(A), nb::int_(-1) * n_f, none());
    nb::setattr(self, "future_exogenous_cache_", R);
    if (truthy(verbose))
        global("logger").attr("info")(
            nb::str("Future exogenous out: {} dtype: {}").attr("format")(nb::str(R), R.attr("dtype")));
    return R;
}

// Keeps the last row of the exogenous columns as a one-dimensional array, which
// _get_future_exogenous later reshapes to a single row. Imputation runs only if that row has a
// NaN, and then over all rows, so that earlier values are available to it. A NaN that survives
// raises, so fit stops before any step is fitted.
static void tsp_save_exogenous_state(nb::object self, nb::object X) {
    nb::object np = global("np");
    nb::object e = self.attr("_get_exogenous_indices")();
    nb::object W = columns(X, e);
    nb::object last = W[nb::int_(-1)];
    if (truthy(np.attr("any")(np.attr("isnan")(last)))) {
        W = self.attr("default_exogenous_model_").attr("transform")(W);
        if (truthy(np.attr("any")(np.attr("isnan")(W[nb::int_(-1)]))))
            raise(PyExc_ValueError, "Unable to properly save state for exogenous features");
    }
    nb::setattr(self, "exogenous_state_", W[nb::int_(-1)]);
}

// Sets the lists on the pipeline and passes them on to each step that has an _adjust_indices
// method. Disabled steps, None or "passthrough", have no such method and are skipped.
static void tsp_adjust_indices(nb::object self, nb::object target_columns, nb::object feature_columns) {
    if (target_columns.is_none()) target_columns = new_list();
    if (feature_columns.is_none()) feature_columns = new_list();
    if (exogenous(self)) raise(PyExc_RuntimeError, "Should not call adjust_indices on an exogenous pipeline");
    nb::setattr(self, "target_columns", target_columns);
    nb::setattr(self, "feature_columns", feature_columns);
    nb::setattr(self, "input_target_columns_", none());  // the lists address the narrowed table now
    for (nb::handle pair : self.attr("steps")) {
        nb::object step = nb::borrow(pair)[nb::int_(1)];
        nb::object adjust = nb::getattr(step, "_adjust_indices", none());
        if (!adjust.is_none() && is_callable(adjust))
            adjust("target_columns"_a = target_columns, "feature_columns"_a = feature_columns);
    }
}

// Cuts X to the target columns in target order. With given targets [3, 1] and 5 recorded labels, a
// 5-column X yields its columns 3 and 1, while a 2-column X is taken as already narrowed and
// yields columns 0 and 1. The table's width is the only thing that tells the two cases apart.
static nb::object tsp_remove_exogenous_features(nb::object self, nb::object X) {
    if (X.is_none()) return X;
    nb::object targets = self.attr("target_columns");
    nb::object given = nb::getattr(self, "input_target_columns_", none());
    nb::object names = nb::getattr(self, "feature_columns_names", none());
    // A table of the training width holds the targets at the positions the caller
    // gave; a narrower one (n columns) holds them alone, in their order.
    if (given.is_none() || names.is_none() || !eq(targets, numbered(size_of(targets))) ||
        size_of(given) != size_of(targets) || columns_of(X) != (long)size_of(names))
        return columns(X, targets);
    const long width = columns_of(X);
    bool inside = true;
    for (nb::handle c : given) {
        long i = nb::cast<long>(c);
        inside = inside && i >= 0 && i < width;
    }
    if (inside) return columns(X, given);
    // Reached when the pipeline was trained on a table that was already narrowed: given [3, 1]
    // with two recorded labels does not fit inside two columns, so the renumbered positions apply.
    if (width == (long)size_of(targets)) return columns(X, targets);
    raise(PyExc_ValueError, "The target columns " + nb::cast<std::string>(nb::repr(given)) +
                                " are not columns of a table of " + std::to_string(width) + " columns.");
}

// Selects the training columns by label, so extra columns may stand anywhere in the frame. Arrays,
// and frames no wider than the training table, pass unchanged and are left to the width check in
// tsp_predict.
static nb::object tsp_remove_unused_features(nb::object self, nb::object X) {
    if (!is_instance(X, global("pd").attr("DataFrame"))) return X;
    nb::object names = nb::getattr(self, "feature_columns_names", none());
    if (names.is_none() || columns_of(X) <= (long)size_of(names)) return X;
    return X[nb::list(names)];
}

// Order matters here. The labels are recorded first because _remove_exogenous_features compares
// their number with the width of X, and the cut comes before _adjust_indices because that call
// clears the caller's positions the cut needs.
static nb::object tsp_fit(nb::object self, nb::object X, nb::object y, nb::dict fit_params) {
    if (!is_instance(X, global("np").attr("ndarray"))) raise(PyExc_ValueError, product_message("VELORATSLIBS0019E"));
    const long k = columns_of(X);
    nb::object names = nb::getattr(self, "feature_columns_names", none());
    // Labels that do not match the table's width are replaced by position strings: three columns
    // become "0", "1", "2".
    if (names.is_none() || (long)size_of(names) != k) {
        nb::list labels;
        for (long i = 0; i < k; ++i) labels.append(nb::str(nb::int_(i)));
        nb::setattr(self, "feature_columns_names", labels);
    }
    if (exogenous(self)) {
        self.attr("_save_exogenous_state")(X);
    } else {
        X = self.attr("_remove_exogenous_features")(X);
        nb::object given = nb::getattr(self, "input_target_columns_", none());
        self.attr("_adjust_indices")("target_columns"_a = self.attr("target_columns"),
                                     "feature_columns"_a = self.attr("feature_columns"));
        // Put back after _adjust_indices cleared it, so that predict can still cut a table of the
        // full training width.
        nb::setattr(self, "input_target_columns_", given);
    }
    nb::dict kw(fit_params);
    kw["y"] = y;
    nb::object fit = super_(TSPipeline, self).attr("fit");
    nb::object fitted = fit(X, **kw);
    // Recorded only after the base fit, which may put fitted clones in place of the original
    // steps; a tuple taken earlier could hold objects the pipeline no longer uses.
    nb::setattr(self, "_fitted_steps", fitted_steps_key(self));
    return fitted;
}

// Checks the width of X, settles the window w against the horizon h, completes the exogenous rows,
// then takes one of three paths. A window shorter than h is cut from one full prediction, an equal
// one is returned as it is, and a longer one is built in rounds. X may be None, in which case the
// forecast starts from the end of training.
static nb::object tsp_predict(nb::object self, nb::object X, nb::dict predict_params) {
    nb::object np = global("np");
    X = self.attr("_remove_unused_features")(X);
    if (is_instance(X, global("pd").attr("DataFrame"))) X = X.attr("to_numpy")();
    const bool exog = exogenous(self);
    if (!X.is_none()) {
        nb::object c = X.attr("shape")[nb::int_(1)];
        nb::object n_features = nb::int_(size_of(self.attr("feature_columns")));
        nb::object names = nb::getattr(self, "feature_columns_names", none());
        if (names.is_none()) {
            if (!eq(c, n_features)) raise(PyExc_ValueError, product_message("VELORATSLIBS0105E", n_features, c));
        } else if (!eq(c, n_features) && !eq(c, nb::int_(size_of(names)))) {
            if (exog) raise(PyExc_ValueError, product_message("VELORATSLIBS0105E", n_features, c));
            raise(PyExc_ValueError, product_message("VELORATSLIBS0107E", nb::int_(size_of(self.attr("target_columns"))),
                                                    nb::int_(size_of(names)), c));
        }
    }
    if (!exog) X = self.attr("_remove_exogenous_features")(X);

    // Copied so that the pops below do not change the dictionary that came in.
    nb::dict params = nb::borrow<nb::dict>(predict_params.attr("copy")());
    nb::object h = self.attr("prediction_horizon");
    nb::object w = pop(params, "forecast_window", none());
    if (w.is_none()) w = h;
    if (!is_int(w) || lt(w, nb::int_(1))) raise(PyExc_ValueError, product_message("VELORATSLIBS0106E"));
    nb::object future = pop(params, "supporting_features", none());
    nb::object history = X;
    // Number of history rows before the forecast. The rounds append to history, so the result is
    // cut out from this row on.
    nb::object initial = nb::int_(X.is_none() ? 0 : nb::len(X));

    if (!future.is_none()) {
        if (exog) {
            nb::object last = nb::borrow(self.attr("steps")[nb::int_(-1)])[nb::int_(-1)];
            std::string type_name = nb::cast<std::string>(nb::getattr(last.attr("__class__"), "__name__"));
            // Only a warning: the values are still completed and passed to the last step.
            if (truthy(last) && type_name.find("Ensembler") != std::string::npos &&
                !truthy(nb::getattr(last, "is_future_exogenous_pipeline_", nb::bool_(false))))
                global("logger").attr("warning")(product_message("VELORATSLIBS0010W"));
        } else {
            global("logger").attr("warning")(product_message("VELORATSLIBS0011W"));
            future = none();  // an endogenous pipeline has no exogenous columns to use them for
        }
    }
    if (exog) {
        nb::object verbose = pop(params, "verbose", nb::bool_(false));
        future = self.attr("_get_future_exogenous")(X, future, "verbose"_a = verbose, "ph_requested"_a = w);
        // Passed even when the caller gave no future values, so the last step of an exogenous
        // pipeline always receives completed rows.
        params["supporting_features"] = future;
    }

    const bool checked = fitted_by_own_fit(self);
    if (lt(w, h)) return row_slice(base_predict(self, X, params, checked), none(), w);
    if (eq(w, h)) return base_predict(self, X, params, checked);

    // A window of 10 with a horizon of 4 takes 3 rounds and produces 12 rows; the final slice from
    // initial to initial + 10 drops the surplus 2.
    const long rounds = nb::cast<long>(global("ceil")(w / h));
    const long hz = nb::cast<long>(h);
    nb::object end = initial + w;
    if (future.is_none()) {
        for (long k = 0; k < rounds; ++k) {
            // Without a recorded fit the first round goes through the base with its fitted check;
            // later rounds can skip it, as the steps have not changed in between.
            nb::object P = base_predict(self, history, nb::borrow<nb::dict>(params.attr("copy")()), checked || k > 0);
            history = history.is_none() ? P : np.attr("vstack")(nb::make_tuple(history, P));
        }
        return row_slice(history, initial, end);
    }
    // The full set of future rows is removed here because each round passes only its own slice:
    // with a horizon of 4, round 1 gets rows 4 to 7.
    pop(params, "supporting_features", none());
    nb::object targets = nb::list(global("Score").attr("get_target_columns")(self));
    nb::object exog_cols = self.attr("_get_exogenous_indices")();
    // With no history there is no table to measure, so the width comes from training. The rows
    // built below must have this layout, since the steps address columns by position.
    const long width = history.is_none() ? training_width(self, targets, exog_cols) : columns_of(history);
    check_positions(targets, width);
    check_positions(exog_cols, width);
    nb::object all = all_rows();
    for (long k = 0; k < rounds; ++k) {
        nb::object F_k = row_slice(future, nb::int_(hz * k), nb::int_(hz * k + hz));
        nb::dict call = nb::borrow<nb::dict>(params.attr("copy")());
        call["supporting_features"] = F_k;
        nb::object P = base_predict(self, history, call, checked || k > 0);
        // Checked before P is written into the target columns, where NumPy could broadcast a
        // single column silently across several targets.
        if (columns_of(P) != (long)size_of(targets))
            raise(PyExc_ValueError, "The last step forecast " + std::to_string(columns_of(P)) + " columns for " +
                                        std::to_string(size_of(targets)) + " target columns.");
        // The round's rows as the table lays them out: predictions at the target
        // positions, future exogenous values at theirs; a column the pipeline does not
        // use repeats its last value (0 when the forecast starts from the training data).
        nb::object holder = np.attr("zeros")(nb::make_tuple(nb::len(P), width));
        if (!history.is_none() && nb::len(history) > 0) holder[nb::make_tuple(all, all)] = history[nb::int_(-1)];
        // Targets and exogenous columns never overlap, by the definition of
        // _get_exogenous_indices, so these two assignments cannot overwrite each other.
        holder[nb::make_tuple(all, targets)] = P;
        holder[nb::make_tuple(all, exog_cols)] = F_k;
        history = history.is_none() ? holder : np.attr("vstack")(nb::make_tuple(history, holder));
    }
    // The history carries every column of the table, so the forecast rows are reduced to the
    // targets, in target order.
    return row_slice(history, initial, end)[nb::make_tuple(all, targets)];
}

// The imports come first because they fill the module names that global(...) looks up, and the
// class below needs Pipeline as its base when it is created.
VELORA_MODULE(m) {
    m.set("__doc__", nb::str("A customised pipeline for the package's time-series forecasting: it generates\n"
                             "predictions when there are no additional observations (X is None) and imputes\n"
                             "future exogenous values with an imputer held in the pipeline."));
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("math", {"ceil"});
    m.import("pprint");
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("sklearn.utils.validation", {"check_array"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn", {"get_config"});
    m.import_from("velora_ts_libs.transforms.imputers", {"VeloraTSImputer", "previous"});
    m.import_from("velora_ts_libs.utils.score", {"Score"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    m.import_from("velora_ts_libs.sklearn.velora_ts_pipeline", {"VeloraTSPipeline"});
    m.import("logging");
    m.set("logger", global("logging").attr("getLogger")(module_name()));

    // The methods hand this handle to super_ to reach the base class, so it must be set before any
    // pipeline is constructed. A plain nb::handle owns no reference of its own.
    TSPipeline = keep(
        Class(m, "TSPipeline", {global("Pipeline")},
              "Time-series pipeline: works like the scikit-learn Pipeline, but also predicts when\n"
              "there are no additional observations and manages future exogenous values.\n\n"
              "Parameters\n----------\n"
              "steps : list of (name, estimator) pairs; the last one forecasts.\n"
              "target_columns : list of int\n    Columns to forecast.\n"
              "feature_columns : list of int or -1, default=None\n"
              "    Model inputs; -1 means the target columns. Equal target and feature sets make\n"
              "    the pipeline endogenous (targets renumbered 0..n-1), otherwise it is exogenous.\n"
              "prediction_horizon : int, default=1\n    Rows the last step forecasts in one call.\n"
              "exogenous_state_ : ndarray of shape (n_exogenous,), default=None\n"
              "    The last exogenous values of the training data.\n"
              "**kwargs : feature_columns_names (column labels), and the Pipeline's memory, verbose.")
            .def("__init__", tsp_init,
                 {"self", "steps", "target_columns", arg("feature_columns") = none(), arg("prediction_horizon") = 1,
                  arg("exogenous_state_") = none(), varkw("kwargs")})
            .def("__setstate__", tsp_setstate, {"self", "state"})
            .def("__sklearn_clone__", tsp_sklearn_clone, {"self"}, "An unfitted copy built from the cloned parameters.")
            .def("_get_exogenous_indices", tsp_get_exogenous_indices, {"self"})
            .def("_get_future_exogenous", tsp_get_future_exogenous,
                 {"self", "X", "supporting_features", arg("verbose") = false, varkw("kwargs")})
            .def("_save_exogenous_state", tsp_save_exogenous_state, {"self", "X"})
            .def("_adjust_indices", tsp_adjust_indices,
                 {"self", arg("target_columns") = none(), arg("feature_columns") = none()})
            .def("_remove_exogenous_features", tsp_remove_exogenous_features, {"self", "X"})
            .def("_remove_unused_features", tsp_remove_unused_features, {"self", "X"})
            .def("fit", tsp_fit, {"self", arg("X") = none(), arg("y") = none(), varkw("fit_params")},
                 "Record the column labels, save the exogenous state or narrow an endogenous\n"
                 "pipeline to its targets, then fit the steps; returns the pipeline.")
            .def("predict", tsp_predict, {"self", arg("X") = none(), varkw("predict_params")},
                 "Forecast forecast_window rows (default prediction_horizon) after the history\n"
                 "and the new rows X, completing future exogenous rows (supporting_features).")
            .finish());
}
