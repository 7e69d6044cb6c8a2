// Transformers that change the inputs X and the targets y together, and map
// predictions of the transformed targets back.
#include "support/velora.h"
#include "support/sklearn_roles.h"
#include "velora_ts_libs/deps/qarn/preprocessing/data_stationarizer.h"

#include <string>
#include <utility>

using namespace velora;
using namespace nb::literals;

// ---- DualTransformer ------------------------------------------------------------------

static nb::object dual_fit(nb::object self, nb::object, nb::object) {
    // Nothing is learned from X or y; returning self lets calls be chained and gives derived
    // classes without state a usable fit.
    return self;
}

static nb::object dual_transform(nb::object self, nb::object, nb::object) {
    // The name comes from the instance's runtime type, so the message points at the derived class
    // that lacks the method rather than at this base.
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(nb::str(nb::type_name(self.type()))) + " does not implement transform");
}

static nb::object dual_inverse_transform(nb::object self, nb::object) {
    // Derived classes that cannot map targets back may leave this in place; DataStationarizer,
    // which defines just fit and transform, ends up here.
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(nb::str(nb::type_name(self.type()))) + " does not implement inverse_transform");
}

// ---- XYScaler --------------------------------------------------------------------------

/// Column means and scales (standard deviations, 1 where a column is constant) of a 2-D table.
static nb::object moments(nb::object table) {
    nb::object np = global("np");
    nb::object mean = np.attr("mean")(table, "axis"_a = 0);
    // numpy's default is the population deviation: the column [1, 3] has mean 2 and scale 1.
    nb::object scale = np.attr("std")(table, "axis"_a = 0);
    // A constant column would otherwise give 0/0 in transform; with scale 1 its values become 0.
    // The assignment needs an array, so the table must be 2-D: for a 1-D one std returns a scalar
    // that cannot be assigned into.
    scale[equal(scale, nb::float_(0.0))] = 1.0;
    return nb::make_tuple(mean, scale);
}

/// y as a float table of one row per sample.
static nb::object as_rows(nb::object y) {
    nb::object np = global("np");
    nb::object a = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    // One value per sample becomes one column, shape (5,) to (5, 1), and further axes are
    // flattened, (4, 3, 2) to (4, 6). An empty y raises, because numpy cannot infer -1 with zero
    // rows.
    return a.attr("reshape")(nb::len(a), -1);
}

/// Fits an XY scaler: the offsets and scales that `stats` gives of X's columns and, when
/// given, of y's (as rows of one or more columns).
static nb::object fit_xy_stats(nb::object self, nb::object X, nb::object y, nb::object (*stats)(nb::object)) {
    nb::object np = global("np");
    nb::object x = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    // `stats` returns an (offset, scale) pair. Whichever function is passed, the results go under
    // the same attribute names, which is what lets xy_transform and xy_inverse_transform serve
    // both standardising and min-max scaling. X is not reshaped, so it has to be 2-D.
    nb::object mx = stats(x);
    nb::setattr(self, "mean_x_", mx[0]);
    nb::setattr(self, "scale_x_", mx[1]);
    if (y.is_none()) {
        // None is stored explicitly so that a refit without y wipes the target scales of an
        // earlier fit, and so that the other methods can recognise this case and refuse a target.
        nb::setattr(self, "mean_y_", nb::none());
        nb::setattr(self, "scale_y_", nb::none());
    } else {
        nb::object my = stats(as_rows(y));
        nb::setattr(self, "mean_y_", my[0]);
        nb::setattr(self, "scale_y_", my[1]);
    }
    return self;
}

static nb::object xy_fit(nb::object self, nb::object X, nb::object y) {
    return fit_xy_stats(self, X, y, moments);
}

static nb::object xy_transform(nb::object self, nb::object X, nb::object y) {
    // mean_x_ is set by each fit, with or without y, so it serves as the mark of a fitted scaler.
    global("check_is_fitted")(self, "mean_x_");
    nb::object np = global("np");
    nb::object x = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    // The fitted vectors hold one entry per column and broadcast over the rows.
    nb::object xs = (x - self.attr("mean_x_")) / self.attr("scale_x_");
    if (y.is_none()) return xs;
    if (self.attr("scale_y_").is_none())
        raise(PyExc_ValueError, "XYScaler was fitted without y: it cannot scale a target");
    nb::object a = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    // y is scaled as rows and then given its own shape back: a (5,) target is scaled as (5, 1) and
    // returned as (5,), so the caller sees no extra axis.
    nb::object ys = ((as_rows(a) - self.attr("mean_y_")) / self.attr("scale_y_")).attr("reshape")(a.attr("shape"));
    return nb::make_tuple(xs, ys);
}

