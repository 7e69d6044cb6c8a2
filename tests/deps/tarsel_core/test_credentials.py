"""No credential appears in any message, log record or printed line of the remotes, the web
client and the catalogs, on success and on failure."""
import base64
import logging

import pytest
import requests

from velora_ts_libs.deps.tarsel_core.beta.catalog import Repository
from velora_ts_libs.deps.tarsel_core.beta.catalog.artifact_catalog import ArtifactCatalog
from velora_ts_libs.deps.tarsel_core.beta.remotes.artifactory import ArtifactoryRemote
from velora_ts_libs.deps.tarsel_core.beta.remotes.s3 import S3Remote
from velora_ts_libs.deps.tarsel_core.config.catalog.resource import ResourceCatalog
from velora_ts_libs.deps.tarsel_core.toolkit.web import WebClient

from conftest import ARTIFACTORY_PASSWORD, ARTIFACTORY_USER, REPO, S3_ACCESS_KEY, S3_SECRET_KEY

OUR_CHANNELS = {"S3REMOTE", "TLKIT", "CFGPXNRSC", "CATALOG", "MODEL_COMMIT", "REPOSITORY"}


def test_no_credential_in_messages_logs_or_output(tmp_path, fitted_block, artifactory, s3_remote, moto_endpoint,
                                                   caplog, capfd):
    caplog.set_level(1)
    model, _ = fitted_block
    errors = []

    def attempt(call):
        try:
            call()
        except Exception as e:  # every failure message is scanned too
            errors.append(f"{type(e).__name__}: {e} {e.__cause__!r}")

    art = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD)
    wrong_art = ArtifactoryRemote(artifactory.url, REPO, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD + "x")
    for remote in (art, s3_remote):
        cat = ArtifactCatalog([Repository(str(tmp_path / type(remote).__name__), default_repository=True, remote=remote)])
        cat.save(model, ["en"], model_name="secretive")
        cat.load("secretive")
        cat.print_tree()
    src = tmp_path / "f.bin"
    src.write_bytes(b"data")
    art.upload(str(src), "d/f.bin")
    attempt(lambda: wrong_art.list("d"))
    attempt(lambda: wrong_art.upload(str(src), "d/f.bin"))
    attempt(lambda: wrong_art.download("d/f.bin", str(tmp_path / "g")))
    wrong_s3 = S3Remote("no-bucket", S3_ACCESS_KEY, S3_SECRET_KEY, moto_endpoint)
    attempt(lambda: wrong_s3.list(""))
    attempt(lambda: wrong_s3.upload(str(src), "k"))
    attempt(lambda: s3_remote.download("missing", str(tmp_path / "h")))
    attempt(lambda: S3Remote("b", S3_ACCESS_KEY, 48151623.42, moto_endpoint))
    attempt(lambda: S3Remote("b", 97531864.25, S3_SECRET_KEY, moto_endpoint))
    file_url = f"{artifactory.url}/artifactory/{REPO}/d/f.bin"
    WebClient.request_chunks(file_url, ARTIFACTORY_USER, ARTIFACTORY_PASSWORD, str(tmp_path / "w"), show_progress_bar=True)
    attempt(lambda: WebClient.request_chunks(file_url, ARTIFACTORY_USER, "nope-" + ARTIFACTORY_PASSWORD, str(tmp_path / "v")))
    attempt(lambda: WebClient.request(file_url, ARTIFACTORY_USER, None))
    attempt(lambda: ResourceCatalog({}, "0.0.5", f"{artifactory.url}/artifactory/{REPO}").get_resources(
        ARTIFACTORY_USER, "bad-" + ARTIFACTORY_PASSWORD))
    assert len(errors) == 11

    out, err = capfd.readouterr()
    auth_header = base64.b64encode(f"{ARTIFACTORY_USER}:{ARTIFACTORY_PASSWORD}".encode()).decode()
    secrets = [ARTIFACTORY_PASSWORD, S3_SECRET_KEY, auth_header, "48151623.42", "97531864.25"]  # with a point: no object address can hold them
    ours = [r.getMessage() for r in caplog.records if r.name in OUR_CHANNELS]
    everything = [r.getMessage() for r in caplog.records]
    assert ours and any("<COR" in m for m in ours)
    for secret in secrets:
        for text in [out, err] + errors + everything:
            assert secret not in text
    for text in [out, err] + errors + ours:  # the access key id too, wherever our code writes
        assert S3_ACCESS_KEY not in text
