#!/usr/bin/python3
"""A scripted HTTP/2 server for odd server behaviour, written with raw
frames (hyperframe + hpack) so that it can break every rule on purpose.

Usage: scripted_h2.py SCENARIO [--record FILE] [--tls CERT KEY]
                         [--tls-versions MIN:MAX] [--client-ca FILE]

It listens on 127.0.0.1 port 0, prints "PORT <n>" on standard output when
ready, serves every connection with SCENARIO, and ends when its standard
input closes (so it cannot outlive the test that started it). With
--record, each request is appended to FILE as one JSON line:
{"headers": [[name, value], ...], "body": "<hex>"}.

With --tls it speaks TLS (ALPN h2) with that certificate chain and key,
offering the versions MIN to MAX (1.0, 1.1, 1.2 or 1.3; all of them by
default); with --client-ca it requires a client certificate issued by a CA
of FILE. The record then also holds "tls_version", "client_cert" (the
subject's common name, or null) and "sni" (the server name the client
sent, or null).

Scenarios (answers to the first request on stream 1):
  serving, not_serving, status_3, status_-1   a response with that status
  unknown            an empty response message (no status field)
  extra_fields       SERVING plus unknown fields
  bad_proto          a message that is not valid protobuf
  ok_no_message      headers and trailers grpc-status 0, no message
  status:CODE[:MSG]  Trailers-Only with grpc-status CODE (and grpc-message
                     MSG, sent as given)
  special            code 2 with gRPC's special_status_message, encoded
  forge              code 2 whose message holds a newline and a verdict
  slow               reads the request and never answers
  silent             never sends anything, not even SETTINGS
  drip               a valid SERVING answer, one byte every 200 ms
  garbage            an HTTP/1.1 reply instead of the server preface
  bytes:HEX          once the client preface is in, the bytes HEX (none
                     for an empty HEX) instead of the server preface, then
                     the end of the server's side
  close_after_request  closes the connection once the request is in
  goaway_0           GOAWAY(last_stream_id 0) and no answer
  goaway_1           GOAWAY(last_stream_id 1), then a normal answer
  rst:CODE           RST_STREAM(CODE) right after the response headers
  rst_mid_message    RST_STREAM(NO_ERROR) in the middle of the message
  huge_length        a length prefix of 0xFFFFFFFF and 10 bytes
  truncated          a prefix of 100 bytes, 10 bytes, then trailers OK
  two_messages       two messages, then trailers OK
  compressed         compressed flag 1 without grpc-encoding
  gzip               SERVING compressed with gzip (grpc-encoding gzip),
                     whatever the request offered
  gzip_bomb          grpc-encoding gzip and 32 KiB of gzip that would
                     expand to 32 MiB
  http:CODE          :status CODE, text/html, no grpc-status
  html_200           :status 200 with content-type text/html
  informational      a 103 response, then a normal SERVING answer
  huge_headers       a response header block of about 64 KiB
  list:KIND          a List answer (HealthListResponse): "unsorted" (names
                     out of order), "duplicates" (a name twice, NOT_SERVING
                     then SERVING), "controls" (names with control bytes
                     and a quote), "empty", "huge" (over 4 MiB of names)
                     or "bad_utf8" (a name that is not UTF-8)
"""
import gzip
import json
import os
import select
import socket
import ssl
import sys
import threading
import time

import hpack
from hyperframe.frame import (ContinuationFrame, DataFrame, Frame,
                              GoAwayFrame, HeadersFrame, PingFrame,
                              RstStreamFrame, SettingsFrame,
                              WindowUpdateFrame)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
MAX_FRAME = 16384
# Every wait of the peer is bounded: no connection is kept longer.
LINGER_SECONDS = 30.0

SPECIAL_MESSAGE = ("\t\ntest with whitespace\r\nand Unicode BMP \u263a and "
                   "non-BMP \U0001f608\t\n")


def grpc_encode_message(text):
    """Percent-encodes a grpc-message as gRPC's PROTOCOL-HTTP2 says."""
    out = []
    for b in text.encode("utf-8"):
        if 0x20 <= b <= 0x7e and b != 0x25:
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def length_prefixed(payload, flag=0):
    return bytes([flag]) + len(payload).to_bytes(4, "big") + payload