static nb::object xy_inverse_transform(nb::object self, nb::object y) {
    global("check_is_fitted")(self, "mean_x_");
    if (self.attr("scale_y_").is_none())
        raise(PyExc_ValueError, "XYScaler was fitted without y: there are no target scales to undo");
    nb::object np = global("np");
    nb::object a = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    nb::object scale = self.attr("scale_y_"), mean = self.attr("mean_y_");
    if (nb::cast<long>(a.attr("ndim")) == 1 && nb::len(scale) != 1)
        return (as_rows(a) * scale + mean).attr("reshape")(a.attr("shape"));
    // Offsets broadcast along the last axis, so a 2-D y needs the columns of fit's y, in that
    // order. With one fitted target a 1-D y works as well: with mean 2 and scale 1, [-1, 1]
    // becomes [1, 3].
    return a * scale + mean;
}

namespace {

// ---- series transforms ----------------------------------------------------------------
//
// Elementwise transforms of the whole table (every column), with the inverse applied
// to predictions of the target columns. Every transform is finite at 0, the value of
// the rows a forecaster pipeline appends for the horizon it forecasts: the logarithms
// are of 1 + x and the reciprocal is of 1 + x. The mean-based ones learn the column means of
// the training table; predictions are mapped back with the means of the target
// columns (target_columns, pushed in by the forecaster pipeline; all columns when
// None), prediction column j belonging to target j modulo the number of targets.

enum class Series {
    Log,
    Reciprocal,
    Anscombe,
    Sqrt,
    Fisher,
    MeanDivision,
    MeanSubtraction,
    MeanDivisionLog,
    MeanSubtractionLog
};

// Ties the Python class name to the formula selected in forward and backward and to the text its
// docstring starts with.
struct SeriesRow {
    const char* name;
    Series kind;
    const char* doc;
};

constexpr SeriesRow kSeries[] = {
    {"Log", Series::Log, "Natural logarithm log(1 + x) of every value; predictions back through exp(y) - 1."},
    {"Reciprocal", Series::Reciprocal, "Reciprocal 1/(1 + x) of every value; predictions back through 1/y - 1."},
    {"Anscombe", Series::Anscombe,
     "Anscombe transform 2*sqrt(x + 3/8) of every value; predictions back through (y/2)**2 - 3/8."},
    {"Sqrt", Series::Sqrt, "Square root of every value; predictions back through y**2."},
    {"Fisher", Series::Fisher,
     "Fisher transform arctanh(x) of every value (in (-1, 1)); predictions back through tanh."},
    {"MeanDivision", Series::MeanDivision,
     "Every value divided by its column's training mean; predictions back through y * mean."},
    {"MeanSubtraction", Series::MeanSubtraction,
     "Every value minus its column's training mean; predictions back through y + mean."},
    {"MeanDivisionLog", Series::MeanDivisionLog,
     "log(1 + x / mean) of every value x, mean its column's training mean; predictions back through\n"
     "(exp(y) - 1) * mean."},
    {"MeanSubtractionLog", Series::MeanSubtractionLog,
     "log(1 + x) of every value minus the training mean of its column's log(1 + x); predictions back\n"
     "through exp(y + mean) - 1."},
};
constexpr std::size_t kSeriesCount = sizeof(kSeries) / sizeof(kSeries[0]);

// Decides both whether series_fit learns a statistic and whether it is picked per target later. A
// kind that uses `center` but is not listed here would compute with None and fail.
bool uses_center(Series kind) {
    return kind == Series::MeanDivision || kind == Series::MeanSubtraction || kind == Series::MeanDivisionLog ||
           kind == Series::MeanSubtractionLog;
}

// An input that is already a float64 array is returned without a copy. The functions using the
// result build new arrays rather than writing into it, which keeps the caller's data unchanged;
// keep to that when adding a transform.
nb::object floats(nb::handle values) {
    return global("np").attr("asarray")(values, "dtype"_a = global("np").attr("float64"));
}

/// f(values) with `center` the column statistic (broadcast along the last axis).
nb::object forward(Series kind, nb::object x, nb::object center) {
    nb::object np = global("np");
    switch (kind) {
        case Series::Log:
            // log1p stays accurate for x close to 0, where forming 1 + x first would lose digits.
            // Values below -1 become NaN.
            return np.attr("log1p")(x);
        case Series::Reciprocal:
            // Adding 1 keeps the result finite for x = 0, which maps to 1. For x = 3 the result is
            // 0.25, and backward gives 1/0.25 - 1 = 3.
            return nb::float_(1.0) / (x + nb::float_(1.0));
        case Series::Anscombe:
            // 0.375 is 3/8. For x = 3.625 this is 2 * sqrt(4) = 4, and backward gives (4/2)^2 -
            // 0.375 = 3.625.
            return nb::float_(2.0) * np.attr("sqrt")(x + nb::float_(0.375));
        case Series::Sqrt:
            return np.attr("sqrt")(x);
        case Series::Fisher:
            // Finite strictly between -1 and 1; the ends map to infinities and values beyond them
            // to NaN.
            return np.attr("arctanh")(x);
        case Series::MeanDivision:
            return x / center;
        case Series::MeanSubtraction:
            return x - center;
        case Series::MeanDivisionLog:
            // With mean 2, x = 6 becomes log(1 + 3) = log 4; backward takes expm1 to get 3 and
            // multiplies by 2 to return 6.
            return np.attr("log1p")(x / center);
        case Series::MeanSubtractionLog:
            // Here `center` is the mean of the logarithms, not of x itself, so it is subtracted
            // after log1p. series_fit computes it to match.
            return np.attr("log1p")(x) - center;
    }
    // Each enumerator returns inside the switch; this covers a value outside them and passes x
    // through.
    return x;
}

// Undoes forward step by step in reverse order, and so needs the same `center` that forward was
// given for these columns.
nb::object backward(Series kind, nb::object y, nb::object center) {
    nb::object np = global("np");
    switch (kind) {
        case Series::Log:
            return np.attr("expm1")(y);
        case Series::Reciprocal:
            return nb::float_(1.0) / y - nb::float_(1.0);
        case Series::Anscombe: {
            nb::object half = y / nb::float_(2.0);
            return half * half - nb::float_(0.375);
        }
        case Series::Sqrt:
            // The sign is lost: a prediction of -2 comes back as 4, the same as 2.
            return y * y;
        case Series::Fisher:
            // Whatever the model predicts, the result stays within -1 and 1, the range that
            // forward accepts.
            return np.attr("tanh")(y);
        case Series::MeanDivision:
            return y * center;
        case Series::MeanSubtraction:
            return y + center;
        case Series::MeanDivisionLog:
            return np.attr("expm1")(y) * center;
        case Series::MeanSubtractionLog:
            // The mean is added back before the exponential, since forward subtracted it after
            // taking the logarithm.
            return np.attr("expm1")(y + center);
    }
    return y;
}

/// A fitted per-column statistic (attribute `name`) for every column of a prediction
/// array: the target columns' values, repeated over the prediction steps.
nb::object per_target(nb::object self, const char* name, nb::object y) {
    nb::object np = global("np");
    nb::object stat = self.attr(name);
    nb::object targets = self.attr("target_columns");
    // Reorders the statistic to the target order: values [10, 20, 30] with target_columns [2, 0]
    // become [30, 10]. With None the full set of columns is kept in table order.
    if (!targets.is_none()) stat = stat[np.attr("asarray")(targets, "dtype"_a = np.attr("intp"))];
    // A 1-D y is read as a single row, one entry per element. For one target this simply repeats
    // its statistic; for several, the elements cycle through the targets.
    nb::object width =
        nb::cast<long>(y.attr("ndim")) == 1 ? nb::object(y.attr("shape")[0]) : nb::object(y.attr("shape")[1]);
    // Columns run through the targets within one step before the next step starts. With [30, 10]
    // and four prediction columns the indices are [0, 1, 0, 1], giving [30, 10, 30, 10] for two
    // steps.
    return stat[np.attr("arange")(width) % nb::int_(nb::len(stat))];
}

template <std::size_t I> nb::object series_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object x = floats(X);
    // A plain series counts as one column. Without this, shape[1] below would not exist.
    if (nb::cast<long>(x.attr("ndim")) == 1) x = x.attr("reshape")(-1, 1);
    nb::object np = global("np");
    Series kind = kSeries[I].kind;
    nb::object center = nb::none();
    if (uses_center(kind))
        center =
            np.attr("nanmean")(kind == Series::MeanSubtractionLog ? nb::object(np.attr("log1p")(x)) : x, "axis"_a = 0);
    nb::setattr(self, "center_", center);
    // Set for all kinds, including those whose center_ is None, so the other two methods test this
    // attribute to see whether fit has run.
    nb::setattr(self, "n_features_in_", x.attr("shape")[1]);
    return self;
}

