// A module built for the tests only: exercises the parts of the support layer
// that the package's modules use here and there (class and static methods,
// properties, metaclasses, output, warnings, logging, assertions, buffers).
#include "support/catalog.h"
#include "support/files.h"
#include "support/integers.h"
#include "support/interrupt.h"
#include "support/lazy_exports.h"
#include "support/velora.h"
#include "support/keep.h"
#include "support/unpickle.h"

#include <chrono>
#include <memory>
#include <string>

#include <cstring>

using namespace velora;

// A handle does no reference counting, so it does not keep the class alive by itself. The module
// body sets it from the result of keep().
static nb::handle Counter;

// Stores the objects as they are passed, without copying, so a list given as items stays shared
// with the caller.
static void counter_init(nb::object self, nb::object start, nb::object items) {
    nb::setattr(self, "start", start);
    nb::setattr(self, "items", items);
}

// Only the length is used: [5, 6, 7] gives a counter that starts at 3. Calling cls instead of a
// fixed class lets a subclass build its own instances.
static nb::object counter_from_list(nb::object cls, nb::object values) {
    return cls(nb::len(values));
}

static double counter_half(double x) {
    return x / 2;
}

// Computed from start on each read, so there is no second value to keep in step. PyNumber_Add
// returns a new reference, which steal takes over without another increment.
static nb::object counter_get_double(nb::object self) {
    return nb::steal(PyNumber_Add(self.attr("start").ptr(), self.attr("start").ptr()));
}

// Floor division keeps whole numbers whole but loses the odd unit: setting 7 stores 3, and the
// property then reads 6.
static void counter_set_double(nb::object self, nb::object value) {
    nb::setattr(self, "start", nb::steal(PyNumber_FloorDivide(value.ptr(), nb::int_(2).ptr())));
}

static nb::object counter_report(nb::object self) {
    py_print("start is", self.attr("start"));
    // The argument is passed apart from the pattern, so the logging module formats the text only
    // when a record is really emitted.
    logger().attr("info")("reported %s", self.attr("start"));
    warn("reports are deprecated", PyExc_DeprecationWarning);
    return self;
}

static void counter_check(nb::object, bool ok) {
    check_assert(ok, "check failed");
}

static nb::object counter_guarded(nb::object, nb::object fn) {
    try {
        return fn();
    } catch (nb::python_error& e) {
        // Errors that is_exception turns down leave unchanged; the others are replaced by a normal
        // return value.
        if (!is_exception(e)) throw;
        return nb::str("caught");
    }
}

static nb::object column_sums(nb::object X) {
    F64View v = as_f64(X);
    double* out;
    nb::object result = empty_f64(v.cols, &out);
    for (std::size_t j = 0; j < v.cols; ++j) {
        // Zeroed before the additions, so an array with no rows gives 0.0 for each column. For
        // [[1, 2], [3, 4]] the result is [4, 6].
        out[j] = 0;
        for (std::size_t i = 0; i < v.rows; ++i) out[j] += v.data[i * v.cols + j];
    }
    return result;
}

/// What as_f64 hands a kernel: (owner, data address, rows, cols, ndim, sum of the values).
static nb::object f64_view(nb::object X) {
    F64View v = as_f64(X);
    double total = 0;
    for (std::size_t i = 0; i < v.rows * v.cols; ++i) total += v.data[i];
    // The address goes out as an integer, so Python code can compare it with an array's own data
    // pointer and tell a view from a copy.
    return nb::make_tuple(v.owner, nb::int_(reinterpret_cast<std::uintptr_t>(v.data)), v.rows, v.cols, v.ndim, total);
}

static nb::object contiguous(nb::object X, nb::object dtype) {
    return as_contiguous(X, dtype);
}
static nb::object index_total(nb::object X) {
    I64View v = as_i64(X);
    std::int64_t* out;
    nb::object result = empty_i64(1, &out);
    // The total is built up inside the result array, so an empty input gives an array holding 0.
    out[0] = 0;
    for (std::size_t k = 0; k < v.rows * v.cols; ++k) out[0] += v.data[k];
    return result;
}

