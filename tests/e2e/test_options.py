"""Black-box tests of the command line: the usage listing, parse errors,
help requests, consistency checks and the verbose echo."""
import pytest

from conftest import run_vantrel

ARGV0 = "/opt/probe/vantrel"

USAGE = (
    b"Usage of /opt/probe/vantrel:\n"
    b"  -addr string\n"
    b"    \t(required) tcp host:port to connect\n"
    b"  -alive\n"
    b"    \tliveness: exit 0 whenever the server answers, whatever the status"
    b" or gRPC error it answers with (default: false)\n"
    b"  -authority string\n"
    b"    \thost[:port] to send as the rpc's :authority in place of the -addr"
    b" host (with -tls the certificate is still verified against the -addr"
    b" host or -tls-server-name)\n"
    b"  -connect-timeout duration\n"
    b"    \ttimeout for establishing connection (default 1s)\n"
    b"  -gzip\n"
    b"    \tcompress the request with gzip and accept a gzip-compressed"
    b" answer (default: false)\n"
    b"  -list\n"
    b"    \tlist every service the server registered (Health/List) and check"
    b" that all are serving, instead of one -service (default: false)\n"
    b"  -rpc-header string\n"
    b"    \theader 'name: value' to send with the health check rpc; may be"
    b" repeated (a -bin name takes a base64 value)\n"
    b"  -rpc-timeout duration\n"
    b"    \ttimeout for health check rpc (default 1s)\n"
    b"  -service string\n"
    b"    \tservice name to check (default: \"\")\n"
    b"  -spiffe\n"
    b"    \t(with -tls) mutual TLS with the X.509 SVID and trust bundle"
    b" fetched from the SPIFFE Workload API at $SPIFFE_ENDPOINT_SOCKET; the"
    b" server is verified by its SPIFFE ID instead of its host name"
    b" (default: false)\n"
    b"  -spiffe-server-id string\n"
    b"    \t(with -spiffe, optional) the SPIFFE ID the server must present"
    b" (default: any ID in our own trust domain)\n"
    b"  -tls\n"
    b"    \tuse TLS (default: false, INSECURE plaintext transport)\n"
    b"  -tls-ca-cert string\n"
    b"    \t(with -tls, optional) file containing trusted certificates for"
    b" verifying server\n"
    b"  -tls-client-cert string\n"
    b"    \t(with -tls, optional) client certificate for authenticating to"
    b" the server (requires -tls-client-key)\n"
    b"  -tls-client-key string\n"
    b"    \t(with -tls) client private key for authenticating to the server"
    b" (requires -tls-client-cert)\n"
    b"  -tls-max-version string\n"
    b"    \t(with -tls) highest TLS version to offer: 1.0, 1.1, 1.2 or 1.3"
    b" (default: 1.2)\n"
    b"  -tls-min-version string\n"
    b"    \t(with -tls) lowest TLS version to offer: 1.0, 1.1, 1.2 or 1.3"
    b" (default: 1.0)\n"
    b"  -tls-no-verify\n"
    b"    \t(with -tls) don't verify the certificate (INSECURE) presented by"
    b" the server (default: false)\n"
    b"  -tls-server-name string\n"
    b"    \t(with -tls) override the hostname used to verify the server"
    b" certificate\n"
    b"  -trace\n"
    b"    \twrite each step of the connection and the call to stderr, one"
    b" line per event starting \"trace: \" (default: false)\n"
    b"  -user-agent string\n"
    b"    \tuser agent to send in place of \"vantrel\" (the rpc library's"
    b" token still follows it)\n"
    b"  -v\tverbose logs\n"
    b"  -version\n"
    b"    \tprint the version and the versions of the libraries it was built"
    b" with, then exit\n"
    b"  -wait duration\n"
    b"    \trepeat the check until the server is serving, for up to this"
    b" long; each try keeps -connect-timeout and -rpc-timeout (default: 0s,"
    b" one check)\n"
)

# An address that passes the checks and is refused at once, without any
# name lookup, once the connection phase exists (empty port).
FAST_FAIL = "dns:///x:"


@pytest.mark.parametrize("args", [
    ["-h"], ["-help"], ["--help"], ["-help=1"], ["--h"],
    # nothing after the request is looked at
    ["-help", "-x"], ["-addr=a", "-h", "---v"],
])
def test_help_request(args):
    run = run_vantrel(args, argv0=ARGV0)
    assert (run.status, run.stderr, run.stdout) == (2, USAGE, b"")


