"""The S3 remote against moto's S3 server on 127.0.0.1; bytes are checked with a separate client."""
import logging
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from velora_ts_libs.deps.tarsel_core.beta.remotes import base
from velora_ts_libs.deps.tarsel_core.beta.remotes import s3 as s3mod
from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import ProgressPercentage, S3Remote

from tests.deps.tarsel_core.tarsel_core_fixtures import S3_ACCESS_KEY, S3_SECRET_KEY


def test_remote_shape(s3_remote, s3_bucket):
    assert isinstance(s3_remote, base.RemoteClient) and s3_remote.bucket == s3_bucket[0]
    assert S3Remote.__doc__ == "An implementation of a RemoteClient for S3 storage."
    assert ProgressPercentage.__doc__ == "Log file transfer progress."
    assert s3mod.log.name == "S3REMOTE" and s3mod.BotoClientConfig.__name__ == "Config"
    config = s3_remote.client.meta.config
    assert (config.read_timeout, config.connect_timeout) == (120.0, 10.0)
    assert config.retries["total_max_attempts"] == 1  # max_attempts 0: no retries
    assert not hasattr(s3_remote, "secret_access_key") and not hasattr(s3_remote, "access_key_id")
    with pytest.raises(TypeError):
        base.RemoteClient()


@pytest.mark.parametrize("change, error_id", [
    (dict(bucket=1), "<COR00859207E>"), (dict(access_key_id=None), "<COR67757676E>"),
    (dict(secret_access_key=b"k"), "<COR38256218E>"), (dict(endpoints=["http://x"]), "<COR02124016E>"),
    (dict(read_timeout=1.5), "<COR36997701E>"), (dict(connect_timeout="10"), "<COR17541074E>"),
    (dict(max_attempts=None), "<COR98188577E>")])
def test_constructor_checks(moto_endpoint, change, error_id, caplog):
    args = dict(bucket="b", access_key_id=S3_ACCESS_KEY, secret_access_key=S3_SECRET_KEY, endpoints=moto_endpoint)
    args.update(change)
    with pytest.raises(TypeError) as info:
        S3Remote(**args)
    assert str(info.value).startswith(error_id) and list(change)[0] in str(info.value)
    assert caplog.records[-1].name == "S3REMOTE" and caplog.records[-1].getMessage().startswith(error_id)


def test_list_flattens_skips_folders_and_pages(s3_remote, s3_bucket):
    from concurrent.futures import ThreadPoolExecutor
    name, client = s3_bucket
    keys = ["blocks/x/m.zip", "blocks/y/m.zip", "blocks/z/", "blocks2/n.zip", "top.zip"]
    keys += [f"many/{i:05d}.bin" for i in range(250)]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda k: client.put_object(Bucket=name, Key=k, Body=b""), keys))
    assert s3_remote.list("blocks/") == ["m.zip", "m.zip"]
    assert s3_remote.list("blocks") == ["m.zip", "m.zip", "n.zip"]
    assert s3_remote.list("nothing/") == []
    # The store answers in pages (1,000 keys by default; 100 here): every page is read.
    s3_remote.client.meta.events.register("provide-client-params.s3.ListObjectsV2",
                                          lambda params, **kw: params.update(MaxKeys=100))
    many = s3_remote.list("many/")
    assert many == [f"{i:05d}.bin" for i in range(250)]
    assert "top.zip" in s3_remote.list("") and len(s3_remote.list("")) == len(keys) - 1


def test_files_right_in_a_directory_with_their_sizes(s3_remote, s3_bucket):
    name, client = s3_bucket
    for key, body in (("dir/a.json", b"abc"), ("dir/", b""), ("dir/sub/b.json", b"b"), ("dir2/c.json", b"c"),
                      ("dir/e.json", b"")):
        client.put_object(Bucket=name, Key=key, Body=body)
    assert s3_remote._files("dir") == s3_remote._files("dir/") == [("a.json", 3), ("e.json", 0)]
    assert s3_remote._files("none") == []


