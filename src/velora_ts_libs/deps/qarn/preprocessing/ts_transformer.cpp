// Window transformers of the time-series pipelines: the window transformers of
// velora_ts_libs.qarn.transformers.preprocessing.ts_transformer, taking their
// columns as `feature_columns` and `target_columns` (the names the pipelines push
// into their steps) with `lookback_win` and `pred_win`.
//
// Each class is one row of kTwins: a thin subclass whose constructor stores the four
// parameters under their own names and whose column lists are the window
// transformer's `feature_col_index` and `target_col_index` as well.
#include "support/velora.h"
#include "support/keep.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

// Builds Python classes at import, one for each row of kTwins, on top of the class of the same
// name in the window module. define_twins instantiates define_twin for every table index, and each
// instantiation records its finished class in kClasses. The constructor and the paired fit read
// that slot when called, to reach the base implementation through super_. Once the classes exist,
// flatten_without_horizon replaces Flatten's transform so that a pred_win of 0 takes its own path.
struct TwinRow {
    const char* name;
    const char* doc;
    bool paired;  // feature and target columns must name the same variables, in order
};

// The window transformers, in the module's class order.
constexpr TwinRow kTwins[] = {
    {"TimeTensorTransformer",
     "Look-back windows of the feature columns and the next pred_win rows of the target columns.", false},
    {"Flatten",
     "One row per window: the look-back rows of the feature columns, flattened, with the targets of the next pred_win "
     "rows.",
     false},
    {"NormalizedFlatten",
     "One row per window and variable, scaled by the row's own mean and standard deviation, with the next pred_win "
     "targets on that scale; inverse_transform maps predictions back.",
     true},
    {"DifferenceFlatten",
     "One row per window and variable: the differenced look-back, with the next pred_win targets relative to the "
     "window's last value; inverse_transform adds it back.",
     true},
    {"DifferenceNormalizedFlatten",
     "One row per window and variable: the look-back's first differences scaled by their own mean and standard "
     "deviation, with the targets on the same scale; inverse_transform maps predictions back.",
     true},
    {"LocalizedFlatten",
     "One row per window and variable: the raw look-back values, with the raw next pred_win targets.", true},
    {"WaveletFeatures",
     "Wavelet features of every look-back window and variable, one row per window, with the next pred_win targets.",
     false},
    {"FFTFeatures",
     "FFT features of every look-back window and variable, one row per window, with the next pred_win targets.", false},
    {"SummaryStatistics",
     "Summary statistics of every look-back window and variable, one row per window, with the next pred_win targets.",
     false},
    {"AdvancedSummaryStatistics",
     "Advanced summary statistics of every look-back window and variable, one row per window, with the next pred_win "
     "targets.",
     false},
    {"HigherOrderStatistics",
     "Higher-order statistics of every look-back window and variable, one row per window, with the next pred_win "
     "targets.",
     false},
};
// The count follows the table, so a new row gets its class and its kClasses slot without further
// edits, provided the window module has a class of that name.
constexpr std::size_t kTwinCount = sizeof(kTwins) / sizeof(kTwins[0]);
nb::handle kClasses[kTwinCount];

const char* kParameters =
    "\n\nParameters\n----------\n"
    "feature_columns : list of int, default=None\n    Positions of the feature columns.\n"
    "target_columns : list of int, default=None\n    Positions of the target columns.\n"
    "lookback_win : int or list, default=1\n    Look-back rows (per feature column for a list).\n"
    "pred_win : int, default=1\n    Future rows per target.";

/// A list for the window transformer's constructor (which measures the lists).
nb::object listed(nb::object columns) {
    // None becomes a new empty list, while any other value is passed on as the same object.
    return columns.is_none() ? nb::object(nb::list()) : columns;
}

// The row index is a template parameter because each class needs its own function: the index
// selects the kClasses entry from which super_ starts.
template <std::size_t I> void twin_init(nb::object self, nb::object feature_columns, nb::object target_columns,
                                        nb::object lookback_win, nb::object pred_win) {
    super_(kClasses[I], self)
        .attr("__init__")("feature_col_index"_a = listed(feature_columns),
                          "target_col_index"_a = listed(target_columns), "lookback_win"_a = lookback_win,
                          "pred_win"_a = pred_win);
    // These assignments come after the base constructor on purpose. The base is given [] where the
    // caller passed None, and an assignment it makes to feature_col_index would land in
    // feature_columns through the property. Storing the caller's own objects last keeps None as
    // None.
    nb::setattr(self, "feature_columns", feature_columns);
    nb::setattr(self, "target_columns", target_columns);
    nb::setattr(self, "lookback_win", lookback_win);
    nb::setattr(self, "pred_win", pred_win);
}

