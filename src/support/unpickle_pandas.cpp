// The rules of pandas' globals and of named time zones (see unpickle_rules.h): pandas rebuilds
// indexes, arrays and block managers from a pickle's state with few checks of its own (codes past
// their levels, arrays of another storage type, blocks outside their axes are read as they
// come), so each is checked here before pandas sees it.
#include "support/keep.h"
#include "support/unpickle_checks.h"

#include <algorithm>

#include <vector>

namespace velora::rules {

namespace {

bool is_index(nb::handle v) {
    return instance_of(v, "pandas.core.indexes.base", "Index");
}

bool is_extension_array(nb::handle v) {
    return instance_of(v, "pandas.core.arrays.base", "ExtensionArray");
}

bool is_offset(nb::handle v) {
    return instance_of(v, "pandas._libs.tslibs.offsets", "BaseOffset");
}

bool is_zone(nb::handle v) {
    return instance_of(v, "datetime", "tzinfo");
}

/// A name pandas keeps for an index, a series or a level: a scalar, or a tuple of scalars.
bool plain_name(nb::handle v) {
    if (plain_scalar(v)) return true;
    if (!is_exact_tuple(v) || nb::len(v) > 64) return false;
    for (nb::handle part : v)
        if (!plain_scalar(part)) return false;
    return true;
}

/// An exact list or tuple.
bool sequence(nb::handle v) {
    return is_exact_list(v) || is_exact_tuple(v);
}

nb::object entry(nb::handle d, const char* key) {
    return nb::borrow<nb::dict>(d).get(key, nb::none());
}

bool has(nb::handle d, const char* key) {
    return nb::borrow<nb::dict>(d).contains(key);
}

/// Drops what pandas cached on an object (`_cache`: values its properties computed, a dtype, a
/// unit, a class) from a state dict before the object takes it: pandas would trust a cached
/// value that contradicts the object, and computes it again when it is missing.
void drop_cache(nb::handle d) {
    if (is_exact_dict(d) && has(d, "_cache")) nb::del(nb::borrow<nb::dict>(d)["_cache"]);
}

/// A stored 1-D array pandas builds on: a numpy array or an extension array.
bool stored_1d(nb::handle v) {
    return (is_ndarray(v) || is_extension_array(v)) && ndim_of(v) == 1;
}

/// The unit of a numpy time dtype ("ns" of M8[ns]), or "".
std::string time_unit(nb::handle dtype) {
    return nb::cast<std::string>(item(numpy().attr("datetime_data")(dtype), 0));
}

bool pandas_unit(const std::string& unit) {
    return unit == "s" || unit == "ms" || unit == "us" || unit == "ns";
}

// ---- block managers ---------------------------------------------------------------------------

/// The rows (items) a block placement names: a slice of integers or a 1-D array or list of
/// integers, every index at least 0; refused otherwise.
std::vector<long long> placement_rows(nb::handle placement, long long most) {
    std::vector<long long> rows;
    auto refuse = [&] { refuse_loading("a pandas block whose placement is not rows of its frame"); };
    if (PySlice_Check(placement.ptr())) {
        nb::object start = placement.attr("start"), stop = placement.attr("stop"), step = placement.attr("step");
        long long a = 0, b = 0, s = 1;
        if (!start.is_none() && !fits_long_long(start, a)) refuse();
        if (stop.is_none() || !fits_long_long(stop, b)) refuse();
        if (!step.is_none() && !fits_long_long(step, s)) refuse();
        if (a < 0 || b < a || s <= 0 || (b - a + s - 1) / s > most) refuse();
        for (long long i = a; i < b; i += s) rows.push_back(i);
        return rows;
    }
    nb::object array = numpy().attr("asarray")(placement);
    if (!(is_ndarray(placement) || is_exact_list(placement)) || ndim_of(array) != 1 || size_of(array) > most ||
        (size_of(array) && std::string("iu").find(kind_of(array)) == std::string::npos))
        refuse();
    for (nb::handle v : array.attr("tolist")()) {
        long long i = nb::cast<long long>(v);
        if (i < 0) refuse();
        rows.push_back(i);
    }
    return rows;
}

/// The rows a block covers and the columns its values span: a 2-D array (or a 2-D time array) of
/// as many rows as its placement, or a 1-D extension array filling one row.
void check_block_values(nb::handle values, std::size_t rows, long long ndim, long long columns) {
    auto refuse = [&](const std::string& why) { refuse_loading("a pandas block whose values " + why); };
    if (!is_ndarray(values) && !is_extension_array(values) && !is_index(values))
        refuse("are not an array");
    long long dims = ndim_of(values);
    if (ndim == 1) {
        if (dims != 1 || static_cast<long long>(rows) != nb::cast<long long>(values.attr("shape")[nb::int_(0)]))
            refuse("are not one row of its placement's length");
        if (columns >= 0 && static_cast<long long>(rows) != columns) refuse("are not as long as the index");
        return;
    }
    if (dims == 2) {
        nb::object shape = values.attr("shape");
        if (nb::cast<long long>(shape[nb::int_(0)]) != static_cast<long long>(rows) ||
            (columns >= 0 && nb::cast<long long>(shape[nb::int_(1)]) != columns))
            refuse("do not have a row for each placed item and a column for each index entry");
    } else if (dims == 1 && !is_ndarray(values)) {
        if (rows != 1 || (columns >= 0 && static_cast<long long>(nb::len(values)) != columns))
            refuse("are not one item as long as the index");
    } else {
        refuse("are not a 2-D array or a 1-D extension array");
    }
}

/// Blocks of a frame's manager: every item placed once, every block's values shaped to its
/// placement and the index. `blocks` holds (values, placement) pairs.
void check_blocks(const std::vector<std::pair<nb::object, nb::object>>& blocks, nb::handle axes) {
    if (!sequence(axes) || nb::len(axes) < 1 || nb::len(axes) > 2) refuse_loading("a pandas block manager without axes");
    for (nb::handle axis : axes)
        if (!is_index(axis)) refuse_loading("a pandas block manager whose axes are not indexes");
    long long ndim = static_cast<long long>(nb::len(axes));
    long long items = static_cast<long long>(nb::len(item(axes, 0)));
    long long columns = ndim == 2 ? static_cast<long long>(nb::len(item(axes, 1))) : items;
    std::vector<char> seen(ndim == 2 ? items : 0, 0);
    for (const auto& [values, placement] : blocks) {
        std::vector<long long> rows = placement_rows(placement, ndim == 2 ? items : columns);
        check_block_values(values, rows.size(), ndim, columns);
        if (ndim == 1) continue;
        for (long long r : rows) {
            if (r >= items || seen[r]) refuse_loading("a pandas block manager whose blocks do not place each item once");
            seen[r] = 1;
        }
    }
    if (ndim == 1 && blocks.size() != 1) refuse_loading("a pandas series manager of other than one block");
    for (char s : seen)
        if (!s) refuse_loading("a pandas block manager whose blocks do not place each item once");
}

std::vector<std::pair<nb::object, nb::object>> live_blocks(nb::handle blocks) {
    std::vector<std::pair<nb::object, nb::object>> out;
    for (nb::handle block : blocks) {
        if (!instance_of(block, "pandas.core.internals.blocks", "Block"))
            refuse_loading("a pandas block manager holding a " + type_name(block));
        out.emplace_back(block.attr("values"), block.attr("mgr_locs").attr("indexer"));
    }
    return out;
}

void manager_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::string name = row.name;
    std::size_t n = nb::len(args);
    if (name == "_unpickle_block" || name == "new_block") {
        nb::object ndim = n == 3 ? item(args, 2) : kwargs.ptr() ? entry(kwargs, "ndim") : nb::none();
        bool shaped = (n == 3 || n == 2) && (!kwargs.ptr() || attribute_dict(kwargs, {"ndim"})) && int_in(ndim, 1, 2);
        if (!shaped) refuse_call(func, "a block is made from values, a placement and 1 or 2 dimensions");
        long long dims = nb::cast<long long>(ndim);
        std::vector<long long> rows = placement_rows(item(args, 1), 1LL << 40);
        check_block_values(item(args, 0), rows.size(), dims, -1);
        return;
    }
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "a block manager takes its blocks and axes");
    if (name == "BlockManager") {
        bool shaped = (n == 2 || (n == 3 && item(args, 2).is(Py_True))) && sequence(item(args, 0));
        if (n == 0) return;  // made empty, then restored from its (checked) state
        if (!shaped) refuse_call(func, "a block manager is made from its blocks and axes, verified");
        check_blocks(live_blocks(item(args, 0)), item(args, 1));
        return;
    }
    // SingleBlockManager(block, axis)
    if (n == 0) return;
    if (n != 2 && !(n == 3 && item(args, 2).is(Py_True))) refuse_call(func, "a series manager is made from a block and an index");
    check_blocks(live_blocks(nb::make_tuple(item(args, 0))), nb::make_tuple(item(args, 1)));
}

