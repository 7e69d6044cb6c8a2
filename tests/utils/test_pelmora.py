from velora_ts_libs.utils.pelmora import Forecasters


def test_algorithm_names():
    assert (Forecasters.hw, Forecasters.arima, Forecasters.bats) == ("hw", "arima", "bats")
    assert Forecasters.autoforecaster == "autoforecaster" and Forecasters.arimax_dmlr == "arimax_dmlr"
