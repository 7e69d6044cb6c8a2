// Transformers that change the inputs X and the targets y together, and map
// predictions of the transformed targets back.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// ---- DualTransformer ------------------------------------------------------------------

static nb::object dual_fit(nb::object self, nb::object, nb::object) { return self; }

static nb::object dual_transform(nb::object self, nb::object, nb::object) {
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(nb::str(nb::type_name(self.type()))) + " does not implement transform");
}

static nb::object dual_inverse_transform(nb::object self, nb::object) {
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(nb::str(nb::type_name(self.type()))) + " does not implement inverse_transform");
}

// ---- XYScaler --------------------------------------------------------------------------

/// Column means and scales (standard deviations, 1 where a column is constant) of a 2-D table.
static nb::object moments(nb::object table) {
    nb::object np = global("np");
    nb::object mean = np.attr("mean")(table, "axis"_a = 0);
    nb::object scale = np.attr("std")(table, "axis"_a = 0);
    scale[scale.attr("__eq__")(0.0)] = 1.0;
    return nb::make_tuple(mean, scale);
}

/// y as a float table of one row per sample.
static nb::object as_rows(nb::object y) {
    nb::object np = global("np");
    nb::object a = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    return a.attr("reshape")(nb::len(a), -1);
}

static nb::object xy_fit(nb::object self, nb::object X, nb::object y) {
    nb::object np = global("np");
    nb::object x = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    nb::object mx = moments(x);
    nb::setattr(self, "mean_x_", mx[0]);
    nb::setattr(self, "scale_x_", mx[1]);
    if (y.is_none()) {
        nb::setattr(self, "mean_y_", nb::none());
        nb::setattr(self, "scale_y_", nb::none());
    } else {
        nb::object my = moments(as_rows(y));
        nb::setattr(self, "mean_y_", my[0]);
        nb::setattr(self, "scale_y_", my[1]);
    }
    return self;
}

static nb::object xy_transform(nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, "mean_x_");
    nb::object np = global("np");
    nb::object x = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    nb::object xs = (x - self.attr("mean_x_")) / self.attr("scale_x_");
    if (y.is_none())
        return xs;
    if (self.attr("scale_y_").is_none())
        raise(PyExc_ValueError, "XYScaler was fitted without y: it cannot scale a target");
    nb::object a = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    nb::object ys = ((as_rows(a) - self.attr("mean_y_")) / self.attr("scale_y_")).attr("reshape")(a.attr("shape"));
    return nb::make_tuple(xs, ys);
}

static nb::object xy_inverse_transform(nb::object self, nb::object y) {
    global("check_is_fitted")(self, "mean_x_");
    if (self.attr("scale_y_").is_none())
        raise(PyExc_ValueError, "XYScaler was fitted without y: there are no target scales to undo");
    nb::object np = global("np");
    nb::object a = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
    nb::object scale = self.attr("scale_y_"), mean = self.attr("mean_y_");
    if (nb::cast<long>(a.attr("ndim")) == 1 && nb::len(scale) != 1)
        return (as_rows(a) * scale + mean).attr("reshape")(a.attr("shape"));
    return a * scale + mean;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    Class(m, "DualTransformer", {global("BaseEstimator")},
          "Base of the transformers that change X and y together.\n\n"
          "transform(X, y=None) returns the new X, or the pair (X, y) when y is given;\n"
          "inverse_transform(y) maps predictions of the transformed targets back.")
        .def("fit", dual_fit, {"self", "X", arg("y") = none()}, "Fit the transformer; returns self.")
        .def("transform", dual_transform, {"self", "X", arg("y") = none()},
             "Transform X (and y); implemented by the derived classes.")
        .def("inverse_transform", dual_inverse_transform, {"self", "y"},
             "Map transformed targets back; implemented by the derived classes.")
        .finish();

    Class(m, "XYScaler", {global("DualTransformer")},
          "Standardises the columns of X and of y (mean 0, standard deviation 1; constant\n"
          "columns are only centred) and maps scaled predictions back.\n\n"
          "It has no fit_transform: fit(X, y), then transform(X, y).")
        .def("fit", xy_fit, {"self", "X", arg("y") = none()},
             "Learn the column means and scales of X and, when given, of y; returns self.")
        .def("transform", xy_transform, {"self", "X", arg("y") = none()},
             "Scaled X, or the pair (scaled X, scaled y) when y is given.")
        .def("inverse_transform", xy_inverse_transform, {"self", "y"},
             "Predictions of scaled targets in target units (columns as in the y of fit).")
        .finish();
}
