// One predefined hyper-parameter grid. The same source builds every grid module
// of this package; each takes the row of grid_table.inc that carries its own name.
#include "support/velora.h"

#include <string>
#include <vector>

using namespace velora;

namespace {

struct Parameter {
    const char* name;    // "<step name>__<estimator parameter>"
    const char* values;  // a Python literal: the list of candidate values
};

struct Grid {
    const char* module;  // last name of the module
    std::vector<Parameter> parameters;
};

#define MODULE_ROW(name) name
const Grid kGrids[] = {
#include "grid_table.inc"
};

}  // namespace

VELORA_MODULE(m) {
    const std::string full = m.name();
    const std::string grid = full.substr(full.rfind('.') + 1);
    nb::object literal_eval = nb::module_::import_("ast").attr("literal_eval");
    nb::dict table;
    for (const Grid& g : kGrids)
        if (grid == g.module)
            for (const Parameter& p : g.parameters) table[p.name] = literal_eval(p.values);
    if (nb::len(table) == 0) raise(PyExc_ImportError, "no grid rows for " + full);
    m.set("__doc__", nb::str(("Hyper-parameter grid " + grid +
                              ": PARAM_GRID maps \"<step name>__<parameter>\" "
                              "to the list of candidate values.")
                                 .c_str()));
    m.set("PARAM_GRID", table);
}