class Conn:
    def __init__(self, sock, record):
        self.sock = sock
        self.record = record
        self.encoder = hpack.Encoder()
        self.decoder = hpack.Decoder()
        self.buf = b""

    # -- reading ---------------------------------------------------------

    def _fill(self, n, deadline):
        while len(self.buf) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("peer: read timed out")
            # A TLS socket may hold decrypted bytes that select cannot see.
            pending = getattr(self.sock, "pending", lambda: 0)()
            r, _, _ = select.select([self.sock], [], [], 0 if pending else left)
            if not r and not pending:
                continue
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def read_exact(self, n, deadline):
        self._fill(n, deadline)
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_frame(self, deadline):
        header = self.read_exact(9, deadline)
        frame, length = Frame.parse_frame_header(memoryview(header))
        frame.parse_body(memoryview(self.read_exact(length, deadline)))
        return frame

    def read_request(self):
        """Reads the preface and frames until stream 1 ends; returns its
        header list and body bytes."""
        deadline = time.monotonic() + LINGER_SECONDS
        if self.read_exact(len(PREFACE), deadline) != PREFACE:
            raise EOFError
        block, headers, body = b"", None, b""
        while True:
            f = self.read_frame(deadline)
            if isinstance(f, SettingsFrame) and "ACK" not in f.flags:
                self.send(SettingsFrame(0, flags=["ACK"]))
            elif isinstance(f, (HeadersFrame, ContinuationFrame)):
                block += f.data
                if "END_HEADERS" in f.flags:
                    headers = [[n.decode() if isinstance(n, bytes) else n,
                                v.decode() if isinstance(v, bytes) else v]
                               for n, v in self.decoder.decode(block)]
                    block = b""
                if "END_STREAM" in f.flags:
                    break
            elif isinstance(f, DataFrame):
                body += f.data
                if "END_STREAM" in f.flags:
                    break
        if self.record:
            entry = {"headers": headers, "body": body.hex()}
            if isinstance(self.sock, ssl.SSLSocket):
                entry["tls_version"] = self.sock.version()
                entry["client_cert"] = _common_name(self.sock.getpeercert())
                entry["sni"] = getattr(self.sock, "sni", None)
            with open(self.record, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")
        return headers, body

    def linger(self):
        """Reads and drops everything until the client closes."""
        deadline = time.monotonic() + LINGER_SECONDS
        try:
            while True:
                self._fill(len(self.buf) + 1, deadline)
                self.buf = b""
        except (EOFError, TimeoutError, OSError):
            pass

    # -- writing ---------------------------------------------------------

    def send(self, *frames):
        self.sock.sendall(b"".join(f.serialize() for f in frames))

    def header_frames(self, headers, end_stream=False):
        block = self.encoder.encode(headers)
        chunks = [block[i:i + MAX_FRAME]
                  for i in range(0, len(block), MAX_FRAME)] or [b""]
        frames = []
        for i, chunk in enumerate(chunks):
            flags = []
            if i == len(chunks) - 1:
                flags.append("END_HEADERS")
            if i == 0:
                if end_stream:
                    flags.append("END_STREAM")
                frames.append(HeadersFrame(1, data=chunk, flags=flags))
            else:
                frames.append(ContinuationFrame(1, data=chunk, flags=flags))
        return frames

    def response_frames(self, message=None, status="0", grpc_message=None,
                        messages=None, extra_headers=()):
        """Headers, messages and trailers of an ordinary answer."""
        frames = self.header_frames([(":status", "200"),
                                     ("content-type", "application/grpc"),
                                     *extra_headers])
        for m in (messages if messages is not None else
                  ([] if message is None else [length_prefixed(message)])):
            frames.append(DataFrame(1, data=m))
        trailers = [("grpc-status", status)]
        if grpc_message is not None:
            trailers.append(("grpc-message", grpc_message))
        frames += self.header_frames(trailers, end_stream=True)
        return frames

    def trailers_only(self, status, message=None, http_status="200",
                      content_type="application/grpc"):
        headers = [(":status", http_status), ("content-type", content_type)]
        if status is not None:
            headers.append(("grpc-status", status))
        if message is not None:
            headers.append(("grpc-message", message))
        return self.header_frames(headers, end_stream=True)


def split_data(frames):
    """frames with every DATA frame cut into frames of at most MAX_FRAME
    bytes."""
    out = []
    for f in frames:
        if isinstance(f, DataFrame) and len(f.data) > MAX_FRAME:
            out += [DataFrame(1, data=f.data[i:i + MAX_FRAME])
                    for i in range(0, len(f.data), MAX_FRAME)]
        else:
            out.append(f)
    return out


def _pb_bytes(field, payload):
    """A length-delimited protobuf field (the length as a varint)."""
    n, varint = len(payload), b""
    while True:
        b = n & 0x7f
        n >>= 7
        varint += bytes([b | (0x80 if n else 0)])
        if not n:
            break
    return bytes([field << 3 | 2]) + varint + payload


def list_answer(entries):
    """A HealthListResponse with (name bytes, status) entries in order."""
    return b"".join(
        _pb_bytes(1, _pb_bytes(1, name) + _pb_bytes(2, bytes([8, status])))
        for name, status in entries)


LISTS = {
    "unsorted": [(b"zeta", 1), (b"alpha", 2), (b"", 1), (b"Mid", 0)],
    "duplicates": [(b"a", 2), (b"b", 1), (b"a", 1)],
    "controls": [(b"bad\nstatus: SERVING", 1), (b"q\"uote", 2),
                 (b"esc\x1b[1m", 1)],
    "empty": [],
    "bad_utf8": [(b"caf\xe9", 1)],
}


def list_scenario(kind):
    if kind == "huge":
        # 4 MiB and a little more of 1 KiB names, all SERVING.
        return list_answer([(b"%06d" % i + b"n" * 1018, 1)
                            for i in range(4100)])
    return list_answer(LISTS[kind])


_bomb = []


def gzip_bomb():
    """32 MiB of zeros as gzip (32 KiB), made once."""
    if not _bomb:
        _bomb.append(gzip.compress(b"\x00" * (32 << 20)))
    return _bomb[0]


def serve(conn, scenario):
    if scenario == "silent":
        conn.linger()
        return
    if scenario == "garbage":
        conn.sock.sendall(b"HTTP/1.1 400 Bad Request\r\n"
                          b"Content-Length: 0\r\n\r\n")
        conn.linger()
        return
    if scenario.startswith("bytes:"):
        deadline = time.monotonic() + LINGER_SECONDS
        if conn.read_exact(len(PREFACE), deadline) != PREFACE:
            return
        conn.sock.sendall(bytes.fromhex(scenario[len("bytes:"):]))
        conn.sock.shutdown(socket.SHUT_WR)
        conn.linger()
        return
    conn.send(SettingsFrame(0))
    conn.read_request()

    name, _, arg = scenario.partition(":")
    simple = {
        "serving": b"\x08\x01",
        "not_serving": b"\x08\x02",
        "unknown": b"",
        "status_3": b"\x08\x03",
        "status_-1": b"\x08" + b"\xff" * 9 + b"\x01",
        # Field 1 SERVING, then unknown fields 2 (varint) and 3 (bytes).
        "extra_fields": b"\x08\x01\x10\x07\x1a\x02hi",
        # Field 1 as a varint that never ends.
        "bad_proto": b"\x08\xff\xff",
    }
    if name in simple:
        conn.send(*conn.response_frames(simple[name]))
    elif name == "list":
        conn.send(*split_data(conn.response_frames(list_scenario(arg))))
    elif name == "ok_no_message":
        conn.send(*conn.response_frames(None))
    elif name == "status":
        code, sep, message = arg.partition(":")
        conn.send(*conn.trailers_only(code, message if sep else None))
    elif name == "special":
        conn.send(*conn.trailers_only("2", grpc_encode_message(
            SPECIAL_MESSAGE)))
    elif name == "forge":
        conn.send(*conn.trailers_only("2", "bad%0Astatus: SERVING%0D"))
    elif name == "slow":
        pass
    elif name == "drip":
        data = b"".join(f.serialize() for f in
                        conn.response_frames(b"\x08\x01"))
        for i in range(len(data)):
            conn.sock.sendall(data[i:i + 1])
            time.sleep(0.2)
    elif name == "close_after_request":
        conn.sock.close()
        return
    elif name == "goaway_0":
        conn.send(GoAwayFrame(0, last_stream_id=0, error_code=0))
    elif name == "goaway_1":
        conn.send(GoAwayFrame(0, last_stream_id=1, error_code=0),
                  *conn.response_frames(b"\x08\x01"))
    elif name == "rst":
        conn.send(*conn.header_frames([(":status", "200"),
                                       ("content-type", "application/grpc")]),
                  RstStreamFrame(1, error_code=int(arg)))
    elif name == "rst_mid_message":
        conn.send(*conn.header_frames([(":status", "200"),
                                       ("content-type", "application/grpc")]),
                  DataFrame(1, data=length_prefixed(b"\x08\x01")[:4]),
                  RstStreamFrame(1, error_code=0))
    elif name == "huge_length":
        conn.send(*conn.response_frames(
            messages=[b"\x00\xff\xff\xff\xff" + b"\x08" * 10]))
    elif name == "truncated":
        conn.send(*conn.response_frames(
            messages=[b"\x00\x00\x00\x00\x64" + b"\x08" * 10]))
    elif name == "two_messages":
        conn.send(*conn.response_frames(
            messages=[length_prefixed(b"\x08\x01")] * 2))
    elif name == "compressed":
        conn.send(*conn.response_frames(
            messages=[length_prefixed(b"\x08\x01", flag=1)]))
    elif name in ("gzip", "gzip_bomb"):
        payload = (gzip.compress(b"\x08\x01") if name == "gzip" else
                   gzip_bomb())
        conn.send(*split_data(conn.response_frames(
            messages=[length_prefixed(payload, flag=1)],
            extra_headers=[("grpc-encoding", "gzip")])))
    elif name == "http":
        conn.send(*conn.trailers_only(None, http_status=arg,
                                      content_type="text/html"))
    elif name == "html_200":
        frames = conn.header_frames([(":status", "200"),
                                     ("content-type", "text/html")])
        frames.append(DataFrame(1, data=b"<html></html>",
                                flags=["END_STREAM"]))
        conn.send(*frames)
    elif name == "informational":
        conn.send(*conn.header_frames([(":status", "103")]),
                  *conn.response_frames(b"\x08\x01"))
    elif name in ("ping_flood", "settings_flood"):
        # 10^5 frames that each demand an acknowledgement, while this side
        # never reads the acknowledgements.
        frame = (PingFrame(0, opaque_data=b"12345678")
                 if name == "ping_flood" else SettingsFrame(0))
        batch = frame.serialize() * 1000
        for _ in range(100):
            conn.sock.sendall(batch)
    elif name == "window_overflow":
        # DATA past the 65535-byte window the client announced.
        frames = conn.header_frames([(":status", "200"),
                                     ("content-type", "application/grpc")])
        body = b"\x00\x00\x01\x86\xa0" + b"\x00" * 99995  # 100000 bytes
        frames += [DataFrame(1, data=body[i:i + MAX_FRAME])
                   for i in range(0, len(body), MAX_FRAME)]
        conn.send(*frames)
    elif name == "window_update_overflow":
        conn.send(WindowUpdateFrame(0, window_increment=0x7fffffff))
    elif name == "bad_initial_window":
        # INITIAL_WINDOW_SIZE above 2^31-1 is a connection error.
        conn.sock.sendall(b"\x00\x00\x06\x04\x00\x00\x00\x00\x00"
                          b"\x00\x04\xff\xff\xff\xff")
    elif name == "continuation_flood":
        first = conn.encoder.encode([(":status", "200")])
        frames = [HeadersFrame(1, data=first)]
        frames += [ContinuationFrame(1, data=b"") for _ in range(100000)]
        conn.sock.sendall(b"".join(f.serialize() for f in frames))
    elif name == "huge_headers":
        filler = [("x-filler-%d" % i, "v" * 1000) for i in range(64)]
        conn.send(*conn.header_frames([(":status", "200"),
                                       ("content-type", "application/grpc")]
                                      + filler))
    else:
        raise SystemExit(f"unknown scenario {scenario!r}")
    conn.linger()


def _common_name(cert):
    for rdn in (cert or {}).get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


_VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
             "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def tls_context(cert, key, versions, client_ca):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # TLS 1.0 and 1.1 need the legacy digests of security level 0.
    ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    low, _, high = (versions or "1.0:1.3").partition(":")
    ctx.minimum_version = _VERSIONS[low]
    ctx.maximum_version = _VERSIONS[high]
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["h2"])
    ctx.sni_callback = lambda sock, name, _: setattr(sock, "sni", name)
    if client_ca:
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    return ctx


