#include "support/unpickle_rules.h"

#include "support/unpickle_checks.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <utility>

namespace velora {

[[noreturn]] void refuse_loading(const std::string& what) {
    raise(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(("Refusing to load " + what).c_str()));
}

nb::object imported_global(const char* module, const char* name) {
    nb::object mod = loaded_module(module);
    return mod.is_none() ? nb::none() : nb::getattr(mod, name, nb::none());
}

bool derives_from(nb::handle cls, const char* module, const char* name) {
    nb::object base = imported_global(module, name);
    return is_type(cls) && is_type(base) && is_subclass(cls, base);
}

// ---- bounded texts of file values ----------------------------------------------------------

namespace {

constexpr std::size_t kTextChars = 60;  // characters of a text shown
constexpr int kLevels = 2;              // container levels shown
constexpr std::size_t kItems = 4;       // items shown per container

std::string cut_repr(nb::handle v, std::size_t length, std::size_t shown) {
    if (length <= shown) return repr_string(v);
    return repr_string(v[nb::slice(nb::int_(0), nb::int_(shown), nb::none())]) + "... (" + std::to_string(length) +
           " long)";
}

std::string bounded_at(nb::handle v, int level) {
    PyObject* p = v.ptr();
    if (v.is_none() || PyBool_Check(p) || PyFloat_CheckExact(p)) return repr_string(v);
    if (PyLong_CheckExact(p)) {
        long long bits = nb::cast<long long>(v.attr("bit_length")());
        return bits <= 64 ? repr_string(v) : "an int of " + std::to_string(bits) + " bits";
    }
    if (PyUnicode_CheckExact(p)) return cut_repr(v, static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)), kTextChars);
    if (PyBytes_CheckExact(p) || PyByteArray_CheckExact(p))
        return cut_repr(v, static_cast<std::size_t>(PyObject_Length(p)), kTextChars / 2);
    bool list = PyList_CheckExact(p), tuple = PyTuple_CheckExact(p), dict = PyDict_CheckExact(p),
         set = PySet_CheckExact(p) || PyFrozenSet_CheckExact(p);
    if (!(list || tuple || dict || set)) return "<" + type_name(v) + ">";
    const char* open = list ? "[" : tuple ? "(" : "{";
    const char* close = list ? "]" : tuple ? ")" : "}";
    std::size_t n = static_cast<std::size_t>(PyObject_Length(p));
    if (n == 0) return std::string(open) + close;
    if (level >= kLevels) return std::string(open) + "..." + close;
    std::string out = open;
    std::size_t shown = 0;
    if (dict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (shown < kItems && PyDict_Next(p, &pos, &key, &value))
            out += (shown++ ? ", " : "") + bounded_at(key, level + 1) + ": " + bounded_at(value, level + 1);
    } else {
        for (nb::handle item : v) {
            if (shown == kItems) break;
            out += (shown++ ? ", " : "") + bounded_at(item, level + 1);
        }
    }
    if (n > shown) out += ", ... (" + std::to_string(n) + " items)";
    else if (tuple && n == 1) out += ",";
    return out + close;
}

}  // namespace

std::string bounded_repr(nb::handle value) {
    return bounded_at(value, 0);
}

// ---- shared words ---------------------------------------------------------------------------

namespace rules {

namespace {

std::string attr_text(nb::handle obj, const char* attr) {
    nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), attr));
    if (!value.is_valid()) {
        PyErr_Clear();
        return "";
    }
    if (!PyUnicode_Check(value.ptr())) return "";
    std::string s = nb::cast<std::string>(value);
    return s.size() <= 200 ? s : s.substr(0, 200) + "...";
}

}  // namespace

std::string named(nb::handle obj) {
    PyObject* p = obj.ptr();
    bool callable_kind = PyType_Check(p) || PyFunction_Check(p) || PyCFunction_Check(p) || PyMethod_Check(p) ||
                         std::string(Py_TYPE(p)->tp_name).find("cython_function") != std::string::npos;
    if (callable_kind) {
        std::string where = attr_text(obj, "__module__"), own = attr_text(obj, "__qualname__");
        if (!own.empty()) return where.empty() ? own : where + "." + own;
    }
    return "a " + type_name(obj);
}

std::size_t arguments(nb::handle args, nb::handle kwargs) {
    return nb::len(args) + (kwargs.ptr() ? nb::len(kwargs) : 0);
}

[[noreturn]] void refuse_call(nb::handle func, const std::string& why) {
    refuse_loading("a call of " + named(func) + ": " + why);
}

[[noreturn]] void refuse_state(nb::handle inst, const std::string& why) {
    refuse_loading("the state of a " + type_name(inst) + ": " + why);
}

bool plain_scalar(nb::handle v, std::size_t most) {
    PyObject* p = v.ptr();
    if (v.is_none() || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p)) return true;
    if (PyUnicode_CheckExact(p)) return static_cast<std::size_t>(PyUnicode_GET_LENGTH(p)) <= most;
    if (PyBytes_CheckExact(p)) return static_cast<std::size_t>(PyBytes_GET_SIZE(p)) <= most;
    return false;
}

bool int_in(nb::handle v, long long least, long long most) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return !overflow && x >= least && x <= most;
}

