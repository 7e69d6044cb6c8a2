// Helpers of the model catalog and its repositories (see catalog.h).
#include "support/catalog.h"

#include "support/transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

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

nb::object BoundedArchive::open(nb::handle name, const char* limit) {
    nb::object info = admit(name, limit);
    nb::object fp = nb::getattr(archive, "fp", nb::none());
    nb::object bytes_io = imported_module("io").attr("BytesIO");
    if (nb::cast<int>(info.attr("compress_type")) != 0 || !fp.type().is(bytes_io))
        return archive.attr("open")(info);
    nb::object whole = fp.attr("getvalue")();
    if (!PyBytes_Check(whole.ptr())) return archive.attr("open")(info);
    const unsigned char* all = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(whole.ptr()));
    std::uint64_t length = (std::uint64_t)PyBytes_GET_SIZE(whole.ptr());
    std::uint64_t header = nb::cast<std::uint64_t>(info.attr("header_offset"));
    std::uint64_t size = nb::cast<std::uint64_t>(info.attr("compress_size"));
    if (size != nb::cast<std::uint64_t>(info.attr("file_size"))) return archive.attr("open")(info);
    if (header > length || length - header < 30 || std::string((const char*)all + header, 4) != "PK\x03\x04")
        return archive.attr("open")(info);  // zipfile says what is wrong
    std::uint64_t data = header + 30 + little_endian(all + header + 26, 2) + little_endian(all + header + 28, 2);
    if (data > length || size > length - data) return archive.attr("open")(info);
    nb::bytes content(reinterpret_cast<const char*>(all + data), (std::size_t)size);
    nb::object crc = imported_module("zlib").attr("crc32")(content);
    if (!crc.equal(info.attr("CRC")))
        raise(imported_module("zipfile").attr("BadZipFile"),
              nb::str("Bad CRC-32 for file {!r}").attr("format")(info.attr("filename")));
    return bytes_io(content);
}

// ---- the zip directory ---------------------------------------------------------------
//
// The central directory of a zip file and the local header before each entry's data say the same
// things twice (name, flags, method, time, checksum, sizes); zipfile reads the directory and only
// the name of a local header, and no checksum covers either. A model archive is taken only when the
// two agree field by field and the records fit together exactly, as zipfile writes them: the end
// record at the very end, the directory right before it, each entry's data inside the file and
// apart from the others.

namespace {

[[noreturn]] void damaged(const std::string& why) {
    // Entry names are bytes of the file: shown as text, whatever they hold.
    std::string text = "The model archive is damaged: " + why;
    raise(nb::module_::import_("zipfile").attr("BadZipFile"),
          nb::bytes(text.data(), text.size()).attr("decode")("utf-8", "backslashreplace"));
}

/// Reads of a file at given places; a read past its end is damage.
class ZipBytes {
  public:
    explicit ZipBytes(nb::handle path) {
        nb::bytes encoded(nb::module_::import_("os").attr("fsencode")(path));
        // O_NONBLOCK: a FIFO in the archive's place is refused below instead of waited on.
        fd_ = ::open(encoded.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0) raise_os_error(errno, path);
        struct stat st;
        if (::fstat(fd_, &st) != 0) {
            int err = errno;
            ::close(fd_);
            raise_os_error(err, path);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd_);
            damaged("it is not a regular file");
        }
        size_ = (std::uint64_t)st.st_size;
        // A small archive (a model's usually is) is read whole at once: its records are then
        // looked at in memory rather than by a read each.
        if (size_ <= kWhole) {
            std::string whole((std::size_t)size_, '\0');
            std::size_t got = 0;
            while (got < whole.size()) {
                ssize_t r = ::pread(fd_, &whole[got], whole.size() - got, (off_t)got);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) break;
                got += (std::size_t)r;
            }
            if (got == whole.size()) {
                whole_ = std::move(whole);
                read_whole_ = true;
            }
        }
    }
    ~ZipBytes() { ::close(fd_); }
    /// Moves the file's bytes into `out` when it was read whole (else leaves `out` alone).
    void take_whole(std::string& out) {
        if (read_whole_) out = std::move(whole_), read_whole_ = false;
    }
    ZipBytes(const ZipBytes&) = delete;
    ZipBytes& operator=(const ZipBytes&) = delete;
    std::uint64_t size() const { return size_; }
    /// `n` bytes at `at`, or damage naming `what`.
    std::string at(std::uint64_t at, std::uint64_t n, const std::string& what) {
        if (at > size_ || n > size_ - at) damaged(what + " lies past the end of the file");
        if (read_whole_) return whole_.substr((std::size_t)at, (std::size_t)n);
        std::string out((std::size_t)n, '\0');
        for (std::size_t got = 0; got < n;) {
            ssize_t r = ::pread(fd_, &out[got], (std::size_t)n - got, (off_t)(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) damaged(what + " cannot be read");
            got += (std::size_t)r;
        }
        return out;
    }

  private:
    static constexpr std::uint64_t kWhole = 1 << 20;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string whole_;
    bool read_whole_ = false;
};

