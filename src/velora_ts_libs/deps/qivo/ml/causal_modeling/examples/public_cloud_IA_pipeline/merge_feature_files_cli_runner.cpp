// The feature-file merger. The module body is the program: importing the module parses
// the process's command line and pools the feature files it names into one file. The
// train, dev and test windows of every accepted input are appended to resizable datasets;
// the alert-id arrays are joined; every other dataset comes from the first input.
//
// An input is checked whole before anything of it reaches the pool, and the pool is written
// to a temporary file beside the output and renamed when complete: a failed run leaves no
// partial pool and an existing output as it was. A failed run prints one "ERROR: " line on
// standard error and ends with status 1.
//
// Only datasets stored in the input file itself are read: links (to other files or within
// the file), virtual datasets, external storage and filters HDF5 would load from a plug-in
// make the input skipped with a "WARN: " line. What an input adds to the pool is bounded by
// its size on disk (MAX_EXPANSION), and rows are copied in slices, so neither a small file
// naming huge unwritten datasets nor one of tiny chunks makes the pool or the memory grow
// beyond that. An input that cannot be read (not HDF5, a corrupt dataset) is skipped as well,
// whatever of it reached the pool taken back.
#include "support/alert_ids.h"
#include "support/cli.h"
#include "support/files.h"
#include "support/interrupt.h"
#include "support/velora.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace velora;