bool one_of(nb::handle v, std::initializer_list<const char*> choices) {
    if (!PyUnicode_CheckExact(v.ptr())) return false;
    std::string s = nb::cast<std::string>(v);
    return std::any_of(choices.begin(), choices.end(), [&](const char* c) { return s == c; });
}

bool attribute_dict(nb::handle state, std::initializer_list<const char*> keys) {
    if (!PyDict_CheckExact(state.ptr())) return false;
    for (auto [key, value] : nb::borrow<nb::dict>(state)) {
        if (!PyUnicode_CheckExact(key.ptr())) return false;
        if (keys.size() && !one_of(key, keys)) return false;
    }
    return true;
}

bool is_ndarray(nb::handle v) {
    return is_instance(v, numpy().attr("ndarray"));
}

long long ndim_of(nb::handle array) {
    return nb::cast<long long>(array.attr("ndim"));
}

long long size_of(nb::handle array) {
    return nb::cast<long long>(array.attr("size"));
}

char kind_of(nb::handle array) {
    return nb::cast<std::string>(array.attr("dtype").attr("kind"))[0];
}

bool instance_of(nb::handle v, const char* module, const char* name) {
    nb::object cls = imported_global(module, name);
    return is_type(cls) && is_instance(v, cls);
}

}  // namespace rules

using namespace rules;

namespace {

// ---- Python's own types ---------------------------------------------------------------------

/// A value the file spells out item by item (its size is bounded by the file), or a scalar.
bool spelled_out(nb::handle v) {
    PyObject* p = v.ptr();
    return v.is_none() || PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyDict_CheckExact(p) ||
           PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyByteArray_CheckExact(p) || PySet_CheckExact(p) ||
           PyFrozenSet_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) ||
           PyType_Check(p);
}

/// The positional and keyword argument values of a call, in order.
nb::list values_of(nb::handle args, nb::handle kwargs) {
    nb::list values;
    for (nb::handle a : args) values.append(a);
    if (kwargs.ptr())
        for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) values.append(v);
    return values;
}

/// A type a defaultdict may call for a missing key: a container or scalar type (never a callable
/// of the file's choosing).
bool plain_factory(nb::handle factory) {
    if (factory.is_none()) return true;
    if (!is_type(factory)) return false;
    for (PyTypeObject* t : {&PyList_Type, &PyDict_Type, &PySet_Type, &PyFrozenSet_Type, &PyTuple_Type, &PyLong_Type,
                            &PyFloat_Type, &PyUnicode_Type, &PyBool_Type, &PyBytes_Type, &PyComplex_Type})
        if (factory.ptr() == reinterpret_cast<PyObject*>(t)) return true;
    const AdmittedGlobal* row = row_of(factory);
    return row && row->rule == Rule::kContainer && std::string(row->module) == "collections";
}

void container_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::list values = values_of(args, kwargs);
    if (is_type(func) && PyType_IsSubtype((PyTypeObject*)func.ptr(), &PyTuple_Type) && nb::hasattr(func, "_fields")) {
        // a named tuple takes one value per field: its arguments are its items, not a size
        if ((kwargs.ptr() && nb::len(kwargs)) || nb::len(args) != nb::len(nb::object(func.attr("_fields"))))
            refuse_call(func, "a named tuple takes one value per field");
        return;
    }
    if (derives_from(func, "collections", "defaultdict")) {
        if (nb::len(args) > 0 && !plain_factory(item(args, 0)))
            refuse_call(func, "a defaultdict's factory is a container or scalar type");
        return;
    }
    for (nb::handle v : values)
        if (!spelled_out(v))
            refuse_loading(named(func) + " of a " + type_name(v) +
                           ": containers are restored only from the items the file spells out");
}

void bytes_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    for (nb::handle v : values_of(args, kwargs))
        if (!(PyUnicode_CheckExact(v.ptr()) || PyBytes_CheckExact(v.ptr()) || PyByteArray_CheckExact(v.ptr())))
            refuse_loading(named(func) + " of a " + type_name(v) + ": bytes are restored only from bytes or text");
}

void range_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    bool slice = std::string(row.name) == "slice";
    bool ok = !kwargs.ptr() || nb::len(kwargs) == 0;
    ok = ok && nb::len(args) <= 3;
    for (nb::handle v : args) ok = ok && (PyLong_CheckExact(v.ptr()) || (slice && v.is_none()));
    if (!ok) refuse_call(func, std::string(row.name) + " is made from integers only");
}

