// The windowed transformed-target regressor: a scikit-learn pipeline trained as a
// one-step-ahead model on look-back windows of a series, which reaches longer
// horizons by writing its predictions into the windows and predicting again.
//
// Three rolling roads, chosen by the model's set-up:
//   plain       flattened time-major windows are shifted directly (one predict per step)
//   row-mean    series-major windows, standardised per window at every step
//   exogenous   raw rows of every window held in a segment, moved forward and put
//               through the pipeline's window transformer again at every step
// The window moves are kernels (kernels/rolling); the pipeline's steps stay Python
// calls, each step one call on all windows together.
#include "support/velora.h"
#include "support/keep.h"

#include "kernels/rolling/rolling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

// Set once when the module is initialised, from the finished class object. The constructor and fit
// pass it to super_ to reach the base class, so neither can run before that.
static nb::handle Regressor;

namespace {

/// A writable C-ordered float64 copy of an array and its data pointer.
struct Work {
    // Owns the memory that data points into, so the pointer is good just as long as this reference
    // is held. Copying a Work shares the buffer; it does not duplicate the numbers.
    nb::object array;
    double* data = nullptr;
    std::size_t rows = 0, cols = 0;
};

// np.array copies even when the input is already float64 in C order. The rolling loops overwrite
// these windows at each step, and without the copy they would write into the array that was passed
// in.
Work work_copy(nb::handle X) {
    Work w;
    w.array = global("np").attr("array")(X, "dtype"_a = global("np").attr("float64"), "order"_a = "C");
    // The rank is tested before the two shape entries are read below, so a one-dimensional input
    // ends in this message and not in an index error.
    if (nb::len(nb::object(w.array.attr("shape"))) != 2)
        raise(PyExc_ValueError, "Expected 2-D windows, one row per window.");
    w.data = as_f64_inplace(w.array).data;
    nb::object shape = w.array.attr("shape");
    w.rows = nb::cast<std::size_t>(shape[nb::int_(0)]);
    w.cols = nb::cast<std::size_t>(shape[nb::int_(1)]);
    return w;
}

/// A predict result as a 2-D array: a one-dimensional result is one column.
nb::object as_2d(nb::object yp) {
    // A result of shape (n,) becomes (n, 1), which lets the callers treat one target and several
    // targets alike.
    if (nb::cast<long>(yp.attr("ndim")) == 1) return yp.attr("reshape")(-1, 1);
    return yp;
}

// A pipeline step is a (name, object) pair and the last item of the pair is the object. A negative
// i counts from the end: with 3 steps, -1 becomes index 2, the estimator.
nb::object step_object(nb::handle steps, Py_ssize_t i) {
    Py_ssize_t n = (Py_ssize_t)nb::len(steps);
    return nb::borrow(steps[nb::int_(i < 0 ? n + i : i)])[nb::int_(-1)];
}

/// Roles of the positions of the feature columns: for each position the target it
/// carries (its index in target_columns) or -1 for an exogenous column.
struct Roles {
    // The entry is a column number in the prediction matrix, so it tells which predicted value is
    // written back into that feature position when a window moves.
    std::vector<std::int64_t> fmap;  // per feature position: target j, or -1 exogenous
    // Its order is also the column order of the future exogenous table: column e of that table
    // belongs to feature position epos[e].
    std::vector<std::int64_t> epos;  // exogenous positions, ascending
    // The same split as Python lists of feature positions. The exogenous list is used to pick
    // columns for the imputer, and both lists are printed in debug mode.
    nb::list target_indices, exogenous_indices;
    // Number of values in one time step of the narrowed table.
    std::size_t F = 0;
    // Highest target index that is fed back. It stays -1 when no feature is a target, and then
    // check_prediction_width accepts any width.
    std::int64_t max_target = -1;
};

/// The column lists of the object, completed like fit completes them when empty.
nb::object feature_list(nb::handle self, std::size_t ncols) {
    // ncols matters just when the stored list is empty; the columns are then numbered 0 to ncols -
    // 1. The result is a new list, so the object's own setting is left alone.
    nb::object f = self.attr("feature_columns");
    if (truthy(f)) return nb::list(f);
    nb::list all;
    for (std::size_t i = 0; i < ncols; ++i) all.append(nb::int_(i));
    return all;
}

// With no targets given, each feature counts as a target. There are then no exogenous positions
// and no future rows are needed.
nb::object target_list(nb::handle self, nb::handle features) {
    nb::object t = self.attr("target_columns");
    return truthy(t) ? nb::list(t) : nb::list(features);
}

// Works by comparing column labels, while the results are positions within the feature list.
// Features [0, 1, 2] with targets [2, 0] give fmap [1, -1, 0], epos [1], target_indices [0, 2] and
// max_target 1. The positions fit the narrowed table, where column i is the i-th feature.
Roles roles_of(nb::handle self, std::size_t ncols) {
    Roles r;
    nb::object features = feature_list(self, ncols);
    nb::object targets = target_list(self, features);
    r.F = nb::len(features);
    std::size_t T = nb::len(targets);
    for (std::size_t i = 0; i < r.F; ++i) {
        nb::object f = features[nb::int_(i)];
        std::int64_t j = -1;
        // The first equal target wins, so a label listed twice among the targets feeds back the
        // earlier prediction column. A target that is no feature gets no entry here: it is
        // predicted and reported but not written into the windows.
        for (std::size_t t = 0; t < T; ++t)
            if (eq(targets[nb::int_(t)], f)) {
                j = (std::int64_t)t;
                break;
            }
        r.fmap.push_back(j);
        if (j >= 0) {
            r.target_indices.append(nb::int_(i));
            r.max_target = std::max(r.max_target, j);
        } else {
            r.epos.push_back((std::int64_t)i);
            r.exogenous_indices.append(nb::int_(i));
        }
    }
    return r;
}

/// The future exogenous rows of a rolling prediction, or None without exogenous
/// positions.
nb::object future_rows(nb::handle self, const Roles& roles, nb::handle X, nb::handle supporting_features) {
    // Supplied future values are ignored when there is no exogenous position to put them in.
    if (roles.epos.empty()) return none();
    // fit creates this imputer when the pipeline was marked exogenous at construction and at least
    // one feature is not a target; until then the attribute is None.
    nb::object imputer = self.attr("exogenous_imputer");
    if (imputer.is_none())
        raise(PyExc_ValueError,
              "The model has exogenous feature columns but no fitted exogenous imputer: build it with feature "
              "and target columns that differ as sets and fit it before predicting.");
    // X is the narrowed table here, which is why feature positions, and not the original column
    // numbers, select its exogenous columns.
    return global("get_future_exogenous_input")(imputer, supporting_features, X, roles.exogenous_indices,
                                                self.attr("prediction_horizon"));
}

void debug_roles(nb::handle self, const Roles& roles) {
    if (!truthy(self.attr("debug"))) return;
    py_print("targets:", roles.target_indices);
    py_print("exogenous:", roles.exogenous_indices);
}

/// What the plain and the exogenous roads start from: the column roles of the
/// narrowed table X, its future exogenous rows and the fitted pipeline taken apart.
struct RollingStart {
    // View of the narrowed table; its width decides the default feature list.
    F64View x;
    Roles roles;
    nb::object future, steps, window_transformer, estimator, imputer;

    // The order is fixed by what each line needs: the roles take the table's width, and the future
    // rows take the exogenous positions from the roles. Both rolling roads start here, so they
    // agree on which prediction column goes to which position.
    RollingStart(nb::handle self, nb::handle X, nb::handle supporting_features) {
        x = as_f64_table(X);
        roles = roles_of(self, x.cols);
        future = future_rows(self, roles, X, supporting_features);
        debug_roles(self, roles);
        // The steps come from regressor_, the clone that fit trained, and not from the regressor
        // parameter, which fit leaves untouched.
        steps = self.attr("regressor_").attr("steps");
        window_transformer = step_object(steps, 0);
        estimator = step_object(steps, -1);
        // A two-step pipeline has no imputer: step 1 is then the estimator itself. With none
        // stored, ImputeStep hands its input through.
        imputer = nb::len(steps) >= 3 ? step_object(steps, 1) : none();
    }
};

/// The pipeline's steps between the imputer and the estimator, applied before
/// every prediction (the estimator was trained on their output).
nb::object before_estimator(nb::handle Xt, nb::handle steps) {
    // Starts at step 2 and stops before the last one. For window, imputer, scaler, model just the
    // scaler runs; with three steps or fewer the loop is empty and the same object comes back, not
    // a copy.
    nb::object X = nb::borrow(Xt);
    Py_ssize_t n = (Py_ssize_t)nb::len(steps);
    for (Py_ssize_t i = 2; i < n - 1; ++i) X = step_object(steps, i).attr("transform")(X);
    return X;
}

/// Collects the step-major prediction matrix: block s of T columns is step s + 1.
struct PredictionMatrix {
    // Created by the first put, because the number of targets is known only once the estimator has
    // answered. It stays invalid when no step runs, and the plain and exogenous roads test for
    // that before returning.
    nb::object array;
    double* data = nullptr;
    // steps must be set by the owner before the first put, since it fixes the row width of steps *
    // T.
    std::size_t rows = 0, T = 0, steps = 0;

