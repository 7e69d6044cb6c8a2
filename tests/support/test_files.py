"""The support layer's file helpers: whole-file reads, atomic writes and streamed downloads."""
import errno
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


@pytest.mark.parametrize("encoding, wrap", [("gzip", lambda d: __import__("gzip").compress(d)),
                                            ("deflate", lambda d: __import__("zlib").compress(d)),
                                            ("identity", lambda d: d), (None, lambda d: d)])
def test_download_decodes_the_content_encoding(tmp_path, encoding, wrap):
    data = os.urandom(3000) + bytes(5000)
    body = wrap(data)
    probe.download_to_file(Source(body), str(tmp_path / "out"), 1000, len(body), encoding=encoding)
    assert (tmp_path / "out").read_bytes() == data


def test_download_refuses_cut_or_unknown_encodings_and_what_verify_refuses(tmp_path):
    import gzip
    target = tmp_path / "out"
    target.write_bytes(b"old")
    body = gzip.compress(os.urandom(5000))
    cases = [(dict(announced=None, encoding="gzip"), body[:-20], EOFError),
             (dict(announced=None, encoding="br"), body, ValueError),
             (dict(verify=lambda p: (_ for _ in ()).throw(OSError("refused"))), b"data", OSError)]
    for kwargs, source, error in cases:
        with pytest.raises(error):
            probe.download_to_file(Source(source), str(target), 1000, **kwargs)
        assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["out"]


def test_a_trickling_body_ends_at_the_deadline(tmp_path):
    import time

    class Trickle(Source):
        def read1(self, n):
            time.sleep(0.05)
            return b"x"
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):
        probe.download_to_file(Trickle(b""), str(tmp_path / "out"), 1000, deadline=0.3)
    assert time.monotonic() - t0 < 2 and os.listdir(tmp_path) == []


def test_sweep_removes_only_unowned_stale_leftovers(tmp_path):
    import fcntl
    import time
    old = time.time() - 3600
    names = {".a.zip.x1.tmp": "stale", ".b.json.x2.part": "stale", ".c.zip.x3.tmp": "held", ".d.zip.x4.tmp": "new",
             "e.zip": "kept", ".f.zip.lock": "kept"}
    for name, kind in names.items():
        (tmp_path / name).write_bytes(b"x")
        if kind != "new":
            os.utime(tmp_path / name, (old, old))
    (tmp_path / "velora-load-q").mkdir()
    os.utime(tmp_path / "velora-load-q", (old, old))
    held = open(tmp_path / ".c.zip.x3.tmp", "rb")
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        assert probe.sweep_stale(str(tmp_path), 600.0) == 2
        assert sorted(os.listdir(tmp_path)) == sorted(n for n, k in names.items() if k != "stale") + ["velora-load-q"]
        assert probe.sweep_stale(str(tmp_path), 600.0, "velora-load-") == 1
    finally:
        held.close()


def test_sweep_beside_an_output_takes_only_its_own_leftovers(tmp_path):
    import fcntl
    import time
    old = time.time() - 3600
    names = {".pool.h5.ab_3x9zq.tmp": "stale", ".pool.h5.held0000.tmp": "held", ".pool.h5.fresh000.tmp": "new",
             ".pool.h5.tmp": "kept", ".pool.h5.toolong99.tmp": "kept", ".pool.h5.ABCDEFGH.tmp": "kept",
             ".pool.h5.abcdefgh.part": "kept", ".other.h5.abcdefgh.tmp": "kept", ".notes.tmp": "kept",
             "pool.h5": "kept"}
    for name, kind in names.items():
        (tmp_path / name).write_bytes(b"x")
        if kind != "new":
            os.utime(tmp_path / name, (old, old))
    held = open(tmp_path / ".pool.h5.held0000.tmp", "rb")
    fcntl.flock(held, fcntl.LOCK_EX)
    try:
        assert probe.sweep_stale_beside(str(tmp_path / "pool.h5"), 60.0) == 1
        assert sorted(os.listdir(tmp_path)) == sorted(n for n, k in names.items() if k != "stale")
    finally:
        held.close()
    assert probe.sweep_stale_beside(str(tmp_path / "missing-folder" / "pool.h5"), 60.0) == 0


@pytest.mark.parametrize("err, cls", [(errno.ENOENT, FileNotFoundError), (errno.EACCES, PermissionError),
                                      (errno.EROFS, OSError)])
def test_os_errors_carry_the_systems_errno_message_and_file(err, cls):
    with pytest.raises(OSError) as info:
        probe.os_error(err, "/some/file", "Cannot do it")
    assert type(info.value) is cls and (info.value.errno, info.value.strerror, info.value.filename) == (
        err, os.strerror(err), "/some/file")
    assert info.value.__notes__ == ["Cannot do it"]
    with pytest.raises(cls) as bare:
        probe.os_error(err, "/some/file")
    assert not hasattr(bare.value, "__notes__")
