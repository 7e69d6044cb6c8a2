// Turning C++ exceptions into Python errors at the boundary, once.
#pragma once

namespace velora::detail {

/// Sets the Python error matching the C++ exception being handled (call inside
/// a catch block): python_error is restored, nanobind's builtin exceptions map to
/// their Python types, bad_alloc to MemoryError, anything else to RuntimeError.
void set_python_error_from_current_exception();

}  // namespace velora::detail
