// Window transformers: cutting a table of rows (time) by columns (variables)
// into look-back windows, and flattening the windows into lag matrices (one row
// per window, or one row per window and variable: raw, normalised, differenced
// or localised, with exogenous blocks), with inverse_transform back to the
// table scale. This file holds the base class and the flatten family built from
// its table; the cutting, the lag matrices and the per-variable rows live in
// ts_transformer_cuts.cpp, ts_transformer_flatten.cpp and ts_transformer_rows.cpp,
// the window feature-extraction transformers in ts_transformer_features.cpp.
#include "support/keep.h"
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_cuts.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace lagshaper {

// Set once during module initialisation from keep(). A handle holds no reference of its own, so
// the class must be kept alive elsewhere; ttt_setstate passes this handle to super_ and needs it
// filled by then.
nb::handle TimeTensorTransformer;
// Indexed by the row number of kFamily. A slot stays empty until define_row has finished that row,
// and family_init and family_transform read it at call time, not while the class is being built.
nb::handle Classes[kFamilySize];

nb::object fmt(nb::handle value) {
    return global("format")(value);
}

// Positional values go in as args and the id as the keyword message_id, so get_message picks the
// text and fills it. Callers rely on this function not returning: ttt_o_transform has no return
// statement after its last call.
void raise_message(PyObject* type, const char* id, nb::tuple args) {
    nb::object get_message = global("Messages").attr("get_message");
    nb::dict kwargs;
    kwargs["message_id"] = id;
    raise(nb::handle(type), get_message(*args, **kwargs));
}

}  // namespace lagshaper

using namespace lagshaper;