static nb::object reversed_rows(nb::object X) {
    RowsView v = as_rows(X);
    nb::object out = nb::module_::import_("numpy").attr("empty_like")(v.owner);
    char* dst = array_data(out);
    // Rows move as raw bytes, which is why the element type need not be known here. With three
    // rows, row 0 of the result comes from row 2 of the source. Source and destination must both
    // have their rows packed row_bytes apart.
    for (std::size_t r = 0; r < v.rows; ++r)
        std::memcpy(dst + r * v.row_bytes, v.data + (v.rows - 1 - r) * v.row_bytes, v.row_bytes);
    return out;
}

static void double_in_place(nb::object X) {
    F64Buffer b = as_f64_inplace(X);
    for (std::size_t i = 0; i < b.size; ++i) b.data[i] *= 2;
}

static nb::object unpack_three(nb::object value) {
    auto items = unpack(value, 3);
    return nb::make_tuple(items[0], items[1], items[2]);
}

static bool is_secure_url_probe(nb::object url) {
    return is_secure_url(url);
}

/// The names of a model archive opened as the catalog opens it (its directory checked).
static nb::object model_archive_names(nb::object path) {
    nb::object archive = open_model_archive(path);
    // The names are read inside the callback, while the archive is still open.
    return closing(archive, [&] { return archive.attr("namelist")(); });
}

static void os_error(int err, nb::object filename, std::string note) {
    raise_os_error(err, filename, note);
}

static nb::object read_whole(nb::object path) {
    return read_file(path);
}
static void write_atomically(nb::object path, nb::object data) {
    write_file_atomically(path, data);
}
static void unlink_quietly(nb::object path) {
    remove_quietly(path);
}

/// download_to_file with Python callables; a wrong length raises EOFError("got <n> of <announced>").
static void fetch_into(nb::object source, nb::object path, nb::object chunk_size, nb::object announced,
                       nb::object progress, nb::object encoding, double seconds, nb::object verify) {
    std::function<nb::object(nb::handle, nb::handle)> bar;
    // Stays an empty std::function when no progress callable is given. Otherwise the lambda
    // captures the callable by value and so holds its own reference.
    if (!progress.is_none()) bar = [progress](nb::handle file, nb::handle length) { return progress(file, length); };
    DownloadChecks checks;
    checks.encoding = encoding;
    if (seconds > 0) {
        // The deadline is a point on Python's monotonic clock, not a duration: at clock time 100.0
        // with 2.5 seconds it is 102.5. Zero or negative seconds set neither the deadline nor its
        // callback.
        checks.deadline = nb::cast<double>(nb::module_::import_("time").attr("monotonic")()) + seconds;
        checks.timed_out = [] { raise(PyExc_TimeoutError, "deadline"); };
    }
    // The callable's return value is dropped, so a check can refuse the file only by raising.
    if (!verify.is_none()) checks.verify = [verify](nb::handle tmp) { verify(tmp); };
    download_to_file(
        source, chunk_size, path, [&] { return announced; },
        [](long long received, nb::handle length) {
            // The announced length goes through str(), so a length of any type can be shown: 5
            // bytes received where 8 were announced read "got 5 of 8".
            raise(PyExc_EOFError, "got " + std::to_string(received) + " of " + nb::cast<std::string>(nb::str(length)));
        },
        bar, checks);
}

static int sweep(nb::object folder, double grace, nb::object dir_prefix) {
    // A named local, because the pointer taken from it on the next line must stay valid during the
    // call. None is passed on as a null pointer, which keeps it distinct from an empty prefix.
    std::string prefix = dir_prefix.is_none() ? "" : nb::cast<std::string>(dir_prefix);
    return sweep_stale(folder, grace, dir_prefix.is_none() ? nullptr : prefix.c_str());
}

static nb::object lenient_array(nb::object X) {
    nb::dict kw;
    // The name np is looked up on each call, so this relies on the numpy import made in the module
    // body.
    kw["dtype"] = global("np").attr("float64");
    return check_array_allow_nonfinite(X, kw);
}

static nb::object host_order(nb::object array) {
    return native_byte_order(array);
}

static void put_column(nb::object frame, long pos, nb::object values) {
    replace_column(frame, pos, values);
}

static nb::object pick_columns(nb::object X, nb::object idx) {
    return columns(X, idx);
}

static nb::object pick_rows(nb::object X, nb::object start, nb::object stop) {
    return row_slice(X, start, stop);
}

// The module body wraps this in abstractmethod. A subclass has to override it, but its override
// can still reach this body through super().
static nb::object shape_area(nb::object self) {
    return self.attr("side");
}

