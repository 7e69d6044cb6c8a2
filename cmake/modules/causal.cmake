# Causal data model, benchmark datasets, the L0 Hawkes-Granger learner and its plots,
# and the pieces of the time-series engine they use.
set(_qivo src/velora_ts_libs/deps/qivo)
set(_alg ${_qivo}/ml/causal_modeling/algorithms)
velora_module(velora_ts_libs.deps.qivo.exceptions ${_qivo}/exceptions.cpp)
velora_module(velora_ts_libs.deps.qivo.time_series ${_qivo}/time_series.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.estimators ${_alg}/estimators.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.datamodel ${_alg}/datamodel.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.dataset_adapters ${_alg}/dataset_adapters.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.l0hawkeslib ${_alg}/l0hawkeslib.cpp KERNELS causal)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.l0hawkesutils ${_alg}/l0hawkesutils.cpp)