    // Writes one step's block into each row. With 3 steps and T = 2 a row is 6 wide, and step s =
    // 2, target t = 1 of row r = 1 lands at 1 * 6 + 2 * 2 + 1 = 11, the last cell of a two-row
    // matrix.
    void put(std::size_t s, const F64View& yp) {
        if (!array.is_valid()) {
            rows = yp.rows;
            T = yp.cols;
            array = empty_f64(rows, size_mul(steps, T), &data);
        }
        // The index arithmetic relies on the shape seen at the first step. A wider or longer
        // result later on would otherwise write outside the matrix or into a neighbouring step's
        // block.
        if (yp.rows != rows || yp.cols != T)
            raise(PyExc_ValueError, "The estimator's predictions changed shape between steps.");
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t t = 0; t < T; ++t) data[r * steps * T + s * T + t] = yp.data[r * T + t];
    }
};

// Target j is read from prediction column j when the windows move, so the highest index fed back
// has to be below the width. With max_target 1 and a one-column prediction the move would read
// past the end of each row.
void check_prediction_width(const Roles& roles, const F64View& yp) {
    if (roles.max_target >= (std::int64_t)yp.cols)
        raise(PyExc_ValueError, "The estimator predicts " + std::to_string(yp.cols) +
                                    " values per window but the model feeds back target " +
                                    std::to_string(roles.max_target) + ".");
}

void debug_step(nb::handle self, nb::handle Xt, nb::handle yp, bool show_prediction) {
    // Printing whole window matrices is costly, so nothing is formatted unless the debug attribute
    // is set.
    if (!truthy(self.attr("debug"))) return;
    py_print("Xt:", Xt.attr("shape"));
    py_print("Xt:", Xt);
    py_print("yt", yp.attr("shape"));
    if (show_prediction) py_print("yt:", yp);
}

long horizon_of(nb::handle self) {
    return nb::cast<long>(self.attr("prediction_horizon"));
}

// Returns at the first NaN or infinity. An empty range counts as finite.
bool all_finite(const double* v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

/// A float64 numpy array (the class itself) of `ndim` dimensions, or an invalid view.
nb::ndarray<const double, nb::device::cpu> f64_array(nb::handle X, std::size_t ndim) {
    // The exact class test leaves out ndarray subclasses such as masked arrays, whose operations
    // may behave differently. The false passed to the cast forbids conversion, so a float32 or
    // integer array gives an invalid view and not a converted copy.
    nb::ndarray<const double, nb::device::cpu> arr;
    if (!X.type().is(global("np").attr("ndarray")) || !nb::try_cast(X, arr, false) ||
        arr.ndim() != ndim)
        return {};
    return arr;
}

/// The imputer step. scikit-learn's SimpleImputer itself, with NaN as its missing
/// marker, no indicator, a finite fill value for every column and the default output,
/// fills each missing cell of its input with its column's value; for float64 windows
/// of its fitted width that is done here, bit for bit what its transform returns,
/// without the per-call validation. Anything else goes to its transform.
struct ImputeStep {
    nb::object imputer;
    // One value per input column, copied from the imputer's statistics_, so later steps do not go
    // back to Python for it.
    std::vector<double> fill;
    // Stays false when any condition of the constructor fails; transform then calls the imputer
    // itself.
    bool fast = false;

    explicit ImputeStep(nb::object step) : imputer(std::move(step)) {
        // A subclass may override transform, so the class has to be SimpleImputer itself and not
        // merely derived from it.
        if (imputer.is_none() || !imputer.type().is(global("SimpleImputer"))) return;
        nb::object marker = imputer.attr("missing_values");
        // Each condition excludes a set-up where filling cells would not be the whole job: another
        // missing marker, extra indicator columns, a check of column names, or an imputer that has
        // not been fitted.
        if (!is_float(marker) || !std::isnan(to_double(marker)) || truthy(imputer.attr("add_indicator")) ||
            nb::hasattr(imputer, "feature_names_in_") || !nb::hasattr(imputer, "statistics_"))
            return;
        // The output format can be chosen on the imputer through set_output or globally through
        // set_config. Both have to be the default, because a DataFrame result could not be
        // replaced by the plain array built here.
        nb::object config = nb::getattr(imputer, "_sklearn_output_config", nb::dict());
        nb::object own = nb::getattr(config, "get", none()).is_none() ? none() : config.attr("get")("transform");
        if (!(own.is_none() || eq(own, nb::str("default"))) ||
            !eq(global("get_config")()["transform_output"], nb::str("default")))
            return;
        // The statistics must be a float64 vector with one entry per fitted feature, as column c
        // of the windows is filled with entry c.
        auto stats = f64_array(imputer.attr("statistics_"), 1);
        if (!stats.is_valid() || !eq(imputer.attr("n_features_in_"), nb::int_(stats.shape(0)))) return;
        // The statistics may be a strided view, so they are made contiguous before being read as
        // one flat run.
        nb::object contiguous = global("np").attr("ascontiguousarray")(imputer.attr("statistics_"));
        F64View v = as_f64(contiguous);
        fill.assign(v.data, v.data + v.rows);
        // A column without any observed value has NaN as its mean, and SimpleImputer by default
        // drops such a column from its output. Requiring finite values keeps the output as wide as
        // the input.
        fast = all_finite(fill.data(), fill.size());
    }

    nb::object transform(nb::handle Xt) const {
        // Without an imputer the same object is returned, not a copy. The plain road makes its own
        // copy before it moves the windows in place.
        if (imputer.is_none()) return nb::borrow(Xt);
        auto arr = fast ? f64_array(Xt, 2) : nb::ndarray<const double, nb::device::cpu>();
        // Zero rows or a width other than the fitted one go to scikit-learn, so its own error is
        // the one the caller sees.
        if (!arr.is_valid() || arr.shape(1) != fill.size() || arr.shape(0) == 0) return imputer.attr("transform")(Xt);
        F64View x = as_f64(Xt);
        double* out;
        // The result is a new array; the input cells keep their NaN values.
        nb::object result = empty_f64(x.rows, x.cols, &out);
        for (std::size_t r = 0; r < x.rows; ++r)
            for (std::size_t c = 0; c < x.cols; ++c) {
                const double v = x.data[r * x.cols + c];
                out[r * x.cols + c] = std::isnan(v) ? fill[c] : v;
            }
        return result;
    }
};

/// scikit-learn's plain linear-model prediction, X @ coef_.T + intercept_ after input
/// validation, when `estimator` predicts that way (its class keeps LinearModel's
/// predict and _decision_function). For windows that validation passes unchanged
/// (float64, C order, the model's width, at least one row, all finite) the same
/// product is computed here, bit for bit what predict returns, without the per-call
/// validation; anything else goes to the estimator's predict.
struct LinearPath {
    // False means the estimator's own predict has to be called. It is set only after each
    // condition in the constructor has held.
    bool on = false;
    nb::object rhs, intercept;  // coef_ (1-D) or coef_.T, and intercept_
    // Number of values per window that the coefficients were fitted for.
    std::size_t width = 0;

    LinearPath(nb::handle estimator, std::size_t window_width) {
        // LinearModel's two methods, looked up once per process (kept for its life).
        static nb::handle base_methods[2];
        // available records whether the lookup worked, and looked_up that it was tried, so a
        // failed import is not repeated for each prediction call.
        static bool looked_up = false, available = false;
        if (!looked_up) {
            try {
                nb::object base = import_name("sklearn.linear_model._base", "LinearModel");
                base_methods[0] = keep(nb::getattr(base, "predict", none()));
                base_methods[1] = keep(nb::getattr(base, "_decision_function", none()));
                available = true;
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;  // a release without it: always call predict
            }
            looked_up = true;
        }
        if (!available) return;
        nb::handle cls = estimator.type();
        const char* names[2] = {"predict", "_decision_function"};
        // Compares the functions themselves. A class that inherits both methods yields the same
        // two objects, while an override of either one gives a different object and leaves the
        // path off.
        for (int i = 0; i < 2; ++i)
            if (!nb::getattr(cls, names[i], none()).is(base_methods[i])) return;
        // Without coef_ the model is not fitted. With feature_names_in_ scikit-learn also compares
        // column names, which a plain array does not have, so that case stays with the estimator.
        if (!nb::hasattr(estimator, "coef_") || !nb::hasattr(estimator, "n_features_in_") ||
            nb::hasattr(estimator, "feature_names_in_"))
            return;
        nb::object coef = estimator.attr("coef_");
        // Sparse coefficients are not ndarrays and leave the path off, as does a model fitted for
        // another window width.
        if (!is_instance(coef, global("np").attr("ndarray")) ||
            !eq(estimator.attr("n_features_in_"), nb::int_(window_width)))
            return;
        // A two-dimensional coef_ has shape (outputs, width) and is transposed, so that (rows,
        // width) times (width, outputs) gives one column per output. A one-dimensional coef_ is
        // used as it stands and gives a one-dimensional product.
        rhs = nb::cast<long>(coef.attr("ndim")) == 1 ? coef : nb::object(coef.attr("T"));
        intercept = estimator.attr("intercept_");
        width = window_width;
        on = true;
        // The intercept as plain values when numpy would add it element by element to
        // every row (a float, or float64 of one value or one per output).
        nb::object values = global("np").attr("asarray")(intercept);
        // Passing the array's own rank makes the dimension test pass, so this checks just the
        // class and the dtype.
        auto arr = f64_array(values, nb::cast<std::size_t>(values.attr("ndim")));
        if (is_float(intercept) || (arr.is_valid() && arr.ndim() <= 1)) {
            F64View v = as_f64(values.attr("reshape")(-1));
            // A one-dimensional coef_ is recorded as 0 outputs, which predict later reads as one
            // column whose numpy result has a single axis.
            outputs =
                nb::cast<long>(coef.attr("ndim")) == 1 ? 0 : nb::cast<std::size_t>(coef.attr("shape")[nb::int_(0)]);
            // One value is added to each cell, and a vector with one entry per output is added
            // column by column. Any other length leaves shift empty, and numpy then does the
            // addition or raises.
            if (v.rows == 1 || v.rows == outputs) shift.assign(v.data, v.data + v.rows);
        }
    }

    std::vector<double> shift;  // the intercept, one value or one per output; empty: numpy adds it
    std::size_t outputs = 0;    // columns of the product (0: one-dimensional)

    /// The prediction for the regressor's own window buffer `w`, one row per window and
    /// one column per output, or false when the estimator must be asked. `finite`:
    /// every window value is known to be finite (else they are looked at).
    bool predict(const Work& w, bool finite, F64View& yv) const {
        // No rows or a different width are cases that the estimator's validation reports, so they
        // are handed back to it.
        if (!on || w.rows == 0 || w.cols != width) return false;
        // predict rejects NaN and infinity with an error. Returning false here sends such windows
        // to predict, so the caller gets that error and not a matrix of NaN.
        if (!finite && !all_finite(w.data, w.rows * w.cols)) return false;
        nb::object product = matmul(w.array, rhs);
        const std::size_t T = outputs ? outputs : 1;
        // The general case: numpy broadcasts the intercept and the sum is read back as a table.
        if (shift.empty()) {
            product = product + intercept;
            yv = as_f64_table(product);
        } else {
            // The product is a new float64 array of (rows,) or (rows, T): the same
            // additions numpy makes, in its own buffer.
            F64Buffer buf = as_f64_inplace(product);
            // The loop below writes rows * T values in place, so the size has to be confirmed
            // first.
            if (buf.size != w.rows * T) raise(PyExc_ValueError, "The linear model's product has an unexpected shape.");
            // With 2 rows and 3 outputs, cell (1, 2) sits at 1 * 3 + 2 = 5 and receives shift[2],
            // or shift[0] when there is one value for all.
            for (std::size_t r = 0; r < w.rows; ++r)
                for (std::size_t t = 0; t < T; ++t) buf.data[r * T + t] += shift.size() == 1 ? shift[0] : shift[t];
            // yv.data points into the product, so the view has to own it; otherwise the array
            // would be released when this function returns.
            yv.owner = product;
            yv.data = buf.data;
            yv.rows = w.rows;
            yv.cols = T;
            yv.ndim = outputs ? 2 : 1;
        }
        if (yv.ndim == 1) yv.cols = 1;
        return true;
    }
};

}  // namespace

