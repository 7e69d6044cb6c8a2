// The imputer catalogue: seventeen preset imputers named by short words, each a
// base imputer of the package with its configuration fixed, and VeloraTSImputer,
// which builds, filters and names the default list of them.
//
// The presets come from one table (kPresets): a preset's constructor stores its
// parameters and hands them to its base's constructor as keyword arguments (the
// model presets present the base's time_column and missing_values as ts_icol_loc
// and missing_val_identifier).
#include "support/velora.h"
#include "support/keep.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

// The family settles two things in init_base: whether interpolator_type is passed to the base, and
// whether parameter names are translated on the way.
enum class Family { FillRule, Model };

/// Default value of a preset parameter; object defaults are built once per class.
enum class Default { MinusOne, Nan, False, True, Zero, Int, Float, Str, None, PreML, Iterative, Knn, Forest };

// kind decides which of the other fields default_of reads; number and text are ignored for the
// remaining kinds.
struct ParamRow {
    const char* name;
    Default kind;
    double number = 0;           // Int, Float
    const char* text = nullptr;  // Str
};

// One row describes one class. The order of params becomes the order of the constructor's
// arguments after self, so moving an entry changes what positional callers pass.
struct PresetRow {
    const char* name;
    // Looked up by name when the class is made, so the module must have imported it by then.
    const char* base;
    Family family;
    // Must be set for a FillRule row, because init_base turns it into a Python string; the Model
    // rows hold nullptr and it is not read for them.
    const char* rule;  // interpolator_type of the fill-rule presets
    std::vector<ParamRow> params;
    const char* doc;
};

// Shared rows keep the name and default of a common parameter equal in the presets that use them.
// The names of this row and the next are also spelled out in base_name, so a rename has to be made
// in both places.
const ParamRow kTsIcol{"ts_icol_loc", Default::MinusOne};
const ParamRow kMissing{"missing_val_identifier", Default::Nan};
const ParamRow kFillna{"enable_fillna", Default::True};
const ParamRow kBase{"base_imputer", Default::PreML};
// The value differs between presets, 3 for spline and 5 for the others that take it, so this is a
// function and not a constant. The trip through double is exact for such small integers.
ParamRow order(long k) {
    return {"order", Default::Int, double(k)};
}

// The two extra parameters exist only on `fill`, which is why get_default_imputer_list removes
// them before building `previous` and `next`. The spelling append_tranform is the keyword that
// callers use and that reaches the base unchanged, so it cannot be altered here alone.
std::vector<ParamRow> fill_rule(bool with_fill) {
    std::vector<ParamRow> p = {{"append_tranform", Default::False},
                               kTsIcol,
                               {"ts_ocol_loc", Default::MinusOne},
                               kMissing,
                               {"default_value", Default::Float, 0.0}};
    if (with_fill) {
        // The 0 only fills the number field so that the text lands in its own.
        p.push_back({"imputer_fill_type", Default::Str, 0, "value"});
        p.push_back({"imputer_fill_value", Default::Float, 0.0});
    }
    return p;
}

// Puts the nine parameters common to the decomposition presets first and the particular ones after
// them: kernel_pca has 9 + 2 = 11.
std::vector<ParamRow> decomposition(std::vector<ParamRow> extra) {
    std::vector<ParamRow> p = {kTsIcol,
                               kMissing,
                               kFillna,
                               order(5),
                               kBase,
                               {"scaler", Default::None},
                               {"max_iter", Default::Int, 10},
                               {"tol", Default::Float, 0.001},
                               {"n_components", Default::Int, 3}};
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
}

