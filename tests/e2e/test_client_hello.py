"""The ClientHello the probe sends, byte for byte, for each range of TLS
versions: compared with the ones recorded in client_hello.txt, with only
the bytes that differ from run to run (the random, the session ID and the
key shares' public values) zeroed. It shows at once when a change of
OpenSSL set-up (the built-in provider's algorithm list, an option) adds,
drops or reorders a cipher suite, a group, a signature algorithm or an
extension.

After an intended change of the ClientHello, the failure message holds the
new line for client_hello.txt."""
import os
import socket
import struct
import threading

import pytest

from conftest import run_vantrel

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                      "client_hello.txt")

# id: the probe's options (besides -tls and the address)
CASES = {
    "defaults": [],
    "up-to-1.3": ["-tls-max-version=1.3"],
    "1.3-only": ["-tls-min-version=1.3", "-tls-max-version=1.3"],
    "1.0-1.1": ["-tls-max-version=1.1"],
}

EXT_KEY_SHARE = 51


def golden():
    lines = {}
    with open(GOLDEN) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, hexbytes = line.split()
                lines[name] = bytes.fromhex(hexbytes)
    return lines


def capture(args, timeout=20.0):
    """Runs the probe against a listener that reads the first TLS records
    it sends until a whole handshake message is in, then closes. Returns
    the handshake message (type, length and body)."""
    lst = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    lst.settimeout(timeout)
    port = lst.getsockname()[1]
    got = {}

    def serve():
        try:
            conn, _ = lst.accept()
        except OSError as e:
            got["error"] = e
            return
        with conn:
            conn.settimeout(timeout)
            data, message = b"", b""
            try:
                # Bounded: a ClientHello is a few hundred bytes.
                while len(data) < 65536:
                    while len(data) >= 5:
                        n = struct.unpack(">H", data[3:5])[0]
                        if len(data) < 5 + n:
                            break
                        assert data[0] == 22, "not a handshake record"
                        message += data[5:5 + n]
                        data = data[5 + n:]
                    if len(message) >= 4 and \
                            len(message) >= 4 + int.from_bytes(message[1:4], "big"):
                        got["hello"] = message
                        return
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError as e:
                got["error"] = e

    t = threading.Thread(target=serve)
    t.start()
    try:
        run_vantrel([f"-addr=localhost:{port}", "-tls", "-connect-timeout=5s",
                     "-rpc-timeout=5s"] + args, timeout=60)
    finally:
        t.join(timeout + 5)
        lst.close()
    assert "hello" in got, f"no ClientHello arrived: {got.get('error')}"
    return got["hello"]


def parse(message):
    """The parts of a ClientHello handshake message, with the bytes that
    vary between runs zeroed; mask() joins them again."""
    assert message[0] == 1, "not a ClientHello"
    body = message[4:]
    p = 0

    def take(n):
        nonlocal p
        part = body[p:p + n]
        assert len(part) == n, "truncated ClientHello"
        p += n
        return part

    def vector(width):
        return take(int.from_bytes(take(width), "big"))

    version = take(2)
    take(32)  # random
    session_id = vector(1)
    suites = vector(2)
    compression = vector(1)
    extensions = []
    ext_bytes = vector(2) if p < len(body) else b""
    q = 0
    while q < len(ext_bytes):
        etype, elen = struct.unpack(">HH", ext_bytes[q:q + 4])
        data = ext_bytes[q + 4:q + 4 + elen]
        q += 4 + elen
        if etype == EXT_KEY_SHARE:
            shares, r = bytearray(data[:2]), 2
            while r < len(data):
                group, klen = struct.unpack(">HH", data[r:r + 4])
                shares += data[r:r + 4] + bytes(klen)
                r += 4 + klen
            data = bytes(shares)
        extensions.append((etype, data))
    return {
        "version": version.hex(),
        "session_id_length": len(session_id),
        "cipher_suites": [suites[i:i + 2].hex()
                          for i in range(0, len(suites), 2)],
        "compression": compression.hex(),
        "extensions": [(t, d.hex()) for t, d in extensions],
    }


def mask(message):
    parts = parse(message)
    suites = bytes.fromhex("".join(parts["cipher_suites"]))
    exts = b"".join(struct.pack(">HH", t, len(bytes.fromhex(d))) +
                    bytes.fromhex(d) for t, d in parts["extensions"])
    comp = bytes.fromhex(parts["compression"])
    body = (bytes.fromhex(parts["version"]) + bytes(32) +
            bytes([parts["session_id_length"]]) +
            bytes(parts["session_id_length"]) +
            struct.pack(">H", len(suites)) + suites +
            bytes([len(comp)]) + comp + struct.pack(">H", len(exts)) + exts)
    return b"\x01" + len(body).to_bytes(3, "big") + body


def test_mask_keeps_only_fixed_bytes():
    # A hand-made ClientHello: one suite, one key share of 4 bytes.
    share = struct.pack(">HHH", 6, 29, 2) + b"\xaa\xbb"
    exts = struct.pack(">HH", EXT_KEY_SHARE, len(share)) + share
    body = (b"\x03\x03" + b"\x11" * 32 + b"\x02\x22\x22" +
            b"\x00\x02\x13\x01" + b"\x01\x00" +
            struct.pack(">H", len(exts)) + exts)
    message = b"\x01" + len(body).to_bytes(3, "big") + body
    masked = mask(message)
    assert len(masked) == len(message)
    assert b"\x11" not in masked and b"\x22" not in masked
    assert b"\xaa" not in masked
    assert parse(masked) == parse(message)


@pytest.mark.parametrize("name", sorted(CASES))
def test_client_hello_unchanged(name):
    got = mask(capture(CASES[name]))
    want = golden().get(name)
    assert want is not None, f"no line for {name}; it would be:\n{name} {got.hex()}"
    if got != want:
        g, w = parse(got), parse(want)
        differs = {k: (w[k], g[k]) for k in g if g[k] != w[k]}
        pytest.fail(f"the ClientHello changed (recorded, now): {differs}\n"
                    f"the new line would be:\n{name} {got.hex()}")
