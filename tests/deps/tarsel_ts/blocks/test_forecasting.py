"""Fitted forecasting blocks save and load through the catalog and ModuleBase with the same forecasts."""
import copyreg
import pickle

import numpy as np
import pytest

from velora_ts_libs.deps import tarsel_core
from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_ts.blocks.forecasting.arima import ARIMA
from velora_ts_libs.deps.tarsel_ts.blocks.forecasting.plim_l2f import NormedL2F


def _series(n=120):
    t = np.arange(n)
    return (50 + 10 * np.sin(2 * np.pi * t / 12) + 0.1 * t + np.random.default_rng(0).normal(0, 0.3, n))[:, None]


def _arima():
    return ARIMA(prediction_horizon=6, samples_per_season=12).fit(_series())


def _l2f():
    return NormedL2F(lookback_win=12, prediction_horizon=6).fit(_series())


def _arima_with_history():
    return ARIMA(prediction_horizon=6, samples_per_season=12).fit(_series()[:100])


FITTED = [pytest.param(_arima, id="ARIMA"), pytest.param(_l2f, id="NormedL2F")]


def _forecasts(block):
    return block.predict(_series()[-24:])


@pytest.mark.parametrize("make", FITTED)
def test_a_fitted_forecasting_block_round_trips_through_the_catalog(tmp_path, make):
    block = make()
    expected = _forecasts(block)
    catalog = ArtifactCatalog([Repository(str(tmp_path / "repo"), default_repository=True)])
    catalog.save(block, ["en"], model_name="forecaster")
    back = catalog.load("forecaster")
    assert type(back) is type(block)
    np.testing.assert_array_equal(_forecasts(back), expected)


@pytest.mark.parametrize("make", FITTED)
def test_a_fitted_forecasting_block_round_trips_through_module_base(tmp_path, make):
    block = make()
    expected = _forecasts(block)
    block.save(str(tmp_path / "saved"))
    back = tarsel_core.load(str(tmp_path / "saved"))
    np.testing.assert_array_equal(_forecasts(back), expected)
    # predicting did not change the saved block: a second load forecasts alike
    np.testing.assert_array_equal(_forecasts(tarsel_core.load(str(tmp_path / "saved"))), expected)


def test_the_restored_arima_block_keeps_its_engine_models_and_keywords(tmp_path):
    block = _arima_with_history()
    block.save(str(tmp_path / "saved"))
    back = tarsel_core.load(str(tmp_path / "saved"))
    wrapped, original = back._wrapped_model, block._wrapped_model
    assert wrapped.get_params() == original.get_params() and wrapped.get_params()["samples_per_season"] == 12
    assert [m.last_time_updated for m in wrapped.model] == [m.last_time_updated for m in original.model]
    np.testing.assert_array_equal(back.predict(None), block.predict(None))


class _EngineModelState:
    """Pickles as an engine model restored from `state` (the form a saved engine model takes)."""

    def __init__(self, state):
        self.state = state

    @property
    def __class__(self):  # pickle writes NEWOBJ only for an object of the class it names
        from velora_ts_libs.deps.qivo.forecasters import ForecastingModel
        return ForecastingModel

    def __reduce__(self):
        return (copyreg.__newobj__, (self.__class__,), self.state)


@pytest.mark.parametrize("damage", [
    lambda s: s[: len(s) // 2],
    lambda s: np.r_[0.0, np.frombuffer(s, dtype=np.float64)[1:]].tobytes(),
    lambda s: np.full(len(s) // 8, 1e300).tobytes(),
    lambda s: np.random.default_rng(1).bytes(len(s)),
], ids=["truncated", "no magic", "huge values", "noise"])
def test_a_damaged_engine_state_is_refused_on_load(tmp_path, damage):
    directory = tmp_path / "saved"
    block = _arima()
    block.save(str(directory))
    [path] = [p for p in directory.glob("object_*.pkl") if b"ForecastingModel" in p.read_bytes()]
    forecaster = block._wrapped_model
    forecaster.model = [_EngineModelState(damage(forecaster.model[0].__getstate__()))]
    path.write_bytes(pickle.dumps(forecaster, protocol=5))
    with pytest.raises(ValueError, match="model state|not a saved model"):
        tarsel_core.load(str(directory))