// The presets in the module's order.
const std::vector<PresetRow>& presets() {
    // Built on the first call and kept for the life of the process, so references to rows and
    // their text pointers stay valid. A row's index also identifies its preset in kClasses and in
    // the docs of define_preset.
    static const std::vector<PresetRow> rows = {
        {"previous", "PelMoraInterpolator", Family::FillRule, "prev", fill_rule(false),
         "Fills a gap with the latest earlier value of its column (default_value where there is none)."},
        {"fill", "PelMoraInterpolator", Family::FillRule, "fill", fill_rule(true),
         "Fills every gap with one constant (imputer_fill_value)."},
        {"next", "PelMoraInterpolator", Family::FillRule, "next", fill_rule(false),
         "Fills a gap with the earliest later value of its column (default_value where there is none)."},
        {"pca", "PCAImputer", Family::Model, nullptr,
         decomposition(
             {{"whiten", Default::False}, {"svd_solver", Default::Str, 0, "auto"}, {"random_state", Default::Int, 42}}),
         "Imputation by principal components of the lag matrix."},
        {"kernel_pca", "KernelPCAImputer", Family::Model, nullptr,
         decomposition({{"kernel", Default::Str, 0, "linear"}, {"random_state", Default::Int, 42}}),
         "Imputation by kernel principal components of the lag matrix."},
        {"truncated_svd", "TruncatedSVDImputer", Family::Model, nullptr,
         decomposition({{"algorithm", Default::Str, 0, "randomized"}}),
         "Imputation by a truncated singular value decomposition of the lag matrix."},
        {"incremental_pca", "IncrementalPCAImputer", Family::Model, nullptr,
         decomposition({{"whiten", Default::False}, {"batch_size", Default::None}}),
         "Imputation by incremental principal components of the lag matrix."},
        {"flatten_iterative",
         "FlattenIterativeImputer",
         Family::Model,
         nullptr,
         {kTsIcol, kMissing, kFillna, order(5), kBase, {"model_imputer", Default::Iterative}},
         "Imputation by an iterative imputer of the lag matrix."},
        {"flatten_knn",
         "FlattenKNNImputer",
         Family::Model,
         nullptr,
         {kTsIcol, kMissing, kFillna, order(5), kBase, {"model_imputer", Default::Knn}},
         "Imputation by a k-nearest-neighbour imputer of the lag matrix."},
        {"predictive",
         "PredictiveImputer",
         Family::Model,
         nullptr,
         {kTsIcol,
          kMissing,
          kFillna,
          order(5),
          {"max_iter", Default::Int, 10},
          {"tol", Default::Float, 0.001},
          kBase,
          {"base_model", Default::Forest}},
         "Imputation by a random forest per variable over the lag matrix."},
        {"polynomial",
         "PolynomialImputer",
         Family::Model,
         nullptr,
         {kTsIcol, kMissing, kFillna, order(5)},
         "Interpolation by a spline of degree `order`."},
        {"spline",
         "SplineImputer",
         Family::Model,
         nullptr,
         {kTsIcol, kMissing, kFillna, order(3)},
         "Interpolation by a spline of degree `order`."},
        {"cubic", "CubicImputer", Family::Model, nullptr, {kTsIcol, kMissing, kFillna}, "Cubic-spline interpolation."},
        {"quadratic",
         "QuadraticImputer",
         Family::Model,
         nullptr,
         {kTsIcol, kMissing, kFillna},
         "Quadratic-spline interpolation."},
        {"akima", "AkimaImputer", Family::Model, nullptr, {kTsIcol, kMissing, kFillna}, "Akima interpolation."},
        {"linear", "LinearImputer", Family::Model, nullptr, {kTsIcol, kMissing, kFillna}, "Linear interpolation."},
        {"barycentric",
         "BaryCentricImputer",
         Family::Model,
         nullptr,
         {kTsIcol, kMissing, kFillna},
         "Local barycentric polynomial interpolation."},
    };
    return rows;
}

// A handle owns no reference, so the classes have to be kept alive by other means; define_preset
// passes each through keep before storing it. Entries are written by index, so the vector must be
// sized first.
std::vector<nb::handle> kClasses;  // the preset classes, in table order

/// The name the base's constructor knows a preset parameter by.
const char* base_name(Family family, const char* name) {
    if (family == Family::Model) {
        if (std::string(name) == "ts_icol_loc") return "time_column";
        if (std::string(name) == "missing_val_identifier") return "missing_values";
    }
    return name;
}

/// The rest of preset p's constructor, its arguments stored: the base's constructor with them
/// as keyword arguments.
void init_base(std::size_t p, const InitArgs& args) {
    const PresetRow& row = presets()[p];
    nb::dict kwargs;
    // This entry is what separates `previous`, `fill` and `next`, which share one base. No preset
    // parameter has this name, so the loop below cannot overwrite it.
    if (row.family == Family::FillRule) kwargs["interpolator_type"] = nb::str(row.rule);
    for (std::size_t i = 0; i < args.size(); ++i) kwargs[base_name(row.family, args.name(i))] = args.value(i);
    // The lookup starts after the preset's own class rather than after the type of self. With the
    // type of self, a Python subclass of a preset would find the preset's constructor again and
    // recurse without end.
    super_(kClasses[p], args.self()).attr("__init__")(**kwargs);
}

