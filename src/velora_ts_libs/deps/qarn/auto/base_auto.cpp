// The automatic-pipeline bases, under the path of the qarn automatic pipelines.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.qarn.joint_optimizers.auto.base_auto", {"QARNAuto", "QARNAutoPipeline"});
}
