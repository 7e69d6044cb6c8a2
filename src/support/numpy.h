// numpy arrays for kernels: views that guarantee the element type, C order and alignment a
// kernel reads (copying when they must), output arrays, sizes, and the typed view with a
// dtype dispatch and copy-back for kernels templated on the element type.
#pragma once

#include "support/py.h"

#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace velora {

/// The numpy module (import numpy), for bodies that call numpy itself rather than the
/// module's global `np` (which tests may replace).
nb::module_ numpy();

// ---- numpy buffers for kernels --------------------------------------------

/// A contiguous, aligned float64 view of any array-like (numpy.ascontiguousarray(x, float64),
/// copied when numpy leaves it unaligned). `owner` keeps the converted array alive while the
/// view is used; a float64 numpy array that needs no conversion is used in place.
struct F64View {
    nb::object owner;
    const double* data = nullptr;
    std::size_t rows = 0, cols = 0;  // 1-D arrays have cols == 1
    int ndim = 0;
};
F64View as_f64(nb::handle array_like);
/// numpy.ascontiguousarray(x[, dtype]) whose data is also aligned for its element type (an
/// unaligned array is copied): the form any array must have before a kernel reads it as T*.
nb::object as_contiguous(nb::handle array_like, nb::handle dtype = nb::handle());
/// A writable view of the very memory of a numpy array that is float64, C-contiguous, aligned
/// and writeable (no copy: kernels update it in place); TypeError for any other object.
struct F64Buffer {
    nb::object owner;
    double* data = nullptr;
    std::size_t size = 0;
};
F64Buffer as_f64_inplace(nb::handle array);
/// numpy.empty(shape, float64) and a pointer to its data, for kernel outputs.
nb::object empty_f64(std::size_t rows, std::size_t cols, double** data);
nb::object empty_f64(std::size_t n, double** data);

// ---- numpy tables and indexing ----------------------------------------------

/// as_f64 of a table: one row per time step; a 1-D array is one column (cols 1),
/// more than two dimensions are refused with ValueError.
F64View as_f64_table(nb::handle X);
/// a * b and a + b for array sizes computed from arguments (a window length times a column
/// count, ...): ValueError, with numpy's words, when the result does not fit size_t, before a
/// buffer is sized or a loop bounded by a wrapped value.
std::size_t size_mul(std::size_t a, std::size_t b);
std::size_t size_add(std::size_t a, std::size_t b);
/// X[:, idx]
nb::object columns(nb::handle X, nb::handle idx);
/// X[start:stop] (None for an open end)
nb::object row_slice(nb::handle X, nb::handle start, nb::handle stop);

/// A contiguous int64 view of any array-like (numpy.ascontiguousarray(x, int64)).
struct I64View {
    nb::object owner;
    const std::int64_t* data = nullptr;
    std::size_t rows = 0, cols = 0;  // 1-D arrays have cols == 1
    int ndim = 0;
};
I64View as_i64(nb::handle array_like);
/// numpy.empty(shape, int64) and a pointer to its data, for kernel outputs.
nb::object empty_i64(std::size_t n, std::int64_t** data);
nb::object empty_i64(std::size_t rows, std::size_t cols, std::int64_t** data);

/// The rows of an array of any fixed-size element type (numpy.ascontiguousarray(x),
/// element type kept): `rows` along the first axis, `row_bytes` bytes each, for kernels
/// that move whole rows. Arrays holding Python objects raise TypeError.
struct RowsView {
    nb::object owner;
    const char* data = nullptr;
    std::size_t rows = 0, row_bytes = 0;
};
RowsView as_rows(nb::handle array);
/// The data pointer of a C-contiguous numpy array made by the caller (an output).
char* array_data(nb::handle array);

// ---- typed views ---------------------------------------------------------------