template <std::size_t I> nb::object series_transform(nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, "n_features_in_");
    Series kind = kSeries[I].kind;
    // X is the whole table, so the full center_ lines up with its columns; y below holds target
    // columns and needs the entries that per_target selects.
    nb::object Xt = forward(kind, floats(X), self.attr("center_"));
    if (y.is_none()) return Xt;
    nb::object yv = floats(y);
    // For target_columns [2], the first column of y is transformed with the statistic of table
    // column 2, the same one inverse_transform will use. Kinds without a statistic get None, which
    // forward does not touch.
    nb::object center = uses_center(kind) ? per_target(self, "center_", yv) : nb::object(nb::none());
    return nb::make_tuple(Xt, forward(kind, yv, center));
}

template <std::size_t I> nb::object series_inverse_transform(nb::object self, nb::object y) {
    global("check_is_fitted")(self, "n_features_in_");
    Series kind = kSeries[I].kind;
    nb::object yv = floats(y);
    // The selection matches the one in series_transform; a different order or modulo here would
    // map predictions back with another column's mean.
    nb::object center = uses_center(kind) ? per_target(self, "center_", yv) : nb::object(nb::none());
    return backward(kind, yv, center);
}

template <std::size_t I> void define_series(Module& m) {
    const SeriesRow& row = kSeries[I];
    // A static inside a template function exists once per I, so each registered class has its own
    // text, and it outlives this call.
    static std::string doc = std::string(row.doc) +
                             "\n\nParameters\n----------\n"
                             "target_columns : list of int, default=None\n"
                             "    Columns whose predictions inverse_transform maps back (all columns when None).";
    Class(m, row.name, {global("DualTransformer")}, doc.c_str())
        .def_init({"self", arg("target_columns") = none()})
        .def("fit", series_fit<I>, {"self", "X", arg("y") = none()},
             "Learn what the transform needs of X; returns self.")
        .def("transform", series_transform<I>, {"self", "X", arg("y") = none()},
             "The transformed table, or the pair (table, transformed y) when y is given.")
        .def("inverse_transform", series_inverse_transform<I>, {"self", "y"},
             "Predictions of the transformed targets in the table's units.")
        .finish();
}

