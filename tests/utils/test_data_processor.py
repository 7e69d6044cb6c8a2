import logging
from datetime import datetime

import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.utils import constants, data_processor
from velora_ts_libs.utils.data_helper import DataHelper
from velora_ts_libs.utils.data_processor import DataProcessor
from velora_ts_libs.utils.logs import tslogger


def frame(n=101, with_time=True, label=False):
    t = pd.date_range("2021-03-01", periods=n, freq="h")
    data = {"a": np.arange(n, dtype=float), "b": np.arange(n, dtype=float) * 10, "c": -np.arange(n, dtype=float)}
    df = pd.DataFrame(data)
    if with_time:
        df.insert(0, "time", t)
    if label:
        df["label"] = (np.arange(n) % 9 == 0).astype(int)
    return df


# ---- platform modules -------------------------------------------------------------------

def test_constants_and_logger():
    assert constants.VERBOSE is False
    assert constants.LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION in constants.LEARNING_TYPES
    assert [m.name for m in constants.DataType] == ["NUMERIC", "CATEGORICAL", "DATETIME", "TEXT"]
    assert (constants.COLUMN_ROLE_TARGET, constants.COLUMN_ROLE_FEATURE, constants.COLUMN_ROLE_TIMESTAMP,
            constants.COLUMN_ROLE_ANOMALY_LABEL) == ("target", "feature", "timestamp", "anomaly_label")
    assert isinstance(tslogger, logging.Logger) and tslogger.name == "velora_ts_libs"


def test_process_data_returns_the_seven_items():
    df = frame()
    notes = []
    out = DataHelper.process_data(df=df, learning_type=constants.LEARNING_TYPE_TIMESERIES_PREDICTION,
                                  target_columns=[1], feature_columns=None, timestamp_column=0,
                                  anomaly_label_column=None, holdout_size=0.2, user_holdout_df=None,
                                  tshirt_size="L", warn_msg=notes)
    table, holdout, size, targets, features, time, label = out
    assert table is not df and table.equals(df) and holdout is None and size == 0.2
    assert (targets, features, time, label) == ([1], [1, 2, 3], 0, None)
    with pytest.raises(TypeError):
        DataHelper.process_data(df)  # keyword-only


@pytest.mark.parametrize("kw, match", [
    ({"target_columns": [9]}, "target_columns names column 9"),
    ({"feature_columns": [-1]}, "feature_columns names column -1"),
    ({"timestamp_column": 4}, "timestamp_column names column 4"),
    ({"target_columns": [0], "timestamp_column": 0}, "is the time column"),
    ({"target_columns": ["a"]}, "integer column positions"),
    ({"holdout_size": -0.1}, "holdout_size"),
    ({"holdout_size": 2.5}, "holdout_size"),
    ({"tshirt_size": "XXL"}, "t-shirt size"),
    ({"learning_type": "clustering"}, "learning type"),
])
def test_process_data_validates(kw, match):
    with pytest.raises(ValueError, match=match):
        DataHelper.process_data(df=frame(), **kw)


def test_process_data_orders_parses_cuts_and_appends():
    df = frame(30).iloc[::-1].reset_index(drop=True)
    df["time"] = df["time"].astype(str)
    notes = []
    table, *_ = DataHelper.process_data(df=df, timestamp_column=0, tshirt_size="S", warn_msg=notes)
    assert pd.api.types.is_datetime64_any_dtype(table["time"]) and table["time"].is_monotonic_increasing
    assert notes == ["The rows of the table were put in time order."]
    hold = frame(5)
    hold["time"] = hold["time"] + pd.Timedelta(days=30)
    table, holdout, size, *_ = DataHelper.process_data(df=frame(30), timestamp_column=0, user_holdout_df=hold)
    assert len(table) == 35 and size == 5 and holdout.equals(hold)
    big = pd.DataFrame({"v": np.arange(10001.0)})
    notes = []
    table, *_ = DataHelper.process_data(df=big, tshirt_size="S", warn_msg=notes)
    assert len(table) == 10000 and table["v"].iloc[0] == 1.0 and "newest 10000 rows" in notes[0]


