import pytest

from velora_ts_libs.deps.qivo.exceptions import TSError


def test_tserror_carries_its_message():
    e = TSError("n=0 is invalid")
    assert isinstance(e, Exception) and e.args == ("n=0 is invalid",) and str(e) == "n=0 is invalid"
    with pytest.raises(TSError):
        raise e
