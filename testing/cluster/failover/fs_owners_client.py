#!/usr/bin/env python3
"""Lists the managed file systems through a node's management agent on a
session the test has logged in: one line per file system,
"<mount point> owner <node> preferred <node>", as the agent answers them.

    fs_owners_client.py HOST PORT CAFILE SESSION NUMBER KEY"""
import os
import sys

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from vhsm_client import Client, child  # noqa: E402


def call(c, op, children=""):
    r = c.call(op, children)
    if "fault" in r:
        raise SystemExit("%s: fault %s" % (op, r["fault"]))
    return r["answer"]


def main():
    host, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    session, number, key = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    c = Client(port, cafile, session, number, key, host)
    sysid = int(call(c, "new-HsmSystem")[0].text)
    sid = "<HsmSystemObjectId>%d</HsmSystemObjectId>" % sysid
    ids = [int(i.text) for i in child(call(c, "HsmSystem-getMfsVector", sid),
                                      "HsmFileSystemIdVector")]
    rows = []
    for i in ids:
        fid = "<HsmFileSystemObjectId>%d</HsmFileSystemObjectId>" % i
        mp = child(call(c, "HsmFileSystem-getMountPoint", fid), "MountPoint").text
        conf = child(call(c, "HsmFileSystem-getMfsConfiguration", fid), "response")
        rows.append("%s owner %s preferred %s" % (mp, conf.findtext("SpOwnerNode") or "0",
                                                  conf.findtext("SpPreferredNode") or "0"))
    for r in sorted(rows):
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
