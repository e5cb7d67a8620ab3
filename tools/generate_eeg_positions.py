#!/usr/bin/env python3
"""Writes the C++ source of the standard_1005 electrode montage from an ASA electrode file.

Usage: generate_eeg_positions.py <standard_1005.elc> <output .cpp>

The .elc file holds a header (NumberPositions, UnitPosition), then a "Positions" section with one
"x y z" line per electrode in millimetres and a "Labels" section with one label per line, in the
same order. The output defines moxell::EegPositions::detail::kStandard1005Positions, one row per
electrode in file order, with each coordinate written as a float literal spelled exactly as the
file publishes it (four decimals). The build uses the committed output only; run this script
again only to regenerate it from a new copy of the montage.
"""

import hashlib
import os
import re
import sys

NUMBER = re.compile(r"^-?[0-9]+\.[0-9]+$")
LABEL = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")
EXPECTED_COUNT = 346


def fail(message):
    sys.exit(f"generate_eeg_positions: {message}")


def parse_elc(text):
    lines = [line.strip() for line in text.splitlines()]
    count = None
    unit = None
    positions = []
    labels = []
    section = None
    for line in lines:
        if not line or line.startswith("#"):
            continue
        if line.startswith("NumberPositions="):
            count = int(line.split("=", 1)[1].strip())
            continue
        if line.startswith("UnitPosition"):
            unit = line.split()[1]
            continue
        if line.startswith("ReferenceLabel"):
            continue
        if line == "Positions":
            section = "positions"
            continue
        if line == "Labels":
            section = "labels"
            continue
        if section == "positions":
            fields = line.split()
            if len(fields) != 3 or not all(NUMBER.match(f) for f in fields):
                fail(f"malformed position line: {line!r}")
            positions.append(fields)
        elif section == "labels":
            if not LABEL.match(line):
                fail(f"malformed label: {line!r}")
            labels.append(line)
        else:
            fail(f"unexpected line before the Positions section: {line!r}")
    if unit != "mm":
        fail(f"positions must be in millimetres, the file says {unit!r}")
    if count != EXPECTED_COUNT or len(positions) != count or len(labels) != count:
        fail(f"expected {EXPECTED_COUNT} positions and labels, header says {count}, "
             f"found {len(positions)} positions and {len(labels)} labels")
    if len(set(labels)) != len(labels):
        fail("labels are not distinct")
    return list(zip(labels, positions))


def literal(number):
    # Leading zeros and signs are kept as published; only the float suffix is added.
    return number + "f"


def render(rows, elc_path, out_path, digest):
    command = " ".join(["python3", "tools/generate_eeg_positions.py", elc_path, out_path])
    out = []
    out.append("// GENERATED FILE: do not edit. Regenerate with")
    out.append(f"//   {command}")
    out.append(f"// from {os.path.basename(elc_path)} (the standard_1005 montage as an ASA electrode file:")
    out.append(f"// {len(rows)} positions in millimetres, then their labels; SHA-256 {digest}).")
    out.append("")
    out.append('#include "protocol/EegPositions.h"')
    out.append("")
    out.append("namespace moxell::EegPositions::detail {")
    out.append("")
    out.append("constinit const std::array<MontagePosition, kStandard1005Count> kStandard1005Positions = {{")
    for label, (x, y, z) in rows:
        out.append(f'    {{"{label}", {literal(x)}, {literal(y)}, {literal(z)}}},')
    out.append("}};")
    out.append("")
    out.append("}  // namespace moxell::EegPositions::detail")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 3:
        fail("usage: generate_eeg_positions.py <standard_1005.elc> <output .cpp>")
    elc_path, out_path = argv[1], argv[2]
    with open(elc_path, "rb") as f:
        data = f.read()
    rows = parse_elc(data.decode("ascii"))
    source = render(rows, elc_path, out_path, hashlib.sha256(data).hexdigest())
    with open(out_path, "w", encoding="ascii", newline="\n") as f:
        f.write(source)


if __name__ == "__main__":
    main(sys.argv)
