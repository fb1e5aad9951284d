"""-version: what it prints, where, and how it wins over the other
options; and the version text a build derives from git (or, for a source
tarball, from project() alone)."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import SOURCE_DIR, VANTREL, project_version, run_vantrel


VERSION_OUT = re.compile(
    r"vantrel (?P<version>[0-9A-Za-z.+-]+)\n"
    r"built with OpenSSL (?P<openssl>\d+\.\d+\.\d+) \(vantrel provider\), "
    r"nghttp2 (?P<nghttp2>\d+\.\d+\.\d+), c-ares (?P<cares>\d+\.\d+\.\d+), "
    r"protobuf (?P<protobuf>\d+\.\d+\.\d+), zlib (?P<zlib>\d+\.\d+[.\d]*)\n")


def header_version(header, pattern):
    for base in ("/usr/include", "/usr/include/x86_64-linux-gnu",
                 "/usr/include/aarch64-linux-gnu"):
        path = os.path.join(base, header)
        if os.path.exists(path):
            with open(path) as f:
                m = re.search(pattern, f.read(), re.M)
            if m:
                return m.group(1)
    return None


@pytest.mark.parametrize("args", [
    ["-version"],
    ["--version"],
    ["-version=true"],
    # it answers before any consistency check
    ["-connect-timeout=0", "-version"],
    ["-version", "-tls-no-verify"],
    ["-addr=x", "-v", "-version"],
])
def test_prints_version_to_stdout(args):
    run = run_vantrel(args)
    assert (run.status, run.stderr) == (0, b""), run
    m = VERSION_OUT.fullmatch(run.stdout.decode())
    assert m, run.stdout
    version = project_version()
    assert re.fullmatch(re.escape(version) + r"(-\d+-g[0-9a-f]{7,}|\+g[0-9a-f]{7,})?",
                        m["version"]), m["version"]
    # The libraries' versions are those of the headers the build used.
    for key, header, pattern in [
        ("nghttp2", "nghttp2/nghttp2ver.h", r'#define NGHTTP2_VERSION "([^"]+)"'),
        ("cares", "ares_version.h", r'#define ARES_VERSION_STR "([^"]+)"'),
        ("openssl", "openssl/opensslv.h", r'# *define OPENSSL_VERSION_STR "([^"]+)"'),
        ("zlib", "zlib.h", r'#define ZLIB_VERSION "([^"]+)"'),
    ]:
        expected = header_version(header, pattern)
        if expected:
            assert m[key] == expected, (key, m[key], expected)


@pytest.mark.parametrize("args,status,stderr", [
    # -version=false is no request: the usual checks run
    (["-version=false"], 1, b"error: -addr not specified\n"),
    # a command line that does not parse is refused before -version counts
    (["-x", "-version"], 2, b"flag provided but not defined: -x\n"),
    # after the options end, -version is a left-over argument
    (["-addr=", "--", "-version"], 1, b"error: -addr not specified\n"),
])
def test_not_a_version_request(args, status, stderr):
    run = run_vantrel(args)
    assert run.status == status, run
    assert run.stderr.startswith(stderr), run
    assert run.stdout == b""


def test_unwritable_stdout_is_a_failure():
    # A version that cannot be written is not a success.
    with open("/dev/full", "wb") as full:
        proc = subprocess.run([VANTREL, "-version"], stdout=full,
                              stderr=subprocess.PIPE, timeout=30)
    assert proc.returncode == 1
    assert proc.stderr == (b"error: writing the version to standard output: "
                           b"No space left on device\n")


# The build's version text, from cmake/DescribeVersion.cmake, for the shapes
# of source tree a build meets.

def describe(source_dir, tmp_path, version="0.2.0"):
    out = tmp_path / "build_version.h"
    subprocess.run(
        ["cmake", f"-DSOURCE_DIR={source_dir}", f"-DVERSION={version}",
         f"-DOUTPUT={out}", f"-DGIT={shutil.which('git') or ''}",
         "-P", os.path.join(SOURCE_DIR, "cmake", "DescribeVersion.cmake")],
        check=True, capture_output=True, timeout=60)
    m = re.search(r'#define VANTREL_FULL_VERSION "([^"]*)"', out.read_text())
    assert m, out.read_text()
    return m.group(1)


def git(repo, *args):
    r = subprocess.run(
        ["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t",
         "-c", "commit.gpgsign=false", "-c", "tag.gpgsign=false", *args],
        check=True, capture_output=True, text=True, timeout=60,
        env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
             "HOME": str(repo), "GIT_CONFIG_NOSYSTEM": "1"})
    return r.stdout.strip()


def commit(repo, name):
    (repo / name).write_text(name)
    git(repo, "add", name)
    git(repo, "commit", "-q", "-m", name)
    return git(repo, "rev-parse", "--short=7", "HEAD")


@pytest.mark.skipif(not shutil.which("git"), reason="no git")
def test_version_from_the_source_tree(tmp_path):
    # A source tarball: no git at all.
    tarball = tmp_path / "vantrel-0.2.0"
    tarball.mkdir()
    assert describe(tarball, tmp_path) == "0.2.0"

    repo = tmp_path / "repo"
    repo.mkdir()
    git(repo, "init", "-q")
    first = commit(repo, "a")
    # no release tag yet: the commit as build metadata
    assert describe(repo, tmp_path) == f"0.2.0+g{first}"
    # exactly the release tag (annotated or not)
    git(repo, "tag", "-a", "-m", "0.2.0", "v0.2.0")
    assert describe(repo, tmp_path) == "0.2.0"
    # past the tag
    commit(repo, "b")
    third = commit(repo, "c")
    assert describe(repo, tmp_path) == f"0.2.0-2-g{third}"
    # a tag of another version does not count
    assert describe(repo, tmp_path, version="0.3.0") == f"0.3.0+g{third}"

    # A tarball unpacked inside someone else's checkout does not take that
    # checkout's commit.
    inner = repo / "vendor" / "vantrel-0.2.0"
    inner.mkdir(parents=True)
    assert describe(inner, tmp_path) == "0.2.0"


def test_header_rewritten_only_when_the_text_changes(tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    describe(src, tmp_path)
    header = tmp_path / "build_version.h"
    os.utime(header, (1, 1))
    describe(src, tmp_path)
    assert header.stat().st_mtime == 1
    describe(src, tmp_path, version="0.2.1")
    assert header.stat().st_mtime != 1
