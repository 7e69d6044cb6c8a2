// One predefined hyper-parameter grid. The same source builds every grid module
// of this package; each takes the rows of grid_table.inc that carry its own name.
#include "support/velora.h"

#include <cstring>
#include <string>

using namespace velora;

namespace {

struct Row {
    const char* grid;
    const char* parameter;
    const char* values;  // a Python literal: the list of candidate values
};

const Row kRows[] = {
#include "grid_table.inc"
};

}  // namespace

VELORA_MODULE(m) {
    const std::string full = m.name();
    const std::string grid = full.substr(full.rfind('.') + 1);
    nb::object literal_eval = nb::module_::import_("ast").attr("literal_eval");
    nb::dict table;
    for (const Row& r : kRows)
        if (grid == r.grid) table[r.parameter] = literal_eval(r.values);
    if (nb::len(table) == 0) raise(PyExc_ImportError, "no grid rows for " + full);
    m.set("__doc__", nb::str(("Hyper-parameter grid " + grid +
                              ": PARAM_GRID maps \"<step name>__<parameter>\" "
                              "to the list of candidate values.")
                                 .c_str()));
    m.set("PARAM_GRID", table);
}
