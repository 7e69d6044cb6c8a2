import pytest
from sklearn.pipeline import Pipeline

from velora_ts_libs.utils.score import Score


def test_sliding_word_is_lower_case():
    assert Score.PREDICT_SLIDING_WINDOW == "sliding"
    assert Score.PREDICT_SLIDING_WINDOW == Score.PREDICT_SLIDING_WINDOW.lower()


class Step:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


def test_target_columns_and_window_from_the_pipeline():
    holder = Step(target_columns=[2, 0], prediction_horizon=4.0)
    assert Score.get_target_columns(holder) == [2, 0]
    assert Score.get_prediction_win(holder) == 4 and type(Score.get_prediction_win(holder)) is int


def test_target_columns_and_window_from_the_last_step():
    pipe = Pipeline([("a", Step(target_columns=[9], pred_win=1)), ("b", Step(target_columns=(1, 3), pred_win=6))])
    assert Score.get_target_columns(pipe) == [1, 3]
    assert Score.get_prediction_win(pipe) == 6


@pytest.mark.parametrize("holder", [Step(), Step(target_columns=None), Step(target_columns=-1)])
def test_missing_settings_raise(holder):
    with pytest.raises(ValueError):
        Score.get_target_columns(holder)
    with pytest.raises(ValueError):
        Score.get_prediction_win(holder)
