"""Black-box tests of -wait: a server that turns SERVING after a while
(over Watch, and over Check where Watch is missing), a socket that appears
late, the end of the wait, an interrupt in the middle, and -wait with
-alive. No assert depends on timing beyond generous bounds."""
import re
import signal
import subprocess
import tempfile
import time

import pytest

from conftest import VANTREL, clean_env, run_vantrel
from peers import (free_closed_port, grpc_health_server,
                   health_server_available, interop_server,
                   interop_server_available)
from test_connection import LineReader

SERVING = b"status: SERVING\n"
NOT_SERVING = b'service unhealthy (responded with "NOT_SERVING")\n'


def needs(stack):
    return pytest.mark.skipif(not interop_server_available(stack),
                              reason=f"the {stack} health server is not built")


def try_lines(stderr):
    return [l for l in stderr.split(b"\n") if l.startswith(b"wait: try ")]


@pytest.mark.parametrize("stack", [
    pytest.param("grpc-go", marks=needs("grpc-go")),
    pytest.param("grpc-js", marks=needs("grpc-js")),
])
def test_watch_sees_the_flip_on_one_stream(stack):
    with interop_server(stack, statuses={"": "NOT_SERVING"},
                        flip_after_ms=1500) as s:
        r = run_vantrel(["-wait=60s", f"-addr={s.addr}", "-v"], timeout=90)
    assert (r.status, r.stderr.endswith(b"\n" + SERVING)) == (0, True), r
    # One try, one stream: the first update said NOT_SERVING, the next one
    # SERVING, with nothing polled in between.
    assert try_lines(r.stderr) == [
        b'wait: try 1: watch: service unhealthy (responded with '
        b'"NOT_SERVING")']


@needs("grpc-go")
def test_check_is_polled_where_watch_is_missing():
    with interop_server("grpc-go", statuses={"": "NOT_SERVING"},
                        flip_after_ms=1500, no_watch=True) as s:
        r = run_vantrel(["-wait=60s", f"-addr={s.addr}", "-v", "-trace"],
                        timeout=90)
    assert (r.status, r.stderr.endswith(b"\n" + SERVING)) == (0, True), r
    assert b"wait: try 1: Watch is not implemented, polling Check\n" in r.stderr
    tries = try_lines(r.stderr)
    assert tries and all(t.endswith(b": " + NOT_SERVING.rstrip(b"\n"))
                         for t in tries), tries
    # Each try after the first went over the same connection, after a
    # pause (backoff: at most about 2 s, so a handful in 1.5 s).
    reused = r.stderr.count(b": reusing the connection\n")
    pauses = re.findall(rb"wait: pause ([0-9.]+m?s) before try ", r.stderr)
    assert reused == len(tries) and len(pauses) == len(tries)
    assert r.stderr.count(b": connecting\n") == 1


@needs("grpc-go")
def test_socket_that_appears_late(tmp_path):
    with tempfile.TemporaryDirectory(prefix="vt", dir="/tmp") as d:
        listen = f"unix:{d}/late.sock"
        with interop_server("grpc-go", listen=listen,
                            listen_delay_ms=1500) as s:
            r = run_vantrel(["-wait=60s", "-connect-timeout=200ms",
                             f"-addr={s.addr}", "-v"], timeout=90)
    assert (r.status, r.stderr.endswith(b"\n" + SERVING)) == (0, True), r
    tries = try_lines(r.stderr)
    assert tries and all(t.startswith(b"wait: try ") and b"failed to connect"
                         in t for t in tries), tries


@needs("grpc-go")
@pytest.mark.parametrize("no_watch", [False, True], ids=["watch", "check"])
def test_the_end_of_the_wait(no_watch):
    with interop_server("grpc-go", statuses={"": "NOT_SERVING"},
                        no_watch=no_watch) as s:
        r = run_vantrel(["-wait=1500ms", f"-addr={s.addr}", "-v"],
                        timeout=90)
    assert r.status == 4
    assert r.stderr.endswith(b"\n" + NOT_SERVING), r
    m = re.search(rb"\nwait: not serving after 1\.5s \((\d+) tr(?:y|ies)\)\n",
                  r.stderr)
    assert m, r.stderr
    tries = try_lines(r.stderr)
    if not no_watch:
        # Over Watch the one stream waits out the whole time: one try, and
        # one -v line for it (its update's).
        assert m.group(1) == b"1"
        assert tries == [b"wait: try 1: watch: " + NOT_SERVING.rstrip()]
    else:
        # Polled: one line per try, each try counted.
        assert int(m.group(1)) == len(tries) > 1, r.stderr
        assert tries == [b"wait: try %d: " % (i + 1) + NOT_SERVING.rstrip()
                         for i in range(len(tries))]