/// The state block managers wrote since pandas 0.14.1: (axes, values, items, {"0.14.1": {"axes",
/// "blocks": [{"values", "mgr_locs"}]}}).
void manager_state(nb::handle inst, nb::handle state) {
    nb::object extra = is_exact_tuple(state) && nb::len(state) >= 4 ? item(state, 3) : nb::none();
    nb::object current = is_exact_dict(extra) ? entry(extra, "0.14.1") : nb::none();
    if (!attribute_dict(current, {"axes", "blocks"}) || !sequence(entry(current, "blocks")))
        refuse_state(inst, "not the state pandas writes for a block manager");
    std::vector<std::pair<nb::object, nb::object>> blocks;
    for (nb::handle b : entry(current, "blocks")) {
        if (!attribute_dict(b, {"values", "mgr_locs"})) refuse_state(inst, "a block is its values and its placement");
        blocks.emplace_back(entry(b, "values"), entry(b, "mgr_locs"));
    }
    bool single = instance_of(inst, "pandas.core.internals.managers", "SingleBlockManager");
    nb::object axes = entry(current, "axes");
    if (!sequence(axes) || nb::len(axes) != (single ? 1u : 2u)) refuse_state(inst, "its axes do not match its kind");
    check_blocks(blocks, axes);
}

