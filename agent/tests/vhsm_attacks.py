#!/usr/bin/env python3
"""What a hostile client sends the management agent, for its tests: requests
cut short or not well formed, lengths that are not valid, connections that
never finish sending, another client's session, login steps in a row, and
namespace names a request should not get back.  Raw TLS sockets (ssl) where
the framing matters, http.client otherwise; answers read with xml.etree.

    vhsm_attacks.py PORT CAFILE SCENARIO [cert=PEM] [source=ADDRESS] [ARGS...]

Each scenario prints one line per step, "step: value", and exits 0; the
test compares the lines."""
import http.client
import re
import select
import socket
import ssl
import struct
import sys
import time
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
ENV12 = "http://www.w3.org/2003/05/soap-envelope"
VHSM = "urn:vhsm"
NO_SESSION = 57005


def hexvalue(v):
    return struct.pack("<q", v).hex().upper()


def envelope(op, key, number=0, tkey=0, children="", env=ENV, extra_ns=""):
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:vhsm="%s"%s>'
            "<SOAP-ENV:Header><vhsm:SessionKey>%d</vhsm:SessionKey>"
            "<vhsm:TransactionNumber>%s</vhsm:TransactionNumber>"
            "<vhsm:TransactionKey>%s</vhsm:TransactionKey></SOAP-ENV:Header>"
            "<SOAP-ENV:Body><vhsm:%s>%s</vhsm:%s></SOAP-ENV:Body></SOAP-ENV:Envelope>"
            % (env, VHSM, extra_ns, key, hexvalue(number), hexvalue(tkey), op, children, op))


class Agent:
    def __init__(self, port, cafile, cert=None, source="127.0.0.1"):
        self.port, self.source = port, source
        self.ctx = ssl.create_default_context(cafile=cafile)
        if cert:
            self.ctx.load_cert_chain(cert)

    def tls(self, timeout=10):
        raw = socket.create_connection(("localhost", self.port), timeout=timeout,
                                       source_address=(self.source, 0))
        return self.ctx.wrap_socket(raw, server_hostname="localhost")

    def raw(self, data, timeout=10):
        """Sends data as it is; (seconds, status, body, closed after it)."""
        start = time.time()
        s = self.tls(timeout)
        s.sendall(data)
        reply = b""
        closed = False
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                reply += chunk
        except (socket.timeout, ssl.SSLError, ConnectionError):
            pass
        s.close()
        took = time.time() - start
        head, _, body = reply.partition(b"\r\n\r\n")
        status = head.split(b" ")[1].decode() if head.startswith(b"HTTP/") else "none"
        return took, status, body, closed

    def call(self, op, key, **kw):
        conn = http.client.HTTPSConnection("localhost", self.port, context=self.ctx, timeout=20,
                                           source_address=(self.source, 0))
        body = envelope(op, key, **kw).encode()
        conn.request("POST", "/", body, {"Content-Type": "text/xml; charset=utf-8"})
        reply = conn.getresponse().read()
        conn.close()
        return read_answer(reply)


def read_answer(reply):
    out = {}
    try:
        root = ET.fromstring(reply)
    except ET.ParseError as e:
        return {"fault": "not XML: %s" % e}
    out["root"] = root
    fault = root.find(".//{%s}Fault" % ENV)
    if fault is None:
        fault = root.find(".//{%s}Fault" % ENV12)
    if fault is not None:
        text = fault.findtext("faultstring")
        if text is None:
            text = fault.findtext(".//{%s}Text" % ENV12)
        out["fault"] = text
    h = root.find("{%s}Header" % ENV)
    if h is None:
        h = root.find("{%s}Header" % ENV12)
    if h is not None:
        out["key"] = int(h.findtext("{%s}SessionKey" % VHSM) or "0")
        for name in ("TransactionNumber", "TransactionKey"):
            text = h.findtext("{%s}%s" % (VHSM, name)) or ""
            out[name] = struct.unpack("<q", bytes.fromhex(text.ljust(16, "0")[:16]))[0]
    body = root.find("{%s}Body" % ENV)
    if body is None:
        body = root.find("{%s}Body" % ENV12)
    if body is not None and len(body) and "fault" not in out:
        out["response"] = body[0].tag.split("}")[-1]
        out["children"] = {c.tag: (c.text or "") for c in body[0]}
    return out


def http_request(body, length=None, extra=""):
    if isinstance(body, str):
        body = body.encode()
    if length is None:
        length = str(len(body))
    head = ("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/xml; charset=utf-8\r\n"
            "%s" % extra)
    if length != "":
        head += "Content-Length: %s\r\n" % length
    return (head + "\r\n").encode() + body


