"""The connection phase, black box: what the probe writes and how it ends
when no connection can be made (nothing listening, a refused Unix socket,
rejected dns targets, an interrupt), the CONNECT proxy environment, and the
first bytes a listener receives."""
import contextlib
import json
import os
import selectors
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from conftest import (LIBRARY_TOKEN, VANTREL, clean_env, ended, interrupt,
                      run_vantrel)
from peers import (blackhole_listener, free_closed_port, grpc_health_server,
                   health_server_available, stop_peer)

HERE = os.path.dirname(os.path.abspath(__file__))
PROXY = os.path.join(HERE, "..", "peers", "connect_proxy.py")

# Generous bounds: the machine may be loaded; speed belongs in bench/.
SLACK = 10.0

needs_health_server = pytest.mark.skipif(
    not health_server_available(), reason="health_server not built (no grpc++)")


def timeout_line(addr, limit):
    return f'timeout: failed to connect service "{addr}" within {limit}\n'.encode()


def error_line(addr, reason):
    return f'error: failed to connect service at "{addr}": {reason}\n'.encode()


class LineReader:
    """Reads the lines a child writes to a pipe, each wait bounded."""

    def __init__(self, stream, what):
        self.stream = stream
        self.what = what
        self.buf = b""
        self.lines = []

    def _fill(self, timeout):
        sel = selectors.DefaultSelector()
        sel.register(self.stream, selectors.EVENT_READ)
        try:
            if not sel.select(timeout):
                return False
        finally:
            sel.close()
        chunk = os.read(self.stream.fileno(), 4096)
        if not chunk:
            raise RuntimeError(f"{self.what} closed its output")
        self.buf += chunk
        *done, self.buf = self.buf.split(b"\n")
        self.lines += [d.decode() for d in done]
        return True

    def wait_for(self, prefix, timeout=30.0):
        """Returns the first line starting with prefix, waiting at most
        timeout seconds for it."""
        end = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.lines):
                if line.startswith(prefix):
                    del self.lines[: i + 1]
                    return line
            left = end - time.monotonic()
            if left <= 0 or not self._fill(left):
                raise TimeoutError(f"no {prefix!r} line from {self.what} "
                                   f"after {timeout}s")

    def drain(self):
        """The lines written so far, without waiting."""
        while self._fill(0):
            pass
        return list(self.lines)


