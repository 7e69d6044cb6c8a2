// Files written so that they appear complete or not at all, and read whole (see files.h).
#include "support/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

namespace velora {

namespace {

std::filesystem::path fs_path_of(nb::handle path) {
    nb::bytes encoded(nb::module_::import_("os").attr("fsencode")(path));
    return std::filesystem::path(std::string(encoded.c_str(), encoded.size()));
}

/// Whether `p` is free of owners: nobody holds its lock and it was left alone for `grace` s.
bool unowned(const std::filesystem::path& p, bool directory, double grace) {
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    bool free_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st;
    if (free_ && ::fstat(fd, &st) == 0)
        free_ = std::difftime(std::time(nullptr), st.st_mtime) >= grace;
    else
        free_ = false;
    ::close(fd);  // also drops the lock taken for the test
    return free_;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void remove_quietly(nb::handle path) {
    try {
        nb::module_::import_("os").attr("unlink")(path);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
}

nb::object read_file(nb::handle path) {
    nb::object f = global("open")(path, "rb");
    return closing(f, [&] { return f.attr("read")(); });
}

void write_file(nb::handle path, nb::handle data) {
    nb::object f = global("open")(path, "wb");
    closing(f, [&] { f.attr("write")(data); });
}

nb::tuple temp_file_beside(nb::handle path, const char* suffix) {
    nb::object os_path = nb::module_::import_("os").attr("path");
    nb::object folder = os_path.attr("dirname")(path);
    nb::tuple made = nb::borrow<nb::tuple>(
        nb::module_::import_("tempfile")
            .attr("mkstemp")(nb::arg("dir") = truthy(folder) ? folder : nb::object(nb::str(".")),
                             nb::arg("prefix") = nb::str(".{}.").attr("format")(os_path.attr("basename")(path)),
                             nb::arg("suffix") = suffix));
    ::flock(nb::cast<int>(made[0]), LOCK_EX | LOCK_NB);  // a fresh file: nobody else holds it
    return made;
}

int sweep_stale(nb::handle folder, double grace, const char* dir_prefix) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs_path_of(folder);
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        bool hit = dir_prefix ? name.rfind(dir_prefix, 0) == 0 && it->is_directory(ec)
                              : name.size() > 1 && name[0] == '.' &&
                                    (ends_with(name, ".tmp") || ends_with(name, ".part")) && it->is_regular_file(ec);
        if (hit) found.push_back(it->path());
    }
    int removed = 0;
    for (const fs::path& p : found) {
        if (!unowned(p, dir_prefix != nullptr, grace)) continue;
        if (dir_prefix ? fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec : fs::remove(p, ec)) ++removed;
    }
    return removed;
}

void check_zip_archive(nb::handle path) {
    nb::object zipfile = nb::module_::import_("zipfile");
    nb::object archive = zipfile.attr("ZipFile")(path);
    nb::object bad = closing(archive, [&] { return archive.attr("testzip")(); });
    if (!bad.is_none()) raise(zipfile.attr("BadZipFile"), nb::str("Bad CRC-32 for file {!r}").attr("format")(bad));
}

LockedTempDir::LockedTempDir(const char* prefix) {
    path_ = nb::module_::import_("tempfile").attr("mkdtemp")(nb::arg("prefix") = prefix);
    fd_ = ::open(fs_path_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
}

LockedTempDir::~LockedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fs_path_of(path_), ec);  // symbolic links inside are removed, not followed
    if (fd_ >= 0) ::close(fd_);
}

void write_file_atomically(nb::handle path, nb::handle data,
                           const std::function<void(nb::handle tmp_path)>& before_replace) {
    nb::module_ os = nb::module_::import_("os");
    nb::tuple made = temp_file_beside(path, ".tmp");
    nb::object tmp_path = made[1];
    try {
        nb::object f = os.attr("fdopen")(made[0], "wb");
        closing(f, [&] { f.attr("write")(data); });
        if (before_replace) before_replace(tmp_path);
        os.attr("replace")(tmp_path, path);
    } catch (...) {
        remove_quietly(tmp_path);
        throw;
    }
}

namespace {

/// The body as written: chunks decoded by the Content-Encoding (zlib), or as received.
struct BodyDecoder {
    nb::object z;  // zlib decompressobj, or invalid for identity