namespace {

// Shared by the base check and the exogenous check, so both report a mismatched look-back list
// with the same words.
const char* kMappingMessage = "1 or more feature columns should have mapping lookback window";

// ---- the flatten family: one row per class --------------------------------------

/// What a class's transform returns: the lag matrix (one row per window), the
/// rows of one window and variable, or those joined with the flattened
/// exogenous columns.
enum class Kind { Lags, PerVariable, Exogenous };
/// The constructor's look_ahead_fcol_index parameter: none, or a default of None,
/// or of one shared empty list (each instance still gets a list of its own).
enum class LookAhead { Absent, NoneDefault, ListDefault };

// One row describes a whole Python class: init_names derives the constructor from look_ahead and
// skip, define_row derives bases and methods from the strings, and family_transform picks the
// computation from kind and rows. Adding a class means adding a row here and keeping its position
// in step with the row numbers used for Classes.
struct FlattenClass {
    const char* name;
    // Separated by single spaces and looked up by name when the class is defined, so a base must
    // already exist at that moment. DifferenceNormalizedFlatten therefore has to come after
    // DifferenceFlatten.
    const char* bases;  // module globals, in order
    Kind kind;
    // Selects the arithmetic in family_transform and family_inverse for PerVariable rows.
    // Exogenous rows get theirs through the inner_class object, and the Lags path does not read
    // this field.
    Family rows;  // per-variable and exogenous classes
    LookAhead look_ahead;
    // When false, the constructor has no such parameter and passes nothing on, so the base's
    // default of 0 applies.
    bool skip;            // the constructor takes skip_observation
    // Each name must have a branch in define_row; an unknown one throws std::logic_error while the
    // module is loading.
    const char* methods;  // methods after __init__, in definition order
    const char* doc;
    // Set by _pre_fit and tested with check_is_fitted, so transform and inverse_transform refuse
    // to run before fit has built the inner object.
    const char* inner_attr = nullptr;  // exogenous: attribute holding the inner transformer
    const char* inner_class = nullptr;
};

// family_init also compares a row's first base with this text to decide whether the dimensions
// still have to be set.
constexpr const char* kTTT = "TimeTensorTransformer";
constexpr const char* kTTTTarget = "TimeTensorTransformer TargetTransformer";
// LocalizedFlattenX lists the same six methods in another order, so a method added here has to be
// added to that row as well.
constexpr const char* kExoMethods = "_pre_fit _check_meta_data _check_window_params fit transform inverse_transform";

// Module order: Flatten, then (after the feature-extraction transformers) the rest.
constexpr FlattenClass kFamily[] = {
    {"Flatten", kTTT, Kind::Lags, Family::Localized, LookAhead::NoneDefault, true,
     "old_transform transform new_transform __setstate__",
     "Lag matrix: one row per look-back window holding the window's feature values\n"
     "(oldest row first), then the look-ahead values of its prediction rows; the\n"
     "second result holds the window's target rows."},
    {"NormalizedFlatten", kTTTTarget, Kind::PerVariable, Family::Normalized, LookAhead::Absent, true,
     "transform inverse_transform",
     "One row per window and variable, scaled by the row's own mean and standard\n"
     "deviation; the variable's next pred_win values on the same scale.\n"
     "feature_col_index and target_col_index must be equal."},
    {"DifferenceFlatten", kTTTTarget, Kind::PerVariable, Family::Difference, LookAhead::Absent, true,
     "transform inverse_transform",
     "One row per window and variable holding the first differences of the look-back;\n"
     "targets relative to the window's last value."},
    {"DifferenceFlattenX", kTTTTarget, Kind::Exogenous, Family::Difference, LookAhead::NoneDefault, true, kExoMethods,
     "Rows of one window and one target column: the target's first differences\n"
     "(DifferenceFlatten) followed by the window's flattened exogenous columns.",
     "tmp_difference_flatten_", "DifferenceFlatten"},
    {"DifferenceNormalizedFlatten", "DifferenceFlatten", Kind::PerVariable, Family::DifferenceNormalized,
     LookAhead::Absent, false, "transform inverse_transform",
     "One row per window and variable holding the look-back's first differences scaled\n"
     "by their own mean and standard deviation; targets on the same scale."},
    {"LocalizedFlatten", kTTTTarget, Kind::PerVariable, Family::Localized, LookAhead::Absent, true,
     "transform inverse_transform", "One row per window and variable holding the raw look-back values; raw targets."},
    {"LocalizedFlattenX", kTTTTarget, Kind::Exogenous, Family::Localized, LookAhead::ListDefault, true,
     "_pre_fit _check_window_params _check_meta_data fit transform inverse_transform",
     "Rows of one window and one target column: the target's raw look-back\n"
     "(LocalizedFlatten) followed by the window's flattened exogenous columns.",
     "tmp_localized_flatten_", "LocalizedFlatten"},
    {"NormalizedFlattenX", kTTTTarget, Kind::Exogenous, Family::Normalized, LookAhead::Absent, true, kExoMethods,
     "Rows of one window and one target column: the target's normalised look-back\n"
     "(NormalizedFlatten) followed by the window's flattened exogenous columns.",
     "tmp_localized_flatten_", "NormalizedFlatten"},
};
// This checks the number of rows, not their order. Order matters too, because a row number selects
// both the table entry and the slot in Classes.
static_assert(sizeof(kFamily) / sizeof(kFamily[0]) == kFamilySize, "one table row per Row");

/// The one empty list a LookAhead::ListDefault signature shows as its default.
nb::handle SharedEmptyLookAhead;

// ---- TimeTensorTransformer ----------------------------------------------------

void ttt_init(nb::object self, nb::object feature_col_index, nb::object target_col_index,
              nb::object look_ahead_fcol_index, nb::object lookback_win, nb::object pred_win,
              nb::object skip_observation) {
    nb::setattr(self, "feature_col_index", feature_col_index);
    nb::setattr(self, "target_col_index", target_col_index);
    nb::setattr(self, "lookback_win", lookback_win);
    nb::setattr(self, "pred_win", pred_win);
    nb::setattr(self, "skip_observation", skip_observation);
    // A new list per instance keeps later changes to one transformer's look-ahead columns from
    // showing up in another.
    if (look_ahead_fcol_index.is_none()) look_ahead_fcol_index = nb::list();
    nb::setattr(self, "look_ahead_fcol_index", look_ahead_fcol_index);
    // The length is taken at once, so a feature_col_index of None already fails in the
    // constructor. The None test in _check_meta_data covers an attribute that was set to None
    // afterwards.
    nb::object n = nb::int_(nb::len(feature_col_index));
    nb::setattr(self, "_input_data_dim", nb::make_tuple(nb::none(), n));
    // With 3 feature columns and a look-back of 12 this gives (None, (12, 3)), next to an input
    // dimension of (None, 3). Flatten and the per-variable classes that derive directly from this
    // base replace the pair in family_init.
    nb::setattr(self, "_output_data_dim", nb::make_tuple(nb::none(), nb::make_tuple(lookback_win, n)));
}

// Rejects unset column lists first, then a table too short for a single window. Only the first
// entry of data_shape, the row count, is read.
void ttt_check_meta_data(nb::object self, nb::object data_shape) {
    if (self.attr("feature_col_index").is_none()) raise_message(PyExc_Exception, "VELORATSLIBS0027E");
    if (self.attr("target_col_index").is_none()) raise_message(PyExc_Exception, "VELORATSLIBS0028E");
    nb::object lookback_win = self.attr("lookback_win"), pred_win = self.attr("pred_win");
    nb::object needed;
    // An instance without skip_observation takes the plain sum, which needs a numeric look-back.
    // The other branch first reduces a list look-back to one number with get_max_lookback.
    if (nb::hasattr(self, "skip_observation"))
        needed = global("get_max_lookback")(lookback_win) + pred_win + self.attr("skip_observation");
    else
        needed = lookback_win + pred_win;
    nb::object rows = item(data_shape, 0);
    // The comparison is strict, so a table of exactly the needed size passes. A look-back of 10, 2
    // prediction rows and a skip of 3 need 15 rows: 15 is accepted and 14 raises.
    if (lt(rows, needed))
        raise_message(PyExc_Exception, "VELORATSLIBS0029E",
                      nb::make_tuple(fmt(lookback_win), fmt(pred_win), fmt(rows)));
}

// Targets come first here, the reverse of the constructor's order, so positional calls need care.
// None becomes a new empty list, and the dimension tuples set by the constructor are left as they
// were.
void ttt_adjust_indices(nb::object self, nb::object target_columns, nb::object feature_columns) {
    nb::setattr(self, "feature_col_index", feature_columns.is_none() ? nb::list() : feature_columns);
    nb::setattr(self, "target_col_index", target_columns.is_none() ? nb::list() : target_columns);
}

void ttt_check_window_params(nb::object self) {
    nb::object lookback_win = self.attr("lookback_win");
    // A list look-back is matched to the feature columns by position, so the two lengths must
    // agree. A plain number applies to all the columns and skips this test.
    if (is_list(lookback_win) && nb::len(nb::object(self.attr("feature_col_index"))) != nb::len(lookback_win))
        raise(PyExc_Exception, kMappingMessage);
    // The bound is an optional attribute and is exclusive: with lookback_win_min at 2, a look-back
    // of 2 raises and 3 is the smallest whole number accepted. The pred_win_min test below works
    // the same way.
    if (nb::hasattr(self, "lookback_win_min")) {
        nb::object bound = self.attr("lookback_win_min");
        if (le(global("get_max_lookback")(lookback_win), bound))
            raise_message(PyExc_Exception, "VELORATSLIBS0030E", nb::make_tuple(fmt(bound)));
    }
    if (nb::hasattr(self, "pred_win_min")) {
        nb::object bound = self.attr("pred_win_min");
        if (le(self.attr("pred_win"), bound))
            raise_message(PyExc_Exception, "VELORATSLIBS0031E", nb::make_tuple(fmt(bound)));
    }
    // Read without a hasattr guard. ttt_fit calls this method only after it has found
    // skip_observation on the instance; other callers must make sure of that themselves.
    if (lt(self.attr("skip_observation"), nb::int_(0))) raise(PyExc_Exception, kSkipMessage);
}

// Runs each named function on the whole column and builds names and features in parallel, so the
// two lists must grow together. The function name is looked up through mapper and also becomes
// part of the column name, which is why func must be a string.
nb::object ttt_apply_custom_transformer_func(nb::object self, nb::object func_list, nb::object values,
                                             nb::object col_prefix) {
    nb::list features, names;
    nb::object mapper = global("mapper");
    nb::object ndarray = global("np").attr("ndarray");
    for (nb::handle func : func_list) {
        nb::object result = mapper(func)(values);
        // A list or array result is spread over numbered columns: prefix "c0_" and a function "f"
        // returning two values give "c0_f_0" and "c0_f_1". Any other result, a tuple included,
        // counts as one feature named "c0_f".
        if (is_list(result) || is_instance(result, ndarray)) {
            Py_ssize_t k = 0;
            for (nb::handle element : result) {
                names.append(col_prefix + nb::borrow(func) + nb::str("_") + nb::str(nb::int_(k++)));
                features.append(element);
            }
        } else {
            names.append(col_prefix + nb::borrow(func));
            features.append(result);
        }
    }
    // The extra list around the features gives the array a leading dimension of one, so the frame
    // has one row and a column per name.
    nb::list rows;
    rows.append(features);
    return global("pd").attr("DataFrame")(global("np").attr("array")(rows), "columns"_a = names);
}

// Walks the columns of df and glues their feature frames side by side, for each column the custom
// functions first and then the pandas aggregates. With no columns, or with both function lists
// None, the result is None and not an empty frame.
nb::object ttt_apply_transformer_func(nb::object self, nb::object df, nb::object func_list, nb::object pd_func_list) {
    nb::object result = nb::none();
    nb::object pd = global("pd");
    // The first part becomes the result as it is, because result is still None then. Later parts
    // are concatenated along the columns; each part has a single row labelled 0, so pandas lines
    // them up without adding rows.
    auto join = [&](nb::object part) {
        if (is_instance(result, pd.attr("DataFrame")))
            result = pd.attr("concat")(nb::make_tuple(result, part), "axis"_a = 1);
        else
            result = part;
    };
    for (nb::handle col : df.attr("columns")) {
        nb::object prefix = nb::str("c") + nb::str(col) + nb::str("_");
        nb::object values = df[col];
        if (!func_list.is_none()) join(self.attr("_apply_custom_transformer_func")(func_list, values, prefix));
        if (!pd_func_list.is_none()) {
            // Names are built in the order of pd_func_list, the same order in which agg returns
            // its values, so position alone ties a value to its name. Column 1 with "mean" becomes
            // "c1_mean".
            nb::list names;
            for (nb::handle name : pd_func_list) names.append(prefix + nb::borrow(name));
            nb::object aggregates = values.attr("agg")(pd_func_list).attr("tolist")();
            // The aggregates start as one column with a row per name; the transpose turns that
            // into one row with a column per name, the shape join expects.
            join(pd.attr("DataFrame")(aggregates, "index"_a = names).attr("T"));
        }
    }
    return result;
}

// The checks go through Python attributes, so a subclass's own versions are used. The shape is
// read before check_array converts anything, so X must already have a shape attribute. y is
// accepted but not used.
nb::object ttt_fit(nb::object self, nb::object X, nb::object y) {
    self.attr("_check_meta_data")(X.attr("shape"));
    if (nb::hasattr(self, "skip_observation")) {
        self.attr("_check_window_params")();
        // dtype None keeps the table's own type, object columns included. The branch below leaves
        // check_array at its default, which converts object data to numbers.
        X = global("check_array")(X, "accept_sparse"_a = true, "dtype"_a = nb::none());
    } else {
        X = global("check_array")(X, "accept_sparse"_a = true);
    }
    // Stored as a plain Python int after X has been validated, so the count belongs to the
    // converted table.
    nb::setattr(self, "n_features_", nb::int_(to_ssize(item(X.attr("shape"), 1))));
    return self;
}

// Cuts with a skip of 0, whatever skip_observation says. A positive look-back gives fixed windows
// and -1 or less takes the history path; a look-back of 0 matches neither test and ends in the
// error.
nb::object ttt_o_transform(nb::object self, nb::object X, nb::object y) {
    Prepared p = prepare(self, X, false);
    nb::object lookback_win = self.attr("lookback_win");
    if (lt(nb::int_(0), lookback_win)) return cut_windows(self, p, to_ssize(lookback_win), 0, false);
    if (le(lookback_win, nb::int_(-1))) return cut_history(self, p, 0, false);
    raise_message(PyExc_Exception, "VELORATSLIBS0033E", nb::make_tuple(fmt(lookback_win)));
}

// The choice depends on whether the attribute exists, not on its value: a skip of 0 still goes to
// n_transform. Both calls go through self, so an override in a subclass takes effect.
nb::object ttt_transform(nb::object self, nb::object X, nb::object y) {
    if (nb::hasattr(self, "skip_observation")) return self.attr("n_transform")(X, y);
    return self.attr("o_transform")(X, y);
}

nb::object ttt_n_transform(nb::object self, nb::object X, nb::object y) {
    Prepared p = prepare(self, X, true);
    // A look-back given per column is reduced to one number here, so all the columns are cut with
    // one common window length L. mode_of then decides between fixed windows and the history path.
    nb::object span = global("get_max_lookback")(self.attr("lookback_win"));
    if (mode_of(self, span) == Mode::Window) {
        Py_ssize_t L = to_ssize(span);
        return cut_windows(self, p, L, skip_of(self), true);
    }
    return cut_history(self, p, skip_of(self), true);
}

// The base state must be restored first, since the hasattr tests look at what it brought back.
// Filling in skip_observation also sends transform to n_transform, as for a newly built instance.
void ttt_setstate(nb::object self, nb::object state) {
    super_(TimeTensorTransformer, self).attr("__setstate__")(state);
    if (!nb::hasattr(self, "skip_observation")) nb::setattr(self, "skip_observation", nb::int_(0));
    if (!nb::hasattr(self, "look_ahead_fcol_index")) nb::setattr(self, "look_ahead_fcol_index", nb::list());
}

// ---- exogenous flatten family ------------------------------------------------------

void exo_check_meta_data(nb::object self) {
    // Takes no shape, unlike the base method it overrides, which is why these classes come with
    // their own fit. The row count is still checked when exo_fit fits the inner Flatten through
    // the base's fit.
    nb::object f = self.attr("feature_col_index"), t = self.attr("target_col_index");
    if (f.is_none())
        raise(PyExc_Exception, "`feature_col_index` is set to `None`. Set the value for `feature_col_index`");
    if (t.is_none())
        raise(PyExc_Exception, "`target_col_index` is set to `None`. Set the value for `target_col_index`");
    // As sets, order and repeats do not matter: targets [1] pass with features [0, 1], while
    // targets [2] raise.
    nb::set ts(t), fs(f);
    if (!nb::cast<bool>(ts.attr("issubset")(fs)))
        raise(PyExc_Exception, "1 or more `target_col_index` are not present in `feature_col_index`");
}

// Covers just the list length; the minimum bounds and the sign of the skip are not looked at in
// this override.
void exo_check_window_params(nb::object self) {
    nb::object lookback_win = self.attr("lookback_win");
    if (is_list(lookback_win) && nb::len(nb::object(self.attr("feature_col_index"))) != nb::len(lookback_win))
        raise(PyExc_Exception, kMappingMessage);
}

// Splits the columns into a target block and an exogenous block and builds one transformer for
// each, with skips chosen so that both blocks describe the same windows. It reads attributes and
// creates objects but fits nothing; exo_fit does that next.
void exo_pre_fit(const FlattenClass& kind, nb::object self) {
    nb::object gml = global("get_max_lookback");
    nb::object lookback_win = self.attr("lookback_win");
    nb::object fci = self.attr("feature_col_index"), tci = self.attr("target_col_index");
    const bool with_look_ahead = kind.look_ahead != LookAhead::Absent;
    nb::object look_ahead = with_look_ahead ? nb::object(self.attr("look_ahead_fcol_index")) : nb::list();
    const bool ahead = nb::len(look_ahead) > 0;
    // Starting values for a plain numeric look-back, which both blocks share. The list branch
    // below replaces them.
    nb::setattr(self, "diff_lookback_win_", lookback_win);
    nb::setattr(self, "flatten_lookback_win_", lookback_win);
    nb::list features;
    // The attribute and the local variable refer to the same list, so the appends below are
    // visible through self.flatten_features_.
    nb::setattr(self, "flatten_features_", features);
    // Without look-ahead columns the exogenous block consists of the feature columns that are not
    // targets: features [0, 1, 2] and target [1] leave [0, 2]. With look-ahead columns neither
    // branch runs and the list stays empty.
    if (!ahead && nb::len(tci) < nb::len(fci)) {
        for (nb::handle f : fci)
            if (!contains(tci, f)) features.append(f);
    } else if (!ahead) {
        // With as many targets as features there would be nothing left for the exogenous block.
        raise(PyExc_Exception, "feature columns should be larger");
    }
    if (is_list(lookback_win)) {
        nb::list diff, flat;
        nb::setattr(self, "diff_lookback_win_", diff);
        nb::setattr(self, "flatten_lookback_win_", flat);
        // Entry i of the look-back belongs to entry i of feature_col_index. Features [0, 1, 2],
        // target [1] and look-backs [4, 6, 3] give [6] for the target block and [4, 3] for the
        // exogenous block.
        for (Py_ssize_t i = 0, n = nb::len(fci); i < n; ++i) {
            if (contains(tci, item(fci, i)))
                diff.append(item(lookback_win, i));
            else
                flat.append(item(lookback_win, i));
        }
    }
    nb::object span = gml(lookback_win);
    nb::object diff_lookback = self.attr("diff_lookback_win_");
    // The block with the shorter look-back skips the difference, so the first windows of both end
    // on the same row. If the longest look-back is 5 and the target's is 2, the target block skips
    // 3 rows: its first window covers rows 3 and 4, the other block's rows 0 to 4.
    nb::object target_skip = span - gml(diff_lookback);
    // The target list is passed as both features and targets because the per-variable constructors
    // reject lists that differ, see check_same_columns.
    nb::object inner = global(kind.inner_class)("feature_col_index"_a = tci, "target_col_index"_a = tci,
                                                "pred_win"_a = self.attr("pred_win"), "lookback_win"_a = diff_lookback,
                                                "skip_observation"_a = target_skip);
    nb::setattr(self, kind.inner_attr, inner);
    nb::object exo_skip = span - gml(self.attr("flatten_lookback_win_"));
    if (with_look_ahead && ahead) {
        nb::object target_span = gml(diff_lookback);
        // The look-ahead block is cut from the target look-back's first window on;
        // a longer look-back of a non-target column would start the target block
        // later and leave the two blocks with different windows.
        if (!eq(target_span, span))
            raise(PyExc_ValueError,
                  "with look-ahead columns the longest look-back must belong to a target column: "
                  "lookback_win " +
                      nb::cast<std::string>(nb::str(lookback_win)) + " spans " + nb::cast<std::string>(nb::str(span)) +
                      " rows but the target columns span " + nb::cast<std::string>(nb::str(target_span)));
        // The check above has made the target span equal to the overall span, so target_skip is
        // already 0. Giving Flatten the same span and no skip makes both blocks start at the first
        // row.
        nb::setattr(self, "flatten_lookback_win_", target_span);
        exo_skip = nb::int_(0);
    }
    nb::object flatten;
    // A class without the look-ahead parameter leaves the keyword out, and Flatten's default of
    // None then becomes an empty list of its own.
    if (with_look_ahead)
        flatten =
            global("Flatten")("feature_col_index"_a = self.attr("flatten_features_"), "target_col_index"_a = tci,
                              "look_ahead_fcol_index"_a = look_ahead, "pred_win"_a = self.attr("pred_win"),
                              "lookback_win"_a = self.attr("flatten_lookback_win_"), "skip_observation"_a = exo_skip);
    else
        flatten =
            global("Flatten")("feature_col_index"_a = self.attr("flatten_features_"), "target_col_index"_a = tci,
                              "pred_win"_a = self.attr("pred_win"),
                              "lookback_win"_a = self.attr("flatten_lookback_win_"), "skip_observation"_a = exo_skip);
    nb::setattr(self, "tmp_flatten_", flatten);
}

// The order is fixed: the checks protect the list indexing in _pre_fit, and _pre_fit creates the
// two objects fitted afterwards. Each call builds them anew, so changed parameters take effect on
// the next fit.
nb::object exo_fit(const FlattenClass& kind, nb::object self, nb::object X, nb::object y) {
    self.attr("_check_meta_data")();
    self.attr("_check_window_params")();
    self.attr("_pre_fit")(X, y);
    nb::getattr(self, kind.inner_attr).attr("fit")(X, y);
    self.attr("tmp_flatten_").attr("fit")(X, y);
    return self;
}

// Runs both inner transformers on the same X and joins their feature rows side by side. The
// concatenation needs equal row counts, which the matching skips from _pre_fit and the repeat
// below provide.
nb::object exo_transform(const FlattenClass& kind, nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, kind.inner_attr);
    global("check_is_fitted")(self, "tmp_flatten_");
    auto target = unpack(nb::getattr(self, kind.inner_attr).attr("transform")(X, y), 2);
    auto exo = unpack(self.attr("tmp_flatten_").attr("transform")(X, y), 2);
    nb::object npm = global("np");
    // Flatten returns one row per window, the target block one per window and target. repeat
    // copies each row next to itself: 2 windows and 3 targets give w0, w0, w0, w1, w1, w1. This
    // fits as long as the target rows are grouped by window.
    nb::object repeated =
        npm.attr("repeat")(exo[0], "repeats"_a = nb::len(nb::object(self.attr("target_col_index"))), "axis"_a = 0);
    nb::object joined = npm.attr("concatenate")(nb::make_tuple(target[0], repeated), "axis"_a = 1);
    // The target rows come from the inner transformer, already on its scale; those returned by
    // Flatten are dropped.
    return nb::make_tuple(joined, target[1]);
}

