#include "support/unpickle.h"

#include "support/keep.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

namespace velora {

GlobalFilter allow_globals(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<std::pair<std::string, std::string>> admitted(pairs.begin(), pairs.end());
    return [admitted](const std::string& module, const std::string& name) {
        for (const auto& p : admitted)
            if (p.first == module && p.second == name) return true;
        return false;
    };
}

GlobalFilter either(GlobalFilter a, GlobalFilter b) {
    return [a = std::move(a), b = std::move(b)](const std::string& module, const std::string& name) {
        return a(module, name) || b(module, name);
    };
}

const GlobalFilter& numpy_data_globals() {
    static const GlobalFilter numpy_data = allow_globals({{"numpy", "ndarray"},
                                                          {"numpy", "dtype"},
                                                          {"numpy._core.multiarray", "_reconstruct"},
                                                          {"numpy.core.multiarray", "_reconstruct"},
                                                          {"numpy._core.multiarray", "scalar"},
                                                          {"numpy.core.multiarray", "scalar"},
                                                          {"numpy._core.numeric", "_frombuffer"},
                                                          {"numpy.core.numeric", "_frombuffer"},
                                                          {"_codecs", "encode"}});
    return numpy_data;
}

namespace {

bool plain_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

std::string refusal_text(std::string refusal, const std::string& what) {
    auto at = refusal.find("%s");
    return at == std::string::npos ? refusal + " " + what : refusal.replace(at, 2, what);
}

// ---- what a restricted unpickler restores ------------------------------------------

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

// ---- tuples the file nests or shares -----------------------------------------------

// Hashing or comparing a tuple walks it as a tree: a tuple nested a few thousand deep overflows
// the interpreter's stack, one whose parts are shared (t1 = (t0, t0), t2 = (t1, t1), ...) takes
// 2**depth steps. Each tuple (and frozenset) the stream makes is measured once, when made.
constexpr long long kMaxTupleDepth = 1000;
constexpr long long kMaxTupleSpan = 10'000'000;

/// (depth, span) of a tuple or frozenset: span counts the tuples and frozensets reached when it
/// is walked as a tree. Known ones come from `spans` (id -> (object, depth, span)).
std::pair<long long, long long> measure(nb::handle obj, nb::dict spans, int guard) {
    nb::object key = nb::int_(reinterpret_cast<std::uintptr_t>(obj.ptr()));
    if (spans.contains(key)) {
        nb::object known = spans[key];
        return {nb::cast<long long>(item(known, 1)), nb::cast<long long>(item(known, 2))};
    }
    if (guard > 64) refuse_loading("tuples nested deeper than the stream made them");
    long long depth = 1, span = 1;
    for (nb::handle child : obj) {
        if (!PyTuple_CheckExact(child.ptr()) && !PyFrozenSet_CheckExact(child.ptr())) continue;
        auto [d, w] = measure(child, spans, guard + 1);
        depth = std::max(depth, d + 1);
        span = std::min(span + w, kMaxTupleSpan + 1);
    }
    if (depth > kMaxTupleDepth)
        refuse_loading("a tuple nested " + std::to_string(depth) + " deep: hashing it would overflow the stack");
    if (span > kMaxTupleSpan)
        refuse_loading("a tuple spanning more than " + std::to_string(kMaxTupleSpan) +
                       " tuples through shared parts: hashing or comparing it would not end");
    spans[key] = nb::make_tuple(obj, depth, span);
    return {depth, span};
}

/// Measures what is on top of the stack when it is a tuple or a frozenset.
void measure_top(nb::handle self) {
    nb::object stack = self.attr("stack");
    if (!is_exact_list(stack) || nb::len(stack) == 0) return;
    nb::object top = item(stack, -1);
    if (!PyTuple_CheckExact(top.ptr()) && !PyFrozenSet_CheckExact(top.ptr())) return;
    nb::object spans = nb::getattr(self, "_spans", nb::none());
    if (spans.is_none()) {
        spans = nb::dict();
        nb::setattr(self, "_spans", spans);
    }
    measure(top, nb::borrow<nb::dict>(spans), 0);
}

/// The opcode `name` of pickle's Python unpickler, then the measure of what it made.
template <const char* Name> void measured(nb::handle self) {
    nb::module_::import_("pickle").attr("_Unpickler").attr(Name)(self);
    measure_top(self);
}
constexpr char kLoadTuple[] = "load_tuple", kLoadTuple1[] = "load_tuple1", kLoadTuple2[] = "load_tuple2",
               kLoadTuple3[] = "load_tuple3", kLoadFrozenset[] = "load_frozenset";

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

nb::object python_unpickler() {
    return nb::module_::import_("pickle").attr("_Unpickler");
}

nb::list stack_of(nb::handle self) {
    nb::object stack = self.attr("stack");
    if (!is_exact_list(stack)) refuse_loading("a pickle whose stack is broken");
    return nb::borrow<nb::list>(stack);
}

void checked_build(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) < 2) return python_unpickler().attr("load_build")(self), void();
    nb::object state = item(stack, -1), inst = item(stack, -2);
    nb::module_ np = numpy();
    if (is_instance(inst, np.attr("dtype")))
        check_dtype_state(inst, state);
    else if (is_instance(inst, np.attr("ndarray")))
        check_array_state(state);
    else if (derives_from(inst.type(), "pandas.core.arrays.categorical", "Categorical"))
        check_categorical_state(state);
    python_unpickler().attr("load_build")(self);
    nb::object restored = nb::getattr(self, "_restored", nb::none());
    if (!restored.is_none()) restored(inst);
}

