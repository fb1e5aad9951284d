"""Black-box tests of the options that shape the call (-gzip, -rpc-header,
-user-agent) against the scripted HTTP/2 server and the grpc++ health
server."""
import gzip

import pytest

from conftest import run_vantrel
from peers import grpc_health_server, health_server_available
from scripted import records, scripted_server

SERVING = b"status: SERVING\n"
FAILED = b"error: health rpc failed: rpc error: code = "

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")

# Generous limits for the runs that must succeed: the machine may be busy.
LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]

FIXED = [":method", ":scheme", ":path", ":authority", "content-type",
         "user-agent", "te", "grpc-timeout"]


def test_gzip_request_on_the_wire(tmp_path):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record) as addr:
        r = run_vantrel([*LIMITS, f"-addr={addr}", "-gzip", "-service=svc"])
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
        r = run_vantrel([*LIMITS, f"-addr={addr}", "-gzip=false"])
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
        r = run_vantrel([*LIMITS, f"-addr={addr}", *args])
    assert (r.stderr, r.status) == (stderr, status)


@needs_server
@pytest.mark.parametrize("service,stderr,status", [
    ("", SERVING, 0),
    # the server read the service name out of the compressed request
    ("down", b'service unhealthy (responded with "NOT_SERVING")\n', 4),
])
def test_gzip_with_grpc_server(service, stderr, status):
    with grpc_health_server(statuses={"down": "NOT_SERVING"}) as server:
        r = run_vantrel([*LIMITS, f"-addr={server.addr}", "-gzip",
                         f"-service={service}"])
    assert (r.stderr, r.status) == (stderr, status)


@needs_server
@pytest.mark.parametrize("args,stderr", [
    ([], b"error: this server does not implement the grpc health protocol "
         b"(grpc.health.v1.Health)\n"),
    # With -gzip, Unimplemented may be the server refusing gzip requests:
    # the line gives the server's words (none here) and claims nothing.
    (["-gzip"], b"error: health rpc failed: rpc error: code = Unimplemented "
                b"desc = \n"),
])
def test_unimplemented(args, stderr):
    with grpc_health_server(no_health=True) as server:
        r = run_vantrel([*LIMITS, f"-addr={server.addr}", *args])
    assert (r.stderr, r.status) == (stderr, 3)


def test_rpc_headers_on_the_wire(tmp_path):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record) as addr:
        r = run_vantrel([*LIMITS, f"-addr={addr}",
                         "-rpc-header", "X-Token: abc",
                         "--rpc-header=x-b:  two words ",
                         "-rpc-header=trace-bin: AAE=",
                         "-rpc-header=x-token:second", "-gzip"])
    assert (r.stderr, r.status) == (SERVING, 0)
    [call] = records(record)
    # After the fixed headers and the encodings, in the order given.
    assert call["headers"][len(FIXED) + 2:] == [
        ["x-token", "abc"], ["x-b", "two words"], ["trace-bin", "AAE"],
        ["x-token", "second"]]


@needs_server
def test_rpc_headers_reach_a_grpc_server(tmp_path):
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(record=record) as server:
        r = run_vantrel([*LIMITS, f"-addr={server.addr}",
                         "-rpc-header=authorization: Bearer s3cret",
                         "-rpc-header=x-id-bin: /wAB"])
        [call] = server.records()
    assert (r.stderr, r.status) == (SERVING, 0)
    metadata = dict((n, v) for n, v in call["metadata"]
                    if n in ("authorization", "x-id-bin"))
    # The library hands binary metadata over decoded.
    assert metadata == {"authorization": "Bearer s3cret",
                        "x-id-bin": "\u00ff\u0000\u0001"}


# A bad header is a command-line error: the Go-flag line, then the usage
# listing, exit 2. Header values are credentials, so the line shows the name
# (when one can be told apart) and the value's length, never the value; a
# text without "name: " or with a malformed name shows its length alone.
MARK = b"s3cr3t-t0ken"

