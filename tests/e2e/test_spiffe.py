"""Black-box tests of -spiffe: the identity fetched from a fake SPIFFE
Workload API agent (tests/peers/workload_api, grpc++), mutual TLS with it
against the grpc++ health server, the server verified by its SPIFFE ID;
the option checks, the endpoint variable and every way the fetch fails."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import pytest
from hpack import Decoder, Encoder
from hyperframe.frame import DataFrame, Frame, HeadersFrame, SettingsFrame

from conftest import VANTREL, clean_env, ended, interrupt, run_vantrel
from peers import (grpc_health_server, health_server_available, make_certs,
                   workload_api, workload_api_available, write_der)

needs_peers = pytest.mark.skipif(
    not (health_server_available() and workload_api_available()),
    reason="the grpc++ peers are not built")

ENV = "SPIFFE_ENDPOINT_SOCKET"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def cert(certs, name):
    return os.path.join(certs.dir, name)


class Agent:
    """DER files of an SVID for the fake agent, made from the test certs."""

    def __init__(self, certs, d):
        self.certs = certs
        self.dir = d

    def svid(self, leaf="svid-client", key=None, bundle=("spiffe-ca",),
             spiffe_id="spiffe://example.org/probe"):
        """(id, chain, key, bundle) files for the named PEM files."""
        name = f"{leaf}-{key or leaf}-{'-'.join(bundle)}"
        chain = write_der(os.path.join(self.dir, name + ".chain"),
                          cert(self.certs, leaf + ".pem"))
        keyf = write_der(os.path.join(self.dir, name + ".key"),
                         cert(self.certs, (key or leaf) + ".key"))
        bundlef = write_der(os.path.join(self.dir, name + ".bundle"),
                            *[cert(self.certs, b + ".pem") for b in bundle])
        return (spiffe_id, chain, keyf, bundlef)

    def bundle(self, name):
        return write_der(os.path.join(self.dir, name + ".der"),
                         cert(self.certs, name + ".pem"))


@pytest.fixture
def agent(certs, tmp_path):
    return Agent(certs, str(tmp_path))


def spiffe_server(certs, tmp_path, leaf="svid-server"):
    """The grpc++ health server with the SVID leaf, requiring a client
    certificate from either SPIFFE CA."""
    both = tmp_path / "client-cas.pem"
    both.write_bytes(open(cert(certs, "spiffe-ca.pem"), "rb").read() +
                     open(cert(certs, "spiffe-other-ca.pem"), "rb").read())
    return grpc_health_server(
        tls=(cert(certs, leaf + ".pem"), cert(certs, leaf + ".key")),
        mtls_ca=both)


def sock(tmp_path):
    # Unix socket paths are short (108 bytes); tmp_path may be long.
    d = tmp_path / "s"
    d.mkdir(exist_ok=True)
    return str(d / "agent.sock")


# ---- option checks and the endpoint variable (no peers needed) ----

@pytest.mark.parametrize("args,env,message", [
    (["-spiffe"], "unix:///x", b"specified -spiffe without specifying -tls"),
    (["-spiffe", "-tls=false"], "unix:///x",
     b"specified -spiffe without specifying -tls"),
    (["-tls", "-spiffe", "-tls-client-cert=c", "-tls-client-key=k"],
     "unix:///x",
     b"cannot specify -tls-client-cert with -spiffe (the client certificate "
     b"comes from the Workload API)"),
    # the older checks come first: a certificate without a key
    (["-tls", "-spiffe", "-tls-client-key=k"], "unix:///x",
     b"specified -tls-client-key without specifying -tls-client-cert"),
    (["-tls", "-spiffe", "-tls-ca-cert=ca.pem"], "unix:///x",
     b"cannot specify -tls-ca-cert with -spiffe (the trust bundle comes "
     b"from the Workload API)"),
    (["-tls", "-spiffe", "-tls-no-verify"], "unix:///x",
     b"cannot specify -tls-no-verify with -spiffe (the server's SPIFFE ID "
     b"is always verified)"),
    (["-tls", "-spiffe-server-id=spiffe://example.org/s"], "unix:///x",
     b"specified -spiffe-server-id without specifying -spiffe"),
    (["-tls", "-spiffe", "-spiffe-server-id=example.org/s"], "unix:///x",
     b"invalid -spiffe-server-id \"example.org/s\": scheme is missing or "
     b"invalid"),
    (["-tls", "-spiffe", "-spiffe-server-id=spiffe://Example.org"],
     "unix:///x",
     b"invalid -spiffe-server-id \"spiffe://Example.org\": trust domain "
     b"characters are limited to lowercase letters, numbers, dots, dashes, "
     b"and underscores"),
    (["-tls", "-spiffe", "-spiffe-server-id=spiffe://e.org/a/\x1b"],
     "unix:///x",
     b"invalid -spiffe-server-id \"spiffe://e.org/a/\\x1b\": path segment "
     b"characters are limited to letters, numbers, dots, dashes, and "
     b"underscores"),
    # the trust domain's own ID is no workload's
    (["-tls", "-spiffe", "-spiffe-server-id=spiffe://example.org"],
     "unix:///x",
     b"invalid -spiffe-server-id \"spiffe://example.org\": the ID has no "
     b"path (it names the trust domain, not a workload)"),
    (["-tls", "-spiffe"], None,
     b"-spiffe needs the Workload API address in SPIFFE_ENDPOINT_SOCKET "
     b"(unix:///path or tcp://IP:port), which is not set"),
    (["-tls", "-spiffe"], "",
     b"-spiffe needs the Workload API address in SPIFFE_ENDPOINT_SOCKET "
     b"(unix:///path or tcp://IP:port), which is not set"),
    (["-tls", "-spiffe"], "/run/spire/agent.sock",
     b"invalid SPIFFE_ENDPOINT_SOCKET \"/run/spire/agent.sock\": scheme must "
     b"be \"unix\" or \"tcp\""),
    (["-tls", "-spiffe"], "tcp://localhost:8081",
     b"invalid SPIFFE_ENDPOINT_SOCKET \"tcp://localhost:8081\": tcp socket "
     b"URI host must be an IP address"),
    (["-tls", "-spiffe"], "unix://host/agent.sock",
     b"invalid SPIFFE_ENDPOINT_SOCKET \"unix://host/agent.sock\": unix "
     b"socket URI must not include a host"),
])
def test_refused_at_start_up(args, env, message):
    run = run_vantrel(["-addr=127.0.0.1:1"] + args,
                      env={ENV: env} if env is not None else None)
    assert (run.status, run.stderr) == (1, b"error: " + message + b"\n")


def test_checks_leave_other_runs_alone():
    # Without -spiffe the variable is never read.
    run = run_vantrel(["-addr=127.0.0.1:1", "-v", "-connect-timeout=1ms"],
                      env={ENV: "junk"})
    assert run.status == 2
    assert run.stderr.startswith(b"parsed options:\n> addr=127.0.0.1:1 "
                                 b"conn_timeout=1ms rpc_timeout=1s\n"
                                 b"> tls=false\nestablishing connection\n")


def test_echo_and_no_agent(tmp_path):
    missing = str(tmp_path / "missing.sock")
    run = run_vantrel(["-addr=127.0.0.1:1", "-tls", "-spiffe", "-v",
                       "-spiffe-server-id=spiffe://example.org/server"],
                      env={ENV: "unix://" + missing})
    assert (run.status, run.stderr.decode()) == (1, (
        "parsed options:\n"
        "> addr=127.0.0.1:1 conn_timeout=1s rpc_timeout=1s\n"
        "> tls=true\n"
        "  > no-verify=false \n"
        "  > ca-cert=\n"
        "  > client-cert=\n"
        "  > client-key=\n"
        "  > server-name=\n"
        "> spiffe=true\n"
        "> spiffe-server-id=spiffe://example.org/server\n"
        "establishing connection\n"
        f"error: failed to fetch the X.509 SVID from the SPIFFE Workload API "
        f"at \"unix://{missing}\": dial unix {missing}: connect: no such "
        f"file or directory\n"))


# ---- the fetch and the handshake against real peers ----

@needs_peers
@pytest.mark.parametrize("leaf", ["svid-client", "svid-client-rsa"])
def test_serving(certs, agent, tmp_path, leaf):
    path = sock(tmp_path)
    record = tmp_path / "record"
    with workload_api("unix:" + path, svid=agent.svid(leaf),
                      record=record), \
            spiffe_server(certs, tmp_path) as server:
        run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe"],
                          env={ENV: "unix://" + path})
        assert (run.status, run.stderr) == (0, b"status: SERVING\n")
        # With the required header; the stream cancelled after the answer.
        deadline = time.monotonic() + 10
        while (b"cancelled" not in record.read_bytes() and
               time.monotonic() < deadline):
            time.sleep(0.05)
        assert record.read_bytes() == b"header=true\ncancelled\n"


@needs_peers
def test_endpoint_forms_and_server_id(certs, agent, tmp_path):
    path = sock(tmp_path)
    with workload_api("unix:" + path, svid=agent.svid()), \
            workload_api("127.0.0.1:0", svid=agent.svid()) as port, \
            spiffe_server(certs, tmp_path) as server:
        rel = os.path.relpath(path, str(tmp_path))
        for endpoint, extra in [
                ("unix:" + path, []),
                ("unix:" + rel, []),
                (f"tcp://127.0.0.1:{port}", []),
                ("unix://" + path,
                 ["-spiffe-server-id=spiffe://example.org/server"]),
                # SNI and :authority from the override; no name is matched
                ("unix://" + path, ["-tls-server-name=web.example.test"])]:
            run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe",
                               *extra], env={ENV: endpoint},
                              cwd=str(tmp_path))
            assert (run.status, run.stderr) == (0, b"status: SERVING\n"), \
                endpoint


@needs_peers
def test_federated_server(certs, agent, tmp_path):
    path = sock(tmp_path)
    wanted = "-spiffe-server-id=spiffe://other.org/server"
    fed = {"spiffe://other.org": agent.bundle("spiffe-other-ca")}
    with spiffe_server(certs, tmp_path, "svid-federated") as server:
        with workload_api("unix:" + path, svid=agent.svid(), federated=fed):
            run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe",
                               wanted], env={ENV: "unix://" + path})
            assert (run.status, run.stderr) == (0, b"status: SERVING\n")
            # Not asked for by ID, another trust domain is refused.
            run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe",
                               "-trace", "-connect-timeout=500ms"],
                              env={ENV: "unix://" + path})
            assert run.status == 2
            assert (b"tls: server SVID refused: x509svid: server ID "
                    b"\"spiffe://other.org/server\" is not in trust domain "
                    b"\"example.org\"\n") in run.stderr
        # Without other.org's bundle there is nothing to verify it with.
        with workload_api("unix:" + path, svid=agent.svid()):
            run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe",
                               "-trace", "-connect-timeout=500ms", wanted],
                              env={ENV: "unix://" + path})
            assert run.status == 2
            assert (b"tls: server SVID refused: x509svid: no trust bundle "
                    b"for trust domain \"other.org\"\n") in run.stderr


@needs_peers
@pytest.mark.parametrize("leaf,extra,reason", [
    # signed by our own CA, but in another trust domain
    ("svid-other-td", [],
     b"x509svid: server ID \"spiffe://other.org/server\" is not in trust "
     b"domain \"example.org\""),
    ("svid-server", ["-spiffe-server-id=spiffe://example.org/db"],
     b"x509svid: server ID \"spiffe://example.org/server\" is not the "
     b"expected \"spiffe://example.org/db\""),
    ("svid-no-uri", [], b"x509svid: certificate has no URI SAN"),
    ("svid-two-uris", [], b"x509svid: certificate has 2 URI SANs"),
    ("svid-bad-uri", [],
     b"x509svid: certificate URI SAN \"https://example.org/server\" is not "
     b"a SPIFFE ID: scheme is missing or invalid"),
    # an ordinary TLS server certificate, from a CA outside the bundle
    ("server", [], b"x509svid: certificate has no URI SAN"),
])
def test_server_refused(certs, agent, tmp_path, leaf, extra, reason):
    path = sock(tmp_path)
    with workload_api("unix:" + path, svid=agent.svid()), \
            spiffe_server(certs, tmp_path, leaf) as server:
        run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe", "-trace",
                           "-connect-timeout=500ms", *extra],
                          env={ENV: "unix://" + path})
        assert run.status == 2, run
        lines = run.stderr.splitlines(keepends=True)
        assert lines[-1] == (f"timeout: failed to connect service "
                             f"\"{server.addr}\" within 500ms\n").encode()
        assert any(line.endswith(b"tls: server SVID refused: " + reason +
                                 b"\n") for line in lines), run


@needs_peers
@pytest.mark.parametrize("leaf,bundle,reason", [
    ("svid-ca", (), b"the server's SVID is a CA certificate"),
    # the trust domain's own CA certificate, with its ID, as the leaf: the
    # bundle holds it, so its chain is valid
    ("svid-root-ca", ("svid-root-ca",),
     b"the server's SVID is a CA certificate"),
    ("svid-cert-sign", (),
     b"the server's SVID may sign certificates (key usage keyCertSign)"),
    ("svid-crl-sign", (),
     b"the server's SVID may sign CRLs (key usage cRLSign)"),
    ("svid-root-id", (),
     b"the server's SVID has the ID \"spiffe://example.org\", which has no "
     b"path (it names the trust domain, not a workload)"),
])
def test_server_not_a_leaf_svid(certs, agent, tmp_path, leaf, bundle,
                                reason):
    # Each certificate's chain validates against the bundle; only the rules
    # of a leaf SVID refuse it.
    path = sock(tmp_path)
    svid = agent.svid(bundle=("spiffe-ca",) + bundle)
    with workload_api("unix:" + path, svid=svid), \
            spiffe_server(certs, tmp_path, leaf) as server:
        timeout = (f"timeout: failed to connect service \"{server.addr}\" "
                   f"within 500ms\n").encode()
        args = ["-addr", server.addr, "-tls", "-spiffe",
                "-connect-timeout=500ms"]
        run = run_vantrel(args, env={ENV: "unix://" + path})
        assert (run.status, run.stderr) == (2, timeout)
        run = run_vantrel(args + ["-trace"], env={ENV: "unix://" + path})
        assert run.status == 2, run
        lines = run.stderr.splitlines(keepends=True)
        assert lines[-1] == timeout
        assert any(line.endswith(b"tls: server SVID refused: x509svid: " +
                                 reason + b"\n") for line in lines), run
        assert b"accepted" not in run.stderr


@needs_peers
def test_server_chain_not_from_the_bundle(certs, agent, tmp_path):
    path = sock(tmp_path)
    # The agent's bundle holds an unrelated CA only.
    svid = agent.svid(bundle=("other-ca",))
    with workload_api("unix:" + path, svid=svid), \
            spiffe_server(certs, tmp_path) as server:
        run = run_vantrel(["-addr", server.addr, "-tls", "-spiffe", "-trace",
                           "-connect-timeout=500ms"],
                          env={ENV: "unix://" + path})
        assert run.status == 2
        # The chain check's own reason (the ID was fine).
        assert b"tls: server SVID refused: x509: " in run.stderr, run


def fetch_failed(endpoint, cause):
    return (f"error: failed to fetch the X.509 SVID from the SPIFFE Workload "
            f"API at \"{endpoint}\": {cause}\n").encode()


@needs_peers
@pytest.mark.parametrize("mode,svid,cause", [
    ("deny", {}, "the Workload API call failed: rpc error: code = "
                 "PermissionDenied desc = no identity issued"),
    ("unavailable", {}, "the Workload API call failed: rpc error: code = "
                        "Unavailable desc = agent is not ready"),
    ("serve", None, "the response holds no X.509 SVID"),
    ("serve", {"key": "svid-server"},
     "the SVID's private key does not match its certificate: tls: private "
     "key does not match public key"),
    ("serve", {"key": "svid-client-rsa"},
     "the SVID's private key does not match its certificate: tls: private "
     "key type does not match public key type"),
    ("serve", {"leaf": "svid-no-uri"},
     "the SVID's certificate: certificate has no URI SAN"),
    ("serve", {"bundle": ()}, "the SVID's trust bundle is empty"),
    # our own SVID must be a leaf SVID as well
    ("serve", {"leaf": "svid-ca"},
     "the SVID's certificate is a CA certificate"),
    ("serve", {"leaf": "svid-root-id"},
     "the SVID's certificate has the ID \"spiffe://example.org\", which has "
     "no path (it names the trust domain, not a workload)"),
    # a deadline of the agent's own, far from the probe's
    ("deadline-now", {}, "the Workload API call failed: rpc error: code = "
                         "DeadlineExceeded desc = Deadline Exceeded"),
])
def test_fetch_failure(agent, tmp_path, mode, svid, cause):
    path = sock(tmp_path)
    endpoint = "unix://" + path
    with workload_api("unix:" + path, mode=mode,
                      svid=None if svid is None else agent.svid(**svid)):
        run = run_vantrel(["-addr=127.0.0.1:1", "-tls", "-spiffe"],
                          env={ENV: endpoint})
        assert (run.status, run.stderr) == (1, fetch_failed(endpoint, cause))


@needs_peers
# "deadline": the agent answers DeadlineExceeded 20 ms before the deadline
# the probe sent it, which is the probe's own time limit running out.
@pytest.mark.parametrize("mode", ["silent", "deadline"])
def test_fetch_within_the_connect_time_limit(agent, tmp_path, mode):
    path = sock(tmp_path)
    endpoint = "unix:" + path
    with workload_api(endpoint, mode=mode, svid=agent.svid()):
        run = run_vantrel(["-addr=127.0.0.1:1", "-tls", "-spiffe",
                           "-connect-timeout=300ms"], env={ENV: endpoint})
        assert (run.status, run.stderr) == (2, (
            f"timeout: failed to fetch the X.509 SVID from the SPIFFE "
            f"Workload API at \"{endpoint}\" within 300ms\n").encode())
        assert run.elapsed < 20


def test_no_agent_on_tcp():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))  # bound, never listening: refused
        endpoint = f"tcp://127.0.0.1:{s.getsockname()[1]}"
        run = run_vantrel(["-addr=127.0.0.1:1", "-tls", "-spiffe"],
                          env={ENV: endpoint})
    assert (run.status, run.stderr) == (1, fetch_failed(
        endpoint, f"dial tcp {endpoint[6:]}: connect: connection refused"))


def test_fetch_failure_is_one_line():
    # The socket path comes from the environment: escaped wherever it is
    # written, the error that names it included.
    endpoint = "unix:///no\nerror: forged"
    run = run_vantrel(["-addr=127.0.0.1:1", "-tls", "-spiffe"],
                      env={ENV: endpoint})
    assert (run.status, run.stderr) == (1, (
        "error: failed to fetch the X.509 SVID from the SPIFFE Workload API "
        "at \"unix:///no\\nerror: forged\": dial unix /no\\nerror: forged: "
        "connect: no such file or directory\n").encode())


@needs_peers
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to switch users")
def test_socket_permission_denied(agent, tmp_path):
    # The agent's directory is closed to the probe's user.
    d = tmp_path / "private"
    d.mkdir(mode=0o700)
    path = str(d / "agent.sock")
    endpoint = "unix://" + path
    nobody = 65534
    # The build tree may be out of nobody's reach (a checkout under /root,
    # mode 0700): nobody runs a copy of the binary from a directory of its
    # own that everyone may enter.
    with tempfile.TemporaryDirectory(dir="/tmp") as bindir:
        os.chmod(bindir, 0o755)
        binary = os.path.join(bindir, "vantrel")
        shutil.copy(VANTREL, binary)
        os.chmod(binary, 0o755)
        with workload_api("unix:" + path, svid=agent.svid()):
            try:
                run = run_vantrel(["-addr=127.0.0.1:1", "-tls", "-spiffe"],
                                  env={ENV: endpoint}, user=nobody,
                                  binary=binary)
            except PermissionError:
                pytest.skip("nobody may not run a binary from /tmp here")
    assert (run.status, run.stderr) == (1, fetch_failed(
        endpoint, f"dial unix {path}: connect: permission denied"))


# ---- the fake agent itself refuses a request without the header ----

def raw_fetch(path, headers):
    """Sends one FetchX509SVID request with headers over HTTP/2 and returns
    the response's header fields (of the first header block that ends the
    stream, or the first two blocks)."""
    enc, dec = Encoder(), Decoder()
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    s.connect(path)
    try:
        block = enc.encode([(":method", "POST"), (":scheme", "http"),
                            (":path", "/SpiffeWorkloadAPI/FetchX509SVID"),
                            (":authority", "localhost"),
                            ("content-type", "application/grpc"),
                            ("te", "trailers")] + headers)
        h = HeadersFrame(1, block)
        h.flags.add("END_HEADERS")
        d = DataFrame(1, b"\x00\x00\x00\x00\x00")
        d.flags.add("END_STREAM")
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" +
                  SettingsFrame(0).serialize() + h.serialize() +
                  d.serialize())
        buf, fields = b"", []
        end = time.monotonic() + 10
        while time.monotonic() < end:
            while len(buf) >= 9:
                f, length = Frame.parse_frame_header(buf[:9])
                if len(buf) < 9 + length:
                    break
                f.parse_body(memoryview(buf[9:9 + length]))
                buf = buf[9 + length:]
                if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                    ack = SettingsFrame(0)
                    ack.flags.add("ACK")
                    s.sendall(ack.serialize())
                if isinstance(f, HeadersFrame) and f.stream_id == 1:
                    fields += dec.decode(f.data)
                    if "END_STREAM" in f.flags:
                        return dict(fields)
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
        raise AssertionError(f"no end of stream; fields so far {fields}")
    finally:
        s.close()


@needs_peers
def test_agent_refuses_request_without_header(agent, tmp_path):
    path = sock(tmp_path)
    with workload_api("unix:" + path, svid=agent.svid()):
        got = raw_fetch(path, [])
        assert (got.get("grpc-status"), got.get("grpc-message")) == (
            "3", "security header missing from request")
        got = raw_fetch(path, [("workload.spiffe.io", "false")])
        assert got.get("grpc-status") == "3"


@needs_peers
def test_interrupt_during_the_fetch(agent, tmp_path):
    path = sock(tmp_path)
    endpoint = "unix:" + path
    record = tmp_path / "record"
    with workload_api(endpoint, mode="silent", svid=agent.svid(),
                      record=record):
        probe = subprocess.Popen(
            [VANTREL, "-addr=127.0.0.1:1", "-tls", "-spiffe",
             "-connect-timeout=60s"],
            env=clean_env({ENV: endpoint}), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with ended(probe):
            # The agent has the request: the probe waits for the answer.
            deadline = time.monotonic() + 20
            while (not (record.exists() and b"header=true" in
                        record.read_bytes()) and
                   time.monotonic() < deadline):
                time.sleep(0.02)
            _, stderr = interrupt(probe)
    assert (probe.returncode, stderr) == (2, (
        "cancellation received\n"
        "error: failed to fetch the X.509 SVID from the SPIFFE Workload API "
        f"at \"{endpoint}\": context canceled\n").encode())