# ---- preparation ------------------------------------------------------------------------

def test_defaults_split_without_evaluation_part():
    dp = DataProcessor(target_columns=[1], feature_columns=[2, 3], timestamp_column=0)
    all_df = dp.prep_data(frame())
    assert dp.x_evaluation is None and dp.y_evaluation is None and dp.evaluation_size == 0
    assert dp.train_size + dp.test_size == 101 and dp.test_size == 21
    x_train, y_train = dp.get_x_y_train()
    assert x_train.shape == (80, 3) and y_train.shape == (80, 1) and np.isnan(y_train).all()
    # the hold-out time values are those of exactly the hold-out rows
    assert len(dp.original_time_values_on_holdout) == dp.test_size
    assert dp.original_time_values_on_holdout.iloc[0] == all_df["time"].iloc[80]
    assert dp.target_columns == [0] and dp.feature_columns == [1, 2] and dp.timestamp_column == -1
    assert dp.actual_used_feature_names == ["a", "b", "c"]
    assert pd.api.types.is_datetime64_any_dtype(all_df["time"])


def test_time_column_returned_as_epoch_seconds():
    dp = DataProcessor(target_columns=[1], feature_columns=[2], timestamp_column=0, anomaly_label_column=4,
                       return_timestamp_column=True)
    df = frame(label=True)
    all_df = dp.prep_data(df)
    first = datetime(2021, 3, 1).timestamp()  # local time, as the values carry no zone
    assert dp.x_train[0, 0] == first and dp.y_train[0, 0] == first and dp.x[1, 0] == first + 3600
    assert (dp.timestamp_column, dp.target_columns, dp.feature_columns, dp.anomaly_label_column) == (0, [1], [2], 1)
    assert dp.y.shape == (101, 2) and dp.y[0, 1] == 1
    assert pd.api.types.is_datetime64_any_dtype(all_df["time"])  # the returned table is not converted
    assert (dp.orig_timestamp_column_idx, dp.orig_target_columns_idx, dp.orig_anomaly_label_column_idx) == (0, [1], 4)
    assert dp.actual_used_feature_names == ["time", "a", "b"]


def test_time_requested_without_time_column():
    dp = DataProcessor(target_columns=[0], return_timestamp_column=True, timestamp_column=-1)
    dp.prep_data(frame(20, with_time=False))
    assert dp.timestamp_column == -1 and dp.x.shape == (20, 3) and dp.original_time_values_on_holdout is None


def test_shared_feature_and_target_and_renumbering():
    dp = DataProcessor(target_columns=[2], feature_columns=[0, 2])
    dp.prep_data(frame(20, with_time=False))
    assert dp.orig_data_columns_idx == [2, 0] and dp.orig_target_columns_idx == [2]
    assert dp.target_columns == [0] and dp.feature_columns == [1, 0]
    np.testing.assert_array_equal(dp.x[:, 0], -np.arange(20.0))


def test_evaluation_part_and_its_hold_out_time_values():
    dp = DataProcessor(target_columns=[1], timestamp_column=0, evaluation_param=10)
    all_df = dp.prep_data(frame())
    assert (dp.train_size, dp.test_size, dp.evaluation_size) == (72, 19, 10)
    values = dp.original_time_values_on_holdout
    assert values.tolist() == all_df["time"].iloc[72:91].tolist()
    np.testing.assert_array_equal(dp.x_evaluation[:, 0], np.arange(91, 101))


def test_whole_row_counts_and_one_row():
    dp = DataProcessor(target_columns=[1], timestamp_column=0, holdout_param=1)
    dp.prep_data(frame(10))
    assert dp.test_size == 1 and len(dp.original_time_values_on_holdout) == 1


