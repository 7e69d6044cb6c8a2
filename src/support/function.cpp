// The function descriptor: a C++ body with declared parameters that binds and
// introspects like a Python function.
#include "support/velora.h"
#include "support/errors.h"

#include <structmember.h>

namespace velora {
namespace detail {

namespace {

// What a call needs to bind its arguments. The names vector runs parallel to params, and an index
// into either is also the argument's slot in the array handed to impl.
struct Record {
    Params params;
    std::vector<nb::object> names;  // interned parameter names
    Py_ssize_t n_positional = 0;    // positional-or-keyword parameters, leading
    // Index of the *args parameter in params, or -1 when there is none; var_keyword does the same
    // for **kwargs.
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    Impl impl;
    std::string display;  // name used in TypeError texts
    nb::object returns;   // return annotation; invalid handle: none
};

// Laid out as a C struct because Python allocates it and runs no C++ constructors. The C++ state
// therefore sits behind rec, which the object owns, and the PyObject pointers are references
// counted by hand.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    Record* rec;
    PyObject *name, *qualname, *module, *doc;
    PyObject* signature;  // built on first use
    PyObject* dict;
};

// Sets the TypeError and returns null, so callers can return its result directly. With arg, the
// text is a format that takes one string object (%U); without it, the text is used as it stands.
PyObject* type_error(const Record& r, const char* fmt, PyObject* arg = nullptr) {
    std::string text = r.display + "() " + fmt;
    if (arg)
        PyErr_Format(PyExc_TypeError, text.c_str(), arg);
    else
        PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

// Returns the parameter's index, -1 when no parameter has that name, or -2 with a Python error
// set. Variadic parameters are passed over, so for f(**kw) the call f(kw=1) stores the key "kw"
// inside the dict.
Py_ssize_t find_keyword(const Record& r, PyObject* key) {
    Py_ssize_t n = (Py_ssize_t)r.names.size();
    for (Py_ssize_t i = 0; i < n; ++i)  // interned names: pointer equality first
        if (r.names[i].ptr() == key && i != r.var_positional && i != r.var_keyword) return i;
    // Second pass by content, for keys that are equal but not the same object, such as strings
    // built at run time and passed through **.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i == r.var_positional || i == r.var_keyword) continue;
        int eq = PyUnicode_Compare(r.names[i].ptr(), key);
        if (eq == 0) return i;
        // PyUnicode_Compare returns -1 both for "less than" and for failure, so only a pending
        // error tells them apart.
        if (eq == -1 && PyErr_Occurred()) return -2;
    }
    return -1;
}

// Binds in a fixed order: positional arguments, keywords, variadic containers, then defaults. A
// slot that is still null means "not given yet", and the later steps rely on that.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FunctionObject* f = (FunctionObject*)self;
    const Record& r = *f->rec;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    std::size_t n = r.params.size();
    PyObject* small[16];
    std::vector<PyObject*> big;
    // The slots hold borrowed references: to the caller's arguments, to defaults kept in the
    // record, or to star_args and star_kwargs, which live until this function returns. Up to 16
    // parameters need no heap allocation.
    PyObject** slots = small;
    if (n > 16) {
        big.resize(n);
        slots = big.data();
    }
    for (std::size_t i = 0; i < n; ++i) slots[i] = nullptr;
    nb::object star_args, star_kwargs;

