"""Peers for the black-box tests, all on this machine: the real gRPC health
server (tests/peers/health_server) and the same server on grpc-go and
grpc-js, a TCP black hole, a closed port and test certificates made with
the openssl CLI.

Every wait here is bounded and says what it waited for when it gives up."""
import contextlib
import errno
import json
import os
import selectors
import socket
import subprocess
import tempfile
import time

BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", "")
# Where the peers were built, when not in the probe's build tree (a cross
# build of the probe has no peers of its own).
PEER_BUILD_DIR = os.environ.get("VANTREL_PEER_BUILD_DIR") or BUILD_DIR

# How long a peer may take to come up on a loaded machine.
_START_TIMEOUT = 30.0


def health_server_path():
    return os.path.join(PEER_BUILD_DIR, "tests", "peers", "health_server")


def health_server_available():
    """True when the grpc++ health server was built (grpc++ installed).
    Under VANTREL_REQUIRE_PEERS=1 (scripts/test.sh) a missing server is an
    error rather than a reason to skip."""
    path = health_server_path()
    return _require(bool(PEER_BUILD_DIR) and os.access(path, os.X_OK),
                    "the grpc++ health server", path)


def stop_peer(proc):
    """Stops a peer that ends when its standard input closes, killing it if
    it has not ended within 10 s, and closes its output pipe."""
    proc.stdin.close()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=10)
    if proc.stdout:
        proc.stdout.close()


class HealthServer:
    """A running health_server: .port, .addr (the probe's -addr value),
    .proc, and .records() for a server started with record=PATH."""

    def __init__(self, proc, port, addr, record):
        self.proc = proc
        self.port = port
        self.addr = addr
        self.record = record

    def records(self):
        """The calls the server recorded, one dict each (authority,
        service, deadline_left_ms, metadata as [name, value] pairs)."""
        if not self.record or not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]


def read_line(stream, timeout, what):
    """Reads one line from a pipe, waiting at most timeout seconds."""
    sel = selectors.DefaultSelector()
    sel.register(stream, selectors.EVENT_READ)
    data = b""
    end = time.monotonic() + timeout
    try:
        while not data.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or not sel.select(left):
                raise TimeoutError(f"no line from {what} after {timeout}s")
            chunk = os.read(stream.fileno(), 1)
            if not chunk:
                raise RuntimeError(f"{what} closed its output before a line "
                                   f"(got {data!r})")
            data += chunk
    finally:
        sel.close()
    return data.decode()


def read_port(proc, what, timeout=30.0):
    """The port a peer prints on its first line as "PORT <n>"."""
    line = read_line(proc.stdout, timeout, what)
    if not line.startswith("PORT "):
        raise RuntimeError(f"{what} said {line!r}")
    return int(line.split()[1])


def _server_addr(listen, port):
    if listen.startswith("unix:"):
        return listen
    host = listen.rsplit(":", 1)[0]
    return f"{host}:{port}"


def _require(found, what, path):
    """found, unless VANTREL_REQUIRE_PEERS=1 (scripts/test.sh) makes a
    missing peer an error rather than a reason to skip."""
    if not found and os.environ.get("VANTREL_REQUIRE_PEERS") == "1":
        raise RuntimeError(f"{what} is missing: {path}")
    return found


# The interoperability peers: the same health server on other gRPC stacks,
# built into tests/peers/<stack>/health_server.
INTEROP_STACKS = ("grpc-go", "grpc-js")


def interop_server_path(stack):
    return os.path.join(BUILD_DIR, "tests", "peers", stack, "health_server")


def interop_server_available(stack):
    """True when the health server on stack (one of INTEROP_STACKS) was
    built; under VANTREL_REQUIRE_PEERS=1 a missing one is an error."""
    path = interop_server_path(stack)
    return _require(bool(BUILD_DIR) and os.access(path, os.X_OK),
                    f"the {stack} health server", path)


@contextlib.contextmanager
def _health_peer(args, listen, record, what):
    """Runs a health server with args until the block ends and yields a
    HealthServer once it has printed its port."""
    env = dict(os.environ)
    env.setdefault("GRPC_VERBOSITY", "ERROR")
    log = tempfile.TemporaryFile()
    # The server ends when its standard input closes, so it cannot outlive
    # this process even if the clean-up below never runs.
    proc = subprocess.Popen(args, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=log, env=env)
    try:
        try:
            port = read_port(proc, what, _START_TIMEOUT)
        except (TimeoutError, RuntimeError) as e:
            log.seek(0)
            raise RuntimeError(f"{e}; its stderr: {log.read()!r}") from None
        yield HealthServer(proc, port, _server_addr(listen, port),
                           str(record) if record else None)
    finally:
        stop_peer(proc)
        log.close()


