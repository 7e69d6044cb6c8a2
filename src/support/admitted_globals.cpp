// The table of admitted globals (see admitted_globals.h): its rows, their look-up by name and by
// live object, and the find_class every restricted unpickler answers with.
#include "support/admitted_globals.h"

#include <cctype>
#include <string_view>
#include <unordered_map>

namespace velora {

namespace {

/// numpy data as every file loader reads it: arrays, their dtypes and their reconstructors.
constexpr unsigned kNumpyData = kSavedModel | kDatasetFile | kPcaParams | kAlertList | kFeatureIds;

const AdmittedGlobal kRows[] = {
#include "support/admitted_globals.inc"
};

/// A pickle's older spelling of a module, read as today's (what pickle itself maps for protocol 2
/// files, and the names numpy 1 wrote).
std::string current_module(const std::string& module) {
    static const std::pair<const char*, const char*> renamed[] = {
        {"__builtin__", "builtins"},
        {"copy_reg", "copyreg"},
        {"numpy.core.multiarray", "numpy._core.multiarray"},
        {"numpy.core.numeric", "numpy._core.numeric"},
    };
    for (const auto& [old, now] : renamed)
        if (module == old) return now;
    return module;
}

/// The module to import for a row's module: scikit-learn's compiled loss module calls itself
/// `_loss` but is imported as sklearn._loss._loss.
const char* import_name(const char* module) {
    return std::string_view(module) == "_loss" ? "sklearn._loss._loss" : module;
}

struct Index {
    std::unordered_map<std::string, const AdmittedGlobal*> rows;
    Index() {
        for (const AdmittedGlobal& row : kRows) rows.emplace(std::string(row.module) + " " + row.name, &row);
    }
};

const Index& index() {
    static const Index built;
    return built;
}

/// `attr` of `obj` when it is a non-empty str (without running anything but attribute
/// look-up), else an invalid object.
nb::object text_attr(nb::handle obj, PyObject* attr) {
    nb::object value = nb::steal(PyObject_GetAttr(obj.ptr(), attr));
    if (!value.is_valid()) {
        PyErr_Clear();
        return nb::object();
    }
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0 ? value : nb::object();
}

/// An attribute name, made once (and kept for the life of the process).
PyObject* interned(const char* name) {
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    return s;
}

/// The rows found for a (module, name) pair of str objects, keyed by the two objects
/// themselves: a str never changes, so the same two objects always find the same row. A class
/// or function hands out the same __module__ and __qualname__ objects at every look-up, so
/// the calls and states of one load find their rows by two pointers instead of by text.
/// The objects are held while they are keys; past `kMost` entries the cache starts again.
/// Never freed: the process's last look-ups may come from interpreter shutdown.
class RowCache {
  public:
    const AdmittedGlobal* find(PyObject* module, PyObject* name, bool& hit) const {
        auto at = rows_.find(Key{module, name});
        hit = at != rows_.end();
        return hit ? at->second : nullptr;
    }
    void add(PyObject* module, PyObject* name, const AdmittedGlobal* row) {
        if (rows_.size() >= kMost) clear();
        Py_INCREF(module);
        Py_INCREF(name);
        rows_.emplace(Key{module, name}, row);
    }

  private:
    struct Key {
        PyObject *module, *name;
        bool operator==(const Key& o) const { return module == o.module && name == o.name; }
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.module) * 31 + std::hash<const void*>()(k.name);
        }
    };
    void clear() {
        std::unordered_map<Key, const AdmittedGlobal*, Hash> old;
        old.swap(rows_);
        for (auto& [key, row] : old) {
            Py_DECREF(key.module);
            Py_DECREF(key.name);
        }
    }
    static constexpr std::size_t kMost = 4096;
    std::unordered_map<Key, const AdmittedGlobal*, Hash> rows_;
};

RowCache& row_cache() {
    static RowCache* cache = new RowCache();
    return *cache;
}

/// admitted_row of a (module, name) pair of non-empty str objects, through the cache.
const AdmittedGlobal* row_named(nb::handle module, nb::handle name) {
    bool hit = false;
    const AdmittedGlobal* row = row_cache().find(module.ptr(), name.ptr(), hit);
    if (hit) return row;
    row = admitted_row(nb::cast<std::string>(module), nb::cast<std::string>(name));
    row_cache().add(module.ptr(), name.ptr(), row);
    return row;
}

bool plain_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

/// A module or global name as a refusal quotes it: at most 200 characters.
std::string quoted(const std::string& s) {
    return s.size() <= 200 ? s : s.substr(0, 200) + "...";
}

}  // namespace

std::string refusal_text(std::string refusal, const std::string& what) {
    auto at = refusal.find("%s");
    return at == std::string::npos ? refusal + " " + what : refusal.replace(at, 2, what);
}