// The targets were produced by the inner transformer alone, so it alone can map predictions back.
// The exogenous block has no part in this.
nb::object exo_inverse_transform(const FlattenClass& kind, nb::object self, nb::object y) {
    global("check_is_fitted")(self, kind.inner_attr);
    return nb::getattr(self, kind.inner_attr).attr("inverse_transform")(y);
}

// ---- the family's classes, built from the table ------------------------------------

/// The constructor's parameters after self, in order.
std::vector<const char*> init_names(const FlattenClass& c) {
    // This order is the positional order of the Python constructor, so moving an entry changes
    // what positional callers pass. The names must match the base's parameters, because
    // family_init forwards them by name.
    std::vector<const char*> names = {"feature_col_index", "target_col_index"};
    if (c.look_ahead != LookAhead::Absent) names.push_back("look_ahead_fcol_index");
    names.push_back("lookback_win");
    names.push_back("pred_win");
    if (c.skip) names.push_back("skip_observation");
    return names;
}

// The two column lists stay without a default and are therefore required. Assigning to p gives the
// parameter its default value, in the same way as arg("y") = none().
Params init_params(const FlattenClass& c) {
    Params params = {"self"};
    for (const char* name : init_names(c)) {
        Param p(name);
        // Names are compared by content, not by pointer. The ListDefault case reads
        // SharedEmptyLookAhead, which must be set before the class is defined.
        if (!std::strcmp(name, "look_ahead_fcol_index"))
            p = c.look_ahead == LookAhead::ListDefault ? SharedEmptyLookAhead : nb::handle(Py_None);
        else if (!std::strcmp(name, "lookback_win") || !std::strcmp(name, "pred_win"))
            p = 1;
        else if (!std::strcmp(name, "skip_observation"))
            p = 0;
        params.push_back(p);
    }
    return params;
}