// ---- module function ------------------------------------------------------

static nb::object get_future_exogenous_input(nb::object imputer, nb::object supporting_features, nb::object X,
                                             nb::object exogenous_indices, nb::object prediction_horizon) {
    // Builds the exogenous rows for the horizon in three moves: bring the supplied rows to the
    // horizon's length, put them below the history, and let the imputer fill the gaps. The result
    // has the columns in the order of exogenous_indices, which is the order the imputer was fitted
    // in.
    nb::object np = global("np");
    nb::object n_exog = nb::int_(nb::len(exogenous_indices));
    nb::object fut_exog;
    if (supporting_features.is_none()) {
        // With nothing supplied each future cell is NaN, so the imputer decides all the values.
        fut_exog = np.attr("nan") * np.attr("ones")(nb::make_tuple(prediction_horizon, n_exog));
    } else {
        nb::object shape = supporting_features.attr("shape");
        check_assert(eq(shape[nb::int_(1)], n_exog),
                     "supporting_features provided, but supporting_features.shape[1] is incorrect");
        // For a horizon of 5, three supplied rows leave pad_len 2 and get two NaN rows at the end.
        // Seven rows give -2 and are cut to the first five. A pad of zero takes the slice branch
        // and keeps the rows unchanged.
        nb::object pad_len = prediction_horizon - shape[nb::int_(0)];
        if (lt(nb::int_(0), pad_len))
            fut_exog =
                np.attr("pad")(supporting_features, nb::make_tuple(nb::make_tuple(0, pad_len), nb::make_tuple(0, 0)),
                               "mode"_a = "constant", "constant_values"_a = np.attr("nan"));
        else
            fut_exog = row_slice(supporting_features, none(), prediction_horizon);
    }
    // History and future are imputed as one table, so an imputer that looks at neighbouring rows
    // has the past to work from.
    nb::object stack = np.attr("vstack")(nb::make_tuple(columns(X, exogenous_indices), fut_exog));
    nb::object imputed = imputer.attr("transform")(stack);
    // The history rows served just as context: from 100 history rows and a horizon of 5, the last
    // 5 of the 105 imputed rows are returned.
    return row_slice(imputed, nb::int_(-nb::cast<long>(prediction_horizon)), none());
}

// ---- construction and transforms -------------------------------------------

