import numpy as np
import pandas as pd
import pytest

import velora_ts_libs.deps.qarn.utils.data_utils as du
from velora_ts_libs.deps.qarn.utils.data_utils import (
    data_label_split,
    is_present,
    load_seasonal_trend,
    random_train_test_split,
    train_test_split,
)


def test_module_holds_only_the_five_functions():
    names = [n for n in vars(du) if not n.startswith("__")]
    assert names == ["np", "pd", "data_label_split", "train_test_split", "random_train_test_split",
                     "is_present", "load_seasonal_trend"]


def frame(names, rows=4, dtype=float):
    """Column at position c holds 100 c + row number."""
    values = np.array([[100 * c + r for c in range(len(names))] for r in range(rows)], dtype=dtype)
    return pd.DataFrame(values, columns=names)


def col(c, rows=4):
    return np.arange(rows) + 100.0 * c


# ---- data_label_split ----------------------------------------------------------

@pytest.mark.parametrize("names, prefix, data_cols, label_cols", [
    (["a", "b", "lbl_0", "lbl_1"], "lbl_", [0, 1], [2, 3]),
    (["lbl_2", "lbl_3", "a", "b"], "lbl_", [2, 3], [0, 1]),          # labels placed first
    (["a", "b", "lbl_0", "lbl_1"], "  lbl_ ", [0, 1], [2, 3]),       # blanks around the prefix
    (["lbl_5", "lbl_6", "lbl_7", "lbl_8", "lbl_9", "a", "b", "c", "d"], "lbl_", [5, 6, 7, 8], [0, 1, 2, 3]),
    (["a", "b", "lbl_00", "lbl_+1"], "lbl_", [0, 1], [2, 3]),        # int() spellings of the number
])
def test_feature_wise_labels_pair_with_their_data_columns(names, prefix, data_cols, label_cols):
    data, labels = data_label_split(frame(names), prefix)
    np.testing.assert_array_equal(data, np.column_stack([col(c) for c in data_cols]))
    np.testing.assert_array_equal(labels, np.column_stack([col(c) for c in label_cols]))


def test_data_column_without_label_gets_nan_labels():
    data, labels = data_label_split(frame(["a", "b", "lbl_1"]), "lbl_")
    assert data.shape == labels.shape == (4, 2)
    assert np.isnan(labels[:, 0]).all()
    np.testing.assert_array_equal(labels[:, 1], col(2))


def test_prefix_matching_no_column_gives_all_nan_labels():
    f = frame(["a", "b", "c"])
    data, labels = data_label_split(f, "zz")
    np.testing.assert_array_equal(data, f.values)
    assert labels.shape == (4, 3) and np.isnan(labels).all()


def test_nan_labels_beside_int_labels_make_the_labels_float():
    f = frame(["a", "b", "lbl_1"], dtype=np.int64)
    data, labels = data_label_split(f, "lbl_")
    assert data.dtype == np.int64
    assert labels.dtype == np.float64
    np.testing.assert_array_equal(labels[:, 1], col(2))


def test_row_wise_labels():
    data, labels = data_label_split(frame(["a", "b", "lbl"]), "lbl")
    np.testing.assert_array_equal(data, np.column_stack([col(0), col(1)]))
    assert labels.ndim == 1
    np.testing.assert_array_equal(labels, col(2))


def test_row_wise_label_keeps_feature_wise_columns_out_of_the_data():
    data, labels = data_label_split(frame(["a", "b", "y", "y7"]), "y")
    np.testing.assert_array_equal(data, np.column_stack([col(0), col(1)]))
    np.testing.assert_array_equal(labels, col(2))


def test_one_data_column_stays_one_dimensional():
    data, labels = data_label_split(frame(["a", "lbl_0"]), "lbl_")
    assert data.shape == (4,) and labels.shape == (4,)
    np.testing.assert_array_equal(data, col(0))
    np.testing.assert_array_equal(labels, col(1))


def test_label_for_a_position_without_data_is_left_out():
    data, labels = data_label_split(frame(["a", "b", "lbl_7"]), "lbl_")
    np.testing.assert_array_equal(data, np.column_stack([col(0), col(1)]))
    assert np.isnan(labels).all()


@pytest.mark.parametrize("prefix", [None, ""])
def test_no_prefix_returns_none_pair(prefix):
    assert data_label_split(frame(["a", "lbl"]), prefix) == (None, None)