std::uint64_t le(const std::string& s, std::size_t at, int bytes) {
    return little_endian(reinterpret_cast<const unsigned char*>(s.data()) + at, bytes);
}

/// What a directory entry or a local header says of one entry.
struct ZipEntry {
    std::string name;
    std::uint64_t version = 0;  // the zip version needed to extract it
    std::uint64_t flags = 0, method = 0, time = 0, date = 0, crc = 0, packed = 0, size = 0, offset = 0;
    bool zip64 = false;  // its sizes are kept in a zip64 extra field
};

/// The fields a directory entry and a local header share, in the same order from `at` on (6 in a
/// directory entry, 4 in a local header): version needed, flags, method, time, date, crc, sizes.
ZipEntry shared_fields(const std::string& h, std::size_t at) {
    ZipEntry e;
    e.version = le(h, at, 2);
    e.flags = le(h, at + 2, 2);
    e.method = le(h, at + 4, 2);
    e.time = le(h, at + 6, 2);
    e.date = le(h, at + 8, 2);
    e.crc = le(h, at + 10, 4);
    e.packed = le(h, at + 14, 4);
    e.size = le(h, at + 18, 4);
    return e;
}

/// The values of a zip64 extra field (id 1) in `extra`, in the order the format keeps them, for
/// those of `fields` that hold the 0xFFFFFFFF placeholder; damage when one is missing.
void zip64_fields(const std::string& extra, std::initializer_list<std::uint64_t*> fields, const std::string& where) {
    bool wanted = false;
    for (std::uint64_t* f : fields) wanted = wanted || *f == 0xFFFFFFFFu;
    if (!wanted) return;
    for (std::size_t i = 0; i + 4 <= extra.size();) {
        std::size_t id = (std::size_t)le(extra, i, 2), length = (std::size_t)le(extra, i + 2, 2);
        if (i + 4 + length > extra.size()) break;
        if (id == 1) {
            std::size_t at = i + 4;
            for (std::uint64_t* f : fields) {
                if (*f != 0xFFFFFFFFu) continue;
                if (at + 8 > i + 4 + length) damaged(where + " has a short zip64 field");
                *f = le(extra, at, 8);
                at += 8;
            }
            return;
        }
        i += 4 + length;
    }
    damaged(where + " lacks its zip64 field");
}

// The general-purpose flags a model archive may carry: deflate options (bits 1-2), a data
// descriptor (bit 3), UTF-8 names (bit 11). Encryption, patched data and the rest never occur.
const std::uint64_t ALLOWED_FLAGS = 0x080E;

}  // namespace

