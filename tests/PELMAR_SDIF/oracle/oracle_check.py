#!/usr/bin/env python3
"""Checks of the independent SDIF reader and writer, run by the test suite:
the listing of a known file, the writer read back by the reader for every value
type and damage knob, and the checked-in files against their descriptions."""

import os
import struct
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import make_fixtures  # noqa: E402
import sdif_oracle as oracle  # noqa: E402

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def known_listing(root):
    path = os.path.join(root, "tests/PELMAR_SDIF/pelmar/data/one-f0-frame.sdif")
    with open(path, "rb") as f:
        got = oracle.dump(oracle.read_file(f.read()))
    want = ("header magic=SDIF size=8 version=3 types=1\n"
            "frame offset=16 sig=1NVT size=40 time=ffefffffffffffff id=-3 matrices=1 span=48\n"
            "matrix sig=1NVT type=0301 rows=5 cols=1 pad=000000\n"
            "text 6109620a00\n"
            "frame offset=64 sig=1FQ0 size=48 time=3fe0000000000000 id=0 matrices=1 span=56\n"
            "matrix sig=1FQ0 type=0004 rows=1 cols=4 pad=-\n"
            "row 42c80000 3f666666 00000000 3f000000\n"
            "end clean\n")
    check(got == want, "listing of one-f0-frame.sdif:\n" + got)


def every_type_reads_back():
    values = {0x0004: [1.5, -0.0], 0x0008: [2.25, 1e300], 0x0101: [-128, 127], 0x0102: [-32768, 5],
              0x0104: [-2**31, 2**31 - 1], 0x0201: [0, 255], 0x0202: [65535, 1], 0x0204: [2**32 - 1, 7]}
    frames = [{"sig": "1FQ0", "time": 0.5, "id": 3, "matrices": [
        {"sig": "1FQ0", "type": t, "rows": 1, "cols": 2, "values": v}]} for t, v in values.items()]
    frames.insert(0, {"sig": "1NVT", "text": "a\tb\n"})
    data = oracle.write_file({"frames": frames})
    parsed = oracle.read_file(data)
    check(oracle.strict_problems(parsed) == [], "strict problems: %s" % oracle.strict_problems(parsed))
    check(parsed["frames"][0]["matrices"][0]["data"] == b"a\tb\n\0", "chunk text")
    for frame, (t, v) in zip(parsed["frames"][1:], values.items()):
        m = frame["matrices"][0]
        fmt = ">" + oracle.FORMATS[t][1] * 2
        check(list(struct.unpack(fmt, m["data"])) == v, "values of type %04x" % t)
        check(len(m["pad"]) == oracle.padding(2 * oracle.width(t)), "padding of type %04x" % t)


def damage_knobs():
    good = {"frames": [make_fixtures.f0(0.0, 1.0)]}
    whole = oracle.write_file(good)
    check(len(whole) == 16 + 48, "size of a one-frame file")
    check(oracle.read_file(oracle.write_file(dict(good, cut=58)))["end"] == "cut matrix-data at 56",
          "cut inside the data")
    check(oracle.read_file(oracle.write_file(dict(good, tail="0102")))["end"] == "stray 2", "stray bytes")
    wrong = oracle.read_file(oracle.write_file({"frames": [dict(make_fixtures.f0(0.0, 1.0), size=99)]}))
    check(oracle.strict_problems(wrong) == ["frame at 16: size 99 + 8 != span 48"], "wrong size")
    check(oracle.read_file(oracle.write_file(dict(good, header={"magic": "SDIX"})))["end"] == "bad-magic",
          "wrong magic")


def fixtures_up_to_date(root):
    check(make_fixtures.main(["--check", os.path.join(root, "tests/PELMAR_SDIF")]) == 0,
          "checked-in files differ: run `make sdif-fixtures`")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "../../..")
    known_listing(root)
    every_type_reads_back()
    damage_knobs()
    fixtures_up_to_date(root)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
