// Predictive imputation: every variable of a series is predicted by a regressor
// from the lag matrix of the series (its own earlier values and all values of the
// other variables), round after round, starting from a base imputer's fill.
#include "support/velora.h"

#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

// Fills the gaps of a multivariate series by regression on its lag matrix, improving the estimate
// in rounds. Fitting prepares the data, takes a first fill from a cloned base imputer, lets rounds
// train one model per variable with gaps, then trains models for the remaining variables. Imputing
// new data repeats the first fill and the rounds with the stored models and column means, so it
// needs a completed fit. Both paths share first_estimate and rounds, whose flags choose between
// fitting and reusing.
long index_of(nb::handle v) {
    return nb::cast<long>(global("operator").attr("index")(v));
}

long order_of(nb::handle self) {
    // Orders below 1 count as 1, so a row always has at least its current values; 0 and -3 both
    // give 1.
    long k = index_of(self.attr("order"));
    return k < 1 ? 1 : k;
}

/// Regressor inputs for every row of the current estimate Y: its lag matrix, the
/// rows before the first taken as the first row's values.
nb::object features(nb::handle self, nb::object Y) {
    return global("_fill_edges")(global("_lag_matrix")(Y, order_of(self)));
}

/// Columns of the features other than variable j's current value.
nb::object inputs_of(nb::object F, long j) {
    // Column j has to go because it holds the very value being predicted, and a model given it
    // would simply learn to copy it. This relies on the lag matrix placing the current values
    // first, in variable order. With six columns and j = 1, columns 0, 2, 3, 4 and 5 remain.
    nb::object np = global("np");
    nb::object keep = np.attr("ones")(F.attr("shape")[1], "dtype"_a = "bool");
    keep[nb::int_(j)] = nb::bool_(false);
    return F[nb::make_tuple(all_rows(), keep)];
}

/// The starting estimate: the base imputer's fill, column values where it leaves gaps.
nb::object first_estimate(nb::object data, nb::object base, nb::object means, bool fit) {
    nb::object np = global("np");
    // np.array copies, so the writes below do not reach an array the base imputer may still hold.
    nb::object Y = np.attr("array")(fit ? base.attr("fit_transform")(data) : base.attr("transform")(data),
                                    "dtype"_a = np.attr("float64"));
    nb::object left = np.attr("isnan")(Y);
    // The boolean mask and nonzero both walk the cells row by row, so each gap is paired with its
    // own column's mean. Gaps at (0, 2) and (3, 1) take means[2] and means[1].
    if (truthy(left.attr("any")())) Y[left] = means[np.attr("nonzero")(left)[1]];
    return Y;
}

/// Rounds of predicting the missing cells of every variable; `train` fits a new
/// clone of base_model per variable and round (kept in `models`), otherwise the
/// fitted `models` predict. Returns the number of rounds made.
long rounds(nb::handle self, nb::object& Y, nb::object missing, nb::dict models, bool train) {
    // Y is a reference and is rebound to the newest estimate, so the caller sees the result there,
    // while models is a handle to the caller's dictionary and is filled in place. With no missing
    // cell, or max_iter below 1, Y stays as the first estimate and no model is fitted.
    nb::object np = global("np"), clone = global("clone");
    const long max_iter = index_of(self.attr("max_iter"));
    const double tol = nb::cast<double>(self.attr("tol"));
    const long vars = nb::cast<long>(Y.attr("shape")[1]);
    nb::object all = all_rows();
    long done = 0;
    if (!truthy(missing.attr("any")())) return 0;
    for (long it = 0; it < max_iter; ++it) {
        // The features are computed once per round from Y while predictions go into next, so every
        // variable sees the previous round's values and the order of the variables does not affect
        // the inputs.
        nb::object F = features(self, Y);
        nb::object next = Y.attr("copy")();
        for (long j = 0; j < vars; ++j) {
            nb::object gap = missing[nb::make_tuple(all, nb::int_(j))];
            if (!truthy(gap.attr("any")())) continue;
            nb::object X = inputs_of(F, j);
            nb::object model;
            if (train) {
                model = clone(self.attr("base_model"));
                // Only rows where the variable was observed are training targets; filled cells
                // would teach the model its own earlier guesses.
                nb::object seen = ~gap;
                model.attr("fit")(X[seen], Y[nb::make_tuple(seen, nb::int_(j))]);
                // Each round replaces the entry, so the models that remain are those of the last
                // round made.
                models[nb::int_(j)] = model;
            } else {
                model = models[nb::int_(j)];
            }
            nb::object predicted = np.attr("asarray")(model.attr("predict")(X[gap]), "dtype"_a = np.attr("float64"));
            // Flattening accepts regressors that return a single column of shape (n, 1) as well as
            // a flat array.
            next[nb::make_tuple(gap, nb::int_(j))] = predicted.attr("reshape")(-1);
        }
        ++done;
        // These must be read before Y is rebound to next, or the change would always be zero.
        nb::object old = Y[missing], now = next[missing];
        double change = nb::cast<double>(np.attr("linalg").attr("norm")(now - old));
        double size = nb::cast<double>(np.attr("linalg").attr("norm")(old));
        Y = next;
        // The change is measured relative to the previous size of the filled cells. If they were 3
        // and 4, the size is 5, and a tol of 0.001 stops the rounds at a change of 0.005 or less.
        // When they were all zero, tol acts as an absolute limit. The test follows the assignment,
        // so the final predictions are kept.
        if (change <= tol * (size > 0 ? size : 1.0)) break;
    }
    return done;
}