/// The per-variable transformers scale the target rows with the statistics of the
/// feature rows, so both lists must name the same variables in the same order.
void check_same_columns(nb::object self, nb::object feature_col_index, nb::object target_col_index) {
    // Compares position by position and reads the lists from self, so the base constructor must
    // have run. Indexing t with f's length is sound because the length test comes first and stops
    // the evaluation on a mismatch.
    auto differ = [&]() {
        nb::object f = self.attr("feature_col_index"), t = self.attr("target_col_index");
        for (Py_ssize_t i = 0, n = nb::len(f); i < n; ++i)
            if (!eq(item(f, i), item(t, i))) return true;
        return false;
    };
    // The cheaper tests run first. Lists [0, 1] and [1, 0] agree in length and as sets, and it is
    // differ that rejects them.
    if (nb::len(feature_col_index) != nb::len(target_col_index) ||
        !eq(py_set(feature_col_index), py_set(target_col_index)) || differ())
        raise_message(PyExc_Exception, "VELORATSLIBS0035E");
}

/// __init__ of table row `row`: every parameter handed to the base's __init__ by
/// name (a None or shared-default look-ahead list replaced by a list of the
/// instance's own), then the row's own checks and dimensions.
void family_init(int row, const InitArgs& args) {
    const FlattenClass& c = kFamily[row];
    nb::handle self = args.self();
    nb::dict kwargs;
    // Passing by name lets one loop serve constructors with different parameter lists: a parameter
    // the row lacks is simply absent and takes the base's default.
    for (std::size_t i = 0; i < args.size(); ++i) kwargs[args.name(i)] = args.value(i);
    if (c.look_ahead != LookAhead::Absent) {
        nb::object look_ahead = kwargs["look_ahead_fcol_index"];
        // The test is for identity, so an empty list supplied by the caller is passed on as it is.
        // Without the replacement every default-built instance would store the same list object.
        if (look_ahead.is_none() || look_ahead.is(SharedEmptyLookAhead)) kwargs["look_ahead_fcol_index"] = nb::list();
    }
    // The class comes from the row and not from the type of self, so a Python subclass still moves
    // on to the right base. For DifferenceNormalizedFlatten this runs family_init again with
    // DifferenceFlatten's row.
    super_(Classes[row], self).attr("__init__")(**kwargs);
    // Exogenous classes keep the dimensions their base sets; DifferenceNormalizedFlatten's
    // base (DifferenceFlatten) has checked and set them already.
    if (c.kind == Kind::Exogenous || split_fields(c.bases, ' ')[0] != kTTT) return;
    nb::object feature_col_index = nb::borrow(args["feature_col_index"]), lookback_win = kwargs["lookback_win"];
    // Done after the base constructor because the check reads the attributes it set. Flatten is
    // exempt: its features and targets may be different columns.
    if (c.kind == Kind::PerVariable)
        check_same_columns(nb::borrow(self), feature_col_index, nb::borrow(args["target_col_index"]));
    nb::object n = nb::int_(nb::len(feature_col_index));
    nb::setattr(self, "_input_data_dim", nb::make_tuple(nb::none(), n));
    // The window is flattened into one axis: a look-back of 12 with 3 features gives (None, 36),
    // where the base had set (None, (12, 3)).
    nb::setattr(self, "_output_data_dim", nb::make_tuple(nb::none(), lookback_win * n));
}

