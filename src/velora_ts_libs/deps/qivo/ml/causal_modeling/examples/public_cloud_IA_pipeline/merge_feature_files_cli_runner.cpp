// The feature-file merger. The module body is the program: importing the module parses
// the process's command line and pools the feature files it names into one file. The
// train, dev and test windows of every accepted input are appended to resizable datasets;
// the alert-id arrays are joined; every other dataset comes from the first input.
//
// An input is checked whole before anything of it reaches the pool, and the pool is written
// to a temporary file beside the output and renamed when complete: a failed run leaves no
// partial pool and an existing output as it was. A failed run prints one "ERROR: " line on
// standard error and ends with status 1.
#include "support/alert_ids.h"
#include "support/cli.h"
#include "support/files.h"
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

nb::object S(const char* text) {
    return nb::str(text);
}
nb::object S(const std::string& text) {
    return nb::str(text.c_str());
}
std::string text(nb::handle value) {
    return nb::cast<std::string>(nb::str(value));
}

/// The two names lead to one file (the same path, or a link to it).
bool same_file(nb::handle a, nb::handle b) {
    nb::object path = global("os").attr("path");
    if (eq(path.attr("realpath")(a), path.attr("realpath")(b))) return true;
    return truthy(path.attr("exists")(a)) && truthy(path.attr("exists")(b)) && truthy(path.attr("samefile")(a, b));
}

nb::object open_input(nb::handle name) {
    if (!truthy(global("os").attr("path").attr("exists")(name)))
        raise(PyExc_RuntimeError, "ERROR: input file " + text(name) + " does not exist.");
    try {
        return global("h5py").attr("File")(name, "r");
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        raise(PyExc_RuntimeError,
              "ERROR: cannot read input file " + text(name) + " as an HDF5 file: " + text(e.value()));
    }
}

/// Shape after the first axis and element type of a window dataset: what a pool dataset
/// fixes when it is created.
nb::object rows_of(nb::handle ds) {
    return nb::make_tuple(ds.attr("shape")[nb::slice(nb::int_(1), none(), none())], ds.attr("dtype"));
}

std::string rows_text(nb::handle rows) {
    return text(rows[nb::int_(0)]) + " " + text(rows[nb::int_(1)]);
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
            return text(k) + " is not an array of windows";
        if (!rows.is_valid()) {
            rows = rows_of(ds);
            continue;
        }
        if (!eq(rows_of(ds), rows))
            return text(k) + " has windows of shape and type " + rows_text(rows_of(ds)) + ", the pool's are " +
                   rows_text(rows);
    }
    for (const char* part : {"train", "dev", "test"}) {
        nb::object X = src[S(std::string("X_") + part)], Y = src[S(std::string("Y_") + part)];
        nb::object n = X.attr("shape")[nb::int_(0)];
        if (!eq(Y.attr("shape")[nb::int_(0)], n))
            return std::string("Y_") + part + " holds " + text(Y.attr("shape")[nb::int_(0)]) + " windows, X_" + part +
                   " " + text(n);
        nb::object key = S(std::string(part) + "set_info");
        if (!contains(ids, key)) continue;
        nb::object slots = X.attr("shape")[nb::slice(none(), nb::int_(2), none())];
        if (!eq(ids[key].attr("shape"), slots))
            return text(key) + " of shape " + text(ids[key].attr("shape")) + " does not match the windows and slots " +
                   text(slots) + " of X_" + part;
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
        std::string kind = text(arr.attr("dtype").attr("kind"));
        numbers = numbers && (kind == "b" || kind == "i" || kind == "u" || kind == "f");
        parts.append(arr);
    }
    if (!numbers)
        for (std::size_t i = 0; i < nb::len(parts); ++i) parts[i] = parts[i].attr("astype")(global("str"));
    return np.attr("concatenate")(parts, nb::arg("axis") = 0);
}

