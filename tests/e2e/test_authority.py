"""Black-box tests of -authority: the call's :authority on the wire over
plaintext and TLS (the verified name and SNI unchanged), a server that
refuses an authority it does not serve, the value checks and the echo."""
import pytest

from conftest import run_vantrel
from peers import (grpc_health_server, health_server_available,
                   interop_server, interop_server_available, make_certs)
from scripted import records, scripted_server

SERVING = b"status: SERVING\n"
LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


@needs_server
@pytest.mark.parametrize("tls", [False, True], ids=["plaintext", "tls"])
@pytest.mark.parametrize("args,authority", [
    ([], None),  # the -addr host, as without the option
    (["-authority=api.internal.example"], "api.internal.example"),
    (["-authority=vhost:8443"], "vhost:8443"),
    (["-authority=[2001:db8::1]:443"], "[2001:db8::1]:443"),
    (["-authority=a", "-authority=b.example"], "b.example"),  # last wins
])
def test_authority_reaches_the_server(tmp_path, certs, tls, args, authority):
    record = tmp_path / "calls.jsonl"
    settings = {"tls": (certs.server, certs.server_key)} if tls else {}
    with grpc_health_server(record=record, **settings) as server:
        addr = f"localhost:{server.port}"
        tls_args = ["-tls", f"-tls-ca-cert={certs.ca}"] if tls else []
        r = run_vantrel([*LIMITS, f"-addr={addr}", *tls_args, *args])
        calls = server.records()
    # With TLS the certificate (for localhost) was still verified against
    # the -addr host.
    assert (r.stderr, r.status) == (SERVING, 0)
    assert [c["authority"] for c in calls] == [authority or addr]


def test_tls_keeps_the_server_name_and_sni(tmp_path, certs):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record,
                         tls=(certs.server, certs.server_key)) as addr:
        port = addr.rsplit(":", 1)[1]
        r = run_vantrel([*LIMITS, f"-addr=localhost:{port}", "-tls",
                         f"-tls-ca-cert={certs.ca}",
                         "-authority=vhost.example:443", "-trace"])
    assert r.status == 0 and r.stderr.endswith(b"\n" + SERVING)
    assert (b' authority "vhost.example:443" set by the caller; the TLS '
            b'server name still comes from "localhost:%s"\n' % port.encode()
            in r.stderr)
    assert (b'call: request header :authority: vhost.example:443\n'
            in r.stderr)
    [call] = records(record)
    assert dict(call["headers"])[":authority"] == "vhost.example:443"
    assert call["sni"] == "localhost"


def test_tls_server_name_still_verifies(certs):
    # -tls-server-name picks the verified name; -authority does not change
    # it: a certificate for another name still fails the handshake.
    with scripted_server("serving",
                         tls=(certs.wrong_name, certs.wrong_name_key)) as addr:
        r = run_vantrel(["-connect-timeout=500ms", f"-addr={addr}", "-tls",
                         f"-tls-ca-cert={certs.ca}",
                         "-authority=localhost"])
    assert (r.stderr, r.status) == (
        f'timeout: failed to connect service "{addr}" within 500ms\n'
        .encode(), 2)


@pytest.mark.skipif(not interop_server_available("grpc-js"),
                    reason="the grpc-js health server is not built")
@pytest.mark.parametrize("args,stderr,status", [
    ([], b"error: health rpc failed: rpc error: code = PermissionDenied "
         b'desc = unexpected authority "127.0.0.1:%d"\n', 3),
    (["-authority=health.internal"], SERVING, 0),
])
def test_server_that_routes_by_authority(args, stderr, status):
    with interop_server("grpc-js", require_authority="health.internal") as s:
        r = run_vantrel([*LIMITS, f"-addr={s.addr}", *args])
        want = stderr % s.port if b"%d" in stderr else stderr
    assert (r.stderr, r.status) == (want, status)


# A refused value is a flag-value error: the line, then the usage listing.
@pytest.mark.parametrize("value,quoted,reason", [
    (b"", b"", b"empty authority"),
    (b"a b", b"a b", b"an authority may not hold spaces or control bytes"),
    (b"host\r\nx-evil: 1", b"host\\r\\nx-evil: 1",
     b"an authority may not hold spaces or control bytes"),
    (b"h\x7f", b"h\\x7f", b"an authority may not hold spaces or control bytes"),
    (b"user@host", b"user@host",
     b'an authority may not hold user information ("@")'),
    (b"host:", b"host:", b"invalid port"),
    (b"host:65536", b"host:65536", b"invalid port"),
    (b"host:8o", b"host:8o", b"invalid port"),
    (b"[::1", b"[::1", b"invalid IPv6 literal"),
    (b"[1.2.3.4]", b"[1.2.3.4]", b"invalid IPv6 literal"),
    (b":443", b":443", b"want a host with an optional port"),
    (b"a/b", b"a/b", b"want a host with an optional port"),
    (b"caf\xc3\xa9", b"caf\xc3\xa9", b"want a host with an optional port"),
    (b"[::1]x", b"[::1]x", b"want a host with an optional port"),
])
def test_bad_authority(value, quoted, reason):
    r = run_vantrel(["-addr=a", b"-authority=" + value])
    assert r.status == 2
    first, rest = r.stderr.split(b"\n", 1)
    assert first == (b'invalid value "' + quoted + b'" for flag -authority: '
                     + reason)
    assert rest.startswith(b"Usage of ")
