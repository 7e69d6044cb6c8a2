// Cross-validators of time series.
#include "support/velora.h"

#include <string>

using namespace velora;

// Splits time-ordered rows once into an early training part and a late test part. split_point
// checks the row count and returns the cut and the total; tts_split turns these two numbers into
// position arrays, and tts_get_n_splits answers 1 to match. The module block binds them to a
// cross-validator class.
static nb::object split_point(nb::object X) {
    Py_ssize_t n = nb::len(nb::object(global("indexable")(X)[0]));
    if (n < 2) raise(PyExc_ValueError, "TimeSeriesTrainTestSplit needs at least 2 samples, got " + std::to_string(n));
    // The first 80 % (rounded down, at least one row) train, the rest test.
    Py_ssize_t n_train = n * 4 / 5;
    if (n_train < 1) n_train = 1;
    // For n = 7 the cut is 28 / 5 = 5: rows 0 to 4 train, rows 5 and 6 test.
    return nb::make_tuple(n_train, n);
}

static nb::object tts_split(nb::object, nb::object X, nb::object, nb::object) {
    nb::object bounds = split_point(X);
    nb::object np = global("np");
    nb::object train = np.attr("arange")(bounds[0]);
    nb::object test = np.attr("arange")(bounds[0], bounds[1]);
    // Callers loop over split(), so the single pair is wrapped in a one-entry tuple and handed out
    // as an iterator.
    return global("iter")(nb::make_tuple(nb::make_tuple(train, test)));
}

static long tts_get_n_splits(nb::object, nb::object, nb::object, nb::object) {
    return 1;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.model_selection", {"BaseCrossValidator"});
    m.import_from("sklearn.utils", {"indexable"});

    Class(m, "TimeSeriesTrainTestSplit", {global("BaseCrossValidator")},
          "One chronological train/test split: the first 80 % of the samples (rounded down) train,\n"
          "the rest test. Usable wherever scikit-learn takes a `cv`.")
        .def_init({"self"})
        .def("split", tts_split, {"self", "X", arg("y") = none(), arg("groups") = none()},
             "Yield the one (train positions, test positions) pair of X.")
        .def("get_n_splits", tts_get_n_splits, {"self", arg("X") = none(), arg("y") = none(), arg("groups") = none()},
             "The number of splits: 1.")
        .finish();
}
