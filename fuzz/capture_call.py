#!/usr/bin/python3
"""Captures real server answers as seeds for the call fuzz target.

Usage: capture_call.py VANTREL BUILD_DIR OUT_DIR

For each peer below (the grpc++ health server of tests/peers and scenarios
of the scripted HTTP/2 server) it starts the peer on loopback, puts a relay
between it and the probe, runs the probe once against the relay, and writes
what the server sent, prefixed with a zero byte (one read takes all it can),
to OUT_DIR/NAME. Every wait is bounded.
"""
import os
import select
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTED = os.path.join(HERE, "..", "tests", "peers", "scripted_h2.py")

SCENARIOS = [
    "serving", "not_serving", "status_3", "unknown", "extra_fields",
    "bad_proto", "ok_no_message", "status:5:service%20name%20unknown",
    "special", "forge", "garbage", "goaway_0", "goaway_1", "rst:8", "rst:7",
    "rst_mid_message", "huge_length", "truncated", "two_messages",
    "compressed", "http:503", "html_200", "informational",
]


def start(cmd):
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    ready, _, _ = select.select([proc.stdout], [], [], 30)
    if not ready:
        proc.kill()
        raise RuntimeError("peer did not start: %s" % cmd)
    line = proc.stdout.readline()
    return proc, int(line.split()[1])


def relay(listener, port, captured):
    conn, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", port), timeout=5)
    socks = [conn, upstream]
    for _ in range(10000):
        ready, _, _ = select.select(socks, [], [], 5)
        if not ready:
            break
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                conn.close()
                upstream.close()
                return
            if s is upstream:
                captured.extend(data)
                conn.sendall(data)
            else:
                upstream.sendall(data)
    conn.close()
    upstream.close()


def capture(vantrel, cmd, out, args=()):
    proc, port = start(cmd)
    try:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        captured = bytearray()
        t = threading.Thread(target=relay,
                             args=(listener, port, captured), daemon=True)
        t.start()
        subprocess.run([vantrel, "-addr=127.0.0.1:%d" % listener.getsockname()[1],
                        "-rpc-timeout=2s", *args],
                       stderr=subprocess.DEVNULL, timeout=30)
        t.join(10)
        listener.close()
        with open(out, "wb") as f:
            f.write(b"\x00" + bytes(captured))
    finally:
        proc.stdin.close()
        proc.wait(10)


def main():
    vantrel, build, outdir = sys.argv[1:4]
    os.makedirs(outdir, exist_ok=True)
    server = os.path.join(build, "tests", "peers", "health_server")
    capture(vantrel, [server], os.path.join(outdir, "grpcpp_serving"))
    capture(vantrel, [server, "--status", "svc=NOT_SERVING"],
            os.path.join(outdir, "grpcpp_not_serving"), ["-service=svc"])
    capture(vantrel, [server], os.path.join(outdir, "grpcpp_not_found"),
            ["-service=nope"])
    capture(vantrel, [server, "--no-health"],
            os.path.join(outdir, "grpcpp_unimplemented"))
    for s in SCENARIOS:
        name = "scripted_" + s.replace(":", "_").replace("%", "")
        capture(vantrel, ["/usr/bin/python3", SCRIPTED, s],
                os.path.join(outdir, name))


if __name__ == "__main__":
    main()
