"""The manual page: it renders without a warning, not even of style, and
its header names no BSD volume; its OPTIONS section
lists exactly the options of the binary's usage listing, in the same order
and each with or without a value as the listing shows, so the two cannot
drift apart."""
import os
import re
import shutil
import subprocess

import pytest

from conftest import run_vantrel

MAN_PAGE = os.path.normpath(os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "doc",
    "vantrel.1"))

# The help request is documented with the options; the usage listing does
# not list it.
HELP = {"h", "help"}


def need(tool):
    path = shutil.which(tool)
    if not path:
        if os.environ.get("VANTREL_REQUIRE_PEERS") == "1":
            raise RuntimeError(f"{tool} is missing")
        pytest.skip(f"no {tool}")
    return path


def usage_options():
    """(name, takes_value) for each entry of the usage listing."""
    run = run_vantrel(["-h"])
    assert run.status == 2
    entries = re.findall(rb"^  -([^\s]+)( string| duration)?(?:\t|\n)",
                         run.stderr, re.M)
    assert entries, run.stderr
    return [(name.decode(), bool(kind)) for name, kind in entries]


def man_options():
    """(name, takes_value) for each item of the OPTIONS section."""
    with open(MAN_PAGE, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^\.Sh OPTIONS\n(.*?)^\.Sh ", text, re.M | re.S)
    assert m, "no OPTIONS section"
    items = []
    for line in m.group(1).splitlines():
        if not line.startswith(".It "):
            continue
        words = line.split()[1:]
        flags = [words[i + 1] for i, w in enumerate(words[:-1]) if w == "Fl"]
        if set(flags) <= HELP:
            continue
        assert len(flags) == 1, f"one option an item: {line}"
        items.append((flags[0], "Ar" in words))
    return items


def test_renders_without_warnings():
    mandoc = need("mandoc")
    r = subprocess.run([mandoc, "-T", "lint", "-W", "style", MAN_PAGE],
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    r = subprocess.run([mandoc, "-T", "utf8", MAN_PAGE], capture_output=True,
                       timeout=60)
    assert r.returncode == 0 and r.stdout.startswith(b"VANTREL(1)")
    # groff (man(1) on Debian) heads an mdoc page "BSD General Commands
    # Manual", and ends it "BSD", unless the page says otherwise.
    groff = shutil.which("groff")
    if groff:
        r = subprocess.run([groff, "-mandoc", "-Tutf8", MAN_PAGE],
                           capture_output=True, timeout=60)
        assert r.returncode == 0
        lines = r.stdout.strip().split(b"\n")
        assert b"BSD" not in lines[0] + lines[-1], (lines[0], lines[-1])


def test_lists_the_options_of_the_usage_listing():
    usage = usage_options()
    man = man_options()
    assert [n for n, _ in man] == [n for n, _ in usage], (
        "doc/vantrel.1 OPTIONS must list the options of `vantrel -h`, "
        "in its order")
    assert man == usage, "an option's value in the man page differs"


def test_synopsis_names_every_option():
    with open(MAN_PAGE, encoding="utf-8") as f:
        text = f.read()
    synopsis = re.search(r"^\.Sh SYNOPSIS\n(.*?)^\.Sh ", text,
                         re.M | re.S).group(1)
    named = set(re.findall(r"\bFl (\S+)", synopsis))
    missing = [n for n, _ in usage_options() if n not in named]
    assert missing == [], f"not in the SYNOPSIS: {missing}"
