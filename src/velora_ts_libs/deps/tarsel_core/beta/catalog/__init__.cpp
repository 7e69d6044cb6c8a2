// The catalog package of the core library: commit records and repositories.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_core.beta.catalog.model_commit_metadata", {"ModelCommitMetadata"});
    m.import_from("velora_ts_libs.deps.tarsel_core.beta.catalog.repository", {"Repository"});
}
