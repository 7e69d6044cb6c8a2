// Build configuration of the package.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    // Kept equal to the project version of pyproject.toml (a test compares them).
    m.set("library_version", nb::str("0.1.0"));
}
