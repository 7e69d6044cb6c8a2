// Window feature-extraction transformers of the window-transformer module: every
// look-back window is replaced by one row of per-variable features (registry
// features, then pandas aggregates), over all windows or over windows drawn at
// random, with a feature set that is fixed, given or drawn at random.
//
// The feature rows are defined by the base's per-window routine
// `_apply_transformer_func`. `transform` computes all windows in one native batch
// when it can reproduce that routine exactly (registry names that resolve to the
// package's own feature functions, the pandas reductions of window_aggregates.hpp,
// numeric windows); any other case goes window by window through the routine
// itself, dispatched with joblib.
#include "support/keep.h"
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernels/features/window_features.hpp"
#include "kernels/winfeat/feature_rows.hpp"
#include "support/mro.h"

using namespace velora;
using namespace nb::literals;
namespace vf = velora::features;
namespace wf = velora::winfeat;

namespace lagshaper {

namespace {

// A feature function counts as the package's own when its __module__ equals this text and the
// module of this name in sys.modules holds that same object. If the Python module moves, this
// constant has to follow; otherwise no registry name qualifies and requests with a func_list fall
// back to the per-window routine.
constexpr const char* kFunctionsModule = "velora_ts_libs.qarn.transformers.feature_engineering.timeseries.functions";
constexpr const char* kFunctionMapModule =
    "velora_ts_libs.qarn.transformers.feature_engineering.timeseries.function_map";

// Class objects, for super() calls. The six fixed-list classes are indexed as in kFixed.
nb::handle Fixed[6];
// The method bodies below pass these handles to super_ instead of the type of self. With the type
// of self, a subclass instance would find the same method again and recurse without end.
nb::handle CustomFeatures, RandomTTT, RandomFeatures;

// A null table name is not the same as an empty list: fixed_transform then leaves that keyword out
// of the call to the per-window routine, so the routine's own default applies.
struct FixedClass {
    const char* name;
    const char* func_list;     // module table handed as func_list, or null
    const char* pd_func_list;  // module table handed as pd_func_list, or null
    const char* doc;
};

const FixedClass kFixed[6] = {
    {"WaveletFeatures", "FUNC_LIST_WT", nullptr,
     "Replace every look-back window by the Haar wavelet features of each variable."},
    {"FFTFeatures", "FUNC_LIST_FFT", nullptr,
     "Replace every look-back window by the real parts of the Fourier coefficients of each variable."},
    {"SummaryStatistics", nullptr, "PD_FUNC_LIST_SS",
     "Replace every look-back window by mean, max, min, median, sum, std and var of each variable."},
    {"AdvancedSummaryStatistics", "FUNC_LIST_ASS", nullptr,
     "Replace every look-back window by change, trend, energy and location features of each variable."},
    {"HigherOrderStatistics", "FUNC_LIST_HOF", "PD_FUNC_LIST_HOF",
     "Replace every look-back window by quartiles, quartile range, sum, skew and kurt of each variable."},
    {"TimeSeriesFeatureUnion", "FUNC_LIST_UNION", "PD_FUNC_LIST_UNION",
     "Replace every look-back window by the union of the other feature sets, per variable."},
};

// ---- constructors ---------------------------------------------------------------

/// n_jobs below 1 becomes 1 (-1 does not mean every processor here).
nb::object jobs_of(nb::object n_jobs) {
    // The default n_jobs is the processor count minus one, which is 0 on a machine with one
    // processor; this turns it into 1.
    return lt(n_jobs, nb::int_(1)) ? nb::int_(1) : n_jobs;
}

// Runs after the base constructor, so the values set here are the ones that stand. The input
// dimension is (None, F) with F the length of feature_col_index, which therefore has to be a
// sequence with a length and not a single number.
void set_feature_attributes(nb::object self, nb::object feature_col_index, nb::object n_jobs) {
    nb::setattr(self, "n_jobs", jobs_of(n_jobs));
    nb::setattr(self, "lookback_win_min", nb::int_(3));
    nb::setattr(self, "pred_win_min", nb::int_(0));
    nb::setattr(self, "_input_data_dim", nb::make_tuple(nb::none(), nb::int_(nb::len(feature_col_index))));
}

template <int I> void fixed_init(nb::object self, nb::object feature_col_index, nb::object target_col_index,
                                 nb::object lookback_win, nb::object pred_win, nb::object n_jobs) {
    super_(Fixed[I], self)
        .attr("__init__")("feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
                          "lookback_win"_a = lookback_win, "pred_win"_a = pred_win);
    set_feature_attributes(self, feature_col_index, n_jobs);
}

void custom_init(nb::object self, nb::object feature_col_index, nb::object target_col_index, nb::object func_list,
                 nb::object pd_func_list, nb::object lookback_win, nb::object pred_win, nb::object n_jobs) {
    super_(CustomFeatures, self)
        .attr("__init__")("feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
                          "lookback_win"_a = lookback_win, "pred_win"_a = pred_win);
    set_feature_attributes(self, feature_col_index, n_jobs);
    // Both lists are stored by reference and read again at transform, so changing a list after
    // construction changes the features of the next transform.
    nb::setattr(self, "func_list", func_list);
    nb::setattr(self, "pd_func_list", pd_func_list);
}

// ---- feature rows -----------------------------------------------------------------

/// Targets regrouped to one row per window (step-major when pred_win > 1).
nb::object target_rows(nb::object self, nb::object targets) {
    // The reshape keeps C order, so the prediction step varies slowest. With pred_win 2 and 3
    // target columns, (N, 2, 3) becomes (N, 6): the three targets of step one, then the three of
    // step two. For pred_win 1 the result is (N, k), also for one target, so callers get a 2-D
    // array. The empty 1-D targets of a table too short for a window become (0, k) there.
    nb::object pred_win = self.attr("pred_win");
    const Py_ssize_t k = nb::len(nb::object(self.attr("target_col_index")));
    if (eq(pred_win, nb::int_(1))) {
        if (k > 1) return targets.attr("reshape")(-1, k);
        return targets.attr("flatten")().attr("reshape")(-1, 1);
    }
    if (k == 1) return targets.attr("reshape")(-1, pred_win);
    return targets.attr("reshape")(-1, pred_win * nb::int_(k));
}

// Adapts the registry's evaluate to the kernel signature of the batch. The context is the registry
// entry that native_plan stored in the item. It runs on the batch's threads without the GIL, so
// nothing here may touch a Python object.
void evaluate_registry(const void* ctx, const double* x, std::size_t n, double* out) {
    vf::evaluate(*static_cast<const vf::WindowFeature*>(ctx), x, n, out);
}

// Quartile features straight from the sorted column the batch keeps (same
// interpolation as the registry's own quartile functions).
void sorted_q25(const void*, const double* s, std::size_t n, double* out) {
    *out = vf::quantile_sorted(s, n, 0.25);
}
void sorted_q75(const void*, const double* s, std::size_t n, double* out) {
    *out = vf::quantile_sorted(s, n, 0.75);
}
// Both quantiles need s in ascending order; on an unsorted column the result would be meaningless.
void sorted_qrange(const void*, const double* s, std::size_t n, double* out) {
    *out = vf::quantile_sorted(s, n, 0.75) - vf::quantile_sorted(s, n, 0.25);
}

// The comparison is by registry name. Null means the feature has no sorted form, and the item then
// carries evaluate_registry as its one kernel.
wf::SortedKernel sorted_kernel_of(const vf::WindowFeature& f) {
    const std::string name = f.name;
    if (name == "quantile_25") return sorted_q25;
    if (name == "quantile_75") return sorted_q75;
    if (name == "quantile_range") return sorted_qrange;
    return nullptr;
}

/// The registry feature behind `name` when it is one of the package's own feature
/// functions (so its kernel gives the same values); null otherwise.
const vf::WindowFeature* native_registry_feature(nb::handle name) {
    // The name is resolved through the module's mapper first, so the decision rests on the
    // function the per-window routine would be given, not on the spelling of the name.
    nb::object f = global("mapper")(name);
    if (!nb::hasattr(f, "__name__") || !nb::hasattr(f, "__module__")) return nullptr;
    nb::object module = f.attr("__module__");
    if (!nb::isinstance<nb::str>(module) || nb::cast<std::string>(module) != kFunctionsModule) return nullptr;
    nb::object modules = nb::module_::import_("sys").attr("modules");
    // The module is looked up among the loaded ones and not imported, so this test has no import
    // side effects; a module that is not loaded means no native feature.
    if (!contains(modules, nb::str(kFunctionsModule))) return nullptr;
    nb::object fname = f.attr("__name__");
    if (!nb::isinstance<nb::str>(fname)) return nullptr;
    nb::object functions = modules[kFunctionsModule];
    nb::object own = nb::getattr(functions, fname, nb::none());
    // Matching names are not enough, because a wrapper made with functools.wraps copies __name__
    // and __module__ from the function it wraps. Only the identical object may be replaced by the
    // native kernel; anything else could give other values.
    if (!own.is(f)) return nullptr;
    // A function of the package without a native kernel yields a negative index, which sends the
    // request to the per-window routine. A hit returns a pointer into the registry, which has to
    // stay valid while the plan is in use.
    int i = vf::find_window_feature(nb::cast<std::string>(fname));
    return i < 0 ? nullptr : &vf::window_features()[static_cast<std::size_t>(i)];
}

// The order of items is the column order within a variable: registry features as listed, then
// aggregates as listed. The array in values owns the memory the batch reads, so the plan must
// outlive the native call.
struct Plan {
    std::vector<wf::RowItem> items;
    nb::object values;  // windows as contiguous float64 (N, L, F)
};

/// The native plan of a feature request, or false when the request needs the
/// per-window routine (other names, other element types, results pandas would
/// give as integers, an overridden routine).
bool native_plan(nb::object self, nb::object windows, nb::object func_list, nb::object pd_func_list, Plan& plan) {
    // The batch never calls these two methods, so a subclass that overrides one of them would have
    // its version silently ignored if the plan were accepted.
    if (!reaches_own(self, "_apply_transformer_func", TimeTensorTransformer) ||
        !reaches_own(self, "_apply_custom_transformer_func", TimeTensorTransformer))
        return false;
    // A false return from here on may leave items partly filled. The caller must not read the plan
    // then, and feature_table does not.
    if (to_ssize(windows.attr("ndim")) != 3) return false;
    nb::object dtype = windows.attr("dtype");
    const char kind = nb::cast<std::string>(dtype.attr("kind"))[0];
    const Py_ssize_t itemsize = to_ssize(dtype.attr("itemsize"));
    const bool is_float = kind == 'f' && itemsize == 8;
    // The batch computes in float64, so float32 windows, which the routine would hand to pandas in
    // their own type, are left to the routine. Unsigned 64-bit integers are left out too, while
    // signed ones are admitted and have their size checked further down.
    const bool is_int = (kind == 'i' && itemsize <= 8) || (kind == 'u' && itemsize < 8);
    if (!is_float && !is_int) return false;
    const Py_ssize_t L = to_ssize(windows.attr("shape")[1]);

    std::size_t registry_columns = 0;
    if (!func_list.is_none()) {
        if (!is_list(func_list) && !nb::isinstance<nb::tuple>(func_list)) return false;
        // One name without a native kernel turns down the whole request; native and per-window
        // columns are never mixed in a row.
        for (nb::handle name : func_list) {
            const vf::WindowFeature* f = native_registry_feature(name);
            if (!f) return false;
            wf::RowItem it;
            it.is_agg = false;
            it.kernel = evaluate_registry;
            it.sorted_kernel = sorted_kernel_of(*f);
            it.ctx = f;
            // The width of a registry feature may depend on the window length, which is why L is
            // read before the lists are walked.
            it.width = vf::result_width(*f, static_cast<std::size_t>(L));
            registry_columns += it.width;
            plan.items.push_back(it);
        }
    }
    if (!pd_func_list.is_none()) {
        if (!is_list(pd_func_list) && !nb::isinstance<nb::tuple>(pd_func_list)) return false;
        if (nb::len(pd_func_list) == 0) return false;  // pandas has its own error for an empty list
        // These flags track whether the aggregates alone would leave a row of integers: counts are
        // integers for any input, while max, min and sum are integers when the windows are.
        bool all_count = true, all_integral = true;
        for (nb::handle name : pd_func_list) {
            if (!nb::isinstance<nb::str>(name)) return false;
            wf::RowItem it;
            if (!wf::agg_from_name(nb::cast<std::string>(name), it.agg)) return false;
            all_count = all_count && it.agg == wf::Agg::Count;
            all_integral = all_integral && (it.agg == wf::Agg::Count || it.agg == wf::Agg::Max ||
                                            it.agg == wf::Agg::Min || it.agg == wf::Agg::Sum);
            plan.items.push_back(it);
        }
        // pandas keeps such rows as integers; the per-window routine gives those
        if (registry_columns == 0 && (all_count || (is_int && all_integral))) return false;
    }
    plan.values = as_contiguous(windows, global("np").attr("float64"));
    // The guard on empty input is needed because numpy's max raises on an array without elements.
    if (is_int && L > 0 && nb::len(windows) > 0) {
        // integer sums must stay exact in float64
        double peak = nb::cast<double>(global("np").attr("abs")(plan.values).attr("max")());
        // The largest magnitude times L bounds the absolute sum of one window's column. At 2^53
        // and above, float64 no longer holds every integer: with L = 8 and a peak of
        // 1125899906842624 the product reaches the limit exactly, and the request goes to the
        // per-window routine.
        if (peak * static_cast<double>(L) >= 9007199254740992.0) return false;
    }
    return true;
}

/// Feature rows of all windows through the per-window routine, with joblib.
nb::object per_window_rows(nb::object self, nb::object windows, nb::dict kwargs, Py_ssize_t& width) {
    // Each window (L, F) becomes a frame with one column per variable, which is the input the
    // routine expects.
    nb::object DataFrame = global("pd").attr("DataFrame");
    nb::list frames;
    for (nb::handle w : windows) frames.append(DataFrame(w));
    nb::object delayed = global("delayed");
    // The task is the bound method, so joblib backends that use processes have to pickle the
    // instance with it.
    nb::object task = delayed(self.attr("_apply_transformer_func"));
    nb::list tasks;
    for (nb::handle frame : frames) {
        tasks.append(task(frame, **kwargs));
    }
    // joblib returns results in the order of the tasks, so row i still belongs to window i
    // whatever order the workers finish in.
    nb::object rows = global("Parallel")("n_jobs"_a = self.attr("n_jobs"))(tasks);
    // The width comes from the first window's frame and is taken to hold for the rest. That works
    // because the windows share one length and one feature request.
    width = to_ssize(rows[0].attr("shape")[1]);
    nb::list values;
    // The values pass through Python numbers, so np.array picks one type for the whole table:
    // integer rows stay integers, and a single float makes the table float. This is the typing
    // native_plan avoids having to imitate.
    for (nb::handle row : rows) values.append(row.attr("values").attr("flatten")().attr("tolist")());
    return global("np").attr("array")(values);
}

/// Feature rows of the windows (N, L, F): the native batch or the per-window routine.
/// `pass_func` / `pass_pd` say which keywords the routine receives.
nb::object feature_table(nb::object self, nb::object windows, nb::object func_list, nb::object pd_func_list,
                         bool pass_func, bool pass_pd) {
    windows = global("np").attr("asarray")(windows);
    if (to_ssize(windows.attr("ndim")) == 3 && to_ssize(windows.attr("shape")[2]) == 0)
        raise(PyExc_ValueError, "feature_col_index is empty: there are no variables to compute features of");
    // A list that is not passed on counts the same as one that is None. An empty list is not
    // caught here.
    if ((!pass_func || func_list.is_none()) && (!pass_pd || pd_func_list.is_none()))
        raise(PyExc_ValueError, "func_list and pd_func_list are both None: there are no features to compute");

    Plan plan;
    Py_ssize_t width = 0;
    nb::object features;
    // A keyword that will not be passed is shown to the plan as None, so both paths judge the same
    // request.
    if (native_plan(self, windows, pass_func ? func_list : nb::none(), pass_pd ? pd_func_list : nb::none(), plan)) {
        auto w = nb::cast<nb::ndarray<const double, nb::ndim<3>, nb::c_contig, nb::device::cpu>>(plan.values);
        const std::size_t N = w.shape(0), L = w.shape(1), F = w.shape(2);
        // The items are repeated per variable: with 2 variables and items of widths 1, 1 and 3, a
        // row has 2 * 5 = 10 columns.
        const std::size_t W = F * wf::row_width(plan.items);
        double* out = nullptr;
        features = empty_f64(N, W, &out);
        // The lower bound is repeated here because n_jobs is a plain attribute that can be changed
        // after construction.
        std::size_t threads = static_cast<std::size_t>(std::max<Py_ssize_t>(1, to_ssize(self.attr("n_jobs"))));
        // hardware_concurrency may return 0 when the count is unknown, hence the inner maximum.
        // With n_jobs 16 on 8 processors, 8 threads run.
        threads = std::min<std::size_t>(threads, std::max(1u, std::thread::hardware_concurrency()));
        {
            // The output array is allocated before the GIL is released, and plan.values and
            // features keep both buffers alive during the call. No Python object may be used
            // inside this block.
            nb::gil_scoped_release nogil;
            wf::feature_rows(w.data(), N, L, F, plan.items, out, threads);
        }
        width = static_cast<Py_ssize_t>(W);
    } else {
        nb::dict kwargs;
        if (pass_func) kwargs["func_list"] = func_list;
        if (pass_pd) kwargs["pd_func_list"] = pd_func_list;
        features = per_window_rows(self, windows, kwargs, width);
    }
    // The output width is known only now, since it can depend on the window length, so transform
    // writes to the instance. When the computation raises, the previous value stays.
    nb::setattr(self, "_output_data_dim", nb::make_tuple(nb::none(), nb::int_(width)));
    return features;
}

template <int I> nb::object fixed_transform(nb::object self, nb::object X, nb::object y) {
    self.attr("_check_window_params")();
    // The parent returns windows, targets and look-ahead blocks; the third part is not used for
    // features.
    auto parts = unpack(super_(Fixed[I], self).attr("transform")(X), 3);
    const FixedClass& c = kFixed[I];
    // The tables are looked up by name at each call, so replacing one in the module takes effect
    // at the next transform.
    nb::object func_list = c.func_list ? global(c.func_list) : nb::none();
    nb::object pd_func_list = c.pd_func_list ? global(c.pd_func_list) : nb::none();
    nb::object features =
        feature_table(self, parts[0], func_list, pd_func_list, c.func_list != nullptr, c.pd_func_list != nullptr);
    return nb::make_tuple(features, target_rows(self, parts[1]));
}

nb::object custom_transform(nb::object self, nb::object X, nb::object y) {
    self.attr("_check_window_params")();
    auto parts = unpack(super_(CustomFeatures, self).attr("transform")(X), 3);
    // Both keywords are passed on even when one is None, unlike in the fixed classes, where a
    // missing list is left out of the call.
    nb::object features = feature_table(self, parts[0], self.attr("func_list"), self.attr("pd_func_list"), true, true);
    return nb::make_tuple(features, target_rows(self, parts[1]));
}

// ---- RandomTimeTensorTransformer ---------------------------------------------------

void random_ttt_init(nb::object self, nb::object feature_col_index, nb::object target_col_index,
                     nb::object lookback_win, nb::object pred_win, nb::object n_intervals, nb::object random_state) {
    super_(RandomTTT, self)
        .attr("__init__")("feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
                          "lookback_win"_a = lookback_win, "pred_win"_a = pred_win);
    nb::setattr(self, "n_intervals", n_intervals);
    nb::setattr(self, "random_state", random_state);
}

/// Number of windows drawn for `rows` rows.
nb::object draw_count(nb::object self, nb::object rows) {
    // For 100 rows, 'sqrt' gives 10, 'log' gives int(4.6) = 4 and 0.25 gives 25. The count follows
    // from the table's rows, not from the number of possible end points.
    nb::object n_intervals = self.attr("n_intervals");
    nb::object n;
    const bool is_str = nb::isinstance<nb::str>(n_intervals);
    if (is_str && eq(n_intervals, nb::str("sqrt"))) {
        n = global("int")(global("np").attr("sqrt")(rows));
    } else if (is_str && eq(n_intervals, nb::str("log"))) {
        n = global("int")(global("np").attr("log")(rows));
    } else if (truthy(global("np").attr("issubdtype")(n_intervals.type(),
                                                      global("np").attr("floating"))) &&
               lt(nb::int_(0), n_intervals) && le(n_intervals, nb::int_(1))) {
        n = global("int")(rows * n_intervals);
    } else {
        raise_message(PyExc_ValueError, "VELORATSLIBS0034E", nb::make_tuple(fmt(n_intervals)));
    }
    // Small tables can round down to zero, as 'log' does for 1 or 2 rows; at least one window is
    // drawn.
    return global("np").attr("maximum")(1, n);
}

nb::object random_ttt_transform(nb::object self, nb::object X, nb::object y) {
    self.attr("_check_meta_data")(X.attr("shape"));
    // Column labels are dropped here because the gathers below index by position.
    if (is_instance(X, global("pd").attr("DataFrame"))) X = X.attr("values");
    X = global("check_array")(X, "accept_sparse"_a = true);
    global("check_is_fitted")(self, "n_features_");
    nb::object shape = X.attr("shape");
    if (!eq(shape[1], self.attr("n_features_"))) raise_message(PyExc_ValueError, "VELORATSLIBS0032E");
    // The broadcast index arrays used below need a dense array, so a sparse table that passed
    // check_array is expanded first.
    if (!is_instance(X, global("np").attr("ndarray"))) X = X.attr("toarray")();
    nb::object rows = shape[0];
    nb::object lookback_win = self.attr("lookback_win");
    // Random end points need windows of a fixed length, so a look-back that stands for the whole
    // history is refused here, unlike in cut_windows' sibling cut_history.
    nb::object positive = greater(lookback_win, nb::int_(0));
    if (!truthy(positive)) raise_message(PyExc_Exception, "VELORATSLIBS0033E", nb::make_tuple(fmt(lookback_win)));
    nb::object n = draw_count(self, rows);
    nb::object pred_win = self.attr("pred_win");
    // An integer random_state gives the same windows at each transform of the same table; a
    // RandomState instance moves on from call to call, and None uses numpy's global state.
    nb::object rng = global("check_random_state")(self.attr("random_state"));
    // randint excludes its upper bound, so e runs from L to R - P. With 10 rows, look-back 3 and
    // pred_win 2, e lies in 3 .. 8: e = 3 starts its window at row 0, and e = 8 has targets in
    // rows 8 and 9. A table too short for one window makes the range empty and randint raises.
    nb::object ends = rng.attr("randint")(lookback_win, rows - pred_win + nb::int_(1), "size"_a = n);
    // Drawing is with replacement, so an end point may occur more than once and then gives
    // identical neighbouring windows.
    ends.attr("sort")();

    // window rows e - L .. e - 1 and target rows of every end point e, in one gather
    nb::object np_ = global("np");
    nb::object none = nb::none();
    nb::object col = ends[nb::make_tuple(nb::slice(none, none, none), none)];
    // The explicit index type matters for an empty list, which numpy would otherwise turn into a
    // float array that cannot index.
    nb::object fcols = np_.attr("asarray")(self.attr("feature_col_index"), "dtype"_a = "intp");
    nb::object tcols = np_.attr("asarray")(self.attr("target_col_index"), "dtype"_a = "intp");
    // The offsets are -L .. -1. Added to the (n, 1) end points they give an (n, L) table of rows:
    // e = 5 with look-back 3 reads rows 2, 3 and 4.
    nb::object lag = np_.attr("arange")(nb::int_(0) - lookback_win, 0);
    // Row indices (n, L, 1) and column indices (1, 1, F) broadcast to (n, L, F), the same window
    // layout cut_windows produces.
    nb::object windows = X[nb::make_tuple((col + lag)[nb::make_tuple(nb::ellipsis(), none)],
                                          fcols[nb::make_tuple(none, none, nb::ellipsis())])];
    nb::object targets;
    // Several steps give (n, P, T), otherwise the result is (n, T); targets_of uses the same
    // shapes, so target_rows can handle both sources. With pred_win 1 the target is row e itself,
    // the first one after the window.
    if (lt(nb::int_(1), pred_win)) {
        nb::object steps = col + np_.attr("arange")(pred_win);
        targets = X[nb::make_tuple(steps[nb::make_tuple(nb::ellipsis(), none)],
                                   tcols[nb::make_tuple(none, none, nb::ellipsis())])];
    } else {
        targets = X[nb::make_tuple(col + pred_win - nb::int_(1), tcols[nb::make_tuple(none, nb::ellipsis())])];
    }
    return nb::make_tuple(windows, targets);
}

nb::object random_ttt_predict_transform(nb::object self, nb::object X, nb::object y) {
    // The lookup starts behind this class, so it passes over the random transform above and
    // reaches the base cutting, which covers all end points.
    return super_(RandomTTT, self).attr("transform")(X, y);
}

// ---- RandomTimeSeriesFeatures ---------------------------------------------------------

void random_features_init(nb::object self, nb::object feature_col_index, nb::object target_col_index,
                          nb::object lookback_win, nb::object pred_win, nb::object n_intervals, nb::object random_state,
                          nb::object n_random_features, nb::object baseline_feature, nb::object n_jobs) {
    super_(RandomFeatures, self)
        .attr("__init__")("feature_col_index"_a = feature_col_index, "target_col_index"_a = target_col_index,
                          "lookback_win"_a = lookback_win, "pred_win"_a = pred_win, "n_intervals"_a = n_intervals,
                          "random_state"_a = random_state);
    nb::setattr(self, "n_jobs", jobs_of(n_jobs));
    nb::setattr(self, "lookback_win_min", nb::int_(3));
    nb::setattr(self, "pred_win_min", nb::int_(0));
    nb::setattr(self, "_input_data_dim", nb::make_tuple(nb::none(), nb::int_(nb::len(feature_col_index))));
    nb::setattr(self, "n_random_features", n_random_features);
    nb::setattr(self, "baseline_feature", baseline_feature);
    // None marks the feature set as not drawn yet; _init_features_bundle fills both lists at the
    // first fit.
    nb::setattr(self, "func_list", nb::none());
    nb::setattr(self, "pd_func_list", nb::none());
}

nb::object random_features_fit(nb::object self, nb::object X, nb::object y) {
    self.attr("_check_meta_data")(X.attr("shape"));
    X = global("check_array")(X, "accept_sparse"_a = true);
    // Setting n_features_ is what marks the instance as fitted: the transforms check for it and
    // compare it with the column count of their table.
    nb::setattr(self, "n_features_", nb::int_(to_ssize(X.attr("shape")[1])));
    self.attr("_init_features_bundle")();
    return self;
}

void random_features_init_bundle(nb::object self) {
    // A set that is already present is kept, so a second fit does not change the features and the
    // columns stay comparable between fits.
    if (truthy(self.attr("func_list")) || truthy(self.attr("pd_func_list"))) return;
    nb::object draw = import_name(kFunctionMapModule, "get_random_featureset");
    // The draw returns the pandas aggregates first and the registry features second, the reverse
    // of the order used in the rest of this module.
    auto pair = unpack(draw(self.attr("n_random_features")), 2);
    nb::setattr(self, "pd_func_list", pair[0]);
    nb::setattr(self, "func_list", pair[1]);
    nb::object baseline = self.attr("baseline_feature");
    // A baseline of None or an empty name adds nothing to the drawn set.
    if (!truthy(baseline)) return;
    nb::object func_list = self.attr("func_list");
    if (func_list.is_none()) {
        nb::list one;
        one.append(baseline);
        nb::setattr(self, "func_list", one);
    } else if (!contains(func_list, baseline)) {
        func_list.attr("append")(baseline);
    }
}

nb::object random_features_transform_impl(nb::object self, nb::object X, nb::object y, nb::object mode) {
    self.attr("_check_window_params")();
    nb::object windows, targets;
    // The string test precedes the comparison so that a mode of another type ends in the error
    // below.
    if (nb::isinstance<nb::str>(mode) && eq(mode, nb::str("train"))) {
        // The call goes through super_, because self.transform would lead back into this function.
        // The random cut returns two parts, while the predict branch gets the base's three.
        auto parts = unpack(super_(RandomFeatures, self).attr("transform")(X), 2);
        windows = parts[0];
        targets = parts[1];
    } else if (nb::isinstance<nb::str>(mode) && eq(mode, nb::str("predict"))) {
        auto parts = unpack(super_(RandomFeatures, self).attr("predict_transform")(X), 3);
        windows = parts[0];
        targets = parts[1];
    } else {
        raise(PyExc_Exception, "Not Supported...");
    }
    // An unfitted instance in train mode does not get this far with its lists still None: the
    // random cut has already stopped at check_is_fitted.
    nb::object features = feature_table(self, windows, self.attr("func_list"), self.attr("pd_func_list"), true, true);
    return nb::make_tuple(features, target_rows(self, targets));
}

nb::object random_features_transform(nb::object self, nb::object X, nb::object y) {
    // Going through the attribute lets a subclass replace _transform once for both public methods.
    return self.attr("_transform")(X, y, "train");
}

nb::object random_features_predict_transform(nb::object self, nb::object X, nb::object y) {
    return self.attr("_transform")(X, y, "predict");
}

template <int... I> void define_fixed(Module& m, nb::object n_jobs_default, std::integer_sequence<int, I...>) {
    const Params xy = {"self", "X", arg("y") = none()};
    // The index arrives as a type, not a value, so it can serve as a template argument. The comma
    // fold runs left to right, which creates the classes in table order.
    auto one = [&](auto idx) {
        constexpr int i = decltype(idx)::value;
        // The handle owns no reference, so the finished class goes through keep before it is
        // stored.
        Fixed[i] = keep(Class(m, kFixed[i].name, {global("TimeTensorTransformer")}, kFixed[i].doc)
                            .def("__init__", fixed_init<i>,
                                 {"self", "feature_col_index", "target_col_index", arg("lookback_win") = 1,
                                  arg("pred_win") = 1, arg("n_jobs") = n_jobs_default})
                            .def("transform", fixed_transform<i>, xy,
                                 "Features of every look-back window of X, one row per window, and the target rows.")
                            .finish());
    };
    (one(std::integral_constant<int, I>{}), ...);
}

}  // namespace

// TimeTensorTransformer must already be a global of the module, since the classes here name it as
// their base at creation.
void define_feature_extraction_classes(velora::Module& m) {
    const Params xy = {"self", "X", arg("y") = none()};
    // processor count minus one, fixed when the module loads
    nb::object n_jobs_default = global("cpu_count")() - nb::int_(1);

    define_fixed(m, n_jobs_default, std::make_integer_sequence<int, 6>{});

    // func_list and pd_func_list have no defaults, so a caller has to give both, though one of
    // them may be None.
    CustomFeatures =
        keep(Class(m, "customTimeSeriesFeatures", {global("TimeTensorTransformer")},
                   "Replace every look-back window by caller-chosen features of each variable: the registry\n"
                   "features of func_list, then the pandas aggregates of pd_func_list.")
                 .def("__init__", custom_init,
                      {"self", "feature_col_index", "target_col_index", "func_list", "pd_func_list",
                       arg("lookback_win") = 1, arg("pred_win") = 1, arg("n_jobs") = n_jobs_default})
                 .def("transform", custom_transform, xy,
                      "Features of every look-back window of X, one row per window, and the target rows.")
                 .finish());

    RandomTTT = keep(Class(m, "RandomTimeTensorTransformer", {global("TimeTensorTransformer")},
                           "Look-back windows at random end points: transform draws a number of windows set by\n"
                           "n_intervals ('sqrt', 'log' or a fraction in (0, 1]) from random_state and returns them\n"
                           "in time order; predict_transform returns every window.")
                         .def("__init__", random_ttt_init,
                              {"self", "feature_col_index", "target_col_index", arg("lookback_win") = 1,
                               arg("pred_win") = 1, arg("n_intervals") = "sqrt", arg("random_state") = none()})
                         .def("transform", random_ttt_transform, xy,
                              "Windows and targets of randomly drawn end points, in time order.")
                         .def("predict_transform", random_ttt_predict_transform, xy,
                              "Windows, targets and look-ahead blocks of every end point.")
                         .finish());

    // Has to follow RandomTimeTensorTransformer, which is looked up by name as the base.
    RandomFeatures = keep(
        Class(m, "RandomTimeSeriesFeatures", {global("RandomTimeTensorTransformer")},
              "Window features with a feature set drawn at random from the feature registry at the\n"
              "first fit (plus a baseline feature): transform uses randomly drawn windows,\n"
              "predict_transform every window.")
            .def("__init__", random_features_init,
                 {"self", "feature_col_index", "target_col_index", arg("lookback_win") = 1, arg("pred_win") = 1,
                  arg("n_intervals") = "sqrt", arg("random_state") = none(), arg("n_random_features") = 3,
                  arg("baseline_feature") = "identity", arg("n_jobs") = n_jobs_default})
            .def("fit", random_features_fit, xy,
                 "Check X, record its column count and draw the feature set once; returns self.")
            .def("_init_features_bundle", random_features_init_bundle, {"self"},
                 "Draw the feature set unless one is present.")
            .def("transform", random_features_transform, xy, "Features and targets of randomly drawn windows.")
            .def("predict_transform", random_features_predict_transform, xy, "Features and targets of every window.")
            .def("_transform", random_features_transform_impl, {"self", "X", arg("y") = none(), arg("mode") = "train"},
                 "Features and targets of the windows of `mode` ('train' or 'predict').")
            .finish());
}

}  // namespace lagshaper
