#!/usr/bin/env python3
"""Writes the damaged and older-form SDIF files of the reader tests with the oracle.

  make_fixtures.py OUTDIR      writes OUTDIR/malformed/*.sdif and OUTDIR/older/*.sdif
  make_fixtures.py --check DIR exits 1 when a file under DIR differs from what would be written

`make sdif-fixtures` runs the first form into tests/PELMAR_SDIF; the test suite runs the second.
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sdif_oracle as oracle  # noqa: E402


def f0(time, value, stream=0):
    return {"sig": "1FQ0", "time": time, "id": stream,
            "matrices": [{"sig": "1FQ0", "type": 4, "rows": 1, "cols": 1, "values": [value]}]}


def good(*extra):
    return {"frames": [f0(0.0, 100.0), f0(0.01, 200.0)] + list(extra)}


def with_tail(tail_hex, frames=None):
    d = good() if frames is None else {"frames": frames}
    d["tail"] = tail_hex
    return d


def cut_at(desc, n):
    d = dict(desc)
    d["cut"] = n
    return d


def gen_garbage(n, seed):
    rng = random.Random(seed)
    # Lower-case letters and digits never name a declared frame type.
    return bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(n)).hex()


HEADER = 16
F0_FRAME = 48  # 24 + 16 + 4 + 4 bytes of padding


def malformed():
    two = good()
    files = {
        # the file header
        "empty.sdif": {"cut": 0},
        "header-cut-4.sdif": cut_at(two, 4),
        "header-cut-8.sdif": cut_at(two, 8),
        "header-cut-15.sdif": cut_at(two, 15),
        "magic-sdix.sdif": dict(good(), header={"magic": "SDIX"}),
        "format-version-2.sdif": dict(good(), header={"version": 2}),
        "format-version-4.sdif": dict(good(), header={"version": 4}),
        "header-size-0.sdif": dict(good(), header={"size": 0}),
        "header-size-4.sdif": dict(good(), header={"size": 4}),
        "header-size-huge.sdif": {"header": {"size": 0xFFFFFFFF}, "tail": "00" * 24},
        # bytes after the last frame
        "stray-1-byte.sdif": with_tail("00"),
        "stray-3-bytes.sdif": with_tail("313233"),
        "stray-4-bytes.sdif": with_tail("31465130"),
        "stray-23-bytes.sdif": with_tail(gen_garbage(23, 1)),
        "garbage-24-bytes.sdif": with_tail(gen_garbage(24, 2)),
        "garbage-200-bytes.sdif": with_tail(gen_garbage(200, 3)),
        "stray-declared-name.sdif": with_tail("31465130" + "00" * 16),
        # cuts
        "cut-in-frame-header.sdif": cut_at(two, HEADER + F0_FRAME + 10),
        "cut-in-matrix-data.sdif": cut_at(two, HEADER + F0_FRAME + 24 + 16 + 2),
        "cut-in-padding.sdif": cut_at(two, HEADER + F0_FRAME + 24 + 16 + 4 + 2),
        "fewer-matrices-than-count.sdif": {"frames": [f0(0.0, 100.0), dict(f0(0.01, 200.0), count=2)]},
        # undeclared types and odd components
        "undeclared-frame.sdif": good({"sig": "ZZZZ", "time": 0.02, "matrices": [
            {"sig": "1FQ0", "type": 4, "rows": 1, "cols": 1, "values": [1.0]}]}),
        "undeclared-matrix.sdif": good({"sig": "1FQ0", "time": 0.02, "matrices": [
            {"sig": "ZZZZ", "type": 4, "rows": 1, "cols": 1, "values": [1.0]}]}),
        "matrix-not-in-frame-type.sdif": good({"sig": "1FQ0", "time": 0.02, "matrices": [
            {"sig": "1PIC", "type": 4, "rows": 1, "cols": 4, "values": [1.0, 2.0, 3.0, 4.0]}]}),
        # odd data types
        "int8-matrix.sdif": good({"sig": "1PIC", "time": 0.02, "matrices": [
            {"sig": "1PIC", "type": 0x0108, "rows": 1, "cols": 1, "values": [-5]}]}, f0(0.03, 300.0)),
        "uint8-matrix.sdif": good({"sig": "1PIC", "time": 0.02, "matrices": [
            {"sig": "1PIC", "type": 0x0208, "rows": 1, "cols": 2, "values": [5, 6]}]}, f0(0.03, 300.0)),
        "unknown-type-0999.sdif": good({"sig": "1PIC", "time": 0.02, "matrices": [
            {"sig": "1PIC", "type": 0x0999, "rows": 3, "cols": 1, "hex": "a1" * 3 * 0x99}]}, f0(0.03, 300.0)),
        # sizes beyond reason
        "rows-2-31.sdif": good({"sig": "1FQ0", "time": 0.02, "matrices": [
            {"sig": "1FQ0", "type": 4, "rows": 0x80000000, "cols": 1, "hex": "00" * 8}]}),
        "columns-2-31.sdif": good({"sig": "1FQ0", "time": 0.02, "matrices": [
            {"sig": "1FQ0", "type": 4, "rows": 1, "cols": 0xFFFFFFFF, "hex": "00" * 8}]}),
        "text-rows-2-32-minus-1.sdif": {"frames": [
            {"sig": "1NVT", "time": oracle.LOWEST_TIME, "id": -3, "matrices": [
                {"sig": "1NVT", "type": 0x0301, "rows": 0xFFFFFFFF, "cols": 1, "hex": "61096209"}]},
            f0(0.0, 100.0)]},
        "matrix-65536-squared.sdif": {"frames": [f0(0.0, 100.0), {"sig": "1FQ0", "time": 0.01, "matrices": [
            {"sig": "1FQ0", "type": 4, "rows": 65536, "cols": 65536, "hex": "00" * 4}]}]},
        # no data but a row count in the billions, and a matrix count in the billions
        "rows-without-columns.sdif": good({"sig": "1FQ0", "time": 0.02, "matrices": [
            {"sig": "1FQ0", "type": 4, "rows": 0x31465130, "cols": 0, "hex": ""}]}, f0(0.03, 300.0)),
        "matrix-count-2-30.sdif": good(dict(f0(0.02, 1.0), count=0x40000000)),
        # text matrices of the wrong shape
        "nvt-two-columns.sdif": {"frames": [
            {"sig": "1NVT", "time": oracle.LOWEST_TIME, "id": -3, "matrices": [
                {"sig": "1NVT", "type": 0x0301, "rows": 4, "cols": 2, "hex": "6109620a6309640a"}]},
            {"sig": "1NVT", "text": "e\tf\n"}, f0(0.0, 100.0)]},
        "nvt-float-matrix.sdif": {"frames": [
            {"sig": "1NVT", "time": oracle.LOWEST_TIME, "id": -3, "matrices": [
                {"sig": "1NVT", "type": 4, "rows": 2, "cols": 1, "values": [1.5, 2.5]}]},
            {"sig": "1NVT", "text": "e\tf\n"}, f0(0.0, 100.0)]},
        # frame sizes that lie
        "skipped-frame-size-8.sdif": good(dict(f0(0.02, 1.0, stream=5), size=8), f0(0.03, 300.0)),
        "skipped-frame-size-past-end.sdif": good(dict(f0(0.02, 1.0, stream=5), size=4000)),
        # chunk contents
        "nvt-duplicate-name.sdif": {"frames": [{"sig": "1NVT", "text": "a\t1\nb\t2\na\t3\n"}, f0(0.0, 100.0)]},
        "ids-duplicate-number.sdif": {"frames": [
            {"sig": "1IDS", "text": " 1 src:tree;\n 1 other:way;\n"}, f0(0.0, 100.0)]},
        "typ-stray-characters.sdif": {"frames": [
            {"sig": "1TYP", "text": "1MTD XA01 { a, b } ? 1FTD XF01 { XA01 m; } #"}, f0(0.0, 100.0)]},
        "typ-missing-braces.sdif": {"frames": [
            {"sig": "1TYP", "text": "1MTD XA01 a, b\n1FTD XF01 XA01 m;\n"}, f0(0.0, 100.0)]},
        "typ-three-character-signature.sdif": {"frames": [
            {"sig": "1TYP", "text": "1MTD XA0 { a }\n1FTD XF0 { XA0 m; }\n"}, f0(0.0, 100.0)]},
        "typ-long-token.sdif": {"frames": [
            {"sig": "1TYP", "text": "1MTD XA01 { " + "a" * 1100 + " }\n"}, f0(0.0, 100.0)]},
        "ids-long-token.sdif": {"frames": [
            {"sig": "1IDS", "text": " 1 " + "s" * 1100 + ":tree;\n"}, f0(0.0, 100.0)]},
        "brace-nvt-at-end.sdif": {"frames": [{"sig": "1NVT", "size": oracle.UNKNOWN_SIZE,
                                              "brace": "{\na\tb\n  \n"}]},
        "brace-typ-at-end.sdif": {"frames": [{"sig": "1TYP", "size": oracle.UNKNOWN_SIZE,
                                              "brace": "{ 1MTD XA01 { a } \n "}]},
        "brace-ids-at-end.sdif": {"frames": [{"sig": "1IDS", "size": oracle.UNKNOWN_SIZE,
                                              "brace": "{ 1 src:tree; \n\t "}]},
        "brace-nvt-long-line.sdif": {"frames": [{"sig": "1NVT", "size": oracle.UNKNOWN_SIZE,
                                                 "brace": "{\nlong\t" + "v" * 5000 + "\n}\n"}, f0(0.0, 100.0)]},
        # a chunk frame claiming 8 bytes more than it holds; the reader warns and goes on
        "typ-size-8-too-large.sdif": {"frames": [
            {"sig": "1TYP", "text": "1MTD XA01 { a }\n", "size": 56 + 8}, f0(0.0, 100.0)]},
    }
    return files


def older():
    return {
        "nvt-two-text-matrices.sdif": {"frames": [
            {"sig": "1NVT", "time": oracle.LOWEST_TIME, "id": -3, "matrices": [
                {"sig": "1NVT", "text": "a\tb\n"}, {"sig": "1NVT", "text": "c\td\n"}]},
            f0(0.0, 100.0)]},
        "typ-two-text-matrices.sdif": {"frames": [
            {"sig": "1TYP", "time": oracle.LOWEST_TIME, "id": -2, "matrices": [
                {"sig": "1TYP", "text": "1MTD XA01 { a, b }\n1FTD XF01 { XA01 m; }\n"},
                {"sig": "1TYP", "text": "1MTD XB01 { c }\n"}]},
            {"sig": "XF01", "time": 0.5, "matrices": [
                {"sig": "XA01", "type": 4, "rows": 1, "cols": 2, "values": [1.0, 2.0]}]}]},
        "brace-chunks.sdif": {"frames": [
            {"sig": "1NVT", "brace": "{\na\tb\nc\td\n}\n"},
            {"sig": "1TYP", "brace": "{\n1MTD XA01 { a, b }\n1FTD XF01 { XA01 m; }\n}"},
            {"sig": "1IDS", "brace": "{\n 2 other:a b;\n 1 src:tree;\n}"},
            {"sig": "XF01", "time": 0.5, "matrices": [
                {"sig": "XA01", "type": 4, "rows": 1, "cols": 2, "values": [1.0, 2.0]}]}]},
        "unknown-frame-size.sdif": {"frames": [
            dict(f0(0.0, 100.0), size=oracle.UNKNOWN_SIZE),
            {"sig": "1PIC", "time": 0.01, "size": oracle.UNKNOWN_SIZE, "matrices": [
                {"sig": "1PIC", "type": 4, "rows": 2, "cols": 4, "values": [1, 2, 3, 4, 5, 6, 7, 8]},
                {"sig": "1PIC", "type": 8, "rows": 1, "cols": 1, "values": [9.5]}]},
            f0(0.02, 300.0)]},
        "typ-before-two-nvts.sdif": {"frames": [
            {"sig": "1TYP", "text": "1MTD XA01 { a }\n1FTD XF01 { XA01 m; }\n"},
            {"sig": "1NVT", "text": "a\tb\n", "id": 7},
            {"sig": "1NVT", "text": "c\td\n", "id": 8},
            {"sig": "XF01", "time": 0.5, "matrices": [
                {"sig": "XA01", "type": 4, "rows": 1, "cols": 1, "values": [1.0]}]}]},
        "three-rows.sdif": {"frames": [
            {"sig": "1FQ0", "time": 0.0, "matrices": [
                {"sig": "1FQ0", "type": 4, "rows": 3, "cols": 2, "values": [1, 2, 3, 4, 5, 6]}]}]},
    }


def all_files():
    out = {}
    for name, desc in malformed().items():
        out[os.path.join("malformed", name)] = oracle.write_file(desc)
    for name, desc in older().items():
        out[os.path.join("older", name)] = oracle.write_file(desc)
    return out


def main(argv):
    check = argv[:1] == ["--check"]
    root = argv[1] if check else (argv[0] if argv else ".")
    bad = 0
    for rel, data in sorted(all_files().items()):
        path = os.path.join(root, rel)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                print("differs from its description: " + rel)
                bad = 1
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
