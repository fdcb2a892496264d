#!/usr/bin/env python3
"""A second, independent SDIF reader and writer, for checking the C++ library.

It knows the container only: a 16-byte file header, then frames up to the end of
the file. Everything is big-endian. It needs no type tables: every frame is read
by its matrix headers.

  sdif_oracle.py dump [--strict] FILE     print every field, cells in hex
  sdif_oracle.py write DESCRIPTION.json OUT   write a file from a description

File header: "SDIF", u32 size of the rest of the header (8), u32 format version,
u32 types version; bytes beyond the two versions (size - 8) are skipped.

Frame: 4-byte signature, u32 Size (bytes after this field, 0xFFFFFFFF: unknown),
f64 time, s32 stream ID, u32 matrix count, then the matrices.

Matrix: 4-byte signature, u32 data type, u32 rows, u32 columns, then
rows * columns values of the type's width (the low byte of the type) row after
row, then zero bytes up to a multiple of 8.

Chunk frames "1NVT", "1TYP" and "1IDS" hold one-column text matrices (type
0x0301); an older form has no matrix and carries its brace text right after the
frame header.
"""

import json
import struct
import sys

UNKNOWN_SIZE = 0xFFFFFFFF
CHUNKS = (b"1NVT", b"1TYP", b"1IDS")
TEXT_TYPE = 0x0301
LOWEST_TIME = -1.7976931348623157e308
# struct formats of the known value types; anything else is written from raw bytes.
FORMATS = {0x0004: ">f", 0x0008: ">d", 0x0101: ">b", 0x0102: ">h", 0x0104: ">i",
           0x0108: ">q", 0x0201: ">B", 0x0202: ">H", 0x0204: ">I", 0x0208: ">Q",
           0x0301: ">B"}


def padding(n):
    return (8 - n % 8) % 8


def width(data_type):
    return data_type & 0xFF