def test_upload_and_download_round_trip_with_progress(s3_remote, s3_bucket, tmp_path, caplog):
    name, client = s3_bucket
    data = os.urandom(800)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    caplog.set_level(logging.INFO, logger="S3REMOTE")
    assert s3_remote.upload(str(src), "blocks/categories/test.zip") is None
    assert client.get_object(Bucket=name, Key="blocks/categories/test.zip")["Body"].read() == data
    up = [r.getMessage() for r in caplog.records if r.name == "S3REMOTE"]
    assert up[-1] == f"File transfer progress: {src} 800 / 800.0  100.00"
    caplog.clear()
    dst = tmp_path / "out" / "dst.bin"
    dst.parent.mkdir()
    assert s3_remote.download("blocks/categories/test.zip", str(dst)) is None
    assert dst.read_bytes() == data
    down = [r.getMessage() for r in caplog.records if r.name == "S3REMOTE"]
    assert down[-1] == "File transfer progress: blocks/categories/test.zip 800 / 800  100.00"
    assert os.listdir(dst.parent) == ["dst.bin"]


def test_large_transfers_go_in_parts_and_report_every_byte(s3_remote, s3_bucket, tmp_path):
    name, client = s3_bucket
    data = os.urandom(20 * 1024 * 1024 + 123)  # above the multipart threshold
    src = tmp_path / "big.bin"
    src.write_bytes(data)
    s3_remote.upload(str(src), "big.bin")
    dst = tmp_path / "big.out"
    s3_remote.download("big.bin", str(dst))
    assert dst.read_bytes() == data


