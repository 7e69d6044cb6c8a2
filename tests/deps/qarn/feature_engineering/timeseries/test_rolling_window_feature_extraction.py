import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from velora_ts_libs.deps.qarn.failure_prediction.preprocessing import generate_key_col
from velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction import (
    SimpleSummaryStats)


def sensor_table(n_assets=3, n=40, seed=0):
    rng = np.random.default_rng(seed)
    frames = []
    for a in range(n_assets):
        times = pd.date_range("2021-01-01", periods=n, freq="6h") + pd.Timedelta(hours=a)
        x1 = rng.normal(size=n)
        x1[rng.random(n) < 0.1] = np.nan
        frames.append(pd.DataFrame({"unit": a, "stamp": times.strftime("%Y-%m-%d %H:%M:%S"),
                                    "x1": x1, "x2": rng.normal(size=n)}))
    return pd.concat(frames, ignore_index=True).sample(frac=1.0, random_state=seed)


def pandas_features(sensor, window, keys=None):
    """The same features with pandas: rolling per asset, then the last reading at or before a key."""
    d = sensor.assign(stamp=pd.to_datetime(sensor["stamp"])).sort_values(["unit", "stamp"])
    stats = d.groupby("unit").rolling(window, on="stamp")[["x1", "x2"]].agg(["mean", "std", "min", "max"])
    stats.columns = ["_".join(c) for c in stats.columns]
    stats = stats.reset_index().drop(columns="level_1", errors="ignore")
    if keys is None:
        return stats
    return pd.merge_asof(keys.sort_values("datetime"), stats.sort_values("stamp"), left_on="datetime",
                         right_on="stamp", left_by="asset_id", right_by="unit").sort_values(["asset_id", "datetime"])


def test_summary_features_match_pandas_rolling_at_every_reading_and_at_keys():
    sensor = sensor_table()
    gen = SimpleSummaryStats("unit", ["x1", "x2"], "stamp", "%Y-%m-%d %H:%M:%S", "1D")
    names = gen.get_feature_names()
    assert names == ["asset_id", "datetime"] + [f"{c}_{s}" for c in ("x1", "x2") for s in ("mean", "std", "min", "max")]
    own = gen.fit_transform(sensor)
    assert list(own.columns) == names and len(own) == len(sensor)
    assert own["asset_id"].tolist() == sensor["unit"].tolist()  # the readings' own order
    ours = own.sort_values(["asset_id", "datetime"])
    ref = pandas_features(sensor, "1D")
    np.testing.assert_allclose(ours[names[2:]].to_numpy(), ref[names[2:]].to_numpy(), rtol=1e-12, equal_nan=True)

    keys = generate_key_col(sensor.assign(stamp=pd.to_datetime(sensor["stamp"])), "stamp", "unit", "1D")
    keys = keys.assign(target_label=0)
    at_keys = gen.fit_transform(sensor, keys)
    assert at_keys[["asset_id", "datetime"]].equals(keys[["asset_id", "datetime"]])
    ref = pandas_features(sensor, "1D", keys)
    np.testing.assert_allclose(at_keys[names[2:]].to_numpy(), ref[names[2:]].to_numpy(), rtol=1e-12, equal_nan=True)


def test_summary_feature_names_never_carry_key_words_and_settings_are_updatable():
    gen = SimpleSummaryStats(sensor_feature_columns=["asset_id_temp", "datetime_x", "target_label"])
    names = gen.get_feature_names()[2:]
    assert not any(w in n for n in names for w in ("asset_id", "datetime", "target_label"))
    assert gen._update_param("rolling_window_size", "2D") is gen and gen.rolling_window_size == "2D"
    assert clone(gen).get_params() == gen.get_params()
    with pytest.raises(ValueError, match="no column 'x9'"):
        SimpleSummaryStats("unit", ["x9"], "stamp").fit(sensor_table())
    with pytest.raises(TypeError):
        SimpleSummaryStats("unit", ["x1"], "stamp").fit(sensor_table().to_numpy())


def test_summary_features_read_each_sensor_column_by_its_own_name():
    sensor = sensor_table(n_assets=1, n=8).sort_index()
    gen = SimpleSummaryStats("unit", ["x1", "x2"], "stamp", rolling_window_size="1h")
    want = gen.fit_transform(sensor)
    # a block in the other byte order, whose columns pandas cannot select together
    swapped = sensor.copy()
    swapped[["x1", "x2"]] = sensor[["x1", "x2"]].to_numpy().astype(">f8")
    pd.testing.assert_frame_equal(gen.transform(swapped), want)
    # a name that selects two columns has no one value per row
    twice = sensor.set_axis(["unit", "stamp", "x1", "x2"], axis=1)
    twice.insert(2, "x1", 0.0, allow_duplicates=True)
    with pytest.raises(ValueError, match="more than one column 'x1'"):
        gen.transform(twice)