void number_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::string name = row.name;
    std::size_t n = arguments(args, kwargs);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "numbers take no keyword arguments");
    if (name == "UUID") {
        if (n) refuse_call(func, "a UUID is made empty and restored from its integer");
        return;
    }
    if (name == "complex") {
        bool ok = n <= 2;
        for (nb::handle v : args)
            ok = ok && (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) || plain_scalar(v, 100));
        if (!ok) refuse_call(func, "a complex number is made from two numbers");
        return;
    }
    if (name == "Fraction") {
        for (nb::handle v : args)
            if (!PyLong_CheckExact(v.ptr()) && !(PyUnicode_CheckExact(v.ptr()) && plain_scalar(v, 10000) &&
                                                 nb::cast<std::string>(v).find_first_of("eE") == std::string::npos))
                refuse_loading(named(func) + " of " + bounded_repr(v) + ": a fraction is restored from integers");
        return;
    }
    // Decimal: from a text (or an int) whose exponent an int could still print
    bool ok = n == 1 && (PyLong_CheckExact(item(args, 0).ptr()) || plain_scalar(item(args, 0), 10000)) &&
              !is_bytes(item(args, 0)) && !item(args, 0).is_none();
    if (ok && is_str(item(args, 0))) {
        nb::object d = nb::module_::import_("decimal").attr("Decimal")(item(args, 0));
        ok = !truthy(d.attr("is_finite")()) ||
             std::llabs(nb::cast<long long>(d.attr("adjusted")())) <= 4300;
    }
    if (!ok) refuse_call(func, "a Decimal is made from a text of a printable size");
}

void datetime_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::module_ dt = nb::module_::import_("datetime");
    bool ok = arguments(args, kwargs) <= 8;
    for (nb::handle v : values_of(args, kwargs))
        ok = ok && (plain_scalar(v, 64) || is_instance(v, dt.attr("tzinfo")) || is_instance(v, dt.attr("timedelta")));
    if (!ok) refuse_call(func, "a date or time is made from its packed fields, numbers and a zone");
}

void reconstructor_call(nb::handle func, nb::handle args) {
    if (nb::len(args) != 3) refuse_call(func, "it takes a class, its base and a state");
    nb::object cls = item(args, 0), base = item(args, 1), state = item(args, 2);
    if (!is_type(cls) || !is_type(base) || !row_of(cls)) refuse_call(func, "its class is not an admitted one");
    if (base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
        if (!state.is_none()) refuse_call(func, "an object made on object takes no state here");
        check_call(cls, nb::tuple(), nb::handle());
    } else {
        check_call(base, nb::make_tuple(state), nb::handle());
    }
}

void latin1_call(nb::handle args) {
    bool latin1 = nb::len(args) == 2 && is_exact_str(item(args, 0)) &&
                  (eq(item(args, 1), nb::str("latin1")) || eq(item(args, 1), nb::str("latin-1")));
    if (!latin1) refuse_loading("_codecs.encode with arguments other than a text and 'latin1'");
}

void value_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    if (arguments(args, kwargs)) refuse_call(func, "it is admitted as a value, not called with arguments");
}

void no_arguments(nb::handle func, nb::handle args, nb::handle kwargs, const char* why) {
    if (arguments(args, kwargs)) refuse_call(func, why);
}

// ---- numpy ----------------------------------------------------------------------------------

bool is_function(nb::handle func, const AdmittedGlobal& row, const char* name) {
    return std::string(row.name) == name && !is_type(func);
}

void array_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::module_ np = numpy();
    std::size_t n = nb::len(args);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "numpy's reconstructors take no keyword arguments");
    if (is_function(func, row, "_reconstruct")) {
        bool empty = n == 3 && item(args, 0).is(np.attr("ndarray")) && eq(item(args, 1), nb::make_tuple(0)) &&
                     (eq(item(args, 2), nb::bytes("b", 1)) || eq(item(args, 2), nb::str("b")));
        if (!empty)
            refuse_loading("numpy's _reconstruct with arguments " + bounded_repr(args) +
                           ": an array is reconstructed empty and filled from the file's data");
        return;
    }
    if (is_function(func, row, "_frombuffer")) {
        // the bytes a pickle holds (a live array being saved hands the pickler a PickleBuffer)
        PyObject* data = n == 4 ? item(args, 0).ptr() : nullptr;
        bool ok = data && (PyBytes_CheckExact(data) || PyByteArray_CheckExact(data) || PyPickleBuffer_Check(data)) &&
                  is_instance(item(args, 1), np.attr("dtype")) && is_exact_tuple(item(args, 2));
        if (ok && truthy(item(args, 1).attr("hasobject"))) refuse_loading("an array of objects read from raw bytes");
        if (!ok) refuse_call(func, "an array is read from bytes with a dtype and a shape");
        return;
    }
    refuse_loading("a call of " + named(func) + ": arrays are restored only by numpy's reconstructor");
}

void scalar_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    std::size_t n = nb::len(args);
    bool ok = (!kwargs.ptr() || nb::len(kwargs) == 0) && (n == 1 || n == 2) &&
              is_instance(item(args, 0), numpy().attr("dtype"));
    if (ok && n == 2 && !truthy(item(args, 0).attr("hasobject"))) ok = PyBytes_CheckExact(item(args, 1).ptr());
    if (!ok) refuse_call(func, "a numpy scalar is made from a dtype and its bytes");
}

void dtype_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    std::size_t n = nb::len(args);
    bool ok = (!kwargs.ptr() || nb::len(kwargs) == 0) && n >= 1 && n <= 3 && plain_scalar(item(args, 0), 64) &&
              is_exact_str(item(args, 0));
    for (std::size_t i = 1; ok && i < n; ++i) ok = PyBool_Check(item(args, i).ptr()) || int_in(item(args, i), 0, 1);
    if (!ok) refuse_call(func, "a dtype is made from its type code");
}

