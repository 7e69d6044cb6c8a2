// The holder of the hyper-parameter grid of the pipeline-path search: empty or a
// deep copy of one of the named grids of the hyper_params package, edited by key.
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

/// Grid types and the module of hyper_params that holds each grid, in the order tested.
struct GridType {
    // The word a caller passes to the constructor; grid_init compares it for equality, so case and
    // spelling must match exactly.
    const char* gridtype;
    // Last part of the module name under hyper_params. It can differ from the grid type:
    // imbalanced_classification_fine_grid is held by imbalanced_fine_grid.
    const char* module;
};
// A new row needs a hyper_params module of the given name that defines PARAM_GRID, since grid_init
// imports it by this text.
const GridType kGridTypes[] = {
    {"classification_fine_grid", "classification_fine_grid"},
    {"regression_fine_grid", "regression_fine_grid"},
    {"anomaly_detection_fine_grid", "anomaly_detection_fine_grid"},
    {"survival_analysis_fine_grid", "survival_analysis_fine_grid"},
    {"imbalanced_classification_fine_grid", "imbalanced_fine_grid"},
    {"imputation_iid_grid", "imputation_iid_grid"},
    {"imputation_time_series_grid", "imputation_time_series_grid"},
    {"time_series_prediction_fine_grid", "time_series_prediction_fine_grid"},
};

/// The package this module lives in (the grids are found relative to it).
std::string own_package() {
    // Cuts at the last dot, so "a.b.qarn_param_grid" gives "a.b".
    std::string name = module_name();
    return name.substr(0, name.rfind('.'));
}

}  // namespace

static void grid_init(nb::object self, nb::object gridtype) {
    // Set before the type is examined, so the attribute exists whichever way the constructor
    // leaves, including an unknown type or a failing import.
    nb::setattr(self, "default_param_grid", nb::dict());
    if (eq(gridtype, nb::str("empty"))) {
        nb::setattr(self, "default_param_grid", nb::dict());
        return;
    }
    for (const GridType& g : kGridTypes) {
        if (!eq(gridtype, nb::str(g.gridtype))) continue;
        // Imported only when asked for; each holder owns a deep copy of the table.
        std::string module = own_package() + ".hyper_params." + g.module;
        nb::object grid = import_name(module.c_str(), "PARAM_GRID");
        // The imported table is shared by the whole process. Without the deep copy, set_param or
        // an in-place edit of a value list would change the grid that later holders start from.
        nb::setattr(self, "default_param_grid", global("copy").attr("deepcopy")(grid));
        return;
    }
    // An unknown type is logged and not raised: construction completes and the holder keeps the
    // empty dict.
    global("LOGGER").attr("error")(
        "Wrong gridtype provided. Available types are \"classification_fine_grid\",\"regression_fine_grid\", "
        "\"anomaly_detection_fine_grid\" and \"empty\".");
}

// A hit returns the stored object itself, so editing it edits the grid. The dict returned for a
// missing key is not attached to the grid, so entries put in it are lost.
static nb::object grid_get_param(nb::object self, nb::object key) {
    nb::object grid = self.attr("default_param_grid");
    if (contains(grid, key)) return grid[key];
    return nb::dict();
}

static nb::object grid_get_param_grid(nb::object self) {
    return self.attr("default_param_grid");
}

static void grid_set_param(nb::object self, nb::object key, nb::object value) {
    nb::object grid = self.attr("default_param_grid");
    grid[key] = value;
}

// The caller's dict is not held, so keys added to it later do not appear here, but its value lists
// are shared. The old grid is dropped first and is not restored if update raises.
static void grid_set_param_grid(nb::object self, nb::object key_value_dict) {
    nb::setattr(self, "default_param_grid", nb::dict());
    self.attr("default_param_grid").attr("update")(key_value_dict);
}

static nb::object grid_str(nb::object self) {
    nb::object name = self.attr("__class__").attr("__name__");
    nb::object grid = self.attr("default_param_grid");
    nb::object text = name + nb::str("(Parameters=");
    text = text + nb::str(grid);
    return text + nb::str(")");
}

// Goes through the attribute, so a subclass that overrides __str__ changes both texts.
static nb::object grid_repr(nb::object self) {
    return self.attr("__str__")();
}

VELORA_MODULE(m) {
    m.import("copy");
    m.import("logging");
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));
    Class(m, "QARNParamGrid", {},
          "Provides the functionality to operate on and generate a parameter grid.\n\n"
          "Parameters\n----------\n"
          "gridtype : str, default=\"empty\", \"empty\" or the name of a predefined grid:\n"
          "    classification_fine_grid, regression_fine_grid, anomaly_detection_fine_grid,\n"
          "    survival_analysis_fine_grid, imbalanced_classification_fine_grid,\n"
          "    imputation_iid_grid, imputation_time_series_grid, time_series_prediction_fine_grid.")
        .def("__init__", grid_init, {"self", arg("gridtype") = "empty"})
        .def("get_param", grid_get_param, {"self", "key"},
             "Return the list of parameters for key, or a new empty dict when the grid lacks key.")
        .def("get_param_grid", grid_get_param_grid, {"self"}, "Return the parameter grid (not a copy).")
        .def("set_param", grid_set_param, {"self", "key", "value"}, "Set value (the list of parameters) for key.")
        .def("set_param_grid", grid_set_param_grid, {"self", "key_value_dict"},
             "Replace the grid by a new dict holding the entries of key_value_dict.")
        .def("__str__", grid_str, {"self"})
        .def("__repr__", grid_repr, {"self"})
        .finish();
}