class Proxy:
    def __init__(self, out, port, record):
        self.out = out  # a LineReader on the proxy's standard output
        self.port = port
        self.addr = f"127.0.0.1:{port}"
        self.record = record

    def requests(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def accepted(self):
        return sum(1 for line in self.out.drain() if line == "ACCEPT")


@contextlib.contextmanager
def connect_proxy(mode, upstream=""):
    """Runs tests/peers/connect_proxy.py and stops it on exit."""
    with tempfile.TemporaryDirectory() as d:
        record = os.path.join(d, "requests.jsonl")
        args = ["/usr/bin/python3", PROXY, "--mode", mode, "--record", record]
        if upstream:
            args += ["--upstream", upstream]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            out = LineReader(proc.stdout, "connect_proxy")
            port = int(out.wait_for("PORT ").split()[1])
            yield Proxy(out, port, record)
        finally:
            stop_peer(proc)


# --- no connection within the limit

@pytest.mark.parametrize("args,limit,at_least", [
    ([], "1s", 0.9),
    (["-connect-timeout=300ms"], "300ms", 0.25),
], ids=["default", "300ms"])
def test_black_hole_ends_with_the_timeout_line(args, limit, at_least):
    with blackhole_listener() as hole:
        r = run_vantrel([f"-addr={hole.addr}", *args])
    assert (r.stderr, r.status) == (timeout_line(hole.addr, limit), 2)
    assert at_least <= r.elapsed < at_least + SLACK


@pytest.mark.parametrize("addr", [
    "127.0.0.1:{closed}",     # refused at once, attempted again and again
    "localhost",              # no port: the probe adds none
    "http://127.0.0.1:1/x",   # unregistered scheme: one TCP address
], ids=["refused", "no-port", "web-url"])
def test_failing_attempts_end_with_the_timeout_line(addr):
    addr = addr.format(closed=free_closed_port())
    r = run_vantrel([f"-addr={addr}", "-connect-timeout=500ms"])
    assert (r.stderr, r.status) == (timeout_line(addr, "500ms"), 2)
    assert 0.45 <= r.elapsed < SLACK


@pytest.mark.parametrize("form", ["unix:{}", "unix://{}"])
def test_refused_unix_socket_ends_with_the_timeout_line(form, short_dir):
    # A socket file that nothing listens on: every connect is refused.
    path = os.path.join(short_dir, "s.sock")
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    try:
        addr = form.format(path)
        r = run_vantrel([f"-addr={addr}", "-connect-timeout=300ms"])
    finally:
        s.close()
    assert (r.stderr, r.status) == (timeout_line(addr, "300ms"), 2)


def test_verbose_lines_come_before_the_outcome():
    addr = f"127.0.0.1:{free_closed_port()}"
    r = run_vantrel(["-v", f"-addr={addr}", "-connect-timeout=200ms"])
    assert r.stderr == (
        f"parsed options:\n> addr={addr} conn_timeout=200ms rpc_timeout=1s\n"
        "> tls=false\nestablishing connection\n".encode()
        + timeout_line(addr, "200ms"))
    assert r.status == 2


def test_tls_failure_is_reported_after_establishing_connection(short_dir):
    missing = os.path.join(short_dir, "missing-ca.pem")
    r = run_vantrel(["-v", "-addr=127.0.0.1:1", "-tls",
                     f"-tls-ca-cert={missing}"])
    lines = r.stderr.decode().splitlines()
    assert r.status == 1
    assert lines[-2] == "establishing connection"
    assert lines[-1].startswith("failed to initialize tls credentials. error=")


# --- dns targets rejected at once

@pytest.mark.parametrize("addr,reason", [
    ("dns:///x:", "dns resolver: missing port after port-separator colon"),
    ("dns://8.8.8.8/x", "Default DNS resolver does not support custom DNS server"),
    ("dns:///", "dns resolver: missing address"),
])
def test_rejected_dns_target_fails_at_once(addr, reason):
    r = run_vantrel([f"-addr={addr}", "-connect-timeout=60s"])
    assert (r.stderr, r.status) == (
        error_line(addr, "failed to build resolver: " + reason), 2)
    assert r.elapsed < SLACK


# --- interrupts

@pytest.mark.parametrize("interrupts", [1, 2])
def test_interrupt_ends_the_wait_at_once(interrupts):
    # A silent proxy holds the probe in its wait for the reply; its
    # "REQUEST" line says the probe is there (and past the signal set-up).
    target = "backend.test:443"
    with connect_proxy("silent") as proxy:
        start = time.monotonic()
        probe = subprocess.Popen(
            [VANTREL, f"-addr={target}", "-connect-timeout=60s"],
            env=clean_env({"HTTPS_PROXY": proxy.addr}),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        with ended(probe):
            proxy.out.wait_for("REQUEST CONNECT ")
            _, stderr = interrupt(probe, interrupts)
        elapsed = time.monotonic() - start
    assert (stderr, probe.returncode) == (
        b"cancellation received\n" + error_line(target, "context canceled"), 2)
    assert elapsed < 30


# --- the proxy environment

@needs_health_server
def test_connects_through_the_proxy_without_credentials(tmp_path):
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(record=record) as server, \
            connect_proxy("200", upstream=server.addr) as proxy:
        # The user name and password in the proxy URL are never sent.
        env = {"HTTPS_PROXY": f"http://user:secret@{proxy.addr}"}
        r = run_vantrel(["-addr=backend.test:443"], env=env)
        requests = proxy.requests()
        calls = server.records()
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    assert [q["request_line"] for q in requests] == [
        "CONNECT backend.test:443 HTTP/1.1"]
    assert requests[0]["headers"] == [["Host", "backend.test:443"],
                                      ["User-Agent", LIBRARY_TOKEN]]
    assert [c["authority"] for c in calls] == ["backend.test:443"]


@needs_health_server
def test_user_agent_option_stays_out_of_the_connect_request(tmp_path):
    # -user-agent names the probe in the call; the tunnel request carries
    # the library token alone, as before.
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(record=record) as server, \
            connect_proxy("200", upstream=server.addr) as proxy:
        r = run_vantrel(["-addr=backend.test:443", "-user-agent=probe/7"],
                        env={"HTTPS_PROXY": proxy.addr})
        requests = proxy.requests()
        calls = server.records()
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    assert requests[0]["headers"] == [["Host", "backend.test:443"],
                                      ["User-Agent", LIBRARY_TOKEN]]
    agents = [v for c in calls for n, v in c["metadata"] if n == "user-agent"]
    assert len(agents) == 1 and agents[0].startswith("probe/7 vantrel-rpc/")


@needs_health_server
def test_authority_option_stays_out_of_the_connect_request(tmp_path):
    # -authority names the virtual host in the call; the tunnel still names
    # the dialled address.
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(record=record) as server, \
            connect_proxy("200", upstream=server.addr) as proxy:
        r = run_vantrel(["-addr=backend.test:443", "-authority=vhost.test"],
                        env={"HTTPS_PROXY": proxy.addr})
        requests = proxy.requests()
        calls = server.records()
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    assert [q["request_line"] for q in requests] == [
        "CONNECT backend.test:443 HTTP/1.1"]
    assert requests[0]["headers"][0] == ["Host", "backend.test:443"]
    assert [c["authority"] for c in calls] == ["vhost.test"]


@pytest.mark.parametrize("mode", ["407", "502"])
def test_proxy_refusal_ends_with_the_timeout_line(mode):
    with connect_proxy(mode) as proxy:
        r = run_vantrel(["-addr=backend.test:443", "-connect-timeout=500ms"],
                        env={"HTTPS_PROXY": proxy.addr})
        requests = proxy.requests()
    assert (r.stderr, r.status) == (timeout_line("backend.test:443", "500ms"), 2)
    assert requests and all(q["request_line"] ==
                            "CONNECT backend.test:443 HTTP/1.1"
                            for q in requests)


def test_cgi_environment_refuses_http_proxy():
    with connect_proxy("silent") as proxy:
        r = run_vantrel(["-addr=backend.test:443", "-connect-timeout=300ms"],
                        env={"HTTP_PROXY": proxy.addr, "REQUEST_METHOD": "GET"})
        accepted = proxy.accepted()
    assert (r.stderr, r.status) == (timeout_line("backend.test:443", "300ms"), 2)
    assert accepted == 0


@needs_health_server
def test_loopback_target_is_never_proxied():
    with grpc_health_server() as server, connect_proxy("silent") as proxy:
        r = run_vantrel([f"-addr={server.addr}"],
                        env={"HTTPS_PROXY": proxy.addr})
        accepted = proxy.accepted()
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    assert accepted == 0


def _unshare_works():
    if os.geteuid() != 0:
        return False
    try:
        return subprocess.run(["unshare", "-m", "true"], timeout=10,
                               capture_output=True).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@needs_health_server
@pytest.mark.skipif(not _unshare_works(), reason="needs root and unshare -m")
def test_no_proxy_excludes_the_target(tmp_path):
    # backend.test names 127.0.0.1 in a private /etc/hosts; the private
    # resolv.conf names a loopback server, so no query leaves the machine.
    # Both go into a private /etc (a minimal Debian has no /etc/hosts to
    # mount a file over).
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 backend.test\n")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
    with grpc_health_server() as server, connect_proxy("silent") as proxy:
        target = f"backend.test:{server.port}"
        script = ('mount -t tmpfs tmpfs /etc && cp "$1" /etc/hosts && '
                  'cp "$2" /etc/resolv.conf && shift 2 && exec "$@"')
        proc = subprocess.run(
            ["unshare", "-m", "sh", "-c", script, "sh", str(hosts),
             str(resolv), VANTREL, f"-addr={target}"],
            env=clean_env({"HTTPS_PROXY": proxy.addr,
                           "NO_PROXY": "other.test,backend.test"}),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        accepted = proxy.accepted()
    assert (proc.stderr, proc.returncode) == (b"status: SERVING\n", 0)
    assert accepted == 0


# --- a listener that accepts

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + bytes.fromhex("000000040000000000")


def test_listener_receives_the_client_preface_first():
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(4)
    addr = "127.0.0.1:%d" % lst.getsockname()[1]
    probe = subprocess.Popen(
        [VANTREL, f"-addr={addr}", "-rpc-timeout=300ms"], env=clean_env(),
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    got = b""
    try:
        lst.settimeout(30)
        conn, _ = lst.accept()
        with conn:
            conn.settimeout(30)
            while len(got) < len(PREFACE):
                chunk = conn.recv(len(PREFACE) - len(got))
                if not chunk:
                    break
                got += chunk
            _, stderr = probe.communicate(timeout=30)
    finally:
        lst.close()
        if probe.poll() is None:
            probe.kill()
            probe.wait(timeout=10)
    assert got == PREFACE
    # The connection phase succeeded: whatever the call does with a peer
    # that never answers, it is not a connect failure.
    assert b"failed to connect service" not in stderr
    assert probe.returncode == 3


# --- TLS peers that never finish the handshake

@contextlib.contextmanager
def tls_stalling_listener(reply):
    """A listener that accepts every connection, answers the ClientHello
    with reply (nothing when empty) and then keeps the connection open."""
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)
    stop = threading.Event()
    conns = []

    def serve():
        lst.settimeout(0.1)
        while not stop.is_set():
            try:
                conn, _ = lst.accept()
            except OSError:
                continue
            conns.append(conn)
            if reply:
                try:
                    conn.settimeout(5)
                    conn.recv(65536)
                    conn.sendall(reply)
                except OSError:
                    pass

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield "127.0.0.1:%d" % lst.getsockname()[1]
    finally:
        stop.set()
        thread.join(timeout=10)
        for c in conns:
            c.close()
        lst.close()


@pytest.mark.parametrize("reply", [
    b"",
    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
], ids=["silent", "http1-reply"])
def test_tls_handshake_that_never_completes_ends_with_the_timeout_line(reply):
    with tls_stalling_listener(reply) as addr:
        r = run_vantrel([f"-addr={addr}", "-tls", "-tls-no-verify",
                         "-connect-timeout=500ms"])
    assert (r.stderr, r.status) == (
        f'timeout: failed to connect service "{addr}" within 500ms\n'.encode(),
        2)
    assert 0.4 < r.elapsed < 10
