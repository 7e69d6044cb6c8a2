// Window feature-extraction transformers of the window-transformer module.
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.h"

namespace lagshaper {

void define_feature_extraction_classes(velora::Module &) {
    // WaveletFeatures, FFTFeatures, SummaryStatistics, AdvancedSummaryStatistics,
    // HigherOrderStatistics, TimeSeriesFeatureUnion, customTimeSeriesFeatures,
    // RandomTimeTensorTransformer and RandomTimeSeriesFeatures are built here, in
    // this order, on TimeTensorTransformer.
}

}  // namespace lagshaper
