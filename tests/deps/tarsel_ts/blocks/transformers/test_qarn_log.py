import numpy as np
import pandas as pd

from velora_ts_libs.deps.tarsel_ts.blocks.transformers.qarn_log import Log as LogBlock


def test_log_block():
    frame = pd.DataFrame({"a": [0.0, 3.0], "b": [1.0, 4.0]})
    out = LogBlock().fit(frame).transform(frame)
    assert isinstance(out, np.ndarray)  # frames reach the wrapped transform as numpy arrays
    np.testing.assert_allclose(out, np.log1p(frame.to_numpy()))
