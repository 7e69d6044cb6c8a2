// Files written so that they appear complete or not at all, and read whole.
#pragma once

#include "support/velora.h"

#include <cstdint>
#include <functional>
#include <type_traits>

namespace velora {

/// Returns use() after closing `f`, which is closed also when use() throws: a `with` block on
/// a file (or anything with a close method).
template <class Use> auto closing(nb::handle f, Use&& use) {
    using Result = decltype(use());
    if constexpr (std::is_void_v<Result>) {
        try {
            use();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } else {
        Result result = [&]() -> Result {
            try {
                return use();
            } catch (...) {
                f.attr("close")();
                throw;
            }
        }();
        f.attr("close")();
        return result;
    }
}

/// The unsigned little-endian integer of `bytes` (at most 8) bytes at `p`, as binary formats
/// (zip records, pickle opcodes) store their counts.
inline std::uint64_t little_endian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/// raise OSError(err, os.strerror(err), filename): the subclass the interpreter gives that errno
/// (FileNotFoundError, PermissionError, IsADirectoryError, ...), as a failed os call raises it;
/// `note`, when given, is added to it (add_note) to say what was being done.
[[noreturn]] void raise_os_error(int err, nb::handle filename, const std::string& note = "");

/// os.unlink(path), an error of the unlink (an Exception) ignored.
void remove_quietly(nb::handle path);

/// open(path, "rb").read(), through the module's `open` (looked up at call time); the
/// file is closed also when the read fails.
nb::object read_file(nb::handle path);

/// The bytes of the regular file at `path`, at most `limit` of them: the file is opened without
/// following a symbolic link at `path` and without waiting on a FIFO, and anything but a regular
/// file is refused before a byte is read. Refusals are ValueError "<refusal>'<name>' is a symbolic
/// link" / "... is not a regular file" / "... holds more than <limit_name> (<limit> bytes)", with
/// <name> the file's base name; a missing file raises FileNotFoundError as open does.
nb::object read_regular_file(nb::handle path, long long limit, const char* limit_name, const std::string& refusal);

/// open(path, "wb").write(data), closed also when the write fails.
void write_file(nb::handle path, nb::handle data);

/// tempfile.mkstemp in the folder of `path` (the working directory for a bare name), named
/// ".<file name>.<random><suffix>": (open descriptor, temporary path). The descriptor holds an
/// exclusive lock on the file (flock) until it is closed, so a sweep never takes a live
/// writer's file for a stale one.
nb::tuple temp_file_beside(nb::handle path, const char* suffix);

/// Removes what interrupted writers left in `folder`: the ".<name>.<random>.tmp" / ".part"
/// files of temp_file_beside (files) or the directories whose name starts with `dir_prefix`
/// (when given), each only when no process holds its lock and it was not modified for
/// `grace` seconds. Never fails: what cannot be examined or removed stays. Returns the count removed.
int sweep_stale(nb::handle folder, double grace, const char* dir_prefix = nullptr);

/// Removes the temporaries that interrupted writers of `path` left beside it: only files named
/// ".<file name>.<8 random letters>.tmp" (temp_file_beside's names for that one file), each
/// when no process holds its lock and it was not modified for `grace` seconds. Never fails;
/// returns the count removed.
int sweep_stale_beside(nb::handle path, double grace);

/// A fresh directory (tempfile.mkdtemp with `prefix`) locked while the object lives, so that
/// sweep_stale leaves it alone; the destructor removes it with everything in it.
class LockedTempDir {
  public:
    explicit LockedTempDir(const char* prefix);
    ~LockedTempDir();
    LockedTempDir(const LockedTempDir&) = delete;
    LockedTempDir& operator=(const LockedTempDir&) = delete;
    const nb::object& path() const { return path_; }

  private:
    nb::object path_;
    int fd_ = -1;
};

/// Writes `data` (bytes-like) to `path` through a temporary file beside it and a rename:
/// the file appears complete under its name or not at all. `before_replace`, when given, runs
/// on the complete temporary file before it takes the name (to store it elsewhere first, say);
/// when it throws, no file is left.
void write_file_atomically(nb::handle path, nb::handle data,
                           const std::function<void(nb::handle tmp_path)>& before_replace = nullptr);

/// Streams a download into the file `path` so that a broken transfer leaves no file:
/// `announced()` (the announced length, or None) is read first, then `source.read(chunk_size)`
/// until an empty chunk, each chunk written to a temporary file beside `path`
/// (".<name>.<random>.part"). The file is closed; when a length was announced and the count
/// of bytes received differs, `incomplete(received, announced)` raises the caller's error;
/// otherwise the file is renamed to `path` (os.replace). On any error the temporary file
/// is removed. `source` is closed in every case.
/// `progress`, when given, takes the open temporary file and the announced length and
/// returns a context manager whose __enter__ gives what the chunks are written to (a
/// progress bar wrapping the file); its __exit__ gets three Nones, also after an error.
/// `checks` adds, when set: a deadline (a time.monotonic() value; chunks are then read with
/// `read1`, which returns what has arrived, so a trickling body cannot outlast it) whose
/// passing calls `timed_out` (which raises); the body's Content-Encoding (None or "identity":
/// written as received; "gzip", "x-gzip", "deflate": decoded while written, the announced
/// length counted on the received bytes, a stream that does not end complete is `incomplete`;
/// anything else is refused with ValueError before a file is made; decoded in pieces of at most
/// 1 MiB, and, when `max_ratio` is set, refused with ValueError once the decoded bytes pass 1 MiB
/// and `max_ratio` times the received ones); and `verify`, run on the complete temporary file
/// (after its size on disk was checked against the bytes written) before it replaces `path`.
/// The announced length must be None or a non-negative count (content_length), else ValueError
/// before a file is made.
struct DownloadChecks {
    double deadline = 0;
    std::function<void()> timed_out;
    nb::object encoding;
    double max_ratio = 0;
    std::function<void(nb::handle tmp_path)> verify;
};

void download_to_file(nb::handle source, nb::handle chunk_size, nb::handle path,
                      const std::function<nb::object()>& announced,
                      const std::function<void(long long received, nb::handle announced)>& incomplete,
                      const std::function<nb::object(nb::handle file, nb::handle announced)>& progress = nullptr,
                      const DownloadChecks& checks = {});

}  // namespace velora
