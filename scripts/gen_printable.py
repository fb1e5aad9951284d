#!/usr/bin/python3
"""Prints the body of kPrintable in src/base/quote.cpp: the code points of
Unicode general categories L, M, N, P and S, plus U+0020, as sorted
inclusive ranges, one C++ initialiser each, wrapped at 80 columns.

Reads Python's own Unicode character database, which must be the version
the table is written for (Debian 12's python3 3.11 carries Unicode 14.0.0):

    scripts/gen_printable.py > /tmp/printable.txt
"""
import sys
import unicodedata

UNICODE_VERSION = "14.0.0"


def printable(cp):
    return cp == 0x20 or unicodedata.category(chr(cp))[0] in "LMNPS"


def ranges():
    start = None
    for cp in range(0x110000 + 1):
        inside = cp <= 0x10FFFF and printable(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            yield start, cp - 1
            start = None


def main():
    if unicodedata.unidata_version != UNICODE_VERSION:
        sys.exit(f"gen_printable.py: this Python has Unicode "
                 f"{unicodedata.unidata_version}, the table is "
                 f"{UNICODE_VERSION}")
    line = "   "
    for lo, hi in ranges():
        item = f" {{{lo:#x}, {hi:#x}}},"
        if len(line) + len(item) > 80:
            print(line)
            line = "   "
        line += item
    print(line)


if __name__ == "__main__":
    main()
