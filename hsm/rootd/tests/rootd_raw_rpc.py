#!/usr/bin/env python3
"""Raw ONC RPC calls to the root daemon, built byte by byte (standard
library only), for requests no well-behaved client would send.

    rootd_raw_rpc.py PROC [ITEM ...]

The daemon's port is asked of the port mapper on 127.0.0.1:111.  Each ITEM
adds one XDR field to the argument record:

    tok:HEX       32 bytes of caller token (or any bytes) given in hex
    stale         a caller token of zeros
    str:N         a string of N characters 'a'
    text:TEXT     a string
    opaque:N      a variable-length opaque of N zero bytes
    hex:HEX       a variable-length opaque holding the bytes
    int:N         a signed 32-bit int
    uint:N        an unsigned 32-bit int
    hyper:N       an unsigned 64-bit hyper
    raw:HEX       bytes as they are

Prints one line: reply=<accepted|denied> stat=<n> [data=<hex> err=<n>
handle=<n> buf=<n>] for a return_t result, or stat alone; "closed" when the
daemon closed the connection without a reply.
"""
import socket
import struct
import sys

PROGRAM = 300767
VERSION = 1
PMAP_PROG = 100000


def pad(b):
    return b + b"\0" * ((4 - len(b) % 4) % 4)


def opaque(b):
    return struct.pack(">I", len(b)) + pad(b)


def record(sock, body):
    sock.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise EOFError("connection closed")
        out += chunk
    return out


def read_record(sock):
    out = b""
    while True:
        (mark,) = struct.unpack(">I", read_exact(sock, 4))
        out += read_exact(sock, mark & 0x7FFFFFFF)
        if mark & 0x80000000:
            return out


def call(sock, xid, prog, vers, proc, args):
    body = struct.pack(">IIIIII", xid, 0, 2, prog, vers, proc)
    body += struct.pack(">II", 0, 0)  # credentials AUTH_NONE
    body += struct.pack(">II", 0, 0)  # verifier AUTH_NONE
    record(sock, body + args)
    reply = read_record(sock)
    rxid, mtype, rstat = struct.unpack(">III", reply[:12])
    assert rxid == xid and mtype == 1
    if rstat != 0:
        (why,) = struct.unpack(">I", reply[12:16])
        return "denied", why, reply[16:]
    # verifier flavour and body, then the accept status
    flav, vlen = struct.unpack(">II", reply[12:20])
    at = 20 + ((vlen + 3) // 4) * 4
    (astat,) = struct.unpack(">I", reply[at:at + 4])
    return "accepted", astat, reply[at + 4:]


def getport():
    with socket.create_connection(("127.0.0.1", 111), timeout=10) as s:
        _, stat, rest = call(s, 1, PMAP_PROG, 2, 3,
                             struct.pack(">IIII", PROGRAM, VERSION, 6, 0))
        assert stat == 0
        (port,) = struct.unpack(">I", rest[:4])
        return port


def build(items):
    out = b""
    for item in items:
        kind, _, value = item.partition(":")
        if kind == "tok":
            out += bytes.fromhex(value)
        elif kind == "stale":
            out += b"\0" * 32
        elif kind == "str":
            out += opaque(b"a" * int(value))
        elif kind == "text":
            out += opaque(value.encode())
        elif kind == "opaque":
            out += opaque(b"\0" * int(value))
        elif kind == "hex":
            out += opaque(bytes.fromhex(value))
        elif kind == "int":
            out += struct.pack(">i", int(value))
        elif kind == "uint":
            out += struct.pack(">I", int(value))
        elif kind == "hyper":
            out += struct.pack(">Q", int(value))
        elif kind == "raw":
            out += bytes.fromhex(value)
        else:
            raise SystemExit("unknown item " + item)
    return out


def take_opaque(b):
    (n,) = struct.unpack(">I", b[:4])
    return b[4:4 + n], b[4 + ((n + 3) // 4) * 4:]


def main():
    proc = int(sys.argv[1])
    args = build(sys.argv[2:])
    port = getport()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        try:
            kind, stat, rest = call(s, 7, PROGRAM, VERSION, proc, args)
        except (EOFError, ConnectionResetError, BrokenPipeError):
            print("closed")
            return
    line = "reply=%s stat=%d" % (kind, stat)
    if kind == "accepted" and stat == 0 and proc != 0:
        data, rest = take_opaque(rest)
        (err,) = struct.unpack(">i", rest[:4])
        handle, rest = take_opaque(rest[4:])
        buf, rest = take_opaque(rest)
        line += " data=%s err=%d handle=%d buf=%d" % (data.hex() or "-", err,
                                                    len(handle), len(buf))
    print(line)


if __name__ == "__main__":
    main()