@pytest.mark.parametrize("stack", [
    pytest.param("grpc++", marks=pytest.mark.skipif(
        not health_server_available(), reason="health_server not built")),
    pytest.param("grpc-go", marks=needs("grpc-go")),
])
def test_unknown_service_ends_the_wait_at_once(stack):
    # Watch answers SERVICE_UNKNOWN and keeps the stream open; the wait ends
    # at once with the line a single check gives (Check's NotFound).
    server = (grpc_health_server() if stack == "grpc++"
              else interop_server("grpc-go"))
    with server as s:
        start = time.monotonic()
        r = run_vantrel(["-wait=120s", f"-addr={s.addr}", "-service=nope"],
                        timeout=90)
        elapsed = time.monotonic() - start
        plain = run_vantrel([f"-addr={s.addr}", "-service=nope"])
    assert plain.status == 3 and b"code = NotFound" in plain.stderr, plain
    assert (r.stderr, r.status) == (plain.stderr, 3)
    assert elapsed < 60


def test_non_utf8_service_ends_the_wait_at_once():
    # A request that cannot be made is refused once, not for the whole wait.
    with grpc_health_server() as s:
        r = run_vantrel(["-wait=120s", f"-addr={s.addr}", b"-service=\xff",
                         "-v"], timeout=90)
    assert (r.stderr.endswith(b"\nerror: health rpc failed: rpc error: code "
                              b"= Internal desc = failed to encode the "
                              b"request: the service name is not valid "
                              b"UTF-8\n"), r.status) == (True, 3), r
    assert try_lines(r.stderr) == []


@pytest.mark.skipif(not health_server_available(),
                    reason="health_server not built (no grpc++)")
@pytest.mark.parametrize("statuses,tries", [
    # grpc++'s own health service has Watch: one stream all along
    ({"svc": "NOT_SERVING"}, b"1 try"),
    # a status grpc++'s service cannot hold needs the peer's own service,
    # which has Check alone: polled
    ({"svc": 3}, None),
])
def test_grpc_server_watched_or_polled(statuses, tries):
    with grpc_health_server(statuses=statuses) as server:
        r = run_vantrel(["-wait=1s", f"-addr={server.addr}", "-service=svc"],
                        timeout=60)
    first, rest = r.stderr.split(b"\n", 1)
    name = b"NOT_SERVING" if tries else b"3"
    assert (rest, r.status) == (
        b'service unhealthy (responded with "' + name + b'")\n', 4)
    m = re.fullmatch(rb"wait: not serving after 1s \((\d+ tr(?:y|ies))\)",
                     first)
    assert m and (tries is None or m.group(1) == tries), first
    if tries is None:
        assert m.group(1) != b"1 try"


@pytest.mark.parametrize("case", ["no-connection", "dial-cut-by-the-wait",
                                  "calls-refused", "call-cut-by-the-wait"])
def test_the_end_after_failures(case):
    # The last try's line gives the limit that applied: the option's, or
    # what was left of the wait when the wait ended first.
    shown = "1s"
    if case in ("no-connection", "dial-cut-by-the-wait"):
        addr = f"127.0.0.1:{free_closed_port()}"
        args = (["-wait=1s", "-connect-timeout=200ms"]
                if case == "no-connection"
                else ["-wait=1500ms", "-connect-timeout=5s"])
        last = (f'timeout: failed to connect service "{addr}" within '
                .encode())
        r = run_vantrel([*args, f"-addr={addr}"], timeout=60)
        status = 2
    elif case == "calls-refused":
        if not interop_server_available("grpc-js"):
            pytest.skip("the grpc-js health server is not built")
        # Watch and every Check answered PermissionDenied.
        with interop_server("grpc-js", require_authority="elsewhere") as s:
            r = run_vantrel(["-wait=1s", f"-addr={s.addr}"], timeout=60)
        last = (b"error: health rpc failed: rpc error: code = "
                b'PermissionDenied desc = unexpected authority "'
                + s.addr.encode() + b'"\n')
        status = 3
    else:
        if not health_server_available():
            pytest.skip("health_server not built (no grpc++)")
        # Check answers after 5 s (-gzip: polled, no Watch).
        with grpc_health_server(delay_ms=5000) as s:
            r = run_vantrel(["-wait=1500ms", "-rpc-timeout=5s", "-gzip",
                             f"-addr={s.addr}"], timeout=60)
        last = b"timeout: health rpc did not complete within "
        status = 3
    if case.endswith("cut-by-the-wait"):
        shown = "1.5s"
    assert r.status == status, r
    first, rest = r.stderr.split(b"\n", 1)
    assert re.fullmatch(rb"wait: not serving after %s \(\d+ tr(y|ies)\)"
                        % shown.encode(), first), first
    if case == "calls-refused":
        assert rest == last
        return
    assert rest.startswith(last), rest
    limit = rest[len(last):]
    if case == "no-connection":
        assert limit == b"200ms\n"
    else:
        # The one try took the whole wait: its limit is what was left of
        # the wait when it began, to the millisecond (1.5s, or a little
        # less after a dial on a loaded machine), not the option's 5s.
        assert first.endswith(b"(1 try)"), first
        m = re.fullmatch(rb"(1\.5|1\.[0-4]\d*|1)s\n", limit)
        assert m, limit