bool all_exact_ints(nb::handle values) {
    for (nb::handle v : values)
        if (!PyLong_CheckExact(v.ptr())) return false;
    return true;
}

/// A dtype as a refusal names it: its type string (a structured dtype's repr can be long).
std::string dtype_text(nb::handle dtype) {
    return "numpy dtype " + bounded_repr(nb::getattr(dtype, "str", nb::str("?")));
}

/// Admits a dtype state (BUILD) only in the form numpy writes it, with the sizes and flags numpy
/// gives the same descriptor rebuilt: numpy takes the state as it comes (flags that say "no
/// objects" make it read object pointers from the file's bytes; some malformed states crash it).
void check_dtype_state(nb::handle inst, nb::handle state) {
    nb::module_ np = numpy();
    auto refuse = [&](const std::string& why) {
        refuse_loading(dtype_text(inst) + " with the state " + bounded_repr(state) + ": " + why);
    };
    std::size_t n = is_exact_tuple(state) ? nb::len(state) : 0;
    if (n != 8 && n != 9) refuse("not a dtype state numpy writes");
    nb::object version = item(state, 0), endian = item(state, 1), sub = item(state, 2), names = item(state, 3),
               fields = item(state, 4), elsize = item(state, 5), alignment = item(state, 6), flags = item(state, 7);
    if (!PyLong_CheckExact(version.ptr()) || !eq(version, nb::int_(n == 8 ? 3 : 4)))
        refuse("not a dtype state numpy writes");
    if (!is_exact_str(endian) || nb::cast<std::string>(endian).size() != 1 ||
        std::string("<>|=").find(nb::cast<std::string>(endian)) == std::string::npos)
        refuse("its byte order is not one of < > | =");
    if (!all_exact_ints(nb::make_tuple(elsize, alignment, flags))) refuse("its sizes and flags are not integers");
    std::string kind = nb::cast<std::string>(inst.attr("kind"));
    bool datetime = kind == "M" || kind == "m";
    if (datetime) {
        nb::object meta = n == 9 ? item(state, 8) : nb::none();
        bool ok = is_exact_tuple(meta) && nb::len(meta) == 2 && (item(meta, 0).is_none() || is_exact_dict(item(meta, 0)));
        if (ok) {
            nb::object unit = item(meta, 1);
            ok = is_exact_tuple(unit) && nb::len(unit) == 4 && is_exact_bytes(item(unit, 0)) &&
                 all_exact_ints(nb::make_tuple(item(unit, 1), item(unit, 2), item(unit, 3)));
        }
        if (!ok) refuse("a time dtype's state carries its unit as numpy writes it");
    } else if (n == 9 && !item(state, 8).is_none() && !is_exact_dict(item(state, 8))) {
        refuse("its metadata is not a dict");
    }
    bool is_void = kind == "V";
    nb::object rebuilt;
    try {
        if (!sub.is_none()) {
            bool ok = is_void && names.is_none() && fields.is_none() && is_exact_tuple(sub) && nb::len(sub) == 2 &&
                      is_instance(item(sub, 0), np.attr("dtype")) && is_exact_tuple(item(sub, 1)) &&
                      all_exact_ints(item(sub, 1));
            if (!ok) refuse("a subarray is a dtype and a shape of a void dtype");
            rebuilt = np.attr("dtype")(sub);
        } else if (!names.is_none() || !fields.is_none()) {
            if (!is_void || !is_exact_tuple(names) || !is_exact_dict(fields))
                refuse("fields are names and a dict of a void dtype");
            nb::list formats, offsets, titles;
            for (nb::handle name : names) {
                nb::object field = is_exact_str(name) ? nb::borrow<nb::dict>(fields).get(name, nb::none()) : nb::none();
                std::size_t k = is_exact_tuple(field) ? nb::len(field) : 0;
                if ((k != 2 && k != 3) || !is_instance(item(field, 0), np.attr("dtype")) ||
                    !PyLong_CheckExact(item(field, 1).ptr()))
                    refuse("a field is a name, a dtype and an offset");
                formats.append(item(field, 0));
                offsets.append(item(field, 1));
                titles.append(k == 3 ? item(field, 2) : nb::none());
            }
            nb::dict layout = dict_of(
                {{"names", names}, {"formats", formats}, {"offsets", offsets}, {"titles", titles}, {"itemsize", elsize}});
            rebuilt = np.attr("dtype")(layout, (nb::cast<long long>(flags) & 0x80) != 0);
            if (!eq(nb::dict(rebuilt.attr("fields")), fields)) refuse("its fields do not rebuild");
        } else {
            rebuilt = nb::borrow(inst);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        refuse("its layout does not rebuild (" + type_name(e.value()) + ")");
    }
    if (!eq(elsize, nb::int_(-1)) && !eq(elsize, rebuilt.attr("itemsize")))
        refuse("its size differs from the size numpy gives its descriptor");
    if (!eq(alignment, nb::int_(-1)) && !eq(alignment, rebuilt.attr("alignment")))
        refuse("its alignment differs from the alignment numpy gives its descriptor");
    if (!eq(flags, rebuilt.attr("flags")))
        refuse("its flags " + bounded_repr(flags) + " differ from the flags " + bounded_repr(rebuilt.attr("flags")) +
               " numpy gives its descriptor");
}

/// The number of elements of `shape` when it is a tuple of exact non-negative ints, else -1.
nb::object element_count(nb::handle shape) {
    if (!is_exact_tuple(shape) || !all_exact_ints(shape)) return nb::none();
    return nb::module_::import_("math").attr("prod")(shape);
}

/// Refuses an array state whose data does not hold its elements: a list of exactly its elements
/// for an array of objects, its bytes otherwise.
void check_array_state(nb::handle state) {
    if (!is_exact_tuple(state) || (nb::len(state) != 4 && nb::len(state) != 5)) return;  // numpy says why
    std::size_t at = nb::len(state) == 5 ? 1 : 0;
    nb::object shape = item(state, at), dtype = item(state, at + 1), data = item(state, at + 3);
    nb::module_ np = numpy();
    nb::object size = element_count(shape);
    if (!is_instance(dtype, np.attr("dtype")) || size.is_none()) return;
    if (truthy(dtype.attr("hasobject"))) {
        if (!dtype.attr("subdtype").is_none() || !is_exact_list(data) || !eq(nb::int_(nb::len(data)), size))
            refuse_loading("a numpy array of " + dtype_text(dtype) + " and shape " + bounded_repr(shape) + " from a " +
                           type_name(data) + ": an array holding objects is restored only from a list of its elements");
    } else if (eq(dtype.attr("itemsize"), nb::int_(0)) && truthy(size)) {
        refuse_loading("a numpy array of " + bounded_repr(size) + " elements of zero size");
    } else {
        // numpy allocates the array before it compares the data's length with its shape
        bool whole = (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) &&
                     eq(nb::int_(nb::len(data)), size * dtype.attr("itemsize"));
        if (!whole)
            refuse_loading("a numpy array of " + dtype_text(dtype) + " and shape " + bounded_repr(shape) + " from a " +
                           type_name(data) + " of another size: an array is restored from its bytes");
    }
}

void masked_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    nb::module_ np = numpy();
    bool ok = is_function(func, row, "_mareconstruct") && (!kwargs.ptr() || nb::len(kwargs) == 0) &&
              nb::len(args) == 4 && item(args, 0).is(imported_global("numpy.ma", "MaskedArray")) &&
              item(args, 1).is(np.attr("ndarray")) && eq(item(args, 2), nb::make_tuple(0)) &&
              (eq(item(args, 3), nb::str("b")) || eq(item(args, 3), nb::bytes("b", 1)));
    if (!ok) refuse_call(func, "a masked array is reconstructed empty and filled from the file's data");
}

