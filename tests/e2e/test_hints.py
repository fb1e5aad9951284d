"""Hints: when standard error is a terminal, a failed run writes one line
"hint: ..." before its verdict, naming the cause in the trace's words and
what to try. Each failure of the table runs twice, once with standard error
on a pseudo-terminal (the hint, then the verdict) and once on a pipe (the
verdict alone, the bytes of a run before hints existed).

The name that does not resolve is looked up in a private mount and network
namespace (`unshare -m -n`, as root) whose /etc/resolv.conf names the
tests' own DNS server on 127.0.0.1; this file is also the program that sets
that namespace up and runs the probe inside it."""
import contextlib
import json
import os
import select
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
DNS_SERVER = os.path.join(HERE, "..", "peers", "dns_server.py")


def _inside(argv):
    """In the namespace: loopback up, resolv.conf naming 127.0.0.1, the DNS
    server on port 53; then the probe, with this process's standard error,
    and its exit status as ours."""
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL,
             "stderr": subprocess.DEVNULL}
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, **quiet)
    with tempfile.TemporaryDirectory() as tmp:
        resolv = os.path.join(tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"],
                       check=True, **quiet)
        dns = subprocess.Popen(
            ["/usr/bin/python3", DNS_SERVER, "--port", "53", "--lifetime",
             "60"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)
        ready, _, _ = select.select([dns.stdout], [], [], 10)
        if not ready or dns.stdout.readline().strip() != b"53":
            sys.exit(125)
        probe = subprocess.run(argv, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, timeout=30)
        dns.stdin.close()
        dns.wait(10)
        sys.exit(probe.returncode)


if __name__ == "__main__":
    _inside(sys.argv[1:])

import pytest  # noqa: E402  (not needed inside the namespace)

from conftest import VANTREL, clean_env, run_vantrel  # noqa: E402
from peers import (free_closed_port, grpc_health_server,  # noqa: E402
                   health_server_available, make_certs)
from scripted import scripted_server  # noqa: E402
from test_connection import connect_proxy  # noqa: E402
from test_trace import tls13_only_server  # noqa: E402

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")


def on_terminal(argv, env, timeout=30):
    """Runs argv with standard error on a pseudo-terminal (in raw mode, so
    that the bytes arrive as written) and returns (status, stderr)."""
    master, slave = os.openpty()
    try:
        tty.setraw(slave)
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=slave)
    finally:
        os.close(slave)
    out = b""
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            ready, _, _ = select.select([master], [], [], 0.5)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO: every writer of the terminal is gone
                break
            if not chunk:
                break
            out += chunk
        return proc.wait(timeout=10), out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=10)
        os.close(master)


def on_pipe(argv, env, timeout=30):
    proc = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
    return proc.returncode, proc.stderr


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    c = make_certs(tmp_path_factory.mktemp("certs"))
    c.empty_dir = str(tmp_path_factory.mktemp("empty"))
    c.empty_file = os.path.join(c.empty_dir, "..", "empty.pem")
    open(c.empty_file, "w").close()
    return c


def timed_out(addr):
    return f'timeout: failed to connect service "{addr}" within 1s\n'


CLOSING = ("error: health rpc failed: rpc error: code = Unavailable desc = "
           "transport is closing\n")

# Every case yields (argv prefix, probe arguments, environment, hint,
# verdict, exit status).


@contextlib.contextmanager
def refused_port(certs):
    addr = f"127.0.0.1:{free_closed_port()}"
    yield ([], [f"-addr={addr}"], {},
           f"connection refused by {addr}; is the server listening? "
           f"(-trace shows every attempt)", timed_out(addr), 2)


def tls_server(cert, args, env, hint, mtls=False, plain=False):
    @contextlib.contextmanager
    def setup(certs):
        tls = None if plain else (getattr(certs, cert),
                                  getattr(certs, cert + "_key"))
        with grpc_health_server(
                tls=tls, mtls_ca=certs.client_ca if mtls else None) as s:
            addr = f"localhost:{s.port}"
            yield ([], [f"-addr={addr}", "-tls", *args(certs)], env(certs),
                   "the last attempt failed: " + hint, timed_out(addr), 2)
    return setup


def no_env(certs):
    return {}


def with_ca(certs):
    return [f"-tls-ca-cert={certs.ca}"]


