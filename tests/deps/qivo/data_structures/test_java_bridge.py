import numpy as np
import pytest

from velora_ts_libs.deps.qivo.data_structures.context import get_or_create
from velora_ts_libs.deps.qivo.data_structures.java_bridge import convert_to_java_list


@pytest.mark.parametrize("args", [([1.0, np.inf],), (get_or_create(), [1.0, np.inf])])
def test_list_bridge_takes_both_call_forms(args):
    out = convert_to_java_list(*args)
    assert isinstance(out, np.ndarray) and out.tolist() == [1.0, np.inf]


def test_list_bridge_refuses_other_argument_counts():
    with pytest.raises(TypeError):
        convert_to_java_list()
    with pytest.raises(TypeError):
        convert_to_java_list(1, 2, 3)
