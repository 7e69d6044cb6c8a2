#include "support/unpickle_rules.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace velora {

[[noreturn]] void refuse_loading(const std::string& what) {
    raise(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(("Refusing to load " + what).c_str()));
}

/// `module.name` when that module is already imported (never imports it), else None.
nb::object imported_global(const char* module, const char* name) {
    nb::object mod = nb::module_::import_("sys").attr("modules").attr("get")(module);
    return mod.is_none() ? nb::none() : nb::getattr(mod, name, nb::none());
}

bool derives_from(nb::handle cls, const char* module, const char* name) {
    nb::object base = imported_global(module, name);
    return is_type(base) && is_subclass(cls, base);
}

namespace {

/// Whether `func` is the function `name` of one of the modules `modules` (by its own names).
bool is_function(nb::handle func, std::initializer_list<const char*> modules, const char* name) {
    nb::object own = nb::getattr(func, "__name__", nb::none()), where = nb::getattr(func, "__module__", nb::none());
    if (!is_exact_str(own) || !is_exact_str(where) || nb::cast<std::string>(own) != name) return false;
    std::string m = nb::cast<std::string>(where);
    for (const char* candidate : modules)
        if (m == candidate) return true;
    return false;
}

std::string named(nb::handle obj) {
    nb::object where = nb::getattr(obj, "__module__", nb::none()), own = nb::getattr(obj, "__qualname__", nb::none());
    if (is_exact_str(where) && is_exact_str(own)) return nb::cast<std::string>(where) + "." + nb::cast<std::string>(own);
    return type_name(obj);
}

/// A value the file spells out item by item (its size is bounded by the file), or a scalar.
bool spelled_out(nb::handle v) {
    PyObject* p = v.ptr();
    return v.is_none() || PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyDict_CheckExact(p) ||
           PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyByteArray_CheckExact(p) || PySet_CheckExact(p) ||
           PyFrozenSet_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyBool_Check(p) ||
           PyType_Check(p);
}

bool is_container_type(nb::handle cls) {
    for (PyTypeObject* t : {&PyList_Type, &PyTuple_Type, &PySet_Type, &PyFrozenSet_Type, &PyDict_Type})
        if (PyType_IsSubtype((PyTypeObject*)cls.ptr(), t)) return true;
    return derives_from(cls, "collections", "deque");
}

}  // namespace

