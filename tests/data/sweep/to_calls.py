#!/usr/bin/env python3
"""Writes sweepNN.calls beside every sweepNN.json of this folder.

The .calls files carry the same call sequences with every double as its
IEEE-754 bit pattern, so that readers without a correctly rounding decimal
parser (Octave's jsondecode is one: it is off by an ulp on some 17-digit
values) still get the exact inputs.  Format, one item a line:

    release
    call START_LEVEL NUM_LEVELS MAX_SLOPE FIRST_OFFSET NUM_OFFSETS FIRST_COLUMN RESET NUM_STRIPS
    positions ROWS COLS V...
    samples ROWS COLS V...

A call line is followed by its positions and samples lines; V are 16 hex
digits each, column-major.  Run again whenever a .json changes.
"""
import json
import pathlib
import struct

SCALARS = ["start_level", "num_levels", "max_slope", "first_offset", "num_offsets",
           "first_column", "reset", "num_strips"]


def bits(value):
    return struct.pack(">d", float(value)).hex()


def matrix_line(name, rows):
    n_rows = len(rows)
    n_cols = len(rows[0]) if rows else 0
    column_major = [rows[r][c] for c in range(n_cols) for r in range(n_rows)]
    return " ".join([name, str(n_rows), str(n_cols)] + [bits(v) for v in column_major])


def convert(path):
    lines = [f"# {path.name}, converted by to_calls.py"]
    for step in json.loads(path.read_text()):
        if step.get("release"):
            lines.append("release")
            continue
        lines.append(" ".join(["call"] + [bits(step[name]) for name in SCALARS]))
        lines.append(matrix_line("positions", step["positions"]))
        lines.append(matrix_line("samples", step["samples"]))
    path.with_suffix(".calls").write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    for json_path in sorted(pathlib.Path(__file__).resolve().parent.glob("sweep*.json")):
        convert(json_path)
