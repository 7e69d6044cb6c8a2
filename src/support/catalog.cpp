// Helpers of the model catalog and its repositories (see catalog.h).
#include "support/catalog.h"

#include <set>

namespace velora {

nb::object order_version_history(nb::handle records) {
    nb::list items = nb::list(records);
    std::size_t n = nb::len(items);
    nb::list out;
    if (n <= 1) {
        for (nb::handle r : items) out.append(r);
        return out;
    }
    std::vector<nb::object> parents(n);
    nb::dict positions;  // uuid -> list of positions holding it
    nb::set named;       // parent uuids not yet released
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle r = items[i];
        nb::object uuid = r.attr("uuid");
        parents[i] = r.attr("parent_uuid");
        named.add(parents[i]);
        nb::object at = positions.attr("setdefault")(uuid, nb::list());
        nb::borrow<nb::list>(at).append(nb::int_(i));
    }
    std::vector<bool> alive(n, true);
    std::set<std::size_t> candidates;  // alive records that no alive record names as parent
    for (auto [uuid, at] : positions)
        if (!named.contains(uuid))
            for (nb::handle i : at) candidates.insert(nb::cast<std::size_t>(i));
    nb::list newest_first;
    for (std::size_t left = n; left > 0; --left) {
        if (candidates.size() != 1) return nb::none();
        std::size_t i = *candidates.begin();
        candidates.erase(candidates.begin());
        alive[i] = false;
        newest_first.append(items[i]);
        nb::handle parent = parents[i];
        if (named.contains(parent)) {
            named.discard(parent);
            nb::object at = positions.attr("get")(parent);
            if (!at.is_none())
                for (nb::handle j : at)
                    if (alive[nb::cast<std::size_t>(j)]) candidates.insert(nb::cast<std::size_t>(j));
        }
    }
    for (std::size_t k = n; k > 0; --k) out.append(newest_first[k - 1]);
    return out;
}

nb::object version_history_or(nb::handle name, nb::handle records, nb::handle fallback) {
    nb::object history = order_version_history(records);
    if (!history.is_none()) return history;
    // Two writers committed from one parent: the name keeps all its versions, newest last by
    // commit time, and nothing else is held up by it.
    warn(nb::cast<std::string>(
             nb::str("The version history of model '{}' is forked (versions that do not form one "
                     "chain); its versions are taken in commit order, the last committed as the newest")
                 .attr("format")(name)),
         PyExc_UserWarning, 2);
    return nb::list(fallback);
}

nb::object archive_path_in(nb::handle root, nb::handle repo_path) {
    if (!PyUnicode_Check(repo_path.ptr())) raise(PyExc_TypeError, "A model archive path must be a str");
    nb::module_ os = nb::module_::import_("os");
    std::string rel = nb::cast<std::string>(nb::str(repo_path));
    std::string sep = nb::cast<std::string>(os.attr("sep"));
    bool ok = !rel.empty() && !nb::cast<bool>(os.attr("path").attr("isabs")(repo_path)) &&
              rel.find('\0') == std::string::npos;
    std::size_t start = 0;
    while (ok && start <= rel.size()) {
        std::size_t end = rel.find_first_of("/" + sep, start);
        if (end == std::string::npos) end = rel.size();
        std::string segment = rel.substr(start, end - start);
        ok = !segment.empty() && segment != "." && segment != "..";
        start = end + 1;
    }
    if (!ok) raise(PyExc_ValueError, "Model archive path '" + rel + "' leaves the repository");
    return os.attr("path").attr("join")(root, repo_path);
}

void ensure_dir(nb::handle path) {
    nb::module_ os = nb::module_::import_("os");
    if (!nb::cast<bool>(os.attr("path").attr("isdir")(path))) os.attr("makedirs")(path, nb::arg("exist_ok") = true);
}

}  // namespace velora
