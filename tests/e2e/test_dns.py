"""Name look-ups of the built binary against a DNS server of the test's own.

The binary takes its name servers from /etc/resolv.conf, which here names a
server that is not on loopback, and a resolv.conf line cannot name a port.
So each scenario runs in a private mount and network namespace
(`unshare -m -n`, as root): loopback is brought up, a resolv.conf naming
127.0.0.1 is bind-mounted over /etc/resolv.conf, the scripted DNS server
(tests/peers/dns_server.py) listens on 127.0.0.1:53 of that namespace, and a
plain TCP listener records the first bytes the binary sends. No packet
leaves the namespace. This file is also the program run inside it.
"""
import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DNS_SERVER = os.path.join(HERE, "..", "peers", "dns_server.py")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def _inside(scenario):
    """Runs one scenario inside the namespace and prints its outcome."""
    from conftest import clean_env
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resolv = os.path.join(scenario["tmp"], "resolv.conf")
    with open(resolv, "w") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"
                + scenario["resolv"])
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"],
                   check=True)
    log = os.path.join(scenario["tmp"], "queries.log")
    dns = subprocess.Popen(
        ["/usr/bin/python3", DNS_SERVER, "--port", "53", "--log", log,
         "--lifetime", "60"] + scenario["dns_args"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    ready, _, _ = select.select([dns.stdout], [], [], 10)
    assert ready and dns.stdout.readline().strip() == b"53", "no DNS server"

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    received = bytearray()
    stop = threading.Event()

    def accept_one():
        end = time.monotonic() + 30
        while not stop.is_set() and time.monotonic() < end:
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            with conn:
                while len(received) < len(PREFACE):
                    try:
                        chunk = conn.recv(len(PREFACE) - len(received))
                    except OSError:
                        break
                    if not chunk:
                        break
                    received.extend(chunk)
            return

    accepter = threading.Thread(target=accept_one)
    accepter.start()
    start = time.monotonic()
    run = subprocess.run(
        [scenario["vantrel"], "-addr=" + scenario["target"].format(port=port)]
        + scenario["args"],
        env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
        timeout=30)
    elapsed = time.monotonic() - start
    stop.set()
    accepter.join(10)
    listener.close()
    dns.stdin.close()
    dns.wait(10)
    queries = open(log).read().splitlines() if os.path.exists(log) else []
    print(json.dumps({"status": run.returncode,
                      "stderr": run.stderr.decode("utf-8", "replace"),
                      "received": bytes(received).decode("latin-1"),
                      "queries": queries, "elapsed": elapsed,
                      "port": port}))


if __name__ == "__main__":
    sys.path.insert(0, HERE)
    _inside(json.loads(sys.argv[1]))
    sys.exit(0)


import pytest  # noqa: E402  (not needed inside the namespace)

from conftest import VANTREL, run_vantrel  # noqa: E402


@pytest.fixture(scope="module")
def namespace_ready():
    if os.geteuid() != 0:
        pytest.skip("needs root for unshare -m -n")
    probe = subprocess.run(["unshare", "-m", "-n", "true"],
                           capture_output=True, timeout=30)
    if probe.returncode != 0:
        pytest.skip("unshare -m -n is not available here")


def run_inside(target, args, dns_args, resolv=""):
    with tempfile.TemporaryDirectory() as tmp:
        scenario = {"vantrel": VANTREL, "target": target, "args": args,
                "dns_args": dns_args, "resolv": resolv, "tmp": tmp}
        proc = subprocess.run(
            ["unshare", "-m", "-n", "/usr/bin/python3",
             os.path.abspath(__file__), json.dumps(scenario)],
            capture_output=True, timeout=90)
        assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
        return json.loads(proc.stdout.decode().strip().splitlines()[-1])


SVC = ["--host", "svc.test=127.0.0.1"]


@pytest.mark.parametrize("target,dns_args,resolv,asked", [
    # dns scheme: A and AAAA, with SRV and TXT sent alongside
    ("dns:///svc.test:{port}", SVC, "",
     ["A svc.test", "AAAA svc.test", "SRV _grpclb._tcp.svc.test",
      "TXT svc.test"]),
    # SRV and TXT never answered: they must not hold up the connect
    ("dns:///svc.test:{port}", SVC + ["--no-grpc"], "",
     ["A svc.test", "AAAA svc.test"]),
    # a host:port target resolves its host at the attempt
    ("svc.test:{port}", SVC, "", ["A svc.test", "AAAA svc.test"]),
    ("passthrough:///svc.test:{port}", SVC, "", ["A svc.test"]),
    # a single-label name goes through resolv.conf's search list first
    ("dns:///svc:{port}", ["--host", "svc.corp.test=127.0.0.1"],
     "search corp.test\n", ["A svc.corp.test"]),
])
def test_name_is_looked_up_and_connected(namespace_ready, target, dns_args,
                                         resolv, asked):
    out = run_inside(target, ["-connect-timeout=3s", "-rpc-timeout=1s"],
                     dns_args, resolv)
    assert out["received"].encode("latin-1") == PREFACE, out
    for query in asked:
        assert query in out["queries"], out


@pytest.mark.parametrize("target", [
    "dns:///localhost:{port}",
    "dns:///svc.localhost:{port}",
    "localhost:{port}",
    "Foo.LocalHost.:{port}",
])
def test_localhost_names_never_reach_the_name_server(namespace_ready,
                                                     target):
    out = run_inside(target, ["-connect-timeout=3s", "-rpc-timeout=1s"],
                     ["--host", "localhost=127.0.0.1"])
    assert out["received"].encode("latin-1") == PREFACE, out
    assert out["queries"] == [], out


def test_silent_name_server_ends_with_the_connect_limit(namespace_ready):
    out = run_inside("dns:///svc.test:1", ["-connect-timeout=1s"],
                     ["--silent"])
    assert out["status"] == 2, out
    assert out["stderr"] == (
        'timeout: failed to connect service "dns:///svc.test:1" within 1s\n')
    assert "A svc.test" in out["queries"], out
    # The resolver's own timer (5 s here) does not decide the end.
    assert out["elapsed"] < 4.5, out