/// Default objects of one preset class, built when the class is made.
nb::object default_of(const ParamRow& param) {
    switch (param.kind) {
        case Default::MinusOne:
            return nb::int_(-1);
        case Default::Nan:
            return global("np").attr("nan");
        case Default::False:
            return nb::bool_(false);
        case Default::True:
            return nb::bool_(true);
        case Default::Zero:
            return nb::float_(0.0);
        case Default::Int:
            // Converts back to an integer so that Python sees 5 and not 5.0.
            return nb::int_(static_cast<long>(param.number));
        case Default::Float:
            return nb::float_(param.number);
        case Default::Str:
            return nb::str(param.text);
        case Default::None:
            return nb::none();
        case Default::PreML:
            return global("PreMLImputer")();
        case Default::Iterative:
            return global("ExtendedIterativeImputer")("random_state"_a = 1);
        case Default::Knn:
            return global("KNNImputer")();
        case Default::Forest:
            // The fixed seed keeps the default forest repeatable, and n_jobs = -1 lets
            // scikit-learn use all processors for its ten trees.
            return global("RandomForestRegressor")("n_estimators"_a = 10, "n_jobs"_a = -1, "random_state"_a = 33);
    }
    // Each enumerator returns inside the switch, so this is reached only by a value outside the
    // enumeration. A new kind needs its own case, or its default becomes None.
    return nb::none();
}

// Turns table row p into a Python class: signature from params, docstring from doc and base,
// constructor from init_base.
void define_preset(Module& m, std::size_t p) {
    const PresetRow& row = presets()[p];
    Params params = {"self"};
    for (const ParamRow& param : row.params) params.push_back(arg(param.name) = default_of(param));
    // The class is given a bare pointer to the text, so the strings must outlive this call. The
    // vector gets its full size once and never grows, so no string moves when later presets are
    // defined.
    static std::vector<std::string> docs(presets().size());
    docs[p] = std::string(row.doc) + "\n\nPreset of " + row.base + "; see its documentation for the parameters.";
    // with_data ties p to the constructor, and the finished class goes to slot p, where init_base
    // finds it when an instance is created.
    kClasses[p] = keep(Class(m, row.name, {global(row.base)}, docs[p].c_str())
                           .def_init(std::move(params), with_data(init_base, p))
                           .finish());
}

// ---- VeloraTSImputer ------------------------------------------------------------------

/// cls(**kwargs) with a dictionary of its own.
nb::object build(const char* preset, nb::handle kwargs) {
    nb::dict own;
    own.update(kwargs);
    return global(preset)(**own);
}

// parameters shrinks in stages as the presets that accept fewer keywords come up. Given
// ts_icol_loc, default_value and imputer_fill_value, `fill` receives all three, `previous` and
// `next` the first two, and the model presets only ts_icol_loc.
nb::object get_default_imputer_list(nb::dict parameters) {
    // Has to be taken before the deletions below, since `fill` is the one preset that needs the
    // keys removed there.
    nb::object fill_parameters = global("copy").attr("deepcopy")(parameters);
    // Deleting an absent key would raise KeyError, hence the test before each deletion; callers
    // may leave out any keyword.
    for (const char* key : {"imputer_fill_type", "imputer_fill_value"})
        if (parameters.contains(key)) nb::del(parameters[key]);
    nb::list imputers;
    imputers.append(build("previous", parameters));
    imputers.append(build("fill", fill_parameters));
    imputers.append(build("next", parameters));
    // The model presets have no such parameters, so these keys must be gone before the loop below
    // but still present for the three fill-rule presets above.
    for (const char* key : {"ts_ocol_loc", "default_value"})
        if (parameters.contains(key)) nb::del(parameters[key]);
    // This order fixes the positions in the returned list and is not that of the table:
    // `quadratic` comes last here. A preset added to the table joins the default list only if it
    // is named here too.
    for (const char* preset :
         {"pca", "kernel_pca", "truncated_svd", "incremental_pca", "flatten_iterative", "flatten_knn", "predictive",
          "polynomial", "spline", "cubic", "akima", "linear", "barycentric", "quadratic"})
        imputers.append(build(preset, parameters));
    return imputers;
}

// Keeps the order of available_imputers, whatever the order of the names: asking the default list
// for "pca" and "fill" gives `fill` first. The imputers are passed on without being copied, and a
// name that matches nothing is ignored.
nb::object filtered_imputer_list(nb::object available_imputers, nb::object valid_imputers) {
    nb::list kept;
    for (nb::handle imputer : available_imputers)
        if (contains(valid_imputers, imputer.attr("__class__").attr("__name__"))) kept.append(imputer);
    return kept;
}

// Goes by the exact class name, so a class without an entry, including a renamed subclass of a
// preset, raises KeyError.
nb::object get_display_name(nb::object imputer) {
    return global("IMPUTER_DISPLAY_NAMES")[imputer.attr("__class__").attr("__name__")];
}

