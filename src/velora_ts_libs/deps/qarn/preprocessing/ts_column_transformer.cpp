// A column transformer for time series: the input columns stay as they are and
// the columns each transformer derives from its selection are appended after them.
#include "support/fitted.h"
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static nb::object columns_of(nb::object X, nb::handle columns) {
    return X[nb::make_tuple(all_rows(), columns)];
}

/// A derived block as a 2-D table of one row per input row.
static nb::object as_block(nb::object block, nb::object X) {
    nb::object a = global("np").attr("asarray")(block);
    return a.attr("reshape")(X.attr("shape")[0], -1);
}

static nb::object tsct_fit(nb::object self, nb::object X, nb::object y) {
    nb::object np = global("np");
    X = np.attr("asarray")(X);
    nb::list fitted;
    for (nb::handle entry : self.attr("transformers")) {
        nb::object name = entry[0], columns = entry[2];
        nb::object t = global("clone")(entry[1]);
        t.attr("fit")(columns_of(X, columns), y);
        fitted.append(nb::make_tuple(name, t, columns));
    }
    nb::setattr(self, "transformers_", fitted);
    set_n_features(self, X);
    return self;
}

static nb::object tsct_transform(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "transformers_");
    nb::object np = global("np");
    X = np.attr("asarray")(X);
    check_n_features(self, X);  // the transformers' columns are positions of the fitted width
    nb::list blocks;
    blocks.append(X);
    for (nb::handle entry : self.attr("transformers_"))
        blocks.append(as_block(entry[1].attr("transform")(columns_of(X, entry[2])), X));
    return np.attr("hstack")(blocks);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin", "clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    Class(m, "TSColumnTransformer", {global("TransformerMixin"), global("BaseEstimator")},
          "Appends derived columns to a series table.\n\n"
          "transform(X) returns X followed by the output of every transformer on its columns,\n"
          "in the order of `transformers`: the derived columns are the last of the result.\n\n"
          "Parameters\n----------\n"
          "transformers : list of (name, transformer, columns)\n"
          "    A clone of each transformer is fitted on the columns (positions) of X it names.")
        .def_init({"self", "transformers"})
        .def("fit", tsct_fit, {"self", "X", arg("y") = none()}, "Fit a clone of every transformer; returns self.")
        .def("transform", tsct_transform, {"self", "X"}, "X followed by the derived columns.")
        .finish();
}
