"""The Artifactory remote against a real HTTP server on 127.0.0.1 speaking the REST subset."""
import io
import os
import time
import zipfile

import pytest
import requests

from velora_ts_libs.deps.tarsel_core.beta.remotes import base
from velora_ts_libs.deps.tarsel_core.beta.remotes.artifactory import ArtifactoryRemote

from tests.deps.tarsel_core.tarsel_core_fixtures import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO


@pytest.fixture
def remote(artifactory):
    return ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)


def test_base_urls_with_and_without_trailing_slash(artifactory):
    a = ArtifactoryRemote("https://host/prefix", "repo", "u", "p")
    b = ArtifactoryRemote("https://host/prefix/", "repo", "u", "p")
    assert a.api_base_url == b.api_base_url == "https://host/prefix/artifactory/api/storage/repo"
    assert a.file_io_base_url == b.file_io_base_url == "https://host/prefix/artifactory/repo"
    assert isinstance(a, base.RemoteClient)
    assert ArtifactoryRemote.__doc__ == "An implementation of a RemoteClient for Artifactory"
    with pytest.raises(TypeError):
        ArtifactoryRemote(5, "repo", "u", "p")


def test_upload_list_download_round_trip(remote, artifactory, tmp_path, capsys):
    big = os.urandom(2_500_000)  # several chunks of 1,000,000 bytes
    src = tmp_path / "big.zip"
    src.write_bytes(big)
    assert remote.upload(str(src), "blocks/categories/test.zip") is None
    assert artifactory.state.files["blocks/categories/test.zip"] == big
    (tmp_path / "small.zip").write_bytes(b"s")
    remote.upload(str(tmp_path / "small.zip"), "blocks/categories/sub/other.zip")
    assert remote.list("blocks/categories") == ["test.zip", "sub"]
    assert remote._files("blocks/categories") == [("test.zip", len(big))]  # files only, with their sizes
    assert remote.list("missing") == [] and remote._files("missing") == []
    dst = tmp_path / "out" / "copy.zip"
    dst.parent.mkdir()
    assert remote.download("blocks/categories/test.zip", str(dst)) is None
    assert dst.read_bytes() == big and os.listdir(dst.parent) == ["copy.zip"]
    assert capsys.readouterr().out == ""
    methods = [(m, p) for m, p, ok, _ in artifactory.state.requests]
    assert ("GET", f"/artifactory/api/storage/{REPO}/blocks/categories/?list") in methods
    assert all(ok for _, _, ok, _ in artifactory.state.requests)


def test_uris_lose_their_leading_slashes(remote, artifactory, monkeypatch):
    class Raw(io.BytesIO):
        def read1(self, n, decode_content=None):
            return super().read1(n)

    class Reply:
        status_code = 200
        raw = Raw(b'{"files": [{"uri": "//a/b.zip"}, {"uri": "/c.zip"}, {"uri": "d"}]}')

        def raise_for_status(self):
            pass

        def close(self):
            pass
    sent = []
    monkeypatch.setattr(requests, "get", lambda url, **kw: sent.append(url) or Reply())
    assert remote.list("/lead") == ["a/b.zip", "c.zip", "d"]
    assert sent == [f"{remote.api_base_url}//lead/?list"]  # a leading "/" is sent as given


@pytest.mark.parametrize("name", ["a?b.zip", "c#d.zip", "e f%20.zip", "ü.zip"])
def test_paths_are_percent_encoded(remote, artifactory, tmp_path, name):
    src = tmp_path / "f"
    src.write_bytes(b"payload")
    remote.upload(str(src), f"dir/{name}")
    assert artifactory.state.files == {f"dir/{name}": b"payload"}
    remote.download(f"dir/{name}", str(tmp_path / "g"))
    assert (tmp_path / "g").read_bytes() == b"payload"
    assert remote.list("dir") == [name]


@pytest.mark.parametrize("path", ["../other-repo/x.zip", "a/./b.zip", "a/..", "."])
def test_dot_segments_are_refused(remote, artifactory, tmp_path, path):
    (tmp_path / "f").write_bytes(b"x")
    for call in (lambda: remote.upload(str(tmp_path / "f"), path), lambda: remote.download(path, str(tmp_path / "g")),
                 lambda: remote.list(path)):
        with pytest.raises(ValueError, match="'.' or '..'"):
            call()
    assert artifactory.state.requests == []


def test_missing_file_prints_and_raises_without_a_local_file(remote, tmp_path, capsys):
    dst = tmp_path / "never.zip"
    with pytest.raises(requests.HTTPError) as info:
        remote.download("nope/x.zip", str(dst))
    assert info.value.response.status_code == 404
    assert capsys.readouterr().out == "Failed to download file nope/x.zip\nFile not found.\n"
    assert os.listdir(tmp_path) == []


def test_truncated_body_leaves_no_file(remote, artifactory, tmp_path):
    artifactory.state.files["cut.zip"] = os.urandom(3_000_000)
    artifactory.state.short.add("cut.zip")
    dst = tmp_path / "cut.zip"
    dst.write_bytes(b"previous content")
    with pytest.raises((requests.RequestException, Exception)):
        remote.download("cut.zip", str(dst))
    assert dst.read_bytes() == b"previous content" and os.listdir(tmp_path) == ["cut.zip"]


