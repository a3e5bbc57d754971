"""A client of the management agent's interface for tests: SOAP envelopes
over HTTPS (http.client), answers read with xml.etree, on a session that the
test has logged in (its session key, transaction number and key)."""
import http.client
import ssl
import struct
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
ENC = "http://schemas.xmlsoap.org/soap/encoding/"
VHSM = "urn:vhsm"


def hexvalue(v):
    return struct.pack("<q", v).hex().upper()


class Client:
    def __init__(self, port, cafile, session, number, key, host="localhost"):
        self.host, self.port = host, port
        self.ctx = ssl.create_default_context(cafile=cafile)
        self.session, self.number, self.key = session, number, key

    def call(self, op, children=""):
        """{"fault": text} or {"element": tag, "answer": the body's element};
        the transaction key the agent answers is kept for the next call."""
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
            return {"fault": fault.findtext("faultstring")}
        answer = root.find("{%s}Body" % ENV)[0]
        return {"element": answer.tag, "answer": answer}


def child(answer, name):
    for c in answer:
        if c.tag == name:
            return c
    return None
