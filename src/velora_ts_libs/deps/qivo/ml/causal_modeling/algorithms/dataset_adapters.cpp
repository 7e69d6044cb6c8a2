// Benchmark event records, their collection, and loaders of the benchmark datasets
// stored as bz2-compressed pickles.
//
// Dataset files come from a folder the caller names, so they are unpickled with a
// restricted unpickler: only the containers, numpy and pandas reconstructors and time zones
// the table of admitted globals lists for dataset files are resolved; any other global is
// refused before it runs.
#include "support/pickle_extents.h"
#include "support/transfer.h"
#include "support/unpickle.h"
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

// ---- restricted unpickling ------------------------------------------------------

/// One object from a bz2-compressed pickle file, through the restricted unpickler; the file is
/// decompressed within the bounds of a model archive entry (the core library's settings) and
/// refused when the pickle declares sizes beyond its own bytes.
nb::object load_dataset_file(nb::handle root, const char* file_name) {
    // The path is joined by Python's os.path, so the root may be a string or a path-like object.
    nb::object path = global("os").attr("path").attr("join")(root, file_name);
    std::string what = "the dataset file " + nb::cast<std::string>(nb::str(path));
    nb::object data = read_bz2_bounded(path, what);
    // The check reads the decompressed pickle bytes, so it belongs between decompression and
    // unpickling: it has to finish before the next call starts to build objects.
    check_pickle_extents(data, "Refusing to load " + what + ": it");
    return restricted_loads(
        data, kDatasetFile,
        "refusing to load '%s' from a dataset file: only containers, numpy and pandas objects are allowed");
}

/// frame[key] = value, made while the caller's reference to the frame is held, as in Python
/// code (pandas reads the reference count to tell a frame from a temporary).
void set_column(nb::handle frame, nb::handle key, nb::handle value) {
    nb::object held = nb::borrow(frame);
    nb::object setitem = held.attr("__setitem__");
    setitem(key, value);
}

// ---- Data -------------------------------------------------------------------------

nb::dict datadict(nb::handle self) {
    return nb::borrow<nb::dict>(self.attr("_datadict"));
}

nb::object entry(nb::handle self, const char* key) {
    nb::dict d = datadict(self);
    if (!d.contains(key)) {
        raise(nb::handle(PyExc_KeyError), nb::str(key));
    }
    return d[key];
}

// The inherited constructor creates the shared dictionary with the matrix and time stamps set to
// None. The name entries below are absent until their setters run, and their getters raise
// KeyError until then.
void data_init(nb::object self) {
    super_(global("tes"), self).attr("__init__")();
}

void set_variable_names(nb::object self, nb::object v) {
    datadict(self)["variable_names"] = v;
}
nb::object get_variable_names(nb::object self) {
    return entry(self, "variable_names");
}
void set_feature_names_dict(nb::object self, nb::object v) {
    datadict(self)["feature_names_dict"] = v;
}
// The loaders in populate set variable and event type names but no feature names, so on a freshly
// loaded record this raises KeyError until a caller has set them.
nb::object get_feature_names_dict(nb::object self) {
    return entry(self, "feature_names_dict");
}
void set_event_type_names(nb::object self, nb::object v) {
    datadict(self)["event_type_names"] = v;
}
nb::object get_event_type_names(nb::object self) {
    return entry(self, "event_type_names");
}

// Reads the event data through the Python-level getters, so overrides in a subclass are honoured.
// Time stamps and event ids must both have been stored before the call.
nb::object to_dataframe(nb::object self, nb::object ts_column, nb::object value_column) {
    nb::object frame = global("pd").attr("DataFrame")();
    // squeeze drops the unit axis of the stored column, so 5 events kept as (5, 1) fill 5 rows.
    // This first assignment fixes the number of rows of the empty frame; pandas raises ValueError
    // if the event ids then have another length.
    set_column(frame, ts_column, self.attr("get_ts")().attr("squeeze")());
    set_column(frame, value_column, self.attr("get_eid")().attr("squeeze")());
    return frame;
}

nb::object to_array(nb::object self) {
    nb::object np = global("np");
    // The object dtype lets float times and integer or string ids sit in one array with their own
    // types; a common numeric dtype would turn integer ids into floats.
    return self.attr("to_dataframe")().attr("to_numpy")(nb::arg("dtype") = np.attr("dtype")("object"));
}

nb::object to_array_tuple(nb::object self) {
    nb::object a = self.attr("to_array")();
    nb::object all = all_rows();
    // The positions rely on the column order set in to_dataframe: time stamps are inserted first
    // and become column 0, event ids second and become column 1.
    return nb::make_tuple(a[nb::make_tuple(all, 0)], a[nb::make_tuple(all, 1)]);
}

