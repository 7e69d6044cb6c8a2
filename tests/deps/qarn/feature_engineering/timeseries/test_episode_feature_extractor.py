import numpy as np
import pandas as pd
import pytest


def test_tsfresh_episode_features_and_descriptions():
    from velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor import (
        TSFreshFeatureExtractor)
    from velora_ts_libs.deps.qarn.utils.tsfresh_utils import get_feature_calc_mapper
    rng = np.random.default_rng(0)
    episodes = pd.DataFrame({"eid": [7, 3], "episode_data": [
        pd.DataFrame({"t": np.arange(10), "a": rng.normal(size=10)}),
        pd.DataFrame({"t": np.arange(10), "a": rng.normal(size=10)}).to_dict()]})
    ex = TSFreshFeatureExtractor(episode_id="eid", time_column="t")
    assert ex.extracted_features_columns is None
    out = ex.fit(episodes).transform(episodes)
    assert list(out.index) == [7, 3] and ex.extracted_features_columns == list(out.columns)
    assert "a__mean" in out.columns and all(c.startswith("a__") for c in out.columns)
    assert out.loc[7, "a__mean"] == pytest.approx(episodes.episode_data[0]["a"].mean())
    mapper = get_feature_calc_mapper()
    assert "mean" in mapper and "agg_autocorrelation" in mapper and isinstance(mapper["mean"], str)

    class Sub(TSFreshFeatureExtractor):
        pass
    assert Sub(episode_id="eid", time_column="t").fit(episodes).extracted_features_columns == ex.extracted_features_columns
