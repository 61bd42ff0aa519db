#!/usr/bin/env python3
"""Prints the table of simple lower-case mappings of core/base/utf8.cc.

Each row (first, last, stride, delta) maps every stride-th character from first to last to
itself plus delta. The mappings are the one-character lower-case forms of Python's Unicode
database; U+0130 (capital I with dot above), whose full form has two characters, maps to
U+0069 as its simple mapping does.
"""
import sys
import unicodedata


def mappings():
    out = {}
    for cp in range(0x110000):
        lower = chr(cp).lower()
        if len(lower) == 1 and lower != chr(cp):
            out[cp] = ord(lower)
    out[0x130] = 0x69
    return out


def rows(m):
    cps = sorted(m)
    result = []
    done = set()
    i = 0
    while i < len(cps):
        first = cps[i]
        delta = m[first] - first
        best = (first, first, 1)
        for stride in (1, 2):
            last = first
            while last + stride in m and m[last + stride] - (last + stride) == delta:
                last += stride
            if (last - first) // stride > (best[1] - best[0]) // best[2]:
                best = (first, last, stride)
        result.append((best[0], best[1], best[2], delta))
        done.update(range(best[0], best[1] + 1, best[2]))
        while i < len(cps) and cps[i] in done:
            i += 1
    return result


def main():
    m = mappings()
    r = rows(m)
    # Check the rows give back exactly the mappings.
    got = {}
    for first, last, stride, delta in r:
        for cp in range(first, last + 1, stride):
            got[cp] = cp + delta
    assert got == m, "rows do not reproduce the mappings"
    print(f"// Unicode {unicodedata.unidata_version}: {len(m)} mappings in {len(r)} rows.")
    for first, last, stride, delta in r:
        print(f"    {{0x{first:04X}, 0x{last:04X}, {stride}, {delta}}},")


if __name__ == "__main__":
    sys.exit(main())