    explicit BodyDecoder(nb::handle encoding) {
        if (!encoding.is_valid() || encoding.is_none()) return;
        std::string e = nb::cast<std::string>(nb::str(encoding).attr("strip")().attr("lower")());
        if (e.empty() || e == "identity") return;
        if (e != "gzip" && e != "x-gzip" && e != "deflate")
            raise(PyExc_ValueError, "Cannot decode a body with Content-Encoding '" + e + "'");
        z = nb::module_::import_("zlib").attr("decompressobj")(32 + 15);  // gzip or zlib header
    }
    nb::object feed(nb::handle chunk) { return z.is_valid() ? z.attr("decompress")(chunk) : nb::borrow(chunk); }
    nb::object finish() { return z.is_valid() ? z.attr("flush")() : nb::object(nb::bytes("")); }
    bool complete() const { return !z.is_valid() || truthy(z.attr("eof")); }
};

}  // namespace

void download_to_file(nb::handle source, nb::handle chunk_size, nb::handle path,
                      const std::function<nb::object()>& announced_length,
                      const std::function<void(long long, nb::handle)>& incomplete,
                      const std::function<nb::object(nb::handle, nb::handle)>& progress, const DownloadChecks& checks) {
    nb::module_ os = nb::module_::import_("os");
    nb::object monotonic = nb::module_::import_("time").attr("monotonic");
    try {
        nb::object announced = announced_length();
        BodyDecoder decoder(checks.encoding);
        // read1 hands over what has arrived, so the deadline is looked at while a body trickles.
        nb::object read =
            checks.deadline > 0 && nb::hasattr(source, "read1") ? source.attr("read1") : source.attr("read");
        nb::tuple made = temp_file_beside(path, ".part");
        nb::object tmp_path = made[1];
        try {
            nb::object file = os.attr("fdopen")(made[0], "wb");
            long long received = 0, written = 0;
            closing(file, [&] {
                nb::object bar = none(), writer = file;
                if (progress) {
                    bar = progress(file, announced);
                    writer = bar.attr("__enter__")();
                }
                auto put = [&](nb::handle data) {
                    if (nb::len(data) > 0) {
                        writer.attr("write")(data);
                        written += (long long)nb::len(data);
                    }
                };
                try {
                    for (;;) {
                        if (checks.deadline > 0 && nb::cast<double>(monotonic()) > checks.deadline) checks.timed_out();
                        nb::object chunk = read(chunk_size);
                        if (!truthy(chunk)) break;
                        received += (long long)nb::len(chunk);
                        put(decoder.feed(chunk));
                    }
                    put(decoder.finish());
                } catch (...) {
                    if (!bar.is_none()) bar.attr("__exit__")(none(), none(), none());
                    throw;
                }
                if (!bar.is_none()) bar.attr("__exit__")(none(), none(), none());
                file.attr("flush")();
            });
            if (!announced.is_none() && nb::cast<long long>(nb::int_(announced)) != received)
                incomplete(received, announced);
            if (!decoder.complete())
                incomplete(received, announced.is_none() ? nb::object(nb::int_(received + 1)) : announced);
            if (nb::cast<long long>(os.attr("path").attr("getsize")(tmp_path)) != written)
                raise(PyExc_OSError, "The downloaded file does not hold every byte written");
            if (checks.verify) checks.verify(tmp_path);
            os.attr("replace")(tmp_path, path);
        } catch (...) {
            remove_quietly(tmp_path);
            throw;
        }
    } catch (...) {
        source.attr("close")();
        throw;
    }
    source.attr("close")();
}

}  // namespace velora
