// Files written so that they appear complete or not at all, and read whole.
#pragma once

#include "support/velora.h"

#include <functional>
#include <type_traits>

namespace velora {

/// Returns use() after closing `f`, which is closed also when use() throws: a `with` block on
/// a file (or anything with a close method).
template <class Use>
auto closing(nb::handle f, Use &&use) {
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

/// os.unlink(path), an error of the unlink (an Exception) ignored.
void remove_quietly(nb::handle path);

/// open(path, "rb").read(), through the module's `open` (looked up at call time); the
/// file is closed also when the read fails.
nb::object read_file(nb::handle path);

/// open(path, "wb").write(data), closed also when the write fails.
void write_file(nb::handle path, nb::handle data);

/// tempfile.mkstemp in the folder of `path` (the working directory for a bare name), named
/// ".<file name>.<random><suffix>": (open descriptor, temporary path).
nb::tuple temp_file_beside(nb::handle path, const char *suffix);

/// Writes `data` (bytes-like) to `path` through a temporary file beside it and a rename:
/// the file appears complete under its name or not at all.
void write_file_atomically(nb::handle path, nb::handle data);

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
void download_to_file(nb::handle source, nb::handle chunk_size, nb::handle path,
                      const std::function<nb::object()> &announced,
                      const std::function<void(long long received, nb::handle announced)> &incomplete,
                      const std::function<nb::object(nb::handle file, nb::handle announced)> &progress = nullptr);

}  // namespace velora
