// Flattened imputers for time series: FlattenImputer with an iterative imputer or
// a k-nearest-neighbour imputer of the lag matrix as its model.
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;
using namespace nb::literals;

// Builds two Python classes that inherit everything from FlattenImputer except their constructor,
// which supplies a default model for the lag matrix. Module start-up creates the default imputers,
// then each class, and stores the class in one of these handles. A constructor call goes through
// the class's own init function into flatten_init, which reads the handle to find the base
// constructor, so the handles must be set before an object is built.
static nb::handle FlattenIterativeImputer, FlattenKNNImputer;

static void flatten_init(nb::handle cls, nb::object self, nb::object time_column, nb::object missing_values,
                         nb::object enable_fillna, nb::object order, nb::object base_imputer,
                         nb::object model_imputer) {
    // The lookup starts after cls in the object's method resolution order. Passing the object's
    // own type instead would make a Python subclass find this same constructor again and recurse
    // without end. The arguments go by keyword, so these names must match the base constructor's
    // parameters, whatever their order there.
    super_(cls, self).attr("__init__")("time_column"_a = time_column, "missing_values"_a = missing_values,
                                       "enable_fillna"_a = enable_fillna, "order"_a = order,
                                       "base_imputer"_a = base_imputer, "model_imputer"_a = model_imputer);
}

static void iterative_init(nb::object self, nb::object tc, nb::object mv, nb::object ef, nb::object od, nb::object bi,
                           nb::object mi) {
    flatten_init(FlattenIterativeImputer, self, tc, mv, ef, od, bi, mi);
}

static void knn_init(nb::object self, nb::object tc, nb::object mv, nb::object ef, nb::object od, nb::object bi,
                     nb::object mi) {
    flatten_init(FlattenKNNImputer, self, tc, mv, ef, od, bi, mi);
}

// The title must be a string literal, because adjacent literals are joined into one docstring at
// compile time.
#define FLATTEN_DOC(title)                                              \
    "\n    " title                                                      \
    "\n"                                                                \
    "    Parameters:\n"                                                 \
    "        time_column (int): time column.\n"                         \
    "        missing_values (obj): missing value to be imputed.\n"      \
    "        enable_fillna (boolean): fill the backword and forward.\n" \
    "        order (int): lookback window.\n"                           \
    "        base_imputer(obj): base imputer object.\n"                 \
    "        model_imputer(obj): model imputer object.\n"               \
    "    "

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("velora_ts_libs.qarn.imputers.base", {"FlattenImputer"});
    m.import_from("velora_ts_libs.qarn.imputers.interpolators", {"PreMLImputer"});
    m.import_from("sklearn.impute", {"KNNImputer"});
    // Importing this module also runs scikit-learn's enable_iterative_imputer switch, which has to
    // happen before IterativeImputer can be imported.
    m.import_from("velora_ts_libs.qarn.imputers.extended_iterative_imputer", {"ExtendedIterativeImputer"});

    // Default objects are made once per class, in parameter order, and shared by
    // every object built without them (FlattenImputer fits clones of them).
    {
        nb::object nan = global("np").attr("nan");
        nb::object base = global("PreMLImputer")();
        // The fixed seed makes repeated fits on the same data draw the same random numbers.
        nb::object model = global("ExtendedIterativeImputer")("random_state"_a = 1);
        FlattenIterativeImputer = keep(
            Class(m, "FlattenIterativeImputer", {global("FlattenImputer")}, FLATTEN_DOC("Flatten Iterative Imputer."))
                .def("__init__", iterative_init,
                     {"self", arg("time_column") = -1, arg("missing_values") = nan, arg("enable_fillna") = true,
                      arg("order") = -1, arg("base_imputer") = base, arg("model_imputer") = model})
                .finish());
    }
    {
        // This block makes its own PreMLImputer, so the two classes do not share a default base
        // imputer.
        nb::object nan = global("np").attr("nan");
        nb::object base = global("PreMLImputer")();
        // Built without arguments, so scikit-learn's defaults apply: five neighbours with uniform
        // weights.
        nb::object model = global("KNNImputer")();
        FlattenKNNImputer =
            keep(Class(m, "FlattenKNNImputer", {global("FlattenImputer")}, FLATTEN_DOC("Flatten KNNImputer."))
                     .def("__init__", knn_init,
                          {"self", arg("time_column") = -1, arg("missing_values") = nan, arg("enable_fillna") = true,
                           arg("order") = -1, arg("base_imputer") = base, arg("model_imputer") = model})
                     .finish());
    }
}
