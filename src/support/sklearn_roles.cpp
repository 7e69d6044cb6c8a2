// What scikit-learn reads off an estimator besides its parameters.
#include "support/sklearn_roles.h"

namespace velora {

nb::object declare_transformer(nb::object cls) {
    // The method reaches its class through a weak reference: the class holds the method, and a
    // strong one would make a cycle the collector cannot see through the C++ closure.
    nb::object owner = import_name("weakref", "ref")(cls);
    std::string name = nb::cast<std::string>(cls.attr("__qualname__"));
    nb::object tags_method = function(
        "__sklearn_tags__",
        [owner](nb::object self) {
            nb::object tags = super_(owner(), self).attr("__sklearn_tags__")();
            if (tags.attr("transformer_tags").is_none())
                tags.attr("transformer_tags") = import_name("sklearn.utils", "TransformerTags")();
            return tags;
        },
        {"self"}, "The estimator tags of the bases, marked as a transformer's.", name + ".__sklearn_tags__");
    nb::setattr(cls, "__sklearn_tags__", tags_method);
    return cls;
}

static bool nothing_to_fit(nb::object) {
    return true;
}

nb::object declare_stateless(nb::object cls) {
    std::string name = nb::cast<std::string>(cls.attr("__qualname__"));
    nb::setattr(cls, "__sklearn_is_fitted__",
                function("__sklearn_is_fitted__", nothing_to_fit, {"self"}, "True: there is nothing to learn.",
                         name + ".__sklearn_is_fitted__"));
    return cls;
}

}  // namespace velora
