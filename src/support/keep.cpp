// The objects file-statics of a module hold (its classes, their own functions, shared defaults):
// owned here and let go when the interpreter exits, so that nothing they reach outlives it.
#include "support/keep.h"

#include <vector>

namespace velora {

namespace {

// One list per shared library: every module links its own copy of the support layer.
std::vector<PyObject*>& kept() {
    static std::vector<PyObject*> objects;
    return objects;
}

// Run by atexit, before the interpreter clears its modules. The module dicts still hold the
// classes then, so the handles stay usable for as long as the module's own globals are; once
// the modules are cleared, a class and what hangs on it (class attributes, shared default
// objects and whatever was put in them) is garbage the last collections free.
PyObject* drop_kept(PyObject*, PyObject*) {
    std::vector<PyObject*> objects;
    objects.swap(kept());
    for (PyObject* o : objects) Py_DECREF(o);
    Py_RETURN_NONE;
}

PyMethodDef drop_kept_def = {"drop_kept", drop_kept, METH_NOARGS,
                             "Lets go of the objects a native module kept for its file-statics."};

}  // namespace

nb::handle keep(nb::object obj) {
    static bool registered = false;
    if (!registered) {
        nb::object drop = nb::steal(PyCFunction_New(&drop_kept_def, nullptr));
        if (!drop.is_valid()) throw nb::python_error();
        nb::module_::import_("atexit").attr("register")(drop);
        registered = true;
    }
    kept().push_back(obj.ptr());
    return obj.release();
}

}  // namespace velora
