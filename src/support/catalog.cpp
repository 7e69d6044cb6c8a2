// Helpers of the model catalog and its repositories (see catalog.h).
#include "support/catalog.h"

#include "support/transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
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

// ---- model archives ------------------------------------------------------------------

[[noreturn]] static void refuse_archive(const std::string& why) {
    raise(PyExc_ValueError, "Refusing to load the model archive: " + why);
}

nb::object BoundedArchive::admit(nb::handle name, const char* limit) {
    std::string entry_name = nb::cast<std::string>(nb::str(name));
    nb::object info;
    try {
        info = archive.attr("getinfo")(name);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyError)) throw;
        raise(PyExc_ValueError, "Not a saved model: no entry '" + entry_name + "'");
    }
    if (read.contains(name)) raise(PyExc_ValueError, "Not a saved model: entry '" + entry_name + "' is named twice");
    read.add(name);
    std::string entry = "entry '" + entry_name + "'";
    // zipfile inflates a stored or deflated entry in bounded pieces up to its declared size; bzip2
    // and lzma pieces expand without a bound, and no model archive is written with them.
    int method = nb::cast<int>(info.attr("compress_type"));
    if (method != 0 && method != 8)
        refuse_archive(entry + " is compressed with method " + std::to_string(method) + " (only stored or deflated)");
    double file_size = nb::cast<double>(nb::float_(info.attr("file_size")));
    double compressed = std::max(1.0, nb::cast<double>(nb::float_(info.attr("compress_size"))));
    if (file_size > setting(limit))
        refuse_archive(entry + " holds " + std::to_string((long long)file_size) + " bytes, more than " + limit + " (" +
                       std::to_string((long long)setting(limit)) + ")");
    size += file_size;
    packed += compressed;
    double ratio = setting("max_entry_ratio");
    const double floor = 1 << 20;  // small entries may compress well
    if ((file_size > floor && file_size > ratio * compressed) || (size > floor && size > ratio * packed))
        refuse_archive(entry + " expands more than max_entry_ratio (" + std::to_string((long long)ratio) + "-fold)");
    return info;
}

/// The count of entries the end record of the zip file at `path` declares (zip64 included);
/// -1 when there is no end record (zipfile then says why it is no zip file).
static long long declared_entries(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return -1;
    long long file_size = (long long)in.tellg();
    long long tail_size = std::min<long long>(file_size, 65535 + 22);  // the end record and its comment
    std::string tail((std::size_t)tail_size, '\0');
    in.seekg(file_size - tail_size);
    in.read(&tail[0], tail_size);
    auto at = [&](long long i) { return reinterpret_cast<const unsigned char*>(tail.data()) + i; };
    for (long long i = tail_size - 22; i >= 0; --i) {
        if (tail.compare((std::size_t)i, 4, "PK\x05\x06") != 0) continue;
        long long entries = (long long)little_endian(at(i + 10), 2);
        // zip64: the locator before the end record gives the place of the zip64 end record.
        if (entries == 0xFFFF && i >= 20 && tail.compare((std::size_t)(i - 20), 4, "PK\x06\x07") == 0) {
            std::uint64_t where = little_endian(at(i - 20 + 8), 8);
            unsigned char record[56];
            in.seekg((std::streamoff)std::min<std::uint64_t>(where, (std::uint64_t)file_size));
            if (in.read(reinterpret_cast<char*>(record), 56) && std::string((char*)record, 4) == "PK\x06\x06")
                entries = (long long)std::min<std::uint64_t>(little_endian(record + 32, 8), (std::uint64_t)1 << 62);
        }
        return entries;
    }
    return -1;
}

nb::object open_model_archive(nb::handle path) {
    nb::bytes encoded(nb::module_::import_("os").attr("fsencode")(path));
    long long entries = declared_entries(std::string(encoded.c_str(), encoded.size()));
    double most = setting("max_archive_entries");
    if (entries > most)
        refuse_archive("it declares " + std::to_string(entries) + " entries, more than max_archive_entries (" +
                       std::to_string((long long)most) + ")");
    return nb::module_::import_("zipfile").attr("ZipFile")(path);
}

/// Whether a load may read the entry `name` (the names module_base writes and reads).
static bool loadable_entry(const std::string& name) {
    if (name == "config.json") return true;
    if (name.rfind("artifacts/", 0) == 0) return name.back() != '/';
    for (auto [stem, suffix] : {std::pair<std::string, std::string>{"array_", ".npy"}, {"object_", ".pkl"}}) {
        std::size_t n = name.size(), h = stem.size(), x = suffix.size();
        bool ok = n > h + x && name.compare(0, h, stem) == 0 && name.compare(n - x, x, suffix) == 0;
        for (std::size_t i = h; ok && i < n - x; ++i) ok = std::isdigit((unsigned char)name[i]) != 0;
        if (ok) return true;
    }
    return false;
}

void check_model_archive(nb::handle path) {
    nb::object archive = open_model_archive(path);
    closing(archive, [&] {
        BoundedArchive bounded{archive};
        bounded.admit(nb::str("config.json"), "max_config_bytes");
        nb::list names;
        names.append(nb::str("config.json"));
        for (nb::handle name : archive.attr("namelist")()) {
            std::string s = nb::cast<std::string>(nb::str(name));
            if (s == "config.json" || !loadable_entry(s) || bounded.read.contains(name)) continue;
            bounded.admit(name, "max_entry_bytes");
            names.append(name);
        }
        // Each admitted entry read through in pieces: zipfile checks its CRC at its end.
        for (nb::handle name : names) {
            nb::object f = archive.attr("open")(name);
            closing(f, [&] {
                while (nb::len(f.attr("read")(1 << 20)) > 0) {
                }
            });
        }
    });
}

}  // namespace velora