// The row is bound to the class that defines the method, not to the type of self. Calling
// DifferenceFlatten's transform on a DifferenceNormalizedFlatten instance therefore gives plain
// differences.
nb::object family_transform(int row, nb::object self, nb::object X, nb::object y) {
    const FlattenClass& c = kFamily[row];
    if (c.kind == Kind::Exogenous) return exo_transform(c, self, X, y);
    if (c.kind == Kind::Lags) return flatten_transform(self, X, y);
    // This family has its own function and must be caught before the general per-variable call
    // below.
    if (c.rows == Family::DifferenceNormalized) return difference_normalized_rows(self, X);
    return per_variable_rows(self, Classes[row], c.rows, X);
}

// Flatten's method list has no inverse_transform, so a Lags row does not get here.
nb::object family_inverse(int row, nb::object self, nb::object y) {
    const FlattenClass& c = kFamily[row];
    if (c.kind == Kind::Exogenous) return exo_inverse_transform(c, self, y);
    return per_variable_inverse(self, c.rows, y);
}

// X and y are there to match the method's Python signature; the work depends on the instance's
// attributes alone.
void family_pre_fit(int row, nb::object self, nb::object X, nb::object y) {
    exo_pre_fit(kFamily[row], self);
}
nb::object family_fit(int row, nb::object self, nb::object X, nb::object y) {
    return exo_fit(kFamily[row], self, X, y);
}

