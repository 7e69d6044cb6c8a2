// Module start-up, the class builder and the helpers that function bodies use.
#include "support/velora.h"
#include "support/errors.h"
#include "kernels/interrupt.hpp"

#include <frameobject.h>
#include <stdexcept>

extern "C" void _PyTraceback_Add(const char *funcname, const char *filename, int lineno);

namespace velora {

namespace {

// One module per shared library, loaded into one interpreter per process.
struct ModuleState {
    const char *full_name = nullptr;
    const char *short_name = nullptr;
    detail::Body body = nullptr;
    PyObject *module = nullptr;  // the executed module object (kept for the process)
    PyObject *dict = nullptr;
    int64_t interpreter = -1;
    PyModuleDef def{};
    PyModuleDef_Slot slots[3]{};
};
ModuleState state;

int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

PyObject *module_create(PyObject *spec, PyModuleDef *) {
    int64_t id = current_interpreter();
    if (state.interpreter == -1) {
        state.interpreter = id;
    } else if (state.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module)
        return Py_NewRef(state.module);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name)
        return nullptr;
    PyObject *m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

void warn_on_version_mismatch() {
    nb::object info = nb::module_::import_("sys").attr("version_info");
    int major = nb::cast<int>(info[0]), minor = nb::cast<int>(info[1]);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION)
        return;
    std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    std::string running = std::to_string(major) + "." + std::to_string(minor);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compiletime version %s of module '%.100s' does not match runtime version %s",
                         built.c_str(), state.full_name, running.c_str()) < 0)
        throw nb::python_error();
}

int module_exec(PyObject *m) {
    if (state.module) {
        if (state.module == m)
            return 0;
        PyErr_Format(PyExc_ImportError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     state.short_name);
        return -1;
    }
    if (!nb::register_module(m))
        return -1;
    state.module = Py_NewRef(m);
    state.dict = PyModule_GetDict(m);
    try {
        warn_on_version_mismatch();
        // The module is importable under its dotted name before its body runs,
        // so imports that come back to it during the body find it.
        nb::dict modules = nb::borrow<nb::dict>(PySys_GetObject("modules"));
        modules[state.full_name] = nb::handle(m);
        Module module(m);
        state.body(module);
        return 0;
    } catch (...) {
        detail::set_python_error_from_current_exception();
    }
    std::string where = std::string("init ") + state.full_name;
    _PyTraceback_Add(where.c_str(), __FILE__, __LINE__);
    // A failed body leaves nothing behind: a later import starts afresh.
    Py_CLEAR(state.module);
    state.dict = nullptr;
    return -1;
}

}  // namespace

namespace detail {

PyObject *module_init(const char *full_name, const char *short_name, Body body) {
    if (!state.full_name) {
        state.full_name = full_name;
        state.short_name = short_name;
        state.body = body;
        state.slots[0] = {Py_mod_create, (void *) module_create};
        state.slots[1] = {Py_mod_exec, (void *) module_exec};
        state.slots[2] = {0, nullptr};
        PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
        state.def.m_base = base;
        state.def.m_name = full_name;
        state.def.m_doc = nullptr;
        state.def.m_size = 0;
        state.def.m_slots = state.slots;
    }
    return PyModuleDef_Init(&state.def);
}

void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const kernels::Interrupted &) {
        // A kernel stopped by a signal whose handler's error is still set (support/interrupt.h).
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const nb::builtin_exception &e) {
        PyObject *type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::bad_cast &e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace detail

// ---- Module ------------------------------------------------------------------

const char *Module::name() const { return state.full_name; }

namespace {
nb::object import_for(const char *module, nb::handle fromlist) {
    nb::object mod = nb::steal(PyImport_ImportModuleLevel(module, state.dict, nullptr,
                                                          fromlist.ptr(), 0));
    if (!mod.is_valid())
        throw nb::python_error();
    return mod;
}

// getattr(mod, name), falling back to an imported submodule, as `from m import n` does.
nb::object attr_or_submodule(nb::handle mod, const char *module, const char *name) {
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    std::string sub = std::string(module) + "." + name;
    PyObject *found = PyDict_GetItemString(PySys_GetObject("modules"), sub.c_str());
    if (!found) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    return nb::borrow(found);
}
}  // namespace

void Module::import_from(const char *module, std::initializer_list<const char *> names) {
    nb::list fromlist;
    for (const char *n : names)
        fromlist.append(nb::str(n));
    nb::object mod = import_for(module, fromlist);
    for (const char *n : names)
        nb::setattr(m_, n, attr_or_submodule(mod, module, n));
}

nb::object import_name(const char *module, const char *name) {
    nb::object mod = import_for(module, nb::make_tuple(nb::str(name)));
    return attr_or_submodule(mod, module, name);
}

namespace {
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}
}  // namespace

