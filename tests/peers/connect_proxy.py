#!/usr/bin/python3
"""A scripted HTTP/1.1 CONNECT proxy for the tests, on loopback.

It listens on 127.0.0.1 (port 0 unless --port is given) and prints
"PORT <n>" on standard output once listening. For every connection it
prints "ACCEPT" when it accepts it and, once the request header is read,
appends one JSON line to --record ({"request_line": ..., "headers":
[[name, value], ...]}) and prints "REQUEST <request line>". Then it
answers as --mode says:

  200     "HTTP/1.1 200 Connection established", then relays both ways
          between the client and --upstream HOST:PORT (whatever the
          request asked for: the tests' targets are names no one resolves)
  407/502 that status, then closes
  silent  no answer at all; the connection stays open until the client
          closes it

It ends when its standard input closes, so it cannot outlive the test."""
import argparse
import json
import os
import socket
import sys
import threading

MAX_HEADER = 64 * 1024

REASONS = {"407": "Proxy Authentication Required", "502": "Bad Gateway"}

_out_lock = threading.Lock()


def say(line):
    with _out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_header(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEADER:
            return None, b""
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def pump(src, dst):
    try:
        while True:
            chunk = src.recv(65536)
            if not chunk:
                break
            dst.sendall(chunk)
    except OSError:
        pass
    finally:
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle(conn, args, record_lock):
    with conn:
        head, rest = read_header(conn)
        if head is None:
            return
        lines = head.split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        if args.record:
            with record_lock, open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps({"request_line": lines[0],
                                    "headers": headers}) + "\n")
        say("REQUEST " + lines[0])

        if args.mode == "silent":
            while conn.recv(4096):
                pass
            return
        if args.mode != "200":
            reason = REASONS.get(args.mode, "Refused")
            conn.sendall(f"HTTP/1.1 {args.mode} {reason}\r\n"
                         "Content-Length: 0\r\n\r\n".encode())
            return
        host, _, port = args.upstream.rpartition(":")
        try:
            up = socket.create_connection((host.strip("[]"), int(port)),
                                          timeout=10)
        except OSError:
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\n\r\n")
            return
        up.settimeout(None)
        with up:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                up.sendall(rest)
            back = threading.Thread(target=pump, args=(up, conn), daemon=True)
            back.start()
            pump(conn, up)
            back.join(timeout=30)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="200",
                   choices=["200", "407", "502", "silent"])
    p.add_argument("--upstream", default="")
    p.add_argument("--record", default="")
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()
    if args.mode == "200" and not args.upstream:
        p.error("--mode 200 needs --upstream")

    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lst.bind(("127.0.0.1", args.port))
    lst.listen(16)

    def watch_stdin():
        while os.read(0, 4096):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    say(f"PORT {lst.getsockname()[1]}")
    record_lock = threading.Lock()
    while True:
        conn, _ = lst.accept()
        say("ACCEPT")
        threading.Thread(target=handle, args=(conn, args, record_lock),
                         daemon=True).start()


if __name__ == "__main__":
    main()
