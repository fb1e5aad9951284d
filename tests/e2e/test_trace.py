"""Black-box tests of -trace: the events of a run as "trace: " lines, the
cause of each kind of connection failure named in them, and the verdict
lines unchanged with and without it."""
import contextlib
import re
import socket
import ssl
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import VANTREL, clean_env, ended, interrupt, run_vantrel
from peers import (free_closed_port, grpc_health_server,
                   health_server_available, make_certs)
from scripted import scripted_server
from test_connection import connect_proxy
from test_dns import namespace_ready as dns_ns, run_inside

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")

TRACE_LINE = re.compile(rb"trace: \+\d+\.\d{3}ms (.*)")


def split_trace(stderr):
    """The events of the trace lines (without prefix and time) and the
    other lines, each in order. Every trace line must have the form."""
    events, others = [], []
    for line in stderr.split(b"\n")[:-1]:
        if line.startswith(b"trace: "):
            m = TRACE_LINE.fullmatch(line)
            assert m, line
            events.append(m.group(1).decode())
        else:
            others.append(line)
    assert stderr.endswith(b"\n")
    return events, others


def trace_times(stderr):
    return [float(m.group(1)) for m in
            re.finditer(rb"^trace: \+(\d+\.\d{3})ms ", stderr, re.M)]


def index_of(events, pattern):
    """The index of the first event that matches pattern (a regex)."""
    for i, e in enumerate(events):
        if re.search(pattern, e):
            return i
    raise AssertionError(f"no event matches {pattern!r} in {events!r}")


@needs_server
def test_healthy_run_without_trace_is_unchanged():
    with grpc_health_server() as server:
        plain = run_vantrel([f"-addr={server.addr}"])
        off = run_vantrel([f"-addr={server.addr}", "-trace=false"])
    assert (plain.status, plain.stderr) == (0, b"status: SERVING\n")
    assert (off.status, off.stderr) == (0, b"status: SERVING\n")


@needs_server
def test_healthy_run_traces_target_first_and_keeps_verdict_last():
    with grpc_health_server() as server:
        run = run_vantrel([f"-addr={server.addr}", "-trace"])
    events, others = split_trace(run.stderr)
    assert run.status == 0
    assert others == [b"status: SERVING"]
    assert run.stderr.endswith(b"\nstatus: SERVING\n")
    assert events[0] == (f'target "{server.addr}": resolver passthrough, '
                         f'endpoint "{server.addr}", authority '
                         f'"{server.addr}", plaintext')
    times = trace_times(run.stderr)
    assert times == sorted(times)
    # The steps of the run, in the order they happen.
    a = server.addr
    order = [
        index_of(events, r"^connection state CONNECTING$"),
        index_of(events, r"^attempt 1: start, deadline \+\d+\.\d{3}ms, "
                         r"backoff 1s$"),
        index_of(events, rf'^attempt 1: connecting "{a}", deadline '),
        index_of(events, rf'^proxy for "{a}": none \(no proxy variable '
                         rf'set\)$'),
        index_of(events, rf'^attempt 1: "{a}" ready$'),
        index_of(events, r"^connection state READY$"),
        index_of(events, r"^call: request header :path: "
                         r"/grpc\.health\.v1\.Health/Check$"),
        index_of(events, r"^call: request header grpc-timeout: \d+[numSMH]$"),
        index_of(events, r"^call: response header :status: 200$"),
        index_of(events, r"^call: response header content-type: "
                         r"application/grpc$"),
        index_of(events, r"^call: response trailer grpc-status: 0$"),
        index_of(events, r"^call: OK, response message of 2 bytes$"),
    ]
    assert order == sorted(order), events


