"""Twin window transformers: the window steps under the forecaster pipeline's column names."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone

from velora_ts_libs.deps.qarn.preprocessing import ts_transformer as twin
from velora_ts_libs.qarn.transformers.feature_engineering.base import TargetTransformer
from velora_ts_libs.qarn.transformers.preprocessing import ts_transformer as windows


@pytest.fixture
def table():
    return np.arange(60, dtype=float).reshape(20, 3) ** 1.1



@pytest.mark.parametrize("name", ["TimeTensorTransformer", "Flatten", "NormalizedFlatten", "DifferenceFlatten",
                                  "DifferenceNormalizedFlatten", "LocalizedFlatten", "WaveletFeatures", "FFTFeatures",
                                  "SummaryStatistics", "AdvancedSummaryStatistics", "HigherOrderStatistics"])
def test_twins_match_the_window_transformers(table, name):
    mine = getattr(twin, name)(feature_columns=[0, 1], target_columns=[0, 1], lookback_win=4, pred_win=2)
    theirs = getattr(windows, name)(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4, pred_win=2)
    assert isinstance(mine, getattr(windows, name))
    assert mine.get_params() == {"feature_columns": [0, 1], "target_columns": [0, 1], "lookback_win": 4, "pred_win": 2}
    for a, b in zip(mine.fit(table).transform(table), theirs.fit(table).transform(table)):
        np.testing.assert_array_equal(a, b)
    again = pickle.loads(pickle.dumps(mine))
    np.testing.assert_array_equal(again.transform(table)[0], mine.transform(table)[0])
    assert clone(mine).feature_columns == [0, 1]



def test_twin_columns_follow_assignment_and_set_params(table):
    step = twin.Flatten()
    assert step.feature_columns is None and step.feature_col_index is None
    step.set_params(feature_columns=[2], target_columns=[0], lookback_win=3, pred_win=1)
    assert step.feature_col_index == [2] and step.target_col_index == [0]
    step.feature_columns = [1, 2]
    step.lookback_win = [3, 1]
    X, y = step.fit(table).transform(table)
    assert X.shape == (17, 4) and y.shape == (17, 1)
    with pytest.raises(Exception, match="VELORATSLIBS0027E"):
        twin.Flatten().fit(table)



def test_target_transformer_marker():
    assert twin.TargetTransformer is TargetTransformer
    assert isinstance(twin.DifferenceFlatten(), twin.TargetTransformer)
    assert isinstance(windows.NormalizedFlatten([0], [0]), twin.TargetTransformer)
    assert not isinstance(twin.Flatten(), twin.TargetTransformer)



def test_difference_twin_checks_its_pairing(table):
    step = twin.DifferenceFlatten()
    step.set_params(feature_columns=[0, 1], target_columns=[1, 0], lookback_win=3, pred_win=1)
    with pytest.raises(Exception, match="VELORATSLIBS0035E"):
        step.fit(table)
    with pytest.raises(Exception, match="VELORATSLIBS0035E"):
        twin.DifferenceFlatten(feature_columns=[0], target_columns=[1])
