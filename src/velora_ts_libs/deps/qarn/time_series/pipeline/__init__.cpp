// Time-series pipelines. Each class lives in a module of its own and is imported
// from there the first time it is asked for.
#include "support/lazy_exports.h"

using namespace velora;

VELORA_MODULE(m) {
    def_lazy_exports(m,
                     {{"Forecaster", "._forecaster"},
                      {"WindowAD", "._window_ad"},
                      {"PredAD", "._pred_ad"},
                      {"DeepAD", "._pred_ad"},
                      {"Classifier", "._classifier"}},
                     "Import a pipeline class when it is first asked for.",
                     "Names of the module, the pipeline classes included.");
}