// The result is a plain tes holding just time stamps and ids; names stored on this object are not
// carried over. Passing through the frame gives the new object its own columns via the usual
// setters.
nb::object to_timestamped_event_sequence(nb::object self, nb::object ts_column, nb::object value_column) {
    nb::object frame = self.attr("to_dataframe")(ts_column, value_column);
    nb::object result = global("tes")();
    result.attr("set_ts")(frame[ts_column].attr("to_numpy")());
    result.attr("set_eid")(frame[value_column].attr("to_numpy")());
    return result;
}

// Time stamps are multiplied by the factor and cut to whole numbers. With the factor 1000, a time
// of 1.2345 becomes 1234.5 and then 1234, so events closer together than one thousandth can end up
// with equal stamps.
nb::object to_timeseries(nb::object self, nb::object ts_column, nb::object value_column, nb::object scaling_factor) {
    // The default factor is fetched through self, so a subclass can supply its own by overriding
    // the method; an explicit argument skips that call.
    if (scaling_factor.is_none()) scaling_factor = self.attr("to_timeseries_scaling_factor")(ts_column, value_column);
    nb::object frame = self.attr("to_dataframe")(ts_column, value_column);
    nb::object scaled = frame.attr("copy")();
    nb::object factor = scaling_factor;
    // The lambda captures the factor by value and so holds its own reference to it for as long as
    // the Python callable exists.
    nb::object scale = nb::cpp_function([factor](nb::handle x) { return factor * x; });
    set_column(scaled, ts_column, scaled[ts_column].attr("apply")(scale));
    // Naming just the time column leaves the dtype of the value column unchanged; the conversion
    // to int64 truncates toward zero.
    nb::dict types;
    types[ts_column] = "int64";
    scaled = scaled.attr("astype")(nb::arg("dtype") = types);
    return global("time_series")(scaled, nb::arg("ts_column") = ts_column, nb::arg("value_column") = value_column);
}

// The same factor holds for any column names; the arguments are there so that an override can
// choose by column.
nb::object to_timeseries_scaling_factor(nb::object, nb::object, nb::object) {
    return nb::int_(1000);
}

// ---- Dataset ------------------------------------------------------------------------

void dataset_init(nb::object self) {
    // Data sit in a dictionary and the keys in a separate list in order of assignment. __setitem__
    // updates both, so storing into the dictionary directly would leave get_keys and get_size
    // behind.
    nb::setattr(self, "_dataset_dict", nb::dict());
    nb::setattr(self, "keys", nb::list());
}

// Each assignment appends its key, and get_size is the length of that list. populate assigns each
// index once, which keeps the list and the dictionary in step.
void dataset_setitem(nb::object self, nb::object key, nb::object data) {
    self.attr("_dataset_dict")[key] = data;
    self.attr("keys").attr("append")(key);
}

nb::object dataset_getitem(nb::object self, nb::object key) {
    return self.attr("_dataset_dict")[key];
}
// Hands out the list itself, not a copy, so a caller that edits it also changes what get_size
// reports.
nb::object get_keys(nb::object self) {
    return self.attr("keys");
}
Py_ssize_t get_size(nb::object self) {
    return (Py_ssize_t)nb::len(nb::object(self.attr("keys")));
}

// ---- loaders ------------------------------------------------------------------------

using Field = nb::object (*)(nb::handle record);

/// One Data per stored record, under keys 0, 1, ...
void populate(nb::object self, Field event_types, Field timestamps) {
    // Python's own set and sorted do the work, so event types may be any hashable values that can
    // be compared with each other.
    nb::object builtins = nb::module_::import_("builtins");
    long i = 0;
    // The record list must be in place before this runs; the constructors store it first and call
    // _populate last.
    for (nb::handle record : self.attr("raw_data_list")) {
        nb::object d = global("Data")();
        // Event types b, a, b give the names a, b: duplicates vanish, and sorting makes the order
        // independent of set iteration.
        nb::object names = builtins.attr("sorted")(builtins.attr("set")(event_types(record)));
        d.attr("set_event_type_names")(names);
        // Both entries refer to the same list object, because each setter stores what it is given;
        // editing the list obtained through one getter shows through the other.
        d.attr("set_variable_names")(names);
        d.attr("set_ts")(timestamps(record));
        d.attr("set_eid")(event_types(record));
        // Item assignment goes through Dataset's __setitem__, which also records the key; that is
        // what makes get_size agree with the number of records.
        self[nb::int_(i)] = d;
        ++i;
    }
}

