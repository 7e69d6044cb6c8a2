// The alert-id datasets of feature files (see alert_ids.h).
#include "support/alert_ids.h"

namespace velora {

namespace {

/// What a pickled id array may refer to: the numpy reconstructors of arrays, dtypes and
/// scalars (numpy 1 and 2 module names), and the bytes decoder of old pickle protocols.
const char *const kIdArrayGlobals[][2] = {
    {"numpy", "ndarray"}, {"numpy", "dtype"},
    {"numpy._core.multiarray", "_reconstruct"}, {"numpy.core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"}, {"numpy.core.multiarray", "scalar"},
    {"numpy._core.numeric", "_frombuffer"}, {"numpy.core.numeric", "_frombuffer"},
    {"_codecs", "encode"},
};

nb::object id_array_find_class(nb::object self, nb::object module, nb::object name) {
    const std::string mod = nb::cast<std::string>(nb::str(module)), nm = nb::cast<std::string>(nb::str(name));
    nb::object pickle = nb::module_::import_("pickle");
    for (const auto &g : kIdArrayGlobals)
        if (mod == g[0] && nm == g[1])
            return pickle.attr("Unpickler").attr("find_class")(self, module, name);
    raise(pickle.attr("UnpicklingError"),
          nb::str(("refusing to load '" + mod + "." + nm + "' from " + nb::cast<std::string>(self.attr("where")) +
                   ": an alert-id array holds numbers and texts only")
                      .c_str()));
}

/// A pickle.Unpickler subclass whose find_class admits kIdArrayGlobals only.
nb::object id_array_unpickler() {
    nb::object find_class = function("find_class", id_array_find_class, {"self", "module", "name"},
                                     "Resolve only the numpy globals of an alert-id array.");
    nb::dict body;
    body["find_class"] = find_class;
    return nb::module_::import_("builtins")
        .attr("type")("_IdArrayUnpickler", nb::make_tuple(nb::module_::import_("pickle").attr("Unpickler")), body);
}

}  // namespace

nb::object ids_for_storage(nb::handle ids) {
    nb::object a = nb::module_::import_("numpy").attr("asarray")(ids);
    std::string kind = nb::cast<std::string>(a.attr("dtype").attr("kind"));
    if (kind == "b" || kind == "i" || kind == "u" || kind == "f")
        return a;
    nb::object text = nb::module_::import_("h5py").attr("string_dtype")();
    return a.attr("astype")(nb::module_::import_("builtins").attr("str")).attr("astype")(text);
}

nb::object read_ids(nb::handle dataset, const std::string &where) {
    nb::object h5py = nb::module_::import_("h5py"), np = nb::module_::import_("numpy");
    if (nb::cast<int>(dataset.attr("ndim")) == 1 && eq(dataset.attr("dtype"), np.attr("dtype")("uint8"))) {
        nb::object data = dataset[nb::ellipsis()].attr("tobytes")();
        nb::object reader = id_array_unpickler()(nb::module_::import_("io").attr("BytesIO")(data));
        nb::setattr(reader, "where", nb::str(where.c_str()));
        return np.attr("asarray")(reader.attr("load")());
    }
    if (!h5py.attr("check_string_dtype")(dataset.attr("dtype")).is_none())
        return dataset.attr("asstr")()[nb::ellipsis()];
    return dataset[nb::ellipsis()];
}

}  // namespace velora
