// Exceptions of the time-series engine.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Exceptions raised by the time-series engine."));
    // Deriving from Exception lets general handlers catch it and supplies the message handling, so
    // no methods are defined.
    Class(m, "TSError", {nb::handle(PyExc_Exception)},
          "Error of the time-series engine; its first argument is the message text.")
        .finish();
}