static void vwr_init(nb::object self, nb::object feature_columns, nb::object target_columns, nb::object regressor,
                     nb::object lookback_window, nb::object prediction_horizon, nb::object scaling_func,
                     nb::object inverse_scaling_func, nb::object check_inverse, nb::object short_name,
                     nb::object one_shot, nb::object row_mean_center, nb::object estimator_prediction_type,
                     nb::object time_column, nb::object random_state) {
    nb::setattr(self, "prediction_horizon", prediction_horizon);
    nb::setattr(self, "lookback_window", lookback_window);
    nb::setattr(self, "one_shot", one_shot);
    nb::setattr(self, "row_mean_center", row_mean_center);
    nb::setattr(self, "estimator_prediction_type", estimator_prediction_type);
    // Filled by fit with the last look-back rows. The forecast and row-wise methods put it in
    // front of new rows.
    nb::setattr(self, "cached_last_window_train_set_", none());
    nb::setattr(self, "scaling_func", scaling_func);
    nb::setattr(self, "inverse_scaling_func", inverse_scaling_func);
    nb::setattr(self, "short_name", short_name);
    nb::setattr(self, "forecasts_", none());
    nb::setattr(self, "feature_columns", feature_columns);
    nb::setattr(self, "target_columns", target_columns);
    nb::setattr(self, "time_column", time_column);
    nb::setattr(self, "random_state", random_state);
    // Decided once, from the sets of columns, so order does not matter: features [0, 1] with
    // targets [1, 0] are not exogenous, with targets [0] they are. If either list is empty the
    // flag stays false, and filling the lists later does not revisit it.
    bool exogenous = false;
    if (truthy(feature_columns) && truthy(target_columns))
        exogenous = !eq(py_set(feature_columns), py_set(target_columns));
    nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(exogenous));
    nb::setattr(self, "debug", nb::bool_(false));
    nb::setattr(self, "exogenous_imputer", none());
    nb::setattr(self, "use_target_columns_", nb::bool_(true));
    // The base class gets no transformer object, only two functions. They are bound methods of
    // this object, so they read row_mean_center when they are called, not when they are passed
    // here.
    super_(Regressor, self)
        .attr("__init__")("regressor"_a = regressor, "transformer"_a = none(), "func"_a = self.attr("function"),
                          "inverse_func"_a = self.attr("inverse_function"), "check_inverse"_a = check_inverse);
    // Runs last because it reads attributes set above, and through the attribute so that a
    // subclass can replace it.
    self.attr("_check_args")();
}

static void vwr_check_args(nb::object self) {
    // -1 stands for no time column, and it is the one value that is accepted.
    if (!eq(self.attr("time_column"), nb::int_(-1))) raise(PyExc_Exception, product_message("VELORATSLIBS0058E"));
    // The recursive road feeds every predicted series back as a whole window, so it has no place
    // for columns that are not predicted.
    if (truthy(self.attr("row_mean_center")) && truthy(self.attr("is_exogenous_pipeline_")))
        raise(PyExc_RuntimeError, "Row mean center is not supported for exogenous use cases.");
}

static nb::object vwr_repr(nb::object self) {
    // Formatting with an empty specification gives the same text as str for an object that does
    // not define its own format, so the model prints like the regressor it wraps.
    return nb::module_::import_("builtins").attr("format")(self.attr("regressor"), "");
}

static nb::object vwr_function(nb::object self, nb::object y) {
    // On the row-mean road fit has already paired each window with its target, and a further shift
    // would move the targets off by one.
    if (truthy(self.attr("row_mean_center"))) return y;
    y = global("SmallDataWindowTargetTransformer")("prediction_horizon"_a = 1).attr("transform")("X"_a = y);
    // The shift leaves the last row without a next value. Filling it keeps the targets as long as
    // the input, and fit_next_step then leaves that row out of training.
    return global("SimpleImputer")().attr("fit_transform")(y);
}

static nb::object vwr_inverse_function(nb::object, nb::object y) {
    return y;
}

static nb::object vwr_input_transformation(nb::object self, nb::object X) {
    // A missing or empty list means no narrowing, so X comes back as the same object.
    if (nb::hasattr(self, "feature_columns") && truthy(self.attr("feature_columns")))
        return columns(X, self.attr("feature_columns"));
    return X;
}

static nb::object vwr_output_transformation(nb::object self, nb::object X) {
    // The positions refer to the full table. fit therefore calls this before it narrows X to the
    // feature columns.
    if (nb::hasattr(self, "target_columns") && truthy(self.attr("target_columns")))
        return columns(X, self.attr("target_columns"));
    return X;
}

static void vwr_adjust_indices(nb::object self, nb::object target_columns, nb::object feature_columns) {
    // None is stored as an empty list, so the narrowing steps return their input unchanged and the
    // role lookup treats each column as feature and target. The exogenous flag and the fitted
    // parts are not touched.
    nb::setattr(self, "target_columns", target_columns.is_none() ? nb::object(nb::list()) : target_columns);
    nb::setattr(self, "feature_columns", feature_columns.is_none() ? nb::object(nb::list()) : feature_columns);
}

static void vwr_check_features_targets(nb::object self, nb::object X) {
    bool has_features = truthy(self.attr("feature_columns"));
    bool has_targets = truthy(self.attr("target_columns"));
    // Both lists given or both left out is the rule. Later code then has no need to guess what one
    // missing list should be.
    if (has_features != has_targets)
        raise(PyExc_ValueError, "If one of feature or target columns is specified, they must both be specified.");
    if (has_features) return;
    long ncols = nb::cast<long>(X.attr("shape")[nb::int_(1)]);
    nb::list all;
    // Takes each column except the time column. As _check_args accepts just -1, which equals no
    // position here, a table of 3 columns gives [0, 1, 2].
    for (long i = 0; i < ncols; ++i)
        if (!eq(nb::int_(i), self.attr("time_column"))) all.append(nb::int_(i));
    nb::setattr(self, "feature_columns", all);
    // A copy, so that changing one of the two lists later does not change the other.
    nb::setattr(self, "target_columns", all.attr("copy")());
}

static bool vwr_check_future_exogenous(nb::object self, nb::object Z) {
    // A wrong type raises, while a wrong shape below merely logs a warning and returns false. The
    // caller then goes on without the supplied values.
    if (!is_instance(Z, global("np").attr("ndarray"))) raise(PyExc_ValueError, product_message("VELORATSLIBS0090E"));
    // The expected width is the number of features that are not targets: features {0, 1, 2} with
    // targets {2} need 2 columns.
    nb::object exo = py_set(self.attr("feature_columns")) - py_set(self.attr("target_columns"));
    nb::object shape = Z.attr("shape");
    nb::object h = self.attr("prediction_horizon");
    // The row count has to equal the horizon exactly; the padding and cutting in
    // get_future_exogenous_input are not reached by tables that fail here. The rank is tested
    // before each shape entry is read.
    bool rows_ok = nb::len(shape) >= 1 && eq(shape[nb::int_(0)], h);
    bool ok = rows_ok && nb::len(shape) >= 2 && eq(shape[nb::int_(1)], nb::int_(nb::len(exo)));
    if (!ok) {
        global("LOGGER").attr("warning")(product_message("VELORATSLIBS0008W", h, nb::int_(nb::len(exo))));
        return false;
    }
    return true;
}

// ---- fitting ---------------------------------------------------------------

/// The regressor pipeline of the plain and exogenous roads: a window step that cuts
/// look-back windows, usually an imputer, then the estimator (prediction takes the
/// pipeline apart by these positions).
static void check_regressor_layout(nb::handle self) {
    if (truthy(self.attr("row_mean_center"))) return;  // that road holds the bare estimator, checked when it predicts
    nb::object regressor = self.attr("regressor");
    nb::object steps = nb::getattr(regressor, "steps", none());
    // Two steps are the minimum, the window step and the estimator. The imputer is not demanded,
    // which matches RollingStart treating it as optional.
    bool ok = !steps.is_none() && nb::len(steps) >= 2;
    if (ok) {
        // Prediction calls the first step's transform directly, outside the pipeline, so it has to
        // exist and be callable.
        nb::object transform = nb::getattr(step_object(steps, 0), "transform", none());
        ok = !transform.is_none() && is_callable(transform);
    }
    if (!ok)
        raise(PyExc_ValueError,
              "The regressor must be a scikit-learn Pipeline of a window step that cuts look-back windows (for "
              "example SmallDataWindowTransformer(lookback_window=...)), an imputer that fills the cells before "
              "the start of the series (for example SimpleImputer()) and the estimator, in that order; got " +
                  nb::cast<std::string>(nb::repr(regressor)) + ".");
}

