// Command-line programs of the package (see cli.h).
#include "support/cli.h"

#include "support/files.h"

#include <unistd.h>

#include <string>

namespace velora {

namespace {
void print_error_line(const std::string& text) {
    nb::object sys = nb::module_::import_("sys");
    global("print")(nb::str(text.c_str()), nb::arg("file") = sys.attr("stderr"));
}
}  // namespace

int run_cli(const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        std::string text = nb::cast<std::string>(nb::str(e.value()));
        // ValueError("bad size") prints as "ERROR: ValueError: bad size", and one without text as
        // "ERROR: ValueError"; text that already begins "ERROR: " is printed as it stands.
        if (text.rfind("ERROR: ", 0) != 0) {
            std::string type = nb::cast<std::string>(nb::str(e.type().attr("__name__")));
            text = "ERROR: " + type + (text.empty() ? "" : ": " + text);
        }
        print_error_line(text);
    } catch (nb::builtin_exception& e) {
        print_error_line(std::string("ERROR: ") + e.what());
    } catch (std::bad_cast&) {
        print_error_line("ERROR: a value of an unexpected type");
    }
    return 1;
}

void exit_program(int status) {
    PyErr_SetObject(PyExc_SystemExit, nb::int_(status).ptr());
    throw nb::python_error();
}

OutputTemp::OutputTemp(nb::handle path) : target_(nb::borrow(path)) {
    nb::module_ os = nb::module_::import_("os");
    sweep_stale_beside(path, stale_output_after);
    nb::tuple made = temp_file_beside(path, ".tmp");
    fd_ = nb::cast<int>(made[0]);
    tmp_ = made[1];
    nb::bytes encoded(os.attr("fsencode")(tmp_));
    // The encoded name is kept so that the destructor can unlink the file without calling into
    // Python.
    fs_tmp_.assign(encoded.c_str(), encoded.size());
    // mkstemp makes the file private; the output is meant to be an ordinary file
    nb::object umask = os.attr("umask")(0);
    // os.umask reports the mask only by setting one, so the real mask is put back at once; 022
    // then gives the file 0666 & ~022 = 0644.
    os.attr("umask")(umask);
    // The destructor does not run for an object whose constructor throws, so the file and its
    // descriptor are released here.
    try {
        os.attr("chmod")(tmp_, nb::int_(0666 & ~nb::cast<int>(umask)));
    } catch (...) {
        ::unlink(fs_tmp_.c_str());
        ::close(fd_);
        throw;
    }
}

OutputTemp::~OutputTemp() {
    // The name goes before the lock does, so no sweep meets the file unlocked.
    if (!committed_ && !fs_tmp_.empty()) ::unlink(fs_tmp_.c_str());
    if (fd_ >= 0) ::close(fd_);  // drops the lock
}

void OutputTemp::commit() {
    nb::module_::import_("os").attr("replace")(tmp_, target_);
    // Set only once the rename has succeeded; if that raises, the destructor still removes the
    // temporary file.
    committed_ = true;
}

}  // namespace velora
