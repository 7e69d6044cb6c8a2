// numpy arrays for kernels: contiguous aligned views, outputs, rows, typed views.
#include "support/numpy.h"

#include "support/module.h"

#include <string>

namespace velora {

nb::module_ numpy() {
    return nb::borrow<nb::module_>(imported_module("numpy"));
}

namespace {
/// numpy.ndarray, looked up once (a benign race under the GIL: both threads store the same type).
PyTypeObject* ndarray_type() {
    // The reference is released into a plain pointer and never dropped, so the type stays valid
    // and no static destructor touches Python at shutdown.
    static PyObject* type = nullptr;
    if (!type) type = nb::object(nb::module_::import_("numpy").attr("ndarray")).release().ptr();
    return reinterpret_cast<PyTypeObject*>(type);
}
}  // namespace

nb::object as_contiguous(nb::handle array_like, nb::handle dtype) {
    nb::module_ np = nb::module_::import_("numpy");
    // A null dtype and None both keep the element type of the input. Either call returns at least
    // one dimension, so a scalar comes back with shape (1,).
    nb::object a = dtype.is_valid() && !dtype.is_none()
                       ? np.attr("ascontiguousarray")(array_like, nb::arg("dtype") = dtype)
                       : np.attr("ascontiguousarray")(array_like);
    // ascontiguousarray keeps an array that is contiguous but not aligned for its element
    // type as it is (numpy allows one, e.g. frombuffer at an odd offset); kernels load whole
    // elements, so such an array is copied into fresh memory, which numpy aligns.
    if (!truthy(a.attr("flags").attr("aligned"))) a = a.attr("copy")();
    return a;
}

namespace {
/// v with the data, dimensions, rows (first axis) and columns (the other axes) of arr.
template <class View, class Arr> View with_shape(View& v, const Arr& arr) {
    v.ndim = (int)arr.ndim();
    v.data = arr.data();
    v.rows = arr.ndim() >= 1 ? arr.shape(0) : 1;
    v.cols = 1;
    // Every axis after the first is folded into the columns: shape (5, 2, 3) gives rows 5 and cols
    // 6, and a 1-D array keeps cols at 1.
    for (std::size_t d = 1; d < arr.ndim(); ++d) v.cols *= arr.shape(d);
    return v;
}
}  // namespace

F64View as_f64(nb::handle array_like) {
    using Arr = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
    F64View v;
    Arr arr;
    // Fast path: a numpy float64 array that is already C-contiguous, aligned and at least
    // one-dimensional is what ascontiguousarray would hand back, so it is used in place.
    const bool in_place = Py_TYPE(array_like.ptr()) == ndarray_type() && nb::try_cast(array_like, arr, false) &&
                          arr.ndim() >= 1 && reinterpret_cast<std::uintptr_t>(arr.data()) % alignof(double) == 0;
    // The type test is exact, so ndarray subclasses take the converting branch, as do 0-d arrays.
    // The order of the && tests matters: arr may be read only once try_cast has filled it.
    if (in_place) {
        v.owner = nb::borrow(array_like);
    } else {
        v.owner = as_contiguous(array_like, nb::module_::import_("numpy").attr("float64"));
        arr = nb::cast<Arr>(v.owner);
    }
    // The view keeps a bare pointer taken from the local arr; v.owner is what holds the memory
    // after arr goes out of scope.
    return with_shape(v, arr);
}

F64Buffer as_f64_inplace(nb::handle array) {
    nb::module_ np = nb::module_::import_("numpy");
    // Tested apart from writable_in_place, which would also reject a non-array, so that the caller
    // gets a message naming the actual problem.
    if (!is_instance(array, np.attr("ndarray"))) raise(PyExc_TypeError, "expected a numpy array to update in place");
    if (!detail::writable_in_place(array, "float64"))
        raise(PyExc_TypeError, "expected a writeable, aligned, C-contiguous float64 array to update in place");
    F64Buffer b;
    b.owner = nb::borrow(array);
    // The false forbids implicit conversion: a converted temporary would take the kernel's writes
    // and leave the caller's array unchanged.
    auto arr = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(b.owner, false);
    b.data = arr.data();
    b.size = arr.size();
    return b;
}

namespace {
/// numpy.empty(shape, T) and a pointer to its data.
template <class T> nb::object empty_of(nb::object shape, T** data) {
    // T comes from the caller's pointer, so a double** makes a float64 array and a std::int64_t**
    // an int64 one. The elements are uninitialised, so the kernel has to write each of them.
    nb::object out = numpy().attr("empty")(shape, nb::arg("dtype") = dtype_name<T>());
    *data = typed<T>(out).data;
    // The pointer stored in *data does not own anything; it is valid only while the returned array
    // is alive.
    return out;
}
}  // namespace

nb::object empty_f64(std::size_t rows, std::size_t cols, double** data) {
    return empty_of(nb::make_tuple(rows, cols), data);
}

// Makes shape (n,), whereas the two-size overload makes a 2-D array even when cols is 1.
nb::object empty_f64(std::size_t n, double** data) {
    return empty_of(nb::make_tuple(n), data);
}

I64View as_i64(nb::handle array_like) {
    nb::module_ np = nb::module_::import_("numpy");
    I64View v;
    // There is no in-place shortcut as in as_f64; ascontiguousarray decides whether to copy. Float
    // input is cast, so 2.7 arrives as 2.
    v.owner = as_contiguous(array_like, np.attr("int64"));
    auto arr = nb::cast<nb::ndarray<const std::int64_t, nb::c_contig, nb::device::cpu>>(v.owner);
    return with_shape(v, arr);
}

nb::object empty_i64(std::size_t n, std::int64_t** data) {
    return empty_of(nb::make_tuple(n), data);
}

nb::object empty_i64(std::size_t rows, std::size_t cols, std::int64_t** data) {
    return empty_of(nb::make_tuple(rows, cols), data);
}

char* array_data(nb::handle array) {
    nb::object iface = array.attr("__array_interface__");
    // The interface's "data" entry is a pair of address and read-only flag. Only the address is
    // used, so a caller that writes must know that the array is writeable.
    return reinterpret_cast<char*>(nb::cast<std::uintptr_t>(iface["data"][nb::int_(0)]));
}

RowsView as_rows(nb::handle array) {
    nb::module_ np = nb::module_::import_("numpy");
    RowsView v;
    v.owner = np.attr("ascontiguousarray")(array);
    // Object elements are reference-counted pointers, and moving them as raw bytes would bypass
    // the counts. hasobject also catches structured types with an object field.
    if (nb::cast<bool>(v.owner.attr("dtype").attr("hasobject")))
        raise(PyExc_TypeError, "arrays of Python objects have no fixed-size rows");
    std::size_t ndim = nb::cast<std::size_t>(v.owner.attr("ndim"));
    std::size_t nbytes = nb::cast<std::size_t>(v.owner.attr("nbytes"));
    v.rows = ndim >= 1 ? nb::cast<std::size_t>(v.owner.attr("shape")[nb::int_(0)]) : 1;
    // Shape (4, 3) of float64 holds 96 bytes, so each row is 24. With no rows the size is set to 0
    // to avoid dividing by zero.
    v.row_bytes = v.rows ? nbytes / v.rows : 0;
    v.data = array_data(v.owner);
    return v;
}

// ---- typed views ---------------------------------------------------------------

DType ArrayView::dtype() const {
    // Decided before the kind is looked at, because a byte-swapped float64 also has kind 'f' and
    // itemsize 8 but cannot be loaded as a double.
    if (!native || object) return DType::None;
    // Other float widths, such as the 2-byte half, have no kernel type and give None.
    if (kind == 'f') return itemsize == 4 ? DType::F32 : itemsize == 8 ? DType::F64 : DType::None;
    if (kind == 'i' || kind == 'u') {
        const bool s = kind == 'i';
        switch (itemsize) {
            case 1:
                return s ? DType::I8 : DType::U8;
            case 2:
                return s ? DType::I16 : DType::U16;
            case 4:
                return s ? DType::I32 : DType::U32;
            case 8:
                return s ? DType::I64 : DType::U64;
        }
    }
    return DType::None;
}

ArrayView array_view(nb::handle array) {
    ArrayView v;
    v.owner = nb::borrow(array);
    v.data = array_data(array);
    // Shape and strides are signed because a stride may be negative: for a reversed array, data
    // points at the first logical element, which has the highest address.
    for (nb::handle s : array.attr("shape")) v.shape.push_back(nb::cast<Py_ssize_t>(s));
    for (nb::handle s : array.attr("strides")) v.strides.push_back(nb::cast<Py_ssize_t>(s));
    nb::object dt = array.attr("dtype");
    v.itemsize = nb::cast<std::size_t>(dt.attr("itemsize"));
    v.kind = nb::cast<std::string>(dt.attr("kind"))[0];
    v.native = nb::cast<bool>(dt.attr("isnative"));
    v.object = nb::cast<bool>(dt.attr("hasobject"));
    return v;
}

namespace detail {

bool writable_in_place(nb::handle array, const char* dtype) {
    nb::module_ np = nb::module_::import_("numpy");
    // Comes first because the flags and dtype read below exist only on arrays; any other object is
    // simply false, not an error.
    if (!is_instance(array, np.attr("ndarray"))) return false;
    nb::object flags = array.attr("flags");
    // np.dtype(name) is in host byte order, so an array of the same type with swapped bytes
    // compares unequal and is refused.
    return eq(array.attr("dtype"), np.attr("dtype")(dtype)) && truthy(flags.attr("c_contiguous")) &&
           truthy(flags.attr("aligned")) && truthy(flags.attr("writeable"));
}

nb::object fresh_copy(nb::handle array_like, const char* dtype) {
    // numpy.array copies by default even when type and order already match, so writes to the
    // result never reach the input. CopyBack relies on this until commit() assigns the values
    // back.
    return nb::module_::import_("numpy").attr("array")(array_like, nb::arg("dtype") = dtype, nb::arg("order") = "C");
}

}  // namespace detail

// ---- tables and indexing --------------------------------------------------------

F64View as_f64_table(nb::handle X) {
    F64View v = as_f64(X);
    // Checked after the conversion, so nested lists are judged by the dimensions numpy gives them.
    // A scalar passes as a 1 x 1 table.
    if (v.ndim > 2)
        raise(PyExc_ValueError,
              "Expected a 2-D table (rows x columns), got an array of " + std::to_string(v.ndim) + " dimensions.");
    return v;
}

namespace {
[[noreturn]] void too_big() {
    raise(PyExc_ValueError,
          "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
}
}  // namespace

std::size_t size_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    // The builtin reports overflow instead of letting the product wrap: with a 64-bit size_t, 2^33
    // * 2^31 would become 0 and size an empty buffer.
    if (__builtin_mul_overflow(a, b, &r)) too_big();
    return r;
}

std::size_t size_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) too_big();
    return r;
}

nb::object columns(nb::handle X, nb::handle idx) {
    // For a numpy array, a list or index array in idx yields a copy, a slice yields a view, and a
    // single integer drops the column axis.
    return X[nb::make_tuple(all_rows(), idx)];
}

nb::object row_slice(nb::handle X, nb::handle start, nb::handle stop) {
    // On a numpy array this is a view, so writing to the result changes X.
    return X[slice_of(start, stop)];
}

}  // namespace velora
