"""The release's SBOMs (dist/vantrel-VERSION-linux-ARCH.cdx.json;
scripts/release.sh runs this file with VANTREL_DIST, VANTREL_RELEASE_VERSION,
VANTREL_SBOM_CHECKER, the directory where npm installed
packaging/sbom/package-lock.json beside a copy of validate.js, and VANTREL_RUNNER, qemu-aarch64-static):
valid CycloneDX by the official schema, one component per library linked
in with its Debian source package and an SPDX licence, the hashes of the
binary that ships, and the same library versions as the binary's
-version."""
import hashlib
import json
import os
import re
import subprocess
import tarfile

import pytest

DIST = os.environ.get("VANTREL_DIST", "")
VERSION = os.environ.get("VANTREL_RELEASE_VERSION", "")
CHECKER = os.environ.get("VANTREL_SBOM_CHECKER", "")
RUNNER = os.environ.get("VANTREL_RUNNER", "")
ARCHES = ("amd64", "arm64")

pytestmark = pytest.mark.skipif(not (DIST and VERSION),
                                reason="no release files (VANTREL_DIST)")

# Source package -> the name -version gives it (None: not in -version).
LINKED = {"openssl": "OpenSSL", "nghttp2": "nghttp2", "c-ares": "c-ares",
          "protobuf": "protobuf", "zlib": "zlib", "glibc": None,
          "gcc-12": None}
PURL = re.compile(r"pkg:deb/debian/(?P<name>[a-z0-9.+-]+)@(?P<version>[^?]+)"
                  r"\?arch=(?P<arch>[a-z0-9]+)&distro=debian-12(&epoch=\d+)?")


def sbom_path(arch):
    return os.path.join(DIST, f"vantrel-{VERSION}-linux-{arch}.cdx.json")


def load(arch):
    with open(sbom_path(arch), encoding="utf-8") as f:
        return json.load(f)


def shipped_binary(arch):
    name = f"vantrel-{VERSION}-linux-{arch}"
    with tarfile.open(os.path.join(DIST, name + ".tar.gz")) as t:
        return t.extractfile(f"{name}/vantrel").read()


@pytest.mark.skipif(not CHECKER, reason="no VANTREL_SBOM_CHECKER")
def test_valid_by_the_cyclonedx_schema():
    r = subprocess.run(
        ["node", os.path.join(CHECKER, "validate.js"),
         *[sbom_path(a) for a in ARCHES]],
        capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("arch", ARCHES)
def test_components_and_hashes(arch):
    bom = load(arch)
    meta = bom["metadata"]["component"]
    assert (meta["name"], meta["version"]) == ("vantrel", VERSION)
    data = shipped_binary(arch)
    assert {h["alg"]: h["content"] for h in meta["hashes"]} == {
        "SHA-256": hashlib.sha256(data).hexdigest(),
        "SHA-512": hashlib.sha512(data).hexdigest()}
    names = set()
    for c in bom["components"]:
        m = PURL.fullmatch(c["purl"])
        assert m, c["purl"]
        assert (m["name"], m["arch"]) == (c["name"], arch), c["purl"]
        assert c["version"].split(":")[-1] == \
            m["version"].replace("%2B", "+"), c
        assert [list(lic) for lic in c["licenses"]] == [["expression"]], c
        names.add(c["name"])
    assert names == set(LINKED)
    assert bom["dependencies"][0] == {
        "ref": "vantrel",
        "dependsOn": [c["bom-ref"] for c in bom["components"]]}


@pytest.mark.parametrize("arch", ARCHES)
def test_versions_match_the_binary(arch, tmp_path):
    """-version and the SBOM name the same library versions: the Debian
    version's upstream part begins with what the binary prints."""
    path = tmp_path / "vantrel"
    path.write_bytes(shipped_binary(arch))
    path.chmod(0o755)
    command = ([RUNNER] if arch != "amd64" else []) + [str(path), "-version"]
    out = subprocess.run(command, capture_output=True, text=True,
                         timeout=60, check=True).stdout.splitlines()
    assert out[0] == f"vantrel {VERSION}"
    printed = dict(re.findall(r"([A-Za-z][A-Za-z0-9-]*) ([0-9][0-9.]*[0-9])",
                               out[1]))
    listed = {}
    for c in load(arch)["components"]:
        upstream = re.sub(r"^\d+:", "", c["version"]).rsplit("-", 1)[0]
        if LINKED.get(c["name"]):
            listed[LINKED[c["name"]]] = upstream
    assert set(printed) == set(listed), (printed, listed)
    for name, number in printed.items():
        assert listed[name] == number or \
            listed[name].startswith(number + "."), (name, number, listed)

