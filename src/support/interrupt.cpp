// Ctrl-C for long native loops (see interrupt.h).
#include "support/interrupt.h"

namespace velora {

namespace {
bool poll_signals(void*) {
    // The kernel runs without the GIL; the handlers run with it, on this (the main) thread,
    // and leave their error set on this thread's state for the binding to raise.
    PyGILState_STATE gil = PyGILState_Ensure();
    const bool stop = PyErr_CheckSignals() != 0;
    PyGILState_Release(gil);
    return stop;
}
}  // namespace

kernels::Interrupt python_signals() {
    return kernels::Interrupt(poll_signals);
}

}  // namespace velora
