"""The support layer's file helpers: whole-file reads, atomic writes and streamed downloads."""
import io
import os

import pytest

probe = pytest.importorskip("velora_ts_libs._support_probe")


class Source(io.BytesIO):
    """A body to download: records the sizes asked for and whether it was closed; fails at a read if told."""

    def __init__(self, data, fail_at=None):
        super().__init__(data)
        self.asked, self.fail_at, self.was_closed = [], fail_at, False

    def read(self, n=-1):
        self.asked.append(n)
        if self.fail_at is not None and len(self.asked) > self.fail_at:
            raise ConnectionResetError("cut")
        return super().read(n)

    def close(self):
        self.was_closed = True
        super().close()


@pytest.mark.parametrize("data, announced", [(b"", None), (b"0123456789", None), (b"0123456789", 10),
                                             (b"0123456789", "10")])
def test_download_replaces_the_file_when_complete(tmp_path, data, announced):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old")
    source = Source(data)
    probe.download_to_file(source, str(target), 4, announced)
    assert target.read_bytes() == data and os.listdir(tmp_path) == ["out.bin"]
    assert set(source.asked) == {4} and source.was_closed


@pytest.mark.parametrize("announced, fail_at, error", [(11, None, EOFError), (9, None, EOFError),
                                                       (None, 1, ConnectionResetError)])
def test_download_that_breaks_leaves_the_old_file(tmp_path, announced, fail_at, error):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old")
    source = Source(b"0123456789", fail_at)
    with pytest.raises(error) as info:
        probe.download_to_file(source, str(target), 4, announced)
    if error is EOFError:
        assert str(info.value) == f"got 10 of {announced}"
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["out.bin"] and source.was_closed


def test_download_into_the_working_directory_and_through_a_progress_wrapper(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    seen = []

    class Bar:
        def __init__(self, file, total):
            self.file = file
            seen.append(("made", total, [n for n in os.listdir() if n.endswith(".part")]))

        def __enter__(self):
            return self

        def write(self, chunk):
            seen.append(len(chunk))
            return self.file.write(chunk)

        def __exit__(self, *exc):
            seen.append(("exit", exc))

    probe.download_to_file(Source(b"abcdefghij"), "out.bin", 4, 10, Bar)
    assert (tmp_path / "out.bin").read_bytes() == b"abcdefghij" and os.listdir(tmp_path) == ["out.bin"]
    (part,) = seen[0][2]
    assert part.startswith(".out.bin.") and seen == [("made", 10, [part]), 4, 4, 2, ("exit", (None, None, None))]
    seen.clear()
    with pytest.raises(ConnectionResetError):
        probe.download_to_file(Source(b"abcdefghij", fail_at=1), "other.bin", 4, None, Bar)
    assert seen[-1] == ("exit", (None, None, None)) and os.listdir(tmp_path) == ["out.bin"]


def test_read_file_closes_the_file_also_when_the_read_fails(tmp_path, monkeypatch):
    path = tmp_path / "f"
    path.write_bytes(b"\x00data")
    assert probe.read_file(str(path)) == b"\x00data"
    opened = []

    class Broken:
        def read(self):
            raise OSError("bad disk")

        def close(self):
            opened.append("closed")

    monkeypatch.setattr(probe, "open", lambda *a: Broken(), raising=False)
    with pytest.raises(OSError, match="bad disk"):
        probe.read_file(str(path))
    assert opened == ["closed"]


def test_atomic_write_and_quiet_removal(tmp_path):
    path = tmp_path / "f.json"
    probe.write_file_atomically(str(path), b"one")
    probe.write_file_atomically(str(path), memoryview(b"two"))
    assert path.read_bytes() == b"two" and os.listdir(tmp_path) == ["f.json"]
    with pytest.raises(FileNotFoundError):
        probe.write_file_atomically(str(tmp_path / "no" / "f"), b"x")
    assert os.listdir(tmp_path) == ["f.json"]
    probe.remove_quietly(str(path))
    probe.remove_quietly(str(path))  # already gone: no error
    assert os.listdir(tmp_path) == []
