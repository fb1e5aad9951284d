"""The release's OCI image (dist/vantrel-VERSION-oci.tar, named by
VANTREL_OCI_ARCHIVE; scripts/release.sh runs this file): one index with a
linux/amd64 and a linux/arm64 image, each holding the static binary at
/vantrel with its SBOM and licence files and nothing else, run as a
non-root numeric user, with the OCI labels. Each architecture's image is
unpacked and its entrypoint run from the unpacked root against the demo
server (arm64 under qemu-aarch64-static).

VANTREL_IMAGE_VERSION is the version the release names;
VANTREL_IMAGE_REVISION the commit; VANTREL_IMAGE_EPOCH the
SOURCE_DATE_EPOCH."""
import hashlib
import json
import os
from datetime import datetime, timezone

import pytest

from oci import Layout, Unpacked
from peers import (free_closed_port, grpc_health_server,
                   health_server_available, make_certs)

ARCHIVE = os.environ.get("VANTREL_OCI_ARCHIVE", "")
VERSION = os.environ.get("VANTREL_IMAGE_VERSION", "")
REVISION = os.environ.get("VANTREL_IMAGE_REVISION", "")
EPOCH = os.environ.get("VANTREL_IMAGE_EPOCH", "")
ARCHES = ("amd64", "arm64")

pytestmark = [
    pytest.mark.skipif(not ARCHIVE, reason="no VANTREL_OCI_ARCHIVE"),
    pytest.mark.skipif(os.geteuid() != 0,
                       reason="unshare and chroot need root"),
]


@pytest.fixture(scope="module")
def layout():
    layout = Layout(ARCHIVE)
    yield layout
    layout.remove()


@pytest.fixture(scope="module", params=ARCHES)
def image(request):
    unpacked = Unpacked(f"oci-archive:{ARCHIVE}:{VERSION}", request.param)
    yield unpacked
    unpacked.remove()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def test_one_index_with_both_architectures(layout):
    top = layout.index()
    assert [m["annotations"]["org.opencontainers.image.ref.name"]
            for m in top["manifests"]] == [VERSION]
    index = layout.blob(top["manifests"][0])
    assert index["mediaType"] == "application/vnd.oci.image.index.v1+json"
    platforms = sorted((m["platform"]["os"], m["platform"]["architecture"])
                       for m in index["manifests"])
    assert platforms == [("linux", a) for a in ARCHES]


def test_config(image):
    cfg = image.config
    assert (cfg["os"], cfg["architecture"]) == ("linux", image.arch)
    c = cfg["config"]
    assert c["Entrypoint"] == ["/vantrel"]
    assert not c.get("Cmd")
    uid, _, gid = c["User"].partition(":")
    assert uid.isdigit() and gid.isdigit() and int(uid) != 0, c["User"]
    created = datetime.fromtimestamp(int(EPOCH), timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")
    labels = c["Labels"]
    assert labels["org.opencontainers.image.version"] == VERSION
    assert labels["org.opencontainers.image.revision"] == REVISION
    assert labels["org.opencontainers.image.created"] == created
    assert labels["org.opencontainers.image.source"]
    licenses = labels["org.opencontainers.image.licenses"]
    assert licenses.startswith("Apache-2.0 AND "), licenses
    # One layer, dated like everything else in the release.
    assert len(image.manifest["layers"]) == 1
    assert cfg["created"].startswith(created[:-1])


def test_files(image):
    doc = "usr/share/doc/vantrel/"
    assert image.files() == [
        "usr/", "usr/share/", "usr/share/doc/", doc,
        doc + "LICENSE", doc + "THIRD_PARTY_NOTICES", doc + "vantrel.cdx.json",
        "vantrel"]
    st = os.stat(os.path.join(image.rootfs, "vantrel"))
    assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o755, 0, 0)
    with open(os.path.join(image.rootfs, doc, "vantrel.cdx.json")) as f:
        sbom = json.load(f)
    meta = sbom["metadata"]["component"]
    assert meta["version"] == VERSION
    with open(os.path.join(image.rootfs, "vantrel"), "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    assert {"alg": "SHA-256", "content": digest} in meta["hashes"]


LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]


def test_entrypoint_runs(image, certs):
    if not health_server_available():
        pytest.skip("no health_server")
    r = image.run(["-version"])
    assert (r.returncode, r.stderr) == (0, b""), r
    assert r.stdout.splitlines()[0] == f"vantrel {VERSION}".encode()

    # (what, server arguments, probe arguments, status, standard error)
    cases = [
        ("plaintext", {}, LIMITS, 0, b"status: SERVING\n"),
        ("tls with a ca file", {"tls": (certs.server, certs.server_key)},
         LIMITS + ["-tls", "-tls-ca-cert=/run/ca.pem"], 0,
         b"status: SERVING\n"),
        ("not serving", {"statuses": {"app.Backend": "NOT_SERVING"}},
         LIMITS + ["-service=app.Backend"], 4,
         b'service unhealthy (responded with "NOT_SERVING")\n'),
    ]
    files = {"/run/ca.pem": certs.ca}
    for what, server, args, status, stderr in cases:
        with grpc_health_server(**server) as s:
            r = image.run([f"-addr={s.addr}", *args], files=files)
        assert (r.returncode, r.stderr, r.stdout) == (status, stderr, b""), \
            (what, r)
    addr = f"127.0.0.1:{free_closed_port()}"
    r = image.run([f"-addr={addr}", "-connect-timeout=1s"])
    want = f'timeout: failed to connect service "{addr}" within 1s\n'
    assert (r.returncode, r.stderr) == (2, want.encode()), r
