#!/usr/bin/env python3
"""Compares the text records of two builds of torvan-detect.

Usage: compare_records.py SUFFIX_A SUFFIX_B IMAGE...
For each IMAGE, reads IMAGE + SUFFIX_A and IMAGE + SUFFIX_B (the records
each build printed for it), and reports how many records differ, from which
record on (counted from 0), and by how much at most.  Fails when a file is
not a records text with bare \\n line ends, or when the numbers of records
differ; differing values are reported, not failed.
"""
import struct
import sys

FIELDS = ("x1", "y1", "x2", "y2", "width", "p", "log_nfa")


def records(path):
    with open(path, "rb") as f:
        data = f.read()
    if b"\r" in data:
        sys.exit("%s: carriage returns in the records" % path)
    out = []
    for line in data.decode().splitlines():
        fields = line.split(" ")
        if len(fields) != len(FIELDS):
            sys.exit("%s: not a record: %r" % (path, line))
        out.append(tuple(float(v) for v in fields))
    return out


def ordered(v):
    """The double's bits as an integer that grows with the value."""
    (i,) = struct.unpack("<q", struct.pack("<d", v))
    return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    a_suffix, b_suffix, images = sys.argv[1], sys.argv[2], sys.argv[3:]
    ok, total, differ = True, 0, 0
    for img in images:
        a, b = records(img + a_suffix), records(img + b_suffix)
        name = img.replace("\\", "/").rsplit("/", 1)[-1]
        if len(a) != len(b):
            print("%s: %d records (%s), %d records (%s)"
                  % (name, len(a), a_suffix, len(b), b_suffix))
            ok = False
            continue
        bad = [i for i, (ra, rb) in enumerate(zip(a, b)) if ra != rb]
        total += len(a)
        differ += len(bad)
        if not bad:
            print("%s: %d records, all identical" % (name, len(a)))
            continue
        rel, field, ulp = 0.0, "", 0
        for i in bad:
            for j, (va, vb) in enumerate(zip(a[i], b[i])):
                if va == vb:
                    continue
                r = abs(va - vb) / max(abs(va), abs(vb))
                if r > rel:
                    rel, field = r, FIELDS[j]
                ulp = max(ulp, abs(ordered(va) - ordered(vb)))
        print("%s: %d records, %d differ, from record %d; largest difference "
              "%.2g relative (%s), %d ulp" % (name, len(a), len(bad), bad[0],
                                              rel, field, ulp))
    print("%d of %d records differ" % (differ, total))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
