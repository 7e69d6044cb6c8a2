// Segmenters of the time-series engine: `regression(max_error, skip, use_relative)` gives a
// segmenter that cuts a series into pieces fitted by least-squares lines.
#include "support/velora.h"
#include "kernels/segmenters/regression.hpp"

using namespace velora;
namespace seg = velora::segmenters;

/// The segments of a 1-D finite series under the segmenter's settings.
static std::vector<seg::Segment> segments_of(nb::object self, nb::object values, std::size_t& n) {
    nb::object np = global("np");
    // Lists and integer arrays are accepted too, since asarray turns them into float64 before the
    // dimension and finiteness checks.
    nb::object array = np.attr("asarray")(values, nb::arg("dtype") = np.attr("float64"));
    if (nb::cast<long>(array.attr("ndim")) != 1)
        raise(PyExc_ValueError, "a segmenter takes one series: a 1-D array of values");
    // An empty series passes this test, because all() over no elements is true.
    if (!truthy(np.attr("isfinite")(array).attr("all")()))
        raise(PyExc_ValueError, "the series holds NaN or infinite values");
    F64View v = as_f64(array);
    n = v.rows;
    // The settings are read from the attributes on each call and turned into plain C++ values
    // while the GIL is still held, as the kernel call below may not touch Python objects.
    double max_error = nb::cast<double>(self.attr("max_error"));
    long skip = nb::cast<long>(self.attr("skip"));
    bool relative = truthy(self.attr("use_relative"));
    // Declared last so that it is destroyed first: the GIL is held again before the Python
    // references above are dropped.
    nb::gil_scoped_release release;
    // The clamp comes before the unsigned conversion, so a skip of -1 becomes 1 and not a huge
    // step.
    return seg::regression_segments(v.data, v.rows, max_error, std::size_t(std::max(skip, 1L)), relative);
}

static void segmenter_init(nb::object self, nb::object max_error, nb::object skip, nb::object use_relative) {
    // True and False are refused by name because Python's bool is a subclass of int.
    // operator.index raises for floats such as 2.0 but accepts NumPy integers.
    if (nb::isinstance<nb::bool_>(skip) || !nb::isinstance<nb::int_>(global("operator").attr("index")(skip)))
        raise(PyExc_TypeError, "skip must be an integer");
    if (lt(skip, nb::int_(1))) raise(PyExc_ValueError, "skip must be at least 1");
    double e = nb::cast<double>(global("float")(max_error));
    // Written as a negated comparison so that NaN, which fails every comparison, is rejected as
    // well. Zero and infinity pass.
    if (!(e >= 0)) raise(PyExc_ValueError, "max_error must be a number of at least 0");
    // The caller's own objects are stored, not the converted numbers, so the repr shows
    // max_error=1 as 1 and not as 1.0.
    nb::setattr(self, "max_error", max_error);
    nb::setattr(self, "skip", skip);
    nb::setattr(self, "use_relative", use_relative);
}

static nb::object segmenter_segment(nb::object self, nb::object values) {
    std::size_t n = 0;
    std::vector<seg::Segment> segs = segments_of(self, values, n);
    double* out;
    // One row of five doubles per segment, filled front to back through `out`: three segments take
    // 15 writes. The order of the writes below is the column order that the method's docstring
    // promises.
    nb::object result = empty_f64(segs.size(), 5, &out);
    for (const seg::Segment& s : segs) {
        *out++ = double(s.start);
        *out++ = double(s.end);
        *out++ = s.slope;
        *out++ = s.intercept;
        *out++ = s.error;
    }
    return result;
}

static nb::object segmenter_transform(nb::object self, nb::object values) {
    std::size_t n = 0;
    std::vector<seg::Segment> segs = segments_of(self, values, n);
    double* out;
    // The length n is filled in by segments_of, so the output can only be allocated after that
    // call.
    nb::object result = empty_f64(n, &out);
    seg::segment_values(segs, out);
    return result;
}

static nb::object segmenter_repr(nb::object self) {
    return nb::str("RegressionSegmenter(max_error={!r}, skip={!r}, use_relative={!r})")
        .attr("format")(self.attr("max_error"), self.attr("skip"), self.attr("use_relative"));
}

static nb::object regression(nb::object max_error, nb::object skip, nb::object use_relative) {
    // Going through the Python class means segmenter_init checks the arguments here as well.
    return global("RegressionSegmenter")(max_error, skip, use_relative);
}

VELORA_MODULE(m) {
    // These imports supply the names that the functions above fetch with global("np") and
    // global("operator").
    m.import("numpy", "np");
    m.import("operator");
    Class(m, "RegressionSegmenter", {},
          "Cuts a series into pieces fitted by least-squares lines.\n\n"
          "A piece starts with two points and grows by `skip` points while the root-mean-square\n"
          "residual of its line stays within `max_error` (with `use_relative`, divided by the mean\n"
          "absolute value of the piece's points).")
        .def("__init__", segmenter_init, {"self", "max_error", "skip", arg("use_relative") = false})
        .def("segment", segmenter_segment, {"self", "values"},
             "The pieces of a 1-D series, one row each: start, end (exclusive), slope, the fitted\n"
             "value at start, and the fit error.")
        .def("transform", segmenter_transform, {"self", "values"},
             "The piecewise-linear approximation of a 1-D series (same length).")
        .def("__call__", segmenter_transform, {"self", "values"}, "Same as transform.")
        .def("__repr__", segmenter_repr, {"self"})
        .finish();
    m.def("regression", regression, {"max_error", "skip", arg("use_relative") = false},
          "Segmenter by least-squares lines (see RegressionSegmenter).");
}
