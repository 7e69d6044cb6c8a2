// Client configuration of the object-store library: botocore's Config. The
// signature version "oauth" is understood by the clients of kvo_boto3.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Client configuration of the object-store library (botocore's Config)."));
    m.import_from("botocore.client", {"Config"});
}