void copy_first(nb::handle pool, nb::handle src) {
    nb::object append_keys = global("append_keys"), collateral_keys = global("collateral_keys");
    for (nb::handle k : src.attr("keys")()) {
        nb::object ds = src[k];
        if (contains(append_keys, k)) {
            nb::object shape = ds.attr("shape");
            nb::object maxshape =
                nb::make_tuple(none()) + nb::tuple(nb::object(shape[nb::slice(nb::int_(1), none(), none())]));
            pool.attr("create_dataset")(k, nb::arg("data") = ds[nb::ellipsis()], nb::arg("dtype") = ds.attr("dtype"),
                                        nb::arg("maxshape") = maxshape);
        } else if (!contains(collateral_keys, k)) {
            pool.attr("create_dataset")(k, nb::arg("data") = ds[nb::ellipsis()], nb::arg("dtype") = ds.attr("dtype"));
        }
    }
}

void append_rows(nb::handle pool, nb::handle src) {
    for (nb::handle k : global("append_keys")) {
        nb::object dst = pool[k], ds = src[k];
        Py_ssize_t m = nb::cast<Py_ssize_t>(dst.attr("shape")[nb::int_(0)]);
        Py_ssize_t add = nb::cast<Py_ssize_t>(ds.attr("shape")[nb::int_(0)]);
        dst.attr("resize")(m + add, nb::arg("axis") = 0);
        dst[nb::slice(nb::int_(m), nb::int_(m + add), none())] = ds[nb::ellipsis()];
    }
}

/// The merge into the open pool file; the pool's X_train shape, or None when no input was accepted.
nb::object merge(nb::handle pool, nb::handle foflst, nb::handle D) {
    nb::object append_keys = global("append_keys"), collateral_keys = global("collateral_keys");
    nb::object pool_rows = none();
    for (nb::handle name : foflst) {
        nb::object src = open_input(name);
        closing(src, [&] {
            for (nb::handle k : append_keys)
                if (!contains(src, k)) {
                    py_print(S("WARN: Skipping ") + nb::str(name) + S(" due to missing key ") + nb::str(k));
                    return;
                }
            nb::dict ids;
            for (nb::handle k : collateral_keys)
                if (contains(src, k)) ids[k] = read_ids(src[k], text(k) + " of " + text(name));
            std::string why = misfit(src, ids, pool_rows);
            if (!why.empty()) {
                py_print(S("WARN: Skipping ") + nb::str(name) + S(" due to " + why));
                return;
            }
            py_print(S("INFO: Processing input file %s") % nb::make_tuple(name));
            for (nb::handle k : collateral_keys)
                if (contains(ids, k)) D[k].attr("append")(ids[k]);
            if (pool_rows.is_none()) {
                copy_first(pool, src);
                pool_rows = rows_of(src[S("X_train")]);
                nb::setattr(this_module(), "first", nb::bool_(false));
            } else {
                append_rows(pool, src);
            }
        });
    }
    for (nb::handle k : collateral_keys) {
        nb::object items = D[k];
        if (nb::len(items) == 0) {
            py_print(
                S("WARN: Could not find any content for collateral info key=%s SKIPPING (check the source files)") %
                nb::make_tuple(k));
            continue;
        }
        pool.attr("create_dataset")(k, nb::arg("data") = ids_for_storage(join_ids(items)));
    }
    return pool_rows.is_none() ? none() : nb::object(pool[S("X_train")].attr("shape"));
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
            raise(PyExc_RuntimeError, "ERROR: the output file " + text(poolfn) + " is one of the input files" +
                                          (eq(name, poolfn) ? "" : " (" + text(name) + ")") + "; name a new file.");
    nb::object tmp = output_temp_beside(poolfn);
    try {
        nb::object pool = global("h5py").attr("File")(tmp, "w");
        nb::object shape = closing(pool, [&] { return merge(pool, foflst, global("D_collateral")); });
        if (shape.is_none()) raise(PyExc_RuntimeError, "ERROR: no input file accepted");
        global("os").attr("replace")(tmp, poolfn);
        py_print(S("INFO: Created a pool file with X_train shape=%s") % nb::make_tuple(shape));
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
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
    for (const char* k : {"X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"}) append_keys.append(S(k));
    for (const char* k : {"trainset_info", "devset_info", "testset_info"}) collateral_keys.append(S(k));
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
