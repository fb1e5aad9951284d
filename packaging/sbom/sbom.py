#!/usr/bin/env python3
"""Writes the CycloneDX 1.5 JSON SBOM of one release binary.

  sbom.py --map vantrel.map --binary vantrel --arch amd64 --version 0.2.0 \
          --epoch 1767225600 --notices THIRD_PARTY_NOTICES --out FILE

The components are what the link really used: the linker's map file
(-Wl,-Map) names every archive member and object it took; dpkg says which
package owns each of those files, in which version and from which source
package. Nothing about a component's version is written here by hand: a
security update of a library changes the SBOM at the next build.

The licence of each component comes from the table at the top of
THIRD_PARTY_NOTICES (keyed by the Debian package of the static archive), so
the notices and the SBOM cannot disagree; a linked package the table does
not list stops the generation, as it would be shipped without its notice.

Debian's cross toolchain packages (libc6-dev-arm64-cross and so on) are
built from another source package than the library they carry; their
Built-Using field names the library's own source and version, and that is
what the SBOM lists.

The output depends only on its inputs: the time stamp is SOURCE_DATE_EPOCH
(--epoch) and the serial number is derived from the binary's hash, so two
builds of the same commit write the same bytes.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone
from urllib.parse import quote

PROJECT = "vantrel"
PROJECT_LICENSE = "Apache-2.0"
DISTRO = "debian-12"


def fail(message):
    print(f"sbom.py: {message}", file=sys.stderr)
    sys.exit(1)


def linked_files(map_path):
    """The files outside the build tree that the linker took: archives
    (only those a member was taken from) and objects (crt1.o and the
    like)."""
    with open(map_path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    files = set()
    # The first part of the map lists each archive member taken, a line
    # "ARCHIVE(MEMBER)" with the reason below it; it ends where the next
    # part's title begins.
    members = re.search(
        r"^Archive member included to satisfy reference by file \(symbol\)\n"
        r"(.*?)^(?:Merging program properties|Allocating common symbols|"
        r"Discarded input sections|Memory Configuration)$", text, re.M | re.S)
    if members:
        for m in re.finditer(r"^(/[^\s(]+\.a)\(", members.group(1), re.M):
            files.add(m.group(1))
    for m in re.finditer(r"^LOAD (/\S+\.o)$", text, re.M):
        files.add(m.group(1))
    if not files:
        fail(f"{map_path}: no archive member and no object in the map")
    return sorted({os.path.realpath(f) for f in files})


def dpkg_owner(path):
    """The package that owns path, as dpkg -S names it (with the
    architecture for a multiarch package), or None. dpkg may know a file
    of a /usr-merged system under /lib instead of /usr/lib."""
    for name in (path, re.sub(r"^/usr/lib/", "/lib/", path)):
        r = subprocess.run(["dpkg-query", "-S", name], capture_output=True,
                           text=True)
        for line in r.stdout.splitlines():
            m = re.fullmatch(r"(.+): (/.*)", line)
            if m and m.group(2) == name:
                owners = m.group(1).split(", ")
                if len(owners) != 1:
                    fail(f"{path}: owned by {', '.join(owners)}")
                return owners[0]
    return None


def dpkg_fields(package):
    fmt = ("${binary:Package}\t${Version}\t${source:Package}\t"
           "${source:Version}\t${Built-Using}\t${Architecture}")
    r = subprocess.run(["dpkg-query", "-W", "-f", fmt, package],
                       capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"dpkg-query -W {package}: {r.stderr.strip()}")
    name, version, source, source_version, built_using, arch = \
        r.stdout.split("\t")
    return {"package": name, "version": version, "source": source,
            "source_version": source_version, "built_using": built_using,
            "arch": arch}


def library_source(fields):
    """(source package, source version) of the library in a package: its
    own source, or for a cross toolchain package the Built-Using entry whose
    version the package's version extends (2.36-8cross1 -> glibc 2.36-8)."""
    if not re.search(r"cross\d+$", fields["version"]):
        return fields["source"], fields["source_version"]
    for entry in fields["built_using"].split(","):
        m = re.fullmatch(r"\s*(\S+) \(= (\S+)\)\s*", entry)
        if m and fields["version"].startswith(m.group(2) + "cross"):
            return m.group(1), m.group(2)
    fail(f"{fields['package']} {fields['version']}: no Built-Using entry "
         f"for the library it carries ({fields['built_using']!r})")


