"""Black-box tests of -tls-min-version and -tls-max-version: the option
values, their checks and echo, and handshakes with servers that speak only
some TLS versions (the scripted HTTP/2 server over TLS)."""
import os

import pytest

from conftest import run_vantrel
from peers import make_certs
from scripted import records, scripted_server

SERVING = b"status: SERVING\n"
# Generous limits for the runs that must connect: the machine may be busy.
LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    c = make_certs(tmp_path_factory.mktemp("certs"))
    c.client_ec = os.path.join(c.dir, "client-ec.pem")
    c.client_ec_key = os.path.join(c.dir, "client-ec.key")
    return c


def _timeout(addr, limit="500ms"):
    return f'timeout: failed to connect service "{addr}" within {limit}\n'.encode()


# id, server versions, client options, serving (else the connect time-out),
# the version recorded by the server
HANDSHAKES = [
    ("1.3-only server, up to 1.3", "1.3:1.3", ["-tls-max-version=1.3"],
     True, "TLSv1.3"),
    ("1.3 on both sides", "1.3:1.3",
     ["-tls-min-version=1.3", "-tls-max-version=1.3"], True, "TLSv1.3"),
    ("1.3 preferred", "1.0:1.3", ["-tls-max-version=1.3"], True, "TLSv1.3"),
    # the defaults stay TLS 1.0 to 1.2
    ("defaults, any server", "1.0:1.3", [], True, "TLSv1.2"),
    ("defaults, 1.3-only server", "1.3:1.3", [], False, None),
    ("defaults, 1.0-only server", "1.0:1.0", [], True, "TLSv1"),
    ("1.1 only", "1.0:1.3", ["-tls-min-version=1.1", "-tls-max-version=1.1"],
     True, "TLSv1.1"),
    ("1.2 minimum, 1.0-only server", "1.0:1.0", ["-tls-min-version=1.2"],
     False, None),
    ("1.3 minimum, 1.2-only server", "1.0:1.2",
     ["-tls-min-version=1.3", "-tls-max-version=1.3"], False, None),
    ("1.1 maximum, 1.2-only server", "1.2:1.2", ["-tls-max-version=1.1"],
     False, None),
]


@pytest.mark.parametrize("versions,args,serving,recorded",
                         [h[1:] for h in HANDSHAKES],
                         ids=[h[0] for h in HANDSHAKES])
def test_handshake(certs, tmp_path, versions, args, serving, recorded):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record,
                         tls=(certs.server, certs.server_key),
                         tls_versions=versions) as addr:
        limits = LIMITS if serving else ["-connect-timeout=500ms"]
        r = run_vantrel([f"-addr={addr}", "-tls", f"-tls-ca-cert={certs.ca}",
                         *limits, *args])
    if serving:
        assert (r.stderr, r.status) == (SERVING, 0)
        [call] = records(record)
        assert call["tls_version"] == recorded
        assert dict(call["headers"])[":scheme"] == "https"
    else:
        assert (r.stderr, r.status) == (_timeout(addr), 2)


# With TLS 1.3 the same rules hold: the certificate must verify for the
# expected name.
@pytest.mark.parametrize("args", [
    ["-tls-server-name=wrong.example"],
    ["-tls-ca-cert=OTHER"],
])
def test_tls13_verifies(certs, args):
    args = [a.replace("OTHER", certs.other_ca) for a in args]
    if not any(a.startswith("-tls-ca-cert") for a in args):
        args.append(f"-tls-ca-cert={certs.ca}")
    with scripted_server("serving", tls=(certs.server, certs.server_key),
                         tls_versions="1.3:1.3") as addr:
        r = run_vantrel([f"-addr={addr}", "-tls", "-tls-max-version=1.3",
                         "-connect-timeout=500ms", *args])
    assert (r.stderr, r.status) == (_timeout(addr), 2)


def test_tls13_without_verification(certs):
    with scripted_server("serving", tls=(certs.wrong_name,
                                         certs.wrong_name_key),
                         tls_versions="1.3:1.3") as addr:
        r = run_vantrel([f"-addr={addr}", "-tls", "-tls-no-verify",
                         "-tls-max-version=1.3", *LIMITS])
    assert (r.stderr, r.status) == (SERVING, 0)


