"""A concrete automatic pipeline over the abstract base, importable by pickle."""
from velora_ts_libs.qarn.joint_optimizers.auto.base_auto import QARNAutoPipeline


class DemoAutoPipeline(QARNAutoPipeline):
    def __init__(self, level=1, save_prefix="run", execution_platform="spark", cv=3, scoring="r2",
                 stages=None, execution_time_per_pipeline=1, num_options_per_pipeline_for_random_search=2,
                 num_option_per_pipeline_for_intelligent_search=3, total_execution_time=5,
                 bayesian_paramgrid=None, rbopt_paramgrid=None, param_grid=None, execution_round=1, **kwarg):
        super().__init__(level, save_prefix, execution_platform, cv, scoring, stages,
                         execution_time_per_pipeline, num_options_per_pipeline_for_random_search,
                         num_option_per_pipeline_for_intelligent_search, total_execution_time,
                         bayesian_paramgrid, rbopt_paramgrid, param_grid, execution_round, **kwarg)

    def _initialize_default_stages(self):
        return super()._initialize_default_stages()

    def fit(self, X, y):
        return super().fit(X, y)

    def predict(self, X):
        return super().predict(X)