bool truthy(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

namespace {
nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}
}  // namespace

nb::object add(nb::handle a, nb::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
nb::object sub(nb::handle a, nb::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
nb::object mul(nb::handle a, nb::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
nb::object truediv(nb::handle a, nb::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
nb::object floordiv(nb::handle a, nb::handle b) { return checked(PyNumber_FloorDivide(a.ptr(), b.ptr())); }

bool lt(nb::handle a, nb::handle b) { return compare(a, b, Py_LT); }
bool le(nb::handle a, nb::handle b) { return compare(a, b, Py_LE); }
bool eq(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

namespace {
std::string trimmed(const std::string &s) {
    std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

}  // namespace

std::vector<std::string> split_fields(const std::string &s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(sep, start);
        if (end == std::string::npos)
            end = s.size();
        std::string item = trimmed(s.substr(start, end - start));
        if (!item.empty())
            out.push_back(item);
        start = end + 1;
    }
    return out;
}

void Module::import_lines(const char *lines) {
    for (const std::string &line : split_fields(lines, '\n')) {
        if (line.rfind("import ", 0) == 0) {
            std::string rest = line.substr(7);
            std::size_t as = rest.find(" as ");
            if (as == std::string::npos)
                import(trimmed(rest).c_str());
            else
                import(trimmed(rest.substr(0, as)).c_str(), trimmed(rest.substr(as + 4)).c_str());
            continue;
        }
        std::size_t colon = line.find(':');
        std::string module = trimmed(line.substr(0, colon));
        for (const std::string &item : split_fields(line.substr(colon + 1), ',')) {
            std::size_t as = item.find(" as ");
            std::string name = trimmed(item.substr(0, as));
            std::string alias = as == std::string::npos ? name : trimmed(item.substr(as + 4));
            set(alias.c_str(), import_name(module.c_str(), name.c_str()));
        }
    }
}

nb::object Module::import(const char *module, const char *as_name) {
    nb::object mod = nb::module_::import_(module);
    if (as_name) {
        nb::setattr(m_, as_name, mod);
        return mod;
    }
    std::string top(module);
    top = top.substr(0, top.find('.'));
    nb::object pkg = nb::module_::import_(top.c_str());
    nb::setattr(m_, top.c_str(), pkg);
    return mod;
}

// ---- Class -------------------------------------------------------------------

Class::Class(Module &m, const char *name, std::initializer_list<nb::handle> bases, const char *doc)
    : m_(m), name_(name) {
    nb::list b;
    for (nb::handle h : bases)
        b.append(h);
    bases_ = nb::tuple(b);
    ns_["__module__"] = nb::str(m.name());
    ns_["__qualname__"] = nb::str(name);
    if (doc)
        ns_["__doc__"] = nb::str(doc);
}

Class Class::with_bases(Module &m, const char *name, nb::tuple bases, const char *doc) {
    Class c(m, name, std::initializer_list<nb::handle>{}, doc);
    c.bases_ = bases;
    return c;
}

nb::object Class::wrap(const char *kind, nb::object f) {
    return nb::module_::import_("builtins").attr(kind)(f);
}

Class &Class::property(const char *name, nb::object getter, nb::object setter, const char *doc) {
    nb::object prop = nb::module_::import_("builtins").attr("property")(
        getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::object(nb::none()));
    ns_[name] = prop;
    return *this;
}

nb::object Class::finish() {
    // types.new_class: resolve the bases, pick the most derived metaclass (raising
    // the interpreter's metaclass-conflict TypeError), use its namespace.
    nb::module_ types = nb::module_::import_("types");
    nb::object resolved = types.attr("resolve_bases")(bases_);
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name_.c_str(), resolved));
    nb::object meta = prepared[0], ns = prepared[1], kwds = prepared[2];
    ns.attr("update")(ns_);
    nb::object cls = meta(name_.c_str(), resolved, ns, **nb::borrow<nb::dict>(kwds));
    m_.set(name_.c_str(), cls);
    return cls;
}

// ---- helpers -----------------------------------------------------------------

nb::handle this_module() { return nb::handle(state.module); }
const char *module_name() { return state.full_name; }

nb::object global(const char *name) {
    if (state.dict) {
        PyObject *v = PyDict_GetItemString(state.dict, name);
        if (v)
            return nb::borrow(v);
    }
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object super_(nb::handle cls, nb::handle self) {
    return nb::module_::import_("builtins").attr("super")(cls, self);
}

nb::object logger() {
    return nb::module_::import_("logging").attr("getLogger")(state.full_name);
}

void warn(const std::string &message, PyObject *category, int stacklevel) {
    if (PyErr_WarnEx(category, message.c_str(), stacklevel) < 0)
        throw nb::python_error();
}

bool is_exception(const nb::python_error &e) { return e.matches(PyExc_Exception); }

void check_assert(bool cond, const char *message) {
    if (cond || Py_OptimizeFlag)
        return;
    if (message)
        PyErr_SetString(PyExc_AssertionError, message);
    else
        PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise(nb::handle type, nb::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

namespace {
/// numpy.ndarray, looked up once (a benign race under the GIL: both threads store the same type).
PyTypeObject *ndarray_type() {
    static PyObject *type = nullptr;
    if (!type)
        type = nb::object(nb::module_::import_("numpy").attr("ndarray")).release().ptr();
    return reinterpret_cast<PyTypeObject *>(type);
}
}  // namespace

nb::object as_contiguous(nb::handle array_like, nb::handle dtype) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object a = dtype.is_valid() && !dtype.is_none()
                       ? np.attr("ascontiguousarray")(array_like, nb::arg("dtype") = dtype)
                       : np.attr("ascontiguousarray")(array_like);
    // ascontiguousarray keeps an array that is contiguous but not aligned for its element
    // type as it is (numpy allows one, e.g. frombuffer at an odd offset); kernels load whole
    // elements, so such an array is copied into fresh memory, which numpy aligns.
    if (!truthy(a.attr("flags").attr("aligned")))
        a = a.attr("copy")();
    return a;
}

F64View as_f64(nb::handle array_like) {
    using Arr = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    F64View v;
    Arr arr;
    // Fast path: a numpy float64 array that is already C-contiguous, aligned and at least
    // one-dimensional is what ascontiguousarray would hand back, so it is used in place.
    const bool in_place = Py_TYPE(array_like.ptr()) == ndarray_type() && nb::try_cast(array_like, arr, false) &&
                          arr.ndim() >= 1 && reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(double) == 0;
    if (in_place) {
        v.owner = nb::borrow(array_like);
    } else {
        v.owner = as_contiguous(array_like, nb::module_::import_("numpy").attr("float64"));
        arr = nb::cast<Arr>(v.owner);
    }
    v.ndim = (int) arr.ndim();
    v.data = arr.data();
    v.rows = arr.ndim() >= 1 ? arr.shape(0) : 1;
    v.cols = 1;
    for (std::size_t d = 1; d < arr.ndim(); ++d)
        v.cols *= arr.shape(d);
    return v;
}

std::vector<nb::object> unpack(nb::handle value, std::size_t n) {
    std::vector<nb::object> out;
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();  // the interpreter's own text for `a, b = 5`
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    while (true) {
        nb::object next = nb::steal(PyIter_Next(it.ptr()));
        if (!next.is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            break;
        }
        if (out.size() == n)
            raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(next);
    }
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    return out;
}

F64Buffer as_f64_inplace(nb::handle array) {
    nb::module_ np = nb::module_::import_("numpy");
    if (!is_instance(array, np.attr("ndarray")))
        raise(PyExc_TypeError, "expected a numpy array to update in place");
    nb::object flags = array.attr("flags");
    if (!eq(array.attr("dtype"), np.attr("float64")) || !truthy(flags.attr("c_contiguous")) ||
        !truthy(flags.attr("aligned")) || !truthy(flags.attr("writeable")))
        raise(PyExc_TypeError, "expected a writeable, aligned, C-contiguous float64 array to update in place");
    F64Buffer b;
    b.owner = nb::borrow(array);
    auto arr = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(b.owner, false);
    b.data = arr.data();
    b.size = arr.size();
    return b;
}

namespace {
nb::object empty_f64_shape(nb::object shape, double **data) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object out = np.attr("empty")(shape, nb::arg("dtype") = np.attr("float64"));
    auto arr = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(out);
    *data = arr.data();
    return out;
}
}  // namespace

nb::object empty_f64(std::size_t rows, std::size_t cols, double **data) {
    return empty_f64_shape(nb::make_tuple(rows, cols), data);
}

nb::object empty_f64(std::size_t n, double **data) {
    return empty_f64_shape(nb::make_tuple(n), data);
}

I64View as_i64(nb::handle array_like) {
    nb::module_ np = nb::module_::import_("numpy");
    I64View v;
    v.owner = as_contiguous(array_like, np.attr("int64"));
    auto arr = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>>(v.owner);
    v.ndim = (int) arr.ndim();
    v.data = arr.data();
    v.rows = arr.ndim() >= 1 ? arr.shape(0) : 1;
    v.cols = 1;
    for (std::size_t d = 1; d < arr.ndim(); ++d)
        v.cols *= arr.shape(d);
    return v;
}

namespace {
nb::object empty_i64_shape(nb::object shape, std::int64_t **data) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object out = np.attr("empty")(shape, nb::arg("dtype") = np.attr("int64"));
    auto arr = nb::cast<nb::ndarray<std::int64_t, nb::c_contig, nb::device::cpu>>(out);
    *data = arr.data();
    return out;
}
}  // namespace

nb::object empty_i64(std::size_t n, std::int64_t **data) { return empty_i64_shape(nb::make_tuple(n), data); }

nb::object empty_i64(std::size_t rows, std::size_t cols, std::int64_t **data) {
    return empty_i64_shape(nb::make_tuple(rows, cols), data);
}

char *array_data(nb::handle array) {
    nb::object iface = array.attr("__array_interface__");
    return reinterpret_cast<char *>(nb::cast<std::uintptr_t>(iface["data"][nb::int_(0)]));
}

RowsView as_rows(nb::handle array) {
    nb::module_ np = nb::module_::import_("numpy");
    RowsView v;
    v.owner = np.attr("ascontiguousarray")(array);
    if (nb::cast<bool>(v.owner.attr("dtype").attr("hasobject")))
        raise(PyExc_TypeError, "arrays of Python objects have no fixed-size rows");
    std::size_t ndim = nb::cast<std::size_t>(v.owner.attr("ndim"));
    std::size_t nbytes = nb::cast<std::size_t>(v.owner.attr("nbytes"));
    v.rows = ndim >= 1 ? nb::cast<std::size_t>(v.owner.attr("shape")[nb::int_(0)]) : 1;
    v.row_bytes = v.rows ? nbytes / v.rows : 0;
    v.data = array_data(v.owner);
    return v;
}

}  // namespace velora