@pytest.mark.parametrize("args,line", [
    (["-addr"], b"flag needs an argument: -addr"),
    (["--rpc-timeout"], b"flag needs an argument: -rpc-timeout"),
    (["-x"], b"flag provided but not defined: -x"),
    (["-V"], b"flag provided but not defined: -V"),
    (["--verbose=1"], b"flag provided but not defined: -verbose"),
    (["-addr=a", "-tls-client", "c"],
     b"flag provided but not defined: -tls-client"),
    (["---v"], b"bad flag syntax: ---v"),
    (["-=x"], b"bad flag syntax: -=x"),
    (["-connect-timeout=5"],
     b"invalid value \"5\" for flag -connect-timeout: "
     b"time: missing unit in duration 5"),
    (["-rpc-timeout", "1d"],
     b"invalid value \"1d\" for flag -rpc-timeout: "
     b"time: unknown unit d in duration 1d"),
    (["-rpc-timeout=2562047h47m16.854775808s"],
     b"invalid value \"2562047h47m16.854775808s\" for flag -rpc-timeout: "
     b"time: invalid duration 2562047h47m16.854775808s"),
    (["-connect-timeout=\x1b[1s"],
     b"invalid value \"\\x1b[1s\" for flag -connect-timeout: "
     b"time: invalid duration \x1b[1s"),
    (["-tls=yes"],
     b"invalid boolean value \"yes\" for -tls: "
     b"parseBool: parsing \"yes\": invalid syntax"),
    (["--v=\"on\""],
     b"invalid boolean value \"\\\"on\\\"\" for -v: "
     b"parseBool: parsing \"\\\"on\\\"\": invalid syntax"),
    # a parse error wins over an inconsistent combination
    (["-tls-no-verify", "-x"], b"flag provided but not defined: -x"),
])
def test_parse_error(args, line):
    run = run_vantrel(args, argv0=ARGV0)
    assert (run.status, run.stderr, run.stdout) == (2, line + b"\n" + USAGE,
                                                    b"")


def test_usage_header_shows_argv0_unchanged():
    run = run_vantrel(["-x"], argv0="./rel/../vantrel")
    assert run.status == 2
    assert run.stderr.split(b"\n")[1] == b"Usage of ./rel/../vantrel:"


@pytest.mark.parametrize("args,message", [
    ([], "-addr not specified"),
    (["-addr="], "-addr not specified"),
    (["-connect-timeout=0"], "-addr not specified"),
    (["-addr=a", "-connect-timeout=0"],
     "-connect-timeout must be greater than zero (specified: 0s)"),
    (["-addr=a", "-connect-timeout=-1.5ms"],
     "-connect-timeout must be greater than zero (specified: -1.5ms)"),
    (["-addr=a", "-rpc-timeout=-1s", "-connect-timeout=0"],
     "-connect-timeout must be greater than zero (specified: 0s)"),
    (["-addr=a", "-rpc-timeout=-1s"],
     "-rpc-timeout must be greater than zero (specified: -1s)"),
    (["-addr=a", "-rpc-timeout=-0"],
     "-rpc-timeout must be greater than zero (specified: 0s)"),
    (["-addr=a", "-tls-no-verify"],
     "specified -tls-no-verify without specifying -tls"),
    (["-addr=a", "-tls-ca-cert=ca.pem"],
     "specified -tls-ca-cert without specifying -tls"),
    (["-addr=a", "-tls-client-cert=c", "-tls-client-key=k"],
     "specified -tls-client-cert without specifying -tls"),
    (["-addr=a", "-tls-server-name=s"],
     "specified -tls-server-name without specifying -tls"),
    (["-addr=a", "-tls", "-tls-client-cert=c"],
     "specified -tls-client-cert without specifying -tls-client-key"),
    (["-addr=a", "-tls-client-key=k"],
     "specified -tls-client-key without specifying -tls-client-cert"),
    (["-addr=a", "-tls", "-tls-no-verify", "-tls-ca-cert=ca.pem"],
     "cannot specify -tls-ca-cert with -tls-no-verify "
     "(CA cert would not be used)"),
    (["-addr=a", "-tls", "-tls-no-verify", "-tls-server-name=s"],
     "cannot specify -tls-server-name with -tls-no-verify "
     "(server name would not be used)"),
    # values count, not whether an option was written
    (["-addr=a", "-tls=false", "-tls-no-verify=false", "-tls-ca-cert=",
      "-tls-server-name=x"],
     "specified -tls-server-name without specifying -tls"),
    # where the options end; what follows is not applied
    (["-tls", "false", "-addr=x"], "-addr not specified"),
    (["--", "-addr=x"], "-addr not specified"),
    (["extra", "-addr=x"], "-addr not specified"),
    (["-", "-addr=x"], "-addr not specified"),
    # the next argument is a value, whatever it looks like
    (["-addr", "-v", "-connect-timeout=0"],
     "-connect-timeout must be greater than zero (specified: 0s)"),
    # the last occurrence wins
    (["-addr=a", "-addr=", "-connect-timeout=0"], "-addr not specified"),
    (["--addr=a", "--tls", "--tls-no-verify", "--tls=0"],
     "specified -tls-no-verify without specifying -tls"),
])
def test_consistency_check(args, message):
    run = run_vantrel(args, argv0=ARGV0)
    want = b"error: " + message.encode() + b"\n"
    assert (run.status, run.stderr, run.stdout) == (1, want, b"")


