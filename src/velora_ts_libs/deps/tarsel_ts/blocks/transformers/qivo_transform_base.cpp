// Base of the segmentation blocks over the time-series engine's segmenters. A subclass
// names the engine's segmenter factory in the property `_get_transform`; the block calls
// it with `max_error`, `skip` and `use_relative` and replaces every value column by its
// piecewise-linear approximation.
#include "support/velora.h"

using namespace velora;

// Subclasses take further arguments (*args), so the parameters are listed here rather
// than read from the constructor's signature.
static nb::object segmenter_get_params(nb::object self, nb::object) {
    nb::dict params;
    for (const char* name : {"max_error", "skip", "use_relative"}) params[name] = self.attr(name);
    return params;
}

static nb::object segmenter_fit(nb::object self, nb::object, nb::object) {
    return self;
}

static nb::object segmenter_transform(nb::object self, nb::object X) {
    nb::object np = global("np");
    nb::object segmenter =
        self.attr("_get_transform")(self.attr("max_error"), self.attr("skip"), self.attr("use_relative"));
    nb::object a = np.attr("asarray")(X, nb::arg("dtype") = np.attr("float64"));
    long ndim = nb::cast<long>(a.attr("ndim"));
    if (ndim == 1) return segmenter.attr("transform")(a);
    if (ndim != 2) raise(PyExc_ValueError, "a segmentation block takes a series: a 1-D or 2-D array");
    nb::object out = np.attr("empty_like")(a);
    long cols = nb::cast<long>(a.attr("shape")[1]);
    nb::object all = all_rows();
    for (long j = 0; j < cols; ++j) {
        nb::object key = nb::make_tuple(all, nb::int_(j));
        out[key] = segmenter.attr("transform")(a[key]);
    }
    return out;
}

static nb::object segmenter_get_transform(nb::object self) {
    raise(PyExc_NotImplementedError,
          type_name(self) + " names no segmenter in _get_transform");
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    Class(m, "QivoSegmenterBase", {global("ModuleBase"), global("TransformerMixin"), global("BaseEstimator")},
          "Segmentation block: every value column becomes its piecewise-linear approximation by\n"
          "the engine segmenter that `_get_transform` names, built with `max_error`, `skip` and\n"
          "`use_relative`.")
        .def_init({"self", kwonly("max_error"), kwonly("skip"), kwonly("use_relative") = false})
        .def("get_params", segmenter_get_params, {"self", arg("deep") = true}, "max_error, skip and use_relative.")
        .def("fit", segmenter_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", segmenter_transform, {"self", "X"},
             "The piecewise-linear approximation of every column of X.")
        .def_property("_get_transform", segmenter_get_transform)
        .finish();
}
