"""The object-store client library over boto3: kvo_boto3 and kvo_botocore."""
import threading

import boto3
import botocore
import pytest
import requests

import kvo_boto3
from tests.deps.qarn.utils.object_store_servers import API_KEY, INSTANCE_ID
from kvo_boto3.s3.transfer import S3Transfer
from kvo_botocore.client import Config
from kvo_botocore.exceptions import ClientError


def oauth_client(moto_url, token_url, **kwargs):
    return kvo_boto3.client("s3", kvo_api_key_id=API_KEY, kvo_service_instance_id=INSTANCE_ID,
                            kvo_auth_endpoint=token_url, config=Config(signature_version="oauth"),
                            region_name="us-geo", endpoint_url=moto_url, **kwargs)


def test_library_names_are_boto3s():
    assert S3Transfer is boto3.s3.transfer.S3Transfer
    assert Config is botocore.config.Config
    assert ClientError is botocore.exceptions.ClientError


def test_without_oauth_it_is_a_plain_boto3_client(moto_server):
    client = kvo_boto3.client("s3", region_name="us-east-1", endpoint_url=moto_server[0],
                              aws_access_key_id="test", aws_secret_access_key="test")
    client.create_bucket(Bucket="plain-kvo-bucket")
    assert "plain-kvo-bucket" in [b["Name"] for b in client.list_buckets()["Buckets"]]


def test_token_is_fetched_once_and_sent_with_every_request(moto_server, make_token_server, plain_s3):
    token = make_token_server(tls=False)
    client = oauth_client(moto_server[0], token.url)
    seen = []
    client.meta.events.register("before-send", lambda request, **kw: seen.append(dict(request.headers)))
    client.create_bucket(Bucket="token-bucket")
    client.put_object(Bucket="token-bucket", Key="k", Body=b"v")
    assert client.get_object(Bucket="token-bucket", Key="k")["Body"].read() == b"v"
    assert len(token.requests) == 1
    path, form, headers = token.requests[0]
    assert path == "/oidc/token"
    assert form == {"grant_type": kvo_boto3.GRANT_TYPE, "apikey": API_KEY}
    assert headers["Accept"] == "application/json"
    assert len(seen) == 3
    assert all(h["Authorization"] == "Bearer " + token.issued[0] for h in seen)
    assert all(h[kvo_boto3.INSTANCE_ID_HEADER] == INSTANCE_ID for h in seen)
    assert repr(seen[0]["Authorization"]) == "'***'"
    with pytest.raises(ClientError) as info:
        client.get_object(Bucket="token-bucket", Key="missing")
    assert info.value.response["Error"]["Code"] == "NoSuchKey"


def test_expired_token_is_fetched_again(moto_server, make_token_server):
    token = make_token_server(tls=False, expires_in=0)
    client = oauth_client(moto_server[0], token.url)
    client.list_buckets()
    client.list_buckets()
    assert len(token.requests) == 2 and len(set(token.issued)) == 2


def test_threads_share_one_token(moto_server, make_token_server):
    token = make_token_server(tls=False)
    client = oauth_client(moto_server[0], token.url)
    errors = []

    def work():
        try:
            client.list_buckets()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(token.requests) == 1


def test_resource_carries_the_token(moto_server, make_token_server, plain_s3):
    token = make_token_server(tls=False)
    plain_s3.create_bucket(Bucket="resource-bucket")
    resource = kvo_boto3.resource("s3", kvo_api_key_id=API_KEY, kvo_auth_endpoint=token.url,
                                  config=Config(signature_version="oauth"), region_name="us-geo",
                                  endpoint_url=moto_server[0])
    resource.Bucket("resource-bucket").put_object(Key="r", Body=b"1")
    assert plain_s3.get_object(Bucket="resource-bucket", Key="r")["Body"].read() == b"1"
    assert len(token.requests) == 1


def test_refused_key_and_redirects(moto_server, make_token_server):
    refusing = make_token_server(tls=False)
    refusing.api_key = "some-other-key"
    with pytest.raises(requests.exceptions.HTTPError, match="status 400") as info:
        oauth_client(moto_server[0], refusing.url).list_buckets()
    assert API_KEY not in str(info.value)

    target = make_token_server(tls=False)
    redirecting = make_token_server(tls=False, redirect_to=target.url)
    with pytest.raises(requests.exceptions.HTTPError, match="status 307"):
        oauth_client(moto_server[0], redirecting.url).list_buckets()
    assert len(redirecting.requests) == 1 and target.requests == []   # the key was not posted on


@pytest.mark.parametrize("auth_endpoint", ["http://iam.example.test/oidc/token", "ftp://127.0.0.1/oidc/token",
                                           "iam.example.test/oidc/token", 42])
def test_key_goes_only_to_https_or_loopback(moto_server, auth_endpoint):
    with pytest.raises(ValueError, match="kvo_auth_endpoint"):
        oauth_client(moto_server[0], auth_endpoint)


def test_token_goes_only_to_https_or_loopback_stores(make_token_server):
    token = make_token_server(tls=False)
    with pytest.raises(ValueError, match="endpoint_url"):
        oauth_client("http://store.example.test", token.url)
    assert token.requests == []


@pytest.mark.parametrize("kwargs, match", [
    ({"kvo_api_key_id": API_KEY}, "oauth"),                                  # key without the oauth config
    ({"config": Config(signature_version="oauth")}, "kvo_api_key_id"),        # oauth without a key
    ({"config": Config(signature_version="oauth"), "kvo_api_key_id": API_KEY}, "kvo_auth_endpoint"),
])
def test_incomplete_oauth_settings_are_refused(kwargs, match):
    with pytest.raises(ValueError, match=match):
        kvo_boto3.client("s3", region_name="us-east-1", **kwargs)
    with pytest.raises(ValueError, match=match):
        kvo_boto3.resource("s3", region_name="us-east-1", **kwargs)


def test_provider_repr_shows_no_secret(make_token_server):
    token = make_token_server(tls=False)
    provider = kvo_boto3._OAuthTokenProvider(API_KEY, INSTANCE_ID, token.url)
    assert API_KEY not in repr(provider) and token.url in repr(provider)
    assert provider.token() == token.issued[0]