@contextlib.contextmanager
def tls13_only(certs):
    with tls13_only_server() as (args, _, _):
        addr = args[0][len("-addr="):]
        yield ([], args, {},
               "the last attempt failed: tls: the server sent alert "
               "protocol_version; the server may accept only TLS 1.3: try "
               "-tls-max-version=1.3", timed_out(addr), 2)


@contextlib.contextmanager
def proxy_down(certs):
    port = free_closed_port()
    yield ([], ["-addr=backend.test:443"],
           {"HTTPS_PROXY": f"http://127.0.0.1:{port}"},
           f"the last attempt failed: proxy 127.0.0.1:{port}: dial tcp "
           f"127.0.0.1:{port}: connect: connection refused; is the proxy of "
           f"HTTPS_PROXY (or HTTP_PROXY) running? NO_PROXY names the hosts "
           f"to reach directly", timed_out("backend.test:443"), 2)


@contextlib.contextmanager
def proxy_407(certs):
    with connect_proxy("407") as proxy:
        yield ([], ["-addr=backend.test:443"], {"HTTPS_PROXY": proxy.addr},
               "the last attempt failed: proxy CONNECT: proxy refused the "
               "tunnel: 407 Proxy Authentication Required; the proxy wants "
               "credentials, and vantrel never sends any; NO_PROXY names "
               "the hosts to reach directly", timed_out("backend.test:443"),
               2)


@contextlib.contextmanager
def missing_socket(certs):
    with tempfile.TemporaryDirectory(prefix="vt", dir="/tmp") as d:
        path = f"{d}/missing.sock"
        yield ([], [f"-addr=unix:{path}"], {},
               f"the last attempt failed: dial unix {path}: connect: no such "
               f"file or directory; is the server running, and is that the "
               f"path of its socket?", timed_out(f"unix:{path}"), 2)


@contextlib.contextmanager
def unresolvable_name(certs):
    if os.geteuid() != 0:
        pytest.skip("needs root for unshare -m -n")
    if subprocess.run(["unshare", "-m", "-n", "true"], capture_output=True,
                      timeout=30).returncode != 0:
        pytest.skip("unshare -m -n is not available here")
    yield (["unshare", "-m", "-n", "/usr/bin/python3", __file__],
           ["-addr=nope.test:50051"], {},
           "the last attempt failed: dial tcp nope.test:50051: lookup "
           "nope.test: no such host; is the host name right? Names come "
           "from /etc/hosts and the name servers of /etc/resolv.conf",
           timed_out("nope.test:50051"), 2)


def address(addr, hint):
    def setup(certs):
        return contextlib.nullcontext(
            ([], [f"-addr={addr}"], {}, "the last attempt failed: " + hint,
             timed_out(addr), 2))
    return setup


@contextlib.contextmanager
def answering(hex_bytes, hint):
    """A server that answers the client preface with hex_bytes and ends."""
    with scripted_server("bytes:" + hex_bytes) as addr:
        yield [], [f"-addr={addr}"], {}, hint, CLOSING, 3


@contextlib.contextmanager
def plaintext_to_tls(certs):
    with grpc_health_server(tls=(certs.server, certs.server_key)) as s:
        yield ([], [f"-addr={s.addr}"], {},
               "the server sent nothing before closing the connection; if it "
               "serves TLS, try -tls", CLOSING, 3)


@contextlib.contextmanager
def unknown_service(certs, extra=()):
    with grpc_health_server() as s:
        yield ([], [f"-addr={s.addr}", "-service=x", *extra], {},
               'the server has no service named "x"; the empty -service '
               'checks the whole server',
               "error: health rpc failed: rpc error: code = NotFound desc = "
               "service name unknown\n", 3)


