#!/usr/bin/python3
"""Writes the seed corpus of the dns_reply fuzz target: replies shaped as a
recursive name server sends them (compressed names, CNAME chains, EDNS OPT
records, SOA in the authority section, truncation), each for the query it
answers. Usage: make_dns_seeds.py OUT_DIR
"""
import os
import struct
import sys

A, AAAA, CNAME, SOA, TXT, SRV, OPT = 1, 28, 5, 6, 16, 33, 41
KIND = {A: 0, AAAA: 1, SRV: 2, TXT: 3}


def name(n):
    out = b""
    for label in n.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def rr(owner, rtype, rdata, ttl=300):
    return owner + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def reply(qname, qtype, answers=(), authority=(), additional=(), rcode=0,
          flags=0x8180):
    header = struct.pack(">HHHHHH", 0x1234, flags | rcode, 1, len(answers),
                         len(authority), len(additional))
    question = name(qname) + struct.pack(">HH", qtype, 1)
    return header + question + b"".join(answers) + b"".join(authority) + \
        b"".join(additional)


PTR = b"\xc0\x0c"  # the question's name
OPT_RR = b"\x00" + struct.pack(">HHIH", OPT, 1232, 0, 0)
SOA_RR = rr(b"\xc0\x13" if False else name("example.test"), SOA,
            name("ns1.example.test") + name("hostmaster.example.test") +
            struct.pack(">IIIII", 2024010101, 7200, 3600, 1209600, 300))


def seed(qname, qtype, body):
    return bytes([KIND[qtype], len(qname)]) + qname.encode() + body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    q = "grpc.example.test"
    seeds = {
        "a_two": seed(q, A, reply(q, A, [
            rr(PTR, A, bytes([192, 0, 2, 10])),
            rr(PTR, A, bytes([192, 0, 2, 11]))], additional=[OPT_RR])),
        "aaaa_one": seed(q, AAAA, reply(q, AAAA, [
            rr(PTR, AAAA, bytes.fromhex("20010db8000000000000000000000001"))],
            additional=[OPT_RR])),
        # www -> cname target (compressed against the question), then its A.
        "a_cname_chain": seed("www.example.test", A, reply(
            "www.example.test", A, [
                rr(PTR, CNAME, b"\x04edge" + b"\xc0\x10"),
                rr(b"\xc0\x2e", A, bytes([198, 51, 100, 7]))])),
        "a_nxdomain_soa": seed(q, A, reply(q, A, authority=[SOA_RR], rcode=3)),
        "aaaa_nodata_soa": seed(q, AAAA, reply(q, AAAA, authority=[SOA_RR])),
        "a_servfail": seed(q, A, reply(q, A, rcode=2)),
        "a_truncated": seed(q, A, reply(q, A, [
            rr(PTR, A, bytes([192, 0, 2, 10]))], flags=0x8380)[:40]),
        "srv_two": seed("_grpclb._tcp." + q, SRV, reply(
            "_grpclb._tcp." + q, SRV, [
                rr(PTR, SRV, struct.pack(">HHH", 0, 5, 1234) +
                   b"\x02lb" + b"\xc0\x19"),
                rr(PTR, SRV, struct.pack(">HHH", 10, 0, 443) +
                   name("lb2.example.test"))])),
        "txt_config": seed(q, TXT, reply(q, TXT, [
            rr(PTR, TXT, b"\x0bv=spf1 -all"),
            rr(PTR, TXT, b"\x19grpc_config=[{\"serviceCo" +
               b"\x14nfig\":{}}]  trailing")])),
        "txt_empty_string": seed(q, TXT, reply(q, TXT, [
            rr(PTR, TXT, b"\x00")])),
        "a_pointer_loop": seed(q, A, reply(q, A, [
            rr(b"\xc0\x1d", A, bytes([192, 0, 2, 1]))])),
    }
    for n, data in seeds.items():
        with open(os.path.join(out, n), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
