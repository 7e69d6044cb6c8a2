// The feature-file merger. The module body is the program: importing the module parses
// the process's command line and pools the feature files it names into one file. The
// train, dev and test windows of every accepted input are appended to resizable datasets;
// the pickled alert-id arrays are joined; every other dataset comes from the first input.
#include "support/files.h"
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

nb::object S(const char *text) { return nb::str(text); }

nb::object unpickle(nb::handle dataset) {
    // the inputs are the operator's own feature files: their pickles are read as they are
    nb::object bytes = dataset[nb::ellipsis()].attr("tobytes")();
    return global("pickle").attr("loads")(bytes);
}

/// The merge, with the pool file open; false when no input was accepted.
bool merge(nb::handle pool, nb::handle foflst, nb::handle append_keys, nb::handle collateral_keys, nb::handle D) {
    nb::object h5 = global("h5py"), np = global("np");
    bool first = true;
    for (nb::handle name : foflst) {
        nb::object src = h5.attr("File")(name, "r");
        try {
            nb::object missing = none();
            for (nb::handle k : append_keys)
                if (!contains(src, k)) {
                    missing = nb::borrow(k);
                    break;
                }
            if (!missing.is_none()) {
                py_print(S("WARN: Skipping ") + nb::str(name) + S(" due to missing key ") + nb::str(missing));
                src.attr("close")();
                continue;
            }
            py_print(S("INFO: Processing input file %s") % nb::make_tuple(name));
            for (nb::handle k : collateral_keys)
                if (contains(src, k))
                    D[k].attr("append")(unpickle(src[k]));
            if (first) {
                for (nb::handle k : src.attr("keys")()) {
                    nb::object ds = src[k];
                    if (contains(append_keys, k)) {
                        nb::object shape = ds.attr("shape");
                        nb::object maxshape = nb::make_tuple(none()) + nb::tuple(shape[nb::slice(nb::int_(1), none(), none())]);
                        pool.attr("create_dataset")(k, nb::arg("data") = ds[nb::ellipsis()], nb::arg("dtype") = ds.attr("dtype"),
                                                    nb::arg("maxshape") = maxshape);
                    } else if (!contains(collateral_keys, k)) {
                        pool.attr("create_dataset")(k, nb::arg("data") = ds[nb::ellipsis()], nb::arg("dtype") = ds.attr("dtype"));
                    }
                }
                first = false;
            } else {
                for (nb::handle k : append_keys) {
                    nb::object dst = pool[k], ds = src[k];
                    Py_ssize_t m = nb::cast<Py_ssize_t>(dst.attr("shape")[nb::int_(0)]);
                    Py_ssize_t add = nb::cast<Py_ssize_t>(ds.attr("shape")[nb::int_(0)]);
                    dst.attr("resize")(m + add, nb::arg("axis") = 0);
                    dst[nb::slice(nb::int_(m), nb::int_(m + add), none())] = ds[nb::ellipsis()];
                }
            }
        } catch (...) {
            src.attr("close")();
            throw;
        }
        src.attr("close")();
    }
    for (nb::handle k : collateral_keys) {
        nb::object items = D[k];
        if (nb::len(items) == 0) {
            py_print(S("WARN: Could not find any content for collateral info key=%s SKIPPING (check the source files)") %
                     nb::make_tuple(k));
            continue;
        }
        nb::object joined = np.attr("concatenate")(items, nb::arg("axis") = 0);
        nb::object bytes = global("pickle").attr("dumps")(joined);
        pool.attr("create_dataset")(k, nb::arg("data") = np.attr("frombuffer")(bytes, nb::arg("dtype") = "uint8"));
    }
    if (first)
        return false;
    py_print(S("INFO: Created a pool file with X_train shape=%s") % nb::make_tuple(pool[S("X_train")].attr("shape")));
    return true;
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
    for (const char *k : {"X_train", "X_dev", "X_test", "Y_train", "Y_dev", "Y_test"})
        append_keys.append(S(k));
    for (const char *k : {"trainset_info", "devset_info", "testset_info"})
        collateral_keys.append(S(k));
    m.set("append_keys", append_keys);
    m.set("collateral_keys", collateral_keys);
    nb::dict D;
    for (nb::handle k : collateral_keys)
        D[k] = nb::list();
    m.set("D_collateral", D);
    m.def("main", +[]() { return 0; }, {},
          "Exit status of the merge that importing this module ran (the console script imports the "
          "module, which runs the program, then calls main()).");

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
        for (nb::handle line : content.attr("splitlines")())
            foflst.append(line.attr("strip")());
    }
    m.set("foflst", foflst);
    m.set("first", nb::bool_(true));
    nb::object pool = global("h5py").attr("File")(poolfn, "w");
    bool accepted;
    try {
        accepted = merge(pool, foflst, append_keys, collateral_keys, D);
    } catch (...) {
        pool.attr("close")();
        throw;
    }
    pool.attr("close")();
    m.set("first", nb::bool_(!accepted));
    if (!accepted) {
        // an empty pool is worth nothing: remove it and fail the run
        global("os").attr("remove")(poolfn);
        raise(PyExc_RuntimeError, "ERROR: no input file accepted");
    }
}