namespace {


/// The two names lead to one file (the same path, or a link to it).
bool same_file(nb::handle a, nb::handle b) {
    nb::object path = global("os").attr("path");
    if (eq(path.attr("realpath")(a), path.attr("realpath")(b))) return true;
    return truthy(path.attr("exists")(a)) && truthy(path.attr("exists")(b)) && truthy(path.attr("samefile")(a, b));
}

/// Why an input is skipped: thrown while it is read, caught by the merge loop.
struct Skip {
    std::string why;
};

/// Runs `body`; an error of it (an Exception, not an interrupt) becomes a Skip saying `what`
/// failed, a refused pickle of alert ids included: that input does not read.
template <class Body> auto skipping_errors(const std::string& what, Body&& body) {
    try {
        return body();
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        throw Skip{what + " (" + error_text(e) + ")"};
    }
}

/// The input opened for reading; a file that is not HDF5 is skipped.
nb::object open_input(nb::handle name) {
    if (!truthy(global("os").attr("path").attr("exists")(name)))
        raise(PyExc_RuntimeError, "ERROR: input file " + to_string(name) + " does not exist.");
    return skipping_errors("an unreadable file", [&] { return global("h5py").attr("File")(name, "r"); });
}

// ---- what an input may hold -------------------------------------------------------------

/// Data an input may add to the pool: at most this many times its size on disk (at least
/// SMALL_INPUT bytes), so that unwritten or compressed datasets cannot grow without bound.
constexpr long long MAX_EXPANSION = 100;
constexpr long long SMALL_INPUT = 1 << 20;
/// Bytes copied from an input dataset at a time.
constexpr long long SLICE_BYTES = 16 << 20;
/// The longest alert id (UTF-8 bytes) a text id dataset may hold.
constexpr long long MAX_ID_BYTES = 1024;

/// HDF5's built-in filters (and h5py's LZF): a dataset compressed otherwise would make HDF5
/// load a plug-in library.
bool builtin_filter(long code) {
    return (code >= 1 && code <= 6) || code == 32000;
}

/// Whether the input has a member named `k` (its link looked at, never followed).
bool has_member(nb::handle src, nb::handle k) {
    return !src.attr("get")(k, nb::arg("getlink") = true).is_none();
}

/// Whether a dataset holds variable-length texts (h5py's string dtype).
bool text_dataset(nb::handle ds) {
    nb::object h5 = global("h5py");
    return !h5.attr("check_string_dtype")(ds.attr("dtype")).is_none() &&
           !h5.attr("check_vlen_dtype")(ds.attr("dtype")).is_none();
}

/// Why member `k` of an input may not be read, or "": it must be a dataset stored in the
/// file itself (a hard link, no virtual or external storage, built-in filters only) whose
/// elements have a fixed size, or texts where `texts` allows them.
std::string storage_fault(nb::handle src, nb::handle k, bool texts) {
    nb::object h5 = global("h5py");
    nb::object link = src.attr("get")(k, nb::arg("getlink") = true);
    if (is_instance(link, h5.attr("ExternalLink"))) return to_string(k) + " is a link to another file";
    if (!is_instance(link, h5.attr("HardLink"))) return to_string(k) + " is a link, not a dataset of the file";
    nb::object ds = src[k];
    if (!is_instance(ds, h5.attr("Dataset"))) return to_string(k) + " is not a dataset";
    if (truthy(ds.attr("is_virtual"))) return to_string(k) + " is a virtual dataset (its data lies in other files)";
    if (!ds.attr("external").is_none()) return to_string(k) + " keeps its data in external files";
    nb::object plist = ds.attr("id").attr("get_create_plist")();
    for (long i = 0, n = nb::cast<long>(plist.attr("get_nfilters")()); i < n; ++i) {
        nb::object filter = plist.attr("get_filter")(i);
        if (!builtin_filter(nb::cast<long>(filter[nb::int_(0)])))
            return to_string(k) + " needs the filter " + to_string(filter[nb::int_(0)]) + ", which is not built in";
    }
    if (text_dataset(ds)) return texts ? "" : to_string(k) + " holds texts of variable length";
    if (nb::cast<bool>(ds.attr("dtype").attr("hasobject")))
        return to_string(k) + " holds elements of variable size (" + to_string(ds.attr("dtype")) + ")";
    return "";
}

/// Bytes the elements of a dataset take in memory: a text counts 16 (its reference, which
/// takes as much in the file; its characters are counted as they are read).
long long logical_bytes(nb::handle ds) {
    long long item = text_dataset(ds) ? 16 : nb::cast<long long>(ds.attr("dtype").attr("itemsize"));
    return size_mul(nb::cast<long long>(ds.attr("size")), item);
}

/// The data an input may still add to the pool.
struct Budget {
    long long left;
    void spend(long long bytes, const nb::handle name) {
        if (bytes > left)
            throw Skip{"its datasets holding more than " + std::to_string(MAX_EXPANSION) + " times the " +
                       to_string(global("os").attr("path").attr("getsize")(name)) + " bytes of the file"};
        left -= bytes;
    }
};

/// Text dataset `k` read in slices, each element through a fixed-size buffer of MAX_ID_BYTES
/// + 1 bytes (so one long text cannot take more), as an array of str.
nb::object read_texts(nb::handle ds, nb::handle k, Budget& budget, nb::handle name) {
    nb::object np = global("np");
    nb::object fixed = ds.attr("astype")(nb::str("S{}").attr("format")(MAX_ID_BYTES + 1));
    auto decoded = [&](nb::object raw) {
        nb::object lengths = np.attr("char").attr("str_len")(raw);
        if (nb::cast<long long>(raw.attr("size")) > 0 &&
            nb::cast<long long>(lengths.attr("max")()) > MAX_ID_BYTES)
            throw Skip{to_string(k) + " holding a text longer than " + std::to_string(MAX_ID_BYTES) + " bytes"};
        budget.spend(nb::cast<long long>(lengths.attr("sum")()), name);
        return np.attr("char").attr("decode")(raw, "utf-8");
    };
    long long n = nb::cast<long long>(ds.attr("shape")[nb::int_(0)]);
    long long per_row = nb::cast<long long>(ds.attr("size")) / std::max(n, 1LL);
    long long step = std::max(1LL, SLICE_BYTES / std::max(1LL, per_row * (MAX_ID_BYTES + 1)));
    nb::list parts;
    for (long long r = 0; r < n || r == 0; r += step) {
        check_signals();
        parts.append(decoded(fixed[nb::slice(nb::int_(r), nb::int_(std::min(n, r + step)), none())]));
        if (n == 0) break;
    }
    return np.attr("concatenate")(parts, nb::arg("axis") = 0);
}

/// Shape after the first axis and element type of a window dataset: what a pool dataset
/// fixes when it is created.
nb::object rows_of(nb::handle ds) {
    return nb::make_tuple(ds.attr("shape")[nb::slice(nb::int_(1), none(), none())], ds.attr("dtype"));
}

std::string rows_text(nb::handle rows) {
    return to_string(rows[nb::int_(0)]) + " " + to_string(rows[nb::int_(1)]);
}

/// Why an accepted input cannot join the pool, or "" when it can: its six window datasets
/// must have rows of one shape and element type (the pool's, once there is a pool), X and Y
/// of a partition as many windows, and an id array one id per slot of its partition's windows.
std::string misfit(nb::handle src, nb::handle ids, nb::handle pool_rows) {
    nb::object h5 = global("h5py");
    nb::object rows = pool_rows.is_none() ? nb::object() : nb::borrow(pool_rows);
    for (nb::handle k : global("append_keys")) {
        nb::object ds = src[k];
        if (!is_instance(ds, h5.attr("Dataset")) || nb::cast<int>(ds.attr("ndim")) == 0)
            return to_string(k) + " is not an array of windows";
        if (!rows.is_valid()) {
            rows = rows_of(ds);
            continue;
        }
        if (!eq(rows_of(ds), rows))
            return to_string(k) + " has windows of shape and type " + rows_text(rows_of(ds)) + ", the pool's are " +
                   rows_text(rows);
    }
    for (const char* part : {"train", "dev", "test"}) {
        nb::object X = src[nb::str((std::string("X_") + part).c_str())];
        nb::object Y = src[nb::str((std::string("Y_") + part).c_str())];
        nb::object n = X.attr("shape")[nb::int_(0)];
        if (!eq(Y.attr("shape")[nb::int_(0)], n))
            return std::string("Y_") + part + " holds " + to_string(Y.attr("shape")[nb::int_(0)]) + " windows, X_" +
                   part + " " + to_string(n);
        nb::object key = nb::str((std::string(part) + "set_info").c_str());
        if (!contains(ids, key)) continue;
        nb::object slots = X.attr("shape")[nb::slice(none(), nb::int_(2), none())];
        if (!eq(ids[key].attr("shape"), slots))
            return to_string(key) + " of shape " + to_string(ids[key].attr("shape")) +
                   " does not match the windows and slots " + to_string(slots) + " of X_" + part;
    }
    return "";
}

/// Id arrays joined along the first axis; numbers stay numbers when every array holds
/// numbers, otherwise every id becomes its text.
nb::object join_ids(nb::handle arrays) {
    nb::object np = global("np");
    nb::list parts;
    bool numbers = true;
    for (nb::handle a : arrays) {
        nb::object arr = np.attr("asarray")(a);
        std::string kind = to_string(arr.attr("dtype").attr("kind"));
        numbers = numbers && (kind == "b" || kind == "i" || kind == "u" || kind == "f");
        parts.append(arr);
    }
    if (!numbers)
        for (std::size_t i = 0; i < nb::len(parts); ++i) parts[i] = parts[i].attr("astype")(global("str"));
    return np.attr("concatenate")(parts, nb::arg("axis") = 0);
}

/// Rows [0, n) of `ds` written to rows [at, at + n) of `dst`, a slice of about SLICE_BYTES at a time.
void copy_rows(nb::handle dst, long long at, nb::handle ds) {
    long long n = nb::cast<long long>(ds.attr("shape")[nb::int_(0)]);
    long long row = logical_bytes(ds) / std::max(n, 1LL);
    long long step = std::max(1LL, SLICE_BYTES / std::max(row, 1LL));
    for (long long r = 0; r < n; r += step) {
        check_signals();
        long long e = std::min(n, r + step);
        dst[nb::slice(nb::int_(at + r), nb::int_(at + e), none())] = ds[nb::slice(nb::int_(r), nb::int_(e), none())];
    }
}

/// The first accepted input's datasets created in the pool; `created` lists them as they come.
void copy_first(nb::handle pool, nb::handle src, nb::list& created, Budget& budget, nb::handle name) {
    nb::object append_keys = global("append_keys"), collateral_keys = global("collateral_keys");
    for (nb::handle k : src.attr("keys")()) {
        if (contains(collateral_keys, k)) continue;
        nb::object ds = src[k];
        if (contains(append_keys, k)) {
            nb::object shape = ds.attr("shape");
            nb::object maxshape =
                nb::make_tuple(none()) + nb::tuple(nb::object(shape[nb::slice(nb::int_(1), none(), none())]));
            nb::object dst = pool.attr("create_dataset")(k, nb::arg("shape") = shape, nb::arg("dtype") = ds.attr("dtype"),
                                                         nb::arg("maxshape") = maxshape);
            created.append(k);
            copy_rows(dst, 0, ds);
        } else {
            nb::object data = ds[nb::ellipsis()];  // a text here is a single one, within the file
            if (text_dataset(ds)) budget.spend((long long)nb::len(nb::object(ds[nb::tuple()])), name);
            pool.attr("create_dataset")(k, nb::arg("data") = data, nb::arg("dtype") = ds.attr("dtype"));
            created.append(k);
        }
    }
}

void append_rows(nb::handle pool, nb::handle src) {
    for (nb::handle k : global("append_keys")) {
        nb::object dst = pool[k], ds = src[k];
        long long m = nb::cast<long long>(dst.attr("shape")[nb::int_(0)]);
        long long add = nb::cast<long long>(ds.attr("shape")[nb::int_(0)]);
        dst.attr("resize")(m + add, nb::arg("axis") = 0);
        copy_rows(dst, m, ds);
    }
}

/// Why input `src` cannot be read, or "": every member the merge reads (the window and id
/// datasets, and every dataset of the first accepted input) passes storage_fault, and their
/// fixed-size data fits the budget (spent here).
std::string unreadable(nb::handle src, bool first, Budget& budget, nb::handle name) {
    nb::object append_keys = global("append_keys"), collateral_keys = global("collateral_keys");
    long long bytes = 0;
    for (nb::handle k : first ? nb::object(src.attr("keys")()) : append_keys + collateral_keys) {
        if (!has_member(src, k)) continue;
        // texts: the alert ids, and single texts (the encoding description) of the first input
        const bool ids = contains(collateral_keys, k), other = !ids && !contains(append_keys, k);
        std::string why = storage_fault(src, k, ids || other);
        if (!why.empty()) return why;
        nb::object ds = src[k];
        if (other && text_dataset(ds) && nb::cast<int>(ds.attr("ndim")) != 0)
            return to_string(k) + " holds texts of variable length";
        bytes += logical_bytes(ds);
    }
    budget.spend(bytes, name);
    return "";
}

/// The id datasets of an input (collateral key to id array), read within the budget.
nb::dict read_input_ids(nb::handle src, Budget& budget, nb::handle name) {
    nb::dict ids;
    for (nb::handle k : global("collateral_keys")) {
        if (!has_member(src, k)) continue;
        nb::object ds = src[k];
        ids[k] = text_dataset(ds) ? read_texts(ds, k, budget, name)
                                  : read_ids(ds, to_string(k) + " of " + to_string(name));
    }
    return ids;
}

/// What one input added to the pool taken back: the datasets it created, the rows it appended.
void take_back(nb::handle pool, const nb::list& created, const std::vector<long long>& rows) {
    for (nb::handle k : created) pool.attr("__delitem__")(k);
    std::size_t i = 0;
    if (!rows.empty())
        for (nb::handle k : global("append_keys")) pool[k].attr("resize")(rows[i++], nb::arg("axis") = 0);
}

/// Merges one input into the pool; `pool_rows` is set by the first accepted one. Throws Skip.
void merge_input(nb::handle pool, nb::handle name, nb::handle D, nb::object& pool_rows) {
    nb::object append_keys = global("append_keys"), collateral_keys = global("collateral_keys");
    nb::object src = open_input(name);
    closing(src, [&] {
        for (nb::handle k : append_keys)
            if (!has_member(src, k)) {
                py_print(nb::str("WARN: Skipping ") + nb::str(name) + nb::str(" due to missing key ") + nb::str(k));
                return;
            }
        const bool first = pool_rows.is_none();
        Budget budget{std::max(SMALL_INPUT, MAX_EXPANSION * nb::cast<long long>(
                                                                global("os").attr("path").attr("getsize")(name)))};
        std::string why = skipping_errors("an unreadable dataset", [&] { return unreadable(src, first, budget, name); });
        if (!why.empty()) throw Skip{why};
        nb::dict ids = skipping_errors("unreadable alert ids", [&] { return read_input_ids(src, budget, name); });
        why = misfit(src, ids, pool_rows);
        if (!why.empty()) throw Skip{why};
        py_print(nb::str("INFO: Processing input file %s") % nb::make_tuple(name));
        nb::list created;
        std::vector<long long> rows;
        if (!first)
            for (nb::handle k : append_keys) rows.push_back(nb::cast<long long>(pool[k].attr("shape")[nb::int_(0)]));
        try {
            skipping_errors("an unreadable dataset", [&] {
                if (first)
                    copy_first(pool, src, created, budget, name);
                else
                    append_rows(pool, src);
            });
        } catch (Skip&) {
            take_back(pool, created, rows);
            throw;
        }
        for (nb::handle k : collateral_keys)
            if (contains(ids, k)) D[k].attr("append")(ids[k]);
        if (first) {
            pool_rows = rows_of(src[nb::str("X_train")]);
            nb::setattr(this_module(), "first", nb::bool_(false));
        }
    });
}

/// The merge into the open pool file; the pool's X_train shape, or None when no input was accepted.
nb::object merge(nb::handle pool, nb::handle foflst, nb::handle D) {
    nb::object pool_rows = none();
    for (nb::handle name : foflst) {
        try {
            merge_input(pool, name, D, pool_rows);
        } catch (Skip& skip) {
            py_print(nb::str("WARN: Skipping ") + nb::str(name) + nb::str((" due to " + skip.why).c_str()));
        }
    }
    for (nb::handle k : global("collateral_keys")) {
        nb::object items = D[k];
        if (nb::len(items) == 0) {
            py_print(
                nb::str("WARN: Could not find any content for collateral info key=%s SKIPPING (check the source files)") %
                nb::make_tuple(k));
            continue;
        }
        pool.attr("create_dataset")(k, nb::arg("data") = ids_for_storage(join_ids(items)));
    }
    return pool_rows.is_none() ? none() : nb::object(pool[nb::str("X_train")].attr("shape"));
}

void run(Module& m) {
    nb::object parser = global("argparse").attr("ArgumentParser")(nb::arg("description") = "Merge multiple fea files");
    parser.attr("add_argument")("-i", "--inFof", nb::arg("dest") = "foffn", nb::arg("required") = true,
                                nb::arg("metavar") = "<fof>", nb::arg("help") = "List of files (fof) to be merged");
    parser.attr("add_argument")("-o", "--o", nb::arg("dest") = "outfn", nb::arg("required") = true,
                                nb::arg("metavar") = "<outfn>", nb::arg("help") = "Output file in hdf5 format.");
    nb::object args = parser.attr("parse_args")();
    m.set("args", args);
    nb::object poolfn = args.attr("outfn"), foffn = args.attr("foffn");
    m.set("poolfn", poolfn);
    m.set("foffn", foffn);
    nb::list foflst;
    {
        nb::object fh = global("open")(foffn, "r");
        nb::object content = closing(fh, [&] { return fh.attr("read")(); });
        for (nb::handle line : content.attr("splitlines")()) foflst.append(line.attr("strip")());
    }
    m.set("foflst", foflst);
    m.set("first", nb::bool_(true));
    for (nb::handle name : foflst)
        if (same_file(name, poolfn))
            raise(PyExc_RuntimeError, "ERROR: the output file " + to_string(poolfn) + " is one of the input files" +
                                          (eq(name, poolfn) ? "" : " (" + to_string(name) + ")") +
                                          "; name a new file.");
    OutputTemp tmp(poolfn);
    nb::object pool = global("h5py").attr("File")(tmp.path(), "w", nb::arg("locking") = false);  // tmp holds the lock
    nb::object shape = closing(pool, [&] { return merge(pool, foflst, global("D_collateral")); });
    if (shape.is_none()) raise(PyExc_RuntimeError, "ERROR: no input file accepted");
    tmp.commit();
    py_print(nb::str("INFO: Created a pool file with X_train shape=%s") % nb::make_tuple(shape));
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Merge multiple feature files into one pool file (the module body is the program)."));
    m.import("h5py");
    m.import("numpy", "np");
    m.import("pickle");
    m.import("argparse");
    m.import("os");
    nb::list append_keys, collateral_keys;
    for (const char* k : {"X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"}) append_keys.append(nb::str(k));
    for (const char* k : {"trainset_info", "devset_info", "testset_info"}) collateral_keys.append(nb::str(k));
    m.set("append_keys", append_keys);
    m.set("collateral_keys", collateral_keys);
    nb::dict D;
    for (nb::handle k : collateral_keys) D[k] = nb::list();
    m.set("D_collateral", D);
    m.def(
        "main", +[]() { return 0; }, {},
        "Exit status of the merge that importing this module ran (the console script imports the "
        "module, which runs the program, then calls main()); a failed merge ends the import with "
        "SystemExit(1).");
    if (int status = run_cli([&] { run(m); })) exit_program(status);
}
