// Module start-up, the class builder and the running module's globals.
#include "support/module.h"
#include "support/errors.h"
#include "kernels/interrupt.hpp"

#include <frameobject.h>
#include <stdexcept>

// Declared by hand with C linkage; it adds an entry for native code to the traceback of the error
// that is currently set.
extern "C" void _PyTraceback_Add(const char* funcname, const char* filename, int lineno);

namespace velora {

namespace {

// One module per shared library, loaded into one interpreter per process.
struct ModuleState {
    // The names are stored as pointers, not copied, so the texts must last as long as the process;
    // VELORA_MODULE passes literals.
    const char* full_name = nullptr;
    const char* short_name = nullptr;
    detail::Body body = nullptr;
    PyObject* module = nullptr;  // the executed module object (kept for the process)
    // Borrowed from `module`: valid only while that reference is held, so the two are set and
    // cleared together.
    PyObject* dict = nullptr;
    // -1 means that no interpreter has loaded the module yet.
    int64_t interpreter = -1;
    // The interpreter keeps pointers to the definition and its slots after start-up, so both need
    // static storage.
    PyModuleDef def{};
    PyModuleDef_Slot slots[3]{};
};
ModuleState state;

int64_t current_interpreter() {
    return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// First phase of the import: makes an empty module named after the spec, or hands out the one
// already executed. In the second case module_exec recognises the object and does not run the body
// again.
PyObject* module_create(PyObject* spec, PyModuleDef*) {
    int64_t id = current_interpreter();
    if (state.interpreter == -1) {
        state.interpreter = id;
    } else if (state.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) return Py_NewRef(state.module);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

// Compares major and minor only, so a different patch release passes silently. When the warning
// filters turn the warning into an error, the call returns a negative number and the import fails
// with that error.
void warn_on_version_mismatch() {
    nb::object info = nb::module_::import_("sys").attr("version_info");
    int major = nb::cast<int>(info[0]), minor = nb::cast<int>(info[1]);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string built = std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
    std::string running = std::to_string(major) + "." + std::to_string(minor);
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compiletime version %s of module '%.100s' does not match runtime version %s", built.c_str(),
                         state.full_name, running.c_str()) < 0)
        throw nb::python_error();
}

// Second phase of the import: runs the body once. It returns 0 on success, or -1 with a Python
// error set, as the slot protocol demands.
int module_exec(PyObject* m) {
    if (state.module) {
        // The same object again is a repeated import and succeeds; a different object would need a
        // second set of globals, which the single `state` cannot hold.
        if (state.module == m) return 0;
        PyErr_Format(PyExc_ImportError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     state.short_name);
        return -1;
    }
    if (!nb::register_module(m)) return -1;
    // Set before the body runs, because global(), this_module() and the import helpers read them
    // while it does.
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
        // No C++ exception may cross into the interpreter's C code. The error must also be set
        // before the traceback entry below can be added to it.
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

// Fills the definition on the first call only. Returning the definition instead of a module
// selects multi-phase initialisation: the interpreter then calls module_create and module_exec
// itself.
PyObject* module_init(const char* full_name, const char* short_name, Body body) {
    if (!state.full_name) {
        state.full_name = full_name;
        state.short_name = short_name;
        state.body = body;
        state.slots[0] = {Py_mod_create, (void*)module_create};
        state.slots[1] = {Py_mod_exec, (void*)module_exec};
        state.slots[2] = {0, nullptr};
        PyModuleDef_Base base = PyModuleDef_HEAD_INIT;
        state.def.m_base = base;
        state.def.m_name = full_name;
        state.def.m_doc = nullptr;
        // Multi-phase initialisation needs a size that is not negative; 0 asks for no per-module
        // memory, as everything is in `state`.
        state.def.m_size = 0;
        state.def.m_slots = state.slots;
    }
    return PyModuleDef_Init(&state.def);
}

// Call this only inside a catch block and with the GIL held: the bare `throw` rethrows the
// exception being handled, and with none active it would end the process. The specific handlers
// stand before std::exception, which would otherwise catch them first and turn them all into
// RuntimeError.
void set_python_error_from_current_exception() {
    try {
        throw;
    } catch (nb::python_error& e) {
        // Gives the original Python error back to the interpreter, with its own type and
        // traceback.
        e.restore();
    } catch (const kernels::Interrupted&) {
        // A kernel stopped by a signal whose handler's error is still set (support/interrupt.h).
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const nb::builtin_exception& e) {
        // Kinds without a case below stay RuntimeError.
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration:
                type = PyExc_StopIteration;
                break;
            case nb::exception_type::index_error:
                type = PyExc_IndexError;
                break;
            case nb::exception_type::key_error:
                type = PyExc_KeyError;
                break;
            case nb::exception_type::value_error:
                type = PyExc_ValueError;
                break;
            case nb::exception_type::type_error:
                type = PyExc_TypeError;
                break;
            case nb::exception_type::buffer_error:
                type = PyExc_BufferError;
                break;
            case nb::exception_type::import_error:
                type = PyExc_ImportError;
                break;
            case nb::exception_type::attribute_error:
                type = PyExc_AttributeError;
                break;
            default:
                break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::bad_cast& e) {
        // nb::cast reports a failed conversion this way, for instance when from_slot reads an
        // argument of the wrong type.
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
    }
}

}  // namespace detail

// ---- Module ------------------------------------------------------------------

const char* Module::name() const {
    return state.full_name;
}

namespace {
nb::object import_for(const char* module, nb::handle fromlist) {
    nb::object mod = nb::steal(PyImport_ImportModuleLevel(module, state.dict, nullptr, fromlist.ptr(), 0));
    if (!mod.is_valid()) throw nb::python_error();
    return mod;
}

// getattr(mod, name), falling back to an imported submodule, as `from m import n` does.
nb::object attr_or_submodule(nb::handle mod, const char* module, const char* name) {
    PyObject* value = PyObject_GetAttrString(mod.ptr(), name);
    if (value) return nb::steal(value);
    // Only a missing attribute leads to the submodule look-up; any other error, such as one raised
    // in a module's own __getattr__, goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    std::string sub = std::string(module) + "." + name;
    // Needed in circular imports: "a.b" can be in sys.modules before it is bound as an attribute
    // of `a`.
    nb::object found = loaded_module(sub.c_str());
    if (found.is_none()) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    return found;
}
}  // namespace

// One import call covers all the names, then they are bound in order. If one is missing, those
// before it are already bound when the ImportError leaves.
void Module::import_from(const char* module, std::initializer_list<const char*> names) {
    nb::list fromlist;
    for (const char* n : names) fromlist.append(nb::str(n));
    nb::object mod = import_for(module, fromlist);
    for (const char* n : names) nb::setattr(m_, n, attr_or_submodule(mod, module, n));
}

nb::object import_name(const char* module, const char* name) {
    nb::object mod = import_for(module, nb::make_tuple(nb::str(name)));
    return attr_or_submodule(mod, module, name);
}

nb::object loaded_module(const char* name) {
    nb::str key(name);
    PyObject* found = PyImport_GetModule(key.ptr());
    // Null without an error set just means that the module is not loaded.
    if (!found && PyErr_Occurred()) throw nb::python_error();
    return found ? nb::steal(found) : nb::none();
}

nb::object imported_module(const char* name) {
    // The interpreter's own import, without a Python-level call when the module is there already
    // (it waits for a thread still importing it); for a dotted name it hands back the top package,
    // so the module itself is then taken from sys.modules.
    import_for(name, nb::handle());
    nb::object mod = loaded_module(name);
    return mod.is_none() ? nb::module_::import_("importlib").attr("import_module")(name) : mod;
}

void Module::import_lines(const char* lines) {
    for (const std::string& line : split_fields(lines, '\n')) {
        if (line.rfind("import ", 0) == 0) {
            // Skips the seven characters of "import ". For "import numpy as np", rest is "numpy as
            // np" and `as` is 5, so the name is "numpy" and the alias starts at 9, "np".
            std::string rest = line.substr(7);
            std::size_t as = rest.find(" as ");
            if (as == std::string::npos)
                import(trimmed(rest).c_str());
            else
                import(trimmed(rest.substr(0, as)).c_str(), trimmed(rest.substr(as + 4)).c_str());
            continue;
        }
        // Lines of the other form need the colon, since it alone separates the module from its
        // names.
        std::size_t colon = line.find(':');
        std::string module = trimmed(line.substr(0, colon));
        for (const std::string& item : split_fields(line.substr(colon + 1), ',')) {
            std::size_t as = item.find(" as ");
            // In "m: a, b as c" the item " b as c" has `as` at 2, giving name "b" and alias "c".
            // Without " as " the position is npos and substr keeps the whole item.
            std::string name = trimmed(item.substr(0, as));
            std::string alias = as == std::string::npos ? name : trimmed(item.substr(as + 4));
            set(alias.c_str(), import_name(module.c_str(), name.c_str()));
        }
    }
}

nb::object Module::import(const char* module, const char* as_name) {
    nb::object mod = nb::module_::import_(module);
    if (as_name) {
        nb::setattr(m_, as_name, mod);
        return mod;
    }
    // As in Python, "os.path" binds `os` in this module, while the caller still gets os.path back.
    std::string top(module);
    top = top.substr(0, top.find('.'));
    nb::object pkg = nb::module_::import_(top.c_str());
    nb::setattr(m_, top.c_str(), pkg);
    return mod;
}

// ---- Class -------------------------------------------------------------------

Class::Class(Module& m, const char* name, std::initializer_list<nb::handle> bases, const char* doc)
    : m_(m), name_(name) {
    nb::list b;
    for (nb::handle h : bases) b.append(h);
    bases_ = nb::tuple(b);
    // Set explicitly, because type() would otherwise take __module__ from whichever Python frame
    // is running.
    ns_["__module__"] = nb::str(m.name());
    ns_["__qualname__"] = nb::str(name);
    if (doc) ns_["__doc__"] = nb::str(doc);
}

Class Class::with_bases(Module& m, const char* name, nb::tuple bases, const char* doc) {
    Class c(m, name, std::initializer_list<nb::handle>{}, doc);
    c.bases_ = bases;
    return c;
}

// `kind` is the name of a builtin that takes the function, such as "classmethod".
nb::object Class::wrap(const char* kind, nb::object f) {
    return nb::module_::import_("builtins").attr(kind)(f);
}

Class& Class::property(const char* name, nb::object getter, nb::object setter, const char* doc) {
    nb::object prop =
        nb::module_::import_("builtins")
            .attr("property")(getter, setter, nb::none(), doc ? nb::object(nb::str(doc)) : nb::object(nb::none()));
    ns_[name] = prop;
    return *this;
}

nb::object Class::finish() {
    // types.new_class: resolve the bases, pick the most derived metaclass (raising
    // the interpreter's metaclass-conflict TypeError), use its namespace.
    nb::module_ types = nb::module_::import_("types");
    // Replaces bases that are not classes, such as typing.Generic[T], by what their
    // __mro_entries__ returns.
    nb::object resolved = types.attr("resolve_bases")(bases_);
    nb::tuple prepared = nb::borrow<nb::tuple>(types.attr("prepare_class")(name_.c_str(), resolved));
    nb::object meta = prepared[0], ns = prepared[1], kwds = prepared[2];
    // The metaclass's __prepare__ may return a mapping of its own kind, so the collected entries
    // are copied into that instead of passing ns_ directly.
    ns.attr("update")(ns_);
    nb::object cls = meta(name_.c_str(), resolved, ns, **nb::borrow<nb::dict>(kwds));
    m_.set(name_.c_str(), cls);
    return cls;
}

// ---- the running module ------------------------------------------------------

nb::handle this_module() {
    // A borrowed handle, null until module_exec has stored the module and again after a failed
    // body.
    return nb::handle(state.module);
}
const char* module_name() {
    return state.full_name;
}

// Because the look-up happens at each call, a global replaced from Python takes effect at once.
// Both dictionaries return borrowed references, so nb::borrow takes one for the caller.
nb::object global(const char* name) {
    if (state.dict) {
        PyObject* v = PyDict_GetItemString(state.dict, name);
        if (v) return nb::borrow(v);
    }
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* v = builtins ? PyDict_GetItemString(builtins, name) : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

// Both arguments are required: Python's super() without arguments reads them from a Python frame,
// which a C++ body does not have.
nb::object super_(nb::handle cls, nb::handle self) {
    return nb::module_::import_("builtins").attr("super")(cls, self);
}

nb::object logger() {
    return nb::module_::import_("logging").attr("getLogger")(state.full_name);
}

}  // namespace velora