/// The base class's fit, with one difference: the last row has no next value, so it
/// is not a training row. The target transform gives every row the next row's
/// targets (filling the last row's missing ones); the regressor is fitted on the
/// rows that have them.
static void fit_next_step(nb::object self, nb::object X, nb::object y) {
    nb::object np = global("np");
    if (y.is_none())
        raise(PyExc_ValueError,
              "This VeloraWindowTransformedTargetRegressor estimator requires y to be passed, "
              "but the target y is None.");
    y = global("check_array")(y, "input_name"_a = "y", "accept_sparse"_a = false, "ensure_2d"_a = false,
                              "dtype"_a = "numeric", "allow_nd"_a = true);
    const long ndim = nb::cast<long>(y.attr("ndim"));
    // Recorded under the base class's attribute name, because its inherited methods read the
    // original rank of y from there.
    nb::setattr(self, "_training_dim", nb::int_(ndim));
    nb::object y_2d = ndim == 1 ? nb::object(y.attr("reshape")(-1, 1)) : y;
    // Sets transformer_, which the next line uses. The target transform sees all rows, including
    // the last one, because the second-to-last row takes its target from it.
    self.attr("_fit_transformer")(y_2d);
    nb::object y_trans = self.attr("transformer_").attr("transform")(y_2d);
    // A target given as a vector is handed to the regressor as a vector again, so that the
    // estimator's predictions keep that shape.
    if (nb::cast<long>(y_trans.attr("ndim")) == 2 && eq(y_trans.attr("shape")[nb::int_(1)], nb::int_(1)) && ndim == 1)
        y_trans = y_trans.attr("squeeze")("axis"_a = 1);
    const long rows = nb::cast<long>(X.attr("shape")[nb::int_(0)]);
    // With one row nothing would be left after the last row is dropped, so this is reported here
    // and not by the estimator.
    if (rows < 2)
        raise(PyExc_ValueError,
              "The windowed regressor learns each row's next value and needs at least two "
              "training rows; got " +
                  std::to_string(rows) + ".");
    // From 5 rows, rows 0 to 3 are kept and their targets are the values of rows 1 to 4. Row 4 has
    // just an imputed target and would teach the model a value that was not observed.
    nb::object keep = nb::int_(rows - 1);
    // The clone is what gets trained. The regressor parameter stays unfitted, as scikit-learn
    // expects, and a second fit starts afresh.
    nb::object regressor = global("clone")(self.attr("regressor"));
    nb::setattr(self, "regressor_", regressor);
    regressor.attr("fit")(row_slice(X, none(), keep), row_slice(y_trans, none(), keep));
    if (nb::hasattr(regressor, "feature_names_in_"))
        nb::setattr(self, "feature_names_in_", regressor.attr("feature_names_in_"));
}

static nb::object vwr_fit(nb::object self, nb::object X, nb::object y) {
    nb::object np = global("np");
    X = np.attr("asarray")(X);
    check_regressor_layout(self);
    // Has to run before the targets are counted two lines below, as it fills the lists when both
    // are empty.
    self.attr("_check_features_targets")(X);
    nb::object random_state = nb::hasattr(self, "random_state") ? self.attr("random_state") : none();
    nb::object num_time_series = nb::int_(nb::len(nb::object(self.attr("target_columns"))));
    nb::object L = self.attr("lookback_window");
    // The cache is a copy: a caller that reuses its array must not change the model.
    nb::object cache = lt(L, X.attr("shape")[nb::int_(0)]) ? row_slice(X, nb::int_(-1) * L, none()) : X;
    nb::setattr(self, "cached_last_window_train_set_", np.attr("array")(cache));
    // The targets are read from the full table here, ahead of the line that narrows X to the
    // features; after that line the target positions would pick the wrong columns. An object
    // without the attribute counts as true.
    if (!nb::hasattr(self, "use_target_columns_") || truthy(self.attr("use_target_columns_")))
        y = self.attr("_output_data_transformation")(X);
    X = self.attr("_input_data_transformation")(X);
    if (truthy(self.attr("row_mean_center"))) {
        // This road cuts and centres the windows here and not inside the pipeline, so the
        // estimator is trained on finished window and target pairs.
        nb::object window_transformer = global("WindowTransformerMTS")("lookback_window"_a = L);
        nb::object rowmean_transformer =
            global("StandardRowMeanCenterMTS")("lookback_window"_a = L, "random_state"_a = random_state);
        // Each array to the host's byte order by its own dtype.
        X = native_byte_order(X);
        y = native_byte_order(y);
        auto pair = unpack(window_transformer.attr("fit_transform")(X, y), 2);
        auto centred = unpack(rowmean_transformer.attr("fit_transform")(pair[0], pair[1]), 2);
        X = centred[0];
        y = centred[1];
    }
    if (truthy(self.attr("row_mean_center")))
        super_(Regressor, self).attr("fit")(X, y);  // the centred windows are training pairs already
    else
        fit_next_step(self, X, y);

    // Stays none on the other roads, and then the prediction at the end receives no future rows.
    nb::object fut_exog = none();
    if (nb::hasattr(self, "is_exogenous_pipeline_") && truthy(self.attr("is_exogenous_pipeline_"))) {
        nb::object features = self.attr("feature_columns");
        nb::object targets = self.attr("target_columns");
        // X is already narrowed, so positions in the feature list are collected and not the
        // labels. Features [0, 2, 3] with targets [2] give [0, 2].
        nb::list exogenous_indices;
        Py_ssize_t i = 0;
        for (nb::handle f : features) {
            if (!contains(targets, f)) exogenous_indices.append(nb::int_(i));
            ++i;
        }
        // Feature columns that are all targets leave nothing to impute.
        if (nb::len(exogenous_indices) > 0) {
            nb::object imputer = global("SimpleImputer")();
            nb::setattr(self, "exogenous_imputer", imputer);
            imputer.attr("fit")(columns(X, exogenous_indices));
            // No future values are known while fitting, so each cell is imputed. The result has as
            // many rows as the horizon, which is what _check_future_exogenous asks for.
            fut_exog = global("get_future_exogenous_input")(imputer, none(), X, exogenous_indices,
                                                            self.attr("prediction_horizon"));
        }
    }
    // The stored forecast uses the fitted regressor and the exogenous imputer, so it has to come
    // after both. predict_rowwise_2d narrows the cached rows itself.
    nb::object X_cached = self.attr("cached_last_window_train_set_");
    nb::object forecasts = self.attr("predict_rowwise_2d")("X"_a = X_cached, "supporting_features"_a = fut_exog);
    // The last row belongs to the window ending at the last training row. For a horizon of 3 and 2
    // targets its 6 values become a (3, 2) table, one row per step.
    nb::setattr(self, "forecasts_", row_slice(forecasts, nb::int_(-1), none()).attr("reshape")(-1, num_time_series));
    return self;
}

// ---- prediction dispatch, forecast and row-wise prediction ----------------

static bool accept_future(nb::handle self, nb::handle supporting_features) {
    // The single gate for caller-supplied future rows. False covers both nothing given and a table
    // of the wrong shape, so the methods behind it need to handle just those two outcomes.
    if (supporting_features.is_none()) return false;
    return nb::cast<bool>(self.attr("_check_future_exogenous")(supporting_features));
}

static nb::object vwr_predict(nb::object self, nb::object X, nb::object prediction_type,
                              nb::object supporting_features) {
    if (!nb::hasattr(self, "debug")) nb::setattr(self, "debug", nb::bool_(false));
    bool has_future = accept_future(self, supporting_features);
    if (!X.is_none()) {
        nb::object np = global("np");
        nb::dict kw;
        kw["dtype"] = np.attr("float64");
        // Vectors and empty tables are let through at this point; the methods called below decide
        // what they can use.
        kw["ensure_2d"] = false;
        kw["ensure_min_samples"] = 0;
        // A float64 numpy array of one or two dimensions is what check_array hands back.
        if (!f64_array(X, 2).is_valid() && !f64_array(X, 1).is_valid()) X = check_array_allow_nonfinite(X, kw);
        // Infinities are not looked for here. NaN gets its own product message, which is why the
        // validation above is told to let non-finite values pass.
        if (lt(nb::int_(0), np.attr("count_nonzero")(np.attr("isnan")(X))))
            raise(PyExc_Exception, product_message("VELORATSLIBS0067E"));
    }
    if (prediction_type.is_none()) prediction_type = self.attr("estimator_prediction_type");
    // The type is turned into a method name, for example rowwise into predict_rowwise. A type
    // without such a method ends in the error below.
    nb::object expected_method_name = nb::str("predict_") + nb::str(prediction_type);
    nb::object method = nb::getattr(self, expected_method_name, none());
    if (!truthy(method)) raise(PyExc_ValueError, product_message("VELORATSLIBS0011E", prediction_type));
    // Rejected future rows are left out of the call altogether, so the method is not made to check
    // them and warn a second time.
    if (has_future) return method("X"_a = X, "supporting_features"_a = supporting_features);
    return method("X"_a = X);
}

