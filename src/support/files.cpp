// Files written so that they appear complete or not at all, and read whole (see files.h).
#include "support/files.h"

#include "support/transfer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

namespace velora {

namespace {

std::filesystem::path fs_path_of(nb::handle path) {
    nb::bytes encoded(nb::module_::import_("os").attr("fsencode")(path));
    return std::filesystem::path(std::string(encoded.c_str(), encoded.size()));
}

/// Whether `p` is free of owners: nobody holds its lock and it was left alone for `grace` s.
bool unowned(const std::filesystem::path& p, bool directory, double grace) {
    // What cannot be opened, a symbolic link included, counts as owned and is left alone.
    int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // A lock held through any other open of the file, even one by this process, makes this fail at
    // once instead of waiting.
    bool free_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    struct stat st;
    // The age matters beside the lock because a file may be unlocked and still in use: just
    // created and not yet locked, or closed by write_and_close and about to be renamed. With a
    // grace of 60, one modified 59 seconds ago stays.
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

void raise_os_error(int err, nb::handle filename, const std::string& note) {
    nb::object os = nb::module_::import_("os");
    nb::object error = nb::handle(PyExc_OSError)(err, os.attr("strerror")(err), filename);
    if (!note.empty()) error.attr("add_note")(note);
    raise_error(error);
}

// Callers use it for cleanup inside a catch block: a failing unlink, such as of a file already
// gone, does not replace the error being handled, while an interrupt still passes through.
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

// Opens the file first and then checks the open descriptor, so the file tested for type and size
// is the one read, even if the name is pointed elsewhere meanwhile.
nb::object read_regular_file(nb::handle path, long long limit, const char* limit_name, const std::string& refusal) {
    nb::module_ os = nb::module_::import_("os");
    std::string name = nb::cast<std::string>(nb::str(os.attr("path").attr("basename")(path)));
    auto refuse = [&](const std::string& why) { raise(PyExc_ValueError, refusal + "'" + name + "' " + why); };
    nb::object fd;
    try {
        // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting for a writer.
        fd = os.attr("open")(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_OSError) && nb::cast<int>(nb::getattr(e.value(), "errno", nb::int_(0))) == ELOOP)
            refuse("is a symbolic link");
        throw;
    }
    struct stat st;
    if (::fstat(nb::cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) {
        // No file object owns the descriptor yet, so it is closed by hand.
        os.attr("close")(fd);
        refuse("is not a regular file");
    }
    // Unbuffered, so a read may return less than asked; the loop below goes on until an empty
    // piece marks the end.
    nb::object f = os.attr("fdopen")(fd, "rb", nb::arg("buffering") = 0);
    return closing(f, [&] {
        auto too_big = [&] {
            refuse(std::string("holds more than ") + limit_name + " (" + std::to_string(limit) + " bytes)");
        };
        if ((long long)st.st_size > limit) too_big();
        // One byte more than its size tells a file that grew since: it is read to the bound only.
        nb::list pieces;
        // For 100 bytes under a limit of 1000, want is 101: the first read gives 100 and the
        // second, asking for 1, gives nothing and ends the loop. With size and limit both 100, at
        // most a 101st byte is read, which is enough to refuse.
        long long got = 0, want = std::min<long long>(st.st_size, limit) + 1;
        for (;;) {
            nb::object piece = f.attr("read")(want - got);
            if (nb::len(piece) == 0) break;
            got += (long long)nb::len(piece);
            pieces.append(piece);
            if (got > limit) too_big();
            // The file has grown but is still within the limit, so want moves up by at most 1 MiB.
            // It has to stay above got: a read of 0 bytes would return nothing and pass for the
            // end.
            if (got >= want) want = std::min(got + (1LL << 20), limit + 1);
        }
        return nb::len(pieces) == 1 ? nb::object(pieces[0]) : nb::bytes("").attr("join")(pieces);
    });
}

void write_file(nb::handle path, nb::handle data) {
    nb::object f = global("open")(path, "wb");
    closing(f, [&] { f.attr("write")(data); });
}

// Returns the descriptor, open and locked, and the name; the caller must close the one and rename
// or remove the other.
nb::tuple temp_file_beside(nb::handle path, const char* suffix) {
    // As tempfile.mkstemp names and opens it (".<name>.<8 of a-z0-9_><suffix>", O_EXCL, 0600,
    // a new name on a clash), without its Python-level set-up on every call.
    nb::bytes encoded(nb::module_::import_("os").attr("fsencode")(path));
    std::string full(encoded.c_str(), encoded.size());
    std::size_t slash = full.rfind('/');
    // The directory part is kept, so "out/a.json" gives a name like "out/.a.json.k3x9_ab0.tmp" and
    // the later rename stays within one directory.
    std::string head = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? full : full.substr(slash + 1);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    static thread_local std::mt19937_64 draw{std::random_device{}() ^ (std::uint64_t)::getpid()};
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string name = head + "." + base + ".";
        for (int i = 0; i < 8; ++i) name += letters[draw() % (sizeof letters - 1)];
        name += suffix;
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        int err = errno;
        if (fd < 0 && err == EEXIST) continue;
        nb::object made = PyBytes_Check(path.ptr())
                              ? nb::object(nb::bytes(name.data(), name.size()))
                              : nb::steal(PyUnicode_DecodeFSDefaultAndSize(name.data(), (Py_ssize_t)name.size()));
        if (!made.is_valid()) {
            if (fd >= 0) ::close(fd), ::unlink(name.c_str());
            throw nb::python_error();
        }
        if (fd < 0) raise_os_error(err, made);
        ::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else holds it
        return nb::make_tuple(fd, made);
    }
    raise_os_error(EEXIST, nb::str("No usable temporary file name found"));
}

namespace {

/// Removes the entries of `dir` that `hit` picks (by name and entry) when they are unowned.
template <class Hit> int sweep_entries(const std::filesystem::path& dir, bool directories, double grace, Hit&& hit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Paths are gathered first and removed afterwards, so the directory does not change while it
    // is being read. An error in listing ends the loop without an exception.
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (hit(it->path().filename().string(), *it)) found.push_back(it->path());
    int removed = 0;
    for (const fs::path& p : found) {
        if (!unowned(p, directories, grace)) continue;
        if (directories ? fs::remove_all(p, ec) != static_cast<std::uintmax_t>(-1) && !ec : fs::remove(p, ec))
            ++removed;
    }
    return removed;
}

/// The random part mkstemp puts into a name: 8 of "a-z0-9_".
bool mkstemp_letters(const std::string& s) {
    if (s.size() != 8) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

// With dir_prefix, the directories in `folder` whose names begin with it are swept; with null, the
// hidden files ending in .tmp or .part, whatever output they belonged to. Returns how many were
// removed.
int sweep_stale(nb::handle folder, double grace, const char* dir_prefix) {
    std::error_code ec;
    return sweep_entries(fs_path_of(folder), dir_prefix != nullptr, grace,
                         [&](const std::string& name, const std::filesystem::directory_entry& e) {
                             return dir_prefix ? name.rfind(dir_prefix, 0) == 0 && e.is_directory(ec)
                                               : name.size() > 1 && name[0] == '.' &&
                                                     (ends_with(name, ".tmp") || ends_with(name, ".part")) &&
                                                     e.is_regular_file(ec);
                         });
}

// Sweeps only names that temp_file_beside could give this path with the suffix .tmp. For "out.h5"
// the head ".out.h5." has 8 characters, so a name must have 8 + 8 + 4 = 20; the exact length keeps
// out the leftovers of "out.h5.bak", whose names are longer.
int sweep_stale_beside(nb::handle path, double grace) {
    nb::object os_path = nb::module_::import_("os").attr("path");
    nb::object folder = os_path.attr("dirname")(path);
    std::filesystem::path dir = fs_path_of(truthy(folder) ? folder : nb::object(nb::str(".")));
    const std::string head = "." + fs_path_of(os_path.attr("basename")(path)).string() + ".", tail = ".tmp";
    std::error_code ec;
    return sweep_entries(dir, false, grace, [&](const std::string& name, const std::filesystem::directory_entry& e) {
        return name.size() == head.size() + 8 + tail.size() && name.rfind(head, 0) == 0 && ends_with(name, tail) &&
               mkstemp_letters(name.substr(head.size(), 8)) && e.is_regular_file(ec);
    });
}

// The lock on the directory's own descriptor is what tells unowned, and so sweep_stale, that it is
// in use. If the open fails, the directory is used without a lock.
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

namespace {

/// Writes all of `data` (bytes-like) to the file descriptor `fd` and closes it (also on error).
void write_and_close(int fd, nb::handle data, nb::handle name) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
        ::close(fd);
        throw nb::python_error();
    }
    const char* at = static_cast<const char*>(view.buf);
    Py_ssize_t left = view.len;
    int err = 0;
    while (left > 0) {
        ssize_t wrote = ::write(fd, at, (std::size_t)std::min<Py_ssize_t>(left, 1 << 30));
        if (wrote < 0) {
            // A signal's Python handler runs here. If it raises, as Ctrl-C does, the loop stops,
            // and the pending Python error is raised below ahead of any errno.
            if (errno == EINTR && PyErr_CheckSignals() == 0) continue;
            err = errno;
            break;
        }
        at += wrote;
        left -= wrote;
    }
    PyBuffer_Release(&view);
    if (PyErr_Occurred()) {
        ::close(fd);
        throw nb::python_error();
    }
    // close can report a write error that the file system held back; an error from the loop takes
    // precedence.
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) raise_os_error(err, name);
}

}  // namespace

// before_replace sees the temporary file complete and closed, its lock gone, and may change it or
// throw to keep `path` as it was. Through os.replace, readers of `path` find either the old
// content or the new.
void write_file_atomically(nb::handle path, nb::handle data,
                           const std::function<void(nb::handle tmp_path)>& before_replace) {
    nb::module_ os = nb::module_::import_("os");
    nb::tuple made = temp_file_beside(path, ".tmp");
    nb::object tmp_path = made[1];
    try {
        write_and_close(nb::cast<int>(made[0]), data, tmp_path);
        if (before_replace) before_replace(tmp_path);
        os.attr("replace")(tmp_path, path);
    } catch (...) {
        remove_quietly(tmp_path);
        throw;
    }
}

// Streams the body through the decoder into a temporary .part file, checks it and renames it to
// `path`. An error before the rename removes the temporary file and leaves `path` as it was;
// `source` is closed on success and failure alike.
void download_to_file(nb::handle source, nb::handle chunk_size, nb::handle path,
                      const std::function<nb::object()>& announced_length,
                      const std::function<void(long long, nb::handle)>& incomplete,
                      const std::function<nb::object(nb::handle, nb::handle)>& progress, const DownloadChecks& checks) {
    nb::module_ os = nb::module_::import_("os");
    nb::object monotonic = nb::module_::import_("time").attr("monotonic");
    try {
        nb::object announced = content_length(announced_length());
        BodyDecoder decoder(checks.encoding);
        // read1 hands over what has arrived, so the deadline is looked at while a body trickles.
        nb::object read =
            checks.deadline > 0 && nb::hasattr(source, "read1") ? source.attr("read1") : source.attr("read");
        nb::tuple made = temp_file_beside(path, ".part");
        nb::object tmp_path = made[1];
        try {
            nb::object file = os.attr("fdopen")(made[0], "wb");
            // received counts the bytes as they came, written those after decoding: the announced
            // length is compared with the first, the file's size with the second.
            long long received = 0, written = 0;
            closing(file, [&] {
                nb::object bar = none(), writer = file;
                if (progress) {
                    bar = progress(file, announced);
                    writer = bar.attr("__enter__")();
                }
                const double floor = 1 << 20;  // small bodies may compress well
                // With max_ratio 100 and 20000 bytes received, the bound is 2000000 decoded bytes.
                // With 5000 received it would be 500000, but nothing is refused until written
                // passes 1 MiB (1048576).
                BodyDecoder::Sink put = [&](nb::handle data) {
                    writer.attr("write")(data);
                    written += (long long)nb::len(data);
                    if (checks.max_ratio > 0 && written > floor && written > checks.max_ratio * (double)received)
                        raise(PyExc_ValueError, "The downloaded body expands more than max_entry_ratio (" +
                                                    std::to_string((long long)checks.max_ratio) + "-fold)");
                };
                try {
                    for (;;) {
                        // The deadline is a time.monotonic value, 0 for none, and is looked at
                        // between reads; a read that blocks is not cut short.
                        if (checks.deadline > 0 && nb::cast<double>(monotonic()) > checks.deadline) checks.timed_out();
                        nb::object chunk = read(chunk_size);
                        if (!truthy(chunk)) break;
                        received += (long long)nb::len(chunk);
                        decoder.feed(chunk, put);
                    }
                    decoder.finish(put);
                } catch (...) {
                    if (!bar.is_none()) bar.attr("__exit__")(none(), none(), none());
                    throw;
                }
                if (!bar.is_none()) bar.attr("__exit__")(none(), none(), none());
                file.attr("flush")();
            });
            // A mismatch is left to `incomplete`: unless it throws, the file goes on towards the
            // rename.
            if (!announced.is_none() && nb::cast<long long>(nb::int_(announced)) != received)
                incomplete(received, announced);
            // With no announced length, 500 bytes of an unfinished body are reported as 500 of
            // 501, so the expected length exceeds the received.
            if (!decoder.complete())
                incomplete(received, announced.is_none() ? nb::object(nb::int_(received + 1)) : announced);
            if (nb::cast<long long>(os.attr("path").attr("getsize")(tmp_path)) != written)
                raise(PyExc_OSError, "The downloaded file does not hold every byte written");
            // verify sees the finished file before `path` changes, and stops the rename by
            // throwing.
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