// ---- frames ---------------------------------------------------------------------------------

void frame_state(nb::handle inst, nb::handle state) {
    bool series = instance_of(inst, "pandas.core.series", "Series");
    const char* manager = series ? "SingleBlockManager" : "BlockManager";
    auto refuse = [&](const std::string& why) { refuse_state(inst, why); };
    if (instance_of(state, "pandas.core.internals.managers", manager)) return;
    if (!attribute_dict(state, {"_mgr", "_data", "_typ", "_metadata", "attrs", "_attrs", "_flags", "name", "_name"}))
        refuse("a frame's state is its manager, type, flags and attributes");
    nb::object mgr = has(state, "_mgr") ? entry(state, "_mgr") : entry(state, "_data");
    if (!instance_of(mgr, "pandas.core.internals.managers", manager)) refuse(std::string("its data is not a ") + manager);
    if (has(state, "_typ") && !one_of(entry(state, "_typ"), {series ? "series" : "dataframe"}))
        refuse("it names another kind of frame");
    nb::object meta = entry(state, "_metadata");
    if (has(state, "_metadata")) {
        bool names = is_exact_list(meta);
        for (nb::handle m : names ? meta : nb::object(nb::list())) names = names && plain_scalar(m) && is_exact_str(m);
        if (!names) refuse("its metadata is not a list of names");
    }
    for (const char* key : {"attrs", "_attrs"})
        if (has(state, key) && !entry(state, key).is_none() && !is_exact_dict(entry(state, key)))
            refuse("its attributes are not a dict");
    if (has(state, "_flags")) {
        nb::object flags = entry(state, "_flags");
        if (!attribute_dict(flags, {"allows_duplicate_labels"}) ||
            !(entry(flags, "allows_duplicate_labels").is_none() || PyBool_Check(entry(flags, "allows_duplicate_labels").ptr())))
            refuse("its flags are not pandas' flags");
    }
    for (const char* key : {"name", "_name"})
        if (has(state, key) && !plain_name(entry(state, key))) refuse("its name is not a scalar");
}

// ---- indexes ----------------------------------------------------------------------------------

/// MultiIndex levels, codes and names as pandas rebuilds them without verifying them: one 1-D
/// integer code array per level, all of one length, every code in [-1, len(level)).
void check_multi_index(nb::handle d) {
    auto refuse = [&](const std::string& why) { refuse_loading("a MultiIndex whose " + why); };
    if (!attribute_dict(d, {"levels", "codes", "labels", "sortorder", "names"})) refuse("state is not levels and codes");
    nb::object levels = entry(d, "levels"), codes = has(d, "codes") ? entry(d, "codes") : entry(d, "labels");
    if (!sequence(levels) || !sequence(codes) || nb::len(levels) != nb::len(codes) || nb::len(levels) == 0)
        refuse("levels and codes are not lists of one length");
    nb::module_ np = numpy();
    long long length = -1;
    for (std::size_t i = 0; i < nb::len(levels); ++i) {
        nb::object level = item(levels, i), code = item(codes, i);
        if (!is_index(level)) refuse("levels are not indexes");
        if (!is_ndarray(code) || ndim_of(code) != 1 || (size_of(code) && std::string("iu").find(kind_of(code)) == std::string::npos))
            refuse("codes are not 1-D integer arrays");
        if (length >= 0 && size_of(code) != length) refuse("codes are not of one length");
        length = size_of(code);
        if (length && !truthy(np.attr("all")(greater_equal(code, nb::int_(-1)) &
                                            less(code, nb::int_(static_cast<long long>(nb::len(level)))))))
            refuse("codes point outside their levels");
    }
    nb::object names = entry(d, "names");
    if (!names.is_none()) {
        bool ok = sequence(names) && nb::len(names) == nb::len(levels);
        for (nb::handle name : ok ? names : nb::object(nb::list())) ok = ok && plain_name(name);
        if (!ok) refuse("names are not one scalar per level");
    }
    nb::object sortorder = entry(d, "sortorder");
    if (!sortorder.is_none() && !int_in(sortorder, 0, 1LL << 30)) refuse("sort order is not a level number");
}

