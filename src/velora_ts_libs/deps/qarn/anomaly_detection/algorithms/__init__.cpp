// The anomaly detectors of qarn under one package. Each class lives in a module of its
// own and is imported from there the first time it is asked for.
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

struct Export {
    const char *name;
    const char *module;  // relative to this package
};

const Export kExports[] = {
    {"AnomalyGraphLasso", "anomaly_graph_lasso"},
    {"GraphQUIC", "ggm_quic"},
    {"GraphPgscps", "ggm_pgscps"},
    {"NearestNeighborAnomalyModel", "nearest_neighbor"},
    {"LOFNearestNeighborAnomalyModel", "lof_nearest_neighbor"},
    {"AnomalyEnsembler", "anomaly_ensembler"},
    {"HotellingT2", "hotteling_t2"},
    {"AnomalyPCA", "anomaly_pca"},
    {"ExtendedLocalOutlierFactor", "extended_lof"},
    {"MinCovDet", "extended_mincovdet"},
    {"GMMOutlier", "gmm_outlier"},
    {"BayesianGMMOutlier", "bayesian_gmm_outlier"},
    {"ExtendedIsolationForest", "extended_isolation_forest"},
    {"NSA", "negative_sample_anomaly"},
    {"RandomPartitionForest", "random_partition_forest"},
    {"Mssa", "mSSA"},
};

nb::object module_getattr(nb::object name) {
    for (const Export &e : kExports)
        if (eq(name, nb::str(e.name))) {
            std::string module = std::string(module_name()) + "." + e.module;
            nb::object value = import_name(module.c_str(), e.name);
            nb::setattr(this_module(), e.name, value);  // later look-ups find it directly
            return value;
        }
    raise(PyExc_AttributeError, "module '" + std::string(module_name()) + "' has no attribute '" +
                                    nb::cast<std::string>(nb::str(name)) + "'");
}

nb::object module_dir() {
    nb::list names = nb::list(global("globals")().attr("keys")());
    for (const Export &e : kExports)
        if (!contains(names, nb::str(e.name)))
            names.append(nb::str(e.name));
    names.sort();
    return names;
}

}  // namespace

VELORA_MODULE(m) {
    nb::list all;
    for (const Export &e : kExports)
        all.append(nb::str(e.name));
    m.set("__all__", all);
    m.def("__getattr__", module_getattr, {"name"}, "Import a detector class when it is first asked for.");
    m.def("__dir__", module_dir, {}, "Names of the package, the detector classes included.");
}
