"""The release artefact: one fully static executable that never reaches
glibc's NSS (a static glibc loads NSS modules at run time for those calls
and crashes when nsswitch.conf names modules other than files and dns) nor
its dynamic loader.

Runs against a build configured with VANTREL_FULLY_STATIC=ON and skips
elsewhere. The build keeps its symbols (installing strips them), so the
symbol check reads the binary that the other tests run."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

VANTREL = os.environ.get("VANTREL_BIN", "")
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", "")


def _fully_static_build():
    try:
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
    except OSError:
        return False
    return re.search(r"^VANTREL_FULLY_STATIC:BOOL=(ON|1|TRUE)$", cache,
                     re.M | re.I) is not None


pytestmark = pytest.mark.skipif(not _fully_static_build(),
                                reason="not a fully static release build")


def _tool(*args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, f"{args}: {r.stderr}"
    return r.stdout


def _has_symbols(path):
    return ".symtab" in _tool("readelf", "-SW", path)


def test_no_dynamic_section_or_interpreter():
    assert "There is no dynamic section" in _tool("readelf", "-d", VANTREL)
    headers = _tool("readelf", "-lW", VANTREL)
    for kind in ("INTERP", "DYNAMIC"):
        assert not re.search(rf"^\s*{kind}\s", headers, re.M), headers


# Entry points into glibc's NSS, and NSS's own internals that any of them
# drags in.
NSS = re.compile(
    r"^(getaddrinfo(_a)?|gethostby(name|name2|addr)(_r)?|"
    r"gethostent(_r)?|getservby(name|port)(_r)?|getpw(nam|uid|ent)(_r)?|"
    r"getgr(nam|gid|ent)(_r)?|getgrouplist|initgroups|getspnam(_r)?|"
    r"getnetby(name|addr)(_r)?|getprotoby(name|number)(_r)?|"
    r"__nss_.*|_nss_.*)$")


def test_no_nss_functions():
    path = VANTREL
    assert _has_symbols(path), f"{path} is stripped: nothing to check"
    names = [line.split()[-1] for line in _tool("nm", path).splitlines()
             if line.strip()]
    found = sorted({n.split("@")[0] for n in names
                    if NSS.match(n.split("@")[0])})
    # To see who pulls one in, relink with -Wl,--trace-symbol=NAME.
    assert found == [], f"NSS functions linked in: {found}"


# The C library's dynamic loader. A static glibc keeps these for its own
# use, so their presence proves nothing; what must not exist is a call to
# them: OpenSSL's DSO code is linked to failing wrappers instead.
LOADER = ("dlopen", "dlsym", "dlclose", "dladdr", "dlerror")
CALL = re.compile(r"^\s*([0-9a-f]+):\s+(?:call|jmp)\s+([0-9a-f]+) <")
FUNCTION = re.compile(r"^([0-9a-f]+) <(.*)>:$")


def test_no_calls_into_the_dynamic_loader():
    path = VANTREL
    assert _has_symbols(path), f"{path} is stripped: nothing to check"
    targets = {}
    for line in _tool("nm", path).splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] in LOADER:
            targets[int(fields[0], 16)] = fields[2]
    callers = set()
    function = ""
    for line in _tool("objdump", "-d", "--no-show-raw-insn",
                      path).splitlines():
        if m := FUNCTION.match(line):
            function = m.group(2)
        elif (m := CALL.match(line)) and int(m.group(2), 16) in targets:
            callers.add(f"{function} -> {targets[int(m.group(2), 16)]}")
    assert sorted(callers) == [], f"calls into the loader: {sorted(callers)}"


@pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root")
def test_runs_in_an_empty_root():
    # No loader, no C library, no /etc: the usage listing still comes out.
    chroot = shutil.which("chroot", path="/usr/sbin:/usr/bin:/sbin:/bin")
    if not chroot:
        pytest.skip("no chroot")
    root = tempfile.mkdtemp(prefix="vt-root")
    try:
        shutil.copy(VANTREL, os.path.join(root, "vantrel"))
        r = subprocess.run([chroot, root, "/vantrel", "-h"],
                           capture_output=True, timeout=30, env={})
        assert r.returncode == 2, r
        assert r.stderr.startswith(b"Usage of "), r.stderr[:200]
    finally:
        shutil.rmtree(root, ignore_errors=True)
