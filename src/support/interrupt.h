// Ctrl-C for long native loops: the bindings' side of kernels::Interrupt.
#pragma once

#include "kernels/interrupt.hpp"
#include "support/velora.h"

#include <utility>

namespace velora {

/// A kernels::Interrupt whose poll takes the GIL for a moment and runs the interpreter's
/// pending signal handlers (PyErr_CheckSignals): a Ctrl-C stops the loop, and the handler's
/// KeyboardInterrupt (or whatever it raised) stays set for the binding to raise.
kernels::Interrupt python_signals();

/// body(interrupt) with the GIL released; a signal handler that raised during the call ends
/// it with that error (nb::python_error, the GIL held again, the kernel's buffers unwound).
template <class F> decltype(auto) interruptible(F&& body) {
    kernels::Interrupt interrupt = python_signals();
    try {
        nb::gil_scoped_release release;
        return std::forward<F>(body)(interrupt);
    } catch (const kernels::Interrupted&) {
        if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

/// For loops that hold the GIL (each iteration calls Python): runs the pending signal
/// handlers and raises their error, as the interpreter's own loops do between bytecodes.
inline void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

}  // namespace velora
