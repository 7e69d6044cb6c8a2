"""The web client against a real HTTP server on 127.0.0.1 with basic authentication."""
import gc
import io
import json
import logging
import os
import time
import zipfile
import urllib.error
import urllib.request
import warnings

import pytest

from velora_ts_libs.deps.tarsel_core.toolkit import web
from velora_ts_libs.deps.tarsel_core.toolkit.web import WebClient

from tests.deps.tarsel_core.tarsel_core_fixtures import ARTIFACTORY_PASSWORD as PW, ARTIFACTORY_USER as USER, REPO


def file_url(server, path):
    return f"{server.url}/artifactory/{REPO}/{path}"


def test_request_answers_the_challenge_and_returns_the_open_response(artifactory):
    artifactory.state.files["doc.txt"] = b"hello"
    response, body_file = WebClient.request(file_url(artifactory, "doc.txt"), USER, PW)
    try:
        assert response.status == 200 and response.read() == b"hello" and body_file is None
    finally:
        response.close()
    auths = [ok for m, p, ok, _ in artifactory.state.requests]
    assert auths == [False, True]  # 401 challenge first, then the credentials


@pytest.mark.parametrize("username, password", [(None, None), ("u", None), (None, "p")])
def test_request_needs_both_credentials(artifactory, username, password, caplog):
    with pytest.raises(ValueError, match="Please provide username & password.") as info:
        WebClient.request(file_url(artifactory, "x"), username, password)
    assert str(info.value).startswith("<COR07530365E>")
    assert caplog.records[-1].name == "TLKIT" and caplog.records[-1].getMessage().startswith("<COR07530365E>")
    assert artifactory.state.requests == []


def test_empty_credentials_pass_the_check_and_are_sent(artifactory):
    with pytest.raises(urllib.error.HTTPError) as info:
        WebClient.request(file_url(artifactory, "x"), "", "")
    assert info.value.code == 401 and artifactory.state.requests


def test_headers_only_from_a_dict_and_no_global_opener(artifactory):
    before = urllib.request._opener
    response, _ = WebClient.request(f"{artifactory.url}/echo-headers", USER, PW, headers={"X-One": "1", "X-Two": "2"})
    sent = json.loads(response.read())
    response.close()
    assert sent["X-One"] == "1" and sent["X-Two"] == "2" and "User-Agent" not in sent
    response, _ = WebClient.request(f"{artifactory.url}/echo-headers", USER, PW, headers=[("X-One", "1")])
    sent = json.loads(response.read())
    response.close()
    assert "X-One" not in sent and "User-Agent" in sent
    assert urllib.request._opener is before  # nothing installed process-wide


def test_body_file_is_sent_once_and_returned_open(artifactory, tmp_path):
    src = tmp_path / "body.bin"
    data = os.urandom(1_200_000)
    src.write_bytes(data)
    response, body_file = WebClient.request(file_url(artifactory, "up/body.bin"), USER, PW, filename=str(src),
                                            method="PUT")
    try:
        assert response.status == 201 and not body_file.closed and body_file.mode == "rb"
    finally:
        response.close()
        body_file.close()
    assert artifactory.state.files["up/body.bin"] == data
    for not_a_name in (str(src).encode(), src):
        response, body_file = WebClient.request(f"{artifactory.url}/echo-headers", USER, PW, filename=not_a_name)
        response.close()
        assert body_file is None


def test_body_file_is_closed_when_the_send_fails(artifactory, tmp_path, monkeypatch):
    src = tmp_path / "body.bin"
    src.write_bytes(b"x")
    opened = []
    real_open = open
    monkeypatch.setattr(web, "open", lambda *a, **k: opened.append(real_open(*a, **k)) or opened[-1], raising=False)
    with pytest.raises(urllib.error.URLError):
        WebClient.request("http://127.0.0.1:9/none", USER, PW, filename=str(src), timeout=5)
    assert opened and opened[0].closed


@pytest.mark.parametrize("url", ["file:///etc/passwd", "ftp://127.0.0.1/x", "data:text/plain,hi"])
def test_only_http_and_https(url):
    with pytest.raises(ValueError, match="Only http and https"):
        WebClient.request(url, USER, PW)


def test_a_url_without_scheme_fails_before_the_credential_check():
    with pytest.raises(ValueError, match="unknown url type"):
        WebClient.request("no-scheme", None, None)


def test_plain_http_to_another_host_warns_once(monkeypatch):
    monkeypatch.setattr(web, "_WARNED_HOSTS", set())
    gc.collect()  # garbage of earlier tests (an unclosed socket's ResourceWarning) is not recorded below
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with pytest.raises(urllib.error.URLError):
                WebClient.request("http://unreachable.invalid/x", USER, PW, timeout=5)
        if _ == 0:
            assert [str(w.message) for w in caught] == ["Sending credentials over unencrypted http to unreachable.invalid"]
        else:
            assert caught == []


def test_requests_are_traced_without_the_password(artifactory, caplog):
    artifactory.state.files["t"] = b"t"
    with caplog.at_level(1, logger="TLKIT"):
        response, _ = WebClient.request(file_url(artifactory, "t"), USER, PW)
        response.close()
    messages = [r.getMessage() for r in caplog.records if r.name == "TLKIT"]
    assert messages == ["WebClient.request called", "WebClient.request returned"]


