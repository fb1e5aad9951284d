"""The README's Dockerfiles and docker-compose recipe, built and run.

Every `dockerfile` block of the README's Deploying section is built with
`buildah bud --isolation chroot --pull=never --format docker`, with the
source tree as its context, and in it what a user's checkout holds too: a
build tree from the quick start (whose CMakeCache.txt names another
directory) and release files, which the .dockerignore must keep out, against local
images only: `debian:12` is a `debootstrap --variant=minbase bookworm`
root (the one scripts/fresh-check.sh keeps), the release image is
dist/vantrel-VERSION-oci.tar under the name the README gives it, and
`app-build` (the user's server) is a scratch image with a static file at
/app. Each built image keeps its HEALTHCHECK; the image is unpacked and its
health check command run from the unpacked root (tests/e2e/oci.py) against
the demo server, with the server's port for the README's: SERVING, NOT
SERVING and a refused port. A `-tls` check without a CA file gets, in its
private mount namespace, the test CA in place of the image's CA bundle and
a server certificate for its -tls-server-name. The compose recipe's health
checks run the same way in the image of their service, which is the first
Dockerfile's.

scripts/release.sh runs this file (slow: a Dockerfile builds vantrel from
source in a Debian 12 root, with apt) with VANTREL_DOCKERFILE_WORK (a
directory for the image storage), VANTREL_RELEASE_DIST and
VANTREL_RELEASE_VERSION."""
import json
import os
import platform
import re
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR
from oci import Unpacked
from peers import free_closed_port, grpc_health_server, make_certs
from test_readme_deploying import deploying_section

WORK = os.environ.get("VANTREL_DOCKERFILE_WORK", "")
DIST = os.environ.get("VANTREL_RELEASE_DIST", "")
VERSION = os.environ.get("VANTREL_RELEASE_VERSION", "")
FRESH_BASE = os.path.join(
    os.environ.get("VANTREL_FRESH_CACHE", "/var/cache/vantrel/fresh-check"),
    "bookworm-minbase.tar")
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}[platform.machine()]

pytestmark = [
    pytest.mark.skipif(not (WORK and DIST and VERSION),
                       reason="no VANTREL_DOCKERFILE_WORK and release files"),
    pytest.mark.skipif(os.geteuid() != 0, reason="buildah and chroot need root"),
]


def blocks(kind):
    return re.findall(rf"^```{kind}\n(.*?)^```", deploying_section(),
                      re.M | re.S)


class Storage:
    """buildah and skopeo on image storage of the test's own."""

    def __init__(self, work):
        self.root = os.path.join(work, "storage")
        self.runroot = os.path.join(work, "run")
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
        self.work = work

    def buildah(self, *args, timeout=300):
        r = subprocess.run(
            ["buildah", "--root", self.root, "--runroot", self.runroot,
             "--storage-driver", "vfs", *args],
            capture_output=True, text=True, timeout=timeout,
            stdin=subprocess.DEVNULL)
        assert r.returncode == 0, f"buildah {args}: {r.stdout}{r.stderr}"
        return r.stdout.strip()

    def ref(self, name):
        return f"containers-storage:[vfs@{self.root}+{self.runroot}]{name}"

    def image_from_files(self, name, files):
        """Commits a scratch image holding files {path inside: host path}."""
        ctr = self.buildah("from", "--pull=never", "scratch")
        for inside, host in files.items():
            self.buildah("add", ctr, host, inside)
        self.buildah("commit", "--quiet", ctr, name)
        self.buildah("rm", ctr)


def fresh_base():
    """The minimal Debian 12 root as a tarball, made once by
    scripts/fresh-check.sh."""
    if not os.path.exists(FRESH_BASE):
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "fresh-check.sh"),
                        "true"], check=True, timeout=900,
                       stdin=subprocess.DEVNULL, capture_output=True)
    return FRESH_BASE


def release_image_names(texts):
    names = set()
    for text in texts:
        names.update(re.findall(r"--from=(\S+/vantrel:\S+)", text))
    return sorted(names)


@pytest.fixture(scope="module")
def storage():
    s = Storage(WORK)
    # debian:12, from the local minimal root.
    s.image_from_files("docker.io/library/debian:12", {"/": fresh_base()})
    # The release image, under each name the README copies it from.
    archive = os.path.join(DIST, f"vantrel-{VERSION}-oci.tar")
    for name in release_image_names(blocks("dockerfile")):
        subprocess.run(["skopeo", "--override-arch", ARCH, "copy", "--quiet",
                        f"oci-archive:{archive}:{VERSION}", s.ref(name)],
                       check=True, timeout=300, stdin=subprocess.DEVNULL)
    # The user's server: any static executable stands in for it.
    server = os.path.join(WORK, "app")
    tarball = os.path.join(DIST, f"vantrel-{VERSION}-linux-{ARCH}.tar.gz")
    subprocess.run(["tar", "-xzf", tarball, "-O",
                    f"vantrel-{VERSION}-linux-{ARCH}/vantrel"],
                   stdout=open(server, "wb"), check=True, timeout=60)
    os.chmod(server, 0o755)
    s.image_from_files("localhost/app-build", {"/app": server})
    yield s
    shutil.rmtree(WORK, ignore_errors=True)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def server_cert_for(certs, name, d):
    """A server certificate for name, signed by the test CA."""
    key, csr, cert = (os.path.join(d, f) for f in ("s.key", "s.csr", "s.pem"))
    ext = os.path.join(d, "ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{name}\n")
    for args in (["req", "-new", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", key,
                  "-subj", f"/CN={name}", "-out", csr],
                 ["x509", "-req", "-in", csr, "-CA", certs.ca, "-CAkey",
                  certs.ca_key, "-CAcreateserial", "-days", "2",
                  "-extfile", ext, "-out", cert]):
        subprocess.run(["openssl", *args], check=True, capture_output=True,
                       timeout=60)
    return cert, key


