// Saveable models of the core library: the `ModuleBase` class, the `block` / `workflow`
// registration decorators and `load`, which restores a model from a saved directory.
//
// A saved model is a directory (or the zip archive of one) holding `config.json` (module
// path, class name, MODULE_ID and the encoded state) plus the state's binary parts:
// numpy arrays as `array_<n>.npy` (read back with allow_pickle=False) and other objects,
// such as fitted estimators, as `object_<n>.pkl`, all at the top of the directory. Loading never runs foreign code: the
// class comes from the registry by MODULE_ID (importing its module only under
// velora_ts_libs), and pickled objects are read by an unpickler that admits only an
// allow-list of concrete classes (scikit-learn estimators, the reviewed classes of this
// package in saveable_classes.inc, numpy arrays and scalars, random generators, a few
// containers). Full trust, plain unpickling and imports anywhere, needs
// an explicit `load(directory, trusted=True)`. A load reads only regular files of the directory
// itself (a link, a device or a FIFO in their place is refused), config.json within
// max_config_bytes and each entry within max_entry_bytes of the core library's settings.
#include "support/keep.h"
#include "support/catalog.h"
#include "support/sklearn_state.h"
#include "support/transfer.h"
#include "support/unpickle.h"

#include <cctype>

using namespace velora;

static nb::handle ModuleBaseCls;

// ---- registration --------------------------------------------------------------

static nb::object register_class(nb::object identifier, nb::object description, nb::object version, nb::object cls) {
    nb::setattr(cls, "MODULE_ID", identifier);
    nb::setattr(cls, "MODULE_DESCRIPTION", description);
    nb::setattr(cls, "MODULE_VERSION", version);
    global("_REGISTRY")[identifier] = cls;
    return cls;
}

static nb::object block(nb::object identifier, nb::object description, nb::object version) {
    return global("functools").attr("partial")(global("_register"), identifier, description, version);
}

static nb::object workflow(nb::object identifier, nb::object description, nb::object version) {
    return block(identifier, description, version);
}

// ---- the allow-list of the safe unpickler ----------------------------------------

static bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

/// Modules of this package, and of the forecasting toolkit it builds (plim), whose classes are
/// restored only when listed in `_SAVEABLE_CLASSES`.
static bool reviewed_package(const std::string& module) {
    return starts_with(module, "velora_ts_libs.") || starts_with(module, "plim.");
}

/// Module `module` if it may be imported for unpickling (callers checked the prefix).
static nb::object module_for(const std::string& module) {
    // sklearn's compiled loss module pickles its classes under the name "_loss".
    std::string real = module == "_loss" ? std::string("sklearn._loss._loss") : module;
    return global("importlib").attr("import_module")(real);
}

[[noreturn]] static void refuse(const std::string& module, const std::string& name) {
    nb::object error = global("pickle").attr("UnpicklingError");
    raise(error, nb::str(("Refusing to load '" + module + "." + name +
                          "': not an allowed type (load with trusted=True only for archives you trust)")
                             .c_str()));
}

/// Whether a class found by the rules below may be restored: scikit-learn's estimators (whose
/// constructors store parameters and whose state is restored as attributes) and compiled
/// helpers, the reviewed classes of this package (`_SAVEABLE_CLASSES`), numpy and scipy data.
static bool allowed_class(const std::string& module, const std::string& name, nb::handle obj) {
    if (!is_type(obj)) return false;
    if (starts_with(module, "sklearn.") || module == "_loss") {
        static const char* helpers[] = {"sklearn.tree._tree",
                                        "sklearn.neighbors._kd_tree",
                                        "sklearn.neighbors._ball_tree",
                                        "sklearn.metrics._dist_metrics",
                                        "sklearn.ensemble._hist_gradient_boosting.predictor",
                                        "sklearn.utils._bunch"};
        if (module == "_loss" || starts_with(module, "sklearn._loss.")) return true;
        for (const char* h : helpers)
            if (module == h) return true;
        return is_subclass(obj, global("BaseEstimator"));
    }
    if (reviewed_package(module))
        return contains(global("_SAVEABLE_CLASSES"), nb::make_tuple(nb::str(module.c_str()), nb::str(name.c_str())));
    if (starts_with(module, "numpy.random.")) return true;
    if (module == "numpy" || module == "numpy.dtypes") {
        nb::object np = global("np");
        return is_subclass(obj, np.attr("generic")) || is_subclass(obj, np.attr("dtype")) || obj.is(np.attr("ndarray"));
    }
    if (starts_with(module, "scipy.sparse.")) {
        nb::object sparse = global("importlib").attr("import_module")("scipy.sparse");
        return is_subclass(obj, sparse.attr("spmatrix")) || is_subclass(obj, sparse.attr("sparray"));
    }
    return false;
}