@pytest.mark.parametrize("kind", ["rsa", "ec"])
@pytest.mark.parametrize("versions", ["1.2:1.2", "1.3:1.3"])
def test_client_certificate(certs, tmp_path, kind, versions):
    cert, key = ((certs.client, certs.client_key) if kind == "rsa"
                 else (certs.client_ec, certs.client_ec_key))
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record,
                         tls=(certs.server, certs.server_key),
                         tls_versions=versions,
                         client_ca=certs.client_ca) as addr:
        r = run_vantrel([f"-addr={addr}", "-tls", f"-tls-ca-cert={certs.ca}",
                         "-tls-max-version=1.3", f"-tls-client-cert={cert}",
                         f"-tls-client-key={key}", *LIMITS])
    assert (r.stderr, r.status) == (SERVING, 0)
    [call] = records(record)
    assert call["client_cert"] is not None


# A refused (or missing) client certificate fails the connection attempt
# with TLS 1.3 as with 1.2, although a 1.3 server refuses it only after the
# client's side of the handshake is over.
@pytest.mark.parametrize("versions", ["1.2:1.2", "1.3:1.3"])
@pytest.mark.parametrize("client", ["none", "wrong-ca"])
def test_refused_client_certificate(certs, versions, client):
    args = []
    if client == "wrong-ca":  # the server certificate is not by client_ca
        args = [f"-tls-client-cert={certs.server}",
                f"-tls-client-key={certs.server_key}"]
    with scripted_server("serving", tls=(certs.server, certs.server_key),
                         tls_versions=versions,
                         client_ca=certs.client_ca) as addr:
        r = run_vantrel([f"-addr={addr}", "-tls", f"-tls-ca-cert={certs.ca}",
                         "-tls-max-version=1.3", "-connect-timeout=500ms",
                         *args])
    assert (r.stderr, r.status) == (_timeout(addr), 2)


USAGE_START = b"Usage of "


# A value that is no TLS version is a command-line error (exit 2, usage).
@pytest.mark.parametrize("args,line", [
    (["-tls-min-version=1.4"],
     b'invalid value "1.4" for flag -tls-min-version: unknown TLS version '
     b'(want 1.0, 1.1, 1.2 or 1.3)'),
    (["-tls-max-version", "TLS1.3"],
     b'invalid value "TLS1.3" for flag -tls-max-version: unknown TLS version '
     b'(want 1.0, 1.1, 1.2 or 1.3)'),
    (["-tls-max-version="],
     b'invalid value "" for flag -tls-max-version: unknown TLS version '
     b'(want 1.0, 1.1, 1.2 or 1.3)'),
    (["-tls-min-version"], b"flag needs an argument: -tls-min-version"),
])
def test_bad_value(args, line):
    r = run_vantrel(["-addr=a", "-tls", *args])
    assert r.status == 2
    first, rest = r.stderr.split(b"\n", 1)
    assert first == line
    assert rest.startswith(USAGE_START)


# Consistency: after the checks of the other options, exit 1.
@pytest.mark.parametrize("args,message", [
    (["-tls-min-version=1.2"],
     b"specified -tls-min-version without specifying -tls"),
    (["-tls-max-version=1.3"],
     b"specified -tls-max-version without specifying -tls"),
    (["-tls", "-tls-min-version=1.3"],
     b"-tls-min-version (1.3) must not be greater than -tls-max-version "
     b"(1.2)"),
    (["-tls", "-tls-max-version=1.1", "-tls-min-version=1.2"],
     b"-tls-min-version (1.2) must not be greater than -tls-max-version "
     b"(1.1)"),
    # the older checks come first
    (["-tls-no-verify", "-tls-max-version=1.3"],
     b"specified -tls-no-verify without specifying -tls"),
])
def test_refused_combination(args, message):
    r = run_vantrel(["-addr=a", *args])
    assert (r.stderr, r.status) == (b"error: " + message + b"\n", 1)


def test_echo_only_when_given():
    base = ["-addr=dns:///x:", "-v", "-tls", "-tls-no-verify"]
    tls_echo = (b"parsed options:\n"
                b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
                b"> tls=true\n"
                b"  > no-verify=true \n"
                b"  > ca-cert=\n"
                b"  > client-cert=\n"
                b"  > client-key=\n"
                b"  > server-name=\n")
    plain = run_vantrel(base)
    given = run_vantrel(base + ["-tls-max-version=1.3",
                                "-tls-min-version=1.2"])
    assert plain.stderr.startswith(tls_echo + b"establishing connection\n")
    assert given.stderr.startswith(tls_echo + b"> tls-min-version=1.2\n"
                                   b"> tls-max-version=1.3\n"
                                   b"establishing connection\n")
