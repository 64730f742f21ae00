#!/usr/bin/python3
# Second readers for the statistics tool's CSV tests.
#   values PATH    pandas read_csv of a station log (title line and limit row skipped):
#                  one line per data row, the values of every column after the first.
#   cells PATH     Python's csv reader: the number of cells of every line.
#   rows PATH      a station log read from its "SerialNumber" line on, by pandas where it is
#                  installed, else by Python's csv reader: the titles, then each data row
#                  (marker rows left out), every cell as its value ("NA" for none), tab-joined.
#   units PATH ITEM  the same reading: "units values failed yield" of one item, its values
#                  against the log's limit rows, the yield in percent with two places.
import csv
import sys


def log_rows(path):
    with open(path, newline="") as f:
        lines = list(csv.reader(f))
    first = next(i for i, r in enumerate(lines) if r and "serialnumber" in r[0].lower())
    try:
        import pandas as pd
    except ImportError:
        return lines[first:]
    frame = pd.read_csv(path, skiprows=first, header=None, dtype=str, keep_default_na=False)
    return [list(r) for r in frame.itertuples(index=False)]


def value(cell):
    text = cell.strip()
    if text.lower() in ("", "na", "nan", "n/a", "inf", "-inf"):
        return None
    try:
        return float(text)
    except ValueError:
        return text


def split_log(path):
    rows = log_rows(path)
    markers = [r for r in rows[1:] if "-->" in r[0]]
    data = [r for r in rows[1:] if "-->" not in r[0]]
    return rows[0], markers, data


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "values":
        import pandas as pd
        df = pd.read_csv(path, skiprows=[0, 2], float_precision="round_trip", keep_default_na=False,
                         na_values=["NA", ""])
        for row in df.itertuples(index=False):
            print(" ".join(repr(float(v)) for v in row[1:]))
    elif mode == "cells":
        with open(path, newline="") as f:
            print(" ".join(str(len(r)) for r in csv.reader(f)))
    elif mode == "rows":
        titles, _, data = split_log(path)
        print("\t".join(titles))
        for r in data:
            print("\t".join("NA" if value(c) is None else repr(value(c)) if isinstance(value(c), float) else c
                            for c in r))
    elif mode == "units":
        titles, markers, data = split_log(path)
        col = titles.index(sys.argv[3])
        upper = lower = None
        for r in markers:
            name = r[0].replace(" ", "").lower()
            v = value(r[col])
            if isinstance(v, float) and name.startswith("upperlimit"):
                upper = v
            if isinstance(v, float) and name.startswith("lowerlimit"):
                lower = v
        values = [v for v in (value(r[col]) for r in data) if isinstance(v, float)]
        failed = sum(1 for v in values if (upper is not None and v > upper) or (lower is not None and v < lower))
        print("%d %d %d %.2f" % (len(data), len(values), failed, 100.0 * (len(values) - failed) / len(values)))


main()
