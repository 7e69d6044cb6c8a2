import pandas as pd
import pytest

from velora_ts_libs.deps.qarn.failure_prediction.preprocessing import generate_failure_targets, generate_key_col

T = pd.Timestamp


def test_keys_are_floored_unique_and_sorted_per_asset():
    sensor = pd.DataFrame({
        "unit": [2, 1, 1, 1, 2, 1],
        "stamp": pd.to_datetime(["2021-01-02 03:00", "2021-01-01 05:00", "2021-01-01 07:00",
                                 "2021-01-03 01:00", "2021-01-01 00:00", None]),
    })
    keys = generate_key_col(sensor, "stamp", "unit", "1D")
    assert list(keys.columns) == ["asset_id", "datetime"]
    assert keys["asset_id"].tolist() == [1, 1, 2, 2]
    assert keys["datetime"].tolist() == [T("2021-01-01"), T("2021-01-03"), T("2021-01-01"), T("2021-01-02")]
    assert keys.index.tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("types, no_failure, expected", [
    (["x", "y"], "0", ["0", "x", "y", "0"]),
    ([3, 4], 0, [0, 3, 4, 0]),
    (None, 0, [0, 1, 1, 0]),  # no type column: failures are labelled 1
])
def test_failure_labels_come_from_the_next_failure_inside_the_window(types, no_failure, expected):
    keys = pd.DataFrame({"asset_id": ["a", "a", "b", "b"],
                         "datetime": [T("2021-01-01"), T("2021-01-03"), T("2021-01-02"), T("2021-01-04")]})
    failures = pd.DataFrame({"unit": ["a", "b", "a"],
                             "when": [T("2021-01-05"), T("2021-01-04"), T("2021-01-09")]})
    if types is not None:
        failures["kind"] = types + types[:1]
    labels = generate_failure_targets(failures, keys, "2D", "unit", "when", "kind")
    assert list(labels.columns) == ["asset_id", "datetime", "target_label"]
    # a@01-01: (01-01, 01-03] holds nothing; a@01-03: 01-05 is in (01-03, 01-05];
    # b@01-02: 01-04 is in; b@01-04: a failure at the key time itself is not after it.
    assert labels["target_label"].tolist() == expected
    assert labels["target_label"].tolist()[0] == no_failure


def test_failure_labels_take_the_first_failure_and_keep_the_key_order():
    keys = pd.DataFrame({"asset_id": [7, 7], "datetime": [T("2021-01-02"), T("2021-01-01")]})
    failures = pd.DataFrame({"unit": [7, 7, 7], "when": [T("2021-01-03"), T("2021-01-02 12:00"), T("2021-01-10")],
                             "kind": [1, 2, 3]})
    labels = generate_failure_targets(failures, keys, pd.Timedelta("3D"), "unit", "when", "kind")
    assert labels["target_label"].tolist() == [2, 2]
    empty = generate_failure_targets(failures.iloc[:0], keys, "3D", "unit", "when", "kind")
    assert empty["target_label"].tolist() == [0, 0]
