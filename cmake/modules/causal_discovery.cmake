# Causal discovery on multivariate series: the partial-correlation test, the MMPC-p engine and
# estimator, the SRU network, its trainer and estimator, and the engine's multi-series module.
set(_qivo src/velora_ts_libs/deps/qivo)
set(_alg ${_qivo}/ml/causal_modeling/algorithms)
velora_module(velora_ts_libs.deps.qivo.multi_time_series ${_qivo}/multi_time_series.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.ParCorrTest ${_alg}/ParCorrTest.cpp KERNELS causal)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.mmpc_utils ${_alg}/mmpc_utils.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.MMPC ${_alg}/MMPC.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.models.srunet ${_qivo}/ml/causal_modeling/models/srunet.cpp KERNELS causal)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.sru ${_alg}/sru.cpp)
