"""Black-box tests of -list: Health/List against grpc-js (which implements
it), the stacks that do not (grpc++, grpc-go), and the scripted server's
odd List answers."""
import pytest

from conftest import run_vantrel
from peers import (grpc_health_server, health_server_available,
                   interop_server, interop_server_available)
from scripted import scripted_server

LIMITS = ["-connect-timeout=20s", "-rpc-timeout=20s"]
SERVING = b"status: SERVING\n"
NOT_IMPLEMENTED = (b"error: this server does not implement the health List "
                   b"method\n")

needs_js = pytest.mark.skipif(not interop_server_available("grpc-js"),
                              reason="the grpc-js health server is not built")


@needs_js
@pytest.mark.parametrize("statuses,args,stderr,status", [
    ({"b.Svc": "SERVING", "a.Svc": "SERVING"}, [],
     b'service "": SERVING\n'
     b'service "a.Svc": SERVING\n'
     b'service "b.Svc": SERVING\n' + SERVING, 0),
    ({"b": "NOT_SERVING", "a": "SERVING", "c": "UNKNOWN"}, [],
     b'service "": SERVING\n'
     b'service "a": SERVING\n'
     b'service "b": NOT_SERVING\n'
     b'service "c": UNKNOWN\n'
     b"service unhealthy (2 of 4 services not serving)\n", 4),
    # -alive: the list was answered, whatever it holds
    ({"b": "NOT_SERVING"}, ["-alive"],
     b'service "": SERVING\n'
     b'service "b": NOT_SERVING\n'
     b"alive: 1 of 2 services not serving\n", 0),
])
def test_list_from_grpc_js(statuses, args, stderr, status):
    with interop_server("grpc-js", statuses=statuses) as s:
        r = run_vantrel([*LIMITS, f"-addr={s.addr}", "-list", *args])
    assert (r.stderr, r.status) == (stderr, status)


@pytest.mark.parametrize("stack", ["grpc++", "grpc-go"])
@pytest.mark.parametrize("args,stderr,status", [
    ([], NOT_IMPLEMENTED, 3),
    (["-alive"], b"alive: the server answered Unimplemented", 0),
])
def test_server_without_list(stack, args, stderr, status):
    if stack == "grpc++":
        if not health_server_available():
            pytest.skip("health_server not built (no grpc++)")
        server = grpc_health_server()
    else:
        if not interop_server_available(stack):
            pytest.skip(f"the {stack} health server is not built")
        server = interop_server(stack)
    with server as s:
        r = run_vantrel([*LIMITS, f"-addr={s.addr}", "-list", *args])
    # The servers' own words follow the code with -alive; grpc++ has none.
    assert r.status == status
    assert r.stderr.startswith(stderr) and r.stderr.count(b"\n") == 1


@pytest.mark.parametrize("scenario,stderr,status", [
    # sorted by name (bytewise), the empty name shown as ""
    ("list:unsorted",
     b'service "": SERVING\n'
     b'service "Mid": UNKNOWN\n'
     b'service "alpha": NOT_SERVING\n'
     b'service "zeta": SERVING\n'
     b"service unhealthy (2 of 4 services not serving)\n", 4),
    # a name given twice keeps its last status and is listed once
    ("list:duplicates",
     b'service "a": SERVING\n'
     b'service "b": SERVING\n' + SERVING, 0),
    # names are quoted and escaped: no name can forge a line
    ("list:controls",
     b'service "bad\\nstatus: SERVING": SERVING\n'
     b'service "esc\\x1b[1m": SERVING\n'
     b'service "q\\"uote": NOT_SERVING\n'
     b"service unhealthy (1 of 3 services not serving)\n", 4),
    ("list:empty", b"no service is registered\n" + SERVING, 0),
    # past the 4 MiB answer limit: refused before it is read
    ("list:huge", b"error: health rpc failed: rpc error: code = "
     b"ResourceExhausted desc = received message larger than max (4239400 "
     b"vs. 4194304)\n", 3),
    ("list:bad_utf8", b"error: health rpc failed: rpc error: code = "
     b"Internal desc = failed to decode the response message\n", 3),
    ("status:12", NOT_IMPLEMENTED, 3),
    ("slow", b"timeout: health rpc did not complete within 300ms\n", 3),
])
def test_odd_list_answers(scenario, stderr, status):
    with scripted_server(scenario) as addr:
        r = run_vantrel(["-connect-timeout=20s", "-rpc-timeout=300ms",
                         f"-addr={addr}", "-list"])
    assert (r.stderr, r.status) == (stderr, status)


def test_list_request_on_the_wire(tmp_path):
    from scripted import records
    record = tmp_path / "calls.jsonl"
    with scripted_server("list:empty", record=record) as addr:
        r = run_vantrel([*LIMITS, f"-addr={addr}", "-list"])
    assert r.status == 0
    [call] = records(record)
    assert dict(call["headers"])[":path"] == "/grpc.health.v1.Health/List"
    assert call["body"] == "0000000000"  # an empty HealthListRequest


def test_list_with_service_is_an_option_error():
    r = run_vantrel(["-addr=x", "-list", "-service=a"])
    assert (r.stderr, r.status) == (
        b"error: cannot specify -service with -list (List reports every "
        b"service)\n", 1)


def test_trace_counts_the_services():
    with scripted_server("list:duplicates") as addr:
        r = run_vantrel([*LIMITS, f"-addr={addr}", "-list", "-trace"])
    assert r.status == 0
    # Three entries on the wire, two services once the repeat is folded.
    assert b" list: 2 services in an answer of 27 bytes\n" in r.stderr, r
    assert r.stderr.endswith(b'service "b": SERVING\n' + SERVING)
