"""The release artefact: one fully static executable that never reaches
glibc's NSS (a static glibc loads NSS modules at run time for those calls
and crashes when nsswitch.conf names modules other than files and dns) nor
its dynamic loader.

Runs against a build configured with VANTREL_FULLY_STATIC=ON and skips
elsewhere. The build keeps its symbols (installing strips them), so the
symbol check reads the binary that the other tests run.

The binary alone in an empty root (what a FROM scratch image holds) probes
the demo server over TCP, a Unix socket and TLS. VANTREL_RUNNER names a
static emulator (qemu-aarch64-static) for a binary of another architecture:
it is copied into the empty root beside the binary and runs it there;
VANTREL_PEER_BUILD_DIR then names the native build that holds the demo
server, and VANTREL_TOOL_PREFIX the binutils for the binary's architecture
(aarch64-linux-gnu-)."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from peers import (free_closed_port, grpc_health_server,
                   health_server_available, make_certs)

VANTREL = os.environ.get("VANTREL_BIN", "")
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", "")
RUNNER = os.environ.get("VANTREL_RUNNER", "")
TOOL_PREFIX = os.environ.get("VANTREL_TOOL_PREFIX", "")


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


def _tool(name, *args):
    args = (TOOL_PREFIX + name, *args)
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


# libstdc++'s standard streams. The release link wraps the constructor of
# std::ios_base::Init (src/static/no_iostream.cpp), so they are never
# built: no linked code may name one.
STREAMS = ("_ZSt4cout", "_ZSt3cin", "_ZSt4cerr", "_ZSt4clog",
           "_ZSt5wcout", "_ZSt4wcin", "_ZSt5wcerr", "_ZSt5wclog")


def test_no_standard_streams():
    path = VANTREL
    assert _has_symbols(path), f"{path} is stripped: nothing to check"
    names = {line.split()[-1] for line in _tool("nm", path).splitlines()
             if line.strip()}
    found = sorted(names.intersection(STREAMS))
    # To see who uses one, relink with -Wl,--trace-symbol=NAME.
    assert found == [], f"standard streams linked in: {found}"
    # The wrap took: libstdc++'s own Init constructor is not linked.
    assert "_ZNSt8ios_base4InitC1Ev" not in names


# The C library's dynamic loader. A static glibc keeps these for its own
# use, so their presence proves nothing; what must not exist is a call to
# them: OpenSSL's DSO code is linked to failing wrappers instead.
LOADER = ("dlopen", "dlsym", "dlclose", "dladdr", "dlerror")
# x86-64 call/jmp, aarch64 bl/b.
CALL = re.compile(r"^\s*([0-9a-f]+):\s+(?:call|jmp|bl|b)\s+([0-9a-f]+) <")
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


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="chroot needs root")


class EmptyRoot:
    """A directory holding the binary (and the emulator, with
    VANTREL_RUNNER) and nothing else: no loader, no C library, no /etc."""

    def __init__(self):
        self.chroot = shutil.which("chroot",
                                   path="/usr/sbin:/usr/bin:/sbin:/bin")
        if not self.chroot:
            pytest.skip("no chroot")
        self.dir = tempfile.mkdtemp(prefix="vt-root")
        shutil.copy(VANTREL, os.path.join(self.dir, "vantrel"))
        self.command = ["/vantrel"]
        if RUNNER:
            shutil.copy(RUNNER, os.path.join(self.dir, "runner"))
            self.command = ["/runner", "/vantrel"]

    def put(self, path, name):
        """Copies the file at path into the root as /name."""
        shutil.copy(path, os.path.join(self.dir, name))
        return "/" + name

    def run(self, args):
        return subprocess.run([self.chroot, self.dir, *self.command, *args],
                              capture_output=True, timeout=60, env={},
                              stdin=subprocess.DEVNULL)

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def empty_root():
    root = EmptyRoot()
    try:
        yield root
    finally:
        root.remove()


@needs_root
def test_runs_in_an_empty_root(empty_root):
    # The usage listing still comes out.
    r = empty_root.run(["-h"])
    assert r.returncode == 2, r
    assert r.stderr.startswith(b"Usage of "), r.stderr[:200]
    r = empty_root.run(["-version"])
    assert (r.returncode, r.stderr) == (0, b""), r
    assert r.stdout.startswith(b"vantrel "), r.stdout


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


# Generous limits: an emulated binary on a loaded machine is slow, and
# these tests are about what works, not how fast.
LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]
SERVING = b"status: SERVING\n"

# (name, server arguments, probe arguments, status, standard error). In
# the texts {addr} is the server's address as the probe names it and
# {ca}, {client}, {client_key} are the root's copies of the certificates.
CASES = [
    ("tcp", {}, LIMITS, 0, SERVING),
    ("unix socket", {"listen": "unix"}, LIMITS, 0, SERVING),
    ("tls with a ca file", {"tls": True},
     LIMITS + ["-tls", "-tls-ca-cert={ca}"], 0, SERVING),
    ("mutual tls", {"tls": True, "mtls": True},
     LIMITS + ["-tls", "-tls-ca-cert={ca}", "-tls-client-cert={client}",
               "-tls-client-key={client_key}"], 0, SERVING),
    ("not serving", {"statuses": {"app.Backend": "NOT_SERVING"}},
     LIMITS + ["-service=app.Backend"], 4,
     b'service unhealthy (responded with "NOT_SERVING")\n'),
    ("no health service", {"no_health": True}, LIMITS, 3,
     b"error: this server does not implement the grpc health protocol "
     b"(grpc.health.v1.Health)\n"),
    ("refused", {"closed": True}, ["-connect-timeout=1s"], 2,
     b'timeout: failed to connect service "{addr}" within 1s\n'),
]


@needs_root
@pytest.mark.parametrize("name,server,args,status,stderr", CASES,
                         ids=[c[0] for c in CASES])
def test_probes_from_an_empty_root(empty_root, certs, name, server, args,
                                   status, stderr):
    if not health_server_available():
        pytest.skip("no health_server")
    names = {"ca": empty_root.put(certs.ca, "ca.pem"),
             "client": empty_root.put(certs.client, "client.pem"),
             "client_key": empty_root.put(certs.client_key, "client.key")}

    def probe(addr):
        texts = {**names, "addr": addr}
        r = empty_root.run([f"-addr={addr}"] +
                           [a.format(**texts) for a in args])
        return r, stderr.replace(b"{addr}", addr.encode())

    if server.get("closed"):
        r, want = probe(f"127.0.0.1:{free_closed_port()}")
    else:
        kwargs = {"statuses": server.get("statuses"),
                  "no_health": server.get("no_health", False)}
        inside = None
        if server.get("listen") == "unix":
            # The socket lives inside the root, so the probe reaches it by
            # its path there.
            kwargs["listen"] = "unix:" + os.path.join(empty_root.dir,
                                                      "grpc.sock")
            inside = "unix:/grpc.sock"
        if server.get("tls"):
            kwargs["tls"] = (certs.server, certs.server_key)
        if server.get("mtls"):
            kwargs["mtls_ca"] = certs.client_ca
        with grpc_health_server(**kwargs) as s:
            r, want = probe(inside or s.addr)
    assert (r.returncode, r.stderr, r.stdout) == (status, want, b""), r