/// A masked array's state: (version, shape, dtype, fortran, data, mask bytes, fill value).
void check_masked_state(nb::handle inst, nb::handle state) {
    if (!is_exact_tuple(state) || nb::len(state) != 7) refuse_state(inst, "not the state numpy writes");
    check_array_state(nb::tuple(state[nb::slice(nb::int_(0), nb::int_(5), nb::none())]));
    nb::object shape = item(state, 1), dtype = item(state, 2), mask = item(state, 5), fill = item(state, 6);
    nb::object size = element_count(shape);
    if (size.is_none() || !is_instance(dtype, numpy().attr("dtype"))) refuse_state(inst, "its shape or dtype is not numpy's");
    nb::object mask_size = nb::module_::import_("numpy.ma").attr("make_mask_descr")(dtype).attr("itemsize");
    if (!PyBytes_Check(mask.ptr()) || !eq(nb::int_(nb::len(mask)), size * mask_size))
        refuse_state(inst, "its mask is not the bytes of one flag per element");
    bool plain_fill = plain_scalar(fill, 1 << 16) || is_instance(fill, numpy().attr("generic")) ||
                      (is_ndarray(fill) && ndim_of(fill) == 0);
    if (!plain_fill) refuse_state(inst, "its fill value is not a scalar");
}

// ---- numpy random generators -------------------------------------------------------------------

/// A 1-D integer array of exactly `n` elements.
bool words(nb::handle v, long long n) {
    return is_ndarray(v) && ndim_of(v) == 1 && size_of(v) == n && std::string("iu").find(kind_of(v)) != std::string::npos;
}

bool below_power_of_two(nb::handle v, int bits) {
    return PyLong_CheckExact(v.ptr()) && !lt(v, nb::int_(0)) && lt(v, nb::int_(1) << nb::int_(bits));
}

