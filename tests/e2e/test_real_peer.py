"""The probe against a real gRPC server (libgrpc++'s built-in health
service) over IPv6 and a Unix socket, and per-service answers."""
import pytest

from conftest import ipv6_loopback, run_vantrel
from peers import grpc_health_server, health_server_available

pytestmark = pytest.mark.skipif(not health_server_available(),
                                reason="health_server not built (no grpc++)")


CASES = [
    # id, listen, statuses, extra args, stderr, status
    ("ipv6", "[::1]:0", None, [], b"status: SERVING\n", 0),
    ("unix", "unix", None, [], b"status: SERVING\n", 0),
    # The answer follows the service asked for, in both directions.
    ("named-serving", "127.0.0.1:0", {"": "NOT_SERVING", "svc": "SERVING"},
     ["-service=svc"], b"status: SERVING\n", 0),
    ("whole-server-not-serving", "127.0.0.1:0",
     {"": "NOT_SERVING", "svc": "SERVING"}, [],
     b'service unhealthy (responded with "NOT_SERVING")\n', 4),
]


@pytest.mark.parametrize("listen,statuses,args,stderr,status",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_verdict(listen, statuses, args, stderr, status, short_dir):
    if listen.startswith("[::1]") and not ipv6_loopback():
        pytest.skip("no IPv6 loopback")
    if listen == "unix":
        listen = f"unix:{short_dir}/h.sock"
    with grpc_health_server(listen=listen, statuses=statuses) as server:
        r = run_vantrel([f"-addr={server.addr}", *args])
    assert (r.stderr, r.status) == (stderr, status)


# path is absolute, so "unix://{}" is the URL form unix:///PATH.
@pytest.mark.parametrize("form", ["unix:{}", "unix://{}",
                                  "passthrough:///unix:{}"])
def test_unix_socket_authority_is_localhost(form, short_dir, tmp_path):
    # The socket path is no host name, and a "/" in :authority makes some
    # servers (Node's) reset the stream: every Unix form sends localhost.
    path = f"{short_dir}/h.sock"
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(listen=f"unix:{path}", record=record) as server:
        r = run_vantrel([f"-addr={form.format(path)}"])
        calls = server.records()
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    assert [c["authority"] for c in calls] == ["localhost"]


def test_tcp_authority_is_kept(tmp_path):
    # Other targets keep their text, an empty host included.
    record = tmp_path / "calls.jsonl"
    with grpc_health_server(record=record) as server:
        r = run_vantrel([f"-addr=:{server.port}"])
        calls = server.records()
    assert (r.stderr, r.status) == (b"status: SERVING\n", 0)
    assert [c["authority"] for c in calls] == [f":{server.port}"]
