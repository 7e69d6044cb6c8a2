// Saveable models of the core library: the `ModuleBase` class, the `block` / `workflow`
// registration decorators and `load`, which restores a model from a saved directory.
//
// A saved model is a directory (or the zip archive of one) holding `config.json` (module
// path, class name, MODULE_ID and the encoded state) plus the state's binary parts:
// numpy arrays as `array_<n>.npy` (read back with allow_pickle=False) and other objects,
// such as fitted estimators, as `object_<n>.pkl`, all at the top of the directory. Loading never runs foreign code: the
// class comes from the registry by MODULE_ID (importing its module only under
// velora_ts_libs), and pickled objects are read by an unpickler that admits only the saved-model
// rows of the table of admitted globals (support/admitted_globals.inc: scikit-learn estimators
// and their helpers, the reviewed classes of this package, numpy arrays and scalars, random
// generators, a few containers). Full trust, plain unpickling and imports anywhere, needs
// an explicit `load(directory, trusted=True)`. A load reads only regular files of the directory
// itself (a link, a device or a FIFO in their place is refused), config.json within
// max_config_bytes and each entry within max_entry_bytes of the core library's settings.
#include "support/keep.h"
#include "support/catalog.h"
#include "support/sklearn_state.h"
#include "support/transfer.h"
#include "support/unpickle.h"
#include "support/unpickle_rules.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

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

// ---- the safe unpickler and the checking pickler ----------------------------------

/// What a refusal of the safe unpickler says: "%s" is the refused global.
static const char* const kRefusal =
    "Refusing to load '%s': not an allowed type (load with trusted=True only for archives you trust)";

/// find_class of the safe unpickler: the table's saved-model rows, the module imported only then.
static nb::object safe_find_class(nb::object, nb::object module, nb::object name) {
    return find_admitted(kSavedModel, module, name, kRefusal);
}

/// _restored of the safe unpickler: state that would make a restored estimator read or write
/// files later (scikit-learn's `memory`, a joblib cache folder, a vectorizer's input of file
/// names) is reset with a warning.
static void safe_restored(nb::object, nb::object obj) {
    std::string said = reset_path_state(obj);
    if (!said.empty()) warn(said, PyExc_UserWarning);
}

/// A global the pickler writes by name (a class, a function): refused unless the safe unpickler
/// would admit it, with the refusal a load would give.
static void check_saved_name(nb::handle module, nb::handle name) {
    find_admitted(kSavedModel, module, name, kRefusal);
}