nb::object predictive_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np"), clone = global("clone");
    if (self.attr("base_model").is_none())
        raise(PyExc_ValueError, "PredictiveImputer needs a base_model (a regressor)");
    nb::object prepared = self.attr("_prepare")(X);
    nb::object data = prepared[1];
    nb::object missing = np.attr("isnan")(data);
    nb::object base = self.attr("base_imputer");
    // Fitting a clone leaves the imputer passed as a parameter unfitted and reusable.
    base = clone(base.is_none() ? global("PreMLImputer")() : base);
    // Means use observed cells only, so a column of 1, NaN and 3 gives 2. A column with nothing
    // observed has a NaN mean, which nan_to_num turns into 0 so that no gap can remain in the
    // first estimate.
    nb::object means =
        np.attr("nan_to_num")(np.attr("nanmean")(np.attr("where")(missing, np.attr("nan"), data), "axis"_a = 0));
    nb::object Y = first_estimate(data, base, means, true);
    nb::dict models;
    long done = rounds(self, Y, missing, models, true);
    // Every variable gets a model, so gaps that only new data have are predicted too.
    nb::object F = features(self, Y);
    // The models missing here belong to variables without training gaps, or to all variables when
    // max_iter allowed no round. They learn from features recomputed on the final estimate.
    const long vars = nb::cast<long>(Y.attr("shape")[1]);
    nb::object all = all_rows();
    for (long j = 0; j < vars; ++j) {
        if (models.contains(nb::int_(j))) continue;
        nb::object seen = ~missing[nb::make_tuple(all, nb::int_(j))];
        nb::object model = clone(self.attr("base_model"));
        model.attr("fit")(inputs_of(F, j)[seen], Y[nb::make_tuple(seen, nb::int_(j))]);
        models[nb::int_(j)] = model;
    }
    // These attributes are stored only after all fitting has succeeded, so an error in a regressor
    // leaves the results of an earlier fit in place.
    nb::setattr(self, "models_", models);
    nb::setattr(self, "base_imputer_", base);
    nb::setattr(self, "fill_values_", means);
    nb::setattr(self, "n_iter_", nb::int_(done));
    nb::setattr(self, "n_features_in_", nb::int_(nb::cast<long>(prepared[0].attr("shape")[1])));
    return self;
}

nb::object predictive_impute(nb::object self, nb::object data, nb::object) {
    global("check_is_fitted")(self, "models_");
    nb::object np = global("np");
    nb::object missing = np.attr("isnan")(data);
    // The gaps are those of the new data, but the fallback means come from training. The rounds
    // then write to missing cells only.
    nb::object Y = first_estimate(data, self.attr("base_imputer_"), self.attr("fill_values_"), false);
    rounds(self, Y, missing, nb::borrow<nb::dict>(self.attr("models_")), false);
    return Y;
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    // The functions above look these names up through global when they run, so an import renamed
    // or dropped here fails only at the call that uses it.
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.qarn.imputers.base", {"TimeSeriesImputer", "_lag_matrix", "_fill_edges"});
    m.import_from("velora_ts_libs.qarn.imputers.interpolators", {"PreMLImputer"});

    // base_model may be None at construction; fit is where a missing regressor raises ValueError.
    Class(m, "PredictiveImputer", {global("TimeSeriesImputer")},
          "Imputation by regressors over the lag matrix of the series.\n\n"
          "Starting from base_imputer's fill, each round predicts the missing cells of every\n"
          "variable from the variable's `order` - 1 earlier values and the current and earlier\n"
          "values of the other variables, until the missing cells change by less than `tol`.\n\n"
          "Parameters\n----------\n"
          "time_column : int, default=-1\n    Position of the time column, never imputed; -1 for none.\n"
          "missing_values : float, default=np.nan\n    Marker of a missing cell.\n"
          "enable_fillna : bool, default=True\n    Fill the cells left missing forward, then backward.\n"
          "order : int, default=5\n    Rows per lag-matrix row.\n"
          "max_iter : int, default=10\n    Most prediction rounds.\n"
          "tol : float, default=0.001\n    Relative change of the missing cells that ends the rounds.\n"
          "base_imputer : imputer, default=None\n    Initial fill (a clone is fitted); None: PreMLImputer().\n"
          "base_model : regressor\n    Regressor cloned per variable.")
        .def_init({"self", arg("time_column") = -1, arg("missing_values") = global("np").attr("nan"),
                   arg("enable_fillna") = true, arg("order") = 5, arg("max_iter") = 10, arg("tol") = 0.001,
                   arg("base_imputer") = none(), arg("base_model") = none()})
        .def("fit", predictive_fit, {"self", "X", arg("y") = none()},
             "Fit one clone of base_model per variable on the training series; returns self.")
        .def("_impute", predictive_impute, {"self", "data", "time"})
        .finish();
}
