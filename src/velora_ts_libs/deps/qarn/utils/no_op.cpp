// The identity step: the empty alternative of a stage of the pipeline-path search.
#include "support/velora.h"
#include "support/sklearn_roles.h"

using namespace velora;

// Hands back the same object, so a chained call such as fit(X, y).transform(X) works. The tuple
// absorbs y and other extra positional arguments; nothing is learned or stored.
static nb::object noop_fit(nb::object self, nb::tuple) {
    return self;
}

// Returns the very object it was given, with no copy or conversion, so a later step that changes X
// in place changes the caller's data too.
static nb::object noop_transform(nb::object, nb::object X, nb::tuple) {
    return X;
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    Class(m, "NoOp", {global("BaseEstimator"), global("TransformerMixin")},
          "No-operation transformer, for a user who wants an empty fill in a stage of QARNPipeline.\n\n"
          "To try PCA as the data transformation before a random-forest regressor, and also the\n"
          "random-forest regressor on the untransformed data, give the stages\n"
          "[[PCA(), NoOp()], [RandomForestRegressor()]].")
        .def_init({"self"})
        .def("fit", noop_fit, {"self", varargs("args")}, "No operation fit")
        .def("transform", noop_transform, {"self", "X", varargs("args")}, "No operation transform")
        .finish();
    declare_transformer(global("NoOp"));
}