@pytest.mark.parametrize("size", [0, 2_500_000])
def test_request_chunks_writes_the_body(artifactory, tmp_path, size, monkeypatch):
    data = os.urandom(size)
    artifactory.state.files["f.zip"] = data
    reads = []
    real = web.WebClient.request

    def spy(*args, **kwargs):
        response, body = real(*args, **kwargs)
        read1 = response.read1
        response.read1 = lambda n: reads.append(n) or read1(n)
        return response, body
    monkeypatch.setattr(web.WebClient, "request", staticmethod(spy))
    target = tmp_path / "out.zip"
    assert WebClient.request_chunks(file_url(artifactory, "f.zip"), USER, PW, str(target)) == str(target)
    assert target.read_bytes() == data and os.listdir(tmp_path) == ["out.zip"]
    assert set(reads) == {1_000_000}


@pytest.mark.parametrize("unsized", [False, True])
def test_progress_bar(artifactory, tmp_path, capsys, unsized):
    artifactory.state.files["f.zip"] = b"z" * 3000
    if unsized:
        artifactory.state.unsized.add("f.zip")
    WebClient.request_chunks(file_url(artifactory, "f.zip"), USER, PW, str(tmp_path / "o"), chunk_size=1000,
                             show_progress_bar=True)
    err = capsys.readouterr().err
    assert (tmp_path / "o").read_bytes() == b"z" * 3000
    assert ("2.93k/2.93k" in err) != unsized and "2.93k" in err  # 3000 bytes in 1024-byte units


def test_request_chunks_leaves_no_file_on_errors(artifactory, tmp_path):
    target = tmp_path / "keep.zip"
    target.write_bytes(b"old")
    with pytest.raises(urllib.error.HTTPError):
        WebClient.request_chunks(file_url(artifactory, "missing.zip"), USER, PW, str(target))
    artifactory.state.files["cut.zip"] = os.urandom(1_500_000)
    artifactory.state.short.add("cut.zip")
    with pytest.raises(urllib.error.ContentTooShortError):
        WebClient.request_chunks(file_url(artifactory, "cut.zip"), USER, PW, str(target))
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["keep.zip"]


# ---- servers that stall, trickle, reset or encode ----------------------------------

def test_a_chunked_download_ends_within_the_transfer_bounds(bad_server, short_timeouts, tmp_path):
    target = tmp_path / "keep.zip"
    target.write_bytes(b"old")
    t0 = time.monotonic()
    with pytest.raises(OSError):
        WebClient.request_chunks(f"{bad_server.url}/f.zip", USER, PW, str(target))
    assert time.monotonic() - t0 < 4
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["keep.zip"]


def test_a_gzip_encoded_answer_is_decoded(artifactory, tmp_path):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as z:
        z.writestr("config.json", "{}" + " " * 200_000)
    artifactory.state.files["m.zip"] = data = buffer.getvalue()
    artifactory.state.gzipped.add("m.zip")
    target = tmp_path / "m.zip"
    WebClient.request_chunks(file_url(artifactory, "m.zip"), USER, PW, str(target))
    assert target.read_bytes() == data and os.listdir(tmp_path) == ["m.zip"]
    assert artifactory.state.requests[-1][3].get("Accept-Encoding") == "identity"


@pytest.mark.parametrize("hostile_server", ["slow status", "continue", "redirects"], indirect=True)
@pytest.mark.parametrize("call", ["request", "request_chunks"])
def test_the_deadline_covers_status_line_headers_and_redirects(hostile_server, short_timeouts, tmp_path, call):
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="did not complete within transfer_timeout"):
        if call == "request":
            WebClient.request(f"{hostile_server.url}/f.zip", USER, PW)
        else:
            WebClient.request_chunks(f"{hostile_server.url}/f.zip", USER, PW, str(tmp_path / "f.zip"))
    assert time.monotonic() - t0 < 4 and os.listdir(tmp_path) == []


@pytest.mark.parametrize("hostile_server", ["gzip bomb"], indirect=True)
def test_an_encoded_download_expands_within_bounds(hostile_server, tmp_path):
    with pytest.raises(ValueError, match=r"expands more than max_entry_ratio \(100-fold\)"):
        WebClient.request_chunks(f"{hostile_server.url}/f.zip", USER, PW, str(tmp_path / "f.zip"))
    assert os.listdir(tmp_path) == []


def test_a_negative_content_length_is_refused(artifactory, tmp_path, monkeypatch):
    artifactory.state.files["f.zip"] = b"data"
    real_send = artifactory.RequestHandlerClass._send
    monkeypatch.setattr(artifactory.RequestHandlerClass, "_send",
                        lambda self, status, body=b"", headers=(), **kw: real_send(self, status, body, headers,
                                                                                   length=-5))
    with pytest.raises(ValueError, match="Content-Length '-5' is not a byte count"):
        WebClient.request_chunks(file_url(artifactory, "f.zip"), USER, PW, str(tmp_path / "f.zip"))
    assert os.listdir(tmp_path) == []