static bool starts_with(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

/// reducer_override of the checking pickler: each object the pickler reduces is checked as the
/// safe unpickler would check what the pickle makes of it (its class and reduce callable
/// admitted, the call's arguments and the object's state by their rules), and its reduction is
/// handed back so that the pickle is the one pickle.dumps writes.
static nb::object checking_reduce(nb::object, nb::object obj) {
    PyObject* p = obj.ptr();
    nb::object not_implemented = nb::borrow(Py_NotImplemented);
    if (PyType_Check(p) || PyFunction_Check(p) || PyCFunction_Check(p)) {
        // written by name: module and qualified name, as pickle's save_global finds them
        nb::object name = nb::getattr(obj, "__qualname__", nb::getattr(obj, "__name__", nb::none()));
        nb::object module = global("pickle").attr("whichmodule")(obj, name);
        check_saved_name(module, name);
        return not_implemented;
    }
    nb::object reduce = global("copyreg").attr("dispatch_table").attr("get")(obj.type());
    nb::object rv = reduce.is_none() ? obj.attr("__reduce_ex__")(5) : reduce(obj);
    if (is_str(rv)) {
        check_saved_name(global("pickle").attr("whichmodule")(obj, rv), rv);
        return rv;
    }
    if (!is_tuple(rv) || nb::len(rv) < 2) return rv;  // the pickler says what is wrong with it
    nb::object func = rv[0], args = rv[1];
    nb::object state = nb::len(rv) > 2 ? nb::object(rv[2]) : nb::none();
    nb::object copyreg = global("copyreg");
    if (func.is(copyreg.attr("__newobj__")) && is_tuple(args) && nb::len(args) >= 1)
        check_call(args[0], args[nb::slice(nb::int_(1), nb::none(), nb::none())], nb::handle());
    else if (func.is(copyreg.attr("__newobj_ex__")) && is_tuple(args) && nb::len(args) == 3)
        check_call(args[0], args[1], args[2]);
    else
        check_call(func, args, nb::handle());
    if (!state.is_none()) {
        nb::object setter = nb::len(rv) > 5 ? nb::object(rv[5]) : nb::none();
        if (!setter.is_none()) check_call(setter, nb::make_tuple(obj, state), nb::handle());
        check_build_state(obj, state);
    }
    return rv;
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

// ---- .npy entries ----------------------------------------------------------------
//
// Arrays of plain numbers (bool, integer, float, complex; no fields, sub-arrays or metadata) are
// written and read here, in the form numpy.lib.format writes them (format 1.0, the header a
// Python dict literal padded to 64 bytes); numpy's own writer and reader take everything else,
// and its reader every entry whose header is not exactly in that form.

namespace {

constexpr std::size_t kNpyPrefix = 10;           // magic, version, header length
constexpr std::size_t kNpyMostHeader = 10000;    // numpy's own bound on a header it parses
constexpr std::size_t kNpyPiece = 1 << 20;       // array data is read in pieces of this size
constexpr std::size_t kNpyMostQuick = 16 << 20;  // larger arrays go to numpy's reader
constexpr int kNpyMostDims = 32;

/// The dtype.str of `dtype` when it is a plain number type stored in this machine's order or
/// in none (the types handled here), else "".
std::string plain_descr(nb::handle dtype) {
    std::string descr = nb::cast<std::string>(dtype.attr("str"));
    bool plain = descr.size() >= 3 && descr.size() <= 4 && (descr[0] == '<' || descr[0] == '|') &&
                 std::strchr("biufc", descr[1]) != nullptr && dtype.attr("names").is_none() &&
                 dtype.attr("subdtype").is_none() && dtype.attr("metadata").is_none();
    for (std::size_t i = 2; plain && i < descr.size(); ++i) plain = std::isdigit((unsigned char)descr[i]) != 0;
    return plain ? descr : std::string();
}

/// The .npy header text numpy writes for these values, before its padding.
std::string npy_header(const std::string& descr, bool fortran, const std::vector<long long>& shape) {
    std::string text = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': (";
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    text += shape.size() == 1 ? ",), }" : "), }";
    // numpy leaves room for the growing axis to reach 21 digits
    if (!shape.empty()) text += std::string(21 - std::to_string(shape[fortran ? shape.size() - 1 : 0]).size(), ' ');
    return text;
}

/// The shape in `text` as npy_header writes it ("(3, 4)", "(5,)", "()"); false when it is not.
bool parse_shape(const std::string& text, std::vector<long long>& shape) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return false;
    std::string inner = text.substr(1, text.size() - 2);
    if (inner.empty()) return true;
    std::size_t at = 0;
    for (;;) {
        std::size_t start = at;
        while (at < inner.size() && std::isdigit((unsigned char)inner[at])) ++at;
        std::size_t digits = at - start;
        if (digits == 0 || digits > 18 || (digits > 1 && inner[start] == '0')) return false;
        shape.push_back(std::stoll(inner.substr(start, digits)));
        if (at == inner.size()) return shape.size() >= 2;  // "(5)" is no tuple
        if (inner.compare(at, 2, ", ") == 0) {
            at += 2;
            continue;
        }
        return inner[at] == ',' && at + 1 == inner.size() && shape.size() == 1;
    }
}

}  // namespace

static nb::object npy_bytes(nb::handle array) {
    nb::object dtype = array.attr("dtype");
    std::string descr = plain_descr(dtype);
    nb::tuple dims = nb::borrow<nb::tuple>(array.attr("shape"));
    if (!descr.empty() && nb::len(dims) <= (std::size_t)kNpyMostDims) {
        std::vector<long long> shape;
        for (nb::handle d : dims) shape.push_back(nb::cast<long long>(d));
        nb::object flags = array.attr("flags");
        bool fortran = !truthy(flags.attr("c_contiguous")) && truthy(flags.attr("f_contiguous"));
        std::string header = npy_header(descr, fortran, shape);
        std::size_t padded = header.size() + 1;
        padded += 64 - (kNpyPrefix + padded) % 64;  // as numpy pads: 1 to 64 blanks
        if (padded <= 0xffff) {
            nb::bytes data(array.attr("tobytes")(fortran ? "F" : "C"));
            std::string out = std::string("\x93NUMPY\x01\x00", 8);
            out += char(padded & 0xff);
            out += char(padded >> 8);
            out += header;
            out.append(padded - header.size() - 1, ' ');
            out += '\n';
            out.append(data.c_str(), data.size());
            return nb::bytes(out.data(), out.size());
        }
    }
    nb::object buffer = global("io").attr("BytesIO")();
    global("np").attr("lib").attr("format").attr("write_array")(buffer, array, nb::arg("allow_pickle") = false);
    return buffer.attr("getvalue")();
}

/// The array of the .npy entry open in `f`. The header is read and, when it is in the form
/// npy_bytes writes for a plain number type, the data is read in pieces into a new array;
/// any other entry goes to numpy's reader, given the header bytes again before the rest of `f`.
static nb::object read_npy_entry(nb::handle f) {
    nb::object read = f.attr("read");
    auto bytes_of = [](nb::handle b) {
        if (!PyBytes_Check(b.ptr())) raise(PyExc_ValueError, "Not a saved model: an array entry does not read as bytes");
        return std::string(PyBytes_AS_STRING(b.ptr()), (std::size_t)PyBytes_GET_SIZE(b.ptr()));
    };
    std::string head = bytes_of(read(kNpyPrefix));
    auto numpy_reads = [&] {
        auto replay = std::make_shared<std::string>(head);
        nb::object rest = nb::borrow(read);
        nb::object replaying = nb::cpp_function([replay, rest](nb::object n) -> nb::object {
            if (replay->empty()) return rest(n);
            Py_ssize_t want = nb::cast<Py_ssize_t>(n);
            std::size_t take = want < 0 ? replay->size() : std::min(replay->size(), (std::size_t)want);
            nb::bytes out(replay->data(), take);
            replay->erase(0, take);
            return out;
        });
        nb::object stream = global("types").attr("SimpleNamespace")(nb::arg("read") = replaying);
        return global("np").attr("lib").attr("format").attr("read_array")(stream, nb::arg("allow_pickle") = false);
    };
    if (head.size() != kNpyPrefix || head.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)) != 0) return numpy_reads();
    std::size_t length = (unsigned char)head[8] | (std::size_t)(unsigned char)head[9] << 8;
    if (length > kNpyMostHeader) return numpy_reads();
    std::string header = bytes_of(read(length));
    head += header;
    if (header.size() != length || header.empty() || header.back() != '\n') return numpy_reads();
    std::size_t end = header.size() - 1;
    while (end > 0 && header[end - 1] == ' ') --end;
    header.resize(end);
    // {'descr': '<f8', 'fortran_order': False, 'shape': (100,), }
    const std::string a = "{'descr': '", b = "', 'fortran_order': ", c = ", 'shape': ", z = ", }";
    std::size_t quote = header.find('\'', a.size());
    if (header.compare(0, a.size(), a) != 0 || quote == std::string::npos || header.compare(quote, b.size(), b) != 0)
        return numpy_reads();
    std::string descr = header.substr(a.size(), quote - a.size());
    std::size_t at = quote + b.size();
    bool fortran = header.compare(at, 4, "True") == 0;
    if (!fortran && header.compare(at, 5, "False") != 0) return numpy_reads();
    at += fortran ? 4 : 5;
    std::vector<long long> shape;
    if (header.compare(at, c.size(), c) != 0 || header.size() < at + c.size() + z.size() ||
        header.compare(header.size() - z.size(), z.size(), z) != 0 ||
        !parse_shape(header.substr(at + c.size(), header.size() - z.size() - at - c.size()), shape) ||
        (int)shape.size() > kNpyMostDims)
        return numpy_reads();
    nb::object dtype = global("np").attr("dtype")(nb::str(descr.c_str()));
    if (plain_descr(dtype) != descr) return numpy_reads();
    std::size_t itemsize = nb::cast<std::size_t>(dtype.attr("itemsize"));
    unsigned long long count = 1;
    for (long long d : shape) {
        if (d != 0 && count > (1ull << 62) / (unsigned long long)d) return numpy_reads();
        count *= (unsigned long long)d;
    }
    if (count > (1ull << 62) / itemsize) return numpy_reads();
    std::size_t want = (std::size_t)count * itemsize;
    if (want > kNpyMostQuick) return numpy_reads();  // allocated up front: only what is small anyway
    nb::object array = global("np").attr("empty")(nb::int_(count), dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    std::size_t got = 0;
    try {
        while (got < want) {
            nb::object piece = read(std::min(want - got, kNpyPiece));
            if (!PyBytes_Check(piece.ptr()) || PyBytes_GET_SIZE(piece.ptr()) == 0) break;
            std::size_t n = std::min((std::size_t)PyBytes_GET_SIZE(piece.ptr()), want - got);
            std::memcpy(static_cast<char*>(view.buf) + got, PyBytes_AS_STRING(piece.ptr()), n);
            got += n;
        }
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    if (got < want)  // as numpy says it
        raise(PyExc_ValueError,
              "EOF: reading array data, expected " + std::to_string(want) + " bytes got " + std::to_string(got));
    // as numpy shapes it: the flat array reshaped (to the reversed shape and transposed for Fortran order)
    nb::list dims;
    for (long long d : shape) dims.append(nb::int_(d));
    if (fortran) dims.reverse();
    nb::object shaped = array.attr("reshape")(nb::tuple(dims));
    return fortran ? nb::object(shaped.attr("transpose")()) : shaped;
}

/// Pickled bytes of `value`, refused at save time when the safe unpickler would refuse them: the
/// checking pickler checks every object it writes, then the compiled scikit-learn state of the
/// live value is checked as a load checks it.
static nb::object checked_pickle(nb::handle value, const std::string& where) {
    nb::object buffer = global("io").attr("BytesIO")();
    try {
        global("_CheckingPickler")(buffer, 5).attr("dump")(value);
        check_sklearn_state(value);
    } catch (nb::python_error& e) {
        if (!e.matches(global("pickle").attr("UnpicklingError").ptr())) throw;
        raise(PyExc_TypeError, "Cannot save " + where + ": it holds a " + type_name(value) +
                                   " that cannot be restored safely (" + e.what() + ")");
    }
    return buffer.attr("getvalue")();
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

namespace {

void put16(std::string& out, unsigned v) {
    out += char(v & 0xff);
    out += char((v >> 8) & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}

/// The bytes of a zip archive of `entries` ((name, bytes) pairs) stored uncompressed, laid out
/// as zipfile lays out what ZipFile(..., ZIP_STORED).writestr writes into a seekable file; None
/// when an entry needs what only zipfile writes (a name outside ASCII, sizes or counts that
/// need ZIP64 records).
nb::object stored_zip(nb::handle entries) {
    constexpr std::uint64_t kZip64Limit = (1ull << 31) - 1;  // zipfile's ZIP64_LIMIT
    nb::object crc32 = global("zlib").attr("crc32");
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    unsigned dos_time = (unsigned)(local.tm_hour << 11 | local.tm_min << 5 | local.tm_sec / 2);
    unsigned dos_date = (unsigned)((local.tm_year - 80) << 9 | (local.tm_mon + 1) << 5 | local.tm_mday);
    if (local.tm_year < 80) return nb::none();
    std::string out, central;
    std::size_t count = 0;
    for (nb::handle item : entries) {
        nb::tuple entry = nb::borrow<nb::tuple>(item);
        std::string name = nb::cast<std::string>(entry[0]);
        nb::bytes data = nb::borrow<nb::bytes>(entry[1]);
        std::uint64_t size = data.size(), offset = out.size();
        bool ascii = true;
        for (unsigned char c : name) ascii = ascii && c > 0 && c < 0x80;
        if (!ascii || name.size() > 0xffff || size > kZip64Limit || offset > kZip64Limit || ++count >= 0xffff)
            return nb::none();
        std::uint32_t crc = nb::cast<std::uint32_t>(crc32(data));
        // local header: version 2.0 to extract, no flags, stored
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);
        put16(out, dos_time);
        put16(out, dos_date);
        put32(out, crc);
        put32(out, (std::uint32_t)size);
        put32(out, (std::uint32_t)size);
        put16(out, (unsigned)name.size());
        put16(out, 0);
        out += name;
        out.append(data.c_str(), data.size());
        // its central directory entry: made by 2.0 on Unix, a regular file readable by its owner
        put32(central, 0x02014b50);
        central += char(20);
        central += char(3);
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, dos_time);
        put16(central, dos_date);
        put32(central, crc);
        put32(central, (std::uint32_t)size);
        put32(central, (std::uint32_t)size);
        put16(central, (unsigned)name.size());
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0600u << 16);
        put32(central, (std::uint32_t)offset);
        central += name;
    }
    std::uint64_t directory_at = out.size();
    if (directory_at > kZip64Limit || central.size() > kZip64Limit) return nb::none();
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, (unsigned)count);
    put16(out, (unsigned)count);
    put32(out, (std::uint32_t)central.size());
    put32(out, (std::uint32_t)directory_at);
    put16(out, 0);
    return nb::bytes(out.data(), out.size());
}

}  // namespace