@pytest.mark.parametrize("names, prefix", [
    (["a", "lbl_x"], "lbl_"),
    (["a", "lbl", "lbl_0"], "lbl"),   # "_0" after the prefix is no column number
    (["a", "lbl"], "   "),            # a blank prefix starts every name; "a" is no number
])
def test_label_name_without_a_number_raises_value_error(names, prefix):
    with pytest.raises(ValueError, match="column number"):
        data_label_split(frame(names), prefix)


@pytest.mark.parametrize("test_data, prefix", [
    (np.zeros((3, 2)), None),              # no columns: fails even without a prefix
    (np.zeros((3, 2)), "lbl"),
    (frame(["a", "b"]), 5),                # prefix not a string
    (pd.DataFrame(np.zeros((2, 2))), "x"), # column names not strings
    (frame(["0", "1"]), "   "),            # every column becomes a label column
    (frame(["lbl_0", "lbl_1"]), "lbl_"),
])
def test_unusable_input_raises_attribute_error(test_data, prefix):
    with pytest.raises(AttributeError):
        data_label_split(test_data, prefix)


@pytest.mark.parametrize("names, prefix", [(["a", "lbl_0"], "lbl_"), (["a", "b", "lbl"], "lbl"),
                                           (["a", "lbl"], "lbl")])
def test_results_are_copies_not_views_of_the_frame(names, prefix):
    f = frame(names)
    before = f.copy()
    data, labels = data_label_split(f, prefix)
    data[...] = -1
    labels[...] = -1
    pd.testing.assert_frame_equal(f, before)


def test_keyword_arguments():
    data, labels = data_label_split(label_prefix="lbl", test_data=frame(["a", "lbl"]))
    np.testing.assert_array_equal(labels, col(1))


# ---- train_test_split ------------------------------------------------------------

@pytest.mark.parametrize("kwargs, n_train", [
    ({}, 8),
    ({"test_size": 0.25}, 7),
    ({"test_size": 0.8}, 1),    # (1 - 0.8) * 10 is just below 2
    ({"test_size": 1}, 0),
    ({"test_size": 0}, 10),
    ({"test_rows": 3}, 7),
    ({"test_rows": 3, "test_size": 0.9}, 7),
    ({"test_rows": 2.5}, 7),
    ({"test_rows": 0}, 10),
    ({"test_rows": 10}, 0),
])
def test_split_sizes(kwargs, n_train):
    a = np.arange(20).reshape(10, 2)
    train, test = train_test_split(a, **kwargs)
    np.testing.assert_array_equal(train, a[:n_train])
    np.testing.assert_array_equal(test, a[n_train:])


def test_split_keeps_the_input_type():
    f = pd.DataFrame({"x": range(10)}, index=list("abcdefghij"))
    train, test = train_test_split(f, test_size=0.3)
    assert isinstance(train, pd.DataFrame)
    assert list(train.index) == list("abcdefg") and list(test.index) == list("hij")


@pytest.mark.parametrize("kwargs", [
    {"test_rows": 12}, {"test_rows": -1}, {"test_size": 1.5}, {"test_size": -0.1}, {"test_size": float("nan")},
])
def test_split_outside_the_table_raises_value_error(kwargs):
    # Such sizes would wrap around the table's end instead of splitting it.
    with pytest.raises(ValueError, match="test_rows|test_size"):
        train_test_split(np.arange(10), **kwargs)


def test_split_errors_of_the_input():
    with pytest.raises(AttributeError):
        train_test_split([1, 2, 3])
    with pytest.raises(TypeError):
        train_test_split(type("Shaped", (), {"shape": (4,)})())


# ---- random_train_test_split ---------------------------------------------------------

def test_random_split_of_an_array():
    np.random.seed(0)
    train, test = random_train_test_split(np.arange(20).reshape(10, 2), test_size=0.25)
    assert isinstance(train, pd.DataFrame) and isinstance(test, pd.DataFrame)
    assert len(train) == 8 and len(test) == 2
    assert sorted(list(train.index) + list(test.index)) == list(range(10))
    assert list(train.index) == sorted(train.index)
    np.testing.assert_array_equal(test.values[:, 0], 2 * test.index.values)


def test_random_split_follows_numpy_global_state():
    f = pd.DataFrame({"x": range(30)})
    np.random.seed(7)
    first = random_train_test_split(f)[1].index.tolist()
    np.random.seed(7)
    assert random_train_test_split(f)[1].index.tolist() == first


