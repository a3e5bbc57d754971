#!/usr/bin/env python3
"""Lists the managed file systems through a node's management agent on a
session the test has logged in: one line per file system,
"<mount point> owner <node> preferred <node>", as the agent answers them.

    fs_owners_client.py HOST PORT CAFILE SESSION NUMBER KEY"""
import http.client
import ssl
import struct
import sys
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
VHSM = "urn:vhsm"


def hexvalue(v):
    return struct.pack("<q", v).hex().upper()


class Client:
    def __init__(self, host, port, cafile, session, number, key):
        self.host, self.port = host, port
        self.ctx = ssl.create_default_context(cafile=cafile)
        self.session, self.number, self.key = session, number, key

    def call(self, op, children=""):
        head = ("<SOAP-ENV:Header><vhsm:SessionKey>%d</vhsm:SessionKey>"
                "<vhsm:TransactionNumber>%s</vhsm:TransactionNumber>"
                "<vhsm:TransactionKey>%s</vhsm:TransactionKey></SOAP-ENV:Header>"
                % (self.session, hexvalue(self.number), hexvalue(self.key)))
        body = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:vhsm="%s">%s'
                '<SOAP-ENV:Body><vhsm:%s>%s</vhsm:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>'
                % (ENV, VHSM, head, op, children, op)).encode()
        conn = http.client.HTTPSConnection(self.host, self.port, context=self.ctx, timeout=60)
        conn.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8"})
        reply = conn.getresponse().read()
        conn.close()
        root = ET.fromstring(reply)
        h = root.find("{%s}Header" % ENV)
        if h is not None:
            text = h.findtext("{%s}TransactionKey" % VHSM) or ""
            if text:
                self.key = struct.unpack("<q", bytes.fromhex(text.ljust(16, "0")[:16]))[0]
        fault = root.find(".//{%s}Fault" % ENV)
        if fault is not None:
            raise SystemExit("%s: fault %s" % (op, fault.findtext("faultstring")))
        return root.find("{%s}Body" % ENV)[0]


def child(answer, name):
    for c in answer:
        if c.tag == name:
            return c
    return None


def main():
    host, port, cafile = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    session, number, key = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    c = Client(host, port, cafile, session, number, key)
    sysid = int(c.call("new-HsmSystem")[0].text)
    sid = "<HsmSystemObjectId>%d</HsmSystemObjectId>" % sysid
    ids = [int(i.text) for i in child(c.call("HsmSystem-getMfsVector", sid),
                                      "HsmFileSystemIdVector")]
    rows = []
    for i in ids:
        fid = "<HsmFileSystemObjectId>%d</HsmFileSystemObjectId>" % i
        mp = child(c.call("HsmFileSystem-getMountPoint", fid), "MountPoint").text
        conf = child(c.call("HsmFileSystem-getMfsConfiguration", fid), "response")
        rows.append("%s owner %s preferred %s" % (mp, conf.findtext("SpOwnerNode") or "0",
                                                  conf.findtext("SpPreferredNode") or "0"))
    for r in sorted(rows):
        print(r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
