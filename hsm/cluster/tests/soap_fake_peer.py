#!/usr/bin/env python3
"""A stand-in daemon of the hsm SOAP interface for the tests.

Serves HTTP POSTs on host:port; every request's operation and children go
to the log file as one line of JSON.  As a scout it answers
CheckCommunicationPartner with 0, IsScoutManagerOfFileSystem with 0 for the
file systems it manages (else 1), and the other scout operations with the
configured result.  One-way messages are logged and the connection closed.

Modes: normal; fault (every answer a SOAP fault); hang (reads the request
and never answers).

  soap_fake_peer.py --bind HOST:PORT --log FILE [--manages FS,...]
                    [--result N] [--mode MODE] [--ready FILE] [--name NAME]
"""
import argparse
import json
import socketserver
import sys
import time
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, HTTPServer

NS = "urn:vud:hsm:comm"
ENV = "http://schemas.xmlsoap.org/soap/envelope/"

ONE_WAY = {
    "ResponsivenessServiceJoin", "ResponsivenessServiceLeave", "ResponsivenessServicePing",
    "ResponsivenessServiceJoinResponse", "ResponsivenessServiceLeaveResponse",
    "ResponsivenessServicePingResponse", "ResponsivenessServicePeerFails",
    "SynchronizeDMAPIDispositions",
}


def envelope(body):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:hsm="%s">'
            '<SOAP-ENV:Body>%s</SOAP-ENV:Body></SOAP-ENV:Envelope>' % (ENV, NS, body))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        opts = self.server.opts
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        try:
            body = ET.fromstring(data).find("{%s}Body" % ENV)
            elem = list(body)[0]
            op = elem.tag.split("}")[1] if elem.tag.startswith("{" + NS + "}") else elem.tag
            fields = {c.tag: (c.text or "") for c in elem}
        except Exception as e:  # noqa: BLE001 - logged for the test
            op, fields = "unparsable", {"error": str(e)}
        with open(opts.log, "a") as f:
            f.write(json.dumps({"name": opts.name, "op": op, "fields": fields,
                                "soapaction": self.headers.get("SOAPAction")}) + "\n")
        if opts.mode == "hang":
            time.sleep(3600)
            return
        if opts.mode == "fault":
            self.answer(500, envelope(
                "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>"
                "<faultstring>fake scout refuses</faultstring></SOAP-ENV:Fault>"))
            return
        if op in ONE_WAY:
            self.close_connection = True
            return
        if op == "CheckCommunicationPartner":
            result = 0
        elif op == "IsScoutManagerOfFileSystem":
            result = 0 if fields.get("FileSystem") in opts.manages else 1
        else:
            result = opts.result
        self.answer(200, envelope("<hsm:%sResponse><result>%d</result></hsm:%sResponse>"
                                  % (op, result, op)))

    def answer(self, code, text):
        raw = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(raw)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(raw)
        self.close_connection = True


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--manages", default="")
    p.add_argument("--result", type=int, default=0)
    p.add_argument("--mode", default="normal")
    p.add_argument("--ready")
    p.add_argument("--name", default="peer")
    opts = p.parse_args()
    opts.manages = set(x for x in opts.manages.split(",") if x)
    host, port = opts.bind.rsplit(":", 1)
    srv = Server((host, int(port)), Handler)
    srv.opts = opts
    if opts.ready:
        with open(opts.ready, "w") as f:
            f.write("ready\n")
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
