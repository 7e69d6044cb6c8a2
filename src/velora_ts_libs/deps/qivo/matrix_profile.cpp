// Matrix-profile entry points of the time-series engine: MatrixProfiles computes profiles
// of an engine series (STOMP, STAMP, SCRIMP++), PythonConnector finds discords, motifs and
// FLUSS segmentations. Results come back as engine pairs (left(), right()).
#include "support/velora.h"

#include "kernels/mprofile/matrix_profile.hpp"

#include <cmath>
#include <random>

using namespace velora;
namespace mp = velora::mprofile;

namespace {

/// The values of a univariate engine series, checked finite.
F64View series_values(nb::handle j_ts) {
    // The engine keeps one entry per value column, so the length of this tuple is the number of
    // columns, not of points.
    nb::tuple values(nb::object(j_ts.attr("values")));
    if (nb::len(values) != 1)
        raise(PyExc_ValueError, "matrix profiles need a series with exactly one value column (got " +
                                    std::to_string(nb::len(values)) + ")");
    F64View v = as_f64(values[0]);
    // Stops at the first bad value and runs before any kernel sees the data.
    for (std::size_t i = 0; i < v.rows; ++i)
        if (!std::isfinite(v.data[i])) raise(PyExc_ValueError, "the series holds NaN or infinite values");
    return v;
}

// Gives the subsequence length as an unsigned value within [3, n]. With n = 10, m = 10 is still
// allowed and leaves a single subsequence, while m = 11 raises.
std::size_t window(nb::handle m, std::size_t n) {
    // operator.index refuses a float such as 50.0 instead of truncating it.
    long long w = nb::cast<long long>(nb::module_::import_("operator").attr("index")(m));
    // The test against 3 comes first, so a negative w never reaches the cast, where it would turn
    // into a very large unsigned number.
    if (w < 3 || (std::size_t)w > n)
        raise(PyExc_ValueError, "window length m=" + std::to_string(w) + " must lie in [3, " + std::to_string(n) +
                                    "] (the series length)");
    return (std::size_t)w;
}

/// None or 0: every core the process may run on.
unsigned thread_count(nb::handle num_threads) {
    long long t =
        num_threads.is_none() ? 0 : nb::cast<long long>(nb::module_::import_("operator").attr("index")(num_threads));
    if (t < 0) raise(PyExc_ValueError, "num_threads must not be negative");
    if (t == 0) {
        nb::module_ os = nb::module_::import_("os");
        // The affinity set counts just the cores this process is allowed to use, which can be
        // fewer than the machine has. Platforms without that call fall back to the total core
        // count.
        t = nb::hasattr(os, "sched_getaffinity") ? (long long)nb::len(os.attr("sched_getaffinity")(0))
                                                 : nb::cast<long long>(os.attr("cpu_count")());
    }
    return (unsigned)std::max(1LL, t);
}

std::uint64_t fresh_seed() {
    std::random_device rd;
    // Two draws fill the high and low halves of the seed. As it is drawn anew for each call,
    // repeated stamp or scrimp_plus_plus calls do not share a random sequence.
    return ((std::uint64_t)rd() << 32) ^ rd();
}

nb::object make_pair(nb::object left, nb::object right) {
    return global("Pair")(left, right);
}

/// Profile and index of a finished search, as an engine pair of lists.
nb::object profile_pair(const mp::Series& s, const mp::Best& best) {
    double* P;
    std::int64_t* I;
    nb::object p = empty_f64(s.l, &P), i = empty_i64(s.l, &I);
    mp::to_distances(s, best, P, I);
    // tolist hands back plain Python floats and integers rather than NumPy scalars.
    return make_pair(p.attr("tolist")(), i.attr("tolist")());
}

// Shared frame of the three profile searches. Checks that need Python run first, then the kernel
// work without the GIL, then the conversion to Python lists with the GIL held again. `search` is
// called in the unlocked part, so it must not touch Python objects.
template <class Search> nb::object profile(nb::handle j_ts, nb::handle m, Search search) {
    F64View v = series_values(j_ts);
    std::size_t w = window(m, v.rows);
    // Declared outside the unlocked block because profile_pair still needs both after the GIL is
    // back.
    mp::Series s;
    mp::Best best;
    {
        nb::gil_scoped_release unlocked;
        s = mp::prepare(v.data, v.rows, w);
        // Sized only now, since the number of subsequences s.l is known once prepare has run.
        best = mp::Best(s.l);
        search(s, best);
    }
    return profile_pair(s, best);
}

// ---- Pair -------------------------------------------------------------------------------

void pair_init(nb::object self, nb::object left, nb::object right) {
    nb::setattr(self, "_left", left);
    nb::setattr(self, "_right", right);
}
nb::object pair_left(nb::object self) {
    return self.attr("_left");
}
nb::object pair_right(nb::object self) {
    return self.attr("_right");
}

// ---- MatrixProfiles ---------------------------------------------------------------------

nb::object stomp(nb::object j_ts, nb::object m) {
    // Counting the cores calls into Python, so it happens here and not inside the lambda, which
    // runs without the GIL. Capturing by reference is fine because profile runs the lambda before
    // it returns.
    unsigned threads = thread_count(none());
    return profile(j_ts, m, [&](const mp::Series& s, mp::Best& b) { mp::stomp(s, threads, b); });
}

/// stamp(j_ts, m, sampling) or stamp(j_ts, m, None, sampling, num_threads).
nb::object stamp(nb::object j_ts, nb::object m, nb::tuple rest) {
    // The number of extra arguments picks the form: stamp(ts, 50, 0.2) leaves one and uses every
    // available core, while stamp(ts, 50, None, 0.2, 4) leaves three and uses four threads.
    nb::object sampling, num_threads = none();
    if (nb::len(rest) == 1) {
        sampling = rest[0];
    } else if (nb::len(rest) == 3) {
        // The third position must be None, so a second series is refused rather than silently
        // ignored.
        if (!rest[0].is_none())
            raise(PyExc_ValueError, "stamp computes self-joins only: the third argument must be None");
        sampling = rest[1];
        num_threads = rest[2];
    } else {
        raise(PyExc_TypeError, "stamp() takes (series, m, sampling) or (series, m, None, sampling, num_threads)");
    }
    double frac = nb::cast<double>(nb::float_(sampling));
    // The negated form also rejects NaN. A fraction of 1 is allowed, 0 is not.
    if (!(frac > 0 && frac <= 1)) raise(PyExc_ValueError, "sampling must lie in (0, 1]");
    unsigned threads = thread_count(num_threads);
    std::uint64_t seed = fresh_seed();
    return profile(j_ts, m, [&](const mp::Series& s, mp::Best& b) { mp::stamp(s, frac, threads, seed, b); });
}

nb::object scrimp_plus_plus(nb::object j_ts, nb::object m, nb::object step, nb::object runtime) {
    double ratio = nb::cast<double>(nb::float_(step)), seconds = nb::cast<double>(nb::float_(runtime));
    // Unlike the sampling fraction of stamp, the ratio has no upper limit of 1, but it must be
    // finite. NaN fails the first test and infinity the second.
    if (!(ratio > 0) || !std::isfinite(ratio))
        raise(PyExc_ValueError, "the relative step size must be a positive number");
    // Zero, negative and infinite runtimes are let through. NaN is refused because it would
    // compare false with every time limit.
    if (std::isnan(seconds)) raise(PyExc_ValueError, "runtime must be a number");
    unsigned threads = thread_count(none());
    std::uint64_t seed = fresh_seed();
    return profile(j_ts, m,
                   [&](const mp::Series& s, mp::Best& b) { mp::scrimp_pp(s, ratio, seconds, threads, seed, b); });
}

// ---- PythonConnector --------------------------------------------------------------------

/// Profile values given as an engine list (or any sequence), checked against the series.
F64View profile_values(nb::handle mp_list, std::size_t n) {
    F64View v = as_f64(mp_list);
    // A window of at least 3 leaves at most n - 2 subsequences: for n = 100, 98 entries fit m = 3,
    // while 99 would mean m = 2 and raise. Adding 2 to the row count, rather than subtracting it
    // from n, avoids unsigned wrap-around for very short series.
    if (v.ndim != 1 || v.rows == 0 || v.rows + 2 > n)
        raise(PyExc_ValueError, "a matrix profile of this series has between 1 and " +
                                    std::to_string(n >= 2 ? n - 2 : 0) + " entries (got " + std::to_string(v.rows) +
                                    ")");
    return v;
}

nb::object discords(nb::object j_ts, nb::object mp_list, nb::object exclusion_zone, nb::object k) {
    // Only the time stamps are needed here, and their count serves as the series length. The value
    // columns are not read, so the one-column rule of series_values is not applied.
    nb::object times = j_ts.attr("times");
    F64View P = profile_values(mp_list, nb::len(times));
    // Passed on as a fraction, without the rounding up that motifs applies to its own zone.
    double excl = nb::cast<double>(nb::float_(exclusion_zone));
    long long count = nb::cast<long long>(nb::module_::import_("operator").attr("index")(k));
    std::vector<std::int64_t> found;
    {
        nb::gil_scoped_release unlocked;
        found = mp::discords(P.data, P.rows, excl, count);
    }
    // Looked up when called, not when the module loads. The context is fetched once and shared by
    // the observations of this result.
    nb::object Observation = import_name("velora_ts_libs.deps.qivo.data_structures", "Observation");
    nb::object context = import_name("velora_ts_libs.deps.qivo.data_structures.context", "get_or_create")();
    nb::list out;
    // A profile index is also the start position of its subsequence, so the same i selects both
    // the time stamp and the profile value. item() turns the NumPy scalar into a plain Python
    // value.
    for (std::int64_t i : found)
        out.append(Observation(context, times[nb::int_(i)].attr("item")(), nb::float_(P.data[i])));
    return out;
}

nb::object motifs(nb::object j_ts, nb::object mp_list, nb::object index_list, nb::object max_motifs, nb::object radius,
                  nb::object n_neighbors, nb::object exclusion_zone) {
    // Order matters: the series length from T bounds the profile, and the profile length in turn
    // bounds the index list.
    F64View T = series_values(j_ts);
    F64View P = profile_values(mp_list, T.rows);
    I64View I = as_i64(index_list);
    // Entry i of the index belongs to entry i of the profile, so the two arrays must have equal
    // lengths.
    if (I.ndim != 1 || I.rows != P.rows)
        raise(PyExc_ValueError, "the profile index must have as many entries as the profile");
    nb::module_ op = nb::module_::import_("operator");
    long long groups = nb::cast<long long>(op.attr("index")(max_motifs));
    long long neighbors = nb::cast<long long>(op.attr("index")(n_neighbors));
    double r = nb::cast<double>(nb::float_(radius));
    double ez = nb::cast<double>(nb::float_(exclusion_zone));
    // Negative zones collapse to -1, the marker for the default zone, and others round up, so 2.1
    // becomes 3. The sign is tested before rounding because ceil(-0.5) is zero and would lose the
    // request for the default.
    std::int64_t excl = ez < 0 ? -1 : (std::int64_t)std::ceil(ez);
    mp::Motifs found;
    {
        nb::gil_scoped_release unlocked;
        // The window length is not an argument but follows from the two lengths: 1000 values with
        // 951 profile entries give 1000 - 951 + 1 = 50. The bounds in profile_values keep the
        // result between 3 and the series length.
        mp::Series s = mp::prepare(T.data, T.rows, T.rows - P.rows + 1);
        found = mp::motifs(s, P.data, I.data, groups, r, neighbors, excl);
    }
    // The two lists run in parallel: entry g of `right` is the distance for the group at entry g
    // of `left`.
    nb::list left, right;
    for (std::size_t g = 0; g < found.groups.size(); ++g) {
        nb::list members;
        for (std::int64_t p : found.groups[g]) members.append(nb::int_(p));
        left.append(members);
        right.append(nb::float_(found.distances[g]));
    }
    return make_pair(left, right);
}

nb::object fluss(nb::object index_list, nb::object m) {
    I64View I = as_i64(index_list);
    if (I.ndim != 1) raise(PyExc_ValueError, "the profile index must be one-dimensional");
    // window() is not used, as there is no series here to give an upper bound, and values of 0 or
    // less are accepted and handed to the kernel.
    long long w = nb::cast<long long>(nb::module_::import_("operator").attr("index")(m));
    double* cac;
    // Allocated before the GIL is released, because creating the array needs Python; the kernel
    // then only writes through the raw pointer.
    nb::object out = empty_f64(I.rows, &cac);
    {
        nb::gil_scoped_release unlocked;
        mp::fluss(I.data, I.rows, w, cac);
    }
    return out.attr("tolist")();
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Matrix profiles, discords, motifs and FLUSS of the time-series engine."));
    // make_pair finds this class by its name in the module, so renaming it here means changing the
    // lookup too.
    Class(m, "Pair", {}, "A result pair of the engine: left() and right().")
        .def("__init__", pair_init, {"self", "left", "right"})
        .def("left", pair_left, {"self"})
        .def("right", pair_right, {"self"})
        .finish();
    // The methods are static and the class keeps no state: each call prepares the series afresh.
    Class(m, "MatrixProfiles", {},
          "Matrix profiles (self-joins, z-normalised Euclidean distance) of a univariate engine "
          "series: left() is the profile, right() the index of each subsequence's nearest "
          "neighbour. Subsequences closer than ceil(m / 4) are trivial matches; a subsequence "
          "without any neighbour has distance inf and index -1.")
        .def_staticmethod("stomp", stomp, {"j_ts", "m"}, "Exact matrix profile (STOMP), on every core.")
        .def_staticmethod("stamp", stamp, {"j_ts", "m", varargs("args")},
                          "STAMP over a random fraction `sampling` of the query subsequences: "
                          "stamp(j_ts, m, sampling) on every core, or "
                          "stamp(j_ts, m, None, sampling, num_threads).")
        .def_staticmethod("scrimpPlusPlus", scrimp_plus_plus, {"j_ts", "m", "relative_step_size", "runtime"},
                          "SCRIMP++: PreSCRIMP with a step of relative_step_size * m, then SCRIMP. A "
                          "positive runtime (seconds) stops the search early; runtime <= 0 runs it to "
                          "completion, which gives the exact profile.")
        .finish();
    // Static as well. The profile and index arguments can be the left() and right() lists of a
    // MatrixProfiles result, passed with the series they came from.
    Class(m, "PythonConnector", {}, "Discords, motifs and FLUSS from matrix profiles.")
        .def_staticmethod("discords", discords, {"j_ts", "mp", "exclusion_zone", "k"},
                          "The k subsequences with the largest finite profile values, no two within "
                          "exclusion_zone of each other, as observations (time stamp of the "
                          "subsequence's start, profile value).")
        .def_staticmethod("motifs", motifs,
                          {"j_ts", "mp", "mp_index", "max_motifs", "radius", "n_neighbors", "exclusion_zone"},
                          "Motif groups, best first: each opens with a subsequence and its nearest "
                          "neighbour and adds the occurrences within radius times their distance "
                          "(at most n_neighbors of them when n_neighbors >= 0; a negative "
                          "exclusion_zone means ceil(m / 4)). left(): the groups of start "
                          "positions, right(): each group's pair distance.")
        .def_staticmethod("fluss", fluss, {"mp_index", "m"},
                          "FLUSS corrected arc curve of a profile index, in [0, 1]; with m > 0 the "
                          "first and last 5 m entries are 1.")
        .finish();
}