nb::object get_feature_col_index(nb::object self) {
    return self.attr("feature_columns");
}
// Writes the attribute that the getter reads, so the two names cannot drift apart. The value is
// stored as given: None is not turned into a list here.
void set_feature_col_index(nb::object self, nb::object value) {
    nb::setattr(self, "feature_columns", value);
}
nb::object get_target_col_index(nb::object self) {
    return self.attr("target_columns");
}
void set_target_col_index(nb::object self, nb::object value) {
    nb::setattr(self, "target_columns", value);
}

template <std::size_t I> nb::object paired_fit(nb::object self, nb::object X, nb::object y) {
    // The columns may have been set after construction (set_params, plain assignment):
    // the pairing the constructor checks is checked again here.
    nb::object f = self.attr("feature_columns"), t = self.attr("target_columns");
    // Both sides become lists first, so [0, 1] pairs with (0, 1), while [0, 1] against [1, 0]
    // raises because order counts. If either side is None the comparison is skipped.
    if (!f.is_none() && !t.is_none() && !eq(global("list")(f), global("list")(t)))
        raise(PyExc_Exception,
              nb::cast<std::string>(global("Messages").attr("get_message")("message_id"_a = "VELORATSLIBS0035E")));
    return super_(kClasses[I], self).attr("fit")(X, y);
}

template <std::size_t I> void define_twin(Module& m) {
    const TwinRow& row = kTwins[I];
    // Each instantiation has its own static string, so rows do not share text and the pointer from
    // c_str() stays valid after this function returns.
    static std::string doc = std::string(row.doc) + kParameters;
    Class c(m, row.name, {global("_windows").attr(row.name)}, doc.c_str());
    c.def("__init__", twin_init<I>,
          {"self", arg("feature_columns") = none(), arg("target_columns") = none(), arg("lookback_win") = 1,
           arg("pred_win") = 1});
    // Unpaired rows get no fit here and inherit the one of their base class.
    if (row.paired)
        c.def("fit", paired_fit<I>, {"self", "X", arg("y") = none()}, "Check the column pairing, then fit.");
    c.def_property("feature_col_index", get_feature_col_index, set_feature_col_index,
                   "The feature columns, under the window transformer's name.")
        .def_property("target_col_index", get_target_col_index, set_target_col_index,
                      "The target columns, under the window transformer's name.");
    // The slot is filled only once the class is finished. That is early enough, since twin_init
    // and paired_fit read it when they are called, not when they are registered.
    kClasses[I] = keep(c.finish());
}

// The comma fold runs from left to right, so the classes are defined in table order.
template <std::size_t... I> void define_twins(Module& m, std::index_sequence<I...>) {
    (define_twin<I>(m), ...);
}

// ---- Flatten without a horizon ----------------------------------------------------------
// Windowed anomaly pipelines window with pred_win 0: one row per look-back window of the
// feature columns, the window's own last row as its targets.

nb::handle FlattenTwin;

// Any pred_win other than 0 goes to the base class's transform. For 0, TimeTensorTransformer's
// transform is called as a plain function on this Flatten instance, so it works from this object's
// attributes; y is not used on that path. The result must unpack into three parts, of which the
// first two are returned.
nb::object flatten_transform(nb::object self, nb::object X, nb::object y) {
    if (!eq(self.attr("pred_win"), nb::int_(0))) return super_(FlattenTwin, self).attr("transform")(X, y);
    std::vector<nb::object> parts =
        unpack(global("_windows").attr("TimeTensorTransformer").attr("transform")(self, X), 3);
    nb::object shape = parts[0].attr("shape");
    // The width is the product of all dimensions after the first: windows of shape (50, 8, 3) give
    // 24 and are reshaped to (50, 24). Computing it, rather than passing -1, also works for zero
    // windows, where numpy cannot infer a dimension.
    nb::object width = global("np").attr("prod")(shape[nb::slice(nb::int_(1), none(), none())]);
    return nb::make_tuple(parts[0].attr("reshape")(shape[0], global("int")(width)), parts[1]);
}

// Needs the finished Flatten class, because it looks that class up and sets transform on it.
// FlattenTwin is set here as well, as the starting point of super_ in flatten_transform.
void flatten_without_horizon(Module& m) {
    FlattenTwin = global("Flatten");
    nb::setattr(FlattenTwin, "transform",
                function("transform", flatten_transform, {"self", "X", arg("y") = none()},
                         "Lag matrix and target rows of X; with pred_win 0 one row per window and the\n"
                         "window's last row as its targets.",
                         "Flatten.transform"));
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.qarn.transformers.feature_engineering.base", {"TargetTransformer"});
    // Has to precede define_twins, which takes every base class from _windows.
    m.import("velora_ts_libs.qarn.transformers.preprocessing.ts_transformer", "_windows");
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    define_twins(m, std::make_index_sequence<kTwinCount>{});
    m.import("numpy", "np");
    flatten_without_horizon(m);
}