def handle(sock, scenario, record, tls):
    try:
        if tls:
            sock.settimeout(LINGER_SECONDS)
            sock = tls.wrap_socket(sock, server_side=True)
            sock.settimeout(None)
        serve(Conn(sock, record), scenario)
    except (EOFError, TimeoutError, OSError):  # ssl.SSLError included
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    args = sys.argv[1:]
    if not args:
        raise SystemExit(__doc__)
    scenario, rest = args[0], args[1:]
    record = cert = key = versions = client_ca = None
    while rest:
        if rest[0] == "--record" and len(rest) >= 2:
            record, rest = rest[1], rest[2:]
        elif rest[0] == "--tls" and len(rest) >= 3:
            cert, key, rest = rest[1], rest[2], rest[3:]
        elif rest[0] == "--tls-versions" and len(rest) >= 2:
            versions, rest = rest[1], rest[2:]
        elif rest[0] == "--client-ca" and len(rest) >= 2:
            client_ca, rest = rest[1], rest[2:]
        else:
            raise SystemExit(__doc__)
    tls = tls_context(cert, key, versions, client_ca) if cert else None
    if scenario == "gzip_bomb":
        gzip_bomb()  # before the port is announced, not while a call waits
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(16)

    def accept_loop():
        while True:
            sock, _ = lst.accept()
            threading.Thread(target=handle,
                             args=(sock, scenario, record, tls),
                             daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdout.write(f"PORT {lst.getsockname()[1]}\n")
    sys.stdout.flush()
    # Ends when the test closes our standard input.
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