@needs_server
@pytest.mark.parametrize("unit, method, args", [
    ("call", "Check", []),
    ("stream", "Watch", ["-wait=60s"]),
], ids=["check", "watch"])
def test_request_headers_are_traced_with_metadata_values_hidden(unit, method,
                                                                 args):
    # Header values may be credentials: an -rpc-header is traced by name and
    # length, on the unary Check and on -wait's Watch stream alike.
    with grpc_health_server() as server:
        run = run_vantrel([f"-addr={server.addr}", "-trace", *args,
                           "-rpc-header=authorization: Bearer s3cret",
                           "-rpc-header=x-id-bin: /wAB"])
    events, others = split_trace(run.stderr)
    assert (run.status, others) == (0, [b"status: SERVING"]), run
    assert b"s3cret" not in run.stderr and b"/wAB" not in run.stderr
    prefix = f"{unit}: request header "
    sent = [e[len(prefix):] for e in events if e.startswith(prefix)]
    assert sent[:4] == [":method: POST", ":scheme: http",
                        f":path: /grpc.health.v1.Health/{method}",
                        f":authority: {server.addr}"], sent
    assert re.fullmatch(r"grpc-timeout: \d+[numSMH]", sent[7]), sent
    assert sent[8:] == ["authorization: (13 bytes, not shown)",
                        "x-id-bin: (4 bytes, not shown)"], sent


@needs_server
def test_healthy_tls_run_traces_the_session(certs):
    with grpc_health_server(tls=(certs.server, certs.server_key)) as server:
        addr = f"localhost:{server.port}"
        args = [f"-addr={addr}", "-tls", f"-tls-ca-cert={certs.ca}"]
        traced = run_vantrel([*args, "-trace"])
        plain = run_vantrel(args)
    assert (plain.status, plain.stderr) == (0, b"status: SERVING\n")
    events, others = split_trace(traced.stderr)
    assert (traced.status, others) == (0, [b"status: SERVING"])
    resolved = index_of(events, r'^resolve "localhost": ')
    session = index_of(events, r'^tls: TLSv1\.[0-2], cipher \S+, ALPN "h2", '
                               r'server certificate subject "CN=localhost", '
                               r'issuer "CN=vantrel test root"$')
    ready = index_of(events, r"^connection state READY$")
    assert resolved < session < ready, events


def test_rejected_target_is_traced_before_the_unchanged_error():
    run = run_vantrel(["-addr=dns:///x:", "-trace"])
    reason = (b"failed to build resolver: dns resolver: missing port after "
              b"port-separator colon")
    events, others = split_trace(run.stderr)
    assert run.status == 2
    assert events == ['target "dns:///x:": ' + reason.decode()]
    assert others == [b'error: failed to connect service at "dns:///x:": ' +
                      reason]


# --- each cause of a failed connection, named in the trace

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@contextlib.contextmanager
def refused_port():
    port = free_closed_port()
    yield [f"-addr=127.0.0.1:{port}"], {}, (
        f'attempt 1: "127.0.0.1:{port}" failed: dial tcp 127.0.0.1:{port}: '
        f'connect: connection refused')


@contextlib.contextmanager
def missing_socket():
    with tempfile.TemporaryDirectory(prefix="vt", dir="/tmp") as d:
        path = f"{d}/missing.sock"
        yield [f"-addr=unix:{path}"], {}, (
            f'attempt 1: "unix:{path}" failed: dial unix {path}: connect: '
            f'no such file or directory')


def tls_server(cert, args, reason):
    @contextlib.contextmanager
    def setup(certs):
        c = getattr(certs, cert)
        with grpc_health_server(tls=(c, getattr(certs, cert + "_key"))) as s:
            addr = f"localhost:{s.port}"
            yield ([f"-addr={addr}", "-tls", *args(certs)], {},
                   f'attempt 1: "{addr}" failed: {reason}')
    return setup


@contextlib.contextmanager
def missing_client_certificate(certs):
    with grpc_health_server(tls=(certs.server, certs.server_key),
                            mtls_ca=certs.client_ca) as s:
        addr = f"localhost:{s.port}"
        yield ([f"-addr={addr}", "-tls", f"-tls-ca-cert={certs.ca}"], {},
               f'attempt 1: "{addr}" failed: tls: EOF (the server asked for '
               f'a client certificate; none is configured)')


