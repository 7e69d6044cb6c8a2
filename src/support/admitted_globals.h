// The one table of globals a restricted unpickler admits from untrusted input (rows in
// admitted_globals.inc). Deny by default: a global without a row for the loader that reads the
// file is refused before its module is imported. Each row names the loaders that admit it, the
// rule that applies when the stream calls it or builds its state (unpickle_rules.cpp dispatches
// on it), and a one-line review saying why that is safe.
#pragma once

#include "support/velora.h"

#include <string>
#include <vector>

namespace velora {

/// The loaders of foreign pickles, one bit each (a row admits a global for a set of them).
enum Loader : unsigned {
    kSavedModel = 1u << 0,   ///< object entries of a saved model (tarsel_core.load)
    kEngineModel = 1u << 1,  ///< a statistical forecaster's pickled engine models
    kDatasetFile = 1u << 2,  ///< a benchmark dataset file
    kPcaParams = 1u << 3,    ///< a PCA embedder's parameter file
    kAlertList = 1u << 4,    ///< a pickled alert list (ferrow-features)
    kCodebook = 1u << 5,     ///< a legacy pickled codebook
    kFeatureIds = 1u << 6,   ///< the pickled alert ids of an older feature file
};

/// How a row's global is checked when the stream calls it (REDUCE, NEWOBJ, ...) or sets the
/// state of an object of it (BUILD). unpickle_rules.cpp implements each; `rule_text` says it.
enum class Rule {
    kValue,           ///< a type or function kept as a value: called at most without arguments, no state
    kContainer,       ///< made only from the items the file spells out
    kBytes,           ///< bytes from bytes or text
    kRange,           ///< range and slice from integers
    kNumber,          ///< complex, Decimal, Fraction, UUID: from bounded numbers or texts
    kDateTime,        ///< datetime values and fixed-offset zones from their packed fields
    kReconstructor,   ///< copyreg._reconstructor: an admitted class made empty
    kLatin1,          ///< _codecs.encode of a text as latin1
    kArray,           ///< numpy arrays and their reconstructors: empty, then filled from bytes of their size
    kScalar,          ///< numpy scalars from a dtype and its bytes
    kDtype,           ///< numpy.dtype: a type code, then the state numpy writes for it
    kMaskedArray,     ///< numpy masked arrays: data and mask of their shape
    kGenerator,       ///< numpy random generators: bit generator states with positions inside their buffers
    kEstimator,       ///< scikit-learn estimators: made empty, attributes restored, path state reset
    kHelper,          ///< plain objects of scikit-learn and scipy: made empty, attributes restored
    kCompiled,        ///< scikit-learn's compiled helpers: sized arguments, state checked after load
    kSparse,          ///< scipy sparse matrices: attributes, index arrays checked after load
    kSpline,          ///< scipy B-splines: state rebuilt through the class's validating constructor
    kPackage,         ///< this package's reviewed classes: made empty, state by their reviewed methods
    kFrame,           ///< pandas frames and series: state of a block manager and flags
    kManager,         ///< pandas block managers and blocks: blocks inside their axes
    kIndex,           ///< pandas indexes: rebuilt from stored values, MultiIndex codes inside levels
    kPandasArray,     ///< pandas arrays: backing arrays of their dtype's storage type and shape
    kPandasDtype,     ///< pandas dtypes: units, subtypes and categories of known kinds
    kPandasScalar,    ///< pandas timestamps and timedeltas: integers of a known unit
    kOffset,          ///< pandas date offsets: constructor arguments that are scalars
    kTimeZone,        ///< named time zones: names on the zone database's own list
};

struct AdmittedGlobal {
    const char* module;  ///< as the interpreter names it (`__module__`): a pickle's module
    const char* name;    ///< the global's name in that module
    unsigned loaders;    ///< Loader bits
    Rule rule;
    const char* review;  ///< why admitting it is safe
};

/// Every row of the table, in the order of admitted_globals.inc.
const std::vector<AdmittedGlobal>& admitted_globals();

/// The row of `module`.`name` (a pickle's spelling: `__builtin__`, `copy_reg` and numpy 1's
/// `numpy.core.*` names are read as today's), or nullptr.
const AdmittedGlobal* admitted_row(const std::string& module, const std::string& name);

/// The row of a live object found on the stack: a class or a function by its own module and
/// name, else nullptr.
const AdmittedGlobal* row_of(nb::handle obj);

/// The row whose rule restores the state of `inst`: that of its class, or of the nearest base
/// with a row (numpy's dtype classes, random generators made by their constructors), else nullptr.
const AdmittedGlobal* row_of_instance(nb::handle inst);

/// What find_class of a restricted unpickler for `loader` answers: the global `module`.`name`
/// when the table admits it for that loader (its module imported only then), else
/// pickle.UnpicklingError(refusal with "%s" replaced by "<module>.<name>") and nothing imported.
nb::object find_admitted(unsigned loader, nb::handle module, nb::handle name, const std::string& refusal);

/// `refusal` with its "%s" replaced by `what` (or `what` appended).
std::string refusal_text(std::string refusal, const std::string& what);

/// The name and one-line description of a rule (the README's words).
const char* rule_name(Rule rule);
const char* rule_text(Rule rule);
/// The name of a loader bit ("saved model", ...).
const char* loader_name(Loader loader);

}  // namespace velora