/// Writes the zip archive of `model` at `archive_path`, atomically: the archive appears
/// complete under its name or not at all. Returns the archive's SHA-256 digest (hexadecimal
/// text), taken from the bytes written.
static nb::object write_archive(nb::object model, nb::object archive_path) {
    nb::object os = global("os");
    nb::object zipfile = global("zipfile");
    nb::object folder = os.attr("path").attr("dirname")(archive_path);
    if (truthy(folder)) ensure_dir(folder);
    nb::object cls = nb::borrow(model.type());
    nb::object data;
    nb::list entries;
    if (!uses_artifacts(cls)) {
        nb::tuple parts = nb::borrow<nb::tuple>(archive_entries(model));
        entries.append(nb::make_tuple(nb::str("config.json"), parts[0]));
        for (nb::handle item : parts[1]) entries.append(item);
        data = stored_zip(entries);
    }
    if (!data.is_valid() || data.is_none()) {
        nb::object buffer = global("io").attr("BytesIO")();
        nb::object archive = zipfile.attr("ZipFile")(buffer, "w", zipfile.attr("ZIP_STORED"));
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
            for (nb::handle item : entries) {
                nb::tuple entry = nb::borrow<nb::tuple>(item);
                archive.attr("writestr")(entry[0], entry[1]);
            }
        }
        archive.attr("close")();
        data = buffer.attr("getvalue")();
    }
    write_file_atomically(archive_path, data);
    return global("hashlib").attr("sha256")(data).attr("hexdigest")();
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
    return closing(f, [&] { return read_npy_entry(f); });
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
    m.import("zlib");
    m.import("types");
    m.import("hashlib");
    m.import("tempfile");
    m.import("functools");
    m.import("importlib");
    m.import("copyreg");
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.set("_REGISTRY", nb::dict());
    nb::list saveable;  // the reviewed classes of this package (rows of the package rule)
    for (const AdmittedGlobal& row : admitted_globals())
        if (row.rule == Rule::kPackage) saveable.append(nb::make_tuple(nb::str(row.module), nb::str(row.name)));
    m.set("_SAVEABLE_CLASSES", nb::module_::import_("builtins").attr("frozenset")(saveable));

    m.def("_register", register_class, {"identifier", "description", "version", "cls"});
    m.def("block", block, {"identifier", "description", "version"},
          "Decorator factory registering a block class under `identifier`; the decorator sets\n"
          "MODULE_ID, MODULE_DESCRIPTION and MODULE_VERSION and returns the class itself.");
    m.def("workflow", workflow, {"identifier", "description", "version"},
          "Decorator factory registering a workflow class under `identifier` (as `block`).");

    Class(m, "_SafeUnpickler", {nb::borrow(restricted_unpickler_base())},
          "Unpickler that restores only the admitted globals of saved models (estimators, arrays, generators).")
        .def("find_class", safe_find_class, {"self", "module", "name"})
        .def("_restored", safe_restored, {"self", "obj"})
        .finish();
    Class(m, "_CheckingPickler", {global("pickle").attr("Pickler")},
          "Pickler that refuses, as it writes them, the objects the safe unpickler would refuse.")
        .def("reducer_override", checking_reduce, {"self", "obj"})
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
          "Write the zip archive of `model` at `archive_path` (atomically); returns its SHA-256\n"
          "digest (hexadecimal text).");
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