/// Builds table row `row`'s class with its methods in the row's order.
void define_row(Module& m, int row) {
    // The reference stays valid because kFamily has static storage. The functions registered below
    // keep just the row number and look the entry up again on each call.
    const FlattenClass& c = kFamily[row];
    const Params xy = {"self", "X", arg("y") = none()};
    const Params inverse = {"self", "y"};
    nb::list bases;
    for (const std::string& base : split_fields(c.bases, ' ')) bases.append(global(base.c_str()));
    Class cls = Class::with_bases(m, c.name, nb::tuple(bases), c.doc);
    // The lambda captures row by value because it outlives this call.
    cls.def_args(
        "__init__",
        [row](const InitArgs& args) {
            family_init(row, args);
            return nb::none();
        },
        init_params(c));
    const bool exo = c.kind == Kind::Exogenous;
    // Registers the methods in table order. transform has two branches that bind the same function
    // and differ in the docstring.
    for (const std::string& name : split_fields(c.methods, ' ')) {
        if (name == "transform" && c.kind == Kind::Lags)
            cls.def("transform", with_data(family_transform, row), xy, "Lag matrix and target rows of X.");
        else if (name == "transform")
            cls.def("transform", with_data(family_transform, row), xy,
                    exo ? "Target block rows joined with the exogenous rows, and the target rows."
                        : "Feature rows and target rows of X, one per window and variable.");
        else if (name == "inverse_transform")
            cls.def("inverse_transform", with_data(family_inverse, row), inverse,
                    "Map predicted target rows back to the scale of the table.");
        else if (name == "old_transform")
            cls.def("old_transform", flatten_old_transform, xy, "Lag matrix and target rows, older cutting.");
        else if (name == "new_transform")
            cls.def("new_transform", flatten_new_transform, xy,
                    "Lag matrix (with look-ahead columns) and target rows of X.");
        else if (name == "__setstate__")
            cls.def("__setstate__", flatten_setstate, {"self", "state"},
                    "Restore a pickled state, filling attributes that older states lack.");
        else if (name == "_pre_fit")
            cls.def("_pre_fit", with_data(family_pre_fit, row), xy,
                    "Build the per-variable transformer and the exogenous Flatten.");
        else if (name == "_check_meta_data")
            cls.def("_check_meta_data", exo_check_meta_data, {"self"},
                    "Check that the column lists are set and the targets are feature columns.");
        else if (name == "_check_window_params")
            cls.def("_check_window_params", exo_check_window_params, {"self"},
                    "Check that a list look-back has one entry per feature column.");
        else if (name == "fit")
            cls.def("fit", with_data(family_fit, row), xy, "Build and fit the inner transformers; returns self.");
        else
            throw std::logic_error(std::string("no method '") + name + "' for " + c.name);
    }
    // Filled last, once the class is complete; from here on instances can reach it through super_.
    Classes[row] = keep(cls.finish());
}

