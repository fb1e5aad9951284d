"""OCI images without a container engine: read an image layout, unpack one
platform's image with skopeo and umoci, and run its entrypoint from the
unpacked root file system in a private mount namespace (container runtimes
do not start on these machines; see docs/internals/CONTAINER-IMAGES.md).

An arm64 entrypoint runs under qemu-aarch64-static, which is bind-mounted
into the root (in the private namespace only) and named before the
entrypoint."""
import json
import os
import shutil
import subprocess
import tarfile
import tempfile

QEMU = {"arm64": "qemu-aarch64-static"}


def _tool(*args, timeout=300):
    r = subprocess.run(args, capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, f"{args}: {r.stderr}"
    return r.stdout


class Layout:
    """An OCI image layout directory (or oci-archive tar, extracted)."""

    def __init__(self, path):
        self.tmp = None
        if os.path.isfile(path):
            self.tmp = tempfile.mkdtemp(prefix="vt-oci")
            with tarfile.open(path) as t:
                t.extractall(self.tmp)
            path = self.tmp
        self.dir = path

    def blob(self, descriptor):
        algo, digest = descriptor["digest"].split(":", 1)
        with open(os.path.join(self.dir, "blobs", algo, digest), "rb") as f:
            return json.loads(f.read())

    def index(self):
        with open(os.path.join(self.dir, "index.json")) as f:
            return json.load(f)

    def remove(self):
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)


class Unpacked:
    """One platform's image of an OCI reference (transport:path[:ref], as
    skopeo names it), copied into a layout of its own and unpacked with
    umoci. .config is the image's configuration, .rootfs its files."""

    def __init__(self, source, arch):
        self.arch = arch
        self.dir = tempfile.mkdtemp(prefix=f"vt-image-{arch}")
        layout = os.path.join(self.dir, "layout")
        _tool("skopeo", "--override-os", "linux", "--override-arch", arch,
              "copy", "--quiet", source, f"oci:{layout}:image")
        bundle = os.path.join(self.dir, "bundle")
        _tool("umoci", "unpack", "--image", f"{layout}:image", bundle)
        self.rootfs = os.path.join(bundle, "rootfs")
        one = Layout(layout)
        manifest = one.blob(one.index()["manifests"][0])
        self.manifest = manifest
        self.config = one.blob(manifest["config"])

    def files(self):
        """Every path in the root file system, relative, directories with a
        trailing /."""
        found = []
        for top, dirs, names in os.walk(self.rootfs):
            rel = os.path.relpath(top, self.rootfs)
            for d in dirs:
                found.append(os.path.normpath(os.path.join(rel, d)) + "/")
            for n in names:
                found.append(os.path.normpath(os.path.join(rel, n)))
        return sorted(found)

    def run(self, args, files=None, command=None, timeout=120):
        """Runs the image's entrypoint (or command, a program of the image
        and its first arguments) with args as the image's user, in a
        private mount namespace chrooted into the root file system. files
        maps a path inside the root to a host file bind-mounted there (a CA
        file) for this run only."""
        cfg = self.config["config"]
        entrypoint = list(command or cfg["Entrypoint"])
        mounts = dict(files or {})
        if self.arch in QEMU:
            emulator = shutil.which(QEMU[self.arch])
            assert emulator, f"no {QEMU[self.arch]}"
            mounts["/.qemu"] = emulator
            entrypoint = ["/.qemu"] + entrypoint
        script = ['set -e']
        for inside, host in sorted(mounts.items()):
            target = self.rootfs + inside
            if os.path.isdir(host):
                script.append(f'mkdir -p "{target}"')
            else:
                script.append(f'mkdir -p "$(dirname "{target}")"; '
                              f': >"{target}"')
            script.append(f'mount --bind "{host}" "{target}"')
        script.append('exec chroot --userspec="$1" "$2" "${@:3}"')
        user = cfg.get("User") or "0:0"
        env = {k: v for k, v in (e.split("=", 1) for e in cfg.get("Env", []))}
        return subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "bash", "-c",
             "\n".join(script), "image", user, self.rootfs, *entrypoint,
             *args],
            capture_output=True, timeout=timeout, env=env,
            stdin=subprocess.DEVNULL)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
