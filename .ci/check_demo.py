#!/usr/bin/env python3
"""Reads the demo's statistics files back with the csv module: one row for every
unit the sender reported, with the bin it reported, under the cell's tester; the
units sent without a repository record failed and the others passed."""
import csv
import glob
import os
import re
import sys

root = sys.argv[1]
# Each cell's id and the number of its last units sent without a repository record.
cells = {"GOLD1": (1, 0), "LINE2": (2, 1), "LINE3": (3, 2)}
units = int(os.environ.get("DEMO_UNITS", "12"))
failures = []
total = 0
for cell, (cell_id, unrecorded) in cells.items():
    # The sender's own account: "unit <sn> on tester cell <cell>_<id>" ... "bin <P|F>".
    sent = {}
    current = None
    with open(os.path.join(root, f"sender_{cell}.log")) as log:
        for line in log:
            m = re.match(r"unit (\S+) on tester cell (\S+),", line)
            if m:
                current = m.group(1)
                assert m.group(2) == f"{cell}_{cell_id}", line
            m = re.search(r", bin ([PF])", line)
            if m:
                sent[current] = "PASS" if m.group(1) == "P" else "FAIL"
    if len(sent) != units:
        failures.append(f"{cell}: the sender reports {len(sent)} units, not {units}")
    # Serial numbers count up in characters 16 and 17; the last `unrecorded` ones had no record.
    expected = {f"ABC7234WXYZQ2A5{n:02d}A": "PASS" if n <= units - unrecorded else "FAIL"
                for n in range(1, units + 1)}
    if sent != expected:
        failures.append(f"{cell}: the sender's bins {sorted(sent.items())} are not {sorted(expected.items())}")

    files = glob.glob(os.path.join(root, "logs", f"CGCal_*_{cell}", "Statistics", "*.csv"))
    if len(files) != 1:
        failures.append(f"{cell}: {len(files)} statistics files")
        continue
    with open(files[0], newline="") as f:
        rows = list(csv.reader(f))
    head = next(i for i, r in enumerate(rows) if r and r[0] == "SerialNumber")
    title = rows[head]
    status, tester = title.index("Test Pass/Fail Status"), title.index("TesterID")
    limits = {r[0]: r for r in rows[head + 1:] if r and "Limit" in r[0]}
    data = [r for r in rows[head + 1:] if r and "->" not in r[0]]
    found = {}
    for r in data:
        if len(r) != len(title):
            failures.append(f"{cell}: row of {r[0]} has {len(r)} cells, the title row {len(title)}")
        if r[tester] != f"{cell}_{cell_id}":
            failures.append(f"{cell}: row of {r[0]} has tester {r[tester]}")
        if r[0] in found:
            failures.append(f"{cell}: {r[0]} twice")
        found[r[0]] = r[status]
        # Every transmittance figure of test point 1 is a number.
        for c, name in enumerate(title):
            if name.startswith("T::TP1_T_PCT_") and not name.startswith("T::TP1_T_PCT_VAR"):
                float(r[c])
    if found != sent:
        failures.append(f"{cell}: rows {sorted(found.items())} differ from the units sent {sorted(sent.items())}")
    # The station applies no limits to the optical figures: both limit rows are there, empty.
    for which in ("Upper Limit", "Lower Limit"):
        row = next((r for k, r in limits.items() if k.startswith(which)), None)
        if row is None or row[title.index("T::TP1_T_PCT_550")] != "nan":
            failures.append(f"{cell}: the {which.lower()} of T::TP1_T_PCT_550 is not empty (nan)")
    total += len(found)
    print(f"{cell}: {len(found)} rows, {list(found.values()).count('PASS')} PASS, "
          f"{list(found.values()).count('FAIL')} FAIL, {os.path.basename(files[0])}")

if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
print(f"demo: {total} units, every one with its row")