ECHO_PLAIN = (
    b"parsed options:\n"
    b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
    b"> tls=false\n"
)

# Until the connection phase exists a run ends with status 0 right after the
# echo; with it, the address above is refused (status 2), or, when the named
# client files do not exist, the credentials fail first (status 1).
RUNS_ON = (0, 2)
NO_FILES = (0, 1)


@pytest.mark.parametrize("args,echo,statuses", [
    (["-addr=" + FAST_FAIL, "-v"], ECHO_PLAIN, RUNS_ON),
    # leftovers draw no complaint and are not applied
    (["--addr", FAST_FAIL, "--v", "extra", "-tls", "-x"], ECHO_PLAIN,
     RUNS_ON),
    (["-v", "-addr=" + FAST_FAIL, "-service=svc", "-v=t"], ECHO_PLAIN,
     RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-connect-timeout=90s",
      "-rpc-timeout=1500ms"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1m30s rpc_timeout=1.5s\n"
     b"> tls=false\n", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-rpc-timeout=.25s",
      "-connect-timeout=1h0m0.000000001s"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1h0m0.000000001s rpc_timeout=250ms\n"
     b"> tls=false\n", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-tls"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
     b"> tls=true\n"
     b"  > no-verify=false \n"
     b"  > ca-cert=\n"
     b"  > client-cert=\n"
     b"  > client-key=\n"
     b"  > server-name=\n", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-tls", "-tls-server-name=s %s%n"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
     b"> tls=true\n"
     b"  > no-verify=false \n"
     b"  > ca-cert=\n"
     b"  > client-cert=\n"
     b"  > client-key=\n"
     b"  > server-name=s %s%n\n", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-tls", "-tls-no-verify",
      "-tls-client-cert=/nonexistent/c d.pem", "-tls-client-key=/k%n"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
     b"> tls=true\n"
     b"  > no-verify=true \n"
     b"  > ca-cert=\n"
     b"  > client-cert=/nonexistent/c d.pem\n"
     b"  > client-key=/k%n\n"
     b"  > server-name=\n", NO_FILES),
    # options beyond the base set: echoed after the others, only when given
    (["-addr=" + FAST_FAIL, "-v", "-trace"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
     b"> tls=false\n"
     b"> trace=true\n", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-tls", "-trace"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
     b"> tls=true\n"
     b"  > no-verify=false \n"
     b"  > ca-cert=\n"
     b"  > client-cert=\n"
     b"  > client-key=\n"
     b"  > server-name=\n"
     b"> trace=true\n", RUNS_ON),
    # the call and probe options, each on its own line in the usage order
    (["-addr=" + FAST_FAIL, "-v", "-gzip"],
     ECHO_PLAIN + b"> gzip=true\nestablishing connection\n", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-authority=vhost:80"],
     ECHO_PLAIN + b"> authority=vhost:80\nestablishing connection\n",
     RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-list", "-alive"],
     ECHO_PLAIN + b"> alive=true\n> list=true\nestablishing connection\n",
     RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v", "-trace=false"],
     b"parsed options:\n"
     b"> addr=dns:///x: conn_timeout=1s rpc_timeout=1s\n"
     b"> tls=false\n"
     b"establishing connection\n"
     b"error: ", RUNS_ON),
    # verbosity off: no echo at all
    (["-addr=" + FAST_FAIL, "-v=false"], b"", RUNS_ON),
    (["-addr=" + FAST_FAIL, "-v=0"], b"", RUNS_ON),
    (["-addr=" + FAST_FAIL, "--", "-v"], b"", RUNS_ON),
])
def test_echo(args, echo, statuses):
    run = run_vantrel(args, argv0=ARGV0)
    assert run.status in statuses, run
    assert run.stderr.startswith(echo), run
    if not echo:
        assert b"parsed options:" not in run.stderr
    assert run.stdout == b""