void checked_reduce(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) >= 2) check_call(item(stack, -2), item(stack, -1), nb::handle());
    python_unpickler().attr("load_reduce")(self);
    measure_top(self);
}

void checked_newobj(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) >= 2) check_call(item(stack, -2), item(stack, -1), nb::handle());
    python_unpickler().attr("load_newobj")(self);
    measure_top(self);
}

void checked_newobj_ex(nb::handle self) {
    nb::list stack = stack_of(self);
    if (nb::len(stack) >= 3) check_call(item(stack, -3), item(stack, -2), item(stack, -1));
    python_unpickler().attr("load_newobj_ex")(self);
    measure_top(self);
}

void checked_instantiate(nb::handle self, nb::handle klass, nb::handle args) {
    check_call(klass, nb::tuple(nb::borrow(args)), nb::handle());
    python_unpickler().attr("_instantiate")(self, klass, args);
    measure_top(self);
}

[[noreturn]] void no_persistent_ids(nb::handle, nb::handle) {
    refuse_loading("a persistent id");
}

/// load(): the pickle's object; a stream the opcodes cannot read (an unknown opcode, a memo
/// index never put, a stack emptied too soon) is an UnpicklingError as in pickle's C unpickler.
nb::object checked_load(nb::handle self) {
    try {
        return python_unpickler().attr("load")(self);
    } catch (nb::python_error& e) {
        nb::object struct_error = nb::module_::import_("struct").attr("error");
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_IndexError) && !e.matches(struct_error)) throw;
        std::string text = "Refusing to load a malformed pickle (" + nb::cast<std::string>(nb::type_name(e.type())) +
                           ": " + nb::cast<std::string>(nb::str(e.value())) + ")";
        raise_from(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(text.c_str()), e);
    }
}

// ---- reading the stream ---------------------------------------------------------------

/// Bytes read at most at once: a length the stream announces (BINBYTES8, FRAME, ...) is read
/// piece by piece, so what is allocated is what the file holds, not what it claims.
constexpr long long kReadPiece = 1 << 20;

nb::object reader_read(nb::handle self, long long n) {
    nb::object file = self.attr("_file");
    if (n < 0 || n <= kReadPiece) return file.attr("read")(n);
    nb::list pieces;
    while (n > 0) {
        nb::object piece = file.attr("read")(std::min(n, kReadPiece));
        long long got = static_cast<long long>(nb::len(piece));
        if (got == 0) break;
        pieces.append(piece);
        n -= got;
    }
    return nb::bytes("", 0).attr("join")(pieces);
}

nb::object reader_readline(nb::handle self) {
    return self.attr("_file").attr("readline")();
}

/// The file an unpickler reads, read in bounded pieces.
nb::object bounded_reader(nb::handle file) {
    static nb::handle reader_type;
    if (!reader_type) {
        nb::dict ns;
        ns["read"] = nb::cpp_function(reader_read, nb::is_method());
        ns["readline"] = nb::cpp_function(reader_readline, nb::is_method());
        ns["__slots__"] = nb::make_tuple("_file");
        reader_type = keep(nb::module_::import_("builtins").attr("type")("BoundedReader", nb::make_tuple(), ns));
    }
    nb::object reader = reader_type();
    nb::setattr(reader, "_file", file);
    return reader;
}

void bounded_init(nb::handle self, nb::handle file) {
    python_unpickler().attr("__init__")(self, bounded_reader(file));
}

