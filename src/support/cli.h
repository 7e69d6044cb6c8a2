// Command-line programs of the package: one error line instead of a traceback, and output
// files that appear complete or not at all.
#pragma once

#include "support/velora.h"

#include <functional>

namespace velora {

/// Runs a program's body and returns its exit status: 0, or 1 after an error (an Exception),
/// reported as one line on standard error: the error's text when it begins "ERROR: ", else
/// "ERROR: ", the error's type name, ": " and its text. Interrupts and SystemExit (argparse's
/// usage errors) pass through.
int run_cli(const std::function<void()>& body);

/// raise SystemExit(status): ends a program whose module body is the program.
[[noreturn]] void exit_program(int status);

/// A new, empty file beside `path` (".<name>.<random>.tmp") to write an output into before it
/// is renamed to `path` (os.replace); its permissions are those a new file gets (the umask's).
nb::object output_temp_beside(nb::handle path);

}  // namespace velora