// ---- docstrings -------------------------------------------------------------------

const char* kTTTDoc =
    "Base of the window transformers: cuts a table of rows (time steps) by columns\n"
    "(variables) into look-back windows of the feature columns, the following rows\n"
    "of the target columns and the look-ahead columns over the prediction rows.\n\n"
    "Parameters\n----------\n"
    "feature_col_index : list of int, positions of the feature columns.\n"
    "target_col_index : list of int, positions of the target columns.\n"
    "look_ahead_fcol_index : list of int or None, columns whose values over the\n"
    "    prediction rows travel with each window.\n"
    "lookback_win : int or list, rows per window, or one entry per feature column\n"
    "    (a length or a list of lag positions); -1 takes the whole history.\n"
    "pred_win : int, number of future rows per target.\n"
    "skip_observation : int, leading rows that no window may use.";

const char* kAdjustDoc =
    "Adjust the feature and target columns.\n\n"
    "Meant for non-exogenous pipelines, so that only the required columns are needed\n"
    "in calls to fit and predict. Both arguments default to empty lists.";

nb::list str_list(std::initializer_list<const char*> names) {
    nb::list l;
    for (const char* n : names) l.append(nb::str(n));
    return l;
}

}  // namespace

// Order matters throughout: the imports bind names that global() looks up, the base class must
// exist before the rows that name it, and the shared empty list before the signatures that show
// it.
VELORA_MODULE(m) {
    m.import_from("typing", {"List", "Optional"});
    m.import_from("multiprocessing", {"cpu_count"});
    m.import_from("joblib", {"Parallel", "delayed"});
    // The binding name is what counts: the code above asks for "np" and "pd", so a different alias
    // would break those lookups.
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    m.import_from("sklearn.utils", {"check_random_state"});
    m.import_from("velora_ts_libs.qarn.transformers.feature_engineering.base",
                  {"DataTransformer", "TargetTransformer"});
    m.import_from("velora_ts_libs.qarn.transformers.feature_engineering.timeseries.function_map", {"mapper"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    m.import_from("velora_ts_libs.qarn.estimators.utils.time_series", {"get_max_lookback"});

    // Feature-name tables of the feature-extraction transformers.
    m.set("PD_FUNC_LIST_SS", str_list({"mean", "max", "min", "median", "sum", "std", "var"}));
    // Keep the spellings as they are. A name passed to _apply_custom_transformer_func is both the
    // key for mapper and part of the resulting column name, so a respelling changes the lookup and
    // the output columns.
    m.set("FUNC_LIST_ASS",
          str_list({"rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop", "abs_energy",
                    "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean",
                    "count_below_mean", "last_location_of_maximum", "first_location_of_maximum", "corr_coefficient"}));
    m.set("FUNC_LIST_WT", str_list({"wavelet_feature_haar"}));
    m.set("FUNC_LIST_FFT", str_list({"fft_coefficient_real"}));
    m.set("FUNC_LIST_HOF", str_list({"quantile_25", "quantile_75", "quantile_range"}));
    m.set("PD_FUNC_LIST_HOF", str_list({"sum", "skew", "kurt"}));
    // List addition builds a new list of 13 + 1 + 1 + 3 = 18 names and leaves the parts untouched.
    // Since features are computed in list order, the order of the terms fixes the column order.
    m.set("FUNC_LIST_UNION",
          global("FUNC_LIST_ASS") + global("FUNC_LIST_WT") + global("FUNC_LIST_FFT") + global("FUNC_LIST_HOF"));
    m.set("PD_FUNC_LIST_UNION", global("PD_FUNC_LIST_SS") + global("PD_FUNC_LIST_HOF"));

    // The same parameter names, in the same order, as init_names produces for a row with every
    // option, so the family's constructors can forward to this one.
    const Params ttt_params = {"self",
                               "feature_col_index",
                               "target_col_index",
                               arg("look_ahead_fcol_index") = none(),
                               arg("lookback_win") = 1,
                               arg("pred_win") = 1,
                               arg("skip_observation") = 0};
    const Params xy = {"self", "X", arg("y") = none()};

    // typing.Optional[typing.List[int]]
    nb::object typing = nb::module_::import_("typing");
    // PyLong_Type is Python's int, so the annotation reads Optional[List[int]] when the signature
    // is inspected.
    nb::object optional_int_list =
        typing.attr("Optional")[typing.attr("List")[nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))]];

    // Built before the family because define_row finds this class by its module name and the
    // transformers inherit fit from it or override it.
    TimeTensorTransformer =
        keep(Class(m, "TimeTensorTransformer", {global("DataTransformer")}, kTTTDoc)
                 .def("__init__", ttt_init, ttt_params)
                 .def("_check_meta_data", ttt_check_meta_data, {"self", "data_shape"},
                      "Check the column lists and that the table has rows for one window.")
                 .def("_adjust_indices", ttt_adjust_indices,
                      {"self", arg("target_columns").annotate(optional_int_list) = none(),
                       arg("feature_columns").annotate(optional_int_list) = none()},
                      kAdjustDoc)
                 .def("_check_window_params", ttt_check_window_params, {"self"},
                      "Check the look-back, prediction window and skip against their bounds.")
                 .def("_apply_custom_transformer_func", ttt_apply_custom_transformer_func,
                      {"self", "func_list", "values", arg("col_prefix") = ""},
                      "Named feature functions of one column as a one-row data frame.")
                 .def("_apply_transformer_func", ttt_apply_transformer_func,
                      {"self", "df", arg("func_list") = none(), arg("pd_func_list") = none()},
                      "Features of every column of one window as a one-row data frame.")
                 .def("fit", ttt_fit, xy, "Check the parameters against X and record its column count; returns self.")
                 .def("o_transform", ttt_o_transform, xy, "Windows and targets of X, cut from the first row.")
                 .def("transform", ttt_transform, xy, "Windows, targets and look-ahead blocks of X.")
                 .def("n_transform", ttt_n_transform, xy,
                      "Windows (N, L, F), targets and look-ahead blocks (N, pred_win, A) of X.")
                 .def("__setstate__", ttt_setstate, {"self", "state"},
                      "Restore a pickled state, filling attributes that older states lack.")
                 .finish());
    // Must be set before the define_row calls: LocalizedFlattenX takes it as the default in its
    // signature, and family_init later recognises it by identity.
    SharedEmptyLookAhead = keep(nb::list());
    // Flatten, the feature-extraction transformers, then the rest of the family in table order.
    define_row(m, kFlatten);
    define_feature_extraction_classes(m);
    // Follows the table order, so DifferenceFlatten is defined before DifferenceNormalizedFlatten,
    // which derives from it.
    for (int row = kFlatten + 1; row < kFamilySize; ++row) define_row(m, row);
}
