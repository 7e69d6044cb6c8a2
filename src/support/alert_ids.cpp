// The alert-id datasets of feature files (see alert_ids.h).
#include "support/alert_ids.h"

#include "support/unpickle.h"

namespace velora {

// Puts alert ids into a storable array and reads stored ones back. Writing keeps number and
// truth-value arrays unchanged and turns the rest into text; reading picks its path from the
// dataset's rank and dtype.
nb::object ids_for_storage(nb::handle ids) {
    nb::object a = nb::module_::import_("numpy").attr("asarray")(ids);
    std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f") return a;
    nb::object text = nb::module_::import_("h5py").attr("string_dtype")();
    // Going through str first gives mixed ids one text form: [1, None] becomes "1" and "None"
    // before the h5py string dtype is applied.
    return a.attr("astype")(nb::module_::import_("builtins").attr("str")).attr("astype")(text);
}

nb::object read_ids(nb::handle dataset, const std::string& where) {
    nb::object h5py = nb::module_::import_("h5py"), np = nb::module_::import_("numpy");
    if (nb::cast<int>(dataset.attr("ndim")) == 1 && eq(dataset.attr("dtype"), np.attr("dtype")("uint8"))) {
        nb::object data = dataset[nb::ellipsis()].attr("tobytes")();
        return np.attr("asarray")(restricted_loads(
            data, kFeatureIds,
            "refusing to load '%s' from " + where + ": an alert-id array holds numbers and texts only"));
    }
    // Without asstr, h5py would return these ids as bytes, not str.
    if (!h5py.attr("check_string_dtype")(dataset.attr("dtype")).is_none())
        return dataset.attr("asstr")()[nb::ellipsis()];
    return dataset[nb::ellipsis()];
}

}  // namespace velora