def fault_of(body):
    a = read_answer(body)
    return a.get("fault") or a.get("response") or "none"


def scenario_framing(agent):
    good = envelope("OpenSession", NO_SESSION)
    cases = [
        ("cut short", http_request(good[:len(good) - 40])),
        ("unclosed", http_request(good.replace("</SOAP-ENV:Body></SOAP-ENV:Envelope>", ""))),
        ("chunked cut short",
         b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
         + ("%x\r\n" % (len(good) - 30)).encode() + good[:len(good) - 30].encode()
         + b"\r\n0\r\n\r\n"),
        ("mismatched tags", http_request(good.replace("</vhsm:OpenSession>",
                                                      "</vhsm:CloseSession>"))),
    ]
    for name, data in cases:
        took, status, body, _ = agent.raw(data)
        print("%s: %s %s at once %s" % (name, status, fault_of(body), took < 3))
    for name, length in (("negative length", "-5"), ("length not a number", "12abc"),
                         ("length with sign", "+%d" % len(good))):
        took, status, body, closed = agent.raw(http_request(good, length))
        print("%s: %s closed %s at once %s" % (name, status, closed, took < 3))
    took, status, body, closed = agent.raw(
        http_request(good, extra="Content-Length: %d\r\n" % (len(good) + 1)))
    print("two lengths: %s closed %s" % (status, closed))
    # Whole requests in both framings are served.
    took, status, body, _ = agent.raw(http_request(good))
    print("whole: %s %s" % (status, fault_of(body)))
    took, status, body, _ = agent.raw(
        b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
        + ("%x\r\n" % 50).encode() + good[:50].encode() + b"\r\n"
        + ("%x\r\n" % (len(good) - 50)).encode() + good[50:].encode() + b"\r\n0\r\n\r\n")
    print("chunked whole: %s %s" % (status, fault_of(body)))


def scenario_names(agent):
    """Namespace names: the answer carries the canonical ones."""
    odd = ' xmlns:xsi="http://www.w3.org/&#x1;/XMLSchema-instance"'
    a = agent.call("OpenSession", NO_SESSION, extra_ns=odd)
    print("odd xsi: %s" % a.get("response", a.get("fault")))
    odd = ' xmlns:xsd="http://www.w3.org/1999/XMLSchema"'
    took, status, body, _ = agent.raw(http_request(envelope("OpenSession", NO_SESSION,
                                                            extra_ns=odd)))
    print("old xsd echoed: %s" % (b"1999" in body))
    took, status, body, _ = agent.raw(http_request(envelope("OpenSession", NO_SESSION,
                                                            env=ENV12)))
    a = read_answer(body)
    ns = re.findall(rb'xmlns:SOAP-ENV="([^"]*)"', body)
    print("soap 1.2: %s %s" % (a.get("response", a.get("fault")),
                               [n.decode() for n in ns]))
    # A control character in the envelope's namespace name: the fault is XML.
    took, status, body, _ = agent.raw(http_request(envelope(
        "OpenSession", NO_SESSION, env="http://www.w3.org/&#x1;/soap-envelope")))
    print("odd envelope: %s %s" % (status, "not XML" not in fault_of(body)))


