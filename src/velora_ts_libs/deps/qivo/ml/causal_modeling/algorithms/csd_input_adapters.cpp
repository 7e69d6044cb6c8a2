// Input adapters for event data: the templates of application adapters and embedders, a
// standardise-then-PCA embedder, the re-gridding of time-stamped events onto an
// equidistant grid, and the windowing of equidistant sequences.
#include "support/unpickle.h"
#include "support/velora.h"
#include "support/keep.h"

#include "kernels/events/regrid.hpp"

#include <cmath>
#include <string>

using namespace velora;
namespace ev = velora::events;

namespace {

// Goes through Python str(), so a prefix replaced by a non-string object still gives usable
// message text.
std::string prefix(nb::handle self) {
    return nb::cast<std::string>(nb::str(self.attr("verbose_prefix")));
}

/// "<prefix> (ERROR): unsupported handle type <type>"
[[noreturn]] void unsupported_handle(nb::handle self, nb::handle f) {
    std::string type = to_string(f.type());
    raise(PyExc_ValueError, prefix(self) + " (ERROR): unsupported handle type " + type);
}

// Uses the runtime type of self, so an instance of a subclass reports the subclass name in its
// messages.
nb::object class_name(nb::handle self) {
    return self.type().attr("__name__");
}

bool is_ndarray(nb::handle x) {
    return is_instance(x, global("np").attr("ndarray"));
}

std::size_t ndim(nb::handle a) {
    return nb::cast<std::size_t>(a.attr("ndim"));
}

// The class is looked up along the attribute path on every call and no handle to it is kept, so
// the path must be reachable whenever an adapter runs.
bool is_engine_series(nb::handle x) {
    nb::object cls = global("velora_ts_libs")
                         .attr("deps")
                         .attr("qivo")
                         .attr("data_structures")
                         .attr("time_series")
                         .attr("TimeSeries")
                         .attr("TimeSeries");
    return is_instance(x, cls);
}

void print_line(const std::string& text) {
    py_print(nb::str(text.c_str()));
}

/// A progress line: overwritten by the next one (carriage return) and shown at once.
void print_progress(const std::string& text) {
    py_print(nb::str(text.c_str()), nb::arg("end") = "\r", nb::arg("flush") = true);
}

// ---- templates ------------------------------------------------------------------------

void ignore_args(nb::object, nb::tuple, nb::dict) {}
// One body shared by the abstract template methods. It accepts arbitrary arguments, so a subclass
// that calls up to it gets NotImplementedError and not a signature error.
void not_implemented(nb::object, nb::tuple, nb::dict) {
    raise(PyExc_NotImplementedError, nb::none());
}

/// abc.abstractmethod(<a method whose body raises NotImplementedError>)
nb::object abstract(const char* cls, const char* name, const char* doc) {
    // Joins class and method, for example "embedder.fit". Because the result is wrapped in
    // abstractmethod and the templates derive from ABC, a subclass can be instantiated only once
    // it overrides each such method.
    std::string qual = std::string(cls) + "." + name;
    return global("abstractmethod")(
        function(name, not_implemented, {"self", varargs("argv"), varkw("kwargs")}, doc, qual));
}

// ---- staticPCAEmbedder ------------------------------------------------------------------

void pca_init(nb::object self, nb::object orig_dim, nb::object proj_dim, nb::object standardize, nb::object verbose) {
    nb::setattr(self, "orig_dim", orig_dim);
    nb::setattr(self, "proj_dim", proj_dim);
    // None marks the unfitted state: transform and save test for it, and fit or load replaces it.
    nb::setattr(self, "pcaobj", none());
    // The presence of a scaler object is the only record of the standardize choice; no separate
    // flag is kept. A later load replaces it with whatever the file holds, including None.
    nb::setattr(self, "stdscaler",
                truthy(standardize) ? import_name("sklearn.preprocessing", "StandardScaler")() : none());
    nb::setattr(self, "verbose", verbose);
    nb::setattr(self, "verbose_prefix", class_name(self));
}

// Shared worker of fit and transform. The leading axes are folded into one row axis, the rows are
// scaled and projected, and the leading axes are restored. With X of shape (2, 5, 8) and proj_dim
// 3 the rows go (10, 8) to (10, 3), and the result has shape (2, 5, 3).
nb::object pca_flatten_fit_transform(nb::object self, nb::object X, bool do_fit) {
    check_assert(is_ndarray(X) || is_list(X));
    if (is_list(X)) X = global("np").attr("asarray")(X);
    // The last axis holds the features, so a single flat vector has no row axis and is refused.
    // Pass one vector as shape (1, d).
    check_assert(ndim(X) > 1);
    nb::object shape = X.attr("shape");
    nb::object rows = X.attr("reshape")(nb::make_tuple(-1, shape[nb::int_(-1)]));
    nb::object scaler = self.attr("stdscaler");
    // Scaling comes before the projection in both modes, since the PCA is fitted on scaled rows
    // and would give inconsistent coordinates for unscaled ones. The scaler is refitted in place,
    // whereas the PCA below is a new object on each fit.
    if (do_fit && !scaler.is_none()) {
        if (truthy(self.attr("verbose")))
            py_print(nb::str("%s (INFO): Generating standardization object.") %
                     nb::make_tuple(self.attr("verbose_prefix")));
        rows = scaler.attr("fit_transform")(rows);
    } else if (!scaler.is_none()) {
        rows = scaler.attr("transform")(rows);
    }
    if (do_fit) {
        nb::object pca = import_name("sklearn.decomposition", "PCA")(nb::arg("n_components") = self.attr("proj_dim"));
        nb::setattr(self, "pcaobj", pca);
        rows = pca.attr("fit_transform")(rows);
    } else {
        // Relies on pcaobj being set; pca_transform checks this before it gets here.
        rows = self.attr("pcaobj").attr("transform")(rows);
    }
    // Builds shape[:-1] + (proj_dim,). This needs proj_dim to be the integer number of components:
    // a fraction, which PCA itself accepts as n_components, would fail in the reshape.
    nb::object out_shape =
        nb::tuple(nb::object(shape[nb::slice(none(), nb::int_(-1), none())])) + nb::make_tuple(self.attr("proj_dim"));
    return rows.attr("reshape")(out_shape);
}

// Called through the Python attribute and not directly in C++, so a subclass that overrides
// _flatten_fit_transform is respected.
nb::object pca_fit(nb::object self, nb::object X) {
    return self.attr("_flatten_fit_transform")(nb::arg("X") = X, nb::arg("do_fit") = true);
}

nb::object pca_transform(nb::object self, nb::object X) {
    // Requires an earlier fit or load, as there is no projection to apply otherwise.
    check_assert(!self.attr("pcaobj").is_none());
    return self.attr("_flatten_fit_transform")(nb::arg("X") = X, nb::arg("do_fit") = false);
}

// The keys written here must stay in step with those pca_load_params reads. proj_dim is stored
// because the final reshape needs it; verbose is left out, so a loaded embedder keeps its own
// setting.
void pca_dump_params(nb::object self, nb::object f) {
    nb::dict d;
    d["pcaobj"] = self.attr("pcaobj");
    d["stdscaler"] = self.attr("stdscaler");
    d["proj_dim"] = self.attr("proj_dim");
    d["orig_dim"] = self.attr("orig_dim");
    global("pickle").attr("dump")(d, f);
}

/// Reads the parameter file written by pca_dump_params: a pickle of a fitted PCA and
/// StandardScaler, restored through an unpickler that resolves nothing else.
void pca_load_params(nb::object self, nb::object f) {
    // The whole dictionary is read before any attribute changes, so a file that is refused or
    // cannot be unpickled leaves the earlier parameters in place.
    nb::object d =
        restricted_load(f, kPcaParams, "Refusing to load '%s': an embedder parameter file holds a PCA and a scaler only");
    nb::setattr(self, "pcaobj", d["pcaobj"]);
    nb::setattr(self, "orig_dim", d["orig_dim"]);
    nb::setattr(self, "stdscaler", d["stdscaler"]);
    nb::setattr(self, "proj_dim", d["proj_dim"]);
}

/// self.<method>(file): f itself when it has the file method `io` (write or read), else
/// the file at path f opened in `mode` and closed afterwards; other handles are refused.
void with_file(nb::object self, nb::object f, const char* io, const char* mode, const char* method) {
    // Tested before the string case and by capability, not type, so sockets, buffers and open
    // files all work. Such an object is left open, because the caller owns it.
    if (nb::hasattr(f, io)) {
        self.attr(method)(f);
    } else if (is_str(f)) {
        nb::object fh = global("open")(f, mode);
        // C++ has no finally clause, so the file is closed once on the error path, before the
        // exception goes on, and once on the normal path.
        try {
            self.attr(method)(fh);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    } else {
        // Reached for instance by a pathlib.Path, which has neither a read nor a write method and
        // is not a string.
        unsupported_handle(self, f);
    }
}

// The fitted check runs before with_file opens anything, because mode "wb" would already have
// emptied an existing file by the time a later check failed.
void pca_save(nb::object self, nb::object f) {
    if (self.attr("pcaobj").is_none())
        raise(PyExc_RuntimeError, prefix(self) + " (ERROR): Need to call fit() before save()");
    with_file(self, f, "write", "wb", "_dump_params");
}

void pca_load(nb::object self, nb::object f) {
    with_file(self, f, "read", "rb", "_load_params");
}

// ---- timeStampedToTimeEquidistant ---------------------------------------------------------

nb::handle Regridder;  // the class, for its built-in static functions
// Kept as module-level handles because native_path recognises the built-in functions by object
// identity. They are filled in during module initialisation.
nb::handle MinDistanceFn, CausalFn, DefaultReconciliationFn;

// Stores the settings and resolves the defaults: the causal assignment and the closest-in-time
// reconciliation. Both are fetched through self, so a subclass can supply its own, which then
// fails the identity test in native_path and selects the general path.
void ts2te_init(nb::object self, nb::object time_resolution, nb::object padding_object, nb::object reconciliation_func,
                nb::object bucket_assignment_func, nb::object verbose) {
    nb::setattr(self, "verbose", verbose);
    nb::setattr(self, "verbose_prefix", class_name(self));
    nb::setattr(self, "time_resolution", time_resolution);
    nb::setattr(self, "reconciliation_func",
                reconciliation_func.is_none() ? self.attr("_default_reconciliation_function") : reconciliation_func);
    nb::setattr(self, "_default_bucket_assignment_function", self.attr("_causal_bucket_assignment_function"));
    nb::setattr(
        self, "_bucket_assignment_func",
        bucket_assignment_func.is_none() ? self.attr("_default_bucket_assignment_function") : bucket_assignment_func);
    // A list becomes an array because the alignment compares its shape with that of one event. A
    // scalar stays as it is, which one-dimensional events require.
    if (is_list(padding_object)) padding_object = global("np").attr("asarray")(padding_object);
    nb::setattr(self, "padding_object", padding_object);
}

// Dispatches on the input type. An engine series brings its own time column, so timestamp_list is
// ignored for it and the result is a pair; other input gives a triple.
nb::object ts2te_transform(nb::object self, nb::object events, nb::object timestamp_list,
                           nb::object drop_n_consecutive_paddings) {
    if (is_engine_series(events))
        return self.attr("_transform_ts")(events, nb::arg("drop_n_consecutive_paddings") = drop_n_consecutive_paddings);
    return self.attr("_align_with_reconciliation_func")(
        events, timestamp_list, nb::arg("drop_n_consecutive_paddings") = drop_n_consecutive_paddings);
}

/// Progress lines of one phase up to (and including) `upto`, one per ndisp-th item.
void progress(const std::string& text, std::size_t total, std::size_t upto) {
    // Gives roughly one line per percent and none below 100 items. With total 250 the stride is 2,
    // so item 2 prints ceil(0.8) = 1% and item 4 prints ceil(1.6) = 2%.
    std::size_t ndisp = total / 100;
    if (ndisp == 0) return;
    for (std::size_t i = 0; i <= upto && i < total; i += ndisp) {
        long long pct = (long long)std::ceil(100.0 * (double)i / (double)total);
        print_progress(text + std::to_string(pct) + "% ");
    }
}

// Carries the result of either path of ts2te_align to the shared trimming and reporting code. The
// general path fills the three lists, the native path fills kept, winner, t0 and res, and both set
// the counters.
struct Alignment {
    nb::list events, times, positions;  // general path: the output lists
    std::vector<std::int64_t> kept;     // native path: grid point of every output entry
    std::vector<std::int64_t> winner;   // native path: event kept per grid point, or -1
    double t0 = 0, res = 0;             // native path: grid origin and step
    // Maps an output entry to its grid point and then to the input event there. With kept = {0, 2}
    // and winner = {4, -1, 7}, pos(1) is winner[2] = 7. A negative result means padding.
    std::int64_t pos(std::size_t k) const { return winner[kept[k]]; }
    // Grid points without an event, events lost to a collision, and grid points left out because
    // of a long padding run.
    long long nzeropad = 0, ndropped = 0, skipped = 0;
};

/// A real number usable as a grid step by the native path.
bool plain_real(nb::handle x) {
    // Must come first: bool is a subclass of int in Python, so True would otherwise count as a
    // step of 1.
    if (is_bool(x)) return false;
    if (is_float(x) || is_int(x)) return true;
    // Needed for numpy scalars such as int64 and float32, which do not derive from the Python
    // number types.
    return is_instance(x, global("np").attr("floating")) || is_instance(x, global("np").attr("integer"));
}

// Decides whether the compiled kernels can stand in for the Python-level loop. The functions must
// be the built-in ones, the stamps one-dimensional float64, the step a positive finite number, and
// neither events nor padding may hold Python objects. Any other input takes the general path.
bool native_path(nb::handle self, nb::handle events, nb::handle stamps) {
    nb::object assign = self.attr("_bucket_assignment_func");
    if (!(assign.is(MinDistanceFn) || assign.is(CausalFn)) ||
        !self.attr("reconciliation_func").is(DefaultReconciliationFn))
        return false;
    // Object arrays are excluded because the native path copies rows as raw bytes, which would
    // duplicate object pointers without counting the references.
    if (nb::cast<bool>(events.attr("dtype").attr("hasobject")) || ndim(stamps) != 1 ||
        !eq(stamps.attr("dtype"), global("np").attr("dtype")("float64")))
        return false;
    nb::object res = self.attr("time_resolution");
    if (!plain_real(res)) return false;
    double r = nb::cast<double>(nb::float_(res));
    // Written as a negated comparison so that NaN is rejected too, as NaN > 0 is false.
    if (!(r > 0) || !std::isfinite(r)) return false;
    nb::object pad = global("np").attr("asarray")(self.attr("padding_object"));
    return !nb::cast<bool>(pad.attr("dtype").attr("hasobject"));
}

// Works in three phases: put each event in a grid bucket, reduce each bucket to one event or the
// padding marker, and emit the rows. Trailing padding is then trimmed. Returns events, grid times
// and input positions, three arrays of equal length in which position -1 marks padding. The stamps
// must be ascending, because the grid is laid out from the first and last one alone.
nb::object ts2te_align(nb::object self, nb::object event_list, nb::object timestamp_list,
                       nb::object drop_n_consecutive_paddings) {
    nb::object numpy = global("np");
    if (is_list(event_list)) event_list = numpy.attr("asarray")(event_list);
    if (is_list(timestamp_list)) timestamp_list = numpy.attr("asarray")(timestamp_list);
    check_assert(is_ndarray(event_list));
    check_assert(is_ndarray(timestamp_list));
    check_assert(nb::len(event_list) == nb::len(timestamp_list));
    nb::object shape = event_list.attr("shape");
    std::size_t nd = ndim(event_list);
    // For events of shape (n, 1) a scalar padding such as 0 becomes array([0]), so that it matches
    // the shape (1,) of one event in the check below. The converted value is stored on self and
    // stays for later calls.
    if (truthy(numpy.attr("isscalar")(self.attr("padding_object"))) && nd == 2 && eq(shape[nb::int_(1)], nb::int_(1))) {
        nb::list one;
        one.append(self.attr("padding_object"));
        nb::setattr(self, "padding_object", numpy.attr("asarray")(one));
    }
    nb::object padding = self.attr("padding_object");
    // Events with feature axes need padding of exactly the shape of one event; one-dimensional
    // events need a scalar.
    if (nd > 1)
        check_assert(eq(event_list[nb::int_(0)].attr("shape"), padding.attr("shape")));
    else
        check_assert(!is_list(padding) && !is_ndarray(padding));
    nb::object res = self.attr("time_resolution");
    // Empty input ends with an index error here at the latest, so n is at least 1 from this point
    // on.
    nb::object t0 = timestamp_list[nb::int_(0)];
    nb::object span = timestamp_list[nb::int_(-1)] - t0;
    // The last grid time lies at or after the last stamp. Stamps from 0 to 10 with step 3 give
    // ceil(3.33) + 1 = 5 points: 0, 3, 6, 9, 12. A span of exactly 9 gives 4 points, ending at 9.
    nb::object G_obj = global("int")(numpy.attr("ceil")(span / res));
    long long G = nb::cast<long long>(G_obj) + 1;
    // Fails when the last stamp lies a full step or more before the first: a span of -10 with step
    // 3 gives -3 + 1 = -2. The order of the stamps in between is the caller's responsibility.
    check_assert(G > 0);
    // Zero means that no padding run is shortened. A value from the caller must be at least 1
    // after int() truncation, so 0.5 is refused and does not silently switch the feature off.
    long long drop_n = 0;
    if (!drop_n_consecutive_paddings.is_none()) {
        drop_n = nb::cast<long long>(global("int")(drop_n_consecutive_paddings));
        if (drop_n < 1)
            raise(PyExc_ValueError, prefix(self) + " (ERROR): drop_n_consecutive_paddings must be at least 1 (got " +
                                        std::to_string(drop_n) + ")");
    }
    const bool verbose = truthy(self.attr("verbose"));
    const std::string pre = prefix(self);
    const std::size_t n = nb::len(event_list);
    const std::string phase1 = pre + " (INFO): Bucket distribution: ";
    const std::string phase2 = pre + " (INFO): Candidate reconciliation: ";
    const std::string phase3 = pre + " (INFO): Generating output arrays: ";
    const long long marker = nb::cast<long long>(global("PADDING_INDEX_MARKER"));

    Alignment out;
    // Chosen once and used again further down, because the two paths leave their results in
    // different members of out.
    const bool native = native_path(self, event_list, timestamp_list);
    if (native) {
        ev::Assign how =
            self.attr("_bucket_assignment_func").is(MinDistanceFn) ? ev::Assign::MinDistance : ev::Assign::Causal;
        auto t = as_f64(timestamp_list);
        double r = nb::cast<double>(nb::float_(res));
        ev::Buckets b;
        std::vector<std::int64_t> kept;
        std::int64_t skipped = 0;
        {
            // The kernels work on plain arrays only, so other Python threads may run meanwhile. No
            // Python object may be touched in this scope; timestamp_list keeps the memory behind t
            // alive.
            nb::gil_scoped_release unlocked;
            b = ev::assign_buckets(t.data, n, r, (std::size_t)G, how);
            // Runs only if each event found a bucket, since winner is of no use after a failure.
            if (b.failed_event < 0) kept = ev::keep_points(b.winner, drop_n, skipped);
        }
        // Raises the same IndexError that the general path gets from indexing its grid list out of
        // range, after printing the progress up to the failing event.
        if (b.failed_event >= 0) {
            if (verbose) progress(phase1, n, (std::size_t)b.failed_event);
            raise(PyExc_IndexError, "list index out of range");
        }
        // The progress lines are printed after the work is done, because printing needs the
        // interpreter lock that the kernels run without.
        if (verbose) {
            progress(phase1, n, n);
            py_print();
            progress(phase2, (std::size_t)G, (std::size_t)G);
            py_print();
            progress(phase3, (std::size_t)G, (std::size_t)G);
            py_print();
        }
        out.nzeropad = b.nzeropad;
        out.ndropped = b.ndropped;
        out.skipped = skipped;
        out.t0 = t.data[0];
        out.res = r;
        out.kept = std::move(kept);
        out.winner = std::move(b.winner);
    } else {
        // Any bucket-assignment or reconciliation function: the grid as a list of
        // [grid time, set of event positions].
        nb::list grid_list;
        // Each grid time is computed from the origin and not by repeated addition, so rounding
        // errors do not accumulate. This nested list is also what a custom assignment function
        // receives as its first argument.
        for (long long i = 0; i < G; ++i) {
            nb::list bucket;
            bucket.append(t0 + nb::int_(i) * res);
            bucket.append(nb::set());
            grid_list.append(bucket);
        }
        nb::object grid = grid_list;
        nb::object assign = self.attr("_bucket_assignment_func");
        std::size_t ndisp = n / 100;
        for (std::size_t index = 0; index < n; ++index) {
            if (verbose && ndisp > 0 && index % ndisp == 0)
                print_progress(phase1 + std::to_string((long long)std::ceil(100.0 * (double)index / (double)n)) + "% ");
            // The assignment function returns an index into the grid list. The bucket stores the
            // event's position, not the event, so the rows are fetched only when needed.
            nb::object best = assign(grid, timestamp_list[nb::int_(index)]);
            grid[best][nb::int_(1)].attr("add")(nb::int_(index));
        }
        if (verbose) py_print();
        nb::object reconcile = self.attr("reconciliation_func");
        ndisp = (std::size_t)G / 100;
        for (long long index = 0; index < G; ++index) {
            if (verbose && ndisp > 0 && index % (long long)ndisp == 0)
                print_progress(phase2 + std::to_string((long long)std::ceil(100.0 * (double)index / (double)G)) + "% ");
            nb::object bucket = grid[nb::int_(index)];
            // candidates in ascending input position, so equally close ones resolve to the first
            nb::object set_idxs = global("sorted")(bucket[nb::int_(1)]);
            std::size_t k = nb::len(set_idxs);
            // A single candidate is left alone, and only a real collision calls the reconciliation
            // function. It gets the grid time, the candidate events and their stamps.
            if (k > 1) {
                nb::list cand_t, cand_e;
                for (nb::handle p : set_idxs) {
                    cand_t.append(timestamp_list[p]);
                    cand_e.append(event_list[p]);
                }
                nb::object winner =
                    reconcile(bucket[nb::int_(0)], numpy.attr("asarray")(cand_e), numpy.attr("asarray")(cand_t));
                nb::object kept = nb::set();
                // The function's answer is a position among the candidates, translated back here
                // to an input position. For candidates 4, 5, 6 and answer 1, event 5 stays and
                // ndropped grows by 2.
                kept.attr("add")(set_idxs[winner]);
                bucket[nb::int_(1)] = kept;
                out.ndropped += (long long)k - 1;
            } else if (k == 0) {
                // The marker goes into the set like an event position, so each bucket leaves this
                // loop with exactly one entry, which the output loop asserts.
                bucket[nb::int_(1)].attr("add")(nb::int_(marker));
                out.nzeropad += 1;
            }
        }
        if (verbose) py_print();
        long long run = 0;
        for (long long index = 0; index < G; ++index) {
            if (verbose && ndisp > 0 && index % (long long)ndisp == 0)
                print_progress(phase3 + std::to_string((long long)std::ceil(100.0 * (double)index / (double)G)) + "% ");
            nb::object bucket = grid[nb::int_(index)];
            check_assert(nb::len(nb::object(bucket[nb::int_(1)])) == 1);
            nb::object oi = bucket[nb::int_(1)].attr("pop")();
            bool pad = eq(oi, nb::int_(marker));
            run = pad ? run + 1 : 0;
            // The first drop_n - 1 points of a padding run are kept and the rest left out. With
            // drop_n = 3, a run of five pads keeps two and skips three; with 1, all padding goes.
            // The grid times returned then jump across the gap.
            if (drop_n > 0 && run >= drop_n) {
                out.skipped += 1;
                continue;
            }
            out.times.append(bucket[nb::int_(0)]);
            out.positions.append(oi);
            out.events.append(pad ? padding : nb::object(event_list[oi]));
        }
        if (verbose) py_print();
    }
    if (verbose && out.skipped > 0)
        print_line(pre + " (INFO): Skipped total " + std::to_string(out.skipped) +
                   " frames due to consecutive padding (length=" + std::to_string(drop_n) + ")");

    // Trailing padding (and trailing events equal to the padding object) is removed.
    nb::object array_equal = numpy.attr("array_equal");
    // Counts the entries that survive the trimming. Nothing is erased from the containers; the
    // code below reads just the first G_kept entries.
    std::size_t G_kept = native ? out.kept.size() : nb::len(out.events);
    // Gives the k-th output row, whichever path produced it, so that the trimming loop is written
    // once.
    auto entry = [&](std::size_t k) -> nb::object {
        if (!native) return out.events[k];
        return out.pos(k) < 0 ? padding : nb::object(event_list[nb::int_(out.pos(k))]);
    };
    // Padding at the end arises even in ordinary input. With stamps from 0 to 10, step 3 and
    // causal assignment, the event at 10 goes to floor(3.33) = 3, the point at 9, and the point at
    // 12 stays empty.
    while (G_kept > 0 && truthy(array_equal(entry(G_kept - 1), padding))) {
        --G_kept;
        out.nzeropad -= 1;
    }
    if (verbose) {
        char ratios[128];
        std::snprintf(ratios, sizeof ratios, "\n Padded %lld (pads/obj = %.4f)\n Dropped %lld (drops/obj = %.4f)",
                      out.nzeropad, (double)out.nzeropad / (double)n, out.ndropped, (double)out.ndropped / (double)n);
        long long res_int = nb::cast<long long>(global("int")(res));
        print_line(pre + " (INFO): Aligned " + std::to_string(n) + " original objects onto " + std::to_string(G_kept) +
                   " grid points (resolution " + std::to_string(res_int) + ")" + ratios);
    }
    if (G_kept == 0) {
        // nothing but padding: three empty arrays
        nb::object ev_shape = nb::make_tuple(0) + nb::tuple(nb::object(shape[nb::slice(nb::int_(1), none(), none())]));
        // Reached when each remaining row equals the padding. The event array keeps its trailing
        // axes, for example (0, 4), so callers can still read the feature count.
        return nb::make_tuple(numpy.attr("empty")(ev_shape, nb::arg("dtype") = event_list.attr("dtype")),
                              numpy.attr("empty")(0, nb::arg("dtype") = "float64"),
                              numpy.attr("empty")(0, nb::arg("dtype") = "int64"));
    }
    if (!native) {
        // One slice is applied to all three lists, which keeps events, times and positions aligned
        // row by row.
        nb::object sl = nb::slice(none(), nb::int_((Py_ssize_t)G_kept), none());
        return nb::make_tuple(numpy.attr("asarray")(nb::object(out.events)[sl]),
                              numpy.attr("asarray")(nb::object(out.times)[sl]),
                              numpy.attr("asarray")(nb::object(out.positions)[sl]));
    }
    // Native path: gather the event rows and the padding row in numpy's common element type.
    std::int64_t* pos_out;
    double* times_out;
    nb::object positions = empty_i64(G_kept, &pos_out);
    nb::object times = empty_f64(G_kept, &times_out);
    bool any_pad = false, any_event = false;
    std::int64_t some_event = -1;
    // Fills positions and times and also notes whether padding and events both occur, with one
    // event as a sample for the type probe below.
    for (std::size_t k = 0; k < G_kept; ++k) {
        const std::int64_t p = out.pos(k);
        pos_out[k] = p < 0 ? marker : p;
        // Uses the original grid index from kept, not the output index k, so the times stay right
        // when padding points have been left out.
        times_out[k] = out.t0 + (double)out.kept[k] * out.res;
        if (p < 0)
            any_pad = true;
        else {
            any_event = true;
            some_event = p;
        }
    }
    // Lets numpy choose the element type from one sample event and the padding. Integer events
    // with float padding become float64, but only if a padding row survives; otherwise the events
    // keep their type.
    nb::list probe;
    if (any_event) probe.append(event_list[nb::int_(some_event)]);
    if (any_pad) probe.append(padding);
    nb::object dtype = numpy.attr("asarray")(probe).attr("dtype");
    RowsView src = as_rows(event_list.attr("astype")(dtype, nb::arg("copy") = false));
    // The padding row must have the output's element type and be contiguous, because the kernel
    // copies it as a block of bytes.
    nb::object pad_row = numpy.attr("ascontiguousarray")(numpy.attr("asarray")(padding, nb::arg("dtype") = dtype));
    nb::object ev_shape = nb::make_tuple(G_kept) + nb::tuple(nb::object(shape[nb::slice(nb::int_(1), none(), none())]));
    nb::object events_out = numpy.attr("empty")(ev_shape, nb::arg("dtype") = dtype);
    char* dst = array_data(events_out);
    const char* pad_bytes = array_data(pad_row);
    {
        // The raw pointers stay valid because the local objects src, pad_row, positions and
        // events_out hold the arrays until the function returns.
        nb::gil_scoped_release unlocked;
        ev::gather_rows(src.data, src.row_bytes, pad_bytes, pos_out, G_kept, dst);
    }
    return nb::make_tuple(events_out, times, positions);
}

// Turns the series into a plain array, aligns it like any other input and rebuilds a series.
// Column 0 is taken as the time and the remaining columns as the event.
nb::object ts2te_transform_ts(nb::object self, nb::object event_ts, nb::object drop_n_consecutive_paddings) {
    check_assert(is_engine_series(event_ts));
    nb::object aux = event_ts.attr("to_df")(nb::arg("convert_dates") = false).attr("to_numpy")();
    nb::object all = all_rows();
    nb::object timestamps = aux[nb::make_tuple(all, nb::int_(0))];
    // The slice keeps the events two-dimensional even with one value column, giving shape (n, 1).
    // That is the case in which the alignment wraps a scalar padding object.
    nb::object events = aux[nb::make_tuple(all, nb::slice(nb::int_(1), none(), none()))];
    std::vector<nb::object> aligned =
        unpack(self.attr("_align_with_reconciliation_func")(
                   events, timestamps, nb::arg("drop_n_consecutive_paddings") = drop_n_consecutive_paddings),
               3);
    // The same name must go to both calls: the first creates the time column under it and the
    // second finds it by that name.
    nb::object colname = global("QIVO_TIMESTAMP_COLNAME");
    nb::object auxdf = global("util").attr("numpy_to_dataframe")(
        nb::arg("data") = aligned[0], nb::arg("timestamps") = aligned[1], nb::arg("time_column_name") = colname);
    nb::object series =
        global("velora_ts_libs").attr("deps").attr("qivo").attr("time_series")(auxdf, nb::arg("ts_column") = colname);
    return nb::make_tuple(series, aligned[2]);
}

nb::object default_reconciliation(nb::object target_timestamp, nb::object candidates, nb::object timestamps) {
    check_assert(is_ndarray(timestamps));
    check_assert(nb::len(candidates) > 0 && nb::len(candidates) == nb::len(timestamps));
    // argmin returns the first minimum, so ties go to the earliest candidate. For target 6 and
    // stamps [6.5, 7, 5.5] the distances are 0.5, 1 and 0.5, and the answer is 0.
    return global("np").attr("argmin")(global("np").attr("abs")(target_timestamp - timestamps));
}

/// Steps 1-3 of both assignments: clamp before the origin and at or after the last grid time.
bool clamped(nb::handle grid, nb::handle timestamp, nb::object& out) {
    nb::object t0 = grid[nb::int_(0)][nb::int_(0)];
    if (lt(timestamp, t0)) {
        out = nb::int_(0);
        return true;
    }
    std::size_t G = nb::len(grid);
    // On a grid with one point, any stamp from the origin on ends here. The callers therefore
    // reach quotient() only with two or more points, which it needs to read the step.
    if (!lt(timestamp, grid[nb::int_((Py_ssize_t)G - 1)][nb::int_(0)])) {
        out = nb::int_((Py_ssize_t)G - 1);
        return true;
    }
    return false;
}

// The stamp's distance from the origin in grid steps, with the step taken from the first two grid
// times. On the grid 0, 3, 6, 9 the stamp 7 gives 2.33. Callers must run clamped() first.
nb::object quotient(nb::handle grid, nb::handle timestamp) {
    nb::object t0 = grid[nb::int_(0)][nb::int_(0)];
    return (timestamp - t0) / (grid[nb::int_(1)][nb::int_(0)] - t0);
}

// Python's round sends halves to the even number: 1.5 and 2.5 both give 2. The result stays within
// the grid, because after clamping the quotient is below the last index.
nb::object min_distance_assignment(nb::object grid, nb::object timestamp) {
    nb::object out;
    if (clamped(grid, timestamp, out)) return out;
    return global("int")(global("round")(quotient(grid, timestamp)));
}

nb::object causal_assignment(nb::object grid, nb::object timestamp) {
    nb::object out;
    if (clamped(grid, timestamp, out)) return out;
    return global("int")(import_name("math", "floor")(quotient(grid, timestamp)));
}

// A helper for callers with unordered input; transform does not sort by itself. The stable sort
// keeps events with equal stamps in input order. The third result lists the original position of
// each sorted event, so it can translate aligned positions back.
nb::object sort_events_by_time(nb::object event_list, nb::object timestamp_list) {
    check_assert(is_ndarray(event_list) && is_ndarray(timestamp_list));
    check_assert(nb::len(event_list) == nb::len(timestamp_list));
    nb::object idx_srt = global("np").attr("argsort")(timestamp_list, nb::arg("kind") = "stable").attr("tolist")();
    return nb::make_tuple(event_list[idx_srt], timestamp_list[idx_srt], idx_srt);
}

// Equal neighbours pass, and a sequence of length 0 or 1 counts as sorted. Writing i + 1 < n
// avoids the unsigned wrap-around that n - 1 would have at n = 0.
bool is_sorted_ascending(nb::object x) {
    std::size_t n = nb::len(x);
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (lt(x[nb::int_((Py_ssize_t)i + 1)], x[nb::int_((Py_ssize_t)i)])) return false;
    return true;
}

// ---- timeEquidistantToWindowed ------------------------------------------------------------

nb::handle Windower;

// Stores the arguments without checking them; wlen, step and padding_mode are interpreted in fit,
// so changing the attributes affects the next fit.
void te2win_init(nb::object self, nb::object wlen, nb::object step, nb::object padding_mode, nb::object verbose) {
    nb::setattr(self, "verbose", verbose);
    nb::setattr(self, "verbose_prefix", class_name(self));
    nb::setattr(self, "wlen", wlen);
    nb::setattr(self, "wstep", step);
    nb::setattr(self, "padding_mode", padding_mode);
}

// First builds windows of input positions, then fetches the data through them, so both arrays
// describe the same slots. The optional filters run one after another and narrow the data and the
// stored index array together.
nb::object te2win_fit(nb::object self, nb::object x, nb::object zeroobj, nb::object dropz, nb::object drop_non_head,
                      nb::object drop_non_tail) {
    nb::object numpy = global("np");
    if (is_engine_series(x))
        x = global("velora_ts_libs")
                .attr("deps")
                .attr("qivo")
                .attr("ml")
                .attr("causal_modeling")
                .attr("util")
                .attr("timeseries_to_numpy")(x)[nb::int_(0)];
    check_assert(is_ndarray(x));
    nb::object trailing = nb::tuple(nb::object(x.attr("shape")[nb::slice(nb::int_(1), none(), none())]));
    // The default padding is an array of float64 zeros, so integer input comes back as float64
    // once a window contains padding.
    if (zeroobj.is_none()) zeroobj = numpy.attr("zeros")(trailing);
    if (is_list(zeroobj)) zeroobj = numpy.attr("asarray")(zeroobj);
    const std::size_t nsamples = nb::len(x);
    long long wlen = nb::cast<long long>(global("int")(self.attr("wlen")));
    long long wstep = nb::cast<long long>(global("int")(self.attr("wstep")));
    nb::object mode = self.attr("padding_mode");
    // With wlen - 1 padding slots the outermost window still holds exactly one real sample. For
    // wlen 3 and head padding the first window is [-1, -1, 0].
    std::size_t pads = wlen > 1 ? (std::size_t)(wlen - 1) : 0;
    // The mode is compared with the class constants, so callers should pass those. A value that
    // matches neither constant means no padding at all.
    std::size_t head = eq(mode, Windower.attr("PADDING_MODE_HEADPADDING")) ? pads : 0;
    std::size_t tail = eq(mode, Windower.attr("PADDING_MODE_TAILPADDING")) ? pads : 0;
    // Gives a zero step the error that Python's range would raise, and keeps it away from the
    // window count.
    if (wstep == 0) raise(PyExc_ValueError, "range() arg 3 must not be zero");
    std::size_t L = head + nsamples + tail;
    // Negative steps and window lengths below 1 give no windows. They are sorted out before the
    // casts, which would turn a negative number into a huge unsigned one.
    std::size_t W = (wstep < 0 || wlen < 1) ? 0 : ev::window_count(L, (std::size_t)wlen, (std::size_t)wstep);
    std::int64_t* idx;
    nb::object windows = empty_i64(W, wlen > 0 ? (std::size_t)wlen : 0, &idx);
    if (W > 0) {
        nb::gil_scoped_release unlocked;
        ev::index_windows(nsamples, head, tail, (std::size_t)wlen, (std::size_t)wstep, idx);
    }
    nb::object fitted = windows.attr("copy")();
    nb::setattr(self, "_fitted_index_array", fitted);
    nb::object d = self.attr("_grep_data_by_index")(x, fitted, nb::arg("zeroobj") = zeroobj);
    // Applies a filter's surviving rows to the stored index array. This must happen after each
    // filter, because the next one counts rows in the already reduced array: keeping [1, 2, 4] and
    // then [0, 2] leaves the original windows 1 and 4.
    auto select = [&](nb::object kept) {
        nb::setattr(self, "_fitted_index_array", self.attr("_fitted_index_array")[kept]);
    };
    if (truthy(dropz)) {
        std::vector<nb::object> r = unpack(self.attr("_drop_full_pad_windows")(d, nb::arg("zeroobj") = zeroobj), 2);
        d = r[0];
        select(r[1]);
    }
    // Looks at slot 0, the oldest sample of each window; the next filter looks at slot -1, the
    // newest.
    if (truthy(drop_non_head)) {
        std::vector<nb::object> r =
            unpack(self.attr("_drop_nth_zero_windows_index_based")(d, 0, nb::arg("zeroobj") = zeroobj), 2);
        d = r[0];
        select(r[1]);
    }
    if (truthy(drop_non_tail)) {
        std::vector<nb::object> r =
            unpack(self.attr("_drop_nth_zero_windows_index_based")(d, -1, nb::arg("zeroobj") = zeroobj), 2);
        d = r[0];
        select(r[1]);
    }
    return d;
}

// Hands out the stored array itself, so changes made by the caller show up in the adapter. The
// attribute does not exist before the first fit.
nb::object te2win_original_indexes(nb::object self) {
    return self.attr("_fitted_index_array");
}

/// d[idx] with the padding object at every -1 (numpy semantics; rows moved natively when
/// every entry names a row or the marker).
nb::object te2win_grep(nb::object self, nb::object d, nb::object idx, nb::object zeroobj) {
    nb::object numpy = global("np");
    nb::object marker = nb::int_(-1);
    // Without a marker the padding object plays no part: it is not checked and does not influence
    // the element type.
    bool padded = truthy(numpy.attr("any")(numpy.attr("equal")(idx, marker)));
    nb::object dtype = d.attr("dtype");
    if (padded) {
        nb::object trailing = nb::tuple(nb::object(d.attr("shape")[nb::slice(nb::int_(1), none(), none())]));
        if (zeroobj.is_none()) zeroobj = numpy.attr("zeros")(trailing);
        check_assert(eq(zeroobj.attr("shape"), trailing));
        if (ndim(d) > 2) numpy.attr("vstack")(nb::make_tuple(d, zeroobj));  // numpy's own error for such data
        // Picks a type that can hold both data and padding, for example float64 for int64 data
        // with float64 zeros.
        dtype = numpy.attr("result_type")(d, zeroobj);
    }
    I64View iv = as_i64(idx);
    const std::size_t rows = nb::len(d);
    bool native = !nb::cast<bool>(dtype.attr("hasobject")) && ndim(d) >= 1;
    // The kernel reads raw memory, so each index is checked first. Values down to -1 pass only
    // when -1 means padding; any other negative or too large index is left to numpy's own indexing
    // below.
    for (std::size_t k = 0; native && k < iv.rows * iv.cols; ++k)
        native = iv.data[k] >= (padded ? -1 : 0) && iv.data[k] < (std::int64_t)rows;
    if (!native) {
        if (!padded) return d[idx];
        nb::object D;
        // Appends the padding object as an extra last row, so that plain indexing can fetch it.
        // One-dimensional data is turned into a column for the stacking and squeezed back
        // afterwards.
        if (ndim(d) > 1)
            D = numpy.attr("vstack")(nb::make_tuple(d, zeroobj));
        else
            D = numpy.attr("squeeze")(numpy.attr("vstack")(
                nb::make_tuple(numpy.attr("expand_dims")(d, -1), numpy.attr("expand_dims")(zeroobj, -1))));
        // Position of the appended row. With five data rows p is 5, and the index window [-1, 0]
        // becomes [5, 0]. The replacement goes into a new array, so the caller's idx is unchanged.
        nb::object p = nb::int_((Py_ssize_t)nb::len(D) - 1);
        nb::object where =
            numpy.attr("where")(numpy.attr("equal")(idx, marker), p, global("copy").attr("deepcopy")(idx));
        return D[where];
    }
    RowsView src = as_rows(d.attr("astype")(dtype, nb::arg("copy") = false));
    // Without padding a scalar zero only supplies a valid pointer; it is not read, since the check
    // above let no -1 through.
    nb::object pad_row = padded
                             ? numpy.attr("ascontiguousarray")(numpy.attr("asarray")(zeroobj, nb::arg("dtype") = dtype))
                             : numpy.attr("zeros")(nb::make_tuple(), nb::arg("dtype") = dtype);
    // The index shape followed by the feature axes: idx of shape (5, 3) on data of shape (10, 4)
    // gives (5, 3, 4).
    nb::object shape = nb::tuple(nb::object(idx.attr("shape"))) +
                       nb::tuple(nb::object(d.attr("shape")[nb::slice(nb::int_(1), none(), none())]));
    nb::object out = numpy.attr("empty")(shape, nb::arg("dtype") = dtype);
    if (iv.rows * iv.cols > 0 && src.row_bytes > 0) {
        char* dst = array_data(out);
        const char* pad = array_data(pad_row);
        nb::gil_scoped_release unlocked;
        ev::gather_rows(src.data, src.row_bytes, pad, iv.data, iv.rows * iv.cols, dst);
    }
    return out;
}

// kept must not exceed before, as the difference is unsigned. With no windows at all the
// percentage is printed as 0.0, which avoids a division by zero.
void drop_statistics(nb::handle self, std::size_t before, std::size_t kept) {
    if (!truthy(self.attr("verbose"))) return;
    std::size_t N = before - kept;
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.1f", before ? 100.0 * (double)N / (double)before : 0.0);
    print_line(prefix(self) + " (INFO): Dropped " + std::to_string(N) + " (" + pct + "%) windows due to all-pad.");
}

// Drops the windows in which every slot equals the padding object. Returns the remaining windows
// and their row numbers, which fit also applies to its index array. The comparison is by value, so
// a window of real samples equal to the padding is dropped as well.
nb::object te2win_drop_full_pad(nb::object self, nb::object d, nb::object zeroobj) {
    nb::object numpy = global("np");
    check_assert(is_ndarray(d));
    check_assert(ndim(d) == 3);
    check_assert(eq(nb::int_((Py_ssize_t)nb::len(zeroobj)), d.attr("shape")[nb::int_(-1)]));
    nb::object wlen = d.attr("shape")[nb::int_(1)];
    // Repeats the padding vector once per slot. zeroobj [0, 9] with wlen 3 becomes three rows of
    // [0, 9], the shape of one window.
    nb::object whole = numpy.attr("tile")(numpy.attr("expand_dims")(zeroobj, -1), wlen).attr("T");
    const std::size_t W = nb::len(d);
    nb::object keep_mask;
    std::string kind = nb::cast<std::string>(d.attr("dtype").attr("kind"));
    nb::object as_d = whole.attr("astype")(d.attr("dtype"));
    // Bytes are compared only if the padding survives the cast to the window type: 0.5 cast to an
    // integer would turn into 0 and match real zeros. Floats take the numpy branch, because 0.0
    // and -0.0 are equal but differ in their bytes.
    bool bytewise = (kind == "i" || kind == "u" || kind == "b") && truthy(numpy.attr("array_equal")(as_d, whole));
    if (bytewise) {
        // integer windows: equal values are equal bytes
        RowsView rows = as_rows(d);
        // The transposed pattern is not laid out row by row in memory, so it is rewritten in the
        // order of the window bytes.
        nb::object pattern = numpy.attr("ascontiguousarray")(as_d);
        keep_mask = numpy.attr("empty")(W, nb::arg("dtype") = "uint8");
        unsigned char* keep = (unsigned char*)array_data(keep_mask);
        const char* pat = array_data(pattern);
        if (W > 0) {
            nb::gil_scoped_release unlocked;
            ev::differs_from(rows.data, W, rows.row_bytes, pat, keep);
        }
        keep_mask = keep_mask.attr("astype")("bool");
    } else {
        // The pattern is broadcast over all windows; flattening each window then allows one test
        // per row.
        nb::object same = numpy.attr("equal")(d, whole);
        keep_mask =
            numpy.attr("logical_not")(same.attr("reshape")(nb::make_tuple(W, -1)).attr("all")(nb::arg("axis") = 1));
    }
    nb::object kept = numpy.attr("flatnonzero")(keep_mask).attr("tolist")();
    // When nothing is dropped, the input array itself is returned and not a copy.
    nb::object result = nb::len(kept) != W ? nb::object(d[kept]) : d;
    drop_statistics(self, W, nb::len(kept));
    return nb::make_tuple(result, kept);
}

// Judges each window by one slot and not by its whole content. n may be negative and then counts
// from the end of the window, so fit can ask for the last slot with -1.
nb::object te2win_drop_nth(nb::object self, nb::object d, nb::object n, nb::object zeroobj) {
    nb::object numpy = global("np");
    check_assert(is_ndarray(d));
    check_assert(ndim(d) == 3);
    check_assert(eq(nb::int_((Py_ssize_t)nb::len(zeroobj)), d.attr("shape")[nb::int_(-1)]));
    // The bound is on the absolute value, so for wlen 3 the slots -2 to 2 are accepted.
    check_assert(lt(global("abs")(n), d.attr("shape")[nb::int_(1)]));
    nb::object all = all_rows();
    nb::object slot = d[nb::make_tuple(all, n)];
    nb::object differs = numpy.attr("not_equal")(slot, zeroobj)[nb::make_tuple(all, nb::int_(0))];
    nb::object kept = numpy.attr("where")(differs)[nb::int_(0)];
    const std::size_t W = nb::len(d);
    nb::object result = nb::len(kept) != W ? nb::object(d[kept]) : d;
    drop_statistics(self, W, nb::len(kept));
    return nb::make_tuple(result, kept);
}

// Works on index windows, not on data: a row is dropped only if all its entries are -1, so real
// samples that happen to equal the padding do not matter here.
nb::object te2win_drop_all_zero(nb::object self, nb::object idx) {
    nb::object numpy = global("np");
    check_assert(is_ndarray(idx));
    // If no marker occurs, no row can be all padding, and the caller gets the same array back.
    if (!truthy(numpy.attr("any")(numpy.attr("equal")(idx, -1)))) return idx;
    nb::object trailing = idx.attr("shape")[nb::slice(nb::int_(1), none(), none())];
    // The product is a float array, but array_equal compares values, so it matches integer rows of
    // -1.
    nb::object all_marker = nb::int_(-1) * numpy.attr("ones")(nb::tuple(trailing));
    nb::list rows;
    for (nb::handle row : idx)
        if (!truthy(numpy.attr("array_equal")(row, all_marker))) rows.append(row);
    return numpy.attr("asarray")(rows);
}

}  // namespace

VELORA_MODULE(m) {
    // The names set here are what global() finds when the functions above run, and ABC and
    // abstractmethod are needed straight away by the class definitions below.
    m.import("numpy", "np");
    m.import("copy");
    m.import("pickle");
    m.import("velora_ts_libs.deps.qivo");
    m.set("util", nb::module_::import_("velora_ts_libs.deps.qivo.ml.causal_modeling.util"));
    m.import_from("abc", {"ABC", "abstractmethod"});
    m.set("PADDING_INDEX_MARKER", nb::int_(-1));
    m.set("QIVO_TIMESTAMP_COLNAME", nb::str("timestamps"));

    const char* adapter = "InputAdapterRawToEncoded";
    Class(m, adapter, {global("ABC")},
          "Template of application adapters: extract and transform raw records (for example JSON "
          "objects) into an encoded form (for example integer codes or one-hot vectors).")
        .def("__init__", ignore_args, {"self", varargs("argv"), varkw("kwargs")})
        .attr("fit", abstract(adapter, "fit", "fitting of internal encoder parameters, e.g. dictionaries, if needed"))
        .attr("encode", abstract(adapter, "encode", "perform encoding, return encoded data"))
        .attr("save", abstract(adapter, "save", "save encoder parameters"))
        .attr("load", abstract(adapter, "load", "load encoder parameters"))
        .finish();

    const char* emb = "embedder";
    // Kept in a variable because staticPCAEmbedder takes it as its base class.
    nb::object embedder =
        Class(m, emb, {global("ABC")},
              "Template of embedders: turn encoded data into vectors of an embedding space, static "
              "(one encoded vector to one embedded vector) or contextualised (several encoded vectors "
              "to one embedded vector).")
            .def("__init__", ignore_args, {"self", varargs("argv"), varkw("kwargs")})
            .attr("fit", abstract(emb, "fit", "fitting of internal parameters"))
            .attr("transform", abstract(emb, "transform", "perform embedding, return transformed data"))
            .attr("save", abstract(emb, "save", "save parameters"))
            .attr("load", abstract(emb, "load", "load parameters"))
            .finish();

    // Overrides fit, transform, save and load, the abstract methods of the base, which is what
    // makes it possible to create instances. The underscore methods must be registered as well,
    // since the C++ code calls them through self.
    Class(m, "staticPCAEmbedder", {embedder},
          "Static embedder: standardises encoded vectors (optional) and projects them with PCA. "
          "Works on arrays of any number of leading axes, shape [..., orig_dim] -> [..., proj_dim]. "
          "save/load write and read the fitted parameters as one pickled dictionary (load only "
          "files you trust).")
        .def("__init__", pca_init, {"self", "orig_dim", "proj_dim", arg("standardize") = true, arg("verbose") = true})
        .def("fit", pca_fit, {"self", "X"}, "Fit the standardisation and the projection; return the projected X.")
        .def("transform", pca_transform, {"self", "X"}, "Project X with the fitted parameters.")
        .def("save", pca_save, {"self", "f"}, "Write the parameters to an open file or a file name.")
        .def("load", pca_load, {"self", "f"}, "Read the parameters from an open file or a file name.")
        .def("_flatten_fit_transform", pca_flatten_fit_transform, {"self", "X", "do_fit"})
        .def("_dump_params", pca_dump_params, {"self", "f"})
        .def("_load_params", pca_load_params, {"self", "f"})
        .finish();

    // The function objects are created before the class, so that the very same objects serve as
    // static methods and as the references for the identity test in native_path.
    nb::object min_fn =
        function("_min_distance_bucket_assignment_function", min_distance_assignment, {"grid", "timestamp"},
                 "Position of the grid bucket nearest to timestamp (halves to the even one).",
                 "timeStampedToTimeEquidistant._min_distance_bucket_assignment_function");
    nb::object causal_fn = function("_causal_bucket_assignment_function", causal_assignment, {"grid", "timestamp"},
                                    "Position of the last grid bucket at or before timestamp.",
                                    "timeStampedToTimeEquidistant._causal_bucket_assignment_function");
    nb::object recon_fn = function("_default_reconciliation_function", default_reconciliation,
                                   {"target_timestamp", "candidates", "timestamps"},
                                   "Position of the candidate whose time stamp is closest to target_timestamp.",
                                   "timeStampedToTimeEquidistant._default_reconciliation_function");
    // A plain handle owns no reference, so the functions are passed through keep() to stay alive
    // for the later comparisons.
    MinDistanceFn = keep(min_fn);
    CausalFn = keep(causal_fn);
    DefaultReconciliationFn = keep(recon_fn);
    // Wrapping in staticmethod makes self._causal_bucket_assignment_function and its siblings
    // yield the plain function. A bound method would be a new object on each access and would fail
    // the identity test.
    nb::object staticmethod = global("staticmethod");
    Regridder = keep(
        Class(m, "timeStampedToTimeEquidistant", {},
              "Re-grids events with ascending time stamps onto an equidistant time grid: one event "
              "per grid point (collisions reconciled), empty points padded, long padding runs "
              "shortened on request, trailing padding removed.")
            .def("__init__", ts2te_init,
                 {"self", "time_resolution", "padding_object", arg("reconciliation_func") = none(),
                  arg("bucket_assignment_func") = none(), arg("verbose") = true})
            .def("transform", ts2te_transform,
                 {"self", "events", "timestamp_list", arg("drop_n_consecutive_paddings") = none()},
                 "Re-grid events: returns (aligned events, grid times, input positions), or for an "
                 "engine time series (engine time series, input positions).")
            .def("_align_with_reconciliation_func", ts2te_align,
                 {"self", "event_list", "timestamp_list", arg("drop_n_consecutive_paddings") = none()})
            .def("_transform_ts", ts2te_transform_ts, {"self", "event_ts", arg("drop_n_consecutive_paddings") = none()})
            .attr("_default_reconciliation_function", staticmethod(nb::handle(DefaultReconciliationFn)))
            .attr("_min_distance_bucket_assignment_function", staticmethod(nb::handle(MinDistanceFn)))
            .attr("_causal_bucket_assignment_function", staticmethod(nb::handle(CausalFn)))
            .def_staticmethod("_sort_events_by_time", sort_events_by_time, {"event_list", "timestamp_list"})
            .def_staticmethod("_is_sorted_ascending", is_sorted_ascending, {"x"})
            .finish());

    // The class is kept in a handle because fit reads the padding mode constants from it.
    Windower =
        keep(Class(m, "timeEquidistantToWindowed", {},
                   "Cuts an equidistant sequence into overlapping windows, with optional head or tail "
                   "padding, and remembers for every slot the input position that fills it (-1 for "
                   "padding).")
                 .attr("PADDING_MODE_NOPADDING", nb::str("nopadding"))
                 .attr("PADDING_MODE_HEADPADDING", nb::str("headpadding"))
                 .attr("PADDING_MODE_TAILPADDING", nb::str("tailnopadding"))
                 .attr("PADDING_INDEX_MARKER", nb::int_(-1))
                 .def("__init__", te2win_init,
                      {"self", "wlen", arg("step") = 1, arg("padding_mode") = "nopadding", arg("verbose") = true})
                 .def("fit", te2win_fit,
                      {"self", "x", arg("zeroobj") = none(), arg("dropz") = false, arg("drop_non_head") = false,
                       arg("drop_non_tail") = false},
                      "Window x; returns the window array and keeps the index windows.")
                 .def("getOriginalIndexes", te2win_original_indexes, {"self"},
                      "The index windows of the last fit (the stored array).")
                 .def("_grep_data_by_index", te2win_grep, {"self", "d", "idx", arg("zeroobj") = none()})
                 .def("_drop_full_pad_windows", te2win_drop_full_pad, {"self", "d", "zeroobj"})
                 .def("_drop_nth_zero_windows_index_based", te2win_drop_nth, {"self", "d", "n", "zeroobj"})
                 .def("_drop_all_zero_windows", te2win_drop_all_zero, {"self", "idx"})
                 .finish());
}