/// The state numpy's setter of bit generator `bitgen` takes on trust, checked: positions inside
/// their key or buffer (a position outside makes the next draw read past it), flags 0 or 1.
void check_bit_generator_state(nb::handle bitgen, nb::handle d) {
    std::string name = type_name(bitgen);
    name = name.substr(name.rfind('.') + 1);
    auto refuse = [&](const std::string& why) { refuse_state(bitgen, why); };
    if (!is_exact_dict(d)) refuse("a bit generator's state is a dict");
    nb::dict s = nb::borrow<nb::dict>(d);
    if (!one_of(s.get("bit_generator", nb::none()), {name.c_str()}))
        refuse("its state names another bit generator");
    nb::object st = s.get("state", nb::none());
    if (!is_exact_dict(st)) refuse("its state holds no dict of words");
    nb::dict w = nb::borrow<nb::dict>(st);
    auto flags_ok = [&] {
        return int_in(s.get("has_uint32", nb::int_(0)), 0, 1) && below_power_of_two(s.get("uinteger", nb::int_(0)), 32);
    };
    if (name == "MT19937") {
        if (!words(w.get("key", nb::none()), 624)) refuse("an MT19937 key is 624 words");
        if (!int_in(w.get("pos", nb::none()), 0, 624)) refuse("an MT19937 position lies in 0..624");
    } else if (name == "PCG64" || name == "PCG64DXSM") {
        if (!below_power_of_two(w.get("state", nb::none()), 128) || !below_power_of_two(w.get("inc", nb::none()), 128) ||
            !flags_ok())
            refuse("a PCG64 state is two 128-bit integers and a 32-bit buffer");
    } else if (name == "Philox") {
        if (!words(w.get("counter", nb::none()), 4) || !words(w.get("key", nb::none()), 2) ||
            !words(s.get("buffer", nb::none()), 4) || !flags_ok())
            refuse("a Philox state is a 4-word counter, a 2-word key and a 4-word buffer");
        if (!int_in(s.get("buffer_pos", nb::none()), 0, 4)) refuse("a Philox buffer position lies in 0..4");
    } else if (name == "SFC64") {
        if (!words(w.get("state", nb::none()), 4) || !flags_ok()) refuse("an SFC64 state is 4 words");
    } else {
        refuse("not one of numpy's bit generators");
    }
}

/// A SeedSequence state: (entropy, children spawned, pool, pool size, spawn key), the pool as
/// long as its size (generate_state walks pool_size words of it).
void check_seed_state(nb::handle state) {
    bool ok = is_exact_tuple(state) && nb::len(state) == 5;
    if (ok) {
        nb::object pool = item(state, 2), pool_size = item(state, 3);
        ok = is_ndarray(pool) && ndim_of(pool) == 1 && kind_of(pool) == 'u' && PyLong_CheckExact(pool_size.ptr()) &&
             eq(pool_size, nb::int_(size_of(pool))) && int_in(item(state, 1), 0, 1LL << 62) &&
             is_exact_tuple(item(state, 4)) && all_exact_ints(item(state, 4));
    }
    if (!ok) refuse_loading("a SeedSequence whose pool size differs from the length of its pool");
}

void generator_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::string name = row.name;
    std::size_t n = nb::len(args);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "random generators take no keyword arguments");
    if (name == "__pyx_unpickle_SeedSequence") {
        bool ok = n == 3 && item(args, 0).is(imported_global("numpy.random.bit_generator", "SeedSequence"));
        if (!ok) refuse_call(func, "it restores a SeedSequence");
        if (!item(args, 2).is_none()) check_seed_state(item(args, 2));
        return;
    }
    bool state_ctor = name == "__randomstate_ctor" || name == "__generator_ctor";
    if (state_ctor || name == "__bit_generator_ctor") {
        // these call their second argument (or the class they are given) with the first
        nb::object bit_generator = imported_global("numpy.random.bit_generator", "BitGenerator");
        nb::object first = n > 0 ? item(args, 0) : nb::str("MT19937");
        bool known = one_of(first, {"MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64"}) ||
                     (is_type(bit_generator) && is_type(first) && is_subclass(first, bit_generator) && row_of(first)) ||
                     (state_ctor && is_type(bit_generator) && is_instance(first, bit_generator));
        bool own_ctor = n < 2 || (state_ctor && item(args, 1).is(imported_global("numpy.random._pickle",
                                                                                 "__bit_generator_ctor")));
        if (!known || !own_ctor || n > 2)
            refuse_loading(named(func) + " with other arguments: a random generator is restored from a bit generator's name");
        return;
    }
    if (n) refuse_loading("a call of " + named(func) + ": random generators are restored only by numpy's reconstructors");
}

void generator_state(const AdmittedGlobal& row, nb::handle inst, nb::handle state) {
    std::string name = row.name;
    if (name == "SeedSequence") return check_seed_state(state);
    if (name == "RandomState") {
        nb::object d = nb::borrow(state);
        if (is_exact_tuple(state) && nb::len(state) == 5 && one_of(item(state, 0), {"MT19937"})) {
            d = dict_of({{"bit_generator", item(state, 0)},
                         {"state", dict_of({{"key", item(state, 1)}, {"pos", item(state, 2)}})},
                         {"has_gauss", item(state, 3)},
                         {"gauss", item(state, 4)}});
        }
        if (!is_exact_dict(d)) refuse_state(inst, "a RandomState's state is a dict");
        nb::dict s = nb::borrow<nb::dict>(d);
        if (!int_in(s.get("has_gauss", nb::int_(0)), 0, 1) || !PyFloat_CheckExact(s.get("gauss", nb::float_(0.0)).ptr()))
            refuse_state(inst, "its Gaussian cache is a flag and a float");
        return check_bit_generator_state(inst.attr("_bit_generator"), d);
    }
    if (name == "Generator") return check_bit_generator_state(inst.attr("bit_generator"), state);
    // a bit generator: (state, seed sequence), or the state alone as numpy 1 wrote it
    nb::object d = nb::borrow(state);
    if (is_exact_tuple(state)) {
        nb::object seed = nb::len(state) == 2 ? item(state, 1) : nb::none();
        if (nb::len(state) != 2 || !(seed.is_none() || instance_of(seed, "numpy.random.bit_generator", "SeedSequence")))
            refuse_state(inst, "a bit generator's state is its words and a SeedSequence");
        d = item(state, 0);
    }
    check_bit_generator_state(inst, d);
}

