"""Black-box tests of the options that shape the call: -gzip against the
scripted HTTP/2 server and the grpc++ health server."""
import gzip

import pytest

from conftest import run_vantrel
from peers import grpc_health_server, health_server_available
from scripted import records, scripted_server

SERVING = b"status: SERVING\n"
FAILED = b"error: health rpc failed: rpc error: code = "

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")

FIXED = [":method", ":scheme", ":path", ":authority", "content-type",
         "user-agent", "te", "grpc-timeout"]


def test_gzip_request_on_the_wire(tmp_path):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record) as addr:
        r = run_vantrel([f"-addr={addr}", "-gzip", "-service=svc"])
    assert (r.stderr, r.status) == (SERVING, 0)
    [call] = records(record)
    assert call["headers"][len(FIXED):] == [["grpc-encoding", "gzip"],
                                            ["grpc-accept-encoding", "gzip"]]
    assert [n for n, _ in call["headers"][:len(FIXED)]] == FIXED
    body = bytes.fromhex(call["body"])
    assert body[0] == 1
    assert int.from_bytes(body[1:5], "big") == len(body) - 5
    assert gzip.decompress(body[5:]) == b"\x0a\x03svc"


def test_no_gzip_no_encoding_headers(tmp_path):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record) as addr:
        r = run_vantrel([f"-addr={addr}", "-gzip=false"])
    assert (r.stderr, r.status) == (SERVING, 0)
    [call] = records(record)
    assert [n for n, _ in call["headers"]] == FIXED
    assert call["body"] == "0000000000"


@pytest.mark.parametrize("scenario,args,stderr,status", [
    # a server that compresses every answer
    ("gzip", ["-gzip"], SERVING, 0),
    ("gzip", [], FAILED + b'Internal desc = received a message compressed '
     b'with "gzip", which was not offered\n', 3),
    # an uncompressed answer is fine with -gzip too
    ("serving", ["-gzip"], SERVING, 0),
    ("not_serving", ["-gzip"],
     b'service unhealthy (responded with "NOT_SERVING")\n', 4),
    # 32 KiB that would expand to 32 MiB: stopped at the message limit
    ("gzip_bomb", ["-gzip"], FAILED + b"ResourceExhausted desc = received "
     b"message after decompression larger than max (4194304)\n", 3),
    ("compressed", ["-gzip"], FAILED + b"Internal desc = compressed flag set "
     b"in a message without grpc-encoding\n", 3),
])
def test_gzip_answers(scenario, args, stderr, status):
    with scripted_server(scenario) as addr:
        r = run_vantrel([f"-addr={addr}", *args])
    assert (r.stderr, r.status) == (stderr, status)


@needs_server
@pytest.mark.parametrize("service,stderr,status", [
    ("", SERVING, 0),
    # the server read the service name out of the compressed request
    ("down", b'service unhealthy (responded with "NOT_SERVING")\n', 4),
])
def test_gzip_with_grpc_server(service, stderr, status):
    with grpc_health_server(statuses={"down": "NOT_SERVING"}) as server:
        r = run_vantrel([f"-addr={server.addr}", "-gzip",
                         f"-service={service}"])
    assert (r.stderr, r.status) == (stderr, status)


def test_gzip_echo():
    r = run_vantrel(["-addr=dns:///x:", "-v", "-gzip"])
    assert r.stderr.startswith(
        b"parsed options:\n"
        b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
        b"> tls=false\n"
        b"> gzip=true\n"
        b"establishing connection\n")
