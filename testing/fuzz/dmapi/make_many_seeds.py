#!/usr/bin/env python3
"""Writes the seeds of fuzz_dmapi for the requests of several files that take
a user event's right and reads (seeds/user_event_right_many, and with
their sends' checks seeds/user_event_quiet_many), that punch
stubs (seeds/stub_punch_many) and that set records and answer the events
(seeds/set_respond_many), in the input format of dmapi_fuzz.cpp.

Regenerate from the repository's root:
    python3 testing/fuzz/dmapi/make_many_seeds.py
The operation numbers are read from emulation/dmapi/wire.h; the bits and
the body layouts below follow wire.h and the engine's readers.
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
WIRE = os.path.join(HERE, "..", "..", "..", "emulation", "dmapi", "wire.h")

REQUEST_MAGIC = 0x31524D44  # kRequestMagic
HANDLE = b"@fuzz:handle-of-the-managed-file"  # kFileHandleMark
assert len(HANDLE) == 32
TOKEN = b"@fuzz:last-token"  # kTokenMark: the token last made
assert len(TOKEN) == 16

DM_RIGHT_SHARED, DM_RIGHT_EXCL = 1, 2
DM_AT_STAT = 0x1000
# Steps bits of OP_USEREVENT_RIGHT.
USER_EVENT_ATTRS, USER_EVENT_STAT, USER_EVENT_PROBE = 1 << 8, 1 << 9, 1 << 10
USER_EVENT_QUIET, USER_EVENT_STAT_NSEC = 1 << 11, 1 << 12
# Form bits of OP_MAKE_STUB's steps word.
RECORDS_ONLY, FROM_PUNCH = 1 << 8, 1 << 9
# Check bits of a file of OP_MAKE_STUB_PUNCH_MANY.
CHECK_ON, CHECK_NSEC, CHECK_CTIME = 1, 2, 4
DM_REGION_READ_WRITE_TRUNCATE = 7

SID = 1  # the first session after the engine's reset


def ops():
    """The numbers of enum Op in wire.h."""
    text = open(WIRE).read()
    body = text[text.index("enum Op : uint32_t {"):]
    body = body[:body.index("};")]
    numbers, n = {}, 0
    for name, value in re.findall(r"^\s*(OP_\w+)(?:\s*=\s*(\d+))?,", body, re.M):
        n = int(value) if value else n
        numbers[name] = n
        n += 1
    return numbers


OP = ops()


def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def i32(v): return struct.pack("<i", v)
def u64(v): return struct.pack("<Q", v)
def i64(v): return struct.pack("<q", v)


def data(b):
    """Writer::bytes of a present buffer."""
    return u8(1) + u32(len(b)) + b


def request(op, body):
    return u32(REQUEST_MAGIC) + u32(OP[op]) + u32(len(body)) + body


def series(*messages):
    out = b"\x00"  # even: a series of requests
    for m in messages:
        assert len(m) < 1 << 16
        out += struct.pack("<H", len(m)) + m
    return out


def session():
    return request("OP_CREATE_SESSION", u64(0) + data(b"mig\0"))


def user_event(right, steps, reads=b""):
    """An OP_USEREVENT_RIGHT body of the managed file."""
    return u64(SID) + data(b"") + data(HANDLE) + i32(right) + u32(steps) + reads


def many(entries, count=None):
    body = u32(len(entries) if count is None else count)
    for e in entries:
        body += data(e)
    return body


def stub_body(steps):
    """An OP_MAKE_STUB body of the managed file under the token last made."""
    region = u64(0) + u64(0) + u32(DM_REGION_READ_WRITE_TRUNCATE) + u32(0)
    return (u64(SID) + data(HANDLE) + TOKEN + u8(0) +
            data(b"rec\0\0\0\0\0") + data(b"record") + u32(1) + data(region) +
            i64(0) + u64(0) + u32(steps))


def punch_entry(check, steps, times=(0, 0, 0, 0, 5)):
    out = u8(check)
    if check:
        mtime, mtime_ns, ctime, ctime_ns, size = times
        out += i64(mtime) + u32(mtime_ns) + i64(ctime) + u32(ctime_ns) + i64(size)
    return out + data(stub_body(steps))


def user_event_right_many():
    reads = (u64(4096) + u32(DM_AT_STAT) + i64(0) + u64(0))
    first = user_event(DM_RIGHT_SHARED, 2 | USER_EVENT_ATTRS | USER_EVENT_STAT |
                       USER_EVENT_PROBE | USER_EVENT_STAT_NSEC, reads)
    second = user_event(DM_RIGHT_SHARED, 2)
    quiet = user_event(DM_RIGHT_SHARED, 2 | USER_EVENT_QUIET, u8(1))
    cut = user_event(DM_RIGHT_SHARED, 2)[:-6]  # ends inside the right
    return series(
        session(),
        request("OP_USEREVENT_RIGHT_MANY", many([first, second])),
        request("OP_USEREVENT_RIGHT_MANY", many([first, quiet])),
        request("OP_USEREVENT_RIGHT_MANY", many([cut])),
        request("OP_USEREVENT_RIGHT_MANY", many([], 0)),
        request("OP_USEREVENT_RIGHT_MANY", many([second], 65)),
    )


def stub_punch_many():
    records = request("OP_MAKE_STUB_RECORDS_MANY",
                      many([stub_body(3 | RECORDS_ONLY)]))
    punch = (u32(3) +
             punch_entry(CHECK_ON | CHECK_NSEC | CHECK_CTIME, 5 | FROM_PUNCH) +
             punch_entry(CHECK_ON, 4 | FROM_PUNCH) +
             punch_entry(0, 5 | FROM_PUNCH))
    unknown = u32(1) + punch_entry(0x08, 4 | FROM_PUNCH)
    cut = (u32(1) + punch_entry(CHECK_ON, 4 | FROM_PUNCH))[:4 + 1 + 12]
    return series(
        session(),
        request("OP_USEREVENT_RIGHT", user_event(DM_RIGHT_EXCL, 2)),
        records,
        request("OP_MAKE_STUB_PUNCH_MANY", punch),
        request("OP_MAKE_STUB_PUNCH_MANY", unknown),
        request("OP_MAKE_STUB_PUNCH_MANY", cut),
    )


def user_event_quiet_many():
    """Takes of several files that ask for their sends' checks: with and
    without the descriptor, beside a file that asks none, a file asked
    twice (its second right waits out the first), one whose want byte is
    missing, and one whose check is asked without the right's step."""
    reads = u64(4096) + u32(DM_AT_STAT)
    quiet = user_event(DM_RIGHT_SHARED, 2 | USER_EVENT_ATTRS | USER_EVENT_STAT |
                       USER_EVENT_QUIET, reads + u8(1))
    checked = user_event(DM_RIGHT_SHARED, 2 | USER_EVENT_QUIET, u8(0))
    plain = user_event(DM_RIGHT_SHARED, 2)
    exclusive = user_event(DM_RIGHT_EXCL, 2 | USER_EVENT_QUIET, u8(1))
    no_want = user_event(DM_RIGHT_SHARED, 2 | USER_EVENT_QUIET)
    no_right = user_event(DM_RIGHT_SHARED, 1 | USER_EVENT_QUIET, u8(1))
    return series(
        session(),
        request("OP_USEREVENT_RIGHT_MANY", many([quiet, checked, plain])),
        request("OP_USEREVENT_RIGHT_MANY", many([exclusive, exclusive])),
        request("OP_USEREVENT_RIGHT_MANY", many([quiet, no_want])),
        request("OP_USEREVENT_RIGHT_MANY", many([no_right, quiet])),
        request("OP_USEREVENT_RIGHT_MANY", many([quiet] * 64)),
    )