/// Number of forecast series: the target columns, else the width of the given table.
static nb::object series_count(nb::handle self, nb::handle X) {
    // After fit the list is filled and its length is the answer. It may be 0 when the lists were
    // emptied by _adjust_indices, and the callers handle that value separately.
    if (nb::hasattr(self, "target_columns")) return nb::int_(nb::len(nb::object(self.attr("target_columns"))));
    return X.attr("shape")[nb::int_(1)];
}

/// The last row of a prediction matrix, one row per forecast step.
static nb::object last_forecast(nb::handle y_pred, nb::handle num_time_series, nb::handle self) {
    nb::object last = row_slice(y_pred, nb::int_(-1), none());
    // A model narrowed to empty column lists still forecasts its own series.
    if (eq(num_time_series, nb::int_(0))) return last.attr("reshape")(self.attr("prediction_horizon"), -1);
    return last.attr("reshape")(-1, num_time_series);
}

static nb::object vwr_predict_forecast(nb::object self, nb::object X, nb::object supporting_features) {
    bool has_future = accept_future(self, supporting_features);
    // With no new rows, and no exogenous values that could change the outcome, the forecast stored
    // by fit is returned without predicting again.
    if (X.is_none() && (supporting_features.is_none() || !truthy(self.attr("is_exogenous_pipeline_"))))
        return self.attr("forecasts_");
    nb::object num_time_series, Xnew;
    // Joining fails when X has a different number of columns from the cached rows, for instance.
    // The error is passed on as a product message that carries the original text.
    try {
        num_time_series = series_count(self, X);
        nb::object cache = self.attr("cached_last_window_train_set_");
        Xnew = X.is_none() ? cache : global("np").attr("concatenate")(nb::make_tuple(cache, X), "axis"_a = 0);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        raise(PyExc_Exception, product_message("VELORATSLIBS0055E", nb::str(e.value())));
    }
    // One window is enough for a forecast. With a look-back of 10, 10 cached rows and 3 new ones,
    // the 7 latest cached rows and the 3 new ones remain.
    Xnew = row_slice(Xnew, nb::int_(-1) * self.attr("lookback_window"), none());
    nb::object y_pred =
        has_future ? self.attr("predict_rowwise_2d")("X"_a = Xnew, "supporting_features"_a = supporting_features)
                   : self.attr("predict_rowwise_2d")("X"_a = Xnew);
    return last_forecast(y_pred, num_time_series, self);
}

static nb::object vwr_predict_rowwise(nb::object self, nb::object X, nb::object supporting_features) {
    bool has_future = accept_future(self, supporting_features);
    if (X.is_none()) raise(PyExc_ValueError, product_message("VELORATSLIBS0012E"));
    nb::object num_time_series = series_count(self, X);
    nb::object cache = self.attr("cached_last_window_train_set_");
    // The cached rows go in front so that the first rows of X have a history behind them as well.
    nb::object Xnew = global("np").attr("concatenate")(nb::make_tuple(cache, X), "axis"_a = 0);
    nb::object y_pred =
        has_future ? self.attr("predict_rowwise_2d")("X"_a = Xnew, "supporting_features"_a = supporting_features)
                   : self.attr("predict_rowwise_2d")("X"_a = Xnew);
    // The prediction has one row for each joined row. With 10 cached and 4 new rows there are 14,
    // and the last 4 belong to X.
    y_pred = row_slice(y_pred, nb::int_(nb::len(cache)), none());
    if (eq(num_time_series, nb::int_(0)))  // narrowed to empty lists: the model's own series
        return y_pred.attr("reshape")(nb::len(y_pred), self.attr("prediction_horizon"), -1);
    return y_pred.attr("reshape")(nb::len(y_pred), -1, num_time_series);
}

static nb::object vwr_predict_rowwise_2d(nb::object self, nb::object X, nb::object supporting_features) {
    bool has_future = accept_future(self, supporting_features);
    // The narrowing happens here, once, for the direct calls and for those from fit, forecast and
    // row-wise prediction. Callers therefore pass tables with all their columns.
    X = self.attr("_input_data_transformation")(X);
    if (truthy(self.attr("row_mean_center"))) {
        nb::object pipeline = self.attr("regressor_");
        nb::object steps = pipeline.attr("steps");
        // The steps before the estimator are not run on this road, so a longer pipeline is
        // refused; its other steps would be skipped without notice.
        if (nb::len(steps) != 1) raise(PyExc_ValueError, product_message("VELORATSLIBS0013E"));
        nb::object transformer = global("WindowTransformerMTS")("lookback_window"_a = self.attr("lookback_window"));
        // Cuts the windows without centring them. The recursion centres them afresh at each step,
        // as their means change when predictions move in.
        nb::object Xw = unpack(transformer.attr("fit_transform")(X), 2)[0];
        nb::object estimator = step_object(steps, -1);
        nb::object y_pred = self.attr("_predict_rolling_recursive")(
            "X"_a = Xw, "model"_a = estimator, "remaining_prediction_horizon"_a = self.attr("prediction_horizon"));
        // The recursion forecasts the series in feature order; report them in target order.
        nb::object features = self.attr("feature_columns");
        nb::object targets = self.attr("target_columns");
        if (truthy(features) && truthy(targets) && !eq(features, targets)) {
            // For features [0, 1], targets [1, 0] and a horizon of 2, order is [1, 0] and a row a1
            // b1 a2 b2 becomes b1 a1 b2 a2. A target that is not a feature makes index raise.
            nb::list order;
            for (nb::handle t : targets) order.append(features.attr("index")(t));
            // Splits each row into horizon steps by series, so that picking on the last axis
            // reorders the series within a step and leaves the steps in place.
            nb::object blocks = y_pred.attr("reshape")(nb::len(y_pred), -1, nb::len(features));
            nb::object picked = blocks[nb::make_tuple(all_rows(), all_rows(), order)];
            y_pred = picked.attr("reshape")(nb::len(y_pred), -1);
        }
        return y_pred;
    }
    if (nb::hasattr(self, "is_exogenous_pipeline_") && truthy(self.attr("is_exogenous_pipeline_"))) {
        if (has_future) return self.attr("_predict_rolling_exog")(X, "supporting_features"_a = supporting_features);
        // Without accepted future rows, the exogenous road fills them in through the imputer.
        return self.attr("_predict_rolling_exog")(X);
    }
    return self.attr("_predict_rolling")(X);
}

static nb::object vwr_get_estimators(nb::object self) {
    nb::list out;
    out.append(nb::hasattr(self, "regressor") ? self.attr("regressor") : none());
    return out;
}

// ---- rolling prediction ----------------------------------------------------

static nb::object vwr_predict_rolling_recursive(nb::object self, nb::object X, nb::object model,
                                                nb::object remaining_prediction_horizon) {
    nb::object random_state = nb::hasattr(self, "random_state") ? self.attr("random_state") : none();
    nb::object L = self.attr("lookback_window");
    const std::size_t Lz = (std::size_t)nb::cast<long>(L);
    long remaining = nb::cast<long>(remaining_prediction_horizon);
    PredictionMatrix out;
    // At least one step is run, even for the declared default of 0, so the matrix is allocated and
    // a result is there to return.
    out.steps = (std::size_t)std::max(1L, remaining);
    Work w = work_copy(X);
    for (std::size_t s = 0; s < out.steps; ++s) {
        // A new centring per step, fitted on the windows as they now stand.
        nb::object rowmean_transformer =
            global("StandardRowMeanCenterMTS")("lookback_window"_a = L, "random_state"_a = random_state);
        // Hands over the array that the shift below writes into, so each round centres the windows
        // as the previous shift left them.
        nb::object Xt = unpack(rowmean_transformer.attr("fit_transform")("X"_a = w.array), 2)[0];
        nb::object yp = as_2d(model.attr("predict")(Xt));
        // The estimator answers on the standardised scale. The same transformer object has to undo
        // it, because it holds the statistics of just these windows; the shift needs values on the
        // windows' own scale.
        nb::object y_pred = rowmean_transformer.attr("inverse_transform")(yp);
        F64View yv = as_f64_table(y_pred);
        out.put(s, yv);
        // The last prediction is not followed by another, so moving the windows again would be
        // wasted work.
        if (s + 1 == out.steps) break;
        // A series-major window is as wide as series times look-back: 2 series and a look-back of
        // 5 make 10 columns. A model predicting another number of series would break that layout
        // in the shift.
        if (Lz == 0 || yv.cols * Lz != w.cols)
            raise(PyExc_ValueError, "The model predicts " + std::to_string(yv.cols) + " series but the windows hold " +
                                        std::to_string(Lz ? w.cols / Lz : 0) + ".");
        rolling::shift_series_major(w.data, w.rows, yv.cols, Lz, yv.data);
    }
    return out.array;
}

