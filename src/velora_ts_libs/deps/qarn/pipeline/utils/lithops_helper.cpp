// Preparation of a serverless search: the stages the activations receive.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

/// A candidate as the activations receive it: nested lists rebuilt, an estimator an
/// unfitted copy, a (name, estimator) pair a new pair with a copy.
static nb::object replaced(nb::handle candidate) {
    nb::object clone = global("clone");
    if (is_list(candidate)) {
        bool pair = nb::len(candidate) == 2 && is_str(candidate[0]);
        if (!pair) {
            nb::list inner;
            for (nb::handle c : candidate) inner.append(replaced(c));
            return inner;
        }
    }
    if ((is_tuple(candidate) || is_list(candidate)) && nb::len(candidate) == 2)
        return nb::make_tuple(candidate[0], clone(candidate[1], "safe"_a = false));
    return clone(candidate, "safe"_a = false);
}

static nb::object replace_qarn_classes(nb::object stages) {
    nb::list out;
    for (nb::handle stage : stages) {
        nb::list candidates;
        for (nb::handle candidate : stage) candidates.append(replaced(candidate));
        out.append(candidates);
    }
    return out;
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"clone"});
    m.def("replace_qarn_classes", replace_qarn_classes, {"stages"},
          "New stage lists for a serverless search: every candidate's estimator replaced by an\n"
          "unfitted copy (scikit-learn's clone), names and nesting kept. The caller's stages and\n"
          "estimators are left as they are, so the activations never share an object with them.");
}