    Py_ssize_t npos = std::min(nargs, r.n_positional);
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    // With two positional parameters and three arguments, this either fails with "takes 2
    // positional arguments but 3 were given" or, when there is a *args, puts the third argument at
    // index 0 of a one-element tuple.
    if (nargs > r.n_positional) {
        if (r.var_positional < 0) {
            std::string msg = "takes " + std::to_string(r.n_positional) + " positional argument" +
                              (r.n_positional == 1 ? "" : "s") + " but " + std::to_string(nargs) +
                              (nargs == 1 ? " was" : " were") + " given";
            return type_error(r, msg.c_str());
        }
        star_args = nb::steal(PyTuple_New(nargs - r.n_positional));
        for (Py_ssize_t i = r.n_positional; i < nargs; ++i)
            PyTuple_SET_ITEM(star_args.ptr(), i - r.n_positional, Py_NewRef(args[i]));
    } else if (r.var_positional >= 0) {
        // A declared *args receives an empty tuple when nothing is left over, so impl never finds
        // a null there.
        star_args = nb::steal(PyTuple_New(0));
    }
    if (r.var_keyword >= 0) star_kwargs = nb::steal(PyDict_New());

    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // The vectorcall convention puts keyword values straight after the positional ones, in
            // the order of kwnames.
            PyObject* value = args[nargs + k];
            Py_ssize_t j = find_keyword(r, key);
            if (j == -2) return nullptr;
            if (j >= 0) {
                // A filled slot means the parameter was already given by position, as in f(1, a=2)
                // where a comes first.
                if (slots[j]) return type_error(r, "got multiple values for argument '%U'", key);
                slots[j] = value;
            } else if (star_kwargs.is_valid()) {
                if (PyDict_SetItem(star_kwargs.ptr(), key, value) < 0) return nullptr;
            } else {
                return type_error(r, "got an unexpected keyword argument '%U'", key);
            }
        }
    }
    // Filled before the loop below, which would otherwise report the variadic parameters as
    // missing.
    if (r.var_positional >= 0) slots[r.var_positional] = star_args.ptr();
    if (r.var_keyword >= 0) slots[r.var_keyword] = star_kwargs.ptr();
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i]) continue;
        if (r.params[i].default_value.is_valid()) {
            slots[i] = r.params[i].default_value.ptr();
        } else {
            // Binding stops at the first parameter without a value, so the message names just that
            // one even when several are missing.
            const char* what = r.params[i].kind == Kind::KeywordOnly ? "missing 1 required keyword-only argument: '%U'"
                                                                     : "missing 1 required positional argument: '%U'";
            return type_error(r, what, r.names[i].ptr());
        }
    }
    // A C++ exception must not unwind through the interpreter's C frames, so it becomes a Python
    // error here. On success, release() hands the result's reference to the caller.
    try {
        nb::object result = r.impl(slots);
        return result.release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// Reading the function from a class gives the function itself; reading it from an instance gives a
// bound method that passes the instance as first argument.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U>", ((FunctionObject*)self)->qualname);
}

// The default objects and annotations are shown to the garbage collector as a Python function's
// __defaults__ are: an instance kept in a shared default list, with its class holding the
// function, is a cycle the collector must be able to free (at the latest when the interpreter ends).
int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = (FunctionObject*)self;
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    // Py_VISIT skips null pointers, so parameters without a default or annotation need no test of
    // their own.
    if (f->rec) {
        for (const Param& p : f->rec->params) {
            Py_VISIT(p.default_value.ptr());
            Py_VISIT(p.annotation.ptr());
        }
        Py_VISIT(f->rec->returns.ptr());
    }
    return 0;
}

int fn_clear(PyObject* self) {
    FunctionObject* f = (FunctionObject*)self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->signature);
    if (f->rec) {
        // the function is garbage: its defaults go with it (a call still made during the
        // collection finds the parameter required)
        for (Param& p : f->rec->params) {
            // Moved into locals first, so the record's fields are already empty when the
            // references drop. Dropping one can run arbitrary Python code that comes back to this
            // function.
            nb::object gone = std::move(p.default_value), annotation = std::move(p.annotation);
        }
        nb::object returns = std::move(f->rec->returns);
    }
    return 0;
}