bool dtype_like(nb::handle v) {
    return v.is_none() || is_instance(v, numpy().attr("dtype")) ||
           instance_of(v, "pandas.core.dtypes.base", "ExtensionDtype") || (is_exact_str(v) && plain_scalar(v, 64));
}

void new_index_call(nb::handle func, nb::handle args) {
    nb::object cls = nb::len(args) == 2 ? item(args, 0) : nb::none();
    const AdmittedGlobal* made = is_type(cls) ? row_of(cls) : nullptr;
    nb::object d = nb::len(args) == 2 ? item(args, 1) : nb::none();
    if (!made || made->rule != Rule::kIndex || !attribute_dict(d)) refuse_call(func, "it rebuilds an admitted index from a dict");
    auto refuse = [&](const std::string& why) { refuse_loading("an index " + why); };
    if (derives_from(cls, "pandas.core.indexes.multi", "MultiIndex")) return check_multi_index(d);
    if (!plain_name(entry(d, "name"))) refuse("whose name is not a scalar");
    if (derives_from(cls, "pandas.core.indexes.range", "RangeIndex")) {
        if (!attribute_dict(d, {"start", "stop", "step", "name"})) refuse("range of other than integers");
        for (const char* key : {"start", "stop", "step"})
            if (has(d, key) && !PyLong_CheckExact(entry(d, key).ptr())) refuse("range of other than integers");
        return;
    }
    if (!attribute_dict(d, {"data", "name", "dtype", "freq", "tz"})) refuse("state of other than its values, name and dtype");
    nb::object data = entry(d, "data");
    if (!stored_1d(data))
        refuse("made from a " + type_name(data) + ": an index is restored from its stored values");
    if (!dtype_like(entry(d, "dtype"))) refuse("whose dtype is not a dtype");
    nb::object freq = entry(d, "freq"), tz = entry(d, "tz");
    if (!(freq.is_none() || is_offset(freq) || plain_scalar(freq, 64)) || !(tz.is_none() || is_zone(tz) || plain_scalar(tz, 64)))
        refuse("whose frequency or zone is not one");
    if (derives_from(cls, "pandas.core.indexes.period", "PeriodIndex") && is_ndarray(data) &&
        !eq(data.attr("dtype"), numpy().attr("dtype")("int64")))
        refuse("of periods stored as other than int64");
}

void new_datetime_index_call(nb::handle func, nb::handle args) {
    nb::object cls = nb::len(args) == 2 ? item(args, 0) : nb::none(), d = nb::len(args) == 2 ? item(args, 1) : nb::none();
    if (!derives_from(cls, "pandas.core.indexes.datetimes", "DatetimeIndex") || !row_of(cls) ||
        !attribute_dict(d, {"data", "name", "freq", "tz", "dtype"}))
        refuse_call(func, "it rebuilds a DatetimeIndex from its array, name, frequency and zone");
    nb::object data = entry(d, "data"), freq = entry(d, "freq"), tz = entry(d, "tz");
    bool ok = plain_name(entry(d, "name")) && (freq.is_none() || is_offset(freq)) && (tz.is_none() || is_zone(tz)) &&
              dtype_like(entry(d, "dtype"));
    // an array of another kind is taken as the times' storage without a check
    bool times = instance_of(data, "pandas.core.arrays.datetimes", "DatetimeArray") && ndim_of(data) == 1;
    bool stored = is_ndarray(data) && ndim_of(data) == 1 && eq(data.attr("dtype"), numpy().attr("dtype")("M8[ns]")) &&
                  has(d, "tz") && has(d, "freq");
    if (!ok || !(times || stored)) refuse_loading("a DatetimeIndex not made from a 1-D DatetimeArray and scalars");
}

void new_interval_index_call(nb::handle func, nb::handle args) {
    nb::object cls = nb::len(args) == 2 ? item(args, 0) : nb::none(), d = nb::len(args) == 2 ? item(args, 1) : nb::none();
    if (!derives_from(cls, "pandas.core.indexes.interval", "IntervalIndex") || !row_of(cls) ||
        !attribute_dict(d, {"left", "right", "closed", "name", "copy", "dtype"}))
        refuse_call(func, "it rebuilds an IntervalIndex from its bounds, side and name");
    nb::object closed = entry(d, "closed");
    auto bound = [](nb::handle v) { return stored_1d(v) || is_index(v); };
    bool ok = bound(entry(d, "left")) && bound(entry(d, "right")) && plain_name(entry(d, "name")) &&
              (closed.is_none() || one_of(closed, {"left", "right", "both", "neither"})) && dtype_like(entry(d, "dtype")) &&
              (!has(d, "copy") || PyBool_Check(entry(d, "copy").ptr()));
    if (!ok) refuse_loading("an IntervalIndex not made from stored bounds and scalars");
}