@needs("grpc-go")
@pytest.mark.parametrize("no_watch", [False, True], ids=["watch", "pause"])
def test_interrupt_ends_the_wait(no_watch):
    with interop_server("grpc-go", statuses={"": "NOT_SERVING"},
                        no_watch=no_watch) as s:
        start = time.monotonic()
        probe = subprocess.Popen(
            [VANTREL, "-wait=120s", f"-addr={s.addr}", "-v"],
            env=clean_env(), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            LineReader(probe.stderr, "vantrel").wait_for("wait: try 1: ")
            probe.send_signal(signal.SIGINT)
            _, rest = probe.communicate(timeout=30)
        finally:
            if probe.poll() is None:
                probe.kill()
                probe.wait(timeout=10)
        elapsed = time.monotonic() - start
    # The line of the interrupted try: over Watch the stream had answered
    # NOT_SERVING. Polling, the signal mostly comes in a pause, which leaves
    # the last try's line; in the rare case that it comes during a Check,
    # that call ends cancelled, as a single check does.
    cancelled = (b"error: health rpc failed: rpc error: code = Canceled desc "
                 b"= context canceled\n", 3)
    got = (rest[rest.index(b"cancellation received\n") + 22:],
           probe.returncode)
    assert got == (NOT_SERVING, 4) or (no_watch and got == cancelled), rest
    assert elapsed < 60


@needs("grpc-go")
def test_wait_with_alive_ends_at_the_first_answer():
    with tempfile.TemporaryDirectory(prefix="vt", dir="/tmp") as d:
        with interop_server("grpc-go", listen=f"unix:{d}/s",
                            statuses={"": "NOT_SERVING"},
                            listen_delay_ms=1000) as s:
            r = run_vantrel(["-wait=60s", "-connect-timeout=200ms", "-alive",
                             f"-addr={s.addr}"], timeout=90)
    assert (r.stderr, r.status) == (b"status: NOT_SERVING (alive)\n", 0)


@needs("grpc-js")
def test_wait_with_list_polls_until_all_serve():
    with interop_server("grpc-js", statuses={"a": "NOT_SERVING"},
                        flip_after_ms=1500) as s:
        r = run_vantrel(["-wait=60s", f"-addr={s.addr}", "-list", "-v"],
                        timeout=90)
    # The service lines of the last try only, then its verdict.
    assert r.status == 0
    assert r.stderr.endswith(b'\nservice "": SERVING\nservice "a": SERVING\n'
                             + SERVING), r
    tries = try_lines(r.stderr)
    assert tries and all(t.endswith(b": service unhealthy (1 of 2 services "
                                    b"not serving)") for t in tries), tries
    assert r.stderr.count(b'service "a": NOT_SERVING') == 0


@pytest.mark.skipif(not health_server_available(),
                    reason="health_server not built (no grpc++)")
def test_serving_at_once_is_one_try(tmp_path):
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(record=record) as server:
        r = run_vantrel(["-wait=60s", f"-addr={server.addr}"], timeout=90)
    assert (r.stderr, r.status) == (SERVING, 0)


def test_bad_wait():
    r = run_vantrel(["-addr=a", "-wait=10"])
    assert r.status == 2
    first, rest = r.stderr.split(b"\n", 1)
    assert first == (b'invalid value "10" for flag -wait: time: missing unit '
                     b"in duration 10")
    assert rest.startswith(b"Usage of ")
    r = run_vantrel(["-addr=a", "-wait=-1s"])
    assert (r.stderr, r.status) == (
        b"error: -wait must not be negative (specified: -1s)\n", 1)


@pytest.mark.skipif(not health_server_available(),
                    reason="health_server not built (no grpc++)")
def test_wait_of_zero_is_one_check():
    with grpc_health_server(statuses={"": "NOT_SERVING"}) as server:
        r = run_vantrel(["-wait=0s", f"-addr={server.addr}", "-v"])
    assert (r.stderr.endswith(b"\nestablishing connection\n" + NOT_SERVING),
            r.status) == (True, 4)


def test_rejected_target_ends_the_wait_at_once():
    # The echo, then the same line as without -wait: a target the dial
    # rejects outright is not tried again.
    r = run_vantrel(["-addr=dns:///x:", "-v", "-wait=90s"])
    assert (r.stderr, r.status) == (
        b"parsed options:\n"
        b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
        b"> tls=false\n"
        b"> wait=1m30s\n"
        b"establishing connection\n"
        b'error: failed to connect service at "dns:///x:": failed to build '
        b"resolver: dns resolver: missing port after port-separator colon\n",
        2)
