import numpy as np

from velora_ts_libs.deps.qarn.time_series.augmentor import Noise


def test_noise():
    rng = np.random.default_rng(0)
    data = rng.normal(scale=[1.0, 10.0], size=(2000, 2))
    noisy = Noise(noise_level=0.1, random_state=0).fit(data).transform(data)
    np.testing.assert_allclose((noisy - data).std(0), [0.1, 1.0], rtol=0.1)
