import random

import pytest

from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import function_map as fm
from velora_ts_libs.qarn.transformers.feature_engineering.timeseries import functions

PANDAS = ["mean", "max", "min", "median", "std", "sum", "count", "skew", "kurt"]
ALIASES = {
    "absoluate_sum_of_change": "absoluate_sum_of_changes",
    "mean_second_derivate_central": "mean_second_derivative_central",
    "wavelet_feature_haar": "wavelet_features",
}


def test_mapping_order_and_size():
    keys = list(fm.MAPPING)
    assert len(keys) == 137 and len(set(keys)) == 137
    assert keys[:9] == PANDAS
    assert keys[9:12] == ["quantile_25", "quantile_75", "quantile_range"]
    assert keys[14] == "absoluate_sum_of_change"
    assert keys[15] == "trend_slop"
    assert keys[19] == "mean_second_derivate_central"
    assert keys[67] == "ans_combe"
    assert keys[135] == "wavelet_feature_haar"
    assert keys[-1] == "identity"


def test_pandas_entries_are_their_names():
    for name in PANDAS:
        assert fm.MAPPING[name] == name
        assert fm.mapper(name) == name


def test_functions_map_to_module_functions():
    for key, value in list(fm.MAPPING.items())[9:]:
        assert value is getattr(functions, ALIASES.get(key, key))
    assert len({id(v) for v in list(fm.MAPPING.values())[9:]}) == 128


@pytest.mark.parametrize("name", ["wavelet_features", "absoluate_sum_of_changes", "nope"])
def test_mapper_unknown_name(name):
    with pytest.raises(KeyError):
        fm.mapper(name)


def test_mapper_call_errors():
    assert fm.mapper(name="wavelet_feature_haar") is functions.wavelet_features
    with pytest.raises(TypeError):
        fm.mapper(["mean"])
    with pytest.raises(TypeError):
        fm.mapper()
    with pytest.raises(TypeError):
        fm.mapper("mean", "max")
    with pytest.raises(TypeError):
        fm.get_random_featureset(size=3)


def test_random_featureset_edges():
    assert fm.get_random_featureset(0) == (None, None)
    pd_names, fn_names = fm.get_random_featureset(137)
    assert sorted(pd_names) == sorted(PANDAS)
    assert sorted(fn_names) == sorted(list(fm.MAPPING)[9:])
    with pytest.raises(ValueError):
        fm.get_random_featureset(138)
    with pytest.raises(ValueError):
        fm.get_random_featureset(-1)
    with pytest.raises(TypeError):
        fm.get_random_featureset(2.5)


@pytest.mark.parametrize("seed,size", [(0, 5), (7, 20), (123, 60), (5, 137)])
def test_seeded_draw_matches_random_sample(seed, size):
    random.seed(seed)
    drawn = random.sample(list(fm.MAPPING.keys()), size)
    random.seed(seed)
    pd_names, fn_names = fm.get_random_featureset(size)
    want_pd = [k for k in drawn if k in PANDAS] or None
    want_fn = [k for k in drawn if k not in PANDAS] or None
    assert (pd_names, fn_names) == (want_pd, want_fn)
    random.seed(seed)
    assert fm.get_random_featureset(feature_set_size=size) == (pd_names, fn_names)


def test_draws_of_one_kind_only():
    seen_fn_only = seen_pd_only = False
    for seed in range(400):
        random.seed(seed)
        pd_names, fn_names = fm.get_random_featureset(2)
        if pd_names is None:
            seen_fn_only = True
            assert len(fn_names) == 2
        if fn_names is None:
            seen_pd_only = True
            assert len(pd_names) == 2
    assert seen_fn_only and seen_pd_only


def test_functions_pickle_by_reference():
    import pickle
    assert pickle.loads(pickle.dumps(fm.mapper("trend_slop"))) is functions.trend_slop
    restored = pickle.loads(pickle.dumps(fm.MAPPING))
    assert list(restored) == list(fm.MAPPING)
    assert restored["wavelet_feature_haar"] is functions.wavelet_features
