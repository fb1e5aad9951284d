"""Black-box tests of -alive: every answer of the server is a success (a
serving status, or a gRPC status the server sent), while no connection, a
hung or broken call and a peer that is not gRPC still fail."""
import contextlib

import pytest

from conftest import run_vantrel
from peers import (free_closed_port, grpc_health_server,
                   health_server_available, interop_server,
                   interop_server_available)
from scripted import scripted_server

LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")


@contextlib.contextmanager
def health_server(kind):
    """The address of a server of kind: "grpc++" (its statuses below),
    "bare" (grpc++ without a health service) or "authority" (grpc-js
    refusing every call for its :authority)."""
    if kind == "authority":
        if not interop_server_available("grpc-js"):
            pytest.skip("the grpc-js health server is not built")
        with interop_server("grpc-js", require_authority="elsewhere") as s:
            yield s.addr
        return
    if not health_server_available():
        pytest.skip("health_server not built (no grpc++)")
    statuses = {"down": "NOT_SERVING", "unknown": "UNKNOWN", "three": 3}
    with grpc_health_server(statuses=statuses,
                            no_health=kind == "bare") as server:
        yield server.addr


@pytest.mark.parametrize("kind,args,stderr", [
    ("grpc++", [], b"status: SERVING\n"),
    ("grpc++", ["-service=down"], b"status: NOT_SERVING (alive)\n"),
    ("grpc++", ["-service=unknown"], b"status: UNKNOWN (alive)\n"),
    ("grpc++", ["-service=three"], b"status: 3 (alive)\n"),
    ("grpc++", ["-service=nope"],
     b"alive: the server answered NotFound: service name unknown\n"),
    # a server without the health service answers too
    ("bare", [], b"alive: the server answered Unimplemented\n"),
    # and so does one that refuses the call
    ("authority", [], b"alive: the server answered PermissionDenied: "
     b'unexpected authority "{addr}"\n'),
])
def test_answers_of_a_grpc_server(kind, args, stderr):
    with health_server(kind) as addr:
        r = run_vantrel([*LIMITS, f"-addr={addr}", "-alive", *args])
    want = stderr.replace(b"{addr}", addr.encode())
    assert (r.stderr, r.status) == (want, 0)


FAILED = b"error: health rpc failed: rpc error: code = "


@pytest.mark.parametrize("scenario,stderr,status", [
    # answers: the server's own status, its text escaped
    ("status:16:no%20token", b"alive: the server answered Unauthenticated: "
     b"no token\n", 0),
    ("forge", b"alive: the server answered Unknown: bad\\nstatus: SERVING\\r\n",
     0),
    ("status_-1", b"status: -1 (alive)\n", 0),
    # not answers
    ("slow", b"timeout: health rpc did not complete within 300ms\n", 3),
    ("close_after_request", FAILED + b"Unavailable desc = transport is "
     b"closing\n", 3),
    # (as without -alive, the mapped status of an HTTP 404 names no health
    # service)
    ("http:404", b"error: this server does not implement the grpc health "
     b"protocol (grpc.health.v1.Health)\n", 3),
    ("html_200", FAILED + b'Unknown desc = received unexpected content-type '
     b'"text/html"\n', 3),
    ("rst:2", FAILED + b"Internal desc = stream terminated by RST_STREAM "
     b"with error code: INTERNAL_ERROR\n", 3),
    ("bad_proto", FAILED + b"Internal desc = failed to decode the response "
     b"message\n", 3),
])
def test_what_counts_as_an_answer(scenario, stderr, status):
    with scripted_server(scenario) as addr:
        r = run_vantrel(["-connect-timeout=20s", "-rpc-timeout=300ms",
                         f"-addr={addr}", "-alive"])
    assert (r.stderr, r.status) == (stderr, status)


def test_no_connection_still_fails():
    addr = f"127.0.0.1:{free_closed_port()}"
    r = run_vantrel(["-connect-timeout=300ms", f"-addr={addr}", "-alive"])
    assert (r.stderr, r.status) == (
        f'timeout: failed to connect service "{addr}" within 300ms\n'
        .encode(), 2)


@needs_server
def test_trace_says_what_counted_as_an_answer():
    with grpc_health_server(statuses={"down": "NOT_SERVING"}) as server:
        r = run_vantrel([*LIMITS, f"-addr={server.addr}", "-alive",
                         "-service=down", "-trace"])
    assert r.status == 0
    assert r.stderr.endswith(b" alive: the server answered NOT_SERVING\n"
                             b"status: NOT_SERVING (alive)\n"), r
