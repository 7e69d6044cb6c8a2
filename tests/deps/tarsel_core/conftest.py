"""Real servers for the catalog tests: moto's S3 server and an Artifactory-style HTTP server,
both on 127.0.0.1, plus a saveable model class of the block layer."""
import base64
import gzip
import json
import os
import socket
import threading
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np
import pytest

from tests.deps.tarsel_core.tarsel_core_fixtures import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO, S3_ACCESS_KEY, S3_SECRET_KEY, make_block_class


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- Artifactory REST subset -----------------------------------------------------

class ArtifactoryState:
    def __init__(self):
        self.files = {}          # repository path -> bytes
        self.short = set()       # paths answered with a body shorter than Content-Length
        self.unsized = set()     # paths answered without Content-Length
        self.gzipped = set()     # paths answered gzip-encoded, whatever the request accepts
        self.requests = []       # (method, raw path, authorised)
        self.lock = threading.Lock()


class ArtifactoryHandler(BaseHTTPRequestHandler):
    server_version = "ArtifactoryStub/1.0"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def _authorised(self):
        expected = base64.b64encode(f"{ARTIFACTORY_USER}:{ARTIFACTORY_PASSWORD}".encode()).decode()
        return self.headers.get("Authorization") == f"Basic {expected}"

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length") or 0))

    def _send(self, status, body=b"", headers=(), length=None):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length is not False:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)

    def _guard(self, method):
        body = self._read_body() if method == "PUT" else b""
        ok = self._authorised()
        with self.state.lock:
            self.state.requests.append((method, self.path, ok, dict(self.headers)))
        if not ok:
            self._send(401, b'{"errors":[{"status":401,"message":"Bad credentials"}]}',
                       [("WWW-Authenticate", 'Basic realm="Artifactory Realm"')])
            return None
        return body

    def _repo_path(self, prefix):
        parts = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(parts.path)
        if not path.startswith(prefix):
            return None, parts.query
        return path[len(prefix):], parts.query

    def do_GET(self):
        if self._guard("GET") is None:
            return
        if self.path.startswith("/echo-headers"):
            return self._send(200, json.dumps(dict(self.headers)).encode())
        directory, query = self._repo_path(f"/artifactory/api/storage/{REPO}/")
        if directory is not None:
            if query != "list":
                return self._send(400)
            directory = directory.rstrip("/")
            prefix = directory + "/" if directory else ""
            files, folders = [], set()
            for path, data in self.state.files.items():
                if path.startswith(prefix):
                    rest = path[len(prefix):]
                    if "/" in rest:
                        folders.add(rest.split("/")[0])
                    else:
                        files.append({"uri": "/" + rest, "size": len(data), "folder": False})
            if not files and not folders:
                return self._send(404, b'{"errors":[{"status":404,"message":"Not found"}]}')
            files += [{"uri": "/" + f, "folder": True} for f in sorted(folders)]
            return self._send(200, json.dumps({"files": files}).encode())
        path, _ = self._repo_path(f"/artifactory/{REPO}/")
        if path is None or path not in self.state.files:
            return self._send(404, b"File not found.")
        data = self.state.files[path]
        if path in self.state.short:
            self._send(200, data[: len(data) // 2], length=len(data))
            self.close_connection = True
        elif path in self.state.unsized:
            self._send(200, data, length=False)
        elif path in self.state.gzipped:
            self._send(200, gzip.compress(data), [("Content-Encoding", "gzip")])
        else:
            self._send(200, data)

    def do_PUT(self):
        body = self._guard("PUT")
        if body is None:
            return
        path, _ = self._repo_path(f"/artifactory/{REPO}/")
        if path is None:
            return self._send(400)
        with self.state.lock:
            self.state.files[path] = body
        self._send(201, json.dumps({"path": "/" + path, "size": len(body)}).encode())


@pytest.fixture
def artifactory():
    """An Artifactory-style server: `.url`, `.state` (files, short, unsized, requests)."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), ArtifactoryHandler)
    server.daemon_threads = True
    server.state = ArtifactoryState()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    server.url = f"http://127.0.0.1:{server.server_address[1]}"
    yield server
    server.shutdown()
    server.server_close()


# ---- servers that misbehave ------------------------------------------------------

class MisbehavingServer:
    """A loopback server that reads a request's head and then, by `mode`: "silent" never answers,
    "trickle" announces a 1 MB body and sends one byte every 0.05 s, "reset" drops the
    connection with a reset."""

    def __init__(self, mode):
        self.mode, self.stop = mode, threading.Event()
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}"
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(0.2)
            head = b""
            while b"\r\n\r\n" not in head and not self.stop.is_set():
                try:
                    got = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    return
                if not got:
                    return
                head += got
            self._answer(conn)

    def _answer(self, conn):
        """What the server does once it read a request's head."""
        if self.mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return
        if self.mode == "trickle":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")
        while not self.stop.wait(0.05):
            try:
                if self.mode == "trickle":
                    conn.sendall(b"x")
                else:
                    conn.recv(65536)  # "silent": take whatever is sent, answer nothing
            except socket.timeout:
                pass
            except OSError:
                return

    def close(self):
        self.stop.set()
        self.sock.close()


@pytest.fixture(params=["silent", "trickle", "reset"])
def bad_server(request):
    server = MisbehavingServer(request.param)
    yield server
    server.close()


GZIP_MEMBER_BYTES = 64 << 20


@pytest.fixture(scope="session")
def gzip_bomb():
    """A gzip body of 64 members of 64 MiB of zeros each: 4 GiB decoded from about 4 MB."""
    return gzip.compress(bytes(GZIP_MEMBER_BYTES), compresslevel=9) * 64


class HostileServer(MisbehavingServer):
    """A loopback server that reads a request's head and answers, by `mode`: "slow status" sends its
    status line and headers one byte every 0.05 s without end, "continue" sends "100 Continue"
    answers without end, "redirects" answers each request after 0.3 s with a redirect to a fresh
    path, "gzip bomb" (status `status`) sends `body` as a gzip-encoded answer. Every loop stops
    when the server is closed."""

    def __init__(self, mode, body=b"", status=200):
        self.body, self.status, self.hops = body, status, 0
        super().__init__(mode)

    def _answer(self, conn):
        try:
            if self.mode == "slow status":
                line, sent = b"HTTP/1.1 200 OK\r\nX-Slow: ", 0
                while not self.stop.wait(0.05):
                    conn.sendall(line[sent:sent + 1] if sent < len(line) else b"a")
                    sent += 1
            elif self.mode == "continue":
                while not self.stop.wait(0.02):
                    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
            elif self.mode == "redirects":
                if not self.stop.wait(0.3):
                    self.hops += 1
                    conn.sendall(f"HTTP/1.1 302 Found\r\nLocation: /hop{self.hops}\r\nContent-Length: 0\r\n"
                                 "Connection: close\r\n\r\n".encode())
            elif self.mode == "gzip bomb":
                conn.sendall(f"HTTP/1.1 {self.status} Answer\r\nContent-Encoding: gzip\r\n"
                             f"Content-Length: {len(self.body)}\r\nConnection: close\r\n\r\n".encode())
                conn.settimeout(5)
                conn.sendall(self.body)
        except OSError:
            return


@pytest.fixture
def hostile_server(request, gzip_bomb):
    """A HostileServer; the test's parameter is its mode, or (mode, status) for a gzip bomb."""
    mode, status = request.param if isinstance(request.param, tuple) else (request.param, 200)
    server = HostileServer(mode, gzip_bomb if mode == "gzip bomb" else b"", status)
    yield server
    server.close()


@pytest.fixture
def short_timeouts(monkeypatch):
    """Transfer bounds of a few tenths of a second (the core library's settings)."""
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    monkeypatch.setattr(settings, "connect_timeout", 1.0)
    monkeypatch.setattr(settings, "read_timeout", 0.5)
    monkeypatch.setattr(settings, "transfer_timeout", 1.0)
    return settings


@pytest.fixture
def short_lease(monkeypatch):
    """Repository locks with leases of one second, temporaries stale after one second, and a lock
    timeout well beyond both (the core library's settings)."""
    from velora_ts_libs.deps.tarsel_core.toolkit import settings
    for name, value in (("lock_lease", 1.0), ("stale_after", 1.0), ("lock_timeout", 30.0)):
        monkeypatch.setattr(settings, name, value)
    return settings


class FaultyProxy:
    """A loopback HTTP proxy in front of `upstream` (a base URL) that forwards every request, except
    those a planned fault catches: `fail(match, fault, times=1)` answers the next `times` requests whose
    "<method> <path>" contains `match` (times=None: all of them) with `fault` instead: "500" an internal
    error, "503" S3's SlowDown, "reset" the connection reset before any answer."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # S3 clients wait for "100 Continue" before a body

        def log_message(self, *args):
            pass

        def _body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                return ArtifactoryHandler._read_body(self)
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def _answer(self):
            import http.client
            body = self._body()
            fault = self.server.proxy.planned(f"{self.command} {self.path}")
            if fault == "reset":
                self.server.resets.add(self.connection)
                self.close_connection = True
                return
            if fault is not None:
                status, text = (500, b"InternalError") if fault == "500" else (503, b"SlowDown")
                answer = (f'<?xml version="1.0" encoding="UTF-8"?><Error><Code>{text.decode()}</Code>'
                          "<Message>planned fault</Message></Error>").encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)
                return
            up = urllib.parse.urlsplit(self.server.proxy.upstream)
            conn = http.client.HTTPConnection(up.hostname, up.port, timeout=30)
            skip = {"transfer-encoding", "connection", "content-length", "expect"}
            headers = {k: v for k, v in self.headers.items() if k.lower() not in skip}
            headers["Content-Length"] = str(len(body))
            conn.request(self.command, self.path, body=body if body or self.command in ("PUT", "POST") else None,
                         headers=headers)
            reply = conn.getresponse()
            data = reply.read()
            conn.close()
            self.send_response(reply.status, reply.reason)
            for k, v in reply.getheaders():
                if k.lower() not in ("transfer-encoding", "connection", "content-length"):
                    self.send_header(k, v)
            # A HEAD answer announces the length of the body a GET would get.
            self.send_header("Content-Length", reply.getheader("Content-Length", "0") if self.command == "HEAD"
                             else str(len(data)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(data)

        do_GET = do_PUT = do_HEAD = do_DELETE = do_POST = _answer

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def shutdown_request(self, request):
            if request in self.resets:  # closed at once with no FIN: the client reads a reset
                self.resets.discard(request)
                request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                request.close()
                return
            super().shutdown_request(request)

    def __init__(self, upstream):
        self.upstream, self.plan, self.hits, self.lock = upstream.rstrip("/"), [], [], threading.Lock()
        self.server = self.Server(("127.0.0.1", 0), self.Handler)
        self.server.proxy, self.server.resets = self, set()
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"

    def fail(self, match, fault, times=1):
        with self.lock:
            self.plan.append([match, fault, times])

    def planned(self, request):
        with self.lock:
            for entry in self.plan:
                if entry[0] in request and entry[2] != 0:
                    if entry[2] is not None:
                        entry[2] -= 1
                    self.hits.append((request, entry[1]))
                    return entry[1]
        return None

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def faulty_proxy():
    """FaultyProxy factory: faulty_proxy(upstream) gives a proxy (closed after the test)."""
    made = []

    def make(upstream):
        made.append(FaultyProxy(upstream))
        return made[-1]
    yield make
    for proxy in made:
        proxy.close()


# ---- S3 (moto's server) ----------------------------------------------------------

@pytest.fixture(scope="session")
def moto_endpoint(tmp_path_factory):
    """moto's threaded S3 server on a free loopback port, with AWS_* settings isolated."""
    mp = pytest.MonkeyPatch()
    for key in list(os.environ):
        if key.startswith("AWS_"):
            mp.delenv(key)
    empty = tmp_path_factory.mktemp("aws")
    mp.setenv("AWS_CONFIG_FILE", str(empty / "config"))
    mp.setenv("AWS_SHARED_CREDENTIALS_FILE", str(empty / "credentials"))
    mp.setenv("AWS_DEFAULT_REGION", "us-east-1")
    mp.setenv("AWS_EC2_METADATA_DISABLED", "true")
    from moto.server import ThreadedMotoServer
    port = free_port()
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
    server.start()
    yield f"http://127.0.0.1:{port}"
    server.stop()
    mp.undo()


@pytest.fixture
def s3_bucket(moto_endpoint):
    """A fresh bucket; returns (bucket name, an independent boto3 client to check bytes)."""
    import boto3
    client = boto3.client("s3", endpoint_url=moto_endpoint, aws_access_key_id=S3_ACCESS_KEY,
                          aws_secret_access_key=S3_SECRET_KEY, region_name="us-east-1")
    name = "bucket-" + uuid.uuid4().hex[:12]
    client.create_bucket(Bucket=name)
    return name, client


@pytest.fixture
def s3_remote(moto_endpoint, s3_bucket):
    from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote
    return S3Remote(s3_bucket[0], S3_ACCESS_KEY, S3_SECRET_KEY, moto_endpoint)


@pytest.fixture(scope="session")
def block_class():
    return make_block_class()


@pytest.fixture
def fitted_block(block_class):
    rng = np.random.default_rng(7)
    X = rng.normal(size=(40, 10))
    y = X @ np.arange(10.0) + rng.normal(scale=0.1, size=40)
    return block_class(alpha=0.5).fit(X, y), X