// Cuts and imputes the windows once, then repeats predict and shift on one buffer. The buffer
// holds values ahead of any scaling step, so a scaler in the pipeline is applied to a fresh result
// each time and not on top of its previous output.
static nb::object vwr_predict_rolling(nb::object self, nb::object X, nb::object supporting_features) {
    RollingStart start(self, X, supporting_features);
    const Roles& roles = start.roles;
    nb::object steps = start.steps, estimator = start.estimator;
    supporting_features = start.future;
    nb::object Xt = start.window_transformer.attr("transform")(X);
    Xt = ImputeStep(start.imputer).transform(Xt);
    Work w = work_copy(Xt);  // the unscaled windows, moved in place
    // Each shift frees room for one time step of F values, so a window narrower than that cannot
    // be moved.
    if (w.cols < roles.F)
        raise(PyExc_ValueError, "Windows of " + std::to_string(w.cols) + " values cannot hold a time step of " +
                                    std::to_string(roles.F) + " features.");
    // Its data pointer stays null without exogenous positions, and the loop uses that as its sign
    // that there is no future row.
    F64View fut;
    if (!supporting_features.is_none()) fut = as_f64_table(supporting_features);
    const LinearPath linear(estimator, w.cols);
    // Three steps are window, imputer and estimator. With anything between the last two, the
    // buffer is not what the estimator was trained on, so the direct product cannot be used.
    const bool no_middle_steps = nb::len(steps) <= 3;
    PredictionMatrix out;
    // A negative horizon is treated as zero, in which case the loop does not run.
    out.steps = (std::size_t)std::max(0L, horizon_of(self));
    bool finite = false;  // every window value known to be finite
    for (std::size_t k = 0; k < out.steps; ++k) {
        // The full scan stops being needed once it has succeeded, because the flag is then kept up
        // from the new values alone. If it fails, it is tried again at the next step, when old
        // values may have moved out.
        if (no_middle_steps && linear.on && !finite) finite = all_finite(w.data, w.rows * w.cols);
        F64View yv;
        nb::object Xp = w.array;
        // Falls back to the estimator whenever the shortcut is off or declines these windows. Both
        // ways leave a table with one row per window in yv.
        if (!(no_middle_steps && linear.predict(w, finite, yv))) {
            Xp = before_estimator(w.array, steps);
            yv = as_f64_table(as_2d(estimator.attr("predict")(Xp)));
        }
        if (truthy(self.attr("debug"))) debug_step(self, Xp, as_2d(yv.owner), false);
        // Must come before the shift, which reads prediction columns by the indices in fmap.
        check_prediction_width(roles, yv);
        out.put(k, yv);
        if (k + 1 == out.steps) break;
        // Row k of the future table holds the step just predicted. For a horizon of 3 the rows 0
        // and 1 are used; after the last prediction there is no shift, so row 2 is not read.
        rolling::shift_time_major(w.data, w.rows, w.cols, roles.F, yv.data, yv.cols, roles.fmap.data(),
                                  roles.epos.data(), roles.epos.size(), fut.data ? fut.data + k * fut.cols : nullptr);
        // The shift brings in the predictions and the future exogenous row only.
        finite = finite && all_finite(yv.data, yv.rows * yv.cols) &&
                 (!fut.data || all_finite(fut.data + k * fut.cols, fut.cols));
    }
    // With zero steps nothing was allocated, and the caller still gets a matrix with one row per
    // window and no columns.
    return out.array.is_valid() ? out.array : global("np").attr("empty")(nb::make_tuple(w.rows, 0));
}

static nb::object vwr_predict_rolling_exog(nb::object self, nb::object X, nb::object supporting_features) {
    nb::object np = global("np");
    RollingStart start(self, X, supporting_features);
    const Roles& roles = start.roles;
    const F64View& xv = start.x;
    nb::object steps = start.steps, window_transformer = start.window_transformer, estimator = start.estimator,
               imputer = start.imputer;
    supporting_features = start.future;
    // A window transformer without this attribute is taken to use no rows after the present one.
    nb::object la = nb::getattr(window_transformer, "lookahead_window", nb::int_(0));
    if (lt(nb::int_(1), la))
        raise(PyExc_ValueError,
              "Features based on lookahead greater than one is not supported for one step ahead models.");
    // Turns the lookahead into the number of extra rows per segment, 0 or 1, which the sizes and
    // offsets below are built on.
    const std::size_t a = truthy(la) ? 1 : 0;
    const std::size_t L = (std::size_t)nb::cast<long>(self.attr("lookback_window"));
    // A segment holds the look-back, one more row and the lookahead row if there is one. A
    // look-back of 5 with lookahead makes W = 7, so 100 table rows of 3 features take 100 * 7 * 3
    // values.
    const std::size_t n = xv.rows, F = xv.cols, W = L + 1 + a;
    double* seg;
    // Segments are kept as raw rows and moved in place through seg, while the transformer reads
    // the same memory through Xseg.
    nb::object Xseg = np.attr("empty")(nb::make_tuple(n, W, F), "dtype"_a = np.attr("float64"));
    seg = as_f64_inplace(Xseg).data;
    rolling::fill_segments(xv.data, n, F, L, a, seg);
    F64View fut;
    if (!supporting_features.is_none()) fut = as_f64_table(supporting_features);
    // With lookahead, the final row of the last segment lies beyond the end of the table. Its
    // exogenous cells are set from the first future row; column e of that row goes to feature
    // position epos[e].
    if (!roles.epos.empty() && a > 0 && n > 0)
        for (std::size_t e = 0; e < roles.epos.size(); ++e)
            seg[((n - 1) * W + (W - 1)) * F + (std::size_t)roles.epos[e]] = fut.data[e];

    // One transformed window per segment: the window of its present row.
    const ImputeStep impute(imputer);
    // Runs again after each move, because features derived from a window cannot be updated by
    // shifting them. It costs one transformer call per segment, and the estimator is then called
    // once on all rows together.
    auto make_Xt_from_Xseg = [&]() -> nb::object {
        Work Xt;
        for (std::size_t j = 0; j < n; ++j) {
            // Indexing one segment gives a view of the shared buffer, so the transformer sees the
            // values written by the latest move.
            nb::object tmp = window_transformer.attr("transform")(Xseg[nb::int_(j)]);
            tmp = impute.transform(tmp);
            tmp = before_estimator(tmp, steps);
            // The transformer returns a row for each row of the segment. The present row is the
            // last one without lookahead and the second to last with it, hence -1 or -2.
            F64View row = as_f64(tmp[nb::int_(-1 - (long)a)]);
            // The width is known once the first segment has been transformed, so the matrix is
            // allocated then, anew on each call.
            if (!Xt.array.is_valid()) {
                Xt.array = empty_f64(n, row.rows * row.cols, &Xt.data);
                Xt.cols = row.rows * row.cols;
                Xt.rows = n;
            }
            // The copy below uses the first segment's width for all of them, so a different width
            // has to stop here.
            if (row.rows * row.cols != Xt.cols)
                raise(PyExc_ValueError, "The window transformer gave windows of different widths.");
            std::copy(row.data, row.data + Xt.cols, Xt.data + j * Xt.cols);
        }
        // An empty table has no segment to learn a width from, and an array of shape (0, 0) stands
        // in.
        return Xt.array.is_valid() ? Xt.array : np.attr("empty")(nb::make_tuple(0, 0));
    };

    nb::object Xt = make_Xt_from_Xseg();
    PredictionMatrix out;
    out.steps = (std::size_t)std::max(0L, horizon_of(self));
    for (std::size_t k = 0; k < out.steps; ++k) {
        nb::object yp = as_2d(estimator.attr("predict")(Xt));
        debug_step(self, Xt, yp, true);
        F64View yv = as_f64_table(yp);
        // Guards the move below, which takes predictions by target index.
        check_prediction_width(roles, yv);
        out.put(k, yv);
        if (k + 1 == out.steps) break;
        // With lookahead, future row 0 was placed before the loop, so the move after step k brings
        // in row k + 1. For a horizon of 4 the last move is at k = 2 and reads row 3, the final
        // one.
        rolling::move_segments(seg, n, W, F, a, yv.data, yv.cols, roles.fmap.data(), roles.epos.data(),
                               roles.epos.size(), fut.data ? fut.data + (k + a) * fut.cols : nullptr);
        Xt = make_Xt_from_Xseg();
    }
    return out.array.is_valid() ? out.array : np.attr("empty")(nb::make_tuple(n, 0));
}

