"""The README's deployment recipes: every vantrel command in them parses
with the built binary, and each one's two time limits together stay below
the time its caller allows (Kubernetes' timeoutSeconds, default 1 s;
docker-compose's and HEALTHCHECK's timeout, default 30 s), so that a slow
server shows up as vantrel's own verdict rather than as the caller killing
it."""
import os
import re

import pytest

from conftest import SOURCE_DIR, run_vantrel

try:
    import yaml
except ImportError:
    if os.environ.get("VANTREL_REQUIRE_PEERS") == "1":
        raise
    pytest.skip("no python3-yaml", allow_module_level=True)

UNITS = {"ns": 1e-9, "us": 1e-6, "µs": 1e-6, "ms": 1e-3, "s": 1.0,
         "m": 60.0, "h": 3600.0}


def seconds(text):
    total = 0.0
    for number, unit in re.findall(r"([0-9.]+)(ns|us|µs|ms|s|m|h)", text):
        total += float(number) * UNITS[unit]
    return total


def limits(args):
    """-connect-timeout plus -rpc-timeout of a command, in seconds."""
    values = {"connect-timeout": 1.0, "rpc-timeout": 1.0}
    for a in args:
        m = re.fullmatch(r"--?(connect-timeout|rpc-timeout)=(.+)", a)
        if m:
            values[m.group(1)] = seconds(m.group(2))
    return values["connect-timeout"] + values["rpc-timeout"]


def deploying_section():
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Deploying\n(.*?)(?=^## )", text, re.M | re.S)
    assert m, "no Deploying section in the README"
    return m.group(1)


def blocks(kind):
    return re.findall(rf"^```{kind}\n(.*?)^```", deploying_section(),
                      re.M | re.S)


def probes():
    """(where, argument list, time allowed in seconds) of every vantrel
    command in the section's YAML and Dockerfile blocks."""
    found = []

    def walk(node, where):
        if isinstance(node, dict):
            for key in ("livenessProbe", "readinessProbe", "startupProbe"):
                if key in node:
                    probe = node[key]
                    found.append((f"{where}.{key}", probe["exec"]["command"],
                                  float(probe.get("timeoutSeconds", 1))))
            if "healthcheck" in node:
                check = node["healthcheck"]
                test = check["test"]
                assert test[0] == "CMD", test
                found.append((f"{where}.healthcheck", test[1:],
                              seconds(check.get("timeout", "30s"))))
            for k, v in node.items():
                walk(v, f"{where}.{k}")
        elif isinstance(node, list):
            for i, v in enumerate(node):
                walk(v, f"{where}[{i}]")

    for i, text in enumerate(blocks("yaml")):
        walk(yaml.safe_load(text), f"yaml block {i}")
    for i, text in enumerate(blocks("dockerfile")):
        text = text.replace("\\\n", " ")
        for line in text.splitlines():
            m = re.match(r"HEALTHCHECK\s+(.*?)\s*CMD\s+(\[.*\])\s*$", line)
            if m:
                timeout = re.search(r"--timeout=(\S+)", m.group(1))
                found.append((f"dockerfile block {i}",
                              yaml.safe_load(m.group(2)),
                              seconds(timeout.group(1)) if timeout else 30.0))
    return found


def test_the_recipes_hold_probes():
    kinds = {where.rsplit(".", 1)[-1] for where, _, _ in probes()}
    assert {"livenessProbe", "readinessProbe", "startupProbe",
            "healthcheck"} <= kinds
    assert any(w.startswith("dockerfile") for w, _, _ in probes())


@pytest.mark.parametrize("where,command,allowed", probes(),
                         ids=[p[0] for p in probes()])
def test_probe_fits_its_time_and_parses(where, command, allowed):
    assert command[0] == "/vantrel", command
    args = command[1:]
    assert limits(args) < allowed, (
        f"{where}: -connect-timeout + -rpc-timeout must stay below "
        f"{allowed}s: {args}")
    # The options parse and pass their checks: with an address that is
    # refused at once, the run gets as far as connecting and ends with the
    # connection's own line, never a usage listing or an option error.
    rest = [a for a in args
            if not a.startswith(("-addr=", "-connect-timeout="))]
    run = run_vantrel(["-addr=dns:///x:", "-connect-timeout=100ms"] + rest)
    assert run.status == 2, run
    assert run.stderr.startswith(
        b'error: failed to connect service at "dns:///x:": '), run