// ---- arrays -----------------------------------------------------------------------------------

/// The backing array of a NDArrayBacked pandas array: the storage type its dtype names, the shape
/// pandas pickles (1-D, or 2-D datetime, timedelta and period arrays inside a block), and only the
/// extra attributes pandas writes.
void check_backed(const std::string& name, nb::handle inst, nb::handle data, nb::handle dtype, nb::handle extra) {
    auto refuse = [&](const std::string& why) { refuse_state(inst, why); };
    nb::module_ np = numpy();
    if (!data.type().is(np.attr("ndarray"))) refuse("its values are not a numpy array");
    bool times = name == "DatetimeArray" || name == "TimedeltaArray" || name == "PeriodArray";
    drop_cache(extra);
    bool frequency = times;
    if (!attribute_dict(extra, {"_freq"}) || (!frequency && nb::len(extra)))
        refuse("it carries attributes pandas does not write");
    if (has(extra, "_freq") && !(entry(extra, "_freq").is_none() || is_offset(entry(extra, "_freq"))))
        refuse("its frequency is not a date offset");
    long long dims = ndim_of(data);
    if (dims != 1 && !(times && dims == 2)) refuse("its values are not 1-D");
    if (name == "DatetimeArray") {
        std::string unit;
        if (instance_of(dtype, "pandas.core.dtypes.dtypes", "DatetimeTZDtype")) unit = nb::cast<std::string>(dtype.attr("unit"));
        else if (is_instance(dtype, np.attr("dtype")) && nb::cast<std::string>(dtype.attr("kind")) == "M") unit = time_unit(dtype);
        if (!pandas_unit(unit) || !eq(data.attr("dtype"), np.attr("dtype")(("M8[" + unit + "]").c_str())))
            refuse("its values are not datetime64 of its dtype's unit");
    } else if (name == "TimedeltaArray") {
        bool ok = is_instance(dtype, np.attr("dtype")) && nb::cast<std::string>(dtype.attr("kind")) == "m" &&
                  pandas_unit(time_unit(dtype)) && eq(data.attr("dtype"), dtype);
        if (!ok) refuse("its values are not timedelta64 of its dtype's unit");
    } else if (name == "PeriodArray") {
        if (!instance_of(dtype, "pandas.core.dtypes.dtypes", "PeriodDtype") || !eq(data.attr("dtype"), np.attr("dtype")("int64")))
            refuse("its values are not the int64 ordinals of a period dtype");
    } else if (name == "Categorical") {
        nb::object categories = instance_of(dtype, "pandas.core.dtypes.dtypes", "CategoricalDtype")
                                    ? nb::object(dtype.attr("categories")) : nb::none();
        bool ok = is_index(categories) && (size_of(data) == 0 || std::string("iu").find(kind_of(data)) != std::string::npos);
        if (ok && size_of(data))
            ok = truthy(np.attr("all")(greater_equal(data, nb::int_(-1)) &
                                       less(data, nb::int_(static_cast<long long>(nb::len(categories))))));
        if (!ok) refuse_loading("a Categorical whose codes are not integers within its categories");
    } else if (name == "StringArray") {
        bool ok = instance_of(dtype, "pandas.core.arrays.string_", "StringDtype") && one_of(dtype.attr("storage"), {"python"}) &&
                  kind_of(data) == 'O';
        if (ok && size_of(data))
            ok = truthy(nb::module_::import_("pandas._libs.lib").attr("is_string_array")(data, nb::arg("skipna") = true));
        if (!ok) refuse("its values are not texts and missing values");
    } else {
        refuse("not a pandas array kind with a reviewed state");
    }
}