/// Yields 0 .. n-1, printing each item as it is made; raises at `fail_at`.
static nb::object count_up(long n, long fail_at) {
    // The lambda captures by value and its call operator is const, so the position lives behind a
    // shared pointer. That lets it advance, and copies of the callable share one position.
    auto i = std::make_shared<long>(0);
    return make_iterator([=]() -> nb::object {
        // An object without a value marks the end of the iteration.
        if (*i >= n) return nb::object();
        // Tested before the print, so the failing item is not announced: count_up(5, 2) prints
        // items 0 and 1, then raises "failed at 2". The position does not move on failure. The
        // default of -1 never matches, as counting starts at 0.
        if (*i == fail_at) raise(PyExc_ValueError, "failed at " + std::to_string(*i));
        py_print("making", *i);
        return nb::int_((*i)++);
    });
}

static nb::object fields(std::string text, std::string sep) {
    nb::list out;
    // Only the first character of sep counts. For an empty sep, sep[0] is the null character,
    // which std::string allows to be read.
    for (const std::string& f : split_fields(text, sep[0])) out.append(nb::str(f.c_str()));
    return out;
}

static nb::object run_with(nb::object manager, nb::object body) {
    return with_context(manager, [&](nb::handle entered) { return body(entered); });
}

static nb::object index_of(nb::object value, std::string name, nb::object least, nb::object most) {
    // Without a lower bound the upper one is ignored as well. With only a lower bound, the upper
    // one is the largest long long.
    if (least.is_none()) return nb::int_(to_index(value, name.c_str()));
    return nb::int_(to_index(value, name.c_str(), nb::cast<long long>(least),
                             most.is_none() ? LLONG_MAX : nb::cast<long long>(most)));
}

// ---- the Python vocabulary ------------------------------------------------------

/// (len(x), x[i], int(n), str(n), pattern.format(x, n)) through the support words.
static nb::object spell(nb::object x, long i, nb::object n, std::string pattern) {
    // one at a time, in Python's order (the arguments of a C++ call have none)
    nb::object size = nb::int_(nb::len(x));
    nb::object at = item(x, i);
    nb::object whole = to_int(n);
    nb::object text = to_str(n);
    return nb::make_tuple(size, at, whole, text, format(pattern.c_str(), x, n));
}

/// float(x) as a C++ double.
static double as_double(nb::object x) {
    return to_double(x);
}

/// (a == b, a != b, a < b, a <= b, a > b, a >= b) as the interpreter evaluates them.
static nb::object comparisons(nb::object a, nb::object b) {
    nb::list out;
    // The order of this list is the order of the results: for 1 and 2 they are false, true, true,
    // true, false, false.
    for (auto op : {equal, not_equal, less, less_equal, greater, greater_equal}) out.append(op(a, b));
    return nb::tuple(out);
}

/// {"first": a, "rest": b[1:], "column": b[:, 0] when 2-D}
static nb::object literal_forms(nb::object a, nb::object b) {
    nb::dict d = dict_of({{"first", a}, {"rest", b[slice_of(nb::int_(1), none())]}});
    // The ndim test comes first because a plain list has no such attribute. The key "column" is
    // therefore missing, not None, for anything that is not two-dimensional.
    if (nb::hasattr(b, "ndim") && b.attr("ndim").equal(nb::int_(2))) d["column"] = b[nb::make_tuple(all_rows(), 0)];
    return d;
}

/// [x ** 2 for x in iterable], taken one item at a time.
static nb::object squares(nb::object iterable) {
    nb::list out;
    nb::object it = py_iter(iterable);
    // The end is recognised by an object without a value, not by truthiness, so an item such as 0
    // does not stop the loop early.
    for (nb::object x = py_next(it); x.is_valid(); x = py_next(it)) out.append(power(x, nb::int_(2)));
    return out;
}

static nb::object parse_literal(std::string text) {
    return literal(text.c_str());
}

/// Calls fn and raises ValueError("wrapped") from its Exception, as `how` says:
/// "from" (raise ... from e), "none" (raise ... from None) or "during" (raise ... in except).
static nb::object reraise(nb::object fn, std::string how) {
    try {
        return fn();
    } catch (nb::python_error& e) {
        // Must come before the wrapping below, so that errors which is_exception turns down pass
        // through unwrapped.
        if (!is_exception(e)) throw;
        if (how == "from") raise_from(PyExc_ValueError, "wrapped", e);
        if (how == "none") raise_from_none(PyExc_ValueError, "wrapped");
        // Reached for any other value of how, so an unknown word behaves like "during".
        raise_during(nb::handle(PyExc_ValueError), nb::str("wrapped"), e);
    }
}