CASES = [
    ("refused-port", refused_port),
    ("unknown-ca", tls_server(
        "server", lambda c: [],
        lambda c: {"SSL_CERT_FILE": c.other_ca, "SSL_CERT_DIR": c.empty_dir},
        'x509: certificate signed by unknown authority (issuer "CN=vantrel '
        'test root"); -tls-ca-cert names the CA to trust')),
    ("certificate-for-another-name", tls_server(
        "wrong_name", with_ca, no_env,
        "x509: certificate is valid for wrong.example.test, not localhost; "
        "-tls-server-name names the name to verify the certificate for")),
    ("expired-certificate", tls_server(
        "expired", with_ca, no_env,
        "x509: certificate has expired (notAfter 2001-01-01T00:00:00Z); the "
        "server needs a certificate valid now (is this machine's clock "
        "right?)")),
    ("tls-to-plaintext-port", tls_server(
        "server", with_ca, no_env,
        "tls: wrong version number; the server may not speak TLS: try "
        "without -tls", plain=True)),
    ("mtls-without-client-certificate", tls_server(
        "server", with_ca, no_env,
        "tls: EOF (the server asked for a client certificate; none is "
        "configured); -tls-client-cert and -tls-client-key name the client "
        "certificate to present", mtls=True)),
    ("tls13-only-server", tls13_only),
    ("proxy-down", proxy_down),
    ("proxy-407", proxy_407),
    ("missing-unix-socket", missing_socket),
    ("unresolvable-name", unresolvable_name),
    ("no-port", address(
        "localhost", "dial tcp localhost: address localhost: missing port in "
        "address; -addr takes host:port (unix:PATH for a Unix socket)")),
    ("url", address(
        "http://127.0.0.1:1", "dial tcp http://127.0.0.1:1: address "
        "http://127.0.0.1:1: too many colons in address; -addr takes "
        "host:port, not a URL (unix:PATH for a Unix socket)")),
    ("no-ca-bundle", tls_server(
        "server", lambda c: [],
        lambda c: {"SSL_CERT_FILE": c.empty_file, "SSL_CERT_DIR": c.empty_dir},
        'x509: certificate signed by unknown authority (issuer "CN=vantrel '
        'test root"); the system trust store is empty (no CA bundle here): '
        '-tls-ca-cert names the CA to trust, SSL_CERT_FILE a bundle')),
    # a connection closed under the call, and what came back on it
    ("plaintext-to-tls-port", plaintext_to_tls),
    ("http1-server", lambda certs: answering(
        b"HTTP/1.0 400 Bad request\r\n\r\n".hex(),
        'the server speaks HTTP/1.x, not HTTP/2 (status line "HTTP/1.0 400 '
        'Bad request"); is -addr the server\'s gRPC port?')),
    ("tls-alert-answer", lambda certs: answering(
        "15030100020246", "the server answered with TLS: try -tls")),
    ("other-bytes", lambda certs: answering(
        (b"SSH-2.0-OpenSSH_9.2\r\n\x1b[31m" + b"x" * 40).hex(),
        'the server sent bytes that are not HTTP/2: "SSH-2.0-OpenSSH_9.2\\r'
        '\\n\\x1b[31mxxxxxx"; is -addr the server\'s gRPC port?')),
    ("unknown-service", unknown_service),
    # Watch answers SERVICE_UNKNOWN: the wait ends at once, as a check does
    ("unknown-service-under-wait",
     lambda certs: unknown_service(certs, ["-wait=60s"])),
]


@needs_server
@pytest.mark.parametrize("setup", [c[1] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_hint_on_a_terminal_only(setup, certs):
    with setup(certs) as (prefix, args, env, hint, verdict, status):
        argv = [*prefix, VANTREL, *args]
        env = clean_env(env)
        terminal = on_terminal(argv, env)
        pipe = on_pipe(argv, env)
    verdict = verdict.encode()
    assert pipe == (status, verdict)
    assert terminal == (status, b"hint: " + hint.encode() + b"\n" + verdict)


@needs_server
def test_no_hint_on_success_or_with_trace(certs):
    with grpc_health_server() as s:
        ok = on_terminal([VANTREL, f"-addr={s.addr}"], clean_env())
        refused = f"127.0.0.1:{free_closed_port()}"
        traced = on_terminal([VANTREL, f"-addr={refused}", "-trace"],
                             clean_env())
    assert ok == (0, b"status: SERVING\n")
    assert traced[0] == 2
    assert b"hint:" not in traced[1]
    assert traced[1].endswith(b"\n" + timed_out(refused).encode())


def test_no_hint_for_a_bad_option():
    # Its line says it all.
    bad = on_terminal([VANTREL, "-addr="], clean_env())
    assert bad == (1, b"error: -addr not specified\n")