const std::vector<AdmittedGlobal>& admitted_globals() {
    static const std::vector<AdmittedGlobal> rows(std::begin(kRows), std::end(kRows));
    return rows;
}

const AdmittedGlobal* admitted_row(const std::string& module, const std::string& name) {
    const auto& rows = index().rows;
    auto found = rows.find(current_module(module) + " " + name);
    return found == rows.end() ? nullptr : found->second;
}

const AdmittedGlobal* row_of(nb::handle obj) {
    // Only classes and functions name themselves: an instance could carry any __module__ and
    // __qualname__ in its restored state.
    PyObject* p = obj.ptr();
    std::string_view kind = Py_TYPE(p)->tp_name;  // Cython's function types carry a module prefix
    auto ends_with = [&](std::string_view end) {
        return kind.size() >= end.size() && kind.substr(kind.size() - end.size()) == end;
    };
    bool named = PyType_Check(p) || PyFunction_Check(p) || PyCFunction_Check(p) || PyMethod_Check(p) ||
                 ends_with("cython_function_or_method") || ends_with("fused_cython_function");
    if (!named) return nullptr;
    static PyObject *module_attr = interned("__module__"), *qualname_attr = interned("__qualname__"),
                    *name_attr = interned("__name__"), *self_attr = interned("__self__");
    nb::object module = text_attr(obj, module_attr), name = text_attr(obj, qualname_attr);
    if (!name.is_valid()) name = text_attr(obj, name_attr);
    if (!module.is_valid() && !PyType_Check(obj.ptr())) {
        // a method bound to a class (getattr(ZoneInfo, "_unpickle")) names its class's module
        nb::object self = nb::steal(PyObject_GetAttr(obj.ptr(), self_attr));
        if (!self.is_valid()) PyErr_Clear();
        if (self.is_valid() && PyType_Check(self.ptr())) module = text_attr(self, module_attr);
    }
    if (!module.is_valid() || !name.is_valid()) return nullptr;
    return row_named(module, name);
}

const AdmittedGlobal* row_of_instance(nb::handle inst) {
    PyObject* mro = Py_TYPE(inst.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* klass = PyTuple_GET_ITEM(mro, i);
        if (klass == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) break;
        // a class admitted as a value says nothing of its instances' state (numpy's dtype
        // classes: their instances are restored by numpy.dtype's rule)
        const AdmittedGlobal* row = row_of(nb::handle(klass));
        if (row && row->rule != Rule::kValue) return row;
    }
    return nullptr;
}

nb::object find_admitted(unsigned loader, nb::handle module_obj, nb::handle name_obj, const std::string& refusal) {
    auto refuse_as = [&](const std::string& what) {
        raise(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(refusal_text(refusal, what).c_str()));
    };
    if (!PyUnicode_Check(module_obj.ptr()) || !PyUnicode_Check(name_obj.ptr()))
        refuse_as("a global named by something other than text");
    std::string module = nb::cast<std::string>(module_obj), name = nb::cast<std::string>(name_obj);
    auto refuse = [&] { refuse_as(quoted(module) + "." + quoted(name)); };
    // Python 2's names as pickle itself reads them for protocols 0 to 2 (`__builtin__.xrange` is
    // range); a pair it does not know keeps its names
    std::string current = module, current_name = name;
    nb::object mapping = imported_module("_compat_pickle").attr("NAME_MAPPING");
    nb::object key = nb::make_tuple(module_obj, name_obj), renamed;
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (!found && PyErr_Occurred()) throw nb::python_error();
        renamed = found ? nb::borrow(found) : nb::none();
    } else {
        renamed = mapping.attr("get")(key);
    }
    if (is_tuple(renamed) && nb::len(renamed) == 2) {
        current = nb::cast<std::string>(nb::str(renamed[0]));
        current_name = nb::cast<std::string>(nb::str(renamed[1]));
    }
    const AdmittedGlobal* row = plain_identifier(name) ? admitted_row(current, current_name) : nullptr;
    if (!row || !(row->loaders & loader)) refuse();
    try {
        return imported_module(import_name(row->module)).attr(row->name);
    } catch (nb::python_error& e) {
        // a row of a library this machine lacks (or of another release) admits nothing
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        refuse();
    }
}

