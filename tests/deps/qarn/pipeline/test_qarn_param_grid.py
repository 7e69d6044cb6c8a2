import copy
import importlib
import logging
import sys

import pytest

from velora_ts_libs.deps.qarn.pipeline.qarn_param_grid import QARNParamGrid

GRIDS = {
    "classification_fine_grid": "classification_fine_grid",
    "regression_fine_grid": "regression_fine_grid",
    "anomaly_detection_fine_grid": "anomaly_detection_fine_grid",
    "survival_analysis_fine_grid": "survival_analysis_fine_grid",
    "imbalanced_classification_fine_grid": "imbalanced_fine_grid",
    "imputation_iid_grid": "imputation_iid_grid",
    "imputation_time_series_grid": "imputation_time_series_grid",
    "time_series_prediction_fine_grid": "time_series_prediction_fine_grid",
}
PACKAGE = "velora_ts_libs.deps.qarn.pipeline.hyper_params"
WRONG = ('Wrong gridtype provided. Available types are "classification_fine_grid","regression_fine_grid", '
         '"anomaly_detection_fine_grid" and "empty".')


def test_empty_holder():
    for grid in (QARNParamGrid(), QARNParamGrid("empty"), QARNParamGrid(gridtype="empty")):
        assert grid.default_param_grid == {}
        assert str(grid) == repr(grid) == "QARNParamGrid(Parameters={})"
        assert bool(grid)
    assert QARNParamGrid.__bases__ == (object,)


@pytest.mark.parametrize("module", sorted(set(GRIDS.values())))
def test_grid_modules_map_names_to_lists_of_values(module):
    table = importlib.import_module(f"{PACKAGE}.{module}").PARAM_GRID
    assert isinstance(table, dict) and table
    for key, values in table.items():
        step, _, parameter = key.partition("__")
        assert step and parameter, key
        assert isinstance(values, list) and values, key


@pytest.mark.parametrize("gridtype, module", GRIDS.items())
def test_named_grid_is_a_deep_copy_of_its_module_table(gridtype, module):
    table = importlib.import_module(f"{PACKAGE}.{module}").PARAM_GRID
    snapshot = copy.deepcopy(table)
    first, second = QARNParamGrid(gridtype), QARNParamGrid(gridtype=gridtype)
    assert first.get_param_grid() == table and first.get_param_grid() is not table
    key = next(iter(table))
    first.get_param(key).append("extra")
    first.set_param("new__param", [1])
    assert table == snapshot and second.get_param_grid() == snapshot


def test_grid_module_is_imported_only_when_asked_for(fresh_python):
    fresh_python("""
        import sys
        from velora_ts_libs.deps.qarn.pipeline.qarn_param_grid import QARNParamGrid
        pkg = "velora_ts_libs.deps.qarn.pipeline.hyper_params."
        assert not any(m.startswith(pkg) for m in sys.modules)
        QARNParamGrid("imbalanced_classification_fine_grid")
        assert [m for m in sys.modules if m.startswith(pkg)] == [pkg + "imbalanced_fine_grid"]
    """)


@pytest.mark.parametrize("gridtype", ["Empty", "REGRESSION_FINE_GRID", "imbalanced_fine_grid", None, 3])
def test_unknown_gridtype_logs_and_leaves_the_grid_empty(gridtype, caplog):
    with caplog.at_level(logging.ERROR, logger="velora_ts_libs.deps.qarn.pipeline.qarn_param_grid"):
        grid = QARNParamGrid(gridtype)
    assert [r.getMessage() for r in caplog.records] == [WRONG]
    assert caplog.records[0].levelname == "ERROR"
    assert grid.get_param_grid() == {}
    grid.set_param("a", [1])
    assert grid.get_param("a") == [1]


def test_get_and_set_param():
    grid = QARNParamGrid()
    missing = grid.get_param("a")
    assert missing == {}
    missing["x"] = 1
    assert "a" not in grid.get_param_grid() and grid.get_param("a") == {}
    assert grid.get_param("a") is not grid.get_param("a")
    assert grid.set_param("a", [1, 2]) is None
    assert grid.get_param("a") == [1, 2]
    grid.set_param("a", [3])
    assert grid.get_param("a") == [3]
    live = grid.get_param_grid()
    live["b"] = [True]
    assert grid.get_param("b") == [True]
    with pytest.raises(TypeError):
        grid.set_param(["unhashable"], 1)
    with pytest.raises(TypeError):
        grid.get_param(["unhashable"])


def test_set_param_grid_keeps_a_shallow_copy():
    grid = QARNParamGrid("regression_fine_grid")
    values = [1, 2]
    source = {"k": values}
    assert grid.set_param_grid(source) is None
    source["later"] = [0]
    assert grid.get_param_grid() == {"k": [1, 2]} and grid.get_param("k") is values
    grid.set_param_grid([("p", [5])])
    assert grid.get_param_grid() == {"p": [5]}
    grid.set_param_grid({})
    assert grid.get_param_grid() == {}
    grid.set_param("x", [1])
    with pytest.raises((TypeError, ValueError)):
        grid.set_param_grid(5)
    assert grid.get_param_grid() == {}


def test_subclass_shows_its_own_name():
    class MyGrid(QARNParamGrid):
        pass

    grid = MyGrid()
    grid.set_param("a", [1])
    assert str(grid) == repr(grid) == "MyGrid(Parameters={'a': [1]})"

    class Shouting(QARNParamGrid):
        def __str__(self):
            return "LOUD"

    assert repr(Shouting()) == "LOUD"


def test_holder_pickles():
    import pickle
    grid = QARNParamGrid("imputation_iid_grid")
    assert pickle.loads(pickle.dumps(grid)).get_param_grid() == grid.get_param_grid()