def test_wrong_credentials(artifactory, tmp_path, capsys):
    bad = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, "wrong-password")
    (tmp_path / "f").write_bytes(b"x")
    artifactory.state.files["d/x.zip"] = b"x"
    for call, line in ((lambda: bad.list("d"), "Failed to list files in d"),
                       (lambda: bad.upload(str(tmp_path / "f"), "d/y.zip"), f"Failed to upload file {tmp_path / 'f'}"),
                       (lambda: bad.download("d/x.zip", str(tmp_path / "g")), "Failed to download file d/x.zip")):
        with pytest.raises(requests.HTTPError) as info:
            call()
        assert info.value.response.status_code == 401
        out = capsys.readouterr().out
        assert out.splitlines()[0] == line and "Bad credentials" in out
        assert "wrong-password" not in out
    assert not (tmp_path / "g").exists()


# ---- servers that stall, trickle, reset or encode ----------------------------------

def test_every_call_ends_within_the_transfer_bounds(bad_server, short_timeouts, tmp_path):
    remote = ArtifactoryRemote(bad_server.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    src, dst = tmp_path / "src.zip", tmp_path / "dst.zip"
    src.write_bytes(os.urandom(1000))
    dst.write_bytes(b"previous content")
    for call in (lambda: remote.list("d"), lambda: remote.upload(str(src), "d/x.zip"),
                 lambda: remote.download("d/x.zip", str(dst))):
        t0 = time.monotonic()
        with pytest.raises(requests.RequestException):
            call()
        assert time.monotonic() - t0 < 4
    assert dst.read_bytes() == b"previous content" and sorted(os.listdir(tmp_path)) == ["dst.zip", "src.zip"]


@pytest.mark.parametrize("target", ["model.zip", "data.bin"])
def test_a_gzip_encoded_answer_is_decoded(remote, artifactory, tmp_path, target):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("config.json", "{}" + " " * 200_000)
    artifactory.state.files["m.zip"] = data = buffer.getvalue()
    artifactory.state.gzipped.add("m.zip")
    remote.download("m.zip", str(tmp_path / target))
    assert (tmp_path / target).read_bytes() == data and os.listdir(tmp_path) == [target]
    assert all(h.get("Accept-Encoding") == "identity" for m, p, ok, h in artifactory.state.requests if m == "GET")


def _calls(remote, tmp_path):
    src = tmp_path / "src.zip"
    src.write_bytes(os.urandom(1000))
    return {"list": lambda: remote.list("d"), "upload": lambda: remote.upload(str(src), "d/x.zip"),
            "download": lambda: remote.download("d/x.zip", str(tmp_path / "dst.zip"))}


@pytest.mark.parametrize("hostile_server", ["slow status", "continue", "redirects"], indirect=True)
@pytest.mark.parametrize("call", ["list", "upload", "download"])
def test_the_deadline_covers_status_line_headers_and_redirects(hostile_server, short_timeouts, tmp_path, call):
    remote = ArtifactoryRemote(hostile_server.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    t0 = time.monotonic()
    with pytest.raises(requests.Timeout, match="did not complete within transfer_timeout"):
        _calls(remote, tmp_path)[call]()
    assert time.monotonic() - t0 < 4
    assert sorted(os.listdir(tmp_path)) == ["src.zip"]


@pytest.mark.parametrize("hostile_server, call, error, message", [
    ("gzip bomb", "list", ValueError, r"The file list holds more than max_answer_bytes \(67108864 bytes\)"),
    (("gzip bomb", 500), "list", requests.HTTPError, "500"),
    ("gzip bomb", "download", ValueError, r"expands more than max_entry_ratio \(100-fold\)"),
], indirect=["hostile_server"])
def test_encoded_answers_decode_within_bounds(hostile_server, tmp_path, call, error, message):
    remote = ArtifactoryRemote(hostile_server.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    with pytest.raises(error, match=message):
        _calls(remote, tmp_path)[call]()
    assert sorted(os.listdir(tmp_path)) == ["src.zip"]


@pytest.mark.parametrize("url", ["http://artifacts.example.com", "ftp://127.0.0.1", "http://"])
def test_credentials_go_over_https_or_to_the_loopback_interface_only(url):
    with pytest.raises(ValueError, match="artifactory_url must be an https URL"):
        ArtifactoryRemote(url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    assert ArtifactoryRemote("https://artifacts.example.com", REPO, "u", "p").api_base_url.startswith("https://")


@pytest.mark.parametrize("length", ["-5", "abc", "1e3"])
def test_a_content_length_that_is_no_byte_count_is_refused(remote, artifactory, tmp_path, monkeypatch, length):
    artifactory.state.files["f.bin"] = b"data"
    real_send = artifactory.RequestHandlerClass._send

    def send(self, status, body=b"", headers=(), **kw):
        return real_send(self, status, body, headers, length=length if status == 200 else kw.get("length"))
    monkeypatch.setattr(artifactory.RequestHandlerClass, "_send", send)
    with pytest.raises(ValueError, match=f"Content-Length '{length}' is not a byte count"):
        remote.download("f.bin", str(tmp_path / "f.bin"))
    assert os.listdir(tmp_path) == []