void fn_dealloc(PyObject* self) {
    // Must come first: the collector could otherwise traverse the object while it is being taken
    // apart.
    PyObject_GC_UnTrack(self);
    FunctionObject* f = (FunctionObject*)self;
    fn_clear(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    Py_XDECREF(f->doc);
    // Also releases the interned names and the callable body, which fn_clear leaves in place.
    delete f->rec;
    Py_TYPE(self)->tp_free(self);
}

/// inspect.Signature of the declared parameters, with the real default objects.
PyObject* fn_get_signature(PyObject* self, void*) {
    FunctionObject* f = (FunctionObject*)self;
    // The cache keeps one reference and each caller gets its own. set_return_annotation empties
    // the cache when the annotation changes.
    if (f->signature) return Py_NewRef(f->signature);
    try {
        nb::module_ inspect = nb::module_::import_("inspect");
        nb::object Parameter = inspect.attr("Parameter");
        nb::list params;
        for (const Param& p : f->rec->params) {
            const char* kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == Kind::KeywordOnly)
                kind = "KEYWORD_ONLY";
            else if (p.kind == Kind::VarPositional)
                kind = "VAR_POSITIONAL";
            else if (p.kind == Kind::VarKeyword)
                kind = "VAR_KEYWORD";
            // Parameter.empty marks "no default" or "no annotation", which None could not do
            // because None is a valid value for both.
            nb::object empty = Parameter.attr("empty");
            params.append(Parameter(p.name.c_str(), Parameter.attr(kind),
                                    nb::arg("default") = p.default_value.is_valid() ? p.default_value : empty,
                                    nb::arg("annotation") = p.annotation.is_valid() ? p.annotation : empty));
        }
        // Without a return annotation the argument is left out, so Signature applies its own empty
        // marker.
        nb::object sig = f->rec->returns.is_valid()
                             ? inspect.attr("Signature")(params, nb::arg("return_annotation") = f->rec->returns)
                             : inspect.attr("Signature")(params);
        f->signature = sig.release().ptr();
        return Py_NewRef(f->signature);
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* fn_get_defaults(PyObject* self, void*) {
    // __defaults__ of the positional parameters, as a Python function has it.
    FunctionObject* f = (FunctionObject*)self;
    // Keyword-only defaults are left out: (a, b=2, *, c=3) gives (2,). With no positional default
    // the result is None, not an empty tuple.
    nb::list out;
    for (const Param& p : f->rec->params)
        if (p.kind == Kind::PositionalOrKeyword && p.default_value.is_valid()) out.append(p.default_value);
    if (nb::len(out) == 0) Py_RETURN_NONE;
    return PyList_AsTuple(out.ptr());
}

// A string returned from __reduce__ tells pickle to store a global name, so the qualified name
// must lead back to this object from its module.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    // Pickled by reference: module + qualified name, like a Python function.
    return Py_NewRef(((FunctionObject*)self)->qualname);
}

// The two offset entries are not ordinary attributes: PyType_FromSpec reads them to learn where
// each instance keeps its vectorcall pointer and its dict. The four name and doc entries can be
// assigned from Python.
PyMemberDef fn_members[] = {
    {"__name__", T_OBJECT, offsetof(FunctionObject, name), 0, nullptr},
    {"__qualname__", T_OBJECT, offsetof(FunctionObject, qualname), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

// The generic __dict__ accessors find the dict through __dictoffset__ and create it on first use,
// so f->dict may stay null.
PyGetSetDef fn_getset[] = {{"__signature__", fn_get_signature, nullptr, nullptr, nullptr},
                           {"__defaults__", fn_get_defaults, nullptr, nullptr, nullptr},
                           {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
                           {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef fn_methods[] = {{"__reduce__", fn_reduce, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

// Creates the type on the first call and keeps it for the life of the process. If creation fails
// the pointer stays null, so a later call tries again.
PyTypeObject* function_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {{Py_tp_call, (void*)PyVectorcall_Call}, {Py_tp_descr_get, (void*)fn_descr_get},
                                  {Py_tp_repr, (void*)fn_repr},           {Py_tp_traverse, (void*)fn_traverse},
                                  {Py_tp_clear, (void*)fn_clear},         {Py_tp_dealloc, (void*)fn_dealloc},
                                  {Py_tp_members, (void*)fn_members},     {Py_tp_getset, (void*)fn_getset},
                                  {Py_tp_methods, (void*)fn_methods},     {0, nullptr}};
    // PyVectorcall_Call as tp_call sends ordinary calls through fn_vectorcall too. The
    // method-descriptor flag lets the interpreter call obj.f(x) with obj as first argument without
    // building a bound method, which must match what fn_descr_get does.
    static PyType_Spec type_spec = {
        "velora_function", sizeof(FunctionObject), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    type = (PyTypeObject*)PyType_FromSpec(&type_spec);
    if (!type) throw nb::python_error();
    return type;
}

}  // namespace

nb::object make_function(const char* name, const std::string& qualname, Params params, Impl impl, const char* doc) {
    auto rec = std::make_unique<Record>();
    bool seen_keyword_only = false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        // Interned so that keywords written in source code, which are normally interned too, match
        // by pointer in find_keyword.
        nb::object interned = nb::steal(PyUnicode_InternFromString(p.name.c_str()));
        rec->names.push_back(interned);
        switch (p.kind) {
            case Kind::PositionalOrKeyword:
                // Keeps the positional parameters at indices 0 to n_positional - 1, which lets
                // fn_vectorcall copy args[i] straight to slots[i]. For (a, *args, b) with b
                // positional, b has index 2 after var_positional became 1, so this throws.
                if (seen_keyword_only || rec->var_positional >= 0 || rec->var_keyword >= 0 ||
                    (Py_ssize_t)i != rec->n_positional)
                    throw std::logic_error("positional parameter '" + p.name + "' of '" + qualname +
                                           "' follows a keyword-only or variadic one");
                rec->n_positional++;
                break;
            case Kind::KeywordOnly:
                seen_keyword_only = true;
                break;
            case Kind::VarPositional:
                rec->var_positional = (Py_ssize_t)i;
                break;
            case Kind::VarKeyword:
                rec->var_keyword = (Py_ssize_t)i;
                break;
        }
    }
    // Moved only after the loop, which reads params by reference.
    rec->params = std::move(params);
    rec->impl = std::move(impl);
    rec->display = qualname;

    PyTypeObject* type = function_type();
    // PyObject_GC_New leaves the fields after the header uninitialised, so each one is set below
    // before the object is tracked.
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw nb::python_error();
    f->vectorcall = fn_vectorcall;
    // From here the function object owns the record, and fn_dealloc deletes it.
    f->rec = rec.release();
    f->name = PyUnicode_FromString(name);
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = this_module().is_valid() ? PyUnicode_FromString(module_name()) : Py_NewRef(Py_None);
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->signature = nullptr;
    f->dict = nullptr;
    // Tracking comes last because the collector may call fn_traverse at any time afterwards, and
    // that reads dict, signature and rec.
    PyObject_GC_Track((PyObject*)f);
    return nb::steal((PyObject*)f);
}

// Changes the annotation of an existing function in place. Anything that is neither a function
// made here nor a wrapper around one raises logic_error.
void set_return_annotation(nb::handle function, nb::handle annotation) {
    nb::handle f = function;
    // staticmethod / classmethod wrappers hold the function as __func__
    if (Py_TYPE(f.ptr()) != function_type() && nb::hasattr(f, "__func__"))
        f = nb::handle(function.attr("__func__").ptr());
    if (Py_TYPE(f.ptr()) != function_type())
        throw std::logic_error("set_return_annotation: not a function of the support layer");
    FunctionObject* fo = (FunctionObject*)f.ptr();
    fo->rec->returns = nb::borrow(annotation);
    // A signature built earlier still carries the old annotation; dropping it makes the next read
    // of __signature__ build a new one.
    Py_CLEAR(fo->signature);
}

}  // namespace detail
}  // namespace velora
