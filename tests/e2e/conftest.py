"""Shared helpers for the black-box tests: run the built binary with a
controlled argument list and environment, and capture what it writes."""
import contextlib
import os
import signal
import socket
import subprocess
import tempfile

import pytest

VANTREL = os.environ.get("VANTREL_BIN", "")
BUILD_DIR = os.environ.get("VANTREL_BUILD_DIR", "")
SOURCE_DIR = os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def project_version():
    """The version number of project() in CMakeLists.txt."""
    import re
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        m = re.search(r"project\(vantrel VERSION ([0-9.]+)", f.read())
    assert m, "no version in project()"
    return m.group(1)


# The RPC layer's name/version token on the wire.
LIBRARY_TOKEN = "vantrel-rpc/" + project_version()

# Variables that steer the program; each test starts without them.
_STEERING = ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
             "NO_PROXY", "no_proxy", "REQUEST_METHOD", "SSL_CERT_FILE",
             "SSL_CERT_DIR", "OPENSSL_CONF")


def clean_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in _STEERING}
    if extra:
        env.update(extra)
    return env


class Run:
    def __init__(self, status, stderr, stdout, elapsed):
        self.status = status
        self.stderr = stderr
        self.stdout = stdout
        self.elapsed = elapsed

    def __repr__(self):
        return f"Run(status={self.status}, stderr={self.stderr!r})"


def run_vantrel(args, env=None, timeout=30, argv0=None, cwd=None,
                user=None, binary=None):
    """Runs the binary to its end (bounded by timeout seconds) and returns
    its exit status, standard error and standard output as bytes. cwd and
    user (a uid) are the working directory and user to run it with; binary
    is a copy of the binary to run instead."""
    import time
    assert VANTREL, "VANTREL_BIN is not set"
    start = time.monotonic()
    proc = subprocess.run([argv0 or binary or VANTREL] + list(args),
                          executable=binary or VANTREL, env=clean_env(env),
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout, cwd=cwd, user=user)
    return Run(proc.returncode, proc.stderr, proc.stdout,
               time.monotonic() - start)


@pytest.fixture
def vantrel():
    return run_vantrel


@pytest.fixture
def short_dir():
    # sun_path holds 107 bytes: keep socket paths short.
    with tempfile.TemporaryDirectory(prefix="vt", dir="/tmp",
                                     ignore_cleanup_errors=True) as d:
        yield d


def ipv6_loopback():
    """Whether this machine can bind ::1."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@contextlib.contextmanager
def ended(proc):
    """Yields proc and kills it, if it is still running, when the block is
    left: a failed wait does not leave a probe behind."""
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=10)


def interrupt(proc, times=1, timeout=30):
    """Sends proc SIGINT times times and waits (at most timeout seconds)
    for it to end; returns its standard output and error."""
    for _ in range(times):
        proc.send_signal(signal.SIGINT)
    return proc.communicate(timeout=timeout)