// The comma fold runs left to right, so the classes are defined in table order.
template <std::size_t... I> void define_all_series(Module& m, std::index_sequence<I...>) {
    (define_series<I>(m), ...);
}

// ---- min-max scalers ------------------------------------------------------------------------

/// Column minima and ranges (1 where a column is constant) of a 2-D table.
nb::object min_max(nb::object table) {
    nb::object np = global("np");
    // min/max run vectorised; the NaN-skipping reductions are several times slower, so they are
    // taken only where a column's plain extreme came out NaN (or the table is empty, for their error)
    nb::object low, high;
    // numpy's plain min and max raise on an empty table, so `low` stays unset there and the next
    // test sends the table to the NaN-skipping branch.
    if (nb::cast<long long>(table.attr("size")) > 0) {
        low = table.attr("min")("axis"_a = 0);
        high = table.attr("max")("axis"_a = 0);
    }
    // One sum checks both extremes, as NaN in either carries over. A column holding both
    // infinities also gives NaN; that merely takes the slower branch, with the same extremes.
    if (!low.is_valid() || truthy(np.attr("isnan")(low + high).attr("any")())) {
        low = np.attr("nanmin")(table, "axis"_a = 0);
        high = np.attr("nanmax")(table, "axis"_a = 0);
    }
    nb::object span = high - low;
    // The column [2, 6] has minimum 2 and range 4. A constant column [4, 4] gets range 1 instead
    // of 0, so it scales to 0 without a division by zero and maps back to 4.
    span[equal(span, nb::float_(0.0))] = 1.0;
    return nb::make_tuple(low, span);
}

nb::object minmax_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object x = floats(X);
    if (nb::cast<long>(x.attr("ndim")) == 1) x = x.attr("reshape")(-1, 1);
    // y plays no part: the targets are columns of the table itself, and per_target later picks
    // their minima and ranges from these.
    nb::object stats = min_max(x);
    nb::setattr(self, "min_", stats[0]);
    nb::setattr(self, "scale_", stats[1]);
    return self;
}

nb::object minmax_transform(nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, "min_");
    // Values are not clipped. With minimum 2 and range 4, 5 becomes 0.75 while an unseen 8 becomes
    // 1.5, outside [0, 1].
    nb::object Xt = (floats(X) - self.attr("min_")) / self.attr("scale_");
    if (y.is_none()) return Xt;
    nb::object yv = floats(y);
    // Minimum and range are picked with the same column mapping, so they belong to the same
    // target.
    return nb::make_tuple(Xt, (yv - per_target(self, "min_", yv)) / per_target(self, "scale_", yv));
}

