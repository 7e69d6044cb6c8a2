import numpy as np
import pytest

import velora_ts_libs.deps.qarn.anomaly_detection.algorithms as algorithms
from velora_ts_libs.deps.qarn.anomaly_detection.gaussian_graphical_anomaly_model import GaussianGraphicalModel


def test_gaussian_graphical_model_scores_by_its_precision(spiky):
    ggm = GaussianGraphicalModel(base_learner=algorithms.GraphPgscps(sparsity=5, reg=0.1)).fit(spiky)
    Z = (spiky - spiky.mean(0)) / spiky.std(0)
    D = Z - ggm.location_
    np.testing.assert_allclose(ggm.predict(spiky), np.einsum("ij,jk,ik->i", D, ggm.precision_, D))
    assert int(np.argmax(ggm.predict(spiky))) == 250
    smooth = GaussianGraphicalModel(sliding_window_size=4).fit(spiky).predict(spiky)
    raw = GaussianGraphicalModel().fit(spiky).predict(spiky)
    assert smooth[3] == pytest.approx(raw[:4].mean()) and smooth[10] == pytest.approx(raw[7:11].mean())
    assert ggm.base_learner.__dict__.get("precision_") is None  # the given learner stays unfitted
