#!/usr/bin/env python3
"""A small client of the management interface for the agent's tests: SOAP
envelopes over HTTPS (http.client), answers read with xml.etree.

    vhsm_client.py PORT CAFILE SCENARIO

Each scenario prints one line per step, "step: value", and exits 0; the
test compares the lines."""
import http.client
import ssl
import struct
import sys
import time
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
VHSM = "urn:vhsm"
NO_SESSION = 57005


def hexvalue(v):
    return struct.pack("<q", v).hex().upper()


def envelope(op, key, number=0, tkey=0, children="", header=True):
    head = ""
    if header:
        head = ("<SOAP-ENV:Header><vhsm:SessionKey>%d</vhsm:SessionKey>"
                "<vhsm:TransactionNumber>%s</vhsm:TransactionNumber>"
                "<vhsm:TransactionKey>%s</vhsm:TransactionKey></SOAP-ENV:Header>"
                % (key, hexvalue(number), hexvalue(tkey)))
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:vhsm="%s">%s'
            '<SOAP-ENV:Body><vhsm:%s>%s</vhsm:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>'
            % (ENV, VHSM, head, op, children, op))


class Client:
    def __init__(self, port, cafile):
        self.port = port
        self.ctx = ssl.create_default_context(cafile=cafile)

    def call(self, op, key, **kw):
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=20)
        body = envelope(op, key, **kw).encode()
        conn.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8"})
        reply = conn.getresponse().read()
        conn.close()
        root = ET.fromstring(reply)
        out = {}
        fault = root.find(".//{%s}Fault" % ENV)
        if fault is not None:
            out["fault"] = fault.findtext("faultstring")
        h = root.find("{%s}Header" % ENV)
        if h is not None:
            out["key"] = int(h.findtext("{%s}SessionKey" % VHSM) or "0")
            for name in ("TransactionNumber", "TransactionKey"):
                text = h.findtext("{%s}%s" % (VHSM, name)) or ""
                out[name] = struct.unpack("<q", bytes.fromhex(text.ljust(16, "0")[:16]))[0]
        body = root.find("{%s}Body" % ENV)
        if body is not None and len(body) and "fault" not in out:
            out["response"] = body[0].tag.split("}")[-1]
            out["children"] = {c.tag: (c.text or "") for c in body[0]}
        return out


def main():
    port, cafile, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    c = Client(port, cafile)
    if scenario == "open":
        a = c.call("OpenSession", NO_SESSION)
        b = c.call("OpenSession", NO_SESSION)
        print("response:", a.get("response"), a["children"].get("result"))
        print("keys differ:", a["key"] != b["key"], "random:", a["key"] not in (0, 1, 2, NO_SESSION))
        print("transaction:", a["TransactionNumber"], a["TransactionKey"])
        for key in (1234, 0):
            print("open %d:" % key, c.call("OpenSession", key).get("fault"))
        first = c.call("CloseSession", a["key"])
        print("close:", first.get("key"), first.get("TransactionNumber"), first.get("TransactionKey"))
        print("close again:", c.call("CloseSession", a["key"]).get("fault"))
        c.call("CloseSession", b["key"])
    elif scenario == "beforelogin":
        s = c.call("OpenSession", NO_SESSION)["key"]
        for op, children in (("new-HsmSystem", ""), ("HsmSystem-getMfsVector",
                             "<HsmSystemObjectId>1</HsmSystemObjectId>"),
                             ("GetAgentInfo", ""), ("PingSession", ""),
                             ("HsmFileSystem-getFsStatistics",
                              "<HsmFileSystemObjectId>1</HsmFileSystemObjectId>")):
            print(op + ":", c.call(op, s, number=5, children=children).get("fault"))
        print("no header:", c.call("PingSession", s, header=False).get("fault"))
        print("both values:", c.call("DoAuthenticationPart2", s, number=5, tkey=7,
                                     children="<Message>0000000000000000</Message>").get("fault"))
        print("part2 first:", c.call("DoAuthenticationPart2", s, number=5,
                                     children="<Message>0000000000000000</Message>").get("fault"))
        long_name = "N" * 65
        print("long name:", c.call("DoAuthenticationPart1", s, children="<NodeName>%s</NodeName>"
                                   "<Message>%s</Message>" % (long_name, "00" * 16)).get("fault"))
        print("64 bytes:", c.call("DoAuthenticationPart1", s, children="<NodeName>%s</NodeName>"
                                  "<Message>%s</Message>" % ("N" * 64, "00" * 16)).get("fault"))
        print("unknown:", c.call("PingSession", 424242).get("fault"))
        c.call("CloseSession", s)
    elif scenario == "expire":
        a = c.call("OpenSession", NO_SESSION)["key"]
        b = c.call("OpenSession", NO_SESSION)["key"]
        time.sleep(1.0)
        print("b at 1s:", c.call("PingSession", b).get("fault"))
        time.sleep(2.5)
        print("a at 3.5s:", c.call("PingSession", a).get("fault"))
        time.sleep(1.0)
        print("b at 4.5s:", c.call("PingSession", b).get("fault"))
    else:
        print("unknown scenario", scenario)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
