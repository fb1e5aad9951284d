"""The scripted HTTP/2 server (tests/peers/scripted_h2.py) as a context
manager, with its TLS and recording options."""
import contextlib
import json
import os
import subprocess
import sys

from peers import read_port, stop_peer

SCRIPTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                        "peers", "scripted_h2.py")


@contextlib.contextmanager
def scripted_server(scenario, record=None, tls=None, tls_versions=None,
                    client_ca=None):
    """Runs scripted_h2.py with scenario and yields its -addr value.
    tls: (cert_file, key_file); tls_versions: "MIN:MAX" such as "1.3:1.3";
    client_ca: require a client certificate issued by a CA of that file."""
    python = (sys.executable if sys.executable.startswith("/usr/bin/")
              else "/usr/bin/python3")
    args = [python, SCRIPTED, scenario]
    if record:
        args += ["--record", str(record)]
    if tls:
        args += ["--tls", str(tls[0]), str(tls[1])]
    if tls_versions:
        args += ["--tls-versions", tls_versions]
    if client_ca:
        args += ["--client-ca", str(client_ca)]
    proc = subprocess.Popen(args, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    try:
        yield f"127.0.0.1:{read_port(proc, 'scripted_h2')}"
    finally:
        stop_peer(proc)


def records(path):
    """The requests a scripted server recorded, one dict each."""
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]