class Cut(Exception):
    """The file ends inside something that has to be there."""

    def __init__(self, where, offset):
        super().__init__(where)
        self.where = where
        self.offset = offset


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def left(self):
        return len(self.data) - self.pos

    def take(self, n, where):
        if n > self.left():
            raise Cut(where, self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def u32(self, where):
        return struct.unpack(">I", self.take(4, where))[0]


def read_matrix(r):
    start = r.pos
    sig = r.take(4, "matrix-header")
    dtype, rows, cols = struct.unpack(">III", r.take(12, "matrix-header"))
    n = rows * cols * width(dtype)
    data = r.take(n, "matrix-data")
    pad = r.take(padding(n), "matrix-padding")
    return {"offset": start, "sig": sig, "type": dtype, "rows": rows, "cols": cols,
            "data": data, "pad": pad}


def brace_text(r, size):
    """The older chunk form: the text from the opening to its closing brace."""
    if size != UNKNOWN_SIZE and size >= 16:
        return r.take(size - 16, "brace-text")
    start = r.pos
    depth = 0
    seen = False
    while True:
        c = r.take(1, "brace-text")
        if c == b"{":
            depth += 1
            seen = True
        elif c == b"}" and seen:
            depth -= 1
            if depth == 0:
                return r.data[start:r.pos]


def read_file(data):
    """Everything that could be read, and how reading ended."""
    r = Reader(data)
    out = {"header": None, "frames": [], "end": "clean", "problems": []}
    try:
        magic = r.take(4, "file-header")
        hsize = r.u32("file-header")
        version = r.u32("file-header")
        types = r.u32("file-header")
        out["header"] = {"magic": magic, "size": hsize, "version": version, "types": types}
        if magic != b"SDIF":
            out["end"] = "bad-magic"
            return out
        if hsize < 8:
            out["end"] = "bad-header-size"
            return out
        out["header"]["extra"] = r.take(hsize - 8, "file-header")
        while r.left() > 0:
            if r.left() < 8:
                out["end"] = "stray %d" % r.left()
                return out
            start = r.pos
            sig = r.take(4, "frame-header")
            size = r.u32("frame-header")
            time = r.take(8, "frame-header")
            numid = struct.unpack(">i", r.take(4, "frame-header"))[0]
            count = r.u32("frame-header")
            frame = {"offset": start, "sig": sig, "size": size, "time": time, "id": numid,
                     "count": count, "matrices": [], "brace": None}
            if sig in CHUNKS and count == 0:
                frame["brace"] = brace_text(r, size)
            for _ in range(count):
                frame["matrices"].append(read_matrix(r))
            frame["span"] = r.pos - start
            out["frames"].append(frame)
    except Cut as cut:
        out["end"] = "cut %s at %d" % (cut.where, cut.offset)
    return out


def strict_problems(parsed):
    """What a file written by the rules should never show."""
    problems = []
    h = parsed["header"]
    if h is not None and (h["size"] != 8 or h["version"] != 3):
        problems.append("header size %d version %d" % (h["size"], h["version"]))
    for f in parsed["frames"]:
        if f["offset"] % 8:
            problems.append("frame at %d not on a multiple of 8" % f["offset"])
        if f["size"] + 8 != f["span"]:
            problems.append("frame at %d: size %d + 8 != span %d" % (f["offset"], f["size"], f["span"]))
        for m in f["matrices"]:
            if m["pad"].strip(b"\0"):
                problems.append("matrix at %d: padding not zero" % m["offset"])
            if width(m["type"]) == 0 or m["type"] not in FORMATS:
                problems.append("matrix at %d: data type %04x" % (m["offset"], m["type"]))
    if parsed["end"] != "clean":
        problems.append("end: " + parsed["end"])
    return problems


def text_of(sig):
    return "".join(chr(b) if 32 < b < 127 else "\\x%02x" % b for b in sig)


def dump(parsed):
    lines = []
    h = parsed["header"]
    if h is not None:
        lines.append("header magic=%s size=%d version=%d types=%d" %
                     (text_of(h["magic"]), h["size"], h["version"], h["types"]))
    for f in parsed["frames"]:
        lines.append("frame offset=%d sig=%s size=%d time=%s id=%d matrices=%d span=%d" %
                     (f["offset"], text_of(f["sig"]), f["size"], f["time"].hex(), f["id"], f["count"], f["span"]))
        if f["brace"] is not None:
            lines.append("brace %s" % f["brace"].hex())
        for m in f["matrices"]:
            lines.append("matrix sig=%s type=%04x rows=%d cols=%d pad=%s" %
                         (text_of(m["sig"]), m["type"], m["rows"], m["cols"], m["pad"].hex() or "-"))
            if m["type"] == TEXT_TYPE:
                lines.append("text %s" % m["data"].hex())
                continue
            w = width(m["type"])
            row = m["cols"] * w
            for i in range(m["rows"] if row else 0):
                cells = m["data"][i * row:(i + 1) * row]
                lines.append("row " + " ".join(cells[j:j + w].hex() for j in range(0, row, w)))
    lines.append("end " + parsed["end"])
    return "\n".join(lines) + "\n"


# Writing.

def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def signature(text):
    b = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    return (b + b"\0\0\0\0")[:4]


def as_bytes(value):
    """A text given as str (latin-1, so every byte is reachable) or as {"hex": ...}."""
    if isinstance(value, dict):
        return bytes.fromhex(value["hex"])
    return value.encode("latin-1")


def encode_value(dtype, value):
    """A number, or a string "0x..." giving the value's bits."""
    w = width(dtype)
    if isinstance(value, str):
        return int(value, 16).to_bytes(w, "big")
    fmt = FORMATS.get(dtype)
    if fmt is None:
        return int(value).to_bytes(w, "big", signed=value < 0)
    return struct.pack(fmt, value)


def write_matrix(m):
    dtype = m.get("type", 0x0004)
    if "text" in m:
        data = as_bytes(m["text"]) + b"\0"
        rows, cols = len(data), 1
        dtype = m.get("type", TEXT_TYPE)
    elif "hex" in m:
        data = bytes.fromhex(m["hex"])
        rows, cols = m["rows"], m["cols"]
    else:
        values = m.get("values", [])
        rows, cols = m["rows"], m["cols"]
        data = b"".join(encode_value(dtype, v) for v in values)
    rows = m.get("rows", rows)
    cols = m.get("cols", cols)
    pad = bytes.fromhex(m["pad"]) if "pad" in m else b"\0" * padding(len(data))
    return signature(m["sig"]) + u32(dtype) + u32(rows) + u32(cols) + data + pad


def write_frame(f):
    sig = f["sig"]
    if "text" in f:
        # A chunk frame as it is normally written: one text matrix of the same name.
        body = write_matrix({"sig": sig, "text": f["text"]})
        count = 1
        time = f.get("time", LOWEST_TIME)
        numid = f.get("id", {"1TYP": -2, "1IDS": -4}.get(sig, -3))
    elif "brace" in f:
        body = as_bytes(f["brace"])
        count = 0
        time = f.get("time", LOWEST_TIME)
        numid = f.get("id", -3)
    else:
        body = b"".join(write_matrix(m) for m in f.get("matrices", []))
        count = len(f.get("matrices", []))
        time = f.get("time", 0.0)
        numid = f.get("id", 0)
    body += bytes.fromhex(f.get("extra", ""))
    size = f.get("size", 16 + len(body))
    count = f.get("count", count)
    timebytes = bytes.fromhex(time) if isinstance(time, str) else struct.pack(">d", time)
    return signature(sig) + u32(size) + timebytes + struct.pack(">i", numid) + u32(count) + body


def write_file(desc):
    h = desc.get("header", {})
    out = bytearray()
    out += signature(h.get("magic", "SDIF"))
    extra = bytes.fromhex(h.get("extra", ""))
    out += u32(h.get("size", 8 + len(extra)))
    out += u32(h.get("version", 3)) + u32(h.get("types", 1)) + extra
    for f in desc.get("frames", []):
        out += write_frame(f)
    out += bytes.fromhex(desc.get("tail", ""))
    if "cut" in desc:
        del out[desc["cut"]:]
    return bytes(out)


def main(argv):
    if len(argv) >= 2 and argv[0] == "dump":
        strict = argv[1] == "--strict"
        path = argv[2] if strict else argv[1]
        with open(path, "rb") as f:
            parsed = read_file(f.read())
        sys.stdout.write(dump(parsed))
        if strict:
            problems = strict_problems(parsed)
            for p in problems:
                sys.stdout.write("problem " + p + "\n")
            return 1 if problems else 0
        return 0
    if len(argv) == 3 and argv[0] == "write":
        with open(argv[1], encoding="utf-8") as f:
            desc = json.load(f)
        with open(argv[2], "wb") as f:
            f.write(write_file(desc))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
