// Lazy iterators whose items come from C++: a Python iterator object that calls
// a C++ function for each item, the way a generator runs its body on demand.
#include "support/velora.h"
#include "support/errors.h"

namespace velora {
namespace {

struct IteratorObject {
    PyObject_HEAD std::function<nb::object()>* next;  // null once exhausted
};

void it_finish(IteratorObject* it) {
    delete it->next;
    it->next = nullptr;
}

PyObject* it_iternext(PyObject* self) {
    IteratorObject* it = (IteratorObject*)self;
    if (!it->next) return nullptr;
    try {
        nb::object item = (*it->next)();
        if (item.is_valid()) return item.release().ptr();
        it_finish(it);
        return nullptr;  // StopIteration
    } catch (...) {
        // Like a generator, an iterator whose body raised is over.
        it_finish(it);
        detail::set_python_error_from_current_exception();
        return nullptr;
    }
}

PyObject* it_close(PyObject* self, PyObject*) {
    it_finish((IteratorObject*)self);
    Py_RETURN_NONE;
}

void it_dealloc(PyObject* self) {
    it_finish((IteratorObject*)self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef it_methods[] = {{"close", it_close, METH_NOARGS, "Stop the iteration; later items are not made."},
                            {nullptr, nullptr, 0, nullptr}};

PyTypeObject* iterator_type() {
    static PyTypeObject* type = nullptr;
    if (type) return type;
    static PyType_Slot slots[] = {{Py_tp_iter, (void*)PyObject_SelfIter},
                                  {Py_tp_iternext, (void*)it_iternext},
                                  {Py_tp_dealloc, (void*)it_dealloc},
                                  {Py_tp_methods, (void*)it_methods},
                                  {0, nullptr}};
    static PyType_Spec type_spec = {"velora_ts_libs.lazy_iterator", sizeof(IteratorObject), 0, Py_TPFLAGS_DEFAULT,
                                    slots};
    type = (PyTypeObject*)PyType_FromSpec(&type_spec);
    if (!type) throw nb::python_error();
    return type;
}

}  // namespace

nb::object make_iterator(std::function<nb::object()> next) {
    PyTypeObject* type = iterator_type();
    IteratorObject* it = PyObject_New(IteratorObject, type);
    if (!it) throw nb::python_error();
    it->next = new std::function<nb::object()>(std::move(next));
    return nb::steal((PyObject*)it);
}

}  // namespace velora
