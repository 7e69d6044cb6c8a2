import numpy as np
import pandas as pd
import pytest

from velora_ts_libs.deps.qarn.data_sampling.unsupervised.random_sampler import Random_MajorityClass_DownSampler


def classes(n=120, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    y = (X[:, 0] + 0.3 * rng.normal(size=n) > 0.8).astype(int)
    return X, y


def test_down_sampler_keeps_the_minority_and_draws_the_majority_in_order():
    X, y = classes(200)
    Xr, yr = Random_MajorityClass_DownSampler(random_state=0).fit_resample(X, y)
    counts = np.bincount(y)
    assert np.bincount(yr).tolist() == [counts.min(), counts.min()]
    kept = Random_MajorityClass_DownSampler(random_state=0).fit(X, y).sample_indices_
    assert np.all(np.diff(kept) > 0) and np.array_equal(Xr, X[kept])
    assert set(np.flatnonzero(y == 1)) <= set(kept)
    again = Random_MajorityClass_DownSampler(random_state=0).fit_resample(X, y)[1]
    assert np.array_equal(again, yr)
    frame, labels = Random_MajorityClass_DownSampler(random_state=1).fit_resample(pd.DataFrame(X), pd.Series(y))
    assert isinstance(frame, pd.DataFrame) and frame.index.equals(labels.index)
    one = Random_MajorityClass_DownSampler().fit_resample(X[:5], np.zeros(5))
    assert len(one[1]) == 5
    with pytest.raises(ValueError, match="different numbers of rows"):
        Random_MajorityClass_DownSampler().fit_resample(X, y[:-1])