def _common_args(listen, tls, mtls_ca, statuses, delay_ms):
    args = ["--listen", listen]
    if tls:
        args += ["--tls", str(tls[0]), str(tls[1])]
    if mtls_ca:
        args += ["--mtls-ca", str(mtls_ca)]
    for service, status in (statuses or {}).items():
        args += ["--status", f"{service}={status}"]
    if delay_ms:
        args += ["--delay-ms", str(int(delay_ms))]
    return args


@contextlib.contextmanager
def grpc_health_server(listen="127.0.0.1:0", tls=None, mtls_ca=None,
                       statuses=None, no_health=False, delay_ms=0,
                       record=None):
    """Starts the grpc++ health server and stops it on exit.

    listen: "HOST:0" (a free port is chosen) or "unix:PATH".
    tls: (cert_file, key_file); mtls_ca: CA file the client certificate
    must chain to. statuses: {service: "SERVING" | "NOT_SERVING" |
    "UNKNOWN" | "SERVICE_UNKNOWN" | int}; "" is SERVING unless given.
    no_health: no health service at all (UNIMPLEMENTED). delay_ms: answer
    after that long. record: file the server appends one JSON line per
    call to."""
    args = [health_server_path(),
            *_common_args(listen, tls, mtls_ca, statuses, delay_ms)]
    if no_health:
        args.append("--no-health")
    if record:
        args += ["--record", str(record)]
    with _health_peer(args, listen, record, "health_server") as server:
        yield server


@contextlib.contextmanager
def interop_server(stack, listen="127.0.0.1:0", tls=None, mtls_ca=None,
                   statuses=None, delay_ms=0, gzip=False, tls13_only=False,
                   require_headers=(), require_authority=None,
                   flip_after_ms=None, no_watch=False, listen_delay_ms=0):
    """Starts the health server on stack (one of INTEROP_STACKS) and stops
    it on exit. listen, tls, mtls_ca, statuses (names only) and delay_ms as
    for grpc_health_server. gzip: grpc-go compresses every answer, grpc-js
    (which never compresses answers) fails a Check whose request was not
    gzip. tls13_only: refuse TLS versions below 1.3. require_headers:
    (name, value) pairs; a Check fails with INVALID_ARGUMENT unless the
    metadata holds exactly these values for each name, in order (a -bin
    name's values as base64). require_authority (grpc-js): every call
    whose :authority is not this fails with PERMISSION_DENIED 'unexpected
    authority "GOT"'. flip_after_ms: every service of statuses (and "")
    turns SERVING that long after the start, Watch streams told. no_watch
    (grpc-go): Watch answers UNIMPLEMENTED. listen_delay_ms (grpc-go, a
    Unix socket): the socket is made only that long after the port line."""
    args = [interop_server_path(stack),
            *_common_args(listen, tls, mtls_ca, statuses, delay_ms)]
    if gzip:
        args.append("--gzip")
    if tls13_only:
        args.append("--tls13-only")
    for name, value in require_headers:
        args += ["--require-header", f"{name}={value}"]
    if require_authority is not None:
        args += ["--require-authority", require_authority]
    if flip_after_ms is not None:
        args += ["--flip-after-ms", str(int(flip_after_ms))]
    if no_watch:
        args.append("--no-watch")
    if listen_delay_ms:
        args += ["--listen-delay-ms", str(int(listen_delay_ms))]
    with _health_peer(args, listen, None, f"the {stack} health server") as s:
        yield s


class Listener:
    """A loopback TCP listener: .host, .port, .addr."""

    def __init__(self, host, port):
        self.host = host
        self.port = port
        self.addr = f"{host}:{port}"


@contextlib.contextmanager
def blackhole_listener(host="127.0.0.1"):
    """A listener that never accepts and whose accept queue is full, so the
    kernel drops further SYNs: a connect to it neither succeeds nor fails
    until the client gives up."""
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    fillers = []
    try:
        lst.bind((host, 0))
        lst.listen(0)
        port = lst.getsockname()[1]
        # Connect until one attempt stays unanswered: that one's SYN was
        # dropped, and so will every later one be.
        for _ in range(16):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            fillers.append(s)
            rc = s.connect_ex((host, port))
            if rc not in (0, errno.EINPROGRESS):
                raise RuntimeError(f"filler connect: {os.strerror(rc)}")
            sel = selectors.DefaultSelector()
            sel.register(s, selectors.EVENT_WRITE)
            done = sel.select(0.2)
            sel.close()
            if not done:
                break
        else:
            raise RuntimeError("the accept queue never filled")
        yield Listener(host, port)
    finally:
        for s in fillers:
            s.close()
        lst.close()