def set_respond(name=b"rec\0\0\0\0\0"):
    """An OP_SET_DMATTR_RESPOND body of the managed file under the token
    last made."""
    return u64(SID) + data(HANDLE) + TOKEN + data(name) + i32(0) + data(b"record")


def set_respond_many():
    take = request("OP_USEREVENT_RIGHT",
                   user_event(DM_RIGHT_EXCL, 2 | USER_EVENT_ATTRS | USER_EVENT_STAT,
                              u64(4096) + u32(DM_AT_STAT)))
    short = set_respond(b"rec")  # a name of the wrong size
    cut = set_respond()[:-3]     # ends inside the value
    return series(
        session(),
        take,
        request("OP_SET_DMATTR_RESPOND_MANY", many([set_respond(), set_respond()])),
        take,
        request("OP_SET_DMATTR_RESPOND_MANY", many([set_respond(), short])),
        request("OP_SET_DMATTR_RESPOND_MANY", many([cut])),
        request("OP_SET_DMATTR_RESPOND_MANY", many([], 0)),
        request("OP_SET_DMATTR_RESPOND_MANY", many([set_respond()], 65)),
        request("OP_SET_DMATTR_RESPOND_MANY", many([set_respond()]) + u8(0)),
    )


def main():
    for name, make in (("user_event_right_many", user_event_right_many),
                       ("user_event_quiet_many", user_event_quiet_many),
                       ("stub_punch_many", stub_punch_many),
                       ("set_respond_many", set_respond_many)):
        with open(os.path.join(HERE, "seeds", name), "wb") as f:
            f.write(make())


if __name__ == "__main__":
    main()