def check_command(image, test, certs, tmp_path):
    """Runs the health check argv test (without "CMD") from the image,
    against the demo server on the port the check names: SERVING, not
    serving, and a refused port."""
    assert test[0] == "/vantrel", test
    args = test[1:]
    port = None
    for a in args:
        m = re.fullmatch(r"-addr=localhost:(\d+)", a)
        if m:
            port = m.group(1)
    assert port, f"no -addr=localhost:PORT in {test}"
    server = {}
    files = {}
    if "-tls" in args and not any(a.startswith("-tls-ca-cert") for a in args):
        name = next(a.split("=", 1)[1] for a in args
                    if a.startswith("-tls-server-name="))
        server["tls"] = server_cert_for(certs, name, str(tmp_path))
        files["/etc/ssl/certs/ca-certificates.crt"] = certs.ca
        assert os.path.exists(image.rootfs +
                              "/etc/ssl/certs/ca-certificates.crt")

    def run(addr):
        return image.run([a.replace(f"localhost:{port}", addr) for a in args],
                         files=files, command=test[:1])

    for statuses, status, stderr in [
            (None, 0, b"status: SERVING\n"),
            ({"": "NOT_SERVING"}, 4,
             b'service unhealthy (responded with "NOT_SERVING")\n')]:
        with grpc_health_server(statuses=statuses, **server) as s:
            port_now = s.addr.rsplit(":", 1)[1]
            r = run(f"localhost:{port_now}")
        assert (r.returncode, r.stderr, r.stdout) == (status, stderr, b""), \
            (test, r)
    addr = f"localhost:{free_closed_port()}"
    r = run(addr)
    assert r.returncode == 2, (test, r)
    assert r.stderr.startswith(b"timeout: failed to connect service"), r


@pytest.fixture(scope="module")
def context(storage):
    """A copy of the source tree with a foreign build tree and a release
    file in it, as a checkout after the quick start and a release has."""
    d = os.path.join(storage.work, "context")
    shutil.copytree(SOURCE_DIR, d, symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__"))
    cache = os.path.join(d, "build", "release")
    os.makedirs(cache, exist_ok=True)
    with open(os.path.join(cache, "CMakeCache.txt"), "w") as f:
        f.write("CMAKE_CACHEFILE_DIR:INTERNAL=/elsewhere/build/release\n"
                "CMAKE_HOME_DIRECTORY:INTERNAL=/elsewhere\n")
    os.makedirs(os.path.join(d, "dist"), exist_ok=True)
    with open(os.path.join(d, "dist", "SHA256SUMS"), "w") as f:
        f.write("not part of the image\n")
    return d


def build(storage, context, index, text):
    path = os.path.join(storage.work, f"Dockerfile.{index}")
    with open(path, "w") as f:
        f.write(text)
    name = f"localhost/readme-dockerfile-{index}"
    storage.buildah("bud", "--quiet", "--isolation", "chroot", "--pull=never",
                    "--format", "docker", "--layers=false", "-f", path,
                    "-t", name, context, timeout=1800)
    return name


def healthcheck(storage, name):
    """The health check of a built image (Docker's format keeps it)."""
    info = json.loads(storage.buildah("inspect", "--type", "image", name))
    return info["Docker"]["config"].get("Healthcheck")


def test_readme_has_the_recipes():
    assert len(blocks("dockerfile")) >= 3
    assert release_image_names(blocks("dockerfile"))
    assert "healthcheck:" in "".join(blocks("yaml"))


def test_dockerfiles_build_and_their_health_checks_pass(storage, context,
                                                         certs, tmp_path):
    built = []
    for index, text in enumerate(blocks("dockerfile"), 1):
        name = build(storage, context, index, text)
        hc = healthcheck(storage, name)
        assert hc and hc["Test"][0] == "CMD", (index, hc)
        image = Unpacked(storage.ref(name), ARCH)
        try:
            assert image.config["config"]["Entrypoint"] == ["/app"]
            r = image.run(["-version"], command=["/vantrel"])
            assert r.returncode == 0 and r.stdout.startswith(b"vantrel "), r
            check_command(image, hc["Test"][1:], certs, tmp_path)
        finally:
            image.remove()
        built.append(name)

    # docker-compose: each service's CMD health check, in the service's
    # image, which the first Dockerfile stands for.
    import yaml
    for text in blocks("yaml"):
        doc = yaml.safe_load(text)
        if not isinstance(doc, dict) or "services" not in doc:
            continue
        for service in doc["services"].values():
            test = service.get("healthcheck", {}).get("test")
            if not test:
                continue
            assert test[0] == "CMD", test
            storage.buildah("tag", built[0], service["image"])
            image = Unpacked(storage.ref(service["image"]), ARCH)
            try:
                check_command(image, test[1:], certs, tmp_path)
            finally:
                image.remove()
