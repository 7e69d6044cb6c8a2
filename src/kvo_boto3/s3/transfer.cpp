// Transfer manager of the object-store library: boto3's S3Transfer.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Transfer manager of the object-store library (boto3's S3Transfer)."));
    m.import_from("boto3.s3.transfer", {"S3Transfer"});
}