nb::object minmax_inverse_transform(nb::object self, nb::object y) {
    global("check_is_fitted")(self, "min_");
    nb::object yv = floats(y);
    // The range is multiplied in before the minimum is added, the reverse of transform: 0.75 * 4 +
    // 2 = 5.
    return yv * per_target(self, "scale_", yv) + per_target(self, "min_", yv);
}

nb::object minmax_xy_fit(nb::object self, nb::object X, nb::object y) {
    // Takes its statistics of y from y itself, unlike minmax_fit, so no target_columns are
    // involved. X has to be 2-D, since fit_xy_stats does not turn a series into a column.
    return fit_xy_stats(self, X, y, min_max);
}

}  // namespace

// Order matters: numpy and check_is_fitted are looked up as module globals by the functions above,
// and the base classes are looked up by name while the derived ones are being defined.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    Class(m, "DualTransformer", {global("BaseEstimator")},
          "Base of the transformers that change X and y together.\n\n"
          "transform(X, y=None) returns the new X, or the pair (X, y) when y is given;\n"
          "inverse_transform(y) maps predictions of the transformed targets back.")
        .def("fit", dual_fit, {"self", "X", arg("y") = none()}, "Fit the transformer; returns self.")
        .def("transform", dual_transform, {"self", "X", arg("y") = none()},
             "Transform X (and y); implemented by the derived classes.")
        .def("inverse_transform", dual_inverse_transform, {"self", "y"},
             "Map transformed targets back; implemented by the derived classes.")
        .finish();
    // a transformer for scikit-learn, without TransformerMixin: its fit_transform would take the
    // place of fit(X, y) then transform(X, y) in the forecaster pipeline
    declare_transformer(global("DualTransformer"));

    Class(m, "XYScaler", {global("DualTransformer")},
          "Standardises the columns of X and of y (mean 0, standard deviation 1; constant\n"
          "columns are only centred) and maps scaled predictions back.\n\n"
          "It has no fit_transform: fit(X, y), then transform(X, y).")
        .def("fit", xy_fit, {"self", "X", arg("y") = none()},
             "Learn the column means and scales of X and, when given, of y; returns self.")
        .def("transform", xy_transform, {"self", "X", arg("y") = none()},
             "Scaled X, or the pair (scaled X, scaled y) when y is given.")
        .def("inverse_transform", xy_inverse_transform, {"self", "y"},
             "Predictions of scaled targets in target units (columns as in the y of fit).")
        .finish();

    // The sequence 0 to kSeriesCount - 1 comes from the table's size, so a new row is registered
    // without a change here.
    define_all_series(m, std::make_index_sequence<kSeriesCount>{});

    // The instances have to carry target_columns even when it is None, because per_target reads it
    // on each call with a y.
    Class(m, "TSMinMaxScaler", {global("DualTransformer")},
          "Scales every column of the table to [0, 1] by its training minimum and range (constant\n"
          "columns are only shifted); predictions of the target columns are mapped back.\n\n"
          "Parameters\n----------\n"
          "target_columns : list of int, default=None\n"
          "    Columns whose predictions inverse_transform maps back (all columns when None).")
        .def_init({"self", arg("target_columns") = none()})
        .def("fit", minmax_fit, {"self", "X", arg("y") = none()}, "Learn the column minima and ranges; returns self.")
        .def("transform", minmax_transform, {"self", "X", arg("y") = none()},
             "The scaled table, or the pair (table, scaled y) when y is given.")
        .def("inverse_transform", minmax_inverse_transform, {"self", "y"},
             "Predictions of the scaled targets in the table's units.")
        .finish();

    // Has to follow XYScaler, its base. Only fit is replaced; the inherited check for missing
    // target scales therefore also reports under the name XYScaler.
    Class(m, "MinMaxXYScaler", {global("XYScaler")},
          "Scales the columns of X and of y to [0, 1] by their minima and ranges (constant columns\n"
          "are only shifted) and maps scaled predictions back. As XYScaler, whose transform and\n"
          "inverse_transform it uses, it keeps the offsets (here the minima) in mean_x_ and mean_y_\n"
          "and the ranges in scale_x_ and scale_y_.")
        .def("fit", minmax_xy_fit, {"self", "X", arg("y") = none()},
             "Learn the column minima and ranges of X and, when given, of y; returns self.")
        .finish();

    // Placed after DualTransformer, which it derives from. Its functions also rely on the np and
    // check_is_fitted globals imported at the top of this module.
    stationarizer::define_data_stationarizer(m);
}