def test_progress_counts_exactly_under_threads_and_empty_transfers(s3_remote, s3_bucket, tmp_path, caplog):
    name, client = s3_bucket
    client.put_object(Bucket=name, Key="k", Body=b"x" * 4000)
    progress = ProgressPercentage(s3_remote.client, name, "k", True)
    assert progress._size == 4000 and progress._seen_so_far == 0
    assert isinstance(progress._lock, type(threading.Lock()))
    threads = [threading.Thread(target=lambda: [progress(1) for _ in range(500)]) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert progress._seen_so_far == 4000 and progress.progress_bar.n == 4000
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    caplog.set_level(logging.INFO, logger="S3REMOTE")
    p = ProgressPercentage(s3_remote.client, name, str(empty), False)
    p(0)
    assert caplog.records[-1].getMessage() == f"File transfer progress: {empty} 0 / 0.0  100.00"
    s3_remote.upload(str(empty), "empty")
    s3_remote.download("empty", str(tmp_path / "empty.out"))
    assert (tmp_path / "empty.out").read_bytes() == b""


def test_failures_are_reported_under_their_ids(s3_remote, s3_bucket, tmp_path, moto_endpoint, caplog):
    dst = tmp_path / "never.bin"
    with pytest.raises(Exception) as info:
        s3_remote.download("missing/key.zip", str(dst))
    assert str(info.value) == "<COR32359221E> Failed to download file missing/key.zip."
    assert type(info.value.__cause__).__name__ == "ClientError"
    assert not dst.exists() and os.listdir(tmp_path) == []
    with pytest.raises(FileNotFoundError):
        s3_remote.upload(str(tmp_path / "absent.bin"), "x")
    nobucket = S3Remote("no-such-bucket", S3_ACCESS_KEY, S3_SECRET_KEY, moto_endpoint)
    with pytest.raises(Exception, match=r"^<COR27484357E> Failed to list files in folder p/\.$"):
        nobucket.list("p/")
    src = tmp_path / "f.bin"
    src.write_bytes(b"abc")
    with pytest.raises(Exception, match=r"^<COR85263832E> Failed to upload file .*f\.bin\.$"):
        nobucket.upload(str(src), "k")
    ids = [r.getMessage()[:14] for r in caplog.records if r.name == "S3REMOTE" and r.levelno == logging.ERROR]
    assert ids == ["<COR32359221E>", "<COR27484357E>", "<COR85263832E>"]
    for call, error_id in ((lambda: s3_remote.list(5), "<COR11286273E>"),
                           (lambda: s3_remote.upload(1, "k"), "<COR84770267E>"),
                           (lambda: s3_remote.upload("f", 1), "<COR67235207E>"),
                           (lambda: s3_remote.download(1, "f"), "<COR35880262E>"),
                           (lambda: s3_remote.download("k", None), "<COR75081224E>")):
        with pytest.raises(TypeError, match=error_id):
            call()


def test_conditional_writes_of_a_lock_object(s3_remote, s3_bucket):
    key = "commits/.lock"
    assert s3_remote._age(key) is None and s3_remote._read(key) is None
    first = s3_remote._create_exclusive(key, b"one")
    assert isinstance(first, str) and first
    assert s3_remote._create_exclusive(key, b"two") is False
    data, etag, age = s3_remote._read(key)
    assert (data, etag) == (b"one", first) and 0 <= age < 60 and 0 <= s3_remote._age(key) < 60
    second = s3_remote._replace(key, b"renewed", first)  # still the version seen: replaced
    assert second and second != first
    assert s3_remote._replace(key, b"stale", first) is False  # another version now: refused
    assert s3_remote._remove(key, first) is False  # likewise
    assert s3_bucket[1].get_object(Bucket=s3_bucket[0], Key=key)["Body"].read() == b"renewed"
    assert s3_remote._remove(key, second) is True and s3_remote._read(key) is None
    assert s3_remote._replace(key, b"gone", second) is False  # nothing to replace
    assert s3_remote._create_exclusive(key, b"three")
    s3_remote._remove(key)
    assert s3_remote._age(key) is None


def test_ages_are_read_on_the_stores_clock(s3_remote):
    """An object's age is the store's Date minus its LastModified, whatever this machine's clock says:
    a store whose clock runs an hour ahead of its objects' times gives an hour."""
    from email.utils import formatdate, parsedate_to_datetime
    s3_remote._create_exclusive("commits/.lock", b"x")

    def store_clock_ahead(parsed, **kwargs):
        headers = parsed["ResponseMetadata"]["HTTPHeaders"]
        headers["date"] = formatdate(parsedate_to_datetime(headers["date"]).timestamp() + 3600, usegmt=True)
    events = s3_remote.client.meta.events
    for operation in ("HeadObject", "GetObject"):
        events.register(f"after-call.s3.{operation}", store_clock_ahead)
    try:
        assert 3595 < s3_remote._age("commits/.lock") < 3660 and 3595 < s3_remote._read("commits/.lock")[2] < 3660
    finally:
        for operation in ("HeadObject", "GetObject"):
            events.unregister(f"after-call.s3.{operation}", store_clock_ahead)


class _EndlessListing(BaseHTTPRequestHandler):
    """ListObjectsV2 that always says "truncated": with a fresh continuation token per page, or the same one."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.pages += 1
        token = f"t{self.server.pages}" if self.server.fresh else "same"
        body = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>p/</Prefix>'
                f'<KeyCount>1</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>'
                f'<Contents><Key>p/k{self.server.pages}</Key><Size>1</Size></Contents>'
                f'<NextContinuationToken>{token}</NextContinuationToken></ListBucketResult>').encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


@pytest.mark.parametrize("fresh, bound, error, message", [
    (True, None, TimeoutError, "The listing did not complete within transfer_timeout"),
    (False, None, ValueError, "The store's listing of 'p/' repeats a continuation token"),
    (True, 20000, ValueError, r"The store's listing of 'p/' holds more than max_answer_bytes \(20000 bytes\)"),
])
def test_an_endless_listing_stops(short_timeouts, monkeypatch, fresh, bound, error, message):
    if bound is not None:  # the listing's answers are bounded long before the deadline
        monkeypatch.setattr(short_timeouts, "transfer_timeout", 30.0)
        monkeypatch.setattr(short_timeouts, "max_answer_bytes", bound)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _EndlessListing)
    server.daemon_threads, server.pages, server.fresh = True, 0, fresh
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    try:
        remote = S3Remote("b", S3_ACCESS_KEY, S3_SECRET_KEY, f"http://127.0.0.1:{server.server_address[1]}")
        t0 = time.monotonic()
        with pytest.raises(error, match=message):
            remote.list("p/")
        assert time.monotonic() - t0 < 4 and server.pages >= (3 if fresh else 2)
    finally:
        server.shutdown()
        server.server_close()
