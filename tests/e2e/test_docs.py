"""The README and the manual page against the binary: every option of the
usage listing (whatever options are added later) is in the README's option
table with its kind, and nothing else is; both documents list the same exit
statuses, and the binary produces each of them for a cause the documents
name. The next drift between them fails here."""
import os
import re

import pytest

from conftest import SOURCE_DIR, run_vantrel
from peers import free_closed_port, grpc_health_server, health_server_available
from test_man_page import MAN_PAGE, usage_options

README = os.path.join(SOURCE_DIR, "README.md")

needs_server = pytest.mark.skipif(not health_server_available(),
                                  reason="health_server not built (no grpc++)")


def readme():
    with open(README, encoding="utf-8") as f:
        return f.read()


def section(text, title):
    """The body of the README section "## title", up to the next one."""
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text,
                  re.M | re.S)
    assert m, f"no section {title!r} in README.md"
    return m.group(1)


def option_table():
    """{name: kind} for each row of the README's option table; a row may
    name several options ("`-h`, `-help`")."""
    rows = {}
    for line in section(readme(), "Usage").splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 4 or not cells[0].startswith("`-"):
            continue
        for name in re.findall(r"`-([^`]+)`", cells[0]):
            assert name not in rows, f"-{name} is in the table twice"
            rows[name] = cells[1]
    assert rows, "no option table in README.md"
    return rows


def test_readme_table_lists_every_option_of_the_usage_listing():
    table = option_table()
    usage = dict(usage_options())
    help_names = {"h", "help"}
    assert set(table) - help_names == set(usage), (
        "README.md's option table must list exactly the options of "
        "`vantrel -h`, plus -h and -help")
    assert help_names <= set(table), "-h and -help belong in the table"
    for name, takes_value in usage.items():
        kind = table[name]
        if takes_value:
            assert kind.split(",")[0] in ("string", "duration"), (name, kind)
        else:
            assert kind == "boolean", (name, kind)


def test_help_is_what_the_documents_say():
    usage = run_vantrel(["-h"])
    for flag in ("-h", "-help", "--help"):
        run = run_vantrel([flag])
        assert (run.status, run.stderr) == (2, usage.stderr), flag
    assert usage.stderr.startswith(b"Usage of ")
    with open(MAN_PAGE, encoding="utf-8") as f:
        assert "\n.It Fl h , Fl help\n" in f.read()


def status_rows(title):
    """{status: row text} of the exit status table of README section
    title ("Exit status", or the one in "Deploying")."""
    rows = re.findall(r"^\| (\d+) \|(.*)$", section(readme(), title), re.M)
    return {int(n): text for n, text in rows}


def readme_statuses():
    return list(status_rows("Exit status"))


def man_statuses():
    with open(MAN_PAGE, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"^\.Sh EXIT STATUS\n(.*?)^\.Sh ", text,
                     re.M | re.S).group(1)
    return [int(s) for s in re.findall(r"^\.It (\d+)$", body, re.M)]


def test_both_documents_list_the_same_statuses():
    deploying = list(status_rows("Deploying"))
    assert readme_statuses() == deploying == man_statuses() == [0, 1, 2, 3, 4]


# Causes each README table must give under their status (the runs below
# produce each of them).
CAUSES = [(0, "-alive"), (1, "-list"), (1, "-spiffe"), (2, "-h"),
          (2, "malformed command line"), (3, "-service")]


@pytest.mark.parametrize("title", ["Exit status", "Deploying"])
def test_the_readme_tables_name_the_causes(title):
    rows = status_rows(title)
    missing = [(n, c) for n, c in CAUSES if c not in rows[n]]
    assert not missing, f"{title}: {missing}"
    # An unknown service is a failed call (3), never an answer (4).
    assert "SERVICE_UNKNOWN" not in rows[4], rows[4]


# One run for each cause the documents give a status for.
@needs_server
def test_each_documented_status_has_its_cause(tmp_path):
    refused = f"127.0.0.1:{free_closed_port()}"
    produced = set()
    with grpc_health_server(statuses={"down": "NOT_SERVING"}) as server, \
            grpc_health_server(no_health=True) as bare:
        a = f"-addr={server.addr}"
        cases = [
            # 0: SERVING
            ([a], 0, b"status: SERVING\n"),
            # 1: options that do not fit together; -tls-no-verify refuses
            # -tls-ca-cert and -tls-server-name
            (["-addr=x", "-tls", "-tls-no-verify", "-tls-ca-cert=ca.pem"], 1,
             b"error: cannot specify -tls-ca-cert with -tls-no-verify (CA "
             b"cert would not be used)\n"),
            (["-addr=x", "-tls", "-tls-no-verify", "-tls-server-name=x"], 1,
             b"error: cannot specify -tls-server-name with -tls-no-verify "
             b"(server name would not be used)\n"),
            # 1: a boolean takes no value as the next argument: the options
            # end at "false", and -addr after it is ignored
            (["-tls", "false", a], 1, b"error: -addr not specified\n"),
            # 1: -list with -service, -spiffe without -tls
            (["-addr=x", "-list", "-service=a"], 1,
             b"error: cannot specify -service with -list (List reports "
             b"every service)\n"),
            (["-addr=x", "-spiffe"], 1,
             b"error: specified -spiffe without specifying -tls\n"),
            # 1: TLS credentials that cannot be set up
            ([a, "-tls", f"-tls-ca-cert={tmp_path}/none.pem"], 1, None),
            # 2: no connection, a rejected dns: target, a malformed command
            # line, a help request
            ([f"-addr={refused}", "-connect-timeout=300ms"], 2,
             f'timeout: failed to connect service "{refused}" within '
             f'300ms\n'.encode()),
            (["-addr=dns:///x:"], 2, None),
            (["-no-such-option"], 2, None),
            (["-h"], 2, None),
            (["-addr=x", "-authority=a b"], 2, None),
            # 3: no health service; a service the server does not know
            ([f"-addr={bare.addr}"], 3,
             b"error: this server does not implement the grpc health "
             b"protocol (grpc.health.v1.Health)\n"),
            ([a, "-service=x"], 3,
             b"error: health rpc failed: rpc error: code = NotFound desc = "
             b"service name unknown\n"),
            ([a, "-service=x", "-wait=60s"], 3,
             b"error: health rpc failed: rpc error: code = NotFound desc = "
             b"service name unknown\n"),
            # 0: -alive, whatever the server answered
            ([f"-addr={bare.addr}", "-alive"], 0, None),
            ([a, "-service=down", "-alive"], 0,
             b"status: NOT_SERVING (alive)\n"),
            # 4: answered, but not SERVING
            ([a, "-service=down"], 4,
             b'service unhealthy (responded with "NOT_SERVING")\n'),
        ]
        for args, status, stderr in cases:
            run = run_vantrel(args)
            assert run.status == status, (args, run)
            if stderr is not None:
                assert run.stderr == stderr, (args, run)
            produced.add(status)
    assert produced == set(readme_statuses())
