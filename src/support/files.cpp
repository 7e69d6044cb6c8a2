// Files written so that they appear complete or not at all, and read whole (see files.h).
#include "support/files.h"

namespace velora {

void remove_quietly(nb::handle path) {
    try {
        nb::module_::import_("os").attr("unlink")(path);
    } catch (nb::python_error &e) {
        if (!is_exception(e))
            throw;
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

nb::tuple temp_file_beside(nb::handle path, const char *suffix) {
    nb::object os_path = nb::module_::import_("os").attr("path");
    nb::object folder = os_path.attr("dirname")(path);
    return nb::borrow<nb::tuple>(nb::module_::import_("tempfile").attr("mkstemp")(
        nb::arg("dir") = truthy(folder) ? folder : nb::object(nb::str(".")),
        nb::arg("prefix") = nb::str(".{}.").attr("format")(os_path.attr("basename")(path)),
        nb::arg("suffix") = suffix));
}

void write_file_atomically(nb::handle path, nb::handle data) {
    nb::module_ os = nb::module_::import_("os");
    nb::tuple made = temp_file_beside(path, ".tmp");
    nb::object tmp_path = made[1];
    try {
        nb::object f = os.attr("fdopen")(made[0], "wb");
        closing(f, [&] { f.attr("write")(data); });
        os.attr("replace")(tmp_path, path);
    } catch (...) {
        remove_quietly(tmp_path);
        throw;
    }
}

void download_to_file(nb::handle source, nb::handle chunk_size, nb::handle path,
                      const std::function<nb::object()> &announced_length,
                      const std::function<void(long long, nb::handle)> &incomplete,
                      const std::function<nb::object(nb::handle, nb::handle)> &progress) {
    nb::module_ os = nb::module_::import_("os");
    try {
        nb::object announced = announced_length();
        nb::tuple made = temp_file_beside(path, ".part");
        nb::object tmp_path = made[1];
        try {
            nb::object file = os.attr("fdopen")(made[0], "wb");
            long long received = 0;
            closing(file, [&] {
                nb::object bar = none(), writer = file;
                if (progress) {
                    bar = progress(file, announced);
                    writer = bar.attr("__enter__")();
                }
                try {
                    for (;;) {
                        nb::object chunk = source.attr("read")(chunk_size);
                        if (!truthy(chunk))
                            break;
                        writer.attr("write")(chunk);
                        received += (long long) nb::len(chunk);
                    }
                } catch (...) {
                    if (!bar.is_none())
                        bar.attr("__exit__")(none(), none(), none());
                    throw;
                }
                if (!bar.is_none())
                    bar.attr("__exit__")(none(), none(), none());
            });
            if (!announced.is_none() && nb::cast<long long>(nb::int_(announced)) != received)
                incomplete(received, announced);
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