VELORA_MODULE(m) {
    // The imports come first because the functions above find numpy, the transformers and
    // SimpleImputer by name through global, and the annotations below need Union, List and
    // Optional at once.
    m.import_from("typing", {"Union", "List", "Optional"});
    m.import_from("velora_ts_libs.sklearn.small_data_window_transformers", {"SmallDataWindowTargetTransformer"});
    m.import_from("velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers",
                  {"WindowTransformerMTS", "StandardRowMeanCenterMTS"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn", {"get_config"});
    m.import_from("sklearn.compose", {"TransformedTargetRegressor"});
    m.import_from("sklearn.impute", {"SimpleImputer"});
    m.import_from("sklearn.utils.validation", {"check_array"});
    m.import("numpy", "np");
    m.import("sys");
    m.import("logging");
    // vwr_check_future_exogenous writes its warning about a wrong shape to this logger.
    m.set("LOGGER", global("logging").attr("getLogger")(module_name()));

    nb::object ndarray = global("np").attr("ndarray");
    nb::object int_type = nb::borrow((PyObject*)&PyLong_Type);
    m.def("get_future_exogenous_input", get_future_exogenous_input,
          {arg("imputer").annotate(nb::borrow((PyObject*)&PyBaseObject_Type)),
           arg("supporting_features").annotate(global("Union")[nb::make_tuple(ndarray, none())]),
           arg("X").annotate(ndarray), arg("exogenous_indices").annotate(global("List")),
           arg("prediction_horizon").annotate(int_type)},
          "Future exogenous rows for a forecast.\n\n"
          "Supplied rows are assumed to have the right number of columns; rows are added at\n"
          "the end when there are too few, and every missing value is filled by the imputer,\n"
          "which sees the history X above them.\n\n"
          "Returns\n-------\n"
          "ndarray of shape (prediction_horizon, len(exogenous_indices))");
    detail::set_return_annotation(nb::getattr(m.ptr(), "get_future_exogenous_input"), ndarray);

    nb::object index_list = global("Optional")[global("List")[int_type]];
    // The handle does not own the class, so the finished object is passed through keep before it
    // is stored. The method names given below are also the ones the C++ code calls through attr,
    // so renaming one means changing those calls too.
    Regressor = keep(
        Class(m, "VeloraWindowTransformedTargetRegressor", {global("TransformedTargetRegressor")},
              "Transformed-target regressor trained as a one-step-ahead model on look-back windows.\n\n"
              "The regressor pipeline learns the next row of the target columns from the window of\n"
              "the feature columns ending at each row; longer horizons are forecast by writing the\n"
              "predictions into the windows and predicting again. fit keeps the last look-back rows\n"
              "and the forecast of the horizon after them (forecasts_).\n\n"
              "Parameters\n----------\n"
              "feature_columns : default=None\n    Column positions of X that feed the regressor (None: all).\n"
              "target_columns : default=None\n    Column positions of X to forecast (None: all).\n"
              "regressor : Pipeline\n"
              "    The scikit-learn Pipeline to train, taken apart by position when it predicts:\n"
              "    first a window step that cuts the look-back window ending at every row, one\n"
              "    row per input row, time-major (SmallDataWindowTransformer(lookback_window=...)),\n"
              "    then an imputer for the cells before the start of the series (SimpleImputer()),\n"
              "    then the estimator (any scikit-learn regressor), for example\n"
              "    Pipeline([(\"window\", SmallDataWindowTransformer(lookback_window=5)),\n"
              "              (\"imputer\", SimpleImputer()), (\"model\", LinearRegression())]).\n"
              "    Steps between the imputer and the estimator (a scaler) are applied before every\n"
              "    prediction. With row_mean_center=True the pipeline holds the bare estimator as\n"
              "    its only step instead. fit refuses other layouts with a ValueError. The\n"
              "    estimator learns the next row of the targets from the window ending at each\n"
              "    training row; the last training row has no next row and is not a training pair.\n"
              "lookback_window : int, default=10\n"
              "prediction_horizon : int, default=1\n"
              "scaling_func : default=None\n"
              "inverse_scaling_func : default=None\n"
              "check_inverse : bool, default=False\n"
              "short_name : str, default=''\n"
              "one_shot : bool, default=False\n"
              "row_mean_center : bool, default=False\n"
              "estimator_prediction_type : str, default='forecast'\n"
              "time_column : int, default=-1\n"
              "random_state : int, default=42")
            .def("__init__", vwr_init,
                 {"self", arg("feature_columns") = none(), arg("target_columns") = none(), arg("regressor") = none(),
                  arg("lookback_window") = 10, arg("prediction_horizon") = 1, arg("scaling_func") = none(),
                  arg("inverse_scaling_func") = none(), arg("check_inverse") = false, arg("short_name") = "",
                  arg("one_shot") = false, arg("row_mean_center") = false,
                  arg("estimator_prediction_type") = "forecast", arg("time_column") = -1, arg("random_state") = 42})
            .def("_check_args", vwr_check_args, {"self"})
            .def("__repr__", vwr_repr, {"self"})
            .def("function", vwr_function, {"self", "y"}, "Next-step target of the training rows.")
            .def("inverse_function", vwr_inverse_function, {"self", "y"}, "Identity.")
            .def("_input_data_transformation", vwr_input_transformation, {"self", "X"})
            .def("_output_data_transformation", vwr_output_transformation, {"self", "X"})
            .def("_adjust_indices", vwr_adjust_indices,
                 {"self", arg("target_columns").annotate(index_list) = none(),
                  arg("feature_columns").annotate(index_list) = none()})
            .def("_check_features_targets", vwr_check_features_targets, {"self", "X"})
            .def("_check_future_exogenous", vwr_check_future_exogenous, {"self", "Z"})
            .def("fit", vwr_fit, {"self", "X", "y"},
                 "Fit the regressor on look-back windows of X; returns self.\n\n"
                 "Parameters\n----------\n"
                 "X : array-like of shape (n_rows, n_columns)\n"
                 "    The series, one row per time step, holding the feature and the target columns.\n"
                 "y : ignored by default\n"
                 "    The targets are the target_columns of X, each row's target being the next row's\n"
                 "    values (use_target_columns_ is True from construction); y is read, with shape\n"
                 "    (n_rows,) or (n_rows, n_targets) aligned with X, only when use_target_columns_ is\n"
                 "    set to False. Pass y=None, or X itself, as the forecasting pipelines do.")
            .def("predict", vwr_predict,
                 {"self", arg("X") = none(), arg("prediction_type") = none(),
                  arg("supporting_features").annotate(ndarray) = none()},
                 "Predict by prediction type: 'forecast', 'rowwise' or 'rowwise_2d'.")
            .def("predict_forecast", vwr_predict_forecast,
                 {"self", arg("X") = none(), arg("supporting_features") = none()},
                 "Forecast of prediction_horizon rows after the history (and the new rows X).")
            .def("predict_rowwise", vwr_predict_rowwise, {"self", "X", arg("supporting_features") = none()},
                 "Forecast after every row of X: shape (rows of X, prediction_horizon, n_targets).")
            .def("predict_rowwise_2d", vwr_predict_rowwise_2d, {"self", "X", arg("supporting_features") = none()},
                 "Prediction matrix: one row per window, step-major columns.")
            .def_property("get_estimators", vwr_get_estimators, "The regressor, as a one-element list.")
            .def("_predict_rolling_recursive", vwr_predict_rolling_recursive,
                 {"self", "X", arg("model") = none(), arg("remaining_prediction_horizon") = 0})
            .def("_predict_rolling", vwr_predict_rolling,
                 {"self", "X", arg("supporting_features").annotate(ndarray) = none()})
            .def("_predict_rolling_exog", vwr_predict_rolling_exog,
                 {"self", "X", arg("supporting_features").annotate(ndarray) = none()})
            .finish());
}