/// Refuses a call the file asks for that would take a size or a lazy iterable from the file.
void check_call(nb::handle func, nb::handle args, nb::handle kwargs) {
    if (!is_exact_tuple(args)) refuse_loading("a call of " + named(func) + " whose arguments are not a tuple");
    if (kwargs.ptr() && !is_exact_dict(kwargs))
        refuse_loading("a call of " + named(func) + " whose keyword arguments are not a dict");
    nb::list values;
    for (nb::handle a : args) values.append(a);
    if (kwargs.ptr())
        for (auto [k, v] : nb::borrow<nb::dict>(kwargs)) values.append(v);
    std::size_t n = nb::len(values);
    if (is_type(func)) {
        PyTypeObject* cls = (PyTypeObject*)func.ptr();
        if (PyType_IsSubtype(cls, &PyBytes_Type) || PyType_IsSubtype(cls, &PyByteArray_Type)) {
            for (nb::handle v : values)
                if (!(PyUnicode_CheckExact(v.ptr()) || PyBytes_CheckExact(v.ptr()) || PyByteArray_CheckExact(v.ptr())))
                    refuse_loading(named(func) + " of a " + type_name(v) + ": bytes are restored only from bytes or text");
            return;
        }
        if (is_container_type(func)) {
            for (nb::handle v : values)
                if (!spelled_out(v))
                    refuse_loading(named(func) + " of a " + type_name(v) +
                                   ": containers are restored only from the items the file spells out");
            return;
        }
        nb::module_ np = numpy();
        if (is_subclass(func, np.attr("ndarray")))
            refuse_loading("a call of " + named(func) + ": arrays are restored only by numpy's reconstructor");
        if (n > 0 && is_subclass(func, np.attr("generic")))
            refuse_loading("a call of " + named(func) + ": numpy scalars are restored only by numpy's reconstructor");
        std::string module = nb::cast<std::string>(nb::str(nb::getattr(func, "__module__", nb::str(""))));
        if (n > 0 && module.rfind("numpy.random", 0) == 0)
            refuse_loading("a call of " + named(func) + ": random generators are restored only by numpy's reconstructors");
        if (n > 0 && (derives_from(func, "pandas", "Index") || derives_from(func, "pandas", "Series") ||
                      derives_from(func, "pandas", "DataFrame")))
            refuse_loading("a call of " + named(func) + ": frames and indexes are restored only from their state");
        if (derives_from(func, "sklearn.tree._tree", "Tree")) {
            // Tree(n_features, n_classes, n_outputs) allocates n_outputs entries
            bool sized = n == 3 && is_instance(item(args, 1), np.attr("ndarray")) &&
                         eq(item(args, 1).attr("ndim"), nb::int_(1)) && is_int(item(args, 2)) &&
                         eq(item(args, 2), nb::int_(nb::len(item(args, 1))));
            if (!sized) refuse_loading("a tree whose number of outputs differs from the length of its class counts");
        }
        if (derives_from(func, "fractions", "Fraction"))
            for (nb::handle v : values)
                if (!PyLong_Check(v.ptr()) &&
                    !(PyUnicode_Check(v.ptr()) && nb::cast<std::string>(nb::str(v)).find_first_of("eE") == std::string::npos))
                    refuse_loading(named(func) + " of " + repr_string(v) + ": a fraction is restored from integers");
        return;
    }
    if (is_function(func, {"numpy._core.multiarray", "numpy.core.multiarray"}, "_reconstruct")) {
        bool empty = n == 3 && eq(item(args, 1), nb::make_tuple(0)) &&
                     (eq(item(args, 2), nb::bytes("b", 1)) || eq(item(args, 2), nb::str("b")));
        if (!empty)
            refuse_loading("numpy's _reconstruct with arguments " + repr_string(args).substr(0, 200) +
                           ": an array is reconstructed empty and filled from the file's data");
        return;
    }
    if (is_function(func, {"numpy._core.numeric", "numpy.core.numeric"}, "_frombuffer")) {
        if (n >= 2 && truthy(numpy().attr("dtype")(item(args, 1)).attr("hasobject")))
            refuse_loading("an array of objects read from raw bytes");
        return;
    }
    if (is_function(func, {"copyreg", "copy_reg"}, "_reconstructor")) {
        if (n == 3 && !item(args, 1).is((PyObject*)&PyBaseObject_Type))
            check_call(item(args, 1), nb::make_tuple(item(args, 2)), nb::handle());
        return;
    }
    if (is_function(func, {"_codecs"}, "encode")) {
        bool latin1 = n == 2 && is_exact_str(item(args, 0)) &&
                      (eq(item(args, 1), nb::str("latin1")) || eq(item(args, 1), nb::str("latin-1")));
        if (!latin1) refuse_loading("_codecs.encode with arguments other than a text and 'latin1'");
        return;
    }
    if (is_function(func, {"numpy.random.bit_generator"}, "__pyx_unpickle_SeedSequence")) {
        nb::object state = n == 3 ? item(args, 2) : nb::none();
        bool sized = is_exact_tuple(state) && nb::len(state) == 5 && is_int(item(state, 3)) &&
                     nb::hasattr(item(state, 2), "__len__") && eq(item(state, 3), nb::int_(nb::len(item(state, 2))));
        if (!state.is_none() && !sized)
            refuse_loading("a SeedSequence whose pool size differs from the length of its pool");
        return;
    }
    bool state_ctor = is_function(func, {"numpy.random._pickle"}, "__randomstate_ctor") ||
                      is_function(func, {"numpy.random._pickle"}, "__generator_ctor");
    if (state_ctor || is_function(func, {"numpy.random._pickle"}, "__bit_generator_ctor")) {
        // these call their second argument (or the class they are given) with the first
        nb::object bit_generator = imported_global("numpy.random.bit_generator", "BitGenerator");
        nb::object name = n > 0 ? item(args, 0) : nb::str("MT19937");
        bool known = is_exact_str(name) || (is_type(bit_generator) && is_type(name) && is_subclass(name, bit_generator)) ||
                     (state_ctor && is_type(bit_generator) && is_instance(name, bit_generator));
        bool own_ctor = n < 2 || (state_ctor && item(args, 1).is(imported_global("numpy.random._pickle",
                                                                                 "__bit_generator_ctor")));
        if (!known || !own_ctor || n > 2)
            refuse_loading(named(func) + " with other arguments: a random generator is restored from a bit generator's name");
        return;
    }
    if (is_function(func, {"pandas._libs.arrays"}, "__pyx_unpickle_NDArrayBacked") && n == 3 &&
        !item(args, 2).is_none())
        refuse_loading("pandas array state given to its constructor: it is restored by its own __setstate__");
    if (is_function(func, {"pandas.core.indexes.base"}, "_new_Index")) {
        nb::object d = n == 2 ? item(args, 1) : nb::none();
        if (is_dict(d) && nb::borrow<nb::dict>(d).contains("data")) {
            nb::object data = d["data"];
            bool stored = is_instance(data, numpy().attr("ndarray")) ||
                          derives_from(data.type(), "pandas.core.arrays.base", "ExtensionArray");
            if (!stored) refuse_loading("an index made from a " + type_name(data) + ": an index is restored from its stored values");
        }
    }
}

