// Containers in which input data reach the causal algorithms: a data matrix, and for
// time-stamped event sequences also a column of time stamps and a column of event ids.
#include "support/velora.h"

using namespace velora;

namespace {

// Borrowing adds a reference to the same dictionary instead of copying it, so an assignment
// through the returned handle changes the instance. The attribute must already exist, which is why
// the constructors below run the base constructor before they touch the dictionary.
nb::dict datadict(nb::handle self) {
    return nb::borrow<nb::dict>(self.attr("_datadict"));
}

/// dict[key], raising KeyError(key) when absent.
nb::object entry(nb::handle self, const char* key) {
    nb::dict d = datadict(self);
    if (!d.contains(key)) {
        raise(nb::handle(PyExc_KeyError), nb::str(key));
    }
    return d[key];
}

// The "dm" key is present from construction with the value None, so get_dm on a fresh object
// returns None instead of raising KeyError.
void inputdata_init(nb::object self) {
    nb::dict d;
    nb::setattr(self, "_datadict", d);
    d["dm"] = nb::none();
}

nb::object get_datadict(nb::object self) {
    return self.attr("_datadict");
}

// Variables and features share the second axis: 100 samples of 3 variables with 2 features each
// give a zero matrix of shape (100, 6). A matrix stored earlier is replaced.
void create_dm(nb::object self, nb::object nsamples, nb::object nvariables, nb::object nfeatures, nb::object dtype) {
    nb::object shape = nb::make_tuple(nsamples, nvariables * nfeatures);
    nb::object z = global("np").attr("zeros")(shape, nb::arg("dtype") = dtype);
    datadict(self)["dm"] = z;
}

// Keeps the feature axis apart, so the same 100, 3 and 2 give (100, 3, 2), and one feature still
// leaves a last axis of length 1. The result goes under the same key as the flat matrix, so the
// two forms replace each other.
void create_dm3d(nb::object self, nb::object nsamples, nb::object nvariables, nb::object nfeatures, nb::object dtype) {
    nb::object z =
        global("np").attr("zeros")(nb::make_tuple(nsamples, nvariables, nfeatures), nb::arg("dtype") = dtype);
    datadict(self)["dm"] = z;
}

void set_dm(nb::object self, nb::object mat) {
    datadict(self)["dm"] = mat;
}
nb::object get_dm(nb::object self) {
    return entry(self, "dm");
}

// The base constructor has to come first because it creates the dictionary written on the next
// line. The time stamps start as None, while the "eid" key appears with create_eid or set_eid;
// until then get_eid raises KeyError.
void tes_init(nb::object self) {
    super_(global("tes"), self).attr("__init__")();
    datadict(self)["ts"] = nb::none();
}

void create_ts(nb::object self, nb::object nsamples, nb::object dtype) {
    nb::object z = global("np").attr("zeros")(nb::make_tuple(nsamples, 1), nb::arg("dtype") = dtype);
    datadict(self)["ts"] = z;
}

/// A list becomes a numpy array; the values are stored as an n x 1 column.
nb::object as_column(nb::object arr) {
    // Just a plain list is converted; any other argument must bring its own reshape method, as
    // numpy arrays do.
    if (is_exact_list(arr)) arr = global("np").attr("array")(arr);
    // Four values become shape (4, 1). For a numpy array the reshaped result normally shares
    // memory with the input, so later changes to the caller's array can show in the stored column.
    return arr.attr("reshape")(-1, 1);
}

void set_ts(nb::object self, nb::object ts_arr) {
    // The column is built before the dictionary is touched, so input that cannot be reshaped
    // leaves the stored time stamps as they were.
    nb::object col = as_column(ts_arr);
    datadict(self)["ts"] = col;
}
nb::object get_ts(nb::object self) {
    return entry(self, "ts");
}

void create_eid(nb::object self, nb::object nsamples, nb::object dtype) {
    nb::object z = global("np").attr("zeros")(nb::make_tuple(nsamples, 1), nb::arg("dtype") = dtype);
    datadict(self)["eid"] = z;
}

void set_eid(nb::object self, nb::object eid_arr) {
    nb::object col = as_column(eid_arr);
    datadict(self)["eid"] = col;
}
nb::object get_eid(nb::object self) {
    return entry(self, "eid");
}

void mts_init(nb::object self) {
    super_(global("mts"), self).attr("__init__")();
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Input-data containers of the causal algorithms."));
    m.import("abc");
    m.import("sys");
    m.set("ABC", global("abc").attr("ABC"));
    m.import("numpy", "np");
    // Python's own float and int serve as default dtypes; numpy maps them to float64 and to its
    // default integer type.
    nb::handle py_float = (PyObject*)&PyFloat_Type, py_int = (PyObject*)&PyLong_Type;

    Class(m, "Inputdata", {global("ABC")},
          "Input data of a causal algorithm: a data matrix of shape (nsamples, nvariables * nfeatures)\n"
          "or (nsamples, nvariables, nfeatures), kept with its companions in the dictionary _datadict.")
        .def("__init__", inputdata_init, {"self"})
        .def("get_datadict", get_datadict, {"self"})
        .def("create_dm", create_dm, {"self", "nsamples", "nvariables", arg("nfeatures") = 1, arg("dtype") = py_float})
        .def("create_dm3d", create_dm3d,
             {"self", "nsamples", "nvariables", arg("nfeatures") = 1, arg("dtype") = py_float})
        .def("set_dm", set_dm, {"self", "mat"})
        .def("get_dm", get_dm, {"self"})
        .finish();

    // Base classes are looked up by name while the module is being set up, so Inputdata has to be
    // registered before the classes derived from it.
    Class(m, "tes", {global("Inputdata")},
          "Time-stamped event sequence: samples at irregular steps, with time stamps and event ids.")
        .def("__init__", tes_init, {"self"})
        .def("create_ts", create_ts, {"self", "nsamples", arg("dtype") = py_float})
        .def("set_ts", set_ts, {"self", "ts_arr"})
        .def("get_ts", get_ts, {"self"})
        .def("create_eid", create_eid, {"self", "nsamples", arg("dtype") = py_int})
        .def("set_eid", set_eid, {"self", "eid_arr"})
        .def("get_eid", get_eid, {"self"})
        .finish();

    Class(m, "mts", {global("Inputdata")},
          "Multivariate time series: samples at regular steps, so no time stamps are kept.")
        .def("__init__", mts_init, {"self"})
        .finish();
}