/// The sum of X's elements read through the element type a kernel sees, None when no
/// kernel takes that element type.
static nb::object typed_sum(nb::object X) {
    // The contiguous form is what allows the elements to be read below with one flat index,
    // whatever the number of dimensions.
    ArrayView v = array_view(as_contiguous(X));
    // Starts at one so that a zero-dimensional array counts as one element. A shape of (2, 0)
    // gives 0 and a total of 0.0.
    std::size_t n = 1;
    for (auto s : v.shape) n *= s;
    nb::object out = none();
    // Only the type of the argument matters; it selects T. When the callback is not run, out keeps
    // the None it was given above.
    dispatch(v.dtype(), [&](auto zero) {
        using T = decltype(zero);
        double total = 0;
        for (std::size_t k = 0; k < n; ++k) total += static_cast<double>(v.as<T>()[k]);
        out = nb::float_(total);
    });
    return out;
}

/// Multiplies every element of X by `factor`, written into X itself (through a copy
/// assigned back when X cannot be written directly); True when written directly.
static bool scale_into(nb::object X, double factor) {
    CopyBack<double> out(X);
    for (std::size_t k = 0; k < out.work.size(); ++k) out.work.data[k] *= factor;
    // Has to follow the loop: when work is a copy, the scaled values reach X only through this
    // step.
    out.commit();
    return out.direct;
}

/// The sum of X read as int64 (converted when it has another element type).
static long long int64_sum(nb::object X) {
    Typed<const std::int64_t> t = read_as<std::int64_t>(X);
    long long total = 0;
    // Adds in whole 64-bit integers, so large values keep their low digits, which a double would
    // lose above 2^53.
    for (std::size_t k = 0; k < t.size(); ++k) total += t.data[k];
    return total;
}

/// A kernel-like loop of `seconds` (or for ever when negative) without the GIL; a Ctrl-C ends it.
static double spin(double seconds) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Printed before the loop gives up the GIL, since printing needs it. The flush lets a process
    // that reads the output see at once that the loop is about to start.
    py_print("spinning", nb::arg("flush") = true);
    return interruptible([&](kernels::Interrupt& interrupt) {
        double elapsed = 0;
        // A negative duration makes the first test true on each turn, so only an interrupt ends
        // the loop. With 0 the body does not run and 0.0 is returned.
        while (seconds < 0 || elapsed < seconds) {
            // Called on each turn, which keeps the wait for a Ctrl-C short. The loop body uses no
            // Python objects, as it runs without the GIL.
            interrupt.check();
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        }
        return elapsed;
    });
}

/// operator.index(v) through the Py_ssize_t word.
static nb::object ssize_of(nb::object v) {
    return nb::int_(to_ssize(v));
}
/// (is a number, is an index, can be weakly referenced)
static nb::object kinds_of(nb::object v) {
    return nb::make_tuple(nb::bool_(is_number(v)), nb::bool_(is_index(v)), nb::bool_(supports_weakrefs(v)));
}
static nb::object matrix_product(nb::object a, nb::object b) {
    return matmul(a, b);
}
static nb::object digit_in(nb::object text) {
    return nb::bool_(has_digit(text));
}
static std::string name_of_type(nb::object v) {
    return type_name(v);
}
static nb::object capsule_holds(nb::object capsule, std::string name) {
    return nb::bool_(capsule_pointer(capsule, name.c_str()) != nullptr);
}

// ---- exact types, C integers, UTF-8 text, handled errors, instance dicts ----------

static nb::object exact_kinds(nb::object v) {
    // An object has exactly one type, so the list holds one name at most. An instance of a
    // subclass of one of these types gives an empty list.
    nb::list out;
    const std::pair<const char*, bool> kinds[] = {
        {"list", is_exact_list(v)}, {"tuple", is_exact_tuple(v)}, {"dict", is_exact_dict(v)},  {"str", is_exact_str(v)},
        {"int", is_exact_int(v)},   {"float", is_exact_float(v)}, {"bytes", is_exact_bytes(v)}};
    for (const auto& [name, yes] : kinds)
        if (yes) out.append(nb::str(name));
    return out;
}

