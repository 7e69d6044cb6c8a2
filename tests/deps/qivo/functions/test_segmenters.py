import numpy as np
import pytest

from velora_ts_libs.deps.qivo.functions.segmenters import RegressionSegmenter, regression


@pytest.mark.parametrize("args, error", [((-1.0, 1), ValueError), ((1.0, 0), ValueError), ((1.0, 1.5), TypeError)])
def test_segmenter_arguments(args, error):
    with pytest.raises(error):
        regression(*args)


def test_segmenter_results():
    seg = regression(0.01, 2)
    assert isinstance(seg, RegressionSegmenter)
    y = np.r_[np.arange(20.0), 20 - np.arange(20.0)]
    pieces = seg.segment(y)
    assert pieces[:, 0].tolist()[0] == 0 and pieces[-1, 1] == 40 and np.all(pieces[1:, 0] == pieces[:-1, 1])
    np.testing.assert_allclose(seg(y), y, atol=0.05)
    with pytest.raises(ValueError, match="NaN"):
        seg.transform([1.0, np.nan])
    with pytest.raises(ValueError, match="1-D"):
        seg.transform(np.ones((2, 2)))
