import pytest

import velora_ts_libs.qarn.transformers.preprocessing.ts_transformer as tt


class Recorder:
    """Stands in for the message catalogue and keeps the calls."""
    calls = []

    @classmethod
    def get_message(cls, *args, message_id=None):
        cls.calls.append((message_id, args))
        return f"{message_id}|{'|'.join(args)}"


@pytest.fixture
def messages(monkeypatch):
    Recorder.calls = []
    monkeypatch.setattr(tt, "Messages", Recorder)
    return Recorder