/// Element types kernels take as they are: numpy's integer and float types in the
/// host's byte order. Anything else (bool, complex, strings, objects, a swapped byte
/// order) is DType::None.
enum class DType { None, I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

/// Calls f(T{}) with the C++ type of `t` (nothing for DType::None), so one generic
/// lambda serves every element type: dispatch(a.dtype(), [&](auto zero) { using T = decltype(zero); ... }).
template <class F> void dispatch(DType t, F&& f) {
    switch (t) {
        case DType::I8:
            f(std::int8_t{});
            break;
        case DType::I16:
            f(std::int16_t{});
            break;
        case DType::I32:
            f(std::int32_t{});
            break;
        case DType::I64:
            f(std::int64_t{});
            break;
        case DType::U8:
            f(std::uint8_t{});
            break;
        case DType::U16:
            f(std::uint16_t{});
            break;
        case DType::U32:
            f(std::uint32_t{});
            break;
        case DType::U64:
            f(std::uint64_t{});
            break;
        case DType::F32:
            f(float{});
            break;
        case DType::F64:
            f(double{});
            break;
        case DType::None:
            break;
    }
}

/// The numpy name of the element type T ("float64", "int64", "uint64", ...).
template <class T> constexpr const char* dtype_name() {
    using U = std::remove_const_t<T>;
    if constexpr (std::is_same_v<U, double>)
        return "float64";
    else if constexpr (std::is_same_v<U, float>)
        return "float32";
    else if constexpr (std::is_same_v<U, std::int8_t>)
        return "int8";
    else if constexpr (std::is_same_v<U, std::int16_t>)
        return "int16";
    else if constexpr (std::is_same_v<U, std::int32_t>)
        return "int32";
    else if constexpr (std::is_same_v<U, std::int64_t>)
        return "int64";
    else if constexpr (std::is_same_v<U, std::uint8_t>)
        return "uint8";
    else if constexpr (std::is_same_v<U, std::uint16_t>)
        return "uint16";
    else if constexpr (std::is_same_v<U, std::uint32_t>)
        return "uint32";
    else {
        static_assert(std::is_same_v<U, std::uint64_t>, "not a numpy element type");
        return "uint64";
    }
}

namespace detail {
/// True when `array` is a numpy array of `dtype` that is writeable, aligned and C-contiguous.
bool writable_in_place(nb::handle array, const char* dtype);
/// numpy.array(array_like, dtype, order="C"): a fresh C-ordered copy.
nb::object fresh_copy(nb::handle array_like, const char* dtype);
}  // namespace detail

/// A numpy array's memory as it is (no conversion): data pointer, shape, byte strides and
/// element description, for kernels that read any layout through strides or move bytes.
/// `owner` keeps the array alive.
struct ArrayView {
    nb::object owner;
    char* data = nullptr;
    std::vector<Py_ssize_t> shape, strides;
    std::size_t itemsize = 0;
    char kind = 0;  // numpy's dtype.kind: 'f', 'i', 'u', 'b', 'O', ...
    bool native = true, object = false;

    /// The element type as kernels take it (DType::None when they do not).
    DType dtype() const;
    template <class T> T* as() const { return reinterpret_cast<T*>(data); }
};
/// The view of a numpy array (an output made by the caller, or an input already
/// converted with as_contiguous when the kernel needs C order).
ArrayView array_view(nb::handle array);

/// A C-contiguous, aligned array of element type T: `data`, `shape`, and `owner`
/// keeping the memory alive.
template <class T> struct Typed {
    nb::object owner;
    T* data = nullptr;
    std::vector<std::size_t> shape;
    std::size_t size() const {
        std::size_t n = 1;
        for (auto s : shape) n *= s;
        return n;
    }
    /// The length of axis i (0 past the last axis).
    std::size_t dim(std::size_t i) const { return i < shape.size() ? shape[i] : 0; }
};

/// The memory of `array`, which must already be a C-contiguous numpy array of element type
/// T (an output the caller made, or the result of as_contiguous); TypeError otherwise.
template <class T> Typed<T> typed(nb::handle array) {
    Typed<T> t;
    t.owner = nb::borrow(array);
    auto a = nb::cast<nb::ndarray<T, nb::c_contig, nb::device::cpu>>(array);
    t.data = a.data();
    for (std::size_t d = 0; d < a.ndim(); ++d) t.shape.push_back(a.shape(d));
    return t;
}

/// A read-only T view of any array-like: numpy.ascontiguousarray(x, T), aligned (a
/// converted copy when x differs; read-only arrays are fine).
template <class T> Typed<const T> read_as(nb::handle array_like) {
    return typed<const T>(as_contiguous(array_like, nb::str(dtype_name<T>())));
}

/// An array of element type T whose new values end up in the caller's array `target`:
/// the kernel writes `work` directly when target is a writeable, aligned, C-contiguous
/// numpy array of that type, else into a copy that commit() assigns back (target[...] = copy).
template <class T = double> struct CopyBack {
    nb::object target;
    Typed<T> work;
    bool direct = false;

    explicit CopyBack(nb::handle t) : target(nb::borrow(t)) {
        direct = detail::writable_in_place(t, dtype_name<T>());
        work = typed<T>(direct ? target : detail::fresh_copy(t, dtype_name<T>()));
    }
    /// Puts the values into the caller's array (nothing to do when written in place).
    void commit() {
        if (!direct) target[nb::ellipsis()] = work.owner;
    }
};

}  // namespace velora
