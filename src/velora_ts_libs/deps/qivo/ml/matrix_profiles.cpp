// Matrix profiles, discords, motifs and FLUSS segmentation of engine time series: each
// function hands its arguments to the engine and returns the result as plain lists.
#include "support/integers.h"
#include "support/velora.h"

using namespace velora;

namespace {

/// `ts` itself when it is an engine time series; a TypeError that says how to build one otherwise.
nb::object engine_series(nb::object ts) {
    // The check is by attributes, not by class: an object carrying both passes, since the
    // functions below read just these two from a series, _tsc for the engine context and _j_ts for
    // the engine-side series.
    if (nb::hasattr(ts, "_tsc") && nb::hasattr(ts, "_j_ts")) return ts;
    raise(PyExc_TypeError, "ts must be an engine time series, not " +
                               nb::cast<std::string>(ts.type().attr("__name__")) +
                               ": build one from a pandas DataFrame with velora_ts_libs.deps.qivo.time_series(frame, "
                               "ts_column=..., value_column=...), e.g. time_series(pandas.DataFrame({'value': values}))");
}

/// The subsequence length m as an integer, named in the error when it is not one.
nb::object window_length(nb::handle m) {
    return nb::int_(to_index(m, "m"));
}

// Reaches the engine entry point through the series' own context, so stomp and scrimp_plus_plus
// run in the context the series belongs to. The argument must already have passed engine_series.
nb::object profiles_of(nb::handle ts) {
    return ts.attr("_tsc")
        .attr("packages")
        .attr("time_series")
        .attr("ml")
        .attr("matrix_profile")
        .attr("MatrixProfiles");
}

// Takes a context rather than a series, because fluss has only an index list to work from.
nb::object connector_of(nb::handle context) {
    return context.attr("packages").attr("time_series").attr("ml").attr("matrix_profile").attr("PythonConnector");
}

// Walks the iterable once into a new Python list, keeping its order; an empty iterable gives an
// empty list.
nb::list collect(nb::handle iterable) {
    nb::list out;
    for (nb::handle item : iterable) out.append(item);
    return out;
}

/// (profile list, index list) of an engine pair.
nb::object py_result(nb::object j_pair) {
    nb::list left = collect(j_pair.attr("left")());
    nb::list right = collect(j_pair.attr("right")());
    return nb::make_tuple(left, right);
}

// The series is checked before m, so when both are bad the caller sees the error about ts.
nb::object stamp(nb::object ts, nb::object m, nb::object sampling, nb::object num_threads) {
    ts = engine_series(ts);
    m = window_length(m);
    nb::object tsc = ts.attr("_tsc");
    nb::object entry =
        tsc.attr("packages").attr("time_series").attr("ml").attr("matrix_profile").attr("MatrixProfiles");
    // The position of sampling depends on num_threads. With the default the call is stamp(series,
    // m, 0.2); with num_threads=4 it is stamp(series, m, None, 0.2, 4), None filling the third
    // place. The test is for None, so 0 also takes the longer form.
    nb::object pair = num_threads.is_none() ? entry.attr("stamp")(ts.attr("_j_ts"), m, sampling)
                                            : entry.attr("stamp")(ts.attr("_j_ts"), m, none(), sampling, num_threads);
    // The helper is found by its module-level name, so this string must match the name registered
    // in the module definition below.
    return global("__py_result")(pair);
}

nb::object stomp(nb::object ts, nb::object m) {
    ts = engine_series(ts);
    m = window_length(m);
    return global("__py_result")(profiles_of(ts).attr("stomp")(ts.attr("_j_ts"), m));
}

nb::object scrimp_plus_plus(nb::object ts, nb::object m, nb::object relative_step_size, nb::object runtime) {
    ts = engine_series(ts);
    m = window_length(m);
    nb::object pair = profiles_of(ts).attr("scrimpPlusPlus")(ts.attr("_j_ts"), m, relative_step_size, runtime);
    return global("__py_result")(pair);
}

// mp is the profile list alone, the first item of the pair that stamp, stomp and scrimp_plus_plus
// return, whereas motifs takes the whole pair.
nb::object discords(nb::object ts, nb::object mp, nb::object exclusion_zone, nb::object k) {
    ts = engine_series(ts);
    nb::object tsc = ts.attr("_tsc");
    nb::object converted = tsc.attr("java_bridge").attr("convert_to_java_list")(tsc, mp);
    nb::object found = connector_of(tsc).attr("discords")(ts.attr("_j_ts"), converted, exclusion_zone, k);
    nb::list out;
    for (nb::handle obs : found) {
        nb::object tick = obs.attr("getTimeTick")();
        nb::object value = obs.attr("getValue")();
        // Each engine result is rebuilt as a Python Observation tied to the same context as the
        // input series.
        out.append(global("Observation")(ts.attr("_tsc"), tick, value));
    }
    return out;
}

nb::object motifs(nb::object ts, nb::object mp_and_index, nb::object max_motifs, nb::object radius,
                  nb::object n_neighbors, nb::object exclusion_zone) {
    ts = engine_series(ts);
    nb::object tsc = ts.attr("_tsc");
    nb::object bridge = tsc.attr("java_bridge");
    // Item 0 must be the profile and item 1 the index, the order in which py_result builds its
    // pair.
    nb::object profile = bridge.attr("convert_to_java_list")(tsc, mp_and_index[nb::int_(0)]);
    nb::object index = bridge.attr("convert_to_java_list")(tsc, mp_and_index[nb::int_(1)]);
    nb::object result = connector_of(tsc).attr("motifs")(ts.attr("_j_ts"), profile, index, max_motifs, radius,
                                                         n_neighbors, exclusion_zone);
    nb::list groups;
    // Groups are nested, so each one needs its own collect: groups of two and three members become
    // a list holding lists of length 2 and 3. The distances are flat and take a single pass.
    for (nb::handle group : result.attr("left")()) groups.append(collect(group));
    nb::list distances = collect(result.attr("right")());
    return nb::make_tuple(groups, distances);
}

// Without a series to supply a context, this one obtains it from get_or_create on each call. Here
// m is forwarded as given, without window_length.
nb::object fluss(nb::object mp_index, nb::object m) {
    nb::object context = import_name("velora_ts_libs.deps.qivo.data_structures.context", "get_or_create")();
    nb::object converted = context.attr("java_bridge").attr("convert_to_java_list")(mp_index);
    return collect(connector_of(context).attr("fluss")(converted, m));
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__",
          nb::str("Matrix profiles, discords, motifs and FLUSS segmentation through the time-series engine."));
    // Puts Observation among the module's names, where discords looks it up through global.
    m.import_from("velora_ts_libs.deps.qivo.data_structures", {"Observation"});
    m.def("stamp", stamp, {"ts", "m", arg("sampling") = 0.2, arg("num_threads") = none()},
          "Matrix profile by STAMP over a fraction `sampling` of the subsequences of length m.\n"
          "Returns (profile list, index list).");
    m.def("stomp", stomp, {"ts", "m"}, "Exact matrix profile by STOMP. Returns (profile list, index list).");
    m.def("scrimp_plus_plus", scrimp_plus_plus, {"ts", "m", arg("relative_step_size") = 0.25, arg("runtime") = -1},
          "Matrix profile by SCRIMP++ (runtime in seconds; -1 runs to completion).\n"
          "Returns (profile list, index list).");
    m.def("discords", discords, {"ts", "mp", "exclusion_zone", "k"},
          "The k top discords of a matrix profile, as Observation objects.");
    m.def("motifs", motifs,
          {"ts", "mp_and_index", arg("max_motifs") = 3, arg("radius") = 2.0, arg("n_neighbors") = -1,
           arg("exclusion_zone") = -1.0},
          "Motifs of a matrix profile and its index. Returns (list of motif groups, list of distances).");
    m.def("fluss", fluss, {"mp_index", arg("m") = -1}, "FLUSS corrected arc curve of a profile index.");
    // Registered because stamp, stomp and scrimp_plus_plus resolve it by this name at module
    // level; renaming it here alone would break all three.
    m.def("__py_result", py_result, {"j_pair"}, "(list of j_pair.left(), list of j_pair.right()).");
}