void backed_state(const std::string& name, nb::handle inst, nb::handle state) {
    // the forms NDArrayBacked.__setstate__ reads: (dtype, data, extra), (extra,), or a dict
    nb::object s = nb::borrow(state);
    if (is_exact_tuple(s) && nb::len(s) == 1) s = item(s, 0);
    if (is_exact_tuple(s) && nb::len(s) == 3) {
        nb::object data = item(s, 1), dtype = item(s, 0);
        if (is_ndarray(dtype)) std::swap(data, dtype);
        return check_backed(name, inst, data, dtype, item(s, 2));
    }
    if (!attribute_dict(s)) refuse_state(inst, "not the state pandas writes");
    drop_cache(s);
    nb::dict d = nb::borrow<nb::dict>(nb::module_::import_("builtins").attr("dict")(s));
    nb::object data = d.contains("_ndarray") ? nb::object(d["_ndarray"]) : entry(d, d.contains("_codes") ? "_codes" : "_data");
    for (const char* key : {"_ndarray", "_codes", "_data"})
        if (d.contains(key)) nb::del(d[key]);
    nb::object dtype = entry(d, "_dtype");
    if (d.contains("_dtype")) nb::del(d["_dtype"]);
    if (name == "Categorical" && dtype.is_none()) {
        // older pickles: categories and order, turned into a dtype by Categorical itself
        nb::object categories = entry(d, "_categories"), ordered = entry(d, "_ordered");
        if (!is_index(categories) || !(ordered.is_none() || PyBool_Check(ordered.ptr())))
            refuse_state(inst, "its categories are not an index");
        dtype = nb::module_::import_("pandas").attr("CategoricalDtype")(categories, ordered);
        nb::del(d["_categories"]);
        if (d.contains("_ordered")) nb::del(d["_ordered"]);
    }
    check_backed(name, inst, data, dtype, d);
}

void masked_state(const std::string& name, nb::handle inst, nb::handle state) {
    const char* kinds = name == "IntegerArray" ? "iu" : name == "FloatingArray" ? "f" : "b";
    nb::module_ np = numpy();
    drop_cache(state);
    bool ok = attribute_dict(state, {"_data", "_mask", "_dtype"}) && has(state, "_data") && has(state, "_mask");
    nb::object data = ok ? entry(state, "_data") : nb::none(), mask = ok ? entry(state, "_mask") : nb::none();
    ok = ok && data.type().is(np.attr("ndarray")) && mask.type().is(np.attr("ndarray")) && ndim_of(data) == 1 &&
         ndim_of(mask) == 1 && std::string(kinds).find(kind_of(data)) != std::string::npos && kind_of(mask) == 'b' &&
         size_of(data) == size_of(mask);
    if (!ok) refuse_state(inst, "its data and mask are not 1-D arrays of one length");
    nb::object dtype = entry(state, "_dtype");
    if (has(state, "_dtype") && !(instance_of(dtype, "pandas.core.dtypes.dtypes", "BaseMaskedDtype") &&
                                  eq(dtype.attr("numpy_dtype"), data.attr("dtype"))))
        refuse_state(inst, "its dtype is not its data's");
}

void interval_state(nb::handle inst, nb::handle state) {
    nb::object s = is_exact_tuple(state) && nb::len(state) == 1 ? item(state, 0) : nb::borrow(state);
    drop_cache(s);
    bool ok = attribute_dict(s, {"_left", "_right", "_dtype"}) && nb::len(s) == 3;
    nb::object left = ok ? entry(s, "_left") : nb::none(), right = ok ? entry(s, "_right") : nb::none(),
               dtype = ok ? entry(s, "_dtype") : nb::none();
    auto bound = [](nb::handle v) {
        bool plain = v.type().is(numpy().attr("ndarray")) && std::string("iufMm").find(kind_of(v)) != std::string::npos;
        bool times = instance_of(v, "pandas.core.arrays.datetimes", "DatetimeArray") ||
                     instance_of(v, "pandas.core.arrays.timedeltas", "TimedeltaArray");
        return (plain || times) && ndim_of(v) == 1;
    };
    ok = ok && bound(left) && bound(right) && nb::len(left) == nb::len(right) &&
         instance_of(dtype, "pandas.core.dtypes.dtypes", "IntervalDtype");
    if (ok && !dtype.attr("subtype").is_none())
        ok = eq(left.attr("dtype"), dtype.attr("subtype")) && eq(right.attr("dtype"), dtype.attr("subtype"));
    if (!ok) refuse_state(inst, "its bounds are not 1-D arrays of one length and of its dtype's subtype");
}

// ---- dtypes, scalars and offsets -------------------------------------------------------------

