#!/usr/bin/python3
"""Splits the instruction count of callgrind runs of the probe by phase and
prints one table, a column per run:

    bench/phases.py NAME=CALLGRIND.OUT...

Each phase is the inclusive count of the functions that make it (from
callgrind_annotate --inclusive=yes), less the phases nested in it; what no
phase claims is "the rest": the program's own work, HTTP/2, protobuf and
the TLS records. The phases sum to the total. Needs callgrind_annotate
(valgrind)."""
import re
import subprocess
import sys

# label and the functions whose inclusive counts make it, matched by the
# start of their names as callgrind_annotate prints them. The handshake's
# parts ("  ...") are taken out of "handshake", which keeps the rest of it.
STARTUP = ("std::once_flag::_Prepare_execution::_Prepare_execution"
           "<std::call_once<vantrel::tls::initOpenSSL")
PHASES = [
    ("before main", None),
    ("OpenSSL start-up (provider, digest table)", [STARTUP]),
    ("client key pair (cert and key files)", ["vantrel::tls::loadKeyPair("]),
    ("CA file", ["vantrel::tls::CertPool::appendCertsFromPEM("]),
    ("SSL_CTX_new (cipher, group, sigalg fetch)", ["SSL_CTX_new_ex"]),
    ("handshake", ["SSL_do_handshake"]),
    ("  server certificates (parse)", ["tls_process_server_certificate"]),
    ("  chain verification", ["ssl_verify_cert_chain"]),
    ("  ServerKeyExchange (signature)", ["tls_process_key_exchange"]),
    ("  key exchange (ClientKeyExchange, key share)",
     ["tls_construct_client_key_exchange", "tls_process_server_hello"]),
    ("  client certificate and its signature",
     ["tls_construct_client_certificate", "tls_construct_cert_verify"]),
]

LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+(?:[^:\s]*:)?(.*?)(?: \[.*\])?$")


def inclusive(path):
    out = subprocess.run(["callgrind_annotate", "--inclusive=yes",
                          "--threshold=100", path],
                         capture_output=True, text=True, check=True).stdout
    counts = {}
    total = 0
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        n = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if name == "PROGRAM TOTALS":
            total = n
        elif "'" not in name.split("(")[0]:  # not a recursion level
            counts[name] = max(counts.get(name, 0), n)
    return total, counts


def count(counts, prefixes):
    return sum(max((n for name, n in counts.items() if name.startswith(p)),
                   default=0) for p in prefixes)


def phases(path):
    total, counts = inclusive(path)
    values = {}
    for label, prefixes in PHASES:
        if prefixes is None:
            values[label] = total - count(counts, ["main"])
        else:
            values[label] = count(counts, prefixes)
    # OpenSSL starts at the first file the program reads with it: the
    # client key pair (read first) or else the CA file; with neither, in
    # the TLS set-up before SSL_CTX_new.
    startup = PHASES[1][0]
    for holder in (PHASES[2][0], PHASES[3][0]):
        if values[holder] > 0:
            values[holder] -= values[startup]
            break
    for label, _ in PHASES:
        if label.startswith("  "):
            values["handshake"] -= values[label]
    values["the rest (own work, HTTP/2, protobuf, records)"] = (
        total - sum(values.values()))
    values["total"] = total
    return values


def main(args):
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    runs = [a.split("=", 1) for a in args]
    columns = [(name, phases(path)) for name, path in runs]
    labels = list(columns[0][1])
    width = max(len(label) for label in labels)
    print(f"{'phase (instructions)':<{width}}" +
          "".join(f" {name:>12}" for name, _ in columns))
    for label in labels:
        print(f"{label:<{width}}" +
              "".join(f" {values[label]:>12,}" for _, values in columns))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
