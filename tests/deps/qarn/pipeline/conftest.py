"""Recording back ends: modules put in sys.modules under the back ends' import paths
that record every call and return what the test asks for; iris and the scores of its
two-by-two paths for the engine tests."""
import sys
import types

import pytest
from tests.deps.qarn.pipeline.engine_probes import plain_stages
from sklearn.datasets import load_iris
from sklearn.model_selection import cross_val_score
from sklearn.pipeline import Pipeline

PACKAGE = "velora_ts_libs.deps.qarn.pipeline.execution_types."

# back-end module -> synchronous function
BACK_ENDS = {
    "qarn_single_node_search": "qarn_single_node_search",
    "qarn_spark_search": "qarn_spark_search",
    "evolutionary_model_selection": "evolutionary_search",
    "rbfopt_model_selection": "rbfopt_search",
    "hyperband_model_selection": "hyperband_search",
    "bayesian_model_selection": "bayesian_search",
    "qarn_lithops_search": "qarn_lithops_search",
    "qarn_ray_search": "qarn_ray_search",
    "qarn_dummy_search": "qarn_dummy_search",
    "exploration.qarn_single_node_transform": "qarn_single_node_transform",
    "exploration.qarn_spark_transform": "qarn_spark_transform",
}


class Recorder:
    def __init__(self):
        self.calls = []          # (function name, args, kwargs)
        self.results = {}        # function name -> value returned

    def function(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.results.get(name)
        call.__name__ = name
        return call

    def only(self):
        assert len(self.calls) == 1, self.calls
        return self.calls[0]


@pytest.fixture
def backends(monkeypatch):
    """Every execution back end replaced by a recording one."""
    rec = Recorder()
    for module, function in BACK_ENDS.items():
        fake = types.ModuleType(PACKAGE + module)
        setattr(fake, function, rec.function(function))
        setattr(fake, function + "_async", rec.function(function + "_async"))
        monkeypatch.setitem(sys.modules, PACKAGE + module, fake)
    return rec


class FakeConf:
    log = []

    def __init__(self):
        self.items = []
        FakeConf.log.append(("SparkConf",))

    def setMaster(self, value):
        FakeConf.log.append(("setMaster", value))
        self.items.append(("spark.master", value))
        return self

    def set(self, key, value):
        FakeConf.log.append(("set", key, value))
        self.items.append((key, value))
        return self

    def getAll(self):
        return list(self.items)


class FakeContext:
    @classmethod
    def getOrCreate(cls, *args, **kwargs):
        FakeConf.log.append(("getOrCreate", args, kwargs))
        return "spark-context"


@pytest.fixture
def spark(monkeypatch):
    """pyspark and the version check replaced by recording stand-ins (no JVM here)."""
    FakeConf.log = []
    pyspark = types.ModuleType("pyspark")
    pyspark.SparkContext, pyspark.SparkConf, pyspark.__version__ = FakeContext, FakeConf, "3.5.0"
    monkeypatch.setitem(sys.modules, "pyspark", pyspark)
    check = types.ModuleType("velora_ts_libs.deps.qarn.utils.package_version_check")
    check.check_pyspark_version = lambda: FakeConf.log.append(("check_pyspark_version",))
    monkeypatch.setitem(sys.modules, check.__name__, check)
    return FakeConf.log


@pytest.fixture
def lithops_helper(monkeypatch):
    """replace_qarn_classes: renames every candidate step (so the replacement shows)."""
    helper = types.ModuleType("velora_ts_libs.deps.qarn.pipeline.utils.lithops_helper")
    helper.calls = []

    def replace_qarn_classes(stages):
        helper.calls.append(stages)
        return [[("serverless_" + name, est) for name, est in stage] for stage in stages]
    helper.replace_qarn_classes = replace_qarn_classes
    monkeypatch.setitem(sys.modules, helper.__name__, helper)
    return helper


# ---- iris for the engine tests ---------------------------------------------------

@pytest.fixture(scope="session")
def iris():
    return load_iris(return_X_y=True)


@pytest.fixture(scope="session")
def iris_scores(iris):
    """scikit-learn's cross_val_score (cv=3) of every path of plain_stages, in path order."""
    X, y = iris
    scalers, classifiers = plain_stages()
    return [cross_val_score(Pipeline([s, c]), X, y, cv=3).mean() for s in scalers for c in classifiers]


@pytest.fixture
def log_dir(tmp_path):
    path = tmp_path / "fits"
    path.mkdir()
    return path