// ---- scikit-learn, scipy and this package ---------------------------------------------------

void compiled_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs) {
    std::string name = row.name;
    std::size_t n = nb::len(args);
    if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "compiled helpers take no keyword arguments");
    if (name == "Tree") {
        // Tree(n_features, n_classes, n_outputs) allocates n_outputs entries
        nb::module_ np = numpy();
        bool sized = n == 3 && is_instance(item(args, 1), np.attr("ndarray")) &&
                     eq(item(args, 1).attr("ndim"), nb::int_(1)) && is_int(item(args, 2)) &&
                     eq(item(args, 2), nb::int_(nb::len(item(args, 1))));
        if (!sized) refuse_loading("a tree whose number of outputs differs from the length of its class counts");
        return;
    }
    if (name == "newObj") {
        nb::object cls = n == 1 ? item(args, 0) : nb::none();
        const AdmittedGlobal* made = is_type(cls) ? row_of(cls) : nullptr;
        if (!made || made->rule != Rule::kCompiled) refuse_call(func, "it makes only an admitted compiled class");
        return;
    }
    if (name.rfind("__pyx_unpickle_", 0) == 0) {
        const AdmittedGlobal* made = n == 3 && is_type(item(args, 0)) ? row_of(item(args, 0)) : nullptr;
        if (!made || made->rule != Rule::kCompiled || !PyLong_CheckExact(item(args, 1).ptr()))
            refuse_call(func, "it restores only an admitted compiled class");
        nb::object state = item(args, 2);
        bool numbers = state.is_none() || is_exact_tuple(state);
        if (numbers && !state.is_none())
            for (nb::handle v : state) numbers = numbers && (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()));
        if (!numbers) refuse_call(func, "a compiled loss's state is numbers");
        return;
    }
    for (nb::handle v : args)
        if (!(PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()) || PyBool_Check(v.ptr())))
            refuse_call(func, "a compiled helper is made from numbers (its arrays come with its state)");
}

void spline_state(nb::handle inst, nb::handle state) {
    if (!attribute_dict(state, {"_t", "_c", "t", "c", "k", "extrapolate", "axis", "_asarray"}))
        refuse_state(inst, "a B-spline's state is its knots, coefficients, degree, extrapolation and axis");
    nb::dict s = nb::borrow<nb::dict>(state);
    nb::object t = s.get("_t", s.get("t", nb::none())), c = s.get("_c", s.get("c", nb::none()));
    nb::object k = s.get("k", nb::none()), extrapolate = s.get("extrapolate", nb::bool_(true)),
               axis = s.get("axis", nb::int_(0));
    if (s.contains("_asarray")) {
        const AdmittedGlobal* row = row_of(s.get("_asarray", nb::none()));
        if (!row || row->rule != Rule::kValue || std::string(row->name) != "asarray")
            refuse_state(inst, "its array conversion is not numpy's");
    }
    bool plain = is_ndarray(t) && is_ndarray(c) && int_in(k, 0, 1 << 16) && int_in(axis, -64, 64) &&
                 (PyBool_Check(extrapolate.ptr()) || one_of(extrapolate, {"periodic"}));
    if (!plain) refuse_state(inst, "its knots and coefficients are arrays, its degree and axis integers");
    try {
        inst.type()(t, c, k, extrapolate, axis);  // the class's own checks of a consistent spline
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        refuse_state(inst, "its knots, coefficients and degree do not make a B-spline (" + type_name(e.value()) + ")");
    }
}

/// An object's attribute state: a dict of names, or (dict or None, slot dict) for a class with slots.
bool attributes(nb::handle state) {
    if (attribute_dict(state)) return true;
    return is_exact_tuple(state) && nb::len(state) == 2 && (item(state, 0).is_none() || attribute_dict(item(state, 0))) &&
           attribute_dict(item(state, 1));
}

}  // namespace

// ---- dispatch on the rows --------------------------------------------------------------------------

