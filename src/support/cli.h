// Command-line programs of the package: one error line instead of a traceback, and output
// files that appear complete or not at all.
#pragma once

#include "support/velora.h"

#include <functional>
#include <string>

namespace velora {

/// Runs a program's body and returns its exit status: 0, or 1 after an error (an Exception),
/// reported as one line on standard error: the error's text when it begins "ERROR: ", else
/// "ERROR: ", the error's type name, ": " and its text. Interrupts and SystemExit (argparse's
/// usage errors) pass through.
int run_cli(const std::function<void()>& body);

/// raise SystemExit(status): ends a program whose module body is the program.
[[noreturn]] void exit_program(int status);

/// Seconds after which an output's temporary file that no process holds is taken for the
/// leftover of a killed run.
constexpr double stale_output_after = 60.0;

/// The temporary file an output is written into before it is renamed to `path`: a new, empty
/// file beside it (".<name>.<random>.tmp"), its permissions those a new file gets (the
/// umask's), locked while the object lives so that no sweep takes it for a leftover. Made
/// after the leftovers of killed runs for the same output are swept (sweep_stale_beside).
/// commit() renames it to `path` (os.replace); otherwise it is removed when the object goes.
/// Whatever writes it opens it by name, without a lock of its own (h5py: locking=False).
class OutputTemp {
  public:
    explicit OutputTemp(nb::handle path);
    ~OutputTemp();
    OutputTemp(const OutputTemp&) = delete;
    OutputTemp& operator=(const OutputTemp&) = delete;
    const nb::object& path() const { return tmp_; }
    void commit();

  private:
    nb::object target_, tmp_;
    std::string fs_tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace velora