REFUSED_HEADERS = [
    # the issue's own case: a control character in a token
    (b"authorization: Bearer " + MARK + b"\x01",
     b"authorization: (value not shown, 20 bytes)",
     b"a header value may hold only printable ASCII"),
    (b"x-a: 1\r\nx-b: " + MARK, b"x-a: (value not shown, 20 bytes)",
     b"a header value may hold only printable ASCII"),
    (b'X-Q: "\x7f' + MARK, b"X-Q: (value not shown, 14 bytes)",
     b"a header value may hold only printable ASCII"),
    (b"x-key: caf\xc3\xa9" + MARK, b"x-key: (value not shown, 17 bytes)",
     b"a header value may hold only printable ASCII"),
    (b"x-api-key-bin: " + MARK + b"!",
     b"x-api-key-bin: (value not shown, 13 bytes)",
     b"the value of a -bin header must be base64"),
    (b"grpc-auth: " + MARK, b"grpc-auth: (value not shown, 12 bytes)",
     b'header names beginning with "grpc-" are reserved'),
    (b"Transfer-Encoding:\t" + MARK,
     b"Transfer-Encoding: (value not shown, 12 bytes)",
     b'the header name "transfer-encoding" is reserved'),
    (b"te:" + MARK, b"(value not shown, 15 bytes)",
     b'the header name "te" is reserved'),
    (b":authority: " + MARK, b":authority: (value not shown, 12 bytes)",
     b"pseudo-header names are reserved"),
    (b"authorization=" + MARK, b"(value not shown, 26 bytes)",
     b'want "name: value"'),
    (MARK, b"(value not shown, 12 bytes)", b'want "name: value"'),
    (b": " + MARK, b"(value not shown, 14 bytes)",
     b"pseudo-header names are reserved"),
    # a malformed name may be part of the secret too
    (b"authorization=" + MARK + b":x: y", b"(value not shown, 31 bytes)",
     b"a header name may hold only 0-9 a-z - _ ."),
    (b"Bearer " + MARK + b": x", b"(value not shown, 22 bytes)",
     b"a header name may hold only 0-9 a-z - _ ."),
]


@pytest.mark.parametrize("value,shown,reason", REFUSED_HEADERS)
def test_bad_rpc_header_hides_value(value, shown, reason):
    usage = run_vantrel(["-h"]).stderr
    expected = (b'invalid value "' + shown + b'" for flag -rpc-header: '
                + reason + b"\n" + usage)
    # -v and -trace before the header, or after it, change nothing.
    for before, after in [([], []), (["-v"], []), (["-trace"], []),
                          (["-v", "-trace"], []), ([], ["-v", "-trace"])]:
        for header in ([b"-rpc-header=" + value], [b"--rpc-header", value]):
            r = run_vantrel([*before, "-addr=a", *header, *after])
            assert (r.status, r.stderr) == (2, expected), (before, header)
            assert MARK not in r.stderr and MARK not in r.stdout


def test_rpc_header_echo_hides_values():
    r = run_vantrel(["-addr=dns:///x:", "-v",
                     "-rpc-header=Authorization: Bearer s3cret",
                     "-rpc-header=x-b: 2", "-user-agent=probe/2"])
    assert r.stderr.startswith(
        b"parsed options:\n"
        b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
        b"> tls=false\n"
        b"> rpc-header=authorization: (value not shown)\n"
        b"> rpc-header=x-b: (value not shown)\n"
        b"> user-agent=probe/2\n"
        b"establishing connection\n")
    assert b"s3cret" not in r.stderr


@pytest.mark.parametrize("args,agent", [
    ([], "vantrel vantrel-rpc/"),
    (["-user-agent=k8s-probe/1.2 (node-7)"], "k8s-probe/1.2 (node-7) vantrel-rpc/"),
    (["-user-agent", "a", "-user-agent=b"], "b vantrel-rpc/"),
])
def test_user_agent_on_the_wire(tmp_path, args, agent):
    record = tmp_path / "calls.jsonl"
    with scripted_server("serving", record=record) as addr:
        r = run_vantrel([*LIMITS, f"-addr={addr}", *args])
    assert (r.stderr, r.status) == (SERVING, 0)
    [call] = records(record)
    got = dict(call["headers"])["user-agent"]
    assert got.startswith(agent) and " " not in got[len(agent):], got


@pytest.mark.parametrize("value,reason", [
    (b"", b"empty user agent"),
    (b"probe\n", b"a user agent may hold only printable ASCII"),
    (b"probe\x1b[1m", b"a user agent may hold only printable ASCII"),
    (b"caf\xc3\xa9", b"a user agent may hold only printable ASCII"),
    (b" probe", b"a user agent may not begin or end with a space"),
])
def test_bad_user_agent(value, reason):
    r = run_vantrel(["-addr=a", b"-user-agent=" + value])
    assert r.status == 2
    first = r.stderr.split(b"\n", 1)[0]
    assert first.startswith(b'invalid value "')
    assert first.endswith(b'" for flag -user-agent: ' + reason)
