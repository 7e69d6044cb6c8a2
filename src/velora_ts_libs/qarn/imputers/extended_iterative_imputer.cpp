// An iterative imputer whose fitted imputation sequence rests as plain
// dictionaries, so a pickle of it holds no private record type of scikit-learn.
// The sequence is turned back into the records the base class works with only
// while a transform runs, on a copy of the object that the call owns.
#include "support/velora.h"
#include "support/keep.h"

#include <string>

using namespace velora;

static nb::handle ExtendedIterativeImputer;

/// Records of imputation_sequence_ to dictionaries in new_imputation_sequence_.
static void forward_conversion(nb::object self) {
    if (nb::len(nb::object(self.attr("imputation_sequence_"))) == 0) return;
    nb::list records;
    for (nb::handle triplet : self.attr("imputation_sequence_")) records.append(triplet.attr("_asdict")());
    nb::setattr(self, "new_imputation_sequence_", records);
}

/// Dictionaries of new_imputation_sequence_ back to records in imputation_sequence_.
static void back_to_original(nb::object self) {
    if (nb::len(nb::object(self.attr("new_imputation_sequence_"))) == 0) return;
    nb::list triplets;
    for (nb::handle record : self.attr("new_imputation_sequence_")) {
        nb::object make = global("_ImputerTriplet");
        // _ImputerTriplet(**record): a mapping's entries become the keyword arguments.
        if (!is_dict(record) && !nb::hasattr(record, "keys"))
            raise(PyExc_TypeError, std::string("_ImputerTriplet() argument after ** must be a mapping, not ") +
                                       type_name(record));
        nb::dict fields;
        fields.update(record);
        triplets.append(make(**fields));
    }
    nb::setattr(self, "imputation_sequence_", triplets);
}

static nb::object base_of(nb::object self) {
    return super_(ExtendedIterativeImputer, self);
}

static nb::object eii_fit(nb::object self, nb::object X, nb::object y) {
    nb::object result = base_of(self).attr("fit")(X, y);
    self.attr("_forward_conversion")();
    nb::setattr(self, "imputation_sequence_", nb::list());
    return result;
}

static nb::object eii_transform(nb::object self, nb::object X) {
    // The records become triplets on a shallow copy of the object, which the base transform
    // reads: the object itself stays at rest throughout, so threads sharing it never see
    // each other's triplets (or an emptied sequence) and a failed call leaves it as it was.
    nb::object view = import_name("copy", "copy")(self);
    view.attr("_back_to_original")();
    nb::setattr(view, "new_imputation_sequence_", nb::list());
    nb::object result = base_of(view).attr("transform")(X);
    view.attr("_forward_conversion")();
    // Back at rest with records remade from the sequence just used (new dictionaries of the
    // same content), each attribute replaced whole.
    nb::setattr(self, "new_imputation_sequence_", view.attr("new_imputation_sequence_"));
    nb::setattr(self, "imputation_sequence_", nb::list());
    return result;
}

static nb::object eii_fit_transformform(nb::object self, nb::object X, nb::object y) {
    nb::object result = base_of(self).attr("fit_transform")(X, y);
    self.attr("_forward_conversion")();
    nb::setattr(self, "imputation_sequence_", nb::list());
    return result;
}

static nb::object eii_fit_transform(nb::object self, nb::object X, nb::object y, nb::dict params) {
    nb::object result = base_of(self).attr("fit_transform")(X, y, **params);
    self.attr("_forward_conversion")();
    nb::setattr(self, "imputation_sequence_", nb::list());
    return result;
}

VELORA_MODULE(m) {
    m.import_from("sklearn.experimental", {"enable_iterative_imputer"});
    m.import_from("sklearn.impute", {"IterativeImputer"});
    m.import_from("sklearn.impute._iterative", {"_ImputerTriplet"});

    ExtendedIterativeImputer =
        keep(Class(m, "ExtendedIterativeImputer", {global("IterativeImputer")})
                 .def("_forward_conversion", forward_conversion, {"self"})
                 .def("_back_to_original", back_to_original, {"self"})
                 .def("fit", eii_fit, {"self", "X", arg("y") = none()})
                 .def("transform", eii_transform, {"self", "X"})
                 .def("fit_transformform", eii_fit_transformform, {"self", "X", "y"})
                 .def("fit_transform", eii_fit_transform, {"self", "X", arg("y") = none(), varkw("params")})
                 .finish());
}
