"""The rows of the interoperability tests: the probe against health servers
that other gRPC stacks implement, grpc-go's health service (Debian's
golang-google-grpc-dev) and grpc-js with the grpc-health-check package
(npm), over every transport and TLS set-up the probe offers. Each row runs
on both stacks unless its expected line names one; the line on standard
error and the exit status must match exactly. test_interop_<stack>.py runs
them on one stack each, so that the stacks' tests run in parallel."""
import os

import pytest

from conftest import ipv6_loopback, run_vantrel
from peers import interop_server, interop_server_available, make_certs

SERVING = b"status: SERVING\n"
FAILED = b"error: health rpc failed: rpc error: code = "


def _unhealthy(status):
    return b'service unhealthy (responded with "%s")\n' % status


def _timeout(addr, limit):
    return f'timeout: failed to connect service "{addr}" within {limit}\n'.encode()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def _cert(certs, name):
    return os.path.join(certs.dir, f"{name}.pem")


def _key(certs, name):
    return os.path.join(certs.dir, f"{name}.key")


def _tls(server_name):
    return lambda c: {"tls": (_cert(c, server_name), _key(c, server_name))}


def _mtls(c):
    return {**_tls("server")(c), "mtls_ca": c.client_ca}


def _tls13(c):
    return {**_tls("server")(c), "tls13_only": True}


def _tls13_mtls(c):
    return {**_mtls(c), "tls13_only": True}


def _client(name):
    """Probe arguments for TLS trusting the test CA with a client
    certificate (None: without one)."""
    def args(c, s):
        a = [f"-addr={s.addr}", "-tls", f"-tls-ca-cert={c.ca}"]
        if name:
            a += [f"-tls-client-cert={_cert(c, name)}",
                  f"-tls-client-key={_key(c, name)}"]
        return a
    return args


def _plain(*extra):
    return lambda c, s: [f"-addr={s.addr}", *extra]


