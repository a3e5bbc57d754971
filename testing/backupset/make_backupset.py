#!/usr/bin/env python3
"""Writes a backup-set stream onto one or more volume files.

    make_backupset.py DESCRIPTION.json

The description (JSON):

    {
      "volumes": ["vol1", "vol2"],   output files; the stream is cut at
      "cuts": [1000],                these byte offsets (one fewer than
                                     the volumes); a cut may also be
                                     {"verb": n, "plus": k}: k bytes into
                                     the n-th verb (from 0)
      "first": "hex",                optional: raw bytes put before the
                                     stream (a stream that does not start
                                     with its header)
      "sets": [ {
        "header": {"version": 2, "node": "NODE1", "protocol": 5,
                   "dataType": 0, "descr": "text", "name": "SET1"},
        "filespaces": [{"fs": "/fs", "fsType": "EXT4", "objInfo": "hex",
                        "version": 1, "codepage": 0}],
        "objects": [{"fs": "/fs", "hl": "/dir/", "ll": "a", "objType": 1,
                     "objInfo": "hex" or {"file": path},
                     "data": {"file": path} or "hex",
                     "frame": 32768, "version": 1, "codepage": 0,
                     "owner": "root"}],
        "toc": true
      } ],
      "mtoc": true                   the master table of contents behind
                                     the sets
    }

Every verb has the extended header {u16 0, u8 8, u8 0xA5, u32 code, u32
length}; numbers are big-endian; a text or byte field is {u16 offset, u16
length} into the verb's variable area.  Prints the stream's length.
"""

import json
import struct
import sys

OBJECT_INS_NORM = 0x1000
FRAMED_DATA = 0x200
END_FRAMED_DATA = 0x300
OBJECT_SET_INS_NORM = 0x1100
OBJECT_SET_TOC = 0x1200
OBJECT_SET_TOC_INDEX = 0x1300
OBJECT_SET_VOL = 0x1800
OBJECT_SET_MTOC = 0x1900
OBJECT_SET_MTOC_INDEX = 0x1A00


def verb(code, var_area, fixed=(), fields=()):
    """fixed: (offset, struct format, value); fields: (offset, bytes)."""
    body = bytearray(var_area)
    for offset, fmt, value in fixed:
        struct.pack_into(">" + fmt, body, offset, value)
    area = bytearray()
    for offset, data in fields:
        struct.pack_into(">HH", body, offset, len(area) if data else 0, len(data))
        area += data
    out = body + area
    struct.pack_into(">HBBII", out, 0, 0, 8, 0xA5, code, len(out))
    return bytes(out)


def text(value):
    return value.encode("ascii") if value else b""


def blob(value):
    if value is None:
        return b""
    if isinstance(value, dict):
        with open(value["file"], "rb") as f:
            return f.read()
    return bytes.fromhex(value)


def set_header(h):
    return verb(OBJECT_SET_INS_NORM, 122,
                fixed=[(12, "B", h.get("version", 2)), (29, "B", 1), (30, "B", 1),
                       (47, "I", 30), (82, "B", h.get("protocol", 5)),
                       (83, "B", h.get("dataType", 0))],
                fields=[(13, text(h.get("node", ""))), (17, text("Linux86")),
                        (25, text(h.get("name", "SET1"))), (35, text(h.get("descr", ""))),
                        (66, text(h.get("owner", "")))])


def set_volumes(names):
    return verb(OBJECT_SET_VOL, 29, fixed=[(12, "B", 1), (21, "I", len(names))],
                fields=[(17, text("FILE")), (25, text(",".join(names)))])


def object_ins_norm(node, o, obj_type):
    return verb(OBJECT_INS_NORM, 149,
                fixed=[(12, "B", o.get("version", 1)), (13, "B", 1),
                       (34, "B", ord(o.get("dirDelim", "/"))), (35, "B", obj_type),
                       (118, "H", o.get("codepage", 0))],
                fields=[(14, text(node)), (26, text(o.get("fs", ""))),
                        (30, text(o.get("fsType", ""))),
                        (36, text(o.get("hl", "")) if obj_type != 8 else b""),
                        (40, text(o.get("ll", "")) if obj_type != 8 else b""),
                        (52, text(o.get("owner", ""))), (56, blob(o.get("objInfo")))])


