"""The probe over TLS against the real gRPC server (libgrpc++), with and
without a client certificate, and the TLS set-up failures."""
import os
import shutil
import tempfile

import pytest

from conftest import run_vantrel
from peers import grpc_health_server, health_server_available, make_certs

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")

SERVING = b"status: SERVING\n"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    c = make_certs(tmp_path_factory.mktemp("certs"))
    # A certificate directory holding the CA, and one holding nothing.
    c.trust_dir = os.path.join(c.dir, "trust")
    os.makedirs(c.trust_dir)
    shutil.copy(c.ca, os.path.join(c.trust_dir, "ca.pem"))
    c.empty_dir = os.path.join(c.dir, "empty-store")
    os.makedirs(c.empty_dir)
    return c


def _timeout_line(addr, limit="500ms"):
    return f'timeout: failed to connect service "{addr}" within {limit}\n'.encode()


def _probe(args, env=None):
    return run_vantrel(args, env=env)


# id, server (cert attr), client args (a function of certs and server),
# extra environment, expect success
VERDICTS = [
    ("ca-file-ip", "server", lambda c, s: [f"-addr={s.addr}",
                                           f"-tls-ca-cert={c.ca}"], None),
    ("ca-file-localhost", "server",
     lambda c, s: [f"-addr=localhost:{s.port}", f"-tls-ca-cert={c.ca}"], None),
    ("server-name", "server",
     lambda c, s: [f"-addr={s.addr}", f"-tls-ca-cert={c.ca}",
                   "-tls-server-name=localhost"], None),
    ("no-verify-untrusted", "wrong_name",
     lambda c, s: [f"-addr={s.addr}", "-tls-no-verify"], None),
    ("no-verify-expired", "expired",
     lambda c, s: [f"-addr={s.addr}", "-tls-no-verify"], None),
    ("own-certificate-as-root", "server",
     lambda c, s: [f"-addr={s.addr}", f"-tls-ca-cert={c.server}"], None),
    ("ssl-cert-file", "server", lambda c, s: [f"-addr={s.addr}"],
     lambda c: {"SSL_CERT_FILE": c.ca}),
    ("ssl-cert-dir", "server", lambda c, s: [f"-addr={s.addr}"],
     lambda c: {"SSL_CERT_FILE": os.path.join(c.dir, "none.pem"),
                "SSL_CERT_DIR": c.trust_dir}),
]


@needs_server
@pytest.mark.parametrize("server_cert,args,env", [v[1:] for v in VERDICTS],
                         ids=[v[0] for v in VERDICTS])
def test_serving(certs, server_cert, args, env):
    cert = getattr(certs, server_cert)
    key = getattr(certs, server_cert + "_key")
    with grpc_health_server(tls=(cert, key)) as server:
        r = _probe(["-tls", *args(certs, server)],
                   env=env(certs) if env else None)
    assert (r.stderr, r.status) == (SERVING, 0)


# A failed handshake fails only the attempt: the run ends with the connect
# time-out and says nothing about TLS.
REFUSED = [
    ("untrusted-ca", "server", lambda c, s: [f"-tls-ca-cert={c.other_ca}"]),
    ("wrong-name", "wrong_name", lambda c, s: [f"-tls-ca-cert={c.ca}"]),
    ("wrong-server-name", "server",
     lambda c, s: [f"-tls-ca-cert={c.ca}", "-tls-server-name=other.test"]),
    ("expired", "expired", lambda c, s: [f"-tls-ca-cert={c.ca}"]),
    ("empty-system-store", "server", lambda c, s: []),
]


@needs_server
@pytest.mark.parametrize("server_cert,args", [v[1:] for v in REFUSED],
                         ids=[v[0] for v in REFUSED])
def test_refused(certs, server_cert, args):
    cert = getattr(certs, server_cert)
    key = getattr(certs, server_cert + "_key")
    # The system store is pointed at nothing, so only -tls-ca-cert trusts.
    env = {"SSL_CERT_FILE": os.path.join(certs.empty_dir, "none.pem"),
           "SSL_CERT_DIR": certs.empty_dir}
    with grpc_health_server(tls=(cert, key)) as server:
        r = _probe([f"-addr={server.addr}", "-tls", "-connect-timeout=500ms",
                    *args(certs, server)], env=env)
    assert (r.stderr, r.status) == (_timeout_line(server.addr), 2)


# A trust-store file whose first certificate block starts badly (found by
# mutation: its indexing once never ended). Whether it is the bundle file or
# an entry of the directory, it trusts nothing and the run ends with the
# connect time-out within its limit.
BAD_START_PEM = (b"-----BEGIN CERTIFICATE-----\n"
                 b"MIIBpTT6VBAMMDUZ1enogT3RoZXIyNjEyMjAxNDUxMzBaFw0yNzAxMTkxNDUxMzB\n"
                 b"aMCgxFjAUBgNVBAMMDUZ1enogQ==\n"
                 b"-----END CERTIFICATE-----\n")


