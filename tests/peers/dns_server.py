#!/usr/bin/python3
"""A tiny scripted DNS server over UDP for tests (standard library only).

It listens on 127.0.0.1 at a port of the system's choice (or at --port,
e.g. 53 inside a private network namespace, since resolv.conf cannot name
another port) and writes that port on the first line of standard output.
It answers A and AAAA queries for the names given with --host NAME=IP
(repeatable; a name given without records gets empty answers), NXDOMAIN for
every other name, and SRV and TXT queries with empty answers unless
--no-grpc makes it ignore them. --servfail NAME (repeatable) makes it answer
SERVFAIL for NAME. --silent makes it answer nothing at all.
With --log FILE every queried name is appended to FILE, one line each, as
"TYPE NAME". It ends when its standard input closes, on SIGTERM, or after
--lifetime seconds.
"""
import argparse
import ipaddress
import os
import selectors
import socket
import struct
import sys
import time

TYPE_A, TYPE_AAAA, TYPE_TXT, TYPE_SRV = 1, 28, 16, 33
TYPE_NAMES = {TYPE_A: "A", TYPE_AAAA: "AAAA", TYPE_TXT: "TXT", TYPE_SRV: "SRV"}


def parse_question(packet):
    """Returns (name, qtype, end offset of the question) or None."""
    pos, labels = 12, []
    while True:
        if pos >= len(packet):
            return None
        length = packet[pos]
        if length == 0:
            pos += 1
            break
        if length > 63 or pos + 1 + length > len(packet):
            return None
        labels.append(packet[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    if pos + 4 > len(packet):
        return None
    qtype = struct.unpack("!H", packet[pos:pos + 2])[0]
    return ".".join(labels).lower(), qtype, pos + 4


def build_reply(packet, hosts, no_grpc, servfail=()):
    question = parse_question(packet)
    if question is None:
        return None, None
    name, qtype, end = question
    if qtype in (TYPE_SRV, TYPE_TXT) and no_grpc:
        return name, None
    records = []
    known = name in hosts
    if known and qtype in (TYPE_A, TYPE_AAAA):
        for ip in hosts[name]:
            if qtype == TYPE_A and ip.version == 4:
                records.append(ip.packed)
            if qtype == TYPE_AAAA and ip.version == 6:
                records.append(ip.packed)
    rcode = 0 if known or name.startswith("_grpclb._tcp.") else 3
    if name in servfail:
        records, rcode = [], 2
    header = packet[:2] + struct.pack("!HHHHH", 0x8180 | rcode, 1,
                                      len(records), 0, 0)
    answers = b"".join(
        struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(r)) + r
        for r in records)
    return name, header + packet[12:end] + answers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", action="append", default=[])
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--no-grpc", action="store_true")
    parser.add_argument("--servfail", action="append", default=[],
                        help="answer SERVFAIL for this name")
    parser.add_argument("--log")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=300.0)
    args = parser.parse_args()

    hosts = {}
    for entry in args.host:
        name, _, ip = entry.partition("=")
        addrs = hosts.setdefault(name.lower().rstrip("."), [])
        if ip:
            addrs.append(ipaddress.ip_address(ip))

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    sys.stdout.write("%d\n" % sock.getsockname()[1])
    sys.stdout.flush()

    sel = selectors.DefaultSelector()
    sel.register(sock, selectors.EVENT_READ, "dns")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=max(0.0, end - time.monotonic())):
            if key.data == "stdin":
                if not os.read(sys.stdin.fileno(), 4096):
                    return
                continue
            packet, peer = sock.recvfrom(4096)
            if len(packet) < 12:
                continue
            name, reply = build_reply(packet, hosts, args.no_grpc,
                                      set(n.lower() for n in args.servfail))
            if name is not None and args.log:
                qtype = parse_question(packet)[1]
                with open(args.log, "a") as log:
                    log.write("%s %s\n" % (TYPE_NAMES.get(qtype, qtype), name))
            if reply is not None and not args.silent:
                sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