def notices_table(path):
    """{Debian package name: (component, SPDX licence)} from the table at
    the top of THIRD_PARTY_NOTICES; a row's licence may go on over the next
    line, and one row may name several packages."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    try:
        start = next(i for i, line in enumerate(lines)
                     if re.match(r"\s+Component\s+Debian package\s+Licence",
                                 line))
    except StopIteration:
        fail(f"{path}: no table of components")
    rule = lines[start + 1]
    cols = [m.start() for m in re.finditer(r"-+", rule)]
    if len(cols) != 3:
        fail(f"{path}: the table's rule has not three columns")
    rows = []
    for line in lines[start + 2:]:
        if not line.strip():
            break
        cells = [line[cols[0]:cols[1]].strip(), line[cols[1]:cols[2]].strip(),
                 line[cols[2]:].strip()]
        if cells[0] or cells[1]:
            rows.append(cells)
        elif rows:
            rows[-1][2] += " " + cells[2]
    table = {}
    for component, packages, licence in rows:
        for p in packages.split(","):
            table[p.strip()] = (component, licence)
    return table


def purl(name, version, arch):
    epoch = None
    m = re.fullmatch(r"(\d+):(.+)", version)
    if m:
        epoch, version = m.groups()
    qualifiers = f"arch={arch}&distro={DISTRO}"
    if epoch:
        qualifiers += f"&epoch={epoch}"
    return f"pkg:deb/debian/{name}@{quote(version, safe='.-_~')}?{qualifiers}"


def file_hashes(path):
    with open(path, "rb") as f:
        data = f.read()
    return [{"alg": "SHA-256", "content": hashlib.sha256(data).hexdigest()},
            {"alg": "SHA-512", "content": hashlib.sha512(data).hexdigest()}]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--map", required=True)
    p.add_argument("--binary", required=True)
    p.add_argument("--arch", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--epoch", required=True, type=int)
    p.add_argument("--notices", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args()

    table = notices_table(a.notices)
    components = {}
    for path in linked_files(a.map):
        owner = dpkg_owner(path)
        if owner is None:
            fail(f"{path} is linked in but no package owns it")
        fields = dpkg_fields(owner)
        source, source_version = library_source(fields)
        binary = fields["package"].split(":")[0]
        key = re.sub(r"-[a-z0-9]+-cross$", "", binary)
        if key not in table:
            fail(f"{path} (package {binary}) is linked in, but "
                 f"{a.notices} does not list {key}")
        component, licence = table[key]
        ref = purl(source, source_version, a.arch)
        c = components.setdefault(ref, {
            "type": "library",
            "bom-ref": ref,
            "name": source,
            "version": source_version,
            "description": component,
            "licenses": [{"expression": licence}],
            "purl": ref,
            "_packages": set(),
            "_files": set(),
        })
        c["_packages"].add(f"{fields['package']} {fields['version']}")
        c["_files"].add(os.path.basename(path))

    listed = []
    for ref in sorted(components):
        c = components[ref]
        c["properties"] = [
            {"name": "vantrel:debian-package", "value": pkg}
            for pkg in sorted(c.pop("_packages"))
        ] + [{"name": "vantrel:linked-file", "value": f}
             for f in sorted(c.pop("_files"))]
        listed.append(c)

    hashes = file_hashes(a.binary)
    created = datetime.fromtimestamp(a.epoch, timezone.utc)
    serial = uuid.uuid5(uuid.NAMESPACE_URL,
                        f"urn:vantrel:sbom:{a.arch}:{hashes[0]['content']}")
    bom = {
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": serial.urn,
        "version": 1,
        "metadata": {
            "timestamp": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": {"components": [{
                "type": "application",
                "name": "vantrel packaging/sbom/sbom.py",
                "version": a.version,
            }]},
            "component": {
                "type": "application",
                "bom-ref": PROJECT,
                "name": PROJECT,
                "version": a.version,
                "description": "one-shot health check for gRPC servers "
                               f"(fully static, linux/{a.arch})",
                "licenses": [{"expression": PROJECT_LICENSE}],
                "hashes": hashes,
                "purl": f"pkg:generic/{PROJECT}@{quote(a.version, safe='.-_~')}"
                        f"?arch={a.arch}",
                "properties": [{"name": "vantrel:file",
                                "value": os.path.basename(a.binary)}],
            },
        },
        "components": listed,
        "dependencies": [
            {"ref": PROJECT, "dependsOn": [c["bom-ref"] for c in listed]},
        ] + [{"ref": c["bom-ref"], "dependsOn": []} for c in listed],
    }
    tmp = a.out + ".partial"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(bom, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