def framed(data, seq, obj_id):
    """A FramedData verb carrying data behind its fixed part."""
    v = bytearray(verb(FRAMED_DATA, 51, fixed=[(12, "B", 1), (15, "I", seq), (27, "I", obj_id)]))
    v += data
    struct.pack_into(">I", v, 8, len(v))
    return bytes(v)


def end_framed(obj_id):
    return verb(END_FRAMED_DATA, 52, fixed=[(12, "B", 1), (28, "I", obj_id)])


def toc_entry(node, o, obj_type):
    return verb(OBJECT_SET_TOC, 170,
                fixed=[(12, "B", 3), (13, "B", 1), (42, "B", ord("/")), (43, "B", obj_type)],
                fields=[(14, text(node)), (26, text(o.get("fs", ""))),
                        (30, text(o.get("fsType", ""))),
                        (44, text(o.get("hl", "")) if obj_type != 8 else b""),
                        (48, text(o.get("ll", "")) if obj_type != 8 else b"")])


def index(code, value):
    return verb(code, 36, fixed=[(12, "I", value >> 32), (16, "I", value & 0xFFFFFFFF)])


def one_set(s, volume_names):
    """The verbs of one set, in order."""
    h = s["header"]
    node = h.get("node", "")
    out = [set_header(h), set_volumes(volume_names)]
    for fs in s.get("filespaces", []):
        out.append(object_ins_norm(node, fs, 8))
    obj_id = 0
    for o in s.get("objects", []):
        obj_id += 1
        out.append(object_ins_norm(node, o, o.get("objType", 1)))
        data = blob(o.get("data"))
        frame = o.get("frame", 32768)
        seq = 0
        for at in range(0, len(data), frame):
            out.append(framed(data[at:at + frame], seq, obj_id))
            seq += 1
        out.append(end_framed(obj_id))
    if s.get("toc", True):
        toc = []
        for fs in s.get("filespaces", []):
            toc.append(toc_entry(node, fs, 8))
        for o in s.get("objects", []):
            toc.append(toc_entry(node, o, o.get("objType", 1)))
        out += toc
        out.append(index(OBJECT_SET_TOC_INDEX, sum(len(v) for v in toc)))
    return out


def mtoc(sets):
    out = []
    for s in sets:
        h = s["header"]
        out.append(verb(OBJECT_SET_MTOC, 77,
                    fixed=[(12, "B", 1), (31, "B", h.get("protocol", 5)),
                           (51, "B", h.get("dataType", 0)), (61, "I", 1), (69, "I", 1)],
                    fields=[(17, text(h.get("node", ""))), (25, text(h.get("name", "SET1")))]))
    return out


def main():
    with open(sys.argv[1]) as f:
        d = json.load(f)
    names = d["volumes"]
    verbs = []
    first = bytes.fromhex(d.get("first", ""))
    if first:
        verbs.append(first)
    for s in d["sets"]:
        verbs += one_set(s, names)
    if d.get("mtoc", False):
        verbs += mtoc(d["sets"])
        verbs.append(index(OBJECT_SET_MTOC_INDEX, sum(len(v) for v in verbs)))
    starts = []
    stream = bytearray()
    for v in verbs:
        starts.append(len(stream))
        stream += v
    cuts = [0]
    for c in d.get("cuts", []):
        cuts.append(starts[c["verb"]] + c.get("plus", 0) if isinstance(c, dict) else c)
    cuts.append(len(stream))
    for i, name in enumerate(names):
        with open(name, "wb") as f:
            f.write(stream[cuts[i]:cuts[i + 1]])
    print(len(stream))


if __name__ == "__main__":
    main()
