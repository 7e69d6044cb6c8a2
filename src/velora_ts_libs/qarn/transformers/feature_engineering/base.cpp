// Base classes of the package's transformers: DataTransformer for transformers
// of the data columns, TargetTransformer for transformers whose target output
// can be mapped back with inverse_transform.
#include "support/velora.h"

using namespace velora;

static void data_transformer_init(nb::object self) {
    // Both base classes use this constructor. None means that no size has been recorded, and no
    // base method changes it. A derived class with its own constructor has to call this one, or
    // the two attributes will not exist.
    nb::setattr(self, "_input_data_dim", nb::none());
    nb::setattr(self, "_output_data_dim", nb::none());
}

static nb::object data_transformer_fit(nb::object self, nb::object, nb::object) {
    // Learns nothing, so a stateless transformer needs to supply only transform. Returning self
    // matters: TransformerMixin's fit_transform calls transform on the result of fit.
    return self;
}

static nb::object data_transformer_transform(nb::object self, nb::object, nb::object) {
    // The name comes from the object's actual type, so the message points to the derived class
    // that lacks the method.
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(nb::str(nb::type_name(self.type()))) + " does not implement transform");
}

static nb::object target_transformer_inverse_transform(nb::object self, nb::object) {
    raise(PyExc_NotImplementedError,
          nb::cast<std::string>(nb::str(nb::type_name(self.type()))) + " does not implement inverse_transform");
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});

    Class(m, "DataTransformer", {global("TransformerMixin"), global("BaseEstimator")},
          "Base class of the transformers of data columns.")
        .def("__init__", data_transformer_init, {"self"})
        .def("fit", data_transformer_fit, {"self", "X", arg("y") = none()}, "Fit the transformer; returns self.")
        .def("transform", data_transformer_transform, {"self", "X", arg("y") = none()},
             "Transform X; implemented by the derived classes.")
        .finish();

    // Only inverse_transform is declared here. There is no fit or transform to inherit, so derived
    // classes bring their own.
    Class(m, "TargetTransformer", {global("TransformerMixin"), global("BaseEstimator")},
          "Base class of the transformers whose target output can be mapped back.")
        .def("__init__", data_transformer_init, {"self"})
        .def("inverse_transform", target_transformer_inverse_transform, {"self", "y"},
             "Map transformed targets back to the original scale; implemented by the derived classes.")
        .finish();
}