// For files that hold one record. The record is wrapped in a list of one, so populate can treat
// these datasets like those with many records. The class is found by its registered name, so
// Cls::name has to match the name given to Class in loader.
template <class Cls> void single_record_init(nb::object self, nb::object root, const char* file) {
    super_(global(Cls::name), self).attr("__init__")();
    nb::object record = load_dataset_file(root, file);
    nb::list raw;
    raw.append(record);
    nb::setattr(self, "raw_data_list", raw);
    nb::setattr(self, "size", nb::int_(1));
    // Comes last because it reads raw_data_list. The call goes through the Python attribute, so a
    // subclass can replace how records become Data objects.
    self.attr("_populate")();
}

// Each of these structs ties one registered class name to the two lookups that pull event types
// and time stamps out of its file layout; the templates take them as the parameter Cls.
struct Sparse5 {
    static constexpr const char* name = "Sparse5Dataset";
    static nb::object et(nb::handle r) { return r["et"]; }
    static nb::object ts(nb::handle r) { return r["ts"]; }
};
// Here both fields sit one level deeper, inside the temporalEvents entry of the record.
struct Dense10 {
    static constexpr const char* name = "Dense10Dataset";
    static nb::object et(nb::handle r) { return r["temporalEvents"]["etype"]; }
    static nb::object ts(nb::handle r) { return r["temporalEvents"]["ts"]; }
};
// The key is the singular "timestamp" here and "timestamps" in the next struct. The strings follow
// the stored files, so they cannot be unified without changing the data.
struct Cloud {
    static constexpr const char* name = "CloudDataset";
    static nb::object et(nb::handle r) { return r["eventtypes"]; }
    static nb::object ts(nb::handle r) { return r["timestamp"]; }
};
struct Brindova {
    static constexpr const char* name = "BrindovaDataset";
    static nb::object et(nb::handle r) { return r["eventtypes"]; }
    static nb::object ts(nb::handle r) { return r["timestamps"]; }
};
// The event types are keyed "event_types" with an underscore here, unlike the "eventtypes" of the
// two structs above.
struct Brindova4K {
    static constexpr const char* name = "Brindova4KSubsetDataset";
    static nb::object et(nb::handle r) { return r["event_types"]; }
    static nb::object ts(nb::handle r) { return r["timestamps"]; }
};

// Fixes the two field lookups at compile time, which leaves a function taking just self that can
// be registered as a method.
template <class Cls> void populate_of(nb::object self) {
    populate(self, Cls::et, Cls::ts);
}

// This file holds a collection of records, so the loaded object serves directly as the record list
// and its length becomes the size. The other loaders wrap a single record instead.
void sparse5_init(nb::object self, nb::object root) {
    super_(global("Sparse5Dataset"), self).attr("__init__")();
    nb::object records = load_dataset_file(root, "Sparse5.pickle.bz2");
    std::size_t n = nb::len(records);
    nb::setattr(self, "raw_data_list", records);
    nb::setattr(self, "size", nb::int_(n));
    self.attr("_populate")();
}
void dense10_init(nb::object self, nb::object root) {
    single_record_init<Dense10>(self, root, "Dense10.pickle.bz2");
}
void cloud_init(nb::object self, nb::object root) {
    single_record_init<Cloud>(self, root, "cloud.pickle.bz2");
}
void brindova4k_init(nb::object self, nb::object root) {
    single_record_init<Brindova4K>(self, root, "Brindova_4K_subset.pickle.bz2");
}