void check_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    if (!is_exact_tuple(args)) refuse_loading("a call of " + named(func) + " whose arguments are not a tuple");
    if (kwargs.ptr() && !is_exact_dict(kwargs))
        refuse_loading("a call of " + named(func) + " whose keyword arguments are not a dict");
    const AdmittedGlobal* found = row_of(func);
    if (!found) refuse_call(func, "no reviewed rule admits calling it");
    const AdmittedGlobal& row = *found;
    switch (row.rule) {
        case Rule::kValue: return value_call(func, args, kwargs);
        case Rule::kContainer: return container_call(func, args, kwargs);
        case Rule::kBytes: return bytes_call(func, args, kwargs);
        case Rule::kRange: return range_call(row, func, args, kwargs);
        case Rule::kNumber: return number_call(row, func, args, kwargs);
        case Rule::kDateTime: return datetime_call(func, args, kwargs);
        case Rule::kReconstructor:
            if (kwargs.ptr() && nb::len(kwargs)) refuse_call(func, "it takes no keyword arguments");
            return reconstructor_call(func, args);
        case Rule::kLatin1: return latin1_call(args);
        case Rule::kArray: return array_call(row, func, args, kwargs);
        case Rule::kScalar: return scalar_call(func, args, kwargs);
        case Rule::kDtype: return dtype_call(func, args, kwargs);
        case Rule::kMaskedArray: return masked_call(row, func, args, kwargs);
        case Rule::kGenerator: return generator_call(row, func, args, kwargs);
        case Rule::kEstimator: return no_arguments(func, args, kwargs, "an estimator is made empty and restored from its attributes");
        case Rule::kHelper:
        case Rule::kSparse:
        case Rule::kSpline: return no_arguments(func, args, kwargs, "it is made empty and restored from its attributes");
        case Rule::kPackage: return no_arguments(func, args, kwargs, "it is made empty and restored from its state");
        case Rule::kCompiled: return compiled_call(row, func, args, kwargs);
        case Rule::kTimeZone: return check_zone_call(row, func, args, kwargs);
        default: return check_pandas_call(row, func, args, kwargs);
    }
}

void check_build_state(nb::handle inst, nb::handle state) {
    const AdmittedGlobal* found = row_of_instance(inst);
    if (!found) refuse_state(inst, "no reviewed rule restores it");
    const AdmittedGlobal& row = *found;
    switch (row.rule) {
        case Rule::kArray:
            if (is_ndarray(inst)) return check_array_state(state);
            break;
        case Rule::kDtype:
            if (is_instance(inst, numpy().attr("dtype"))) return check_dtype_state(inst, state);
            break;
        case Rule::kMaskedArray: return check_masked_state(inst, state);
        case Rule::kGenerator: return generator_state(row, inst, state);
        case Rule::kNumber:
            if (std::string(row.name) == "UUID" && attribute_dict(state, {"int", "is_safe"}) &&
                below_power_of_two(nb::borrow<nb::dict>(state).get("int", nb::none()), 128))
                return;
            break;
        case Rule::kContainer:
            // subclasses of the built-in containers keep their attributes in a dict
            if (Py_TYPE(inst.ptr())->tp_dictoffset && (state.is_none() || attributes(state))) return;
            break;
        case Rule::kEstimator:
            if (attribute_dict(state)) return;
            break;
        case Rule::kHelper:
        case Rule::kSparse:
            if (attributes(state)) return;
            break;
        case Rule::kSpline: return spline_state(inst, state);
        case Rule::kCompiled: {
            // Cython's own pickles of compiled losses carry numbers; trees, neighbour trees, metrics
            // and predictors validate their arrays and are checked again after load
            std::string module = row.module;
            if (module != "_loss" && module != "sklearn.linear_model._sgd_fast") return;
            bool numbers = state.is_none() || is_exact_tuple(state);
            if (numbers && !state.is_none())
                for (nb::handle v : state) numbers = numbers && (PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr()));
            if (numbers) return;
            break;
        }
        case Rule::kPackage: return;  // restored by the class's reviewed method
        case Rule::kFrame:
        case Rule::kManager:
        case Rule::kIndex:
        case Rule::kPandasArray:
        case Rule::kPandasDtype:
        case Rule::kPandasScalar:
        case Rule::kOffset: return check_pandas_state(row, inst, state);
        case Rule::kValue:
        case Rule::kBytes:
        case Rule::kRange:
        case Rule::kDateTime:
        case Rule::kReconstructor:
        case Rule::kLatin1:
        case Rule::kScalar:
        case Rule::kTimeZone: break;
    }
    refuse_state(inst, "a " + std::string(rule_name(row.rule)) + " of " + row.module + "." + row.name +
                           " is restored without this state");
}

// ---- state that opens paths -------------------------------------------------------------------

std::string reset_path_state(nb::handle obj) {
    const AdmittedGlobal* row = row_of_instance(obj);
    if (!row || row->rule != Rule::kEstimator || !Py_TYPE(obj.ptr())->tp_dictoffset) return "";
    nb::dict state = instance_dict(obj);
    std::string said;
    if (!state.get("memory", nb::none()).is_none()) {
        state["memory"] = nb::none();
        said = "The memory (cache folder) of a restored " + type_name(obj) +
               " was reset to None: state naming files is restored only with trusted=True";
    }
    // a text vectorizer given file names (or files) opens and reads them at fit and transform
    nb::object input = state.get("input", nb::none());
    if (one_of(input, {"filename", "file"}) &&
        derives_from(obj.type(), "sklearn.feature_extraction.text", "_VectorizerMixin")) {
        std::string was = nb::cast<std::string>(input);
        state["input"] = nb::str("content");
        said += (said.empty() ? "" : "; ") + std::string("The input ('") + was + "') of a restored " + type_name(obj) +
                " was reset to 'content': state naming files is restored only with trusted=True";
    }
    return said;
}

}  // namespace velora