void dtype_state(const std::string& name, nb::handle inst, nb::handle state) {
    auto refuse = [&](const std::string& why) { refuse_state(inst, why); };
    drop_cache(state);
    if (name == "CategoricalDtype") {
        nb::object categories = entry(state, "categories"), ordered = entry(state, "ordered");
        if (!attribute_dict(state, {"categories", "ordered"}) || !(categories.is_none() || is_index(categories)) ||
            !(ordered.is_none() || PyBool_Check(ordered.ptr())))
            refuse("categories are an index, ordered a flag");
    } else if (name == "DatetimeTZDtype") {
        if (!attribute_dict(state, {"unit", "tz"}) || !one_of(entry(state, "unit"), {"s", "ms", "us", "ns"}) ||
            !is_zone(entry(state, "tz")))
            refuse("a zoned dtype is a unit of s, ms, us or ns and a zone");
    } else if (name == "IntervalDtype") {
        nb::object subtype = entry(state, "subtype"), closed = entry(state, "closed");
        bool numeric = is_instance(subtype, numpy().attr("dtype")) &&
                       std::string("iufMm").find(nb::cast<std::string>(subtype.attr("kind"))[0]) != std::string::npos;
        if (!attribute_dict(state, {"subtype", "closed"}) ||
            !(subtype.is_none() || numeric || instance_of(subtype, "pandas.core.dtypes.dtypes", "DatetimeTZDtype")) ||
            !(closed.is_none() || one_of(closed, {"left", "right", "both", "neither"})))
            refuse("an interval dtype is a numeric or time subtype and a side");
    } else if (!attribute_dict(state) || nb::len(state)) {
        refuse("this dtype takes no state");
    }
}

void dtype_call(const std::string& name, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::size_t n = nb::len(args);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "a pandas dtype takes no keyword arguments here");
    if (name == "StringDtype") {
        nb::object na = n == 2 ? item(args, 1) : nb::none();
        bool ok = n <= 2 && (n == 0 || one_of(item(args, 0), {"python"})) &&
                  (n < 2 || na.is(imported_global("pandas._libs.missing", "NA")) || PyFloat_CheckExact(na.ptr()));
        if (!ok) refuse_call(func, "strings are stored by python here (another storage would import its library)");
    } else if (name == "PeriodDtype") {
        if (n != 1 || !((is_exact_str(item(args, 0)) && plain_scalar(item(args, 0), 64)) || is_offset(item(args, 0))))
            refuse_call(func, "a period dtype is made from its frequency");
    } else if (n) {
        refuse_call(func, "this dtype is made without arguments");
    }
}

/// A scalar pandas keeps in an interval or an offset: a number, a text, a time or a numpy scalar.
bool plain_time(nb::handle v) {
    nb::module_ dt = nb::module_::import_("datetime");
    return plain_scalar(v) || is_instance(v, dt.attr("date")) || is_instance(v, dt.attr("time")) ||
           is_instance(v, dt.attr("timedelta")) || (is_instance(v, numpy().attr("generic")) && !is_instance(v, numpy().attr("object_")));
}

void scalar_call(const std::string& name, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::size_t n = nb::len(args);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "it takes no keyword arguments here");
    if (name == "_unpickle_timestamp") {
        nb::object freq = n >= 2 ? item(args, 1) : nb::none(), tz = n >= 3 ? item(args, 2) : nb::none();
        bool ok = (n == 3 || n == 4) && PyLong_CheckExact(item(args, 0).ptr()) &&
                  (freq.is_none() || is_offset(freq) || plain_scalar(freq, 64)) && (tz.is_none() || is_zone(tz)) &&
                  (n == 3 || int_in(item(args, 3), 7, 10));
        if (!ok) refuse_call(func, "a timestamp is an integer of unit s, ms, us or ns, a frequency and a zone");
    } else if (name == "_timedelta_unpickle") {
        bool ok = (n == 1 || n == 2) && PyLong_CheckExact(item(args, 0).ptr()) && (n == 1 || int_in(item(args, 1), 7, 10));
        if (!ok) refuse_call(func, "a timedelta is an integer of unit s, ms, us or ns");
    } else {  // Interval(left, right, closed)
        bool ok = (n == 2 || n == 3) && plain_time(item(args, 0)) && plain_time(item(args, 1)) &&
                  (n == 2 || one_of(item(args, 2), {"left", "right", "both", "neither"}));
        for (std::size_t i = 0; ok && i < 2; ++i)
            ok = !is_exact_str(item(args, i)) && !is_bytes(item(args, i));
        if (!ok) refuse_call(func, "an interval is two scalar bounds and a side");
    }
}

void offset_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    auto plain = [](nb::handle v) {
        if (plain_time(v)) return true;
        if (!is_exact_tuple(v) || nb::len(v) > 10000) return false;
        for (nb::handle part : v)
            if (!plain_time(part)) return false;
        return true;
    };
    bool ok = nb::len(args) <= 16;
    for (nb::handle v : args) ok = ok && plain(v);
    if (kwargs.ptr())
        for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) ok = ok && is_exact_str(k) && plain(v);
    if (!ok) refuse_call(func, "a date offset is made from scalars");
}

}  // namespace