/// BYTEARRAY8: the bytes read first (bounded by the file), then copied into the bytearray
/// (pickle's own loader allocates the announced length before reading).
void bounded_bytearray8(nb::handle self) {
    nb::object size = nb::module_::import_("struct").attr("unpack")("<Q", self.attr("read")(8));
    nb::object data = self.attr("read")(item(size, 0));
    if (!eq(nb::int_(nb::len(data)), item(size, 0))) refuse_loading("a pickle whose data is truncated");
    self.attr("append")(nb::module_::import_("builtins").attr("bytearray")(data));
}

/// find_class of the base itself: a subclass says what it admits.
[[noreturn]] void no_globals(nb::handle, nb::handle module, nb::handle name) {
    refuse_loading("'" + nb::cast<std::string>(nb::str(module)) + "." + nb::cast<std::string>(nb::str(name)) +
                   "': no global is admitted");
}

/// An Unpickler subclass for `file` whose find_class consults `allowed`.
nb::object unpickler(nb::handle file, const GlobalFilter& allowed, const std::string& refusal) {
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::object error = pickle.attr("UnpicklingError");
    auto find_class = [allowed, refusal, error](nb::str module_obj, nb::str name_obj) -> nb::object {
        std::string module = nb::cast<std::string>(module_obj), name = nb::cast<std::string>(name_obj);
        bool dotted_module_ok = !module.empty() && module.front() != '.' && module.back() != '.';
        if (!dotted_module_ok || !plain_identifier(name) || !allowed(module, name))
            raise(error, nb::str(refusal_text(refusal, module + "." + name).c_str()));
        return nb::module_::import_("importlib").attr("import_module")(module_obj).attr(name_obj);
    };
    auto persistent_load = [refusal, error](nb::handle) -> nb::object {
        raise(error, nb::str(refusal_text(refusal, "a persistent id").c_str()));
    };
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    nb::dict ns;
    ns["find_class"] = staticmethod(nb::cpp_function(find_class));
    ns["persistent_load"] = staticmethod(nb::cpp_function(persistent_load));
    nb::object cls = nb::module_::import_("builtins")
                         .attr("type")("RestrictedUnpickler", nb::make_tuple(restricted_unpickler_base()), ns);
    return cls(file);
}

}  // namespace

nb::handle restricted_unpickler_base() {
    static nb::handle base;
    if (base) return base;
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::dict dispatch = nb::borrow<nb::dict>(python_unpickler().attr("dispatch").attr("copy")());
    auto opcode = [&](const char* name) { return item(pickle.attr(name), 0); };
    dispatch[opcode("BUILD")] = nb::cpp_function(checked_build);
    dispatch[opcode("REDUCE")] = nb::cpp_function(checked_reduce);
    dispatch[opcode("NEWOBJ")] = nb::cpp_function(checked_newobj);
    dispatch[opcode("NEWOBJ_EX")] = nb::cpp_function(checked_newobj_ex);
    dispatch[opcode("BYTEARRAY8")] = nb::cpp_function(bounded_bytearray8);
    dispatch[opcode("TUPLE")] = nb::cpp_function(measured<kLoadTuple>);
    dispatch[opcode("TUPLE1")] = nb::cpp_function(measured<kLoadTuple1>);
    dispatch[opcode("TUPLE2")] = nb::cpp_function(measured<kLoadTuple2>);
    dispatch[opcode("TUPLE3")] = nb::cpp_function(measured<kLoadTuple3>);
    dispatch[opcode("FROZENSET")] = nb::cpp_function(measured<kLoadFrozenset>);
    nb::dict ns;
    ns["dispatch"] = dispatch;
    ns["__module__"] = "velora_ts_libs";
    ns["__doc__"] = "Unpickler that restores only what the file's own bytes bound (see restricted_unpickler_base).";
    ns["_instantiate"] = nb::cpp_function(checked_instantiate, nb::is_method());
    ns["persistent_load"] = nb::cpp_function(no_persistent_ids, nb::is_method());
    ns["find_class"] = nb::cpp_function(no_globals, nb::is_method());
    ns["load"] = nb::cpp_function(checked_load, nb::is_method());
    ns["__init__"] = nb::cpp_function(bounded_init, nb::is_method());
    base = keep(nb::module_::import_("builtins").attr("type")("RestrictedUnpicklerBase",
                                                             nb::make_tuple(python_unpickler()), ns));
    return base;
}

nb::object restricted_load(nb::handle file, const GlobalFilter& allowed, const std::string& refusal) {
    return unpickler(file, allowed, refusal).attr("load")();
}

nb::object restricted_loads(nb::handle data, const GlobalFilter& allowed, const std::string& refusal) {
    return restricted_load(nb::module_::import_("io").attr("BytesIO")(data), allowed, refusal);
}

}  // namespace velora