static nb::object long_long_of(nb::object v) {
    // 7 is a marker: when the value does not fit, x must be left as it was. The answer "touched"
    // instead of None shows that it was overwritten.
    long long x = 7;
    if (!fits_long_long(v, x)) return x == 7 ? nb::object(none()) : nb::object(nb::str("touched"));
    return nb::int_(x);
}

/// (number of UTF-8 bytes, surrogates seen, the str decoded back)
static nb::object utf8_round_trip(nb::object text) {
    nb::object keep;
    bool surrogates = false;
    // The bytes are copied while keep is still in scope, as keep may own the storage they are read
    // from. The size returned later counts bytes, not characters: "é" gives 2.
    std::string copy(utf8_of(text, keep, surrogates));
    return nb::make_tuple(copy.size(), surrogates, str_from_utf8(copy, surrogates));
}

/// Calls fn() with the error of `failing()` being handled; raise_in_body raises inside.
static nb::object handled_during(nb::object failing, nb::object fn, bool raise_in_body) {
    try {
        failing();
    } catch (nb::python_error& e) {
        nb::object seen;
        // The result leaves the callback through the captured variable. When raise_in_body is set,
        // fn has already run, but its result is lost because the RuntimeError leaves the function.
        while_handling(e, [&] {
            seen = fn();
            if (raise_in_body) raise(PyExc_RuntimeError, "raised while handling");
        });
        return seen;
    }
    // Reached only when failing() raised nothing; fn is not called in that case.
    return none();
}

static void raise_with_cause(nb::object exc, nb::object cause) {
    // The cause must be set first, because the next call leaves the function by raising.
    set_cause(exc, cause);
    raise_error(exc);
}

static nb::object own_dict(nb::object obj) {
    return instance_dict(obj);
}
static bool weakrefs(nb::object obj) {
    return supports_weakrefs(obj);
}

/// restricted_loads admitting what a saved model admits (the widest of the file loaders).
static nb::object numpy_loads(nb::object data) {
    return restricted_loads(data, kSavedModel, "Refusing to load '%s' in the probe");
}

// The order here is the order of names in admitted_table and admitted_loaders. A loader left out
// of this array is absent from both and cannot be found by loader_named.
static const Loader kLoaders[] = {kSavedModel, kEngineModel, kDatasetFile, kPcaParams, kAlertList, kCodebook, kFeatureIds};

/// The table of admitted globals: (module, name, loader names, rule name, review) per row.
static nb::list admitted_table() {
    nb::list rows;
    // The loaders of a row are a set of bits, so one row can list several names. A row that
    // matches no entry of kLoaders still appears, with an empty tuple.
    for (const AdmittedGlobal& row : admitted_globals()) {
        nb::list loaders;
        for (Loader l : kLoaders)
            if (row.loaders & l) loaders.append(nb::str(loader_name(l)));
        rows.append(nb::make_tuple(nb::str(row.module), nb::str(row.name), nb::tuple(loaders),
                                   nb::str(rule_name(row.rule)), nb::str(row.review)));
    }
    return rows;
}

/// (name, description) of every rule, in the table's order of rules.
static nb::list admitted_rules() {
    nb::list out;
    // Counts through the enum values from 0, so the rules must be numbered without gaps and
    // kTimeZone must stay the last one. A rule added after it would be missing from the list.
    for (int r = 0; r <= static_cast<int>(Rule::kTimeZone); ++r)
        out.append(nb::make_tuple(nb::str(rule_name(Rule(r))), nb::str(rule_text(Rule(r)))));
    return out;
}

static nb::list admitted_loaders() {
    nb::list out;
    for (Loader l : kLoaders) out.append(nb::str(loader_name(l)));
    return out;
}

// Compares with the names that loader_name gives, so admitted_loaders lists exactly the accepted
// spellings. An unknown name raises ValueError, which is why no return follows the loop.
static Loader loader_named(const std::string& loader) {
    for (Loader l : kLoaders)
        if (loader == loader_name(l)) return l;
    raise(PyExc_ValueError, "no loader " + loader);
}

/// What the find_class of loader `loader` (its name) answers for module.name.
static nb::object probe_find_class(std::string loader, nb::object module, nb::object name) {
    return find_admitted(loader_named(loader), module, name, "Refusing to load '%s'");
}