def scenario_documents(agent, addresses, per_address):
    """Documents that cost a parser dear, each within the body limit: deep
    nesting, entity expansion, many attributes or namespace declarations
    on one element, nested declarations, a long name, a body of one-byte
    chunks.  A line per case: status, the answer, whether it came within
    5 s.  Then per_address
    connections from each of the addresses, each with a document of many
    attributes, beside a good client that must be served at once."""
    head = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:vhsm="%s">'
            "<SOAP-ENV:Header><vhsm:SessionKey>%d</vhsm:SessionKey></SOAP-ENV:Header>"
            "<SOAP-ENV:Body><vhsm:OpenSession>" % (ENV, VHSM, NO_SESSION))
    tail = "</vhsm:OpenSession></SOAP-ENV:Body></SOAP-ENV:Envelope>"
    depth = 500000
    laughs = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
              + "".join('<!ENTITY lol%d "%s">' % (i, ("&lol%s;" % ("" if i == 1 else i - 1)) * 10)
                        for i in range(1, 10))
              + ']>' + head[len('<?xml version="1.0" encoding="UTF-8"?>'):]
              + "<Pad>&lol9;</Pad>" + tail)

    def attributes(n, form='a%d="x"'):
        return " ".join(form % (i, i) if form.count("%d") == 2 else form % i for i in range(n))

    declarations = attributes(60, 'xmlns:n%d="urn:%d"')
    cases = [
        ("deep nesting", head + "<a>" * depth + "</a>" * depth + tail),
        ("deep nesting unclosed", head + "<a>" * depth),
        ("entity expansion", laughs),
        ("many attributes", head + "<Pad " + attributes(100000) + "/>" + tail),
        # The runtime ends a comment at "--" and the next '>'.
        ("attributes behind a comment", head + "<!-- --x><Pad " + attributes(100000) + "/> -->"
         + tail),
        ("many namespaces", head + "<Pad " + attributes(60000, 'xmlns:n%d="urn:%d"') + "/>"
         + tail),
        ("nested namespaces", head + ("<Pad %s>" % declarations) * 3000 + "</Pad>" * 3000
         + tail),
        ("long name", head + "<" + "n" * 3000000 + "/>" + tail),
        ("attributes in quotes", head + "<Pad a=\"%s\" b='%s'/>" % ("=" * 100000, "=>" * 100000)
         + tail),
    ]
    for name, doc in cases:
        took, status, body, _ = agent.raw(http_request(doc), timeout=30)
        print("%s: %s %s in time %s" % (name, status, fault_of(body), took < 5))

    # A body of 1.3 million chunks of one byte, within the limit.
    tiny_chunks = (b"POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                   + b"".join(b"1\r\n" + bytes([c]) + b"\r\n" for c in (head + tail).encode())
                   + b"1\r\n \r\n" * 1300000 + b"0\r\n\r\n")
    took, status, body, _ = agent.raw(tiny_chunks, timeout=60)
    print("chunks of a byte: %s %s in time %s" % (status, fault_of(body), took < 5))
    costly = http_request(head + "<Pad " + attributes(200000) + "/>" + tail)
    held = []
    for address in addresses:
        for i in range(per_address):
            raw = socket.create_connection(("127.0.0.1", agent.port), timeout=30,
                                           source_address=(address, 0))
            s = agent.ctx.wrap_socket(raw, server_hostname="localhost")
            s.sendall(costly)
            held.append(s)
    start = time.time()
    try:
        a = agent.call("OpenSession", NO_SESSION)
        answer = a.get("response", a.get("fault"))
    except Exception as e:  # the good client's wait ended: how is the answer
        answer = "no answer (%s)" % e
    print("beside costly documents: %s at once %s" % (answer, time.time() - start < 3))
    for s in held:
        s.close()


def scenario_buffers(agent, addresses, per_address):
    """per_address connections from each of the addresses, each sending all
    but the last bytes of a request of the largest body; how many the agent
    closed, then a good client."""
    head = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:vhsm="%s">'
            "<SOAP-ENV:Body><vhsm:OpenSession><Pad>" % (ENV, VHSM))
    tail = "</Pad></vhsm:OpenSession></SOAP-ENV:Body></SOAP-ENV:Envelope>"
    big = http_request(head + "x" * (4 * 1024 * 1024 - len(head) - len(tail)) + tail)
    held, refused = [], 0
    for address in addresses:
        for i in range(per_address):
            raw = socket.create_connection(("127.0.0.1", agent.port), timeout=30,
                                           source_address=(address, 0))
            s = agent.ctx.wrap_socket(raw, server_hostname="localhost")
            try:
                s.sendall(big[:-10])
                held.append(s)
            except (ssl.SSLError, OSError):
                refused += 1
                s.close()
    # The agent reads what the kernel holds for it in its own time: wait
    # (up to 20 s) until it has closed one.
    closed = refused
    for s in held:
        s.setblocking(False)
    until = time.time() + 20
    while closed == 0 and time.time() < until:
        time.sleep(0.2)
        for s in held:
            try:
                data = s.recv(4096)
                if data.startswith(b"HTTP/1.1 503") or not data:
                    closed += 1
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLError, OSError):
                closed += 1
    print("largest requests sent: %d" % (len(addresses) * per_address))
    print("closed by the agent: %s" % (closed > 0))
    for s in held:
        s.close()
    time.sleep(0.5)
    start = time.time()
    a = agent.call("OpenSession", NO_SESSION)
    print("good client afterwards: %s at once %s" % (a.get("response", a.get("fault")),
                                                     time.time() - start < 3))


