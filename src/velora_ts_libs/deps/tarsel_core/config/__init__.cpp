// Configuration helpers of the core library: version arithmetic.
#include "support/velora.h"

using namespace velora;

/// The numeric parts of a dotted version ("0.10.2" -> 0, 10, 2).
static std::vector<long long> version_parts(nb::handle version) {
    std::vector<long long> parts;
    nb::object pieces = nb::str(version).attr("split")(".");
    for (nb::handle piece : pieces) parts.push_back(nb::cast<long long>(nb::int_(piece)));
    return parts;
}

/// 1 when `a` is the newer version, 0 when both are equal, -1 when `b` is newer. Parts are
/// compared as numbers ("0.10" is newer than "0.9"); missing trailing parts count as 0.
static int compare_versions(nb::object a, nb::object b) {
    std::vector<long long> pa = version_parts(a), pb = version_parts(b);
    std::size_t n = std::max(pa.size(), pb.size());
    pa.resize(n, 0);
    pb.resize(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
    }
    return 0;
}

VELORA_MODULE(m) {
    m.def("compare_versions", compare_versions, {"a", "b"},
          "Compare two dotted versions numerically: 1 when `a` is newer, 0 when equal, -1 when older.");
}
