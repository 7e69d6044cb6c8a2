// Checks of the versions of optional engines before a back end uses them.
#include "support/velora.h"

using namespace velora;

static nb::object check_pyspark_version(nb::object min_version) {
    nb::object pyspark = nb::module_::import_("pyspark");
    nb::object installed = pyspark.attr("__version__");
    nb::object parse = import_name("packaging.version", "parse");
    if (lt(parse(installed), parse(min_version)))
        raise(PyExc_ImportError, "pyspark " + nb::cast<std::string>(nb::str(installed)) +
                                     " is too old for the Spark back ends, which need " +
                                     nb::cast<std::string>(nb::str(min_version)) + " or later");
    return installed;
}

VELORA_MODULE(m) {
    m.def("check_pyspark_version", check_pyspark_version, {arg("min_version") = "3.0.0"},
          "The installed pyspark version; ImportError when pyspark is missing or older than min_version.");
}