def scenario_slow(agent, addresses, per_address, total):
    """total connections that never finish sending, per_address from each of
    the other addresses in turn, beside a good client that must be served
    at once."""
    held = []
    kinds = {"tcp": 0, "tls": 0, "body": 0}
    for n, address in enumerate(addresses):
        for i in range(min(per_address, total - len(held))):
            kind = ("tcp", "tls", "body")[(n + i) % 3]
            raw = socket.create_connection(("127.0.0.1", agent.port), timeout=5,
                                           source_address=(address, 0))
            s = raw
            if kind != "tcp":
                s = agent.ctx.wrap_socket(raw, server_hostname="localhost")
                if kind == "tls":
                    s.sendall(b"POST / HTTP/1.1\r\nHost: loc")
                else:
                    s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 900\r\n\r\n<SOAP-ENV:Env")
            held.append(s)
            kinds[kind] += 1
    print("idle connections: %d" % len(held))
    start = time.time()
    a = agent.call("OpenSession", NO_SESSION)
    print("good client: %s at once %s" % (a.get("response", a.get("fault")),
                                          time.time() - start < 2))
    # One more from a full address is closed at once.
    extra = socket.create_connection(("127.0.0.1", agent.port), timeout=5,
                                     source_address=(addresses[0], 0))
    ready, _, _ = select.select([extra], [], [], 2)
    closed = bool(ready) and extra.recv(1) == b""
    print("beyond the address's cap: closed %s" % closed)
    extra.close()
    # The agent drops them once their deadlines pass.
    deadline = time.time() + 25
    open_ = list(held)
    while open_ and time.time() < deadline:
        ready, _, _ = select.select(open_, [], [], 1)
        for s in ready:
            try:
                data = s.recv(4096)
            except (ssl.SSLError, ConnectionError, socket.timeout):
                data = b""
            if not data:
                open_.remove(s)
    print("dropped by the agent: %s" % (not open_))
    for s in held:
        s.close()


def scenario_takeover(agent, session, number, key, other_source, other_cert):
    """Another peer with the session's id: refused, and the owner keeps it."""
    other = Agent(agent.port, CAFILE, cert=other_cert, source=other_source)
    print("other ping key 0: %s" % other.call("PingSession", session).get("fault"))
    guessed = other.call("PingSession", session, number=5, tkey=key)
    print("other ping guessed key: %s" % guessed.get("fault"))
    print("other login step: %s" % other.call(
        "DoAuthenticationPart2", session, children="<Message>0000000000000000</Message>"
    ).get("fault"))
    print("other close: %s" % other.call("CloseSession", session).get("fault"))
    mine = agent.call("PingSession", session, number=number + 1, tkey=key)
    print("owner ping: %s %s" % (mine.get("response", mine.get("fault")),
                                 mine.get("TransactionKey") == number + 1 + key))
    closed = agent.call("CloseSession", session)
    print("owner close: %s" % closed.get("response", closed.get("fault")))


def scenario_logins(agent, other_source):
    """First login steps in a row from one address."""
    s = agent.call("OpenSession", NO_SESSION)["key"]
    step = "<NodeName>NODEA</NodeName><Message>%s</Message>" % ("00" * 16)

    def part1(who=agent):
        a = who.call("DoAuthenticationPart1", s if who is agent else t, children=step)
        return a.get("response", a.get("fault"))

    other = Agent(agent.port, CAFILE, source=other_source)
    t = other.call("OpenSession", NO_SESSION)["key"]
    print("first: %s" % part1())
    print("at once again: %s" % part1())
    for wait in (0.3, 0.6, 1.1, 2.1):
        time.sleep(wait)
        print("after %.1f s: %s" % (wait, part1()))
    time.sleep(4.2)
    print("after the fifth, 4.2 s later: %s" % part1())
    print("another address: %s" % part1(other))


CAFILE = None


def main():
    global CAFILE
    port, CAFILE, scenario = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    args = sys.argv[4:]
    cert, source = None, "127.0.0.1"
    while args and args[0].split("=")[0] in ("cert", "source"):
        name, _, value = args.pop(0).partition("=")
        if name == "cert":
            cert = value
        else:
            source = value
    agent = Agent(port, CAFILE, cert=cert, source=source)
    if scenario == "framing":
        scenario_framing(agent)
    elif scenario == "names":
        scenario_names(agent)
    elif scenario == "documents":
        scenario_documents(agent, args[0].split(","), int(args[1]))
    elif scenario == "buffers":
        scenario_buffers(agent, args[0].split(","), int(args[1]))
    elif scenario == "slow":
        scenario_slow(agent, args[0].split(","), int(args[1]), int(args[2]))
    elif scenario == "takeover":
        scenario_takeover(agent, int(args[0]), int(args[1]), int(args[2]), args[3],
                          args[4] if len(args) > 4 else None)
    elif scenario == "logins":
        scenario_logins(agent, args[0])
    else:
        print("unknown scenario", scenario)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
