# Window and flattening transformers, and the window feature extraction built on them.
velora_module(velora_ts_libs.qarn.transformers.preprocessing.ts_transformer
  src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.cpp
  src/velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_features.cpp
  KERNELS windows features winfeat)
