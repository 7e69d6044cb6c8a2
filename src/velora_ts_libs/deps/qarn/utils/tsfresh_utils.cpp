// Descriptions of tsfresh's feature calculators.
#include "support/velora.h"

using namespace velora;

/// {calculator name: its documentation} for every feature calculator of tsfresh.
static nb::object get_feature_calc_mapper() {
    nb::object calculators = nb::module_::import_("tsfresh.feature_extraction.feature_calculators");
    nb::dict mapping;
    for (nb::handle name : global("dir")(calculators)) {
        nb::object f = calculators.attr(name);
        // The module's dir() also lists imports and helpers; tsfresh marks its calculators with an
        // fctype attribute, so both tests must pass for a name to enter the mapping.
        if (nb::hasattr(f, "fctype") && global("callable")(f).is(Py_True)) {
            nb::object doc = f.attr("__doc__");
            // A calculator without a docstring maps to an empty string, not None.
            mapping[name] = doc.is_none() ? nb::str("") : doc;
        }
    }
    return mapping;
}

VELORA_MODULE(m) {
    m.def("get_feature_calc_mapper", get_feature_calc_mapper, {},
          "Mapping from the name of every tsfresh feature calculator to its description.");
}