// Needs no table entry and so works for an instance of any class: `pca` gives "pca_imputer".
nb::object get_imputer_name(nb::object imputer) {
    return nb::str(imputer.attr("__class__").attr("__name__")) + nb::str("_imputer");
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("typing", {"List"});
    m.import("copy");
    // The alias matters, because default_of asks for the name np.
    m.import("numpy", "np");
    m.import_from("sklearn.ensemble", {"RandomForestRegressor"});
    m.import_from("sklearn.impute", {"KNNImputer"});
    m.import_from("velora_ts_libs.qarn.imputers.predictive_imputer", {"PredictiveImputer"});
    m.import_from("velora_ts_libs.qarn.imputers.interpolators", {"PreMLImputer"});
    m.import_from("velora_ts_libs.pelmora.pelmora_interpolator", {"PelMoraInterpolator"});
    // The base names in the preset table are resolved when define_preset runs, so each must be
    // imported before the loop at the end.
    m.import_from("velora_ts_libs.qarn.imputers.decomposition_imputers",
                  {"PCAImputer", "KernelPCAImputer", "TruncatedSVDImputer", "NMFImputer", "IncrementalPCAImputer"});
    m.import_from("velora_ts_libs.qarn.imputers.flatten_imputers", {"FlattenIterativeImputer", "FlattenKNNImputer"});
    m.import_from("velora_ts_libs.qarn.imputers.interpolators",
                  {"PolynomialImputer", "SplineImputer", "CubicImputer", "QuadraticImputer", "AkimaImputer",
                   "LinearImputer", "BaryCentricImputer", "PreMLImputer"});
    m.import_from("velora_ts_libs.qarn.imputers.extended_iterative_imputer", {"ExtendedIterativeImputer"});

    nb::dict display;
    // The keys must equal the preset class names, since get_display_name looks up by class name. A
    // new preset needs an entry here as well as a table row.
    for (auto [key, value] :
         std::initializer_list<std::pair<const char*, const char*>>{{"previous", "Previous"},
                                                                    {"fill", "Fill"},
                                                                    {"next", "Next"},
                                                                    {"flatten_iterative", "FlattenIterative"},
                                                                    {"cubic", "Cubic"},
                                                                    {"linear", "Linear"},
                                                                    {"kernel_pca", "KernelPCA"},
                                                                    {"pca", "PCA"},
                                                                    {"truncated_svd", "TruncatedSVD"},
                                                                    {"incremental_pca", "IncrementalPCA"},
                                                                    {"flatten_knn", "FlattenKNN"},
                                                                    {"akima", "Akima"},
                                                                    {"barycentric", "Barycentric"},
                                                                    {"polynomial", "Polynomial"},
                                                                    {"predictive", "Predictive"},
                                                                    {"quadratic", "Quadratic"},
                                                                    {"spline", "Spline"}})
        display[key] = nb::str(value);
    m.set("IMPUTER_DISPLAY_NAMES", display);

    nb::object List = global("List");
    // Holds only static methods and no state. It can be defined before the presets because build
    // looks them up by name when called, not now.
    Class(m, "VeloraTSImputer", {}, "Builds, filters and names the default list of preset imputers.")
        .def_staticmethod("get_default_imputer_list", get_default_imputer_list, {varkw("parameters")},
                          "Return a new list of the seventeen presets, built from the keyword arguments:\n"
                          "ts_icol_loc, missing_val_identifier and append_tranform reach every preset,\n"
                          "ts_ocol_loc and default_value the fill-rule presets, imputer_fill_type and\n"
                          "imputer_fill_value only `fill` (which gets deep copies of all keywords).")
        .def_staticmethod("filtered_imputer_list", filtered_imputer_list,
                          {arg("available_imputers").annotate(List),
                           arg("valid_imputers").annotate(List[nb::handle((PyObject*)&PyUnicode_Type)])},
                          "Filter the imputer list to pick only a subset\n\n"
                          "Args:\n"
                          "    available_imputers (List): initialised imputers, for example the result of\n"
                          "        get_default_imputer_list\n"
                          "    valid_imputers (List[str]): strings naming the imputers to include\n\n"
                          "Returns:\n"
                          "    List: the selected initialised imputers")
        .returns("filtered_imputer_list", List)
        .def_staticmethod("get_display_name", get_display_name, {"imputer"}, "Display name of a preset imputer.")
        .def_staticmethod("get_imputer_name", get_imputer_name, {"imputer"},
                          "Identifier of an imputer: its class name followed by \"_imputer\".")
        .finish();

    // Must come before the loop, because define_preset assigns to kClasses[p] and does not append.
    kClasses.resize(presets().size());
    for (std::size_t p = 0; p < presets().size(); ++p) define_preset(m, p);
}
