"""Object-store fixtures: moto's threaded S3 server on 127.0.0.1 (with a TLS front)
and OAuth token endpoints, started once per session."""
import pytest
from tests.deps.qarn.utils.object_store_servers import API_KEY


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    from tests.deps.qarn.utils.object_store_servers import self_signed_certificate
    return self_signed_certificate(tmp_path_factory.mktemp("tls"))


@pytest.fixture(scope="session")
def tls_context(tls_files):
    from tests.deps.qarn.utils.object_store_servers import server_context
    return server_context(*tls_files)


@pytest.fixture(scope="session")
def moto_server():
    import logging

    from moto.server import ThreadedMotoServer
    access_log = logging.getLogger("werkzeug")     # one line per request otherwise
    level = access_log.level
    access_log.setLevel(logging.WARNING)
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}", port
    server.stop()
    access_log.setLevel(level)


@pytest.fixture(scope="session")
def moto_tls_host(moto_server, tls_context):
    """host:port of an https front for the moto server."""
    from tests.deps.qarn.utils.object_store_servers import TlsForwarder
    forwarder = TlsForwarder(moto_server[1], tls_context)
    yield f"127.0.0.1:{forwarder.port}"
    forwarder.close()


@pytest.fixture(scope="session")
def make_token_server(tls_context):
    import kvo_boto3
    from tests.deps.qarn.utils.object_store_servers import TokenServer
    servers = []

    def make(tls=True, **kwargs):
        server = TokenServer(API_KEY, kvo_boto3.GRANT_TYPE, tls_context if tls else None, **kwargs)
        servers.append(server)
        return server

    yield make
    for server in servers:
        server.close()


@pytest.fixture
def trust_test_ca(monkeypatch, tls_files):
    """Clients trust the tests' certificate (and still verify it)."""
    monkeypatch.setenv("AWS_CA_BUNDLE", tls_files[0])
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", tls_files[0])


@pytest.fixture
def plain_s3(moto_server):
    """A plain boto3 client of the moto server, to set up and inspect buckets."""
    import boto3
    return boto3.client("s3", region_name="us-east-1", endpoint_url=moto_server[0],
                        aws_access_key_id="test", aws_secret_access_key="test")