const char* rule_name(Rule rule) {
    switch (rule) {
        case Rule::kValue: return "value";
        case Rule::kContainer: return "container";
        case Rule::kBytes: return "bytes";
        case Rule::kRange: return "range";
        case Rule::kNumber: return "number";
        case Rule::kDateTime: return "datetime";
        case Rule::kReconstructor: return "reconstructor";
        case Rule::kLatin1: return "latin1";
        case Rule::kArray: return "array";
        case Rule::kScalar: return "scalar";
        case Rule::kDtype: return "dtype";
        case Rule::kMaskedArray: return "masked array";
        case Rule::kGenerator: return "generator";
        case Rule::kEstimator: return "estimator";
        case Rule::kHelper: return "helper";
        case Rule::kCompiled: return "compiled";
        case Rule::kSparse: return "sparse";
        case Rule::kSpline: return "spline";
        case Rule::kPackage: return "package";
        case Rule::kFrame: return "frame";
        case Rule::kManager: return "manager";
        case Rule::kIndex: return "index";
        case Rule::kPandasArray: return "pandas array";
        case Rule::kPandasDtype: return "pandas dtype";
        case Rule::kPandasScalar: return "pandas scalar";
        case Rule::kOffset: return "offset";
        case Rule::kTimeZone: return "time zone";
    }
    return "";
}

const char* rule_text(Rule rule) {
    switch (rule) {
        case Rule::kValue:
            return "a type or function kept as a value (a dtype, a score function); the stream may call it only "
                   "without arguments and give its objects no state";
        case Rule::kContainer:
            return "made only from the items the file spells out (never from a size or a lazy iterable); a "
                   "defaultdict's factory is a container or scalar type";
        case Rule::kBytes: return "bytes and bytearray only from bytes or text";
        case Rule::kRange: return "range and slice only from integers (and None)";
        case Rule::kNumber:
            return "complex from two numbers, Decimal from a text whose exponent an int can print, Fraction from "
                   "integers, UUID from a 128-bit integer";
        case Rule::kDateTime:
            return "datetime values and fixed-offset zones from their packed fields, numbers and admitted zones";
        case Rule::kReconstructor:
            return "object.__new__ of an admitted class (or a container base from spelled-out items)";
        case Rule::kLatin1: return "bytes from a text in latin1";
        case Rule::kArray:
            return "arrays only by numpy's reconstructors: empty, then a state of a shape, a dtype and data of "
                   "exactly its size (a list of exactly its elements when it holds objects); never objects from "
                   "raw bytes";
        case Rule::kScalar: return "a scalar from an admitted dtype and its bytes";
        case Rule::kDtype:
            return "from a type code, then only the state numpy writes for it: size, alignment and flags those numpy "
                   "gives the same descriptor";
        case Rule::kMaskedArray: return "an empty masked array, then data and mask of exactly its size";
        case Rule::kGenerator:
            return "made only by numpy's generator constructors; every bit generator state's positions inside its "
                   "key or buffer (MT19937 pos 0..624, Philox buffer_pos 0..4), flags 0 or 1, a seed pool as long "
                   "as its size";
        case Rule::kEstimator:
            return "made empty, its attributes restored as a dict; compiled parts checked after load; state that "
                   "opens paths (memory, a vectorizer's input of files) reset";
        case Rule::kHelper: return "made empty, its attributes restored as a dict";
        case Rule::kCompiled:
            return "made from numbers (a tree from sizes that agree); trees, neighbour trees, metrics and "
                   "predictors checked after load";
        case Rule::kSparse: return "made empty, its attributes restored; index arrays checked after load";
        case Rule::kSpline: return "its knots, coefficients and degree rebuilt through BSpline's own checks";
        case Rule::kPackage:
            return "made empty; its state restored by the class's reviewed method (this package's classes)";
        case Rule::kFrame:
            return "made empty; its state a block manager of its kind, flags, attributes and a scalar name";
        case Rule::kManager:
            return "blocks of stored values whose placements cover the items once and whose rows fit the axes";
        case Rule::kIndex:
            return "rebuilt from stored values and scalar names by pandas' own constructors; MultiIndex codes "
                   "inside their levels";
        case Rule::kPandasArray:
            return "backing arrays of the dtype's storage type (M8/m8 of the unit, int64 for periods, codes inside "
                   "the categories, texts for strings, a mask of the data's length), 1-D (2-D datetime, "
                   "timedelta and period arrays only in a block)";
        case Rule::kPandasDtype:
            return "units s/ms/us/ns, numeric or time subtypes, categories an index, the python string storage";
        case Rule::kPandasScalar: return "an integer of unit s, ms, us or ns; interval bounds that are scalars";
        case Rule::kOffset: return "constructor arguments that are scalars (or tuples of scalars)";
        case Rule::kTimeZone:
            return "a zone named on the zone database's own list (pytz's, the system's), checked before the zone "
                   "library opens anything";
    }
    return "";
}

const char* loader_name(Loader loader) {
    switch (loader) {
        case kSavedModel: return "saved model";
        case kEngineModel: return "engine model";
        case kDatasetFile: return "dataset file";
        case kPcaParams: return "PCA parameter file";
        case kAlertList: return "alert list";
        case kCodebook: return "codebook";
        case kFeatureIds: return "feature-file ids";
    }
    return "";
}

}  // namespace velora
