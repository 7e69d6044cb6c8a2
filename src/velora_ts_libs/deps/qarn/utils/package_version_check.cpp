// Checks of the versions of optional engines before a back end uses them.
#include "support/velora.h"

using namespace velora;

static nb::object check_pyspark_version(nb::object min_version) {
    nb::object pyspark = import_name("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task", "import_engine")(
        "pyspark", "spark", "The Spark back ends");
    nb::object installed = pyspark.attr("__version__");
    nb::object parse = import_name("packaging.version", "parse");
    if (lt(parse(installed), parse(min_version)))
        raise(PyExc_ImportError, "pyspark " + nb::cast<std::string>(nb::str(installed)) +
                                     " is too old for the Spark back ends, which need " +
                                     nb::cast<std::string>(nb::str(min_version)) +
                                     " or later: pip install 'velora_ts_libs[spark]'");
    // Spark starts its Python workers with PYSPARK_PYTHON, "python3" when unset, which
    // may lack this package: they run this interpreter unless told otherwise.
    nb::object environ = import_name("os", "environ");
    if (!contains(environ, nb::str("PYSPARK_PYTHON"))) environ["PYSPARK_PYTHON"] = import_name("sys", "executable");
    return installed;
}

VELORA_MODULE(m) {
    m.def("check_pyspark_version", check_pyspark_version, {arg("min_version") = "3.5.0"},
          "The installed pyspark version; ImportError when pyspark is missing or older than\n"
          "min_version. Sets PYSPARK_PYTHON to this interpreter when it is unset, so Spark's\n"
          "Python workers run the interpreter (and the packages) of the driver.");
}