/// Whether importing `module` (of a package above) to look a class up is harmless: no test,
/// example, build or vendored module of the package; numpy's random and scipy's sparse classes
/// only from the modules that define them.
static bool reviewed_module(const std::string& module) {
    static const char* const numpy_random[] = {"numpy.random._pickle",  "numpy.random.bit_generator",
                                               "numpy.random._generator", "numpy.random.mtrand",
                                               "numpy.random._mt19937", "numpy.random._pcg64",
                                               "numpy.random._philox",  "numpy.random._sfc64"};
    static const char* const sparse_kinds[] = {"bsr", "coo", "csc", "csr", "dia", "dok", "lil"};
    if (starts_with(module, "numpy.random.")) {
        for (const char* m : numpy_random)
            if (module == m) return true;
        return false;
    }
    if (starts_with(module, "scipy.sparse.")) {
        std::string kind = module.substr(std::string("scipy.sparse.").size());
        if (!kind.empty() && kind[0] == '_') kind.erase(0, 1);
        for (const char* k : sparse_kinds)
            if (kind == k) return true;
        return false;
    }
    static const char* const excluded[] = {"tests",     "test",       "testing",         "_testing", "examples",
                                           "_examples", "conftest",   "_build_utils",    "externals",
                                           "benchmarks", "__check_build", "estimator_checks", "_min_dependencies"};
    std::size_t start = 0;
    while (start <= module.size()) {
        std::size_t end = module.find('.', start);
        std::string segment = module.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (segment.empty() || starts_with(segment, "test_") || starts_with(segment, "_test")) return false;
        for (const char* x : excluded)
            if (segment == x) return false;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

/// _restored of the safe unpickler: state that would make a restored estimator read or write
/// files later (scikit-learn's `memory`, a joblib cache folder) is dropped with a warning.
static void safe_restored(nb::object self, nb::object obj) {
    if (truthy(nb::getattr(self, "_checking_a_save", nb::bool_(false)))) return;
    if (!is_instance(obj, global("BaseEstimator")) || !nb::hasattr(obj, "__dict__")) return;
    nb::object state = obj.attr("__dict__");
    if (!is_dict(state) || !nb::borrow<nb::dict>(state).contains("memory") || state["memory"].is_none()) return;
    state["memory"] = nb::none();
    warn(std::string("The memory (cache folder) of a restored ") + type_name(obj) +
             " was reset to None: state naming files is restored only with trusted=True",
         PyExc_UserWarning);
}

/// find_class of the safe unpickler: exact (module, name) pairs of `_ALLOWED_GLOBALS`, or
/// a class of the packages above that passes `allowed_class`. The module is imported only
/// after its name passed these tests.
static nb::object safe_find_class(nb::object, nb::str module_obj, nb::str name_obj) {
    std::string module = nb::cast<std::string>(module_obj), name = nb::cast<std::string>(name_obj);
    if (contains(global("_ALLOWED_GLOBALS"), nb::make_tuple(module_obj, name_obj)))
        return module_for(module).attr(name_obj);
    bool known_package = starts_with(module, "sklearn.") || module == "_loss" ||
                         reviewed_package(module) || starts_with(module, "numpy.random.") ||
                         module == "numpy" || module == "numpy.dtypes" || starts_with(module, "scipy.sparse.");
    if (!known_package || name.empty() || name.find('.') != std::string::npos) refuse(module, name);
    if (name[0] == '_' && module != "_loss" && !starts_with(module, "sklearn.")) refuse(module, name);
    if (!sklearn_class_admitted(module, name)) refuse(module, name);
    if (reviewed_package(module) && !contains(global("_SAVEABLE_CLASSES"), nb::make_tuple(module_obj, name_obj)))
        refuse(module, name);
    if (!reviewed_module(module)) refuse(module, name);
    nb::object obj;
    try {
        obj = module_for(module).attr(name_obj);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        refuse(module, name);
    }
    if (!allowed_class(module, name, obj)) refuse(module, name);
    return obj;
}

// ---- state encoding --------------------------------------------------------------

namespace {
struct Entries {
    nb::list items;  // (archive name, bytes), in writing order
    int arrays = 0, objects = 0;

    std::string add(const char* stem, const char* suffix, int& counter, nb::handle data) {
        std::string name = std::string(stem) + std::to_string(counter++) + suffix;
        items.append(nb::make_tuple(nb::str(name.c_str()), data));
        return name;
    }
};
}  // namespace

static nb::dict tagged(const char* tag, nb::handle value) {
    nb::dict d;
    d[tag] = value;
    return d;
}

static nb::object npy_bytes(nb::handle array) {
    nb::object buffer = global("io").attr("BytesIO")();
    global("np").attr("lib").attr("format").attr("write_array")(buffer, array, nb::arg("allow_pickle") = false);
    return buffer.attr("getvalue")();
}

/// Pickled bytes of `value`, refused at save time when the safe unpickler would refuse them.
static nb::object checked_pickle(nb::handle value, const std::string& where) {
    nb::object data = global("pickle").attr("dumps")(value, nb::arg("protocol") = 5);
    try {
        nb::object check = global("_SafeUnpickler")(global("io").attr("BytesIO")(data));
        nb::setattr(check, "_checking_a_save", nb::bool_(true));
        check_sklearn_state(check.attr("load")());
    } catch (nb::python_error& e) {
        if (!e.matches(global("pickle").attr("UnpicklingError").ptr())) throw;
        raise(PyExc_TypeError, "Cannot save " + where + ": it holds a " + type_name(value) +
                                   " that cannot be restored safely (" + e.what() + ")");
    }
    return data;
}

/// JSON form of one state value; arrays and other objects go to `entries`.
static nb::object encode(nb::handle v, Entries& entries, const std::string& where, int depth) {
    if (v.is_none() || is_bool(v) || is_exact_int(v) || is_exact_float(v) || is_exact_str(v)) return nb::borrow(v);
    if (depth < 64) {
        if (is_exact_list(v)) {
            nb::list out;
            for (nb::handle item : v) out.append(encode(item, entries, where, depth + 1));
            return out;
        }
        if (is_exact_tuple(v)) {
            nb::list out;
            for (nb::handle item : v) out.append(encode(item, entries, where, depth + 1));
            return tagged("__tuple__", out);
        }
        if (is_exact_dict(v)) {
            bool str_keys = true;
            for (auto [key, value] : nb::borrow<nb::dict>(v)) str_keys = str_keys && is_exact_str(key);
            if (str_keys) {
                nb::dict out;
                for (auto [key, value] : nb::borrow<nb::dict>(v)) out[key] = encode(value, entries, where, depth + 1);
                return tagged("__dict__", out);
            }
            nb::list out;
            for (auto [key, value] : nb::borrow<nb::dict>(v))
                out.append(
                    nb::make_tuple(encode(key, entries, where, depth + 1), encode(value, entries, where, depth + 1)));
            return tagged("__items__", out);
        }
    }
    if (is_exact_bytes(v)) return tagged("__bytes__", global("base64").attr("b64encode")(v).attr("decode")("ascii"));
    nb::object np = global("np");
    if (v.type().is(np.attr("ndarray")) && !truthy(v.attr("dtype").attr("hasobject"))) {
        std::string name = entries.add("array_", ".npy", entries.arrays, npy_bytes(v));
        return tagged("__ndarray__", nb::str(name.c_str()));
    }
    if (is_instance(v, np.attr("generic")) && !truthy(v.attr("dtype").attr("hasobject"))) {
        std::string name = entries.add("array_", ".npy", entries.arrays, npy_bytes(np.attr("asarray")(v)));
        return tagged("__npscalar__", nb::str(name.c_str()));
    }
    std::string name = entries.add("object_", ".pkl", entries.objects, checked_pickle(v, where));
    return tagged("__object__", nb::str(name.c_str()));
}

/// Whether `cls` saves through the `_save_artifacts` / `_load_artifacts` hooks.
static bool uses_artifacts(nb::handle cls) {
    for (nb::handle klass : cls.attr("__mro__")) {
        nb::object d = klass.attr("__dict__");
        if (contains(d, nb::str("_save_artifacts"))) return !klass.is(ModuleBaseCls);
    }
    return false;
}

/// config.json bytes and the binary entries of a model without artifact hooks.
static nb::object archive_entries(nb::handle model) {
    nb::object cls = nb::borrow(model.type());
    nb::dict config;
    config["format"] = "velora-module";
    config["version"] = 1;
    config["module"] = cls.attr("__module__");
    config["class"] = cls.attr("__qualname__");
    config["module_id"] = nb::getattr(cls, "MODULE_ID", nb::none());
    Entries entries;
    nb::object state = model.attr("__getstate__")();
    if (!is_dict(state))
        raise(PyExc_TypeError,
              std::string("Cannot save ") + type_name(model) + ": its state is not a dict of attributes");
    nb::dict encoded;
    for (auto [key, value] : nb::borrow<nb::dict>(state)) {
        if (!is_str(key)) raise(PyExc_TypeError, "Cannot save a state whose attribute names are not strings");
        std::string where = "attribute '" + nb::cast<std::string>(key) + "'";
        encoded[key] = encode(value, entries, where, 0);
    }
    config["state"] = encoded;
    nb::object text = global("json").attr("dumps")(config);
    return nb::make_tuple(text.attr("encode")("utf-8"), entries.items);
}

// ---- ModuleBase ------------------------------------------------------------------

/// Writes the saved form of `self` into directory `model_path`.
static void module_base_save(nb::object self, nb::object model_path) {
    nb::object os = global("os");
    nb::object join = os.attr("path").attr("join");
    os.attr("makedirs")(model_path, nb::arg("exist_ok") = true);
    nb::object cls = nb::borrow(self.type());
    if (uses_artifacts(cls)) {
        nb::object artifacts = join(model_path, "artifacts");
        os.attr("makedirs")(artifacts, nb::arg("exist_ok") = true);
        self.attr("_save_artifacts")(artifacts);
        nb::dict config;
        config["format"] = "velora-module";
        config["version"] = 1;
        config["module"] = cls.attr("__module__");
        config["class"] = cls.attr("__qualname__");
        config["module_id"] = nb::getattr(cls, "MODULE_ID", nb::none());
        config["artifacts"] = "artifacts";
        write_file(join(model_path, "config.json"), global("json").attr("dumps")(config).attr("encode")("utf-8"));
        return;
    }
    nb::tuple parts = nb::borrow<nb::tuple>(archive_entries(self));
    write_file(join(model_path, "config.json"), parts[0]);
    for (nb::handle item : parts[1]) {
        nb::tuple entry = nb::borrow<nb::tuple>(item);
        write_file(join(model_path, entry[0]), entry[1]);
    }
}

static void module_base_save_artifacts(nb::object self, nb::object) {
    raise(PyExc_NotImplementedError, type_name(self) + " saves no artifacts");
}

static nb::object module_base_load_artifacts(nb::object cls, nb::object) {
    raise(PyExc_NotImplementedError, nb::cast<std::string>(str_of(cls.attr("__name__"))) + " loads no artifacts");
}

/// Writes the zip archive of `model` at `archive_path`, atomically: the archive appears
/// complete under its name or not at all.
static void write_archive(nb::object model, nb::object archive_path) {
    nb::object os = global("os");
    nb::object zipfile = global("zipfile");
    nb::object folder = os.attr("path").attr("dirname")(archive_path);
    if (truthy(folder)) ensure_dir(folder);
    nb::object buffer = global("io").attr("BytesIO")();
    nb::object archive = zipfile.attr("ZipFile")(buffer, "w", zipfile.attr("ZIP_STORED"));
    nb::object cls = nb::borrow(model.type());
    if (uses_artifacts(cls)) {
        nb::object tmp = global("tempfile").attr("mkdtemp")();
        try {
            model.attr("save")(tmp);
            nb::list files;
            for (nb::handle walked : os.attr("walk")(tmp)) {
                nb::tuple w = nb::borrow<nb::tuple>(walked);
                for (nb::handle f : w[2]) files.append(os.attr("path").attr("join")(w[0], f));
            }
            files.sort();
            for (nb::handle f : files) archive.attr("write")(f, os.attr("path").attr("relpath")(f, tmp));
        } catch (...) {
            global("shutil").attr("rmtree")(tmp, nb::arg("ignore_errors") = true);
            throw;
        }
        global("shutil").attr("rmtree")(tmp, nb::arg("ignore_errors") = true);
    } else {
        nb::tuple parts = nb::borrow<nb::tuple>(archive_entries(model));
        archive.attr("writestr")("config.json", parts[0]);
        for (nb::handle item : parts[1]) {
            nb::tuple entry = nb::borrow<nb::tuple>(item);
            archive.attr("writestr")(entry[0], entry[1]);
        }
    }
    archive.attr("close")();
    write_file_atomically(archive_path, buffer.attr("getbuffer")());
}

// ---- loading ---------------------------------------------------------------------

[[noreturn]] static void not_an_archive(const std::string& why) {
    raise(PyExc_ValueError, "Not a saved model: " + why);
}

/// A binary entry named in config.json, opened for reading through `open_entry` (a callable
/// taking the entry name); only the names this module writes are accepted.
static nb::object open_named(nb::handle open_entry, nb::handle name, const char* stem, const char* suffix) {
    if (!is_str(name)) not_an_archive("an entry name is not a string");
    std::string s = nb::cast<std::string>(name);
    std::string head = stem;
    std::size_t n = s.size(), h = head.size(), x = std::string(suffix).size();
    bool ok = n > h + x && s.compare(0, h, head) == 0 && s.compare(n - x, x, suffix) == 0;
    for (std::size_t i = h; ok && i < n - x; ++i) ok = std::isdigit((unsigned char)s[i]) != 0;
    if (!ok) not_an_archive("unexpected entry '" + s + "'");
    return open_entry(name);
}

/// The array stored in an entry (.npy, never unpickled).
static nb::object read_npy(nb::handle open_entry, nb::handle name) {
    nb::object f = open_named(open_entry, name, "array_", ".npy");
    return closing(f, [&] {
        return global("np").attr("lib").attr("format").attr("read_array")(f, nb::arg("allow_pickle") = false);
    });
}

static nb::object decode(nb::handle v, nb::handle open_entry, bool trusted, int depth) {
    if (depth > 256) not_an_archive("state nested too deeply");
    if (is_list(v)) {
        nb::list out;
        for (nb::handle item : v) out.append(decode(item, open_entry, trusted, depth + 1));
        return out;
    }
    if (!is_dict(v)) return nb::borrow(v);
    nb::dict d = nb::borrow<nb::dict>(v);
    if (nb::len(d) != 1) not_an_archive("malformed state entry");
    auto [tag_h, value] = *d.begin();
    std::string tag = nb::cast<std::string>(nb::str(tag_h));
    if (tag == "__tuple__") {
        nb::object items = decode(value, open_entry, trusted, depth + 1);
        return nb::tuple(items);
    }
    if (tag == "__dict__") {
        if (!is_dict(value)) not_an_archive("malformed dict entry");
        nb::dict out;
        for (auto [key, item] : nb::borrow<nb::dict>(value)) out[key] = decode(item, open_entry, trusted, depth + 1);
        return out;
    }
    if (tag == "__items__") {
        nb::dict out;
        for (nb::handle pair : value) {
            if (!is_list(pair) || nb::len(pair) != 2) not_an_archive("malformed mapping entry");
            out[decode(pair[0], open_entry, trusted, depth + 1)] = decode(pair[1], open_entry, trusted, depth + 1);
        }
        return out;
    }
    if (tag == "__bytes__") return global("base64").attr("b64decode")(value, nb::arg("validate") = true);
    if (tag == "__ndarray__") return read_npy(open_entry, value);
    if (tag == "__npscalar__") return read_npy(open_entry, value)[nb::tuple()];
    if (tag == "__object__") {
        nb::object f = open_named(open_entry, value, "object_", ".pkl");
        nb::object data = closing(f, [&] { return f.attr("read")(); });
        if (trusted) return global("pickle").attr("loads")(data);
        nb::object obj = global("_SafeUnpickler")(global("io").attr("BytesIO")(data)).attr("load")();
        check_sklearn_state(obj);  // compiled scikit-learn state is walked by loops that trust it
        return obj;
    }
    not_an_archive("unknown state entry '" + tag + "'");
}

/// The registered class named by a saved model's configuration.
static nb::object resolve_class(nb::dict config, bool trusted) {
    nb::object module_id = config.contains("module_id") ? nb::object(config["module_id"]) : nb::none();
    nb::object module = config.contains("module") ? nb::object(config["module"]) : nb::none();
    if (!nb::isinstance<nb::str>(module_id) || !nb::isinstance<nb::str>(module))
        not_an_archive("config.json names no module class");
    nb::object registry = global("_REGISTRY");
    nb::object cls = registry.attr("get")(module_id);
    if (!cls.is_none()) return cls;
    std::string mod = nb::cast<std::string>(module);
    if (!trusted && mod != "velora_ts_libs" && !starts_with(mod, "velora_ts_libs."))
        raise(PyExc_ValueError, "Refusing to import module '" + mod +
                                    "': only modules of velora_ts_libs are imported when loading a model");
    nb::object imported = global("importlib").attr("import_module")(module);
    cls = registry.attr("get")(module_id);
    if (cls.is_none() && trusted && config.contains("class"))
        cls = nb::getattr(imported, str_of(config["class"]), nb::none());
    if (cls.is_none())
        raise(PyExc_ValueError,
              "No registered module class has the identifier '" + nb::cast<std::string>(module_id) + "'");
    return cls;
}

/// The model a parsed config.json describes; its binary entries are opened by `open_entry`
/// (entry name -> binary file object), the artifacts of a class with artifact hooks lie in
/// `directory` (None: not available).
static nb::object load_config(nb::object config, nb::handle open_entry, nb::handle directory, bool trusted) {
    if (!is_dict(config)) not_an_archive("config.json holds no object");
    nb::dict cfg = nb::borrow<nb::dict>(config);
    nb::object cls = resolve_class(cfg, trusted);
    if (cfg.contains("artifacts")) {
        if (directory.is_none()) not_an_archive("its artifacts are not available");
        nb::object kwargs = cls.attr("_load_artifacts")(global("os").attr("path").attr("join")(directory, "artifacts"));
        return cls(**nb::borrow<nb::dict>(kwargs));
    }
    if (!cfg.contains("state") || !is_dict(cfg["state"])) not_an_archive("config.json holds no state");
    nb::dict state;
    for (auto [key, value] : nb::borrow<nb::dict>(cfg["state"])) state[key] = decode(value, open_entry, trusted, 0);
    nb::object obj = cls.attr("__new__")(cls);
    if (nb::hasattr(obj, "__setstate__"))
        obj.attr("__setstate__")(state);
    else
        obj.attr("__dict__").attr("update")(state);
    return obj;
}

/// The bytes of a saved model's file `name`: a regular file of `directory` itself (never a link,
/// a device or a FIFO), at most `limit` bytes.
static nb::object read_saved_file(nb::handle directory, nb::handle name, const char* limit) {
    return read_regular_file(global("os").attr("path").attr("join")(directory, name), (long long)setting(limit), limit,
                             "Refusing to load the model: ");
}

static nb::object open_in_directory(nb::object directory, nb::object name) {
    return global("io").attr("BytesIO")(read_saved_file(directory, name, "max_entry_bytes"));
}

/// The model saved in `directory`, restored whole in memory.
static nb::object load(nb::object directory, bool trusted) {
    nb::object text = read_saved_file(directory, nb::str("config.json"), "max_config_bytes");
    nb::object config;
    try {
        config = global("json").attr("loads")(text);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        not_an_archive("config.json is not valid JSON");
    }
    nb::object open_entry = global("functools").attr("partial")(global("_open_in_directory"), directory);
    return load_config(config, open_entry, directory, trusted);
}

/// load() of a saved model whose config.json is already parsed, its entries opened by `open_entry`.
static nb::object load_saved(nb::object config, nb::object open_entry, nb::object directory, bool trusted) {
    return load_config(config, open_entry, directory, trusted);
}

VELORA_MODULE(m) {
    m.import("os");
    m.import("io");
    m.import("json");
    m.import("base64");
    m.import("pickle");
    m.import("shutil");
    m.import("zipfile");
    m.import("tempfile");
    m.import("functools");
    m.import("importlib");
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.set("_REGISTRY", nb::dict());
    nb::list allowed;
    const char* pairs[][2] = {{"numpy", "dtype"},
                              {"numpy", "ndarray"},
                              {"numpy._core.multiarray", "_reconstruct"},
                              {"numpy.core.multiarray", "_reconstruct"},
                              {"numpy._core.multiarray", "scalar"},
                              {"numpy.core.multiarray", "scalar"},
                              {"numpy._core.numeric", "_frombuffer"},
                              {"numpy.core.numeric", "_frombuffer"},
                              {"numpy.random._pickle", "__randomstate_ctor"},
                              {"numpy.random._pickle", "__generator_ctor"},
                              {"numpy.random._pickle", "__bit_generator_ctor"},
                              {"numpy.random.bit_generator", "__pyx_unpickle_SeedSequence"},
                              {"sklearn.neighbors._kd_tree", "newObj"},
                              {"sklearn.neighbors._ball_tree", "newObj"},
                              {"sklearn.metrics._dist_metrics", "newObj"},
                              {"copyreg", "_reconstructor"},
                              {"_codecs", "encode"},
                              {"builtins", "object"},
                              {"builtins", "list"},
                              {"builtins", "dict"},
                              {"builtins", "tuple"},
                              {"builtins", "set"},
                              {"builtins", "frozenset"},
                              {"builtins", "int"},
                              {"builtins", "float"},
                              {"builtins", "complex"},
                              {"builtins", "str"},
                              {"builtins", "bytes"},
                              {"builtins", "bytearray"},
                              {"builtins", "bool"},
                              {"builtins", "slice"},
                              {"builtins", "range"},
                              {"collections", "OrderedDict"},
                              {"collections", "defaultdict"},
                              {"collections", "deque"},
                              {"collections", "Counter"},
                              {"datetime", "datetime"},
                              {"datetime", "date"},
                              {"datetime", "time"},
                              {"datetime", "timedelta"},
                              {"datetime", "timezone"},
                              {"uuid", "UUID"},
                              {"decimal", "Decimal"},
                              {"fractions", "Fraction"}};
    for (auto& p : pairs) allowed.append(nb::make_tuple(nb::str(p[0]), nb::str(p[1])));
    m.set("_ALLOWED_GLOBALS", nb::module_::import_("builtins").attr("frozenset")(allowed));
    nb::list saveable;
    static const char* const kSaveableClasses[][2] = {
#include "saveable_classes.inc"
    };
    for (auto& p : kSaveableClasses) saveable.append(nb::make_tuple(nb::str(p[0]), nb::str(p[1])));
    m.set("_SAVEABLE_CLASSES", nb::module_::import_("builtins").attr("frozenset")(saveable));

    m.def("_register", register_class, {"identifier", "description", "version", "cls"});
    m.def("block", block, {"identifier", "description", "version"},
          "Decorator factory registering a block class under `identifier`; the decorator sets\n"
          "MODULE_ID, MODULE_DESCRIPTION and MODULE_VERSION and returns the class itself.");
    m.def("workflow", workflow, {"identifier", "description", "version"},
          "Decorator factory registering a workflow class under `identifier` (as `block`).");

    Class(m, "_SafeUnpickler", {nb::borrow(restricted_unpickler_base())},
          "Unpickler that restores only allow-listed classes (estimators, arrays, generators).")
        .def("find_class", safe_find_class, {"self", "module", "name"})
        .def("_restored", safe_restored, {"self", "obj"})
        .finish();

    ModuleBaseCls = keep(Class(m, "ModuleBase", {},
                               "Base of saveable models (blocks, workflows, resources).\n\n"
                               "By default the saved state is the instance's attributes (`__getstate__`):\n"
                               "plain values, numpy arrays, fitted scikit-learn estimators and estimators of\n"
                               "this package. A class that keeps its state elsewhere overrides\n"
                               "`_save_artifacts(model_path)` and the class method `_load_artifacts(model_path)`,\n"
                               "which returns the keyword arguments that rebuild the model.")
                             .def_init({"self"})
                             .def("save", module_base_save, {"self", "model_path"},
                                  "Write the saved form of the model into directory `model_path`.")
                             .def("_save_artifacts", module_base_save_artifacts, {"self", "model_path"})
                             .def_classmethod("_load_artifacts", module_base_load_artifacts, {"cls", "model_path"})
                             .finish());
    m.def("_write_archive", write_archive, {"model", "archive_path"},
          "Write the zip archive of `model` at `archive_path` (atomically).");
    m.def("_open_in_directory", open_in_directory, {"directory", "name"});
    m.def("_load_saved", load_saved, {"config", "open_entry", arg("directory") = none(), arg("trusted") = false},
          "The model that a parsed config.json describes, its binary entries opened by\n"
          "`open_entry(name)` (a binary file), its artifacts (if any) under `directory`.");
    m.def("load", load, {"directory", arg("trusted") = false},
          "The model saved in `directory`, restored whole in memory.\n\n"
          "Only registered module classes and allow-listed state types are restored; with\n"
          "`trusted=True` the archive's module is imported wherever it lies and its objects are\n"
          "unpickled without restriction (only for archives from a trusted source).");
}