# id, listen ("unix" for a socket in a fresh directory), server settings (a
# function of the certificates), probe arguments (a function of the
# certificates and the running server), expected stderr (bytes, a function
# of the server, or {stack: either} for the stacks that answer in their own
# words), exit status
ROWS = [
    ("tcp", "127.0.0.1:0", None, _plain(), SERVING, 0),
    ("ipv6", "[::1]:0", None, _plain(), SERVING, 0),
    # A Unix socket's authority is "localhost"; grpc-js (Node's HTTP/2
    # server) resets every stream whose authority holds a "/".
    ("unix", "unix", None, _plain(), SERVING, 0),
    ("unix-url", "unix", None,
     lambda c, s: [f"-addr=unix://{s.addr[len('unix:'):]}"], SERVING, 0),
    # ... and the default TLS server name, which the server's certificate
    # names.
    ("unix-tls", "unix", _tls("server"), _client(None), SERVING, 0),
    # An empty host: the authority is ":PORT", which both stacks accept.
    ("empty-host", "127.0.0.1:0", None,
     lambda c, s: [f"-addr=:{s.port}"], SERVING, 0),
    ("tls-ca-file", "127.0.0.1:0", _tls("server"), _client(None), SERVING, 0),
    ("tls-rsa-server", "127.0.0.1:0", _tls("server-rsa"), _client(None),
     SERVING, 0),
    ("tls-ipv6", "[::1]:0", _tls("server"), _client(None), SERVING, 0),
    ("mtls-ec-client", "127.0.0.1:0", _mtls, _client("client-ec"),
     SERVING, 0),
    ("mtls-rsa-client", "127.0.0.1:0", _mtls, _client("client"), SERVING, 0),
    # Both servers abort the handshake of a client without a certificate;
    # the probe retries until its connect time-out.
    ("mtls-no-client-cert", "127.0.0.1:0", _mtls,
     lambda c, s: _client(None)(c, s) + ["-connect-timeout=1s"],
     lambda s: _timeout(s.addr, "1s"), 2),
    ("not-serving", "127.0.0.1:0",
     lambda c: {"statuses": {"svc": "NOT_SERVING"}}, _plain("-service=svc"),
     _unhealthy(b"NOT_SERVING"), 4),
    ("whole-server-not-serving", "127.0.0.1:0",
     lambda c: {"statuses": {"": "NOT_SERVING", "svc": "SERVING"}}, _plain(),
     _unhealthy(b"NOT_SERVING"), 4),
    ("named-service-serving", "127.0.0.1:0",
     lambda c: {"statuses": {"": "NOT_SERVING", "svc": "SERVING"}},
     _plain("-service=svc"), SERVING, 0),
    ("unknown-service", "127.0.0.1:0", None, _plain("-service=nope"),
     {"grpc-go": FAILED + b"NotFound desc = unknown service\n",
      "grpc-js": FAILED + b"NotFound desc = Health status unknown for "
                          b"service nope\n"}, 3),
    ("check-sleeps-past-rpc-timeout", "127.0.0.1:0",
     lambda c: {"delay_ms": 5000}, _plain("-rpc-timeout=300ms"),
     b"timeout: health rpc did not complete within 300ms\n", 3),
    # Without -gzip nothing is compressed or offered: grpc-go's compressed
    # answer is refused, and grpc-js sees a request that is not gzip.
    ("gzip-not-offered", "127.0.0.1:0", lambda c: {"gzip": True}, _plain(),
     {"grpc-go": FAILED + b'Internal desc = received a message compressed '
                          b'with "gzip", which was not offered\n',
      "grpc-js": FAILED + b"InvalidArgument desc = request encoding is "
                          b"identity, not gzip\n"}, 3),
    # With -gzip the request goes compressed (grpc-js insists on it) and
    # grpc-go's compressed answer is decoded.
    ("gzip", "127.0.0.1:0", lambda c: {"gzip": True}, _plain("-gzip"),
     SERVING, 0),
    ("gzip-named-service", "127.0.0.1:0",
     lambda c: {"gzip": True, "statuses": {"svc": "NOT_SERVING"}},
     _plain("-gzip", "-service=svc"), _unhealthy(b"NOT_SERVING"), 4),
    ("gzip-tls", "127.0.0.1:0", lambda c: {**_tls("server")(c), "gzip": True},
     lambda c, s: _client(None)(c, s) + ["-gzip"], SERVING, 0),
    # A server started without gzip: grpc-go refuses the compressed
    # request with Unimplemented, in its own words (not as a missing health
    # service); grpc-js decodes gzip requests always.
    ("gzip-server-without-gzip", "127.0.0.1:0", None, _plain("-gzip"),
     {"grpc-go": FAILED + b'Unimplemented desc = grpc: Decompressor is not '
                          b'installed for grpc-encoding "gzip"\n'}, 3),
    ("gzip-server-without-gzip", "127.0.0.1:0", None, _plain("-gzip"),
     {"grpc-js": SERVING}, 0),
    # -rpc-header metadata as each stack hands it to the service: repeated
    # names in order, and a -bin value decoded (the probe sends base64
    # without padding).
    ("rpc-headers", "127.0.0.1:0",
     lambda c: {"require_headers": [("x-token", "abc"), ("x-b", "two words"),
                                    ("trace-bin", "AAE="),
                                    ("id-bin", "/wABAg=="),
                                    ("x-token", "second")]},
     _plain("-rpc-header", "X-Token: abc", "--rpc-header=x-b:  two words ",
            "-rpc-header=trace-bin: AAE=", "-rpc-header=id-bin: /wABAg",
            "-rpc-header=x-token:second"), SERVING, 0),
    ("rpc-header-missing", "127.0.0.1:0",
     lambda c: {"require_headers": [("x-token", "abc")]},
     _plain("-rpc-header=x-other: abc"),
     FAILED + b"InvalidArgument desc = header x-token is missing\n", 3),
    # A TLS-1.3-only listener: the default versions (up to 1.2) never get
    # through the handshake; -tls-max-version=1.3 does, with the same
    # verification and client certificates.
    ("tls13-only-default-versions", "127.0.0.1:0", _tls13,
     lambda c, s: _client(None)(c, s) + ["-connect-timeout=1s"],
     lambda s: _timeout(s.addr, "1s"), 2),
    ("tls13-only", "127.0.0.1:0", _tls13,
     lambda c, s: _client(None)(c, s) + ["-tls-max-version=1.3"], SERVING, 0),
    ("tls13-only-untrusted", "127.0.0.1:0", _tls13,
     lambda c, s: [f"-addr={s.addr}", "-tls", f"-tls-ca-cert={c.other_ca}",
                   "-tls-max-version=1.3", "-connect-timeout=1s"],
     lambda s: _timeout(s.addr, "1s"), 2),
    ("tls13-only-mtls-ec-client", "127.0.0.1:0", _tls13_mtls,
     lambda c, s: _client("client-ec")(c, s) + ["-tls-max-version=1.3"],
     SERVING, 0),
    ("tls13-only-mtls-rsa-client", "127.0.0.1:0", _tls13_mtls,
     lambda c, s: _client("client")(c, s) + ["-tls-max-version=1.3"],
     SERVING, 0),
    # In TLS 1.3 the server refuses a client without a certificate after
    # the client's side of the handshake is over; that still fails the
    # attempt, as with TLS 1.2.
    ("tls13-only-mtls-no-client-cert", "127.0.0.1:0", _tls13_mtls,
     lambda c, s: _client(None)(c, s) + ["-tls-max-version=1.3",
                                         "-connect-timeout=1s"],
     lambda s: _timeout(s.addr, "1s"), 2),
    # Both stacks offer 1.3 by default: only 1.3 offered works too.
    ("tls13-only-offered", "127.0.0.1:0", _tls("server"),
     lambda c, s: _client(None)(c, s) + ["-tls-min-version=1.3",
                                         "-tls-max-version=1.3"], SERVING, 0),
]


# The parameters of a test that runs the rows: params(stack) gives them.
ARGNAMES = "listen,server_settings,args,expected,status"


def params(stack):
    """The rows for stack, each with the line that stack answers."""
    out = []
    for row in ROWS:
        expected = row[4]
        if isinstance(expected, dict):
            if stack not in expected:
                continue
            expected = expected[stack]
        out.append(pytest.param(*row[1:4], expected, row[5], id=row[0]))
    return out


def check(stack, listen, server_settings, args, expected, status, certs,
          short_dir):
    """Runs one row against stack's health server."""
    if not interop_server_available(stack):
        pytest.skip(f"the {stack} health server is not built")
    if listen.startswith("[::1]") and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    if listen == "unix":
        listen = f"unix:{short_dir}/h.sock"
    settings = server_settings(certs) if server_settings else {}
    with interop_server(stack, listen=listen, **settings) as server:
        r = run_vantrel(args(certs, server))
        want = expected(server) if callable(expected) else expected
    assert (r.stderr, r.status) == (want, status)