@contextlib.contextmanager
def proxy_answering_407():
    with connect_proxy("407") as proxy:
        yield (["-addr=backend.test:443"], {"HTTPS_PROXY": proxy.addr},
               'attempt 1: "backend.test:443" failed: proxy CONNECT: proxy '
               'refused the tunnel: 407 Proxy Authentication Required')


@contextlib.contextmanager
def proxy_down():
    port = free_closed_port()
    yield (["-addr=backend.test:443"],
           {"HTTPS_PROXY": f"http://user:secret@127.0.0.1:{port}"},
           f'attempt 1: "backend.test:443" failed: proxy 127.0.0.1:{port}: '
           f'dial tcp 127.0.0.1:{port}: connect: connection refused')


@contextlib.contextmanager
def tls13_only_server():
    """A TLS server that speaks only TLS 1.3, which the probe does not
    offer: it answers the hello with a protocol_version alert."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    lst.settimeout(0.2)
    stop = threading.Event()

    def serve():
        end = time.monotonic() + 30
        while not stop.is_set() and time.monotonic() < end:
            try:
                conn, _ = lst.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            with conn:
                try:
                    ctx.wrap_socket(conn, server_side=True).close()
                except (ssl.SSLError, OSError):
                    pass

    server = threading.Thread(target=serve)
    server.start()
    try:
        port = lst.getsockname()[1]
        yield ([f"-addr=127.0.0.1:{port}", "-tls", "-tls-no-verify"], {},
               f'attempt 1: "127.0.0.1:{port}" failed: tls: the server sent '
               f'alert protocol_version')
    finally:
        stop.set()
        server.join(10)
        lst.close()


@contextlib.contextmanager
def unusable_address(addr, reason):
    yield [f"-addr={addr}"], {}, f'attempt 1: "{addr}" failed: {reason}'


CAUSES = [
    ("refused-port", lambda certs: refused_port()),
    ("port-above-65535", lambda certs: unusable_address(
        "127.0.0.1:70000",
        "dial tcp 127.0.0.1:70000: address 70000: invalid port")),
    ("web-url", lambda certs: unusable_address(
        "http://127.0.0.1:1",
        "dial tcp http://127.0.0.1:1: address http://127.0.0.1:1: too many "
        "colons in address")),
    ("missing-socket-path", lambda certs: missing_socket()),
    ("untrusted-certificate", tls_server(
        "server", lambda c: [f"-tls-ca-cert={c.other_ca}"],
        'x509: certificate signed by unknown authority '
        '(issuer "CN=vantrel test root")')),
    ("expired-certificate", tls_server(
        "expired", lambda c: [f"-tls-ca-cert={c.ca}"],
        "x509: certificate has expired (notAfter 2001-01-01T00:00:00Z)")),
    ("wrong-name-certificate", tls_server(
        "wrong_name", lambda c: [f"-tls-ca-cert={c.ca}"],
        "x509: certificate is valid for wrong.example.test, not localhost")),
    ("missing-client-certificate", missing_client_certificate),
    ("proxy-407", lambda certs: proxy_answering_407()),
    ("proxy-down", lambda certs: proxy_down()),
    ("server-alert", lambda certs: tls13_only_server()),
]


@needs_server
@pytest.mark.parametrize("setup", [c[1] for c in CAUSES],
                         ids=[c[0] for c in CAUSES])
def test_failed_connection_names_its_cause(setup, certs):
    with setup(certs) as (args, env, cause):
        traced = run_vantrel([*args, "-trace"], env=env)
        plain = run_vantrel(args, env=env)
    addr = args[0][len("-addr="):]
    final = f'timeout: failed to connect service "{addr}" within 1s\n'.encode()
    events, others = split_trace(traced.stderr)
    assert cause in events, traced
    # The verdict is the same line, the same status, and the last line.
    assert (traced.status, plain.status) == (2, 2)
    assert plain.stderr == final
    assert others == [final[:-1]]
    assert traced.stderr.endswith(b"\n" + final)
    # A password in a proxy variable never reaches the trace.
    assert b"secret" not in traced.stderr


def test_attempt_deadline_is_the_one_that_applies():
    # The attempt's own deadline is 20s away; the connect limit ends it
    # first, and the trace shows that one.
    port = free_closed_port()
    run = run_vantrel([f"-addr=127.0.0.1:{port}", "-connect-timeout=1s",
                       "-trace"])
    events, _ = split_trace(run.stderr)
    start = events[index_of(events, r"^attempt 1: start, deadline ")]
    at = float(re.search(r"deadline \+(\d+\.\d{3})ms", start).group(1))
    assert at < 1900, start
    connecting = events[index_of(events, r"^attempt 1: connecting ")]
    assert connecting.endswith(f"deadline +{at:.3f}ms"), (start, connecting)


# --- what came back on a connection closed under the call

@pytest.mark.parametrize("answer,cause", [
    ("15030100020246", "the server answered with TLS: try -tls"),
    (b"HTTP/1.0 400 Bad request\r\nContent-Length: 0\r\n\r\n".hex(),
     'the server speaks HTTP/1.x, not HTTP/2 (status line "HTTP/1.0 400 Bad '
     'request")'),
    ("", "the server sent nothing before closing the connection"),
    ((b"\x00\x01\xffGARBAGE\n" + b"y" * 40).hex(),
     'the server sent bytes that are not HTTP/2: "\\x00\\x01\\xffGARBAGE\\n'
     'yyyyyyyyyyyyyyyyyyyyy"'),
], ids=["tls", "http1", "nothing", "other-bytes"])
def test_closed_connection_names_what_came_back(answer, cause):
    closing = (b"error: health rpc failed: rpc error: code = Unavailable "
               b"desc = transport is closing\n")
    with scripted_server("bytes:" + answer) as addr:
        traced = run_vantrel([f"-addr={addr}", "-trace"])
        plain = run_vantrel([f"-addr={addr}"])
    assert (plain.status, plain.stderr) == (3, closing)
    events, others = split_trace(traced.stderr)
    assert "http2: " + cause in events, traced
    assert traced.status == 3
    assert others == [closing[:-1]]


# --- name resolution on the tests' own DNS server (in a private namespace)

@pytest.mark.parametrize("dns_args,causes", [
    # a name the server does not know
    ([], ['dns: A "nope.test": NXDOMAIN',
          'resolve "nope.test" failed: lookup nope.test: no such host']),
    # a server that fails for the name
    (["--servfail", "nope.test"],
     ['dns: A "nope.test": SERVFAIL from every name server (Could not '
      'contact DNS servers)']),
    # a server that never answers: the connect limit ends the look-up
    (["--silent"], ['dns: no complete answer from 127.0.0.1:53 for '
                    '"nope.test": context deadline exceeded']),
], ids=["nxdomain", "servfail", "silent"])
def test_failed_resolution_names_its_cause(dns_ns, dns_args, causes):
    out = run_inside("dns:///nope.test:1", ["-trace"], dns_args)
    stderr = out["stderr"].encode()
    events, others = split_trace(stderr)
    assert 'dns: asking 127.0.0.1:53 for "nope.test"' in events, out
    for cause in causes:
        assert cause in events, out
    assert out["status"] == 2, out
    assert others == [b'timeout: failed to connect service '
                      b'"dns:///nope.test:1" within 1s'], out


def test_interrupt_keeps_the_error_line_last():
    # A silent proxy holds the probe in its wait for the reply.
    target = "backend.test:443"
    with connect_proxy("silent") as proxy:
        probe = subprocess.Popen(
            [VANTREL, f"-addr={target}", "-connect-timeout=60s", "-trace"],
            env=clean_env({"HTTPS_PROXY": proxy.addr}),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        with ended(probe):
            proxy.out.wait_for("REQUEST CONNECT ")
            _, stderr = interrupt(probe)
    events, others = split_trace(stderr)
    assert probe.returncode == 2
    assert others == [b"cancellation received",
                      b'error: failed to connect service at "backend.test:443"'
                      b": context canceled"], stderr
    assert stderr.endswith(b": context canceled\n")
    assert (f'attempt 1: "{target}" failed: context canceled') in events