/// Router events with a non-zero cause type in the first half of 2015, without rare types.
void brindova_init(nb::object self, nb::object root) {
    super_(global("BrindovaDataset"), self).attr("__init__")();
    nb::object pd = global("pd");
    nb::object df = load_dataset_file(root, "data_Brindova.pickle.bz2");
    // Whole-row duplicates are removed before anything is counted, so repeated rows cannot lift an
    // event type over the rarity limit below.
    df = df.attr("drop_duplicates")();
    nb::list by;
    by.append(nb::str("FIRSTOCCURRENCE"));
    // The later filters keep row order, so sorting once here is enough for the time stamps to come
    // out ascending.
    df = df.attr("sort_values")(nb::arg("by") = by);
    // pandas treats a time without a zone as UTC when it is turned into seconds, so both bounds
    // are the same whatever the local zone of the machine.
    nb::object tstart = pd.attr("to_datetime")("2015-01-01").attr("timestamp")();
    nb::object tend = pd.attr("to_datetime")("2015-07-01").attr("timestamp")();
    // The column counts thousandths of a second while the bounds are in seconds, hence the
    // division before they are compared.
    nb::object secs = df["FIRSTOCCURRENCE"] / nb::int_(1000);
    // The comparisons are made row by row and joined with the element-wise and, so a row survives
    // when it passes all four tests. Both time bounds are inclusive.
    nb::object mask = equal(df["ENTITYTYPE"], nb::str("Router"));
    mask = mask & not_equal(df["ZORMCAUSETYPE"], nb::int_(0));
    mask = mask & greater_equal(secs, tstart);
    mask = mask & less_equal(secs, tend);
    nb::object all = all_rows();
    // Rows are renumbered from 0 and the old row labels are dropped rather than kept as a column.
    df = df.attr("loc")[nb::make_tuple(mask, all)].attr("reset_index")(nb::arg("drop") = true);

    // A type with 10 events is dropped and one with 11 is kept. The counts are taken after the
    // filter above, so events outside the period or from other entities do not help a type to
    // stay.
    const int Nmin = 10;
    nb::object counts = df["EVENTID"].attr("value_counts")();
    nb::object rare = counts.attr("index")[less_equal(counts, nb::int_(Nmin)).attr("to_numpy")()];
    nb::object deleteEventTypeSet = nb::module_::import_("builtins").attr("set")(rare);
    nb::object drop = df["EVENTID"].attr("isin")(nb::list(deleteEventTypeSet));
    nb::object keep = ~drop;
    df = df.attr("loc")[nb::make_tuple(keep, all)].attr("reset_index")(nb::arg("drop") = true);

    // These keys have to match the ones that Brindova::ts and Brindova::et look up. The filtered
    // frame travels along for users of raw_data_list; populate does not read it.
    nb::dict record;
    // Back to seconds as floats, so 1500 in the column becomes 1.5.
    record["timestamps"] = df["FIRSTOCCURRENCE"].attr("to_numpy")() / nb::float_(1000.0);
    record["eventtypes"] = df["EVENTID"].attr("to_numpy")();
    record["dataframe"] = df;
    nb::list raw;
    raw.append(record);
    nb::setattr(self, "raw_data_list", raw);
    nb::setattr(self, "size", nb::int_(1));
    self.attr("_populate")();
}

// Registers the constructor and _populate under the struct's own name, so the class name used by
// super_ in the constructor and the registered one come from a single constant.
template <class Cls> void loader(Module& m, void (*init)(nb::object, nb::object)) {
    Class(m, Cls::name, {global("Dataset")})
        .def("__init__", init, {"self", "root"})
        .def("_populate", populate_of<Cls>, {"self"})
        .finish();
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Benchmark event records and loaders of the benchmark event datasets."));
    m.import("bz2");
    m.import("pickle");
    m.import("os");
    m.import("numpy", "np");
    m.import("pandas", "pd");
    // These two names have to be bound before use: tes is the base class of Data and is needed
    // during registration, time_series is looked up when to_timeseries runs.
    m.import_from("velora_ts_libs.deps.qivo.time_series", {"time_series"});
    m.import_from("velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.datamodel", {"tes"});

    Class(m, "Data", {global("tes")})
        .attr("__doc__", nb::none())
        .def("__init__", data_init, {"self"})
        .def("set_variable_names", set_variable_names, {"self", "variable_names"})
        .def("get_variable_names", get_variable_names, {"self"})
        .def("set_feature_names_dict", set_feature_names_dict, {"self", "feature_names_dict"})
        .def("get_feature_names_dict", get_feature_names_dict, {"self"})
        .def("set_event_type_names", set_event_type_names, {"self", "event_type_names"})
        .def("get_event_type_names", get_event_type_names, {"self"})
        .def("to_dataframe", to_dataframe, {"self", arg("ts_column") = "timestamp", arg("value_column") = "value"})
        .def("to_array", to_array, {"self"})
        .def("to_array_tuple", to_array_tuple, {"self"})
        .def("to_timestamped_event_sequence", to_timestamped_event_sequence,
             {"self", arg("ts_column") = "timestamp", arg("value_column") = "value"})
        .def("to_timeseries", to_timeseries,
             {"self", arg("ts_column") = "timestamp", arg("value_column") = "value", arg("scaling_factor") = none()})
        .def("to_timeseries_scaling_factor", to_timeseries_scaling_factor,
             {"self", arg("ts_column") = "timestamp", arg("value_column") = "value"})
        .finish();

    // Has to precede the loaders, which name it as their base class.
    Class(m, "Dataset", {})
        .attr("__doc__", nb::none())
        .def("__init__", dataset_init, {"self"})
        .def("__setitem__", dataset_setitem, {"self", "key", "data"})
        .def("__getitem__", dataset_getitem, {"self", "key"})
        .def("get_keys", get_keys, {"self"})
        .def("get_size", get_size, {"self"})
        .finish();

    Class(m, "Sparse5Dataset", {global("Dataset")})
        .def("__init__", sparse5_init, {"self", "root"})
        .def("_populate", populate_of<Sparse5>, {"self"})
        .finish();
    loader<Dense10>(m, dense10_init);
    loader<Cloud>(m, cloud_init);
    loader<Brindova>(m, brindova_init);
    loader<Brindova4K>(m, brindova4k_init);
}