namespace {

bool all_exact_ints(nb::handle values) {
    for (nb::handle v : values)
        if (!PyLong_CheckExact(v.ptr())) return false;
    return true;
}

/// Admits a dtype state (BUILD) only in the form numpy writes it, with the sizes and flags numpy
/// gives the same descriptor rebuilt: numpy takes the state as it comes (flags that say "no
/// objects" make it read object pointers from the file's bytes; some malformed states crash it).
void check_dtype_state(nb::handle inst, nb::handle state) {
    nb::module_ np = numpy();
    auto refuse = [&](const std::string& why) {
        refuse_loading("numpy " + repr_string(inst) + " with the state " + repr_string(state).substr(0, 160) + ": " +
                       why);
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
        refuse(std::string("its layout does not rebuild (") + e.what() + ")");
    }
    if (!eq(elsize, nb::int_(-1)) && !eq(elsize, rebuilt.attr("itemsize")))
        refuse("its size differs from the size numpy gives its descriptor");
    if (!eq(alignment, nb::int_(-1)) && !eq(alignment, rebuilt.attr("alignment")))
        refuse("its alignment differs from the alignment numpy gives its descriptor");
    if (!eq(flags, rebuilt.attr("flags")))
        refuse("its flags " + repr_string(flags) + " differ from the flags " + repr_string(rebuilt.attr("flags")) +
               " numpy gives its descriptor");
}

/// Refuses an array state whose data does not hold its elements: a list of exactly its elements
/// for an array of objects, its bytes otherwise.
void check_array_state(nb::handle state) {
    if (!is_exact_tuple(state) || (nb::len(state) != 4 && nb::len(state) != 5)) return;  // numpy says why
    std::size_t at = nb::len(state) == 5 ? 1 : 0;
    nb::object shape = item(state, at), dtype = item(state, at + 1), data = item(state, at + 3);
    nb::module_ np = numpy();
    if (!is_instance(dtype, np.attr("dtype")) || !is_tuple(shape)) return;
    for (nb::handle d : shape)
        if (!is_int(d)) return;
    nb::object size = nb::module_::import_("math").attr("prod")(shape);
    if (truthy(dtype.attr("hasobject"))) {
        if (!dtype.attr("subdtype").is_none() || !is_exact_list(data) || !eq(nb::int_(nb::len(data)), size))
            refuse_loading("a numpy array of " + repr_string(dtype) + " and shape " + repr_string(shape) + " from a " +
                           type_name(data) + ": an array holding objects is restored only from a list of its elements");
    } else if (eq(dtype.attr("itemsize"), nb::int_(0)) && truthy(size)) {
        refuse_loading("a numpy array of " + repr_string(size) + " elements of zero size");
    } else {
        // numpy allocates the array before it compares the data's length with its shape
        bool whole = (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) &&
                     eq(nb::int_(nb::len(data)), size * dtype.attr("itemsize"));
        if (!whole)
            refuse_loading("a numpy array of " + repr_string(dtype) + " and shape " + repr_string(shape) +
                           " from a " + type_name(data) + " of another size: an array is restored from its bytes");
    }
}

/// Refuses a pandas Categorical state whose codes point outside its categories (pandas takes
/// categories by code without a bounds check).
void check_categorical_state(nb::handle state) {
    nb::object codes = nb::none(), dtype = nb::none(), categories = nb::none();
    if (is_exact_tuple(state) && nb::len(state) >= 2) {
        dtype = item(state, 0);
        codes = item(state, 1);
    } else if (is_exact_dict(state)) {
        nb::dict d = nb::borrow<nb::dict>(state);
        codes = d.get("_ndarray", d.get("_codes", nb::none()));
        dtype = d.get("_dtype", nb::none());
        categories = d.get("_categories", nb::none());
    }
    if (categories.is_none()) categories = nb::getattr(dtype, "categories", nb::none());
    nb::module_ np = numpy();
    bool ok = !categories.is_none() && nb::hasattr(categories, "__len__") && is_instance(codes, np.attr("ndarray")) &&
              std::string("iu").find(nb::cast<std::string>(codes.attr("dtype").attr("kind"))) != std::string::npos;
    if (ok && truthy(codes.attr("size")))
        ok = truthy(np.attr("all")(greater_equal(codes, nb::int_(-1)) & less(codes, nb::int_(nb::len(categories)))));
    if (!ok) refuse_loading("a Categorical whose codes are not integers within its categories");
}

}  // namespace

void check_build_state(nb::handle inst, nb::handle state) {
    nb::module_ np = numpy();
    if (is_instance(inst, np.attr("dtype")))
        check_dtype_state(inst, state);
    else if (is_instance(inst, np.attr("ndarray")))
        check_array_state(state);
    else if (derives_from(inst.type(), "pandas.core.arrays.categorical", "Categorical"))
        check_categorical_state(state);
}

}  // namespace velora