void check_pandas_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::string name = row.name;
    std::size_t n = arguments(args, kwargs);
    switch (row.rule) {
        case Rule::kFrame:
            if (n) refuse_call(func, "frames and indexes are restored only from their state");
            return;
        case Rule::kManager: return manager_call(row, func, args, kwargs);
        case Rule::kIndex:
            if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "indexes are rebuilt from a dict of their values");
            if (name == "_new_Index") return new_index_call(func, args);
            if (name == "_new_DatetimeIndex") return new_datetime_index_call(func, args);
            if (name == "_new_IntervalIndex") return new_interval_index_call(func, args);
            if (n) refuse_call(func, "frames and indexes are restored only from their state");
            return;
        case Rule::kPandasArray: {
            if (name.rfind("__pyx_unpickle_", 0) == 0) {
                nb::object cls = nb::len(args) == 3 ? item(args, 0) : nb::none();
                const AdmittedGlobal* made = is_type(cls) ? row_of(cls) : nullptr;
                if (!made || made->rule != Rule::kPandasArray || (kwargs.ptr() && nb::len(kwargs)))
                    refuse_call(func, "it makes only an admitted pandas array");
                if (!item(args, 2).is_none())
                    refuse_loading("pandas array state given to its constructor: it is restored by its own __setstate__");
                return;
            }
            if (n) refuse_call(func, "a pandas array is made empty and restored from its state");
            return;
        }
        case Rule::kPandasDtype: return dtype_call(name, func, args, kwargs);
        case Rule::kPandasScalar: return scalar_call(name, func, args, kwargs);
        case Rule::kOffset: return offset_call(func, args, kwargs);
        default: refuse_call(func, "no reviewed rule admits calling it");
    }
}

void check_pandas_state(const AdmittedGlobal& row, nb::handle inst, nb::handle state) {
    std::string name = row.name;
    switch (row.rule) {
        case Rule::kFrame: return frame_state(inst, state);
        case Rule::kManager:
            if (name == "BlockManager" || name == "SingleBlockManager") return manager_state(inst, state);
            break;
        case Rule::kPandasArray:
            if (name == "IntegerArray" || name == "FloatingArray" || name == "BooleanArray")
                return masked_state(name, inst, state);
            if (name == "IntervalArray") return interval_state(inst, state);
            return backed_state(name, inst, state);
        case Rule::kPandasDtype: return dtype_state(name, inst, state);
        case Rule::kOffset: {
            bool plain = attribute_dict(state);
            for (auto [k, v] : plain ? nb::borrow<nb::dict>(state) : nb::dict()) plain = plain && plain_time(v);
            if (plain) return;
            break;
        }
        default: break;
    }
    refuse_state(inst, "this pandas object is restored without this state");
}

// ---- time zones -------------------------------------------------------------------------------

namespace {

/// The zone names of the system's zone database (and the tzdata package), read once.
nb::handle system_zones() {
    static nb::handle zones;
    if (!zones) zones = keep(nb::module_::import_("zoneinfo").attr("available_timezones")());
    return zones;
}

}  // namespace

void check_zone_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::string name = row.name;
    std::size_t n = nb::len(args);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "zones take no keyword arguments");
    auto named_zone = [](nb::handle key, nb::handle zones) {
        return is_exact_str(key) && plain_scalar(key, 256) && !zones.is_none() && contains(zones, key);
    };
    if (name == "getattr") {
        bool ok = n == 2 && item(args, 0).is(imported_global("zoneinfo", "ZoneInfo")) && one_of(item(args, 1), {"_unpickle"});
        if (!ok) refuse_call(func, "it only reaches ZoneInfo._unpickle");
    } else if (name == "ZoneInfo._unpickle") {
        bool ok = n == 2 && named_zone(item(args, 0), system_zones()) &&
                  (PyBool_Check(item(args, 1).ptr()) || int_in(item(args, 1), 0, 1));
        if (!ok) refuse_loading("a time zone " + bounded_repr(n ? item(args, 0) : nb::none()) +
                                " that is not on the zone database's list");
    } else if (name == "_p") {
        nb::object all = imported_global("pytz", "all_timezones_set");
        bool ok = n >= 1 && n <= 4 && named_zone(item(args, 0), all);
        for (std::size_t i = 1; ok && i < std::min<std::size_t>(n, 3); ++i)
            ok = item(args, i).is_none() || int_in(item(args, i), -2 * 86400, 2 * 86400);
        if (ok && n == 4) ok = item(args, 3).is_none() || (is_exact_str(item(args, 3)) && plain_scalar(item(args, 3), 64));
        if (!ok) refuse_loading("a time zone " + bounded_repr(n ? item(args, 0) : nb::none()) +
                                " that is not on pytz's list, or offsets beyond a day");
    } else if (name == "_UTC") {
        if (n) refuse_call(func, "UTC takes no arguments");
    } else {
        refuse_call(func, "a zone is restored only by its own unpickler");
    }
}

}  // namespace velora::rules