# Bound but never listening: a connect to one of these ports is refused,
# and no other socket can take the port while this process lives.
_closed_ports = []


def free_closed_port(host="127.0.0.1"):
    """A loopback port where a connect is refused at once."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    _closed_ports.append(s)
    return s.getsockname()[1]


class Certs:
    """Paths of the test certificates (PEM): .ca, .other_ca, .server,
    .client, .client_ca (the CA the client certificate chains to),
    .expired and .wrong_name, each with its key as .NAME_key. .dir is the
    directory that holds them."""

    def __init__(self, d, names):
        self.dir = d
        for attr, base in names.items():
            setattr(self, attr, os.path.join(d, f"{base}.pem"))
            setattr(self, attr + "_key", os.path.join(d, f"{base}.key"))


# The certificate maker of all the tests (tests/certs).
_CERT_MAKER = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "..", "certs", "make_certs.sh")
_CERT_NAMES = {"ca": "ca", "other_ca": "other-ca", "server": "server",
               "client": "client", "client_ca": "client-ca",
               "expired": "expired", "wrong_name": "wrong-name"}


def make_certs(d):
    """Creates the test certificates in directory d with
    tests/certs/make_certs.sh and returns a Certs: a CA, another CA that
    signed nothing used here, a server certificate for localhost, 127.0.0.1
    and ::1, a client certificate and its CA, an expired server certificate
    and one for a wrong name."""
    d = str(d)
    r = subprocess.run(["sh", _CERT_MAKER, d], timeout=120,
                       stdin=subprocess.DEVNULL, capture_output=True,
                       env={"PATH": os.environ.get("PATH", "/usr/bin")})
    if r.returncode != 0:
        raise RuntimeError(f"{_CERT_MAKER} failed: {r.stderr!r}")
    return Certs(d, _CERT_NAMES)


def workload_api_path():
    return os.path.join(BUILD_DIR, "tests", "peers", "workload_api")


def workload_api_available():
    """True when the fake SPIFFE Workload API agent was built (as for
    health_server_available, a missing one is an error under
    VANTREL_REQUIRE_PEERS=1)."""
    path = workload_api_path()
    found = bool(BUILD_DIR) and os.access(path, os.X_OK)
    if not found and os.environ.get("VANTREL_REQUIRE_PEERS") == "1":
        raise RuntimeError(f"the fake Workload API agent is missing: {path}")
    return found


@contextlib.contextmanager
def workload_api(listen, svid=None, federated=None, mode="serve",
                 record=None):
    """Starts the fake SPIFFE Workload API agent and stops it on exit;
    yields its port (0 for a Unix socket).

    listen: "unix:PATH" or "127.0.0.1:0". svid: (spiffe_id, chain_der_file,
    key_der_file, bundle_der_file), or None for a response without SVIDs.
    federated: {trust_domain_id: bundle_der_file}. mode: "serve", "deny",
    "unavailable", "silent", "deadline" (DeadlineExceeded 20 ms before the
    call's deadline) or "deadline-now" (DeadlineExceeded at once). record: file the agent appends what it saw
    to ("header=true", "header missing", "cancelled")."""
    args = [workload_api_path(), "--listen", listen, "--mode", mode]
    if svid:
        args += ["--svid", *[str(a) for a in svid]]
    for domain, bundle in (federated or {}).items():
        args += ["--federated", domain, str(bundle)]
    if record:
        args += ["--record", str(record)]
    env = dict(os.environ)
    env.setdefault("GRPC_VERBOSITY", "ERROR")
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(args, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=log, env=env)
    try:
        try:
            port = read_port(proc, "workload_api", _START_TIMEOUT)
        except (TimeoutError, RuntimeError) as e:
            log.seek(0)
            raise RuntimeError(f"{e}; its stderr: {log.read()!r}") from None
        yield port
    finally:
        stop_peer(proc)
        log.close()


def pem_blocks(path):
    """The (type, DER bytes) of every PEM block of a file, in order."""
    import base64
    blocks = []
    kind, body = None, []
    with open(path, encoding="ascii") as f:
        for line in f:
            line = line.strip()
            if line.startswith("-----BEGIN ") and line.endswith("-----"):
                kind, body = line[11:-5], []
            elif line.startswith("-----END ") and kind:
                blocks.append((kind, base64.b64decode("".join(body))))
                kind = None
            elif kind:
                body.append(line)
    return blocks


def write_der(out, *pem_files):
    """Writes the DER of every PEM block of pem_files, concatenated, to out
    and returns out."""
    with open(out, "wb") as f:
        for path in pem_files:
            for _, der in pem_blocks(path):
                f.write(der)
    return out