@pytest.mark.parametrize("test_size, n_test", [(0.35, 4), (0.05, 0), (0.2, 2)])
def test_random_split_counts_round_half_to_even(test_size, n_test):
    train, test = random_train_test_split(np.zeros((10, 1)), test_size=test_size)
    assert len(test) == n_test and len(train) == 10 - n_test


def test_random_split_drops_every_row_of_a_drawn_label():
    f = pd.DataFrame({"x": range(4)}, index=[0, 0, 1, 1])
    np.random.seed(1)
    train, test = random_train_test_split(f, test_size=0.25)
    assert len(test) == 1
    assert test.index[0] not in train.index and len(train) == 2


def test_random_split_passes_pandas_errors():
    with pytest.raises(ValueError):
        random_train_test_split(np.zeros((4, 1)), test_size=1.5)
    with pytest.raises(AttributeError):
        random_train_test_split([1, 2, 3])


# ---- is_present ------------------------------------------------------------------------

@pytest.mark.parametrize("source, target, expected", [
    ([1, 2, 3], [3, 1], True),
    ([1, 2, 3], [0], False),
    ([1, 2, 3], [0, 4], False),
    ([1, 2, 3], [], True),
    (np.array([[1, 2], [3, 4]]), [4, 1], True),
    (np.array([1, 2]), np.array([2, 2, 1]), True),
    (["ab", "c"], "a", False),     # membership, not a substring test
    (["ab", "c"], "ab", True),
])
def test_is_present(source, target, expected):
    assert is_present(source, target) is expected


@pytest.mark.parametrize("source, target, names", [
    ((1, 2), [1], ("<class 'tuple'>", "<class 'list'>")),
    ([1, 2], 1, ("<class 'list'>", "<class 'int'>")),
])
def test_is_present_refuses_other_types(source, target, names):
    with pytest.raises(Exception) as info:
        is_present(source, target)
    assert type(info.value) is Exception
    assert str(info.value) == (f"Comparison of source type {names[0]} with target type {names[1]} "
                               "is not supported.")


# ---- load_seasonal_trend -----------------------------------------------------------------

def test_sample_series_layout():
    df = load_seasonal_trend()
    assert df.shape == (100, 2)
    assert list(df.columns) == ["Time", "Value"]
    assert list(df.index) == list(range(100))
    assert df["Time"].dtype == np.dtype("datetime64[ns]")
    assert df["Value"].dtype == np.float64
    assert (df["Time"].diff().iloc[1:] == pd.Timedelta(days=7)).all()
    assert df["Time"].iloc[0] == pd.Timestamp("2017-05-07")
    assert df["Time"].iloc[-1] == pd.Timestamp("2019-03-31")
    assert df["Time"].iloc[0].day_name() == df["Time"].iloc[-1].day_name() == "Sunday"


@pytest.mark.parametrize("row, date, value", [
    (0, "2017-05-07", 0.0), (6, "2017-06-18", 7.2), (7, "2017-06-25", 1.4), (29, "2017-11-26", 6.8),
    (30, "2017-12-03", 13.0), (31, "2017-12-10", 9.2), (97, "2019-03-17", 25.4), (98, "2019-03-24", 19.6),
    (99, "2019-03-31", 20.8),
])
def test_sample_series_telling_rows(row, date, value):
    df = load_seasonal_trend()
    assert df["Time"].iloc[row] == pd.Timestamp(date)
    assert df["Value"].iloc[row] == value


def test_sample_series_values_are_the_decimal_values():
    values = load_seasonal_trend()["Value"].tolist()
    for i, v in enumerate(values):
        expected = "13.0" if i == 30 else f"{1.2 * (i % 7) + 1.4 * (i // 7):.1f}"
        assert v == float(expected), i     # e.g. 3.6, not the product 1.2 * 3
    assert sum(values) == pytest.approx(1290.0, abs=1e-9)
    assert max(values) == 25.4 and min(values) == 0.0


def test_sample_series_is_a_new_frame_each_call():
    first = load_seasonal_trend()
    first.loc[0, "Value"] = -1.0
    second = load_seasonal_trend()
    assert second is not first and second.loc[0, "Value"] == 0.0


def test_sample_series_takes_no_arguments():
    with pytest.raises(TypeError):
        load_seasonal_trend(1)
    with pytest.raises(TypeError):
        load_seasonal_trend(n=1)
