"""Black-box tests of the health check call and its verdicts: the probe
against a scripted HTTP/2 server (tests/peers/scripted_h2.py) that answers
in ordinary and odd ways, and against the real grpc++ health server."""
import contextlib
import json
import os
import re
import subprocess
import tempfile
import time

import pytest

from conftest import (LIBRARY_TOKEN, VANTREL, clean_env, ended, interrupt,
                      run_vantrel)
from peers import grpc_health_server, health_server_available
from scripted import scripted_server


FAILED = b"error: health rpc failed: rpc error: code = "
NOT_IMPLEMENTED = (b"error: this server does not implement the grpc health "
                   b"protocol (grpc.health.v1.Health)\n")
TIMEOUT_1S = b"timeout: health rpc did not complete within 1s\n"
CLOSING = FAILED + b"Unavailable desc = transport is closing\n"


def unhealthy(name):
    return b'service unhealthy (responded with "' + name + b'")\n'


CASES = [
    # id, scenario, extra args, stderr, exit status
    # answers
    ("serving", "serving", [], b"status: SERVING\n", 0),
    ("not-serving", "not_serving", [], unhealthy(b"NOT_SERVING"), 4),
    ("empty-message-is-unknown", "unknown", [], unhealthy(b"UNKNOWN"), 4),
    ("unnamed-value", "status_3", [], unhealthy(b"3"), 4),
    ("negative-value", "status_-1", [], unhealthy(b"-1"), 4),
    ("unknown-fields-ignored", "extra_fields", [], b"status: SERVING\n", 0),
    ("undecodable", "bad_proto", [],
     FAILED + b"Internal desc = failed to decode the response message\n", 3),
    ("ok-without-message", "ok_no_message", [],
     b"error: health rpc failed: EOF\n", 3),
    # statuses sent by the server (Trailers-Only)
    ("unimplemented", "status:12", [], NOT_IMPLEMENTED, 3),
    ("deadline-from-server", "status:4", [], TIMEOUT_1S, 3),
    ("deadline-shows-limit", "status:4", ["-rpc-timeout=1500ms"],
     b"timeout: health rpc did not complete within 1.5s\n", 3),
    ("ok-trailers-only", "status:0", [], b"error: health rpc failed: EOF\n",
     3),
    ("code-17", "status:17:boom", [], FAILED + b"Code(17) desc = boom\n", 3),
    ("empty-description", "status:5:", [], FAILED + b"NotFound desc = \n", 3),
    ("percent-encoded", "status:2:%E2%98%BA %zz %E", [],
     FAILED + "Unknown desc = \u263a %zz %E\n".encode(), 3),
    ("status-not-a-number", "status:abc", [],
     FAILED + b'Internal desc = malformed grpc-status "abc"\n', 3),
    ("status-negative", "status:-1", [],
     FAILED + b'Internal desc = malformed grpc-status "-1"\n', 3),
    ("status-past-32-bits", "status:4294967296", [],
     FAILED + b'Internal desc = malformed grpc-status "4294967296"\n', 3),
    # a server's text stays on one line
    ("special-message", "special", [],
     FAILED + "Unknown desc = \\t\\ntest with whitespace\\r\\nand Unicode "
     "BMP \u263a and non-BMP \U0001f608\\t\\n\n".encode(), 3),
    ("no-forged-line", "forge", [],
     FAILED + b"Unknown desc = bad\\nstatus: SERVING\\r\n", 3),
    ("del-c1-and-invalid-bytes", "status:2:a%7Fb%C2%85c%FFd", [],
     FAILED + b"Unknown desc = a\\x7fb\\u0085c\\xffd\n", 3),
    # time limits
    ("slow-server", "slow", ["-rpc-timeout=1500ms"],
     b"timeout: health rpc did not complete within 1.5s\n", 3),
    ("no-server-preface", "silent", [], TIMEOUT_1S, 3),
    ("slow-drip", "drip", [], TIMEOUT_1S, 3),
    # the connection goes away
    ("not-http2", "garbage", [], CLOSING, 3),
    ("closed-after-request", "close_after_request", [], CLOSING, 3),
    ("goaway-before-answer", "goaway_0", [], CLOSING, 3),
    ("goaway-covering-stream", "goaway_1", [], b"status: SERVING\n", 0),
    # the stream is reset
    ("rst-no-error", "rst:0", [], FAILED + b"Internal desc = stream "
     b"terminated by RST_STREAM with error code: NO_ERROR\n", 3),
    ("rst-refused", "rst:7", [], FAILED + b"Unavailable desc = stream "
     b"terminated by RST_STREAM with error code: REFUSED_STREAM\n", 3),
    ("rst-cancel", "rst:8", [], FAILED + b"Canceled desc = stream "
     b"terminated by RST_STREAM with error code: CANCEL\n", 3),
    ("rst-calm", "rst:11", [], FAILED + b"ResourceExhausted desc = stream "
     b"terminated by RST_STREAM with error code: ENHANCE_YOUR_CALM\n", 3),
    ("rst-mid-message", "rst_mid_message", [], FAILED + b"Internal desc = "
     b"stream terminated by RST_STREAM with error code: NO_ERROR\n", 3),
    # message framing
    ("huge-length-prefix", "huge_length", [],
     FAILED + b"ResourceExhausted desc = received message larger than max "
     b"(4294967295 vs. 4194304)\n", 3),
    ("truncated-message", "truncated", [], FAILED + b"Internal desc = "
     b"server ended the stream in the middle of a message\n", 3),
    ("two-messages", "two_messages", [], FAILED + b"Internal desc = "
     b"received more than one message in a unary response\n", 3),
    ("compressed-flag", "compressed", [], FAILED + b"Internal desc = "
     b"compressed flag set in a message without grpc-encoding\n", 3),
    ("huge-header-block", "huge_headers", [], FAILED + b"Internal desc = "
     b"received a header list larger than 16384 bytes\n", 3),
    # HTTP/2 servers that are not gRPC servers
    ("http-404", "http:404", [], NOT_IMPLEMENTED, 3),
    ("http-503", "http:503", [], FAILED + b"Unavailable desc = unexpected "
     b"HTTP status code received from server: 503\n", 3),
    ("http-200-html", "html_200", [], FAILED + b"Unknown desc = received "
     b'unexpected content-type "text/html"\n', 3),
    ("informational-skipped", "informational", [], b"status: SERVING\n", 0),
]