/// Checks the directory of the zip file at `path` against its local headers (see above) and
/// returns the count of its entries; refuses more than max_archive_entries before reading them.
/// A small archive read whole is handed over in `whole` (left empty otherwise).
static std::uint64_t check_zip_directory(nb::handle path, std::string* whole = nullptr) {
    ZipBytes file(path);
    std::uint64_t n = file.size();
    // The end record: 22 bytes and its comment, which must reach exactly to the end of the file.
    std::uint64_t span = std::min<std::uint64_t>(n, 65535 + 22);
    std::string tail = file.at(n - span, span, "the end record");
    std::uint64_t end = n;  // where the end record starts
    for (std::uint64_t comment = 0; comment + 22 <= span; ++comment) {
        std::size_t i = (std::size_t)(span - 22 - comment);
        if (tail.compare(i, 4, "PK\x05\x06") == 0 && le(tail, i + 20, 2) == comment) {
            end = n - 22 - comment;
            break;
        }
    }
    if (end == n) damaged("it has no end record (it is not a zip file, or was cut short)");
    std::string record = file.at(end, 22, "the end record");
    std::uint64_t disk = le(record, 4, 2), cd_disk = le(record, 6, 2), here = le(record, 8, 2);
    std::uint64_t entries = le(record, 10, 2), cd_size = le(record, 12, 4), cd_offset = le(record, 16, 4);
    std::uint64_t cd_end = end;
    if (end >= 20 && file.at(end - 20, 4, "the zip64 locator") == "PK\x06\x07") {
        std::string locator = file.at(end - 20, 20, "the zip64 locator");
        std::uint64_t at = le(locator, 8, 8);
        if (at + 56 != end - 20 || le(locator, 4, 4) != 0 || le(locator, 16, 4) != 1)
            damaged("its zip64 locator does not point right before itself");
        std::string z = file.at(at, 56, "the zip64 end record");
        if (z.compare(0, 4, "PK\x06\x06") != 0 || le(z, 4, 8) != 44) damaged("its zip64 end record is not one");
        auto agrees = [](std::uint64_t short_value, std::uint64_t long_value, std::uint64_t placeholder) {
            return short_value == placeholder || short_value == long_value;
        };
        if (!agrees(disk, le(z, 16, 4), 0xFFFF) || !agrees(cd_disk, le(z, 20, 4), 0xFFFF) ||
            !agrees(here, le(z, 24, 8), 0xFFFF) || !agrees(entries, le(z, 32, 8), 0xFFFF) ||
            !agrees(cd_size, le(z, 40, 8), 0xFFFFFFFFu) || !agrees(cd_offset, le(z, 48, 8), 0xFFFFFFFFu))
            damaged("its end record and zip64 end record disagree");
        disk = le(z, 16, 4);
        cd_disk = le(z, 20, 4);
        here = le(z, 24, 8);
        entries = le(z, 32, 8);
        cd_size = le(z, 40, 8);
        cd_offset = le(z, 48, 8);
        cd_end = at;
    }
    if (disk != 0 || cd_disk != 0) damaged("its end record names other disks");
    if (here != entries) damaged("its end record counts its entries two ways");
    double most = setting("max_archive_entries");
    if ((double)entries > most)
        refuse_archive("it declares " + std::to_string(entries) + " entries, more than max_archive_entries (" +
                       std::to_string((long long)most) + ")");
    if (cd_offset > cd_end || cd_size != cd_end - cd_offset)
        damaged("its directory does not end where its end record begins");

    // The directory, entry by entry.
    std::vector<ZipEntry> listed;
    std::set<std::string> names;
    std::uint64_t at = cd_offset;
    for (std::uint64_t k = 0; k < entries; ++k) {
        std::string where = "directory entry " + std::to_string(k);
        if (at + 46 > cd_end) damaged(where + " runs past the directory");
        std::string h = file.at(at, 46, where);
        if (h.compare(0, 4, "PK\x01\x02") != 0) damaged(where + " is not a directory entry");
        ZipEntry e = shared_fields(h, 6);
        std::uint64_t name_length = le(h, 28, 2), extra_length = le(h, 30, 2), comment_length = le(h, 32, 2);
        std::uint64_t start_disk = le(h, 34, 2);
        e.offset = le(h, 42, 4);
        std::uint64_t next = at + 46 + name_length + extra_length + comment_length;
        if (next > cd_end) damaged(where + " runs past the directory");
        e.name = file.at(at + 46, name_length, where);
        where += " ('" + e.name + "')";
        std::string extra = file.at(at + 46 + name_length, extra_length, where);
        e.zip64 = e.size == 0xFFFFFFFFu || e.packed == 0xFFFFFFFFu;
        zip64_fields(extra, {&e.size, &e.packed, &e.offset}, where);
        if (start_disk != 0 && start_disk != 0xFFFF) damaged(where + " names another disk");
        if ((e.version & 0xFF) > 63)  // zipfile extracts up to version 6.3
            damaged(where + " needs zip version " + std::to_string((e.version & 0xFF) / 10) + "." +
                    std::to_string((e.version & 0xFF) % 10) + " to extract");
        if (e.flags & ~ALLOWED_FLAGS)
            damaged(where + " has flags " + std::to_string(e.flags) + " that no model archive has");
        if (!names.insert(e.name).second) damaged(where + " is in the directory twice");
        listed.push_back(std::move(e));
        at = next;
    }
    if (at != cd_end) damaged("its directory holds more than its end record counts");

    // Each entry's local header says what the directory says, and its data lies apart from the others.
    std::vector<std::size_t> order(listed.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return listed[a].offset < listed[b].offset; });
    std::uint64_t free_from = 0;  // the first byte no entry before has taken
    for (std::size_t i : order) {
        const ZipEntry& d = listed[i];
        std::string where = "entry '" + d.name + "'";
        if (d.offset < free_from) damaged(where + " overlaps the entry before it");
        std::string h = file.at(d.offset, 30, where + "'s local header");
        if (h.compare(0, 4, "PK\x03\x04") != 0) damaged(where + " has no local header where the directory says");
        ZipEntry l = shared_fields(h, 4);
        std::uint64_t name_length = le(h, 26, 2), extra_length = le(h, 28, 2);
        l.name = file.at(d.offset + 30, name_length, where + "'s local header");
        std::string extra = file.at(d.offset + 30 + name_length, extra_length, where + "'s local header");
        // The directory may need zip64 (4.5) where the local header did not: its offset is past 4 GiB.
        bool versions_agree = l.version == d.version || (d.version == 45 && l.version < 45);
        const char* differs = l.name != d.name     ? "name"
                              : !versions_agree      ? "version needed to extract"
                              : l.flags != d.flags   ? "flags"
                              : l.method != d.method ? "compression method"
                              : l.time != d.time || l.date != d.date ? "time"
                                                                     : nullptr;
        bool descriptor = (d.flags & 0x08) != 0;
        if (!differs && !descriptor) {
            l.zip64 = l.size == 0xFFFFFFFFu || l.packed == 0xFFFFFFFFu;
            zip64_fields(extra, {&l.size, &l.packed}, where + "'s local header");
            differs = l.crc != d.crc ? "checksum" : l.packed != d.packed || l.size != d.size ? "sizes" : nullptr;
        }
        if (differs) damaged("the directory and the local header of " + where + " differ in its " + differs);
        std::uint64_t data = d.offset + 30 + name_length + extra_length;
        if (data > cd_offset || d.packed > cd_offset - data) damaged(where + " runs into the directory");
        free_from = data + d.packed;
        if (descriptor) {  // crc and sizes follow the data, with or without a signature
            int wide = d.zip64 ? 8 : 4;
            std::uint64_t length = 4 + 2 * (std::uint64_t)wide;
            std::string tag = file.at(free_from, 4, where + "'s data descriptor");
            std::uint64_t skip = tag == "PK\x07\x08" ? 4 : 0;
            std::string dd = file.at(free_from + skip, length, where + "'s data descriptor");
            if (le(dd, 0, 4) != d.crc || le(dd, 4, wide) != d.packed || le(dd, 4 + wide, wide) != d.size)
                damaged("the directory and the data descriptor of " + where + " differ");
            free_from += skip + length;
            if (free_from > cd_offset) damaged(where + " runs into the directory");
        }
    }
    if (whole) file.take_whole(*whole);
    return entries;
}

nb::object open_model_archive(nb::handle path) {
    std::string whole;
    check_zip_directory(path, &whole);
    // zipfile then reads the very bytes just checked (a small archive, read whole) or the file
    if (!whole.empty())
        return nb::module_::import_("zipfile").attr("ZipFile")(
            nb::module_::import_("io").attr("BytesIO")(nb::bytes(whole.data(), whole.size())));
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
        // Each admitted entry read through in pieces: zipfile checks its CRC at its end. Data
        // that does not inflate or ends early is damage too, said as such.
        nb::object zlib_error = nb::module_::import_("zlib").attr("error");
        for (nb::handle name : names) {
            try {
                nb::object f = archive.attr("open")(name);
                closing(f, [&] {
                    while (nb::len(f.attr("read")(1 << 20)) > 0) {
                    }
                });
            } catch (nb::python_error& e) {
                if (!e.matches(zlib_error) && !e.matches(PyExc_EOFError)) throw;
                std::string entry = nb::cast<std::string>(nb::str(name));
                damaged("entry '" + entry + "' does not read back (" + error_text(e) + ")");
            }
        }
    });
}

}  // namespace velora