/// restricted_loads(data) as the loader named `loader` reads its files.
static nb::object probe_loads(std::string loader, nb::object data) {
    // The name is resolved before the call is made, so an unknown loader raises before any data
    // are unpickled.
    return restricted_loads(data, loader_named(loader), "Refusing to load '%s' in the probe");
}

// Names that are looked up while the module is being built must be imported first: Shape needs ABC
// and abstractmethod at once. np is looked up only when lenient_array runs, so its import can
// stand further down.
VELORA_MODULE(m) {
    m.import_from("abc", {"ABC", "abstractmethod"});
    Counter = keep(Class(m, "Counter", {}, "A counter.")
                       .def("__init__", counter_init, {"self", arg("start") = 0, arg("items") = nb::list()})
                       .def_classmethod("from_list", counter_from_list, {"cls", "values"})
                       .def_staticmethod("half", counter_half, {"x"})
                       .def_property("double", counter_get_double, counter_set_double, "twice the start")
                       .def("report", counter_report, {"self"})
                       .def("check", counter_check, {"self", arg("ok").annotate(global("bool"))})
                       .def("guarded", counter_guarded, {"self", "fn"})
                       .returns("guarded", global("str"))
                       .finish());
    // The function is passed through Python's own abstractmethod and set as an attribute. Together
    // with the ABC base this makes Shape() raise TypeError until a subclass defines area.
    Class(m, "Shape", {global("ABC")}, "An abstract shape.")
        .attr("area", global("abstractmethod")(function("area", shape_area, {"self"}, nullptr, "Shape.area")))
        .finish();
    // This entry is fixed to the saved-model loader, while loads below takes the loader by name.
    m.def("restricted_loads", numpy_loads, {"data"},
          "restricted_loads(data) admitting a saved model's globals (tests of the unpickler).");
    m.def("admitted_globals", admitted_table, {}, "The table of admitted globals, one tuple per row.");
    m.def("admitted_rules", admitted_rules, {}, "(name, description) of each rule of the table.");
    m.def("admitted_loaders", admitted_loaders, {}, "The loaders' names.");
    m.def("loads", probe_loads, {"loader", "data"}, "restricted_loads(data) as the named loader reads its files.");
    m.def("find_class", probe_find_class, {"loader", "module", "name"},
          "What the find_class of the named loader answers for module.name.");
    m.def("column_sums", column_sums, {"X"}, "Sum of every column of a 2-D array.");
    m.def("f64_view", f64_view, {"X"}, "The float64 view a kernel gets of X, and the sum it reads.");
    m.def("contiguous", contiguous, {"X", arg("dtype") = none()}, "The contiguous, aligned form of X.");
    m.def("index_total", index_total, {"X"}, "Sum of an integer array, as a one-element int64 array.");
    m.def("reversed_rows", reversed_rows, {"X"}, "The rows of an array in reverse order, element type kept.");
    m.def("unpack_three", unpack_three, {"value"}, "a, b, c = value");
    m.def("fields", fields, {"text", "sep"}, "split_fields(text, sep[0])");
    m.def("run_with", run_with, {"manager", "body"}, "with manager as entered: return body(entered)");
    m.def("double_in_place", double_in_place, {"X"}, "Doubles every element of a float64 array in place.");
    m.def("is_secure_url", is_secure_url_probe, {"url"}, "The support layer's URL rule for credentials.");
    m.def("read_file", read_whole, {"path"}, "open(path, 'rb').read(), closed in every case.");
    m.def("model_archive_names", model_archive_names, {"path"}, "namelist() of open_model_archive(path).");
    m.def("os_error", os_error, {"err", "filename", arg("note") = ""}, "raise_os_error(err, filename, note)");
    m.def("write_file_atomically", write_atomically, {"path", "data"}, "The whole file at once or not at all.");
    m.def("remove_quietly", unlink_quietly, {"path"}, "os.unlink, its errors ignored.");
    // The small default chunk makes even short test data take several reads: 10 bytes arrive as 4,
    // 4 and 2. The deadline argument is the seconds parameter of fetch_into, where 0.0 means no
    // time limit.
    m.def("download_to_file", fetch_into,
          {"source", "path", arg("chunk_size") = 4, arg("announced") = none(), arg("progress") = none(),
           arg("encoding") = none(), arg("deadline") = 0.0, arg("verify") = none()},
          "Stream source.read(chunk_size) into path; EOFError when the length is not the announced one,\n"
          "TimeoutError after `deadline` seconds (read1 then).");
    // The unary plus turns the lambda, which captures nothing, into a plain function pointer like
    // the named functions registered around it.
    m.def("sweep_stale_beside", +[](nb::object path, double grace) { return sweep_stale_beside(path, grace); },
          {"path", "grace"});
    m.def("sweep_stale", sweep, {"folder", "grace", arg("dir_prefix") = none()},
          "Remove the unowned temporary files (or prefixed folders) of a folder; their count.");
    m.import("numpy", "np");
    m.import_from("sklearn.utils.validation", {"check_array"});
    m.def("lenient_array", lenient_array, {"X"}, "check_array letting NaN and inf through.");
    m.def("host_order", host_order, {"array"}, "The array in the host's byte order.");
    m.def("put_column", put_column, {"frame", "pos", "values"}, "Replace a column by position, in place.");
    m.def("pick_columns", pick_columns, {"X", "idx"}, "X[:, idx]");
    m.def("pick_rows", pick_rows, {"X", "start", "stop"}, "X[start:stop]");
    m.def("index_of", index_of, {"value", "name", arg("least") = none(), arg("most") = none()},
          "to_index(value, name[, least, most])");
    m.def("spell", spell, {"x", "i", "n", "pattern"}, "(len(x), x[i], int(n), str(n), pattern.format(x, n))");
    m.def("as_double", as_double, {"x"}, "float(x) as a C++ double");
    m.def("comparisons", comparisons, {"a", "b"}, "(a == b, a != b, a < b, a <= b, a > b, a >= b)");
    m.def("literal_forms", literal_forms, {"a", "b"}, "{'first': a, 'rest': b[1:], 'column': b[:, 0]}");
    m.def("squares", squares, {"iterable"}, "[x ** 2 for x in iterable]");
    m.def("parse_literal", parse_literal, {"text"}, "ast.literal_eval(text)");
    m.def("reraise", reraise, {"fn", "how"}, "Calls fn; its Exception becomes ValueError('wrapped').");
    m.def("typed_sum", typed_sum, {"X"}, "Sum read through the kernel element type, or None.");
    m.def("scale_into", scale_into, {"X", "factor"}, "X *= factor in place; True when written directly.");
    m.def("int64_sum", int64_sum, {"X"}, "Sum of X read as int64.");
    m.def("spin", spin, {"seconds"}, "Loop without the GIL for seconds (for ever when negative).");
    m.def("count_up", count_up, {"n", arg("fail_at") = -1}, "Lazy iterator over range(n).");
    m.def("ssize_of", ssize_of, {"value"}, "operator.index(value) as a Py_ssize_t");
    m.def("kinds_of", kinds_of, {"value"}, "(is a number, is an index, weakly referable)");
    m.def("matrix_product", matrix_product, {"a", "b"}, "a @ b");
    m.def("digit_in", digit_in, {"text"}, "any(c.isdigit() for c in text)");
    m.def("name_of_type", name_of_type, {"v"});
    m.def("capsule_holds", capsule_holds, {"capsule", "name"}, "A capsule's pointer under name is there.");
    // Each pair gives an exported name and the standard library module that defines it.
    def_lazy_exports(m, {{"OrderedDict", "collections"}, {"Fraction", "fractions"}},
                     "Import an exported class when it is first asked for.", "Names of the module and its exports.");
    m.def("exact_kinds", exact_kinds, {"v"}, "Names of the exact built-in types v is an instance of.");
    m.def("long_long_of", long_long_of, {"v"}, "v as a C long long, or None when it does not fit.");
    m.def("utf8_round_trip", utf8_round_trip, {"text"}, "(UTF-8 length, surrogates, decoded back)");
    m.def("handled_during", handled_during, {"failing", "fn", "raise_in_body"},
          "fn() while the error of failing() is handled.");
    m.def("raise_with_cause", raise_with_cause, {"exc", "cause"}, "exc.__cause__ = cause; raise exc");
    m.def("own_dict", own_dict, {"obj"}, "object.__dict__ of obj");
    m.def("weakrefs", weakrefs, {"obj"}, "Whether obj takes weak references.");
}