@pytest.mark.parametrize("scenario,args,stderr,status",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_verdict(scenario, args, stderr, status):
    with scripted_server(scenario) as addr:
        r = run_vantrel([f"-addr={addr}", *args])
    assert (r.stderr, r.status) == (stderr, status)
    # Time limits are hard: a generous bound, never a tight one.
    assert r.elapsed < 10


def test_verbose_timing_line_comes_before_status():
    with scripted_server("serving") as addr:
        r = run_vantrel([f"-addr={addr}", "-v"])
    assert r.status == 0
    assert re.search(rb"\ntime elapsed: connect=\S+ rpc=\S+\nstatus: SERVING\n"
                     rb"\Z", r.stderr), r.stderr


@pytest.fixture
def record_file():
    fd, path = tempfile.mkstemp(prefix="vt-record-")
    os.close(fd)
    os.unlink(path)
    yield path
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _records(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


@pytest.mark.parametrize("service,body", [
    ("", "0000000000"),
    ("svc", "00000000050a03737663"),
])
def test_request_on_the_wire(record_file, service, body):
    with scripted_server("serving", record=record_file) as addr:
        r = run_vantrel([f"-addr={addr}", f"-service={service}"])
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    [req] = _records(record_file)
    assert req["body"] == body
    headers = req["headers"]
    assert [n for n, _ in headers] == [
        ":method", ":scheme", ":path", ":authority", "content-type",
        "user-agent", "te", "grpc-timeout"]
    values = dict(headers)
    assert values[":method"] == "POST"
    assert values[":scheme"] == "http"
    assert values[":path"] == "/grpc.health.v1.Health/Check"
    assert values[":authority"] == addr
    assert values["content-type"] == "application/grpc"
    assert values["user-agent"] == "vantrel " + LIBRARY_TOKEN
    assert values["te"] == "trailers"
    # The time left of the default one-second limit, in microseconds.
    assert re.fullmatch(r"9\d{5}u", values["grpc-timeout"]), values


def test_service_that_is_not_utf8_is_not_sent(record_file):
    with scripted_server("serving", record=record_file) as addr:
        r = run_vantrel([f"-addr={addr}".encode(), b"-service=\xff"])
    assert r.status == 3
    assert r.stderr == (FAILED + b"Internal desc = failed to encode the "
                        b"request: the service name is not valid UTF-8\n")
    assert not os.path.exists(record_file)


def test_interrupt_during_the_call(record_file):
    with scripted_server("slow", record=record_file) as addr:
        proc = subprocess.Popen(
            [VANTREL, f"-addr={addr}", "-rpc-timeout=60s"],
            env=clean_env(), stdin=subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        with ended(proc):
            # The request is in once the peer has recorded it.
            end = time.monotonic() + 20
            while not os.path.exists(record_file) or \
                    os.path.getsize(record_file) == 0:
                assert time.monotonic() < end, "the request never arrived"
                assert proc.poll() is None, proc.stderr.read()
                time.sleep(0.01)
            start = time.monotonic()
            _, err = interrupt(proc, timeout=20)
    assert proc.returncode == 3
    assert err == (b"cancellation received\n" + FAILED +
                   b"Canceled desc = context canceled\n")
    assert time.monotonic() - start < 10


REAL = [
    # id, statuses, no health service, delay, args, stderr, exit status
    ("serving", None, False, 0, [], b"status: SERVING\n", 0),
    ("not-serving", {"svc": "NOT_SERVING"}, False, 0, ["-service=svc"],
     unhealthy(b"NOT_SERVING"), 4),
    ("unknown-service", None, False, 0, ["-service=nope"],
     FAILED + b"NotFound desc = service name unknown\n", 3),
    ("no-health-service", None, True, 0, [], NOT_IMPLEMENTED, 3),
    ("slow-server", None, False, 5000, ["-rpc-timeout=300ms"],
     b"timeout: health rpc did not complete within 300ms\n", 3),
]


@pytest.mark.skipif(not health_server_available(),
                    reason="health_server not built (no grpc++)")
@pytest.mark.parametrize("statuses,no_health,delay,args,stderr,status",
                         [c[1:] for c in REAL], ids=[c[0] for c in REAL])
def test_real_server(statuses, no_health, delay, args, stderr, status):
    with grpc_health_server(statuses=statuses, no_health=no_health,
                            delay_ms=delay) as server:
        r = run_vantrel([f"-addr={server.addr}", *args])
    assert (r.stderr, r.status) == (stderr, status)


HOSTILE = [
    # scenario: frames that demand acknowledgements, broken flow control,
    # broken settings, endless header continuations
    "ping_flood", "settings_flood", "window_overflow",
    "window_update_overflow", "bad_initial_window", "continuation_flood",
]


@pytest.mark.parametrize("scenario", HOSTILE)
def test_hostile_server_ends_the_call_with_one_line(scenario):
    with scripted_server(scenario) as addr:
        args = [VANTREL, f"-addr={addr}"]
        proc = subprocess.Popen(args, env=clean_env(),
                                stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        start = time.monotonic()
        # wait4 gives this child's own peak RSS; poll it within a bound.
        status = rusage = None
        while time.monotonic() - start < 30:
            pid, status, rusage = os.wait4(proc.pid, os.WNOHANG)
            if pid == proc.pid:
                break
            time.sleep(0.02)
        else:
            proc.kill()
            proc.wait(timeout=10)
            pytest.fail(f"{scenario}: the probe did not end within 30 s")
        proc.returncode = os.waitstatus_to_exitcode(status)
        stderr = proc.stderr.read()
        proc.stderr.close()
    assert proc.returncode == 3, stderr
    assert stderr.count(b"\n") == 1 and stderr.endswith(b"\n"), stderr
    assert stderr.startswith(FAILED) or stderr == TIMEOUT_1S, stderr
    # Bounded memory: far below what buffering the flood would take.
    assert rusage.ru_maxrss < 64 * 1024, rusage.ru_maxrss