def test_before_preparation_and_errors():
    dp = DataProcessor()
    assert dp.get_x_y_train() == (None, None) and dp.get_x_y_all() == (None, None)
    with pytest.raises(ValueError, match="^\n Error in splitting x,y into Train/Test lists due to: "):
        dp.get_x_y_train_hold_data()
    with pytest.raises(NotImplementedError, match="^Not implemented$"):
        dp.read_X_Y_holdout_test()
    dp.set_lookback_window(12)
    assert dp.get_lookback_window() == 12
    text_time = frame(20)
    bad = DataProcessor(target_columns=[1], timestamp_column=2, return_timestamp_column=True)
    with pytest.raises(ValueError, match="^Unsupported input type in date column conversion$"):
        bad.prep_data(text_time)
    with pytest.raises(ValueError, match="^Unsupported input type in date column conversion$"):
        DataProcessor._reformat_date(np.zeros((2, 2)), 0)


def test_reformat_date_in_place_with_zones_and_missing_times():
    df = pd.DataFrame({"t": pd.to_datetime(["2020-01-01 00:00:00+00:00", None], utc=True), "v": [1, 2]})
    out = DataProcessor._reformat_date(df, 0)
    assert out is df and df["t"].iloc[0] == 1577836800.0 and np.isnan(df["t"].iloc[1])


def test_verbose_split_lines(monkeypatch, caplog):
    monkeypatch.setattr(data_processor, "VERBOSE", True)
    dp = DataProcessor()
    x, y = pd.DataFrame(np.zeros((10, 2))), pd.DataFrame(np.zeros((10, 1)))
    with caplog.at_level(logging.INFO, logger="velora_ts_libs"):
        dp.split_test_train(x, y, 0.2)
    lines = [r.getMessage() for r in caplog.records]
    frame_type = "<class 'pandas.core.frame.DataFrame'>"
    assert lines == [
        "******************** SPLITTED X/y_train X/y_test: ********************",
        "== Type of input x/y: " + frame_type + frame_type,
        "== input x/y.shape: (10, 2)(10, 1) test_size: 0.2",
        "== test_size: 0.2",
        "== shape of 4 dataframes X/y_train/test after splitting: (8, 2)(8, 1)(2, 2)(2, 1)",
        "*" * 70,
    ]
    monkeypatch.setattr(data_processor, "VERBOSE", False)
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="velora_ts_libs"):
        dp.split_test_train(x, y, 0.2)
    assert caplog.records == []


def test_constructor_stores_parameters():
    dp = DataProcessor()
    assert (dp.holdout_param, dp.evaluation_param, dp.target_columns, dp.feature_columns, dp.random_state,
            dp.sep, dp.engine, dp.skiprows, dp.tshirt_size, dp.return_timestamp_column) == (
        0.2, 0, [], [], 20, "[,|\t]", "python", 0, "L", False)
    assert dp.learning_type == constants.LEARNING_TYPE_TIMESERIES_ANOMALY_PREDICTION
    targets = [3]
    assert DataProcessor(target_columns=targets).target_columns is targets


def test_naive_times_give_the_same_seconds_in_every_host_time_zone(fresh_python, monkeypatch):
    code = """
        import pandas as pd
        from velora_ts_libs.utils.data_processor import DataProcessor
        times = ["2020-01-01 00:00:00", "2020-07-01 12:30:00"]
        naive = pd.DataFrame({"t": pd.to_datetime(times), "v": [1, 2]})
        zoned = pd.DataFrame({"t": pd.to_datetime(times).tz_localize("Europe/Berlin"), "v": [1, 2]})
        print(DataProcessor._reformat_date(naive, 0)["t"].tolist(), DataProcessor._reformat_date(zoned, 0)["t"].tolist())
    """
    seen = set()
    for zone in ("UTC", "America/New_York", "Asia/Kolkata"):
        monkeypatch.setenv("TZ", zone)
        seen.add(fresh_python(code).stdout.strip())
    # naive times read as UTC; zoned ones in their own zone (Berlin is UTC+1 in winter, +2 in summer)
    assert seen == {"[1577836800.0, 1593606600.0] [1577833200.0, 1593599400.0]"}
