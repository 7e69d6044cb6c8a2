import pytest

from velora_ts_libs.utils.messages.messages import Messages


@pytest.mark.parametrize("args, message_id, pieces", [
    (("AutoRegression",), "VELORATSLIBS0036E", ["VELORATSLIBS0036E", "AutoRegression"]),
    (("10", "3", "7"), "VELORATSLIBS0029E", ["10", "3", "7"]),
    ((), "VELORATSLIBS0037E", ["VELORATSLIBS0037E", "tiny"]),
    ((1, "x"), "VELORATSLIBS9999E", ["VELORATSLIBS9999E", "1", "x"]),
])
def test_texts_name_the_values(args, message_id, pieces):
    text = Messages.get_message(*args, message_id=message_id)
    assert isinstance(text, str)
    for piece in pieces:
        assert piece in text


def test_called_on_class_or_instance():
    assert Messages().get_message(message_id="VELORATSLIBS0032E") == \
        Messages.get_message(message_id="VELORATSLIBS0032E")
    with pytest.raises(TypeError):
        Messages.get_message("x", "VELORATSLIBS0032E", id=1)
