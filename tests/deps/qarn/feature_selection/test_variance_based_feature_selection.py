import numpy as np
import pytest
from sklearn.datasets import make_classification

from velora_ts_libs.deps.qarn.feature_selection.variance_based_feature_selection import (
    LowVarianceFeatureElimination)


@pytest.fixture(scope="module")
def data():
    return make_classification(200, 6, n_informative=3, weights=[0.85], random_state=0)


def test_low_variance_elimination_is_scale_free(data):
    X, _ = data
    Z = np.c_[X * 1e-6, np.full(200, 3.0), np.r_[np.zeros(199), 1.0]]
    sel = LowVarianceFeatureElimination().fit(Z)
    assert sel.get_support().tolist() == [True] * 6 + [False, True] and sel.variances_[6] == 0
    sel = LowVarianceFeatureElimination(threshold=0.01).fit(Z)      # one spike in 200 rows: 0.005
    assert sel.get_support().tolist() == [True] * 6 + [False, False] and sel.transform(Z).shape == (200, 6)
    with pytest.raises(ValueError, match="threshold"):
        LowVarianceFeatureElimination(threshold=0.5).fit(X)