@needs_server
@pytest.mark.parametrize("where", ["file", "dir"])
def test_bad_trust_store_start(certs, tmp_path, where):
    bad_dir = tmp_path / "store"
    bad_dir.mkdir()
    (bad_dir / "bad.pem").write_bytes(BAD_START_PEM)
    if where == "file":
        env = {"SSL_CERT_FILE": str(bad_dir / "bad.pem"),
               "SSL_CERT_DIR": certs.empty_dir}
    else:
        env = {"SSL_CERT_FILE": os.path.join(certs.empty_dir, "none.pem"),
               "SSL_CERT_DIR": str(bad_dir)}
    with grpc_health_server(tls=(certs.server, certs.server_key)) as server:
        r = _probe([f"-addr={server.addr}", "-tls", "-connect-timeout=500ms"],
                   env=env)
    assert (r.stderr, r.status) == (_timeout_line(server.addr), 2)


@needs_server
def test_mutual_tls(certs):
    with grpc_health_server(tls=(certs.server, certs.server_key),
                            mtls_ca=certs.client_ca) as server:
        base = [f"-addr={server.addr}", "-tls", f"-tls-ca-cert={certs.ca}",
                "-connect-timeout=500ms"]
        with_cert = _probe(base + [f"-tls-client-cert={certs.client}",
                                   f"-tls-client-key={certs.client_key}"])
        without = _probe(base)
    assert (with_cert.stderr, with_cert.status) == (SERVING, 0)
    assert (without.stderr, without.status) == (_timeout_line(server.addr), 2)


@needs_server
def test_server_name_is_the_authority(certs, tmp_path):
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(tls=(certs.server, certs.server_key),
                            record=record) as server:
        r = _probe([f"-addr={server.addr}", "-tls", f"-tls-ca-cert={certs.ca}",
                    "-tls-server-name=localhost"])
        calls = server.records()
    assert (r.stderr, r.status) == (SERVING, 0)
    assert [c["authority"] for c in calls] == ["localhost"]


PREFIX = b"failed to initialize tls credentials. error="

# id, args (a function of certs), error text after the prefix
SETUP_FAILURES = [
    ("missing-ca", lambda c: ["-tls-ca-cert=no-such-ca.pem"],
     b"failed to load root CA certificates from file (no-such-ca.pem) "
     b"error=open no-such-ca.pem: no such file or directory"),
    ("ca-is-directory", lambda c: [f"-tls-ca-cert={c.dir}"],
     b"failed to load root CA certificates from file (%s) error=read %s: "
     b"is a directory"),
    ("ca-holds-a-key", lambda c: [f"-tls-ca-cert={c.ca_key}"],
     b"no root CA certs parsed from file %s"),
    ("missing-cert-and-key", lambda c: ["-tls-client-cert=no-cert.pem",
                                        "-tls-client-key=no-key.pem"],
     b"failed to load tls client cert/key pair. error=open no-cert.pem: no "
     b"such file or directory"),
    ("switched", lambda c: [f"-tls-client-cert={c.client_key}",
                            f"-tls-client-key={c.client}"],
     b"failed to load tls client cert/key pair. error=tls: failed to find "
     b"certificate PEM data in certificate input, but did find a private "
     b"key; PEM inputs may have been switched"),
    ("key-of-another-certificate", lambda c: [
        f"-tls-client-cert={c.client}", f"-tls-client-key={c.server_key}"],
     b"failed to load tls client cert/key pair. error=tls: private key type "
     b"does not match public key type"),
]


@pytest.mark.parametrize("args,text", [v[1:] for v in SETUP_FAILURES],
                         ids=[v[0] for v in SETUP_FAILURES])
@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_setup_failure(certs, args, text, verbose):
    a = args(certs)
    if b"%s" in text:
        path = a[0].split("=", 1)[1].encode()
        text = text.replace(b"%s", path)
    r = run_vantrel(["-addr=127.0.0.1:1", "-tls", *a] + (["-v"] if verbose else []))
    line = PREFIX + text + b"\n"
    assert r.status == 1
    if verbose:
        assert r.stderr.endswith(b"\nestablishing connection\n" + line)
    else:
        assert r.stderr == line


@needs_server
def test_empty_host(certs):
    # ":PORT" gives an empty expected name: with verification on every
    # handshake fails before anything is sent; skipping verification or
    # naming the server works.
    with grpc_health_server(tls=(certs.server, certs.server_key)) as server:
        addr = f"-addr=:{server.port}"
        refused = _probe([addr, "-tls", f"-tls-ca-cert={certs.ca}",
                          "-connect-timeout=500ms"])
        no_verify = _probe([addr, "-tls", "-tls-no-verify"])
        named = _probe([addr, "-tls", f"-tls-ca-cert={certs.ca}",
                        "-tls-server-name=localhost"])
    assert (refused.stderr, refused.status) == (
        _timeout_line(f":{server.port}"), 2)
    assert (no_verify.stderr, no_verify.status) == (SERVING, 0)
    assert (named.stderr, named.status) == (SERVING, 0)


@needs_server
def test_unix_socket_verifies_localhost(certs):
    # The default server name of a Unix socket target is its authority,
    # localhost, which the server certificate names.
    d = tempfile.mkdtemp(prefix="vt", dir="/tmp")
    try:
        listen = f"unix:{d}/t.sock"
        with grpc_health_server(listen=listen,
                                tls=(certs.server, certs.server_key)) as server:
            r = _probe([f"-addr={server.addr}", "-tls",
                        f"-tls-ca-cert={certs.ca}"])
    finally:
        shutil.rmtree(d, ignore_errors=True)
    assert (r.stderr, r.status) == (SERVING, 0)
