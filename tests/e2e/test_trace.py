"""Black-box tests of -trace: the events of a run as "trace: " lines, the
cause of each kind of connection failure named in them, and the verdict
lines unchanged with and without it."""
import re

import pytest

from conftest import run_vantrel
from peers import grpc_health_server, health_server_available

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")

TRACE_LINE = re.compile(rb"trace: \+\d+\.\d{3}ms (.*)")


def split_trace(stderr):
    """The events of the trace lines (without prefix and time) and the
    other lines, each in order. Every trace line must have the form."""
    events, others = [], []
    for line in stderr.split(b"\n")[:-1]:
        if line.startswith(b"trace: "):
            m = TRACE_LINE.fullmatch(line)
            assert m, line
            events.append(m.group(1).decode())
        else:
            others.append(line)
    assert stderr.endswith(b"\n")
    return events, others


def trace_times(stderr):
    return [float(m.group(1)) for m in
            re.finditer(rb"^trace: \+(\d+\.\d{3})ms ", stderr, re.M)]


def index_of(events, pattern):
    """The index of the first event that matches pattern (a regex)."""
    for i, e in enumerate(events):
        if re.search(pattern, e):
            return i
    raise AssertionError(f"no event matches {pattern!r} in {events!r}")


@needs_server
def test_healthy_run_without_trace_is_unchanged():
    with grpc_health_server() as server:
        plain = run_vantrel([f"-addr={server.addr}"])
        off = run_vantrel([f"-addr={server.addr}", "-trace=false"])
    assert (plain.status, plain.stderr) == (0, b"status: SERVING\n")
    assert (off.status, off.stderr) == (0, b"status: SERVING\n")


@needs_server
def test_healthy_run_traces_target_first_and_keeps_verdict_last():
    with grpc_health_server() as server:
        run = run_vantrel([f"-addr={server.addr}", "-trace"])
    events, others = split_trace(run.stderr)
    assert run.status == 0
    assert others == [b"status: SERVING"]
    assert run.stderr.endswith(b"\nstatus: SERVING\n")
    assert events[0] == (f'target "{server.addr}": resolver passthrough, '
                         f'endpoint "{server.addr}", authority '
                         f'"{server.addr}", plaintext')
    times = trace_times(run.stderr)
    assert times == sorted(times)


def test_rejected_target_is_traced_before_the_unchanged_error():
    run = run_vantrel(["-addr=dns:///x:", "-trace"])
    reason = (b"failed to build resolver: dns resolver: missing port after "
              b"port-separator colon")
    events, others = split_trace(run.stderr)
    assert run.status == 2
    assert events == ['target "dns:///x:": ' + reason.decode()]
    assert others == [b'error: failed to connect service at "dns:///x:": ' +
                      reason]
