// Service errors of the object-store library: botocore's ClientError.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Errors of the object-store library (botocore's ClientError)."));
    m.import_from("botocore.exceptions", {"ClientError"});
}
