import pickle

from sklearn.base import BaseEstimator, clone

from velora_ts_libs.qarn.transformers.feature_engineering.base import DataTransformer, TargetTransformer


class Window(DataTransformer):
    def __init__(self, lookback_win=3):
        self.lookback_win = lookback_win

    def __setstate__(self, state):
        super().__setstate__(state)
        self.__dict__.setdefault("skip_observation", 0)


class Scaled(Window, TargetTransformer):
    def inverse_transform(self, y):
        return y


def test_bases_combine_in_one_order():
    names = [c.__name__ for c in Scaled.__mro__]
    assert names.index("Window") < names.index("DataTransformer") < names.index("TargetTransformer")
    assert issubclass(Scaled, BaseEstimator)


def test_estimator_protocol_and_state_restore():
    est = Scaled(lookback_win=5)
    assert est.get_params() == {"lookback_win": 5}
    assert clone(est).set_params(lookback_win=2).lookback_win == 2
    restored = pickle.loads(pickle.dumps(est))
    assert restored.lookback_win == 5 and restored.skip_observation == 0


def test_base_constructors_set_the_dimension_attributes():
    for cls in (DataTransformer, TargetTransformer):
        obj = cls()
        assert obj._input_data_dim is None and obj._output_data_dim is None
        assert obj.get_params() == {}
