#!/usr/bin/env python3
# soap_capture.py OUT [PORT...]
#
# Run in a cluster test's network namespace (where the nodes' veth peers
# vudn<n> are): reads every frame that a node sends (AF_PACKET, the frames
# coming in on the vudn ports, so each one counts once), puts the TCP
# streams to and from the given ports (default 23157) together and writes
# one line per SOAP operation it sees to OUT, flushed at once:
#
#   <seconds since start> <src>:<sport> <dst>:<dport> <operation> name=value ...
#
# with the operation's element name (prefix dropped) and its simple child
# elements.  Creates OUT empty once it listens.  Runs until killed.
import re
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

out_path = sys.argv[1]
ports = {int(p) for p in sys.argv[2:]} or {23157}

sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
out = open(out_path, "w", buffering=1)
start = time.monotonic()

# flow -> {"seqs": set, "data": {seq: bytes}, "done": offset of what was reported}
flows = {}
OP = re.compile(rb"<(?:[A-Za-z0-9_-]+:)?(ResponsivenessService[A-Za-z]*|[A-Z][A-Za-z]+)[ >/]")
FIELD = re.compile(rb"<(?:[A-Za-z0-9_-]+:)?([A-Za-z]+)(?: [^>]*)?>([^<]*)</")
BODY = re.compile(rb"<(?:[A-Za-z0-9_-]+:)?Body[^>]*>(.*?)</(?:[A-Za-z0-9_-]+:)?Body>", re.S)


def report(flow, stream):
    for m in BODY.finditer(stream):
        body = m.group(1)
        op = OP.search(body)
        if not op:
            continue
        fields = " ".join(
            "%s=%s" % (k.decode(), v.decode(errors="replace"))
            for k, v in FIELD.findall(body[op.end() - 1:])
        )
        src, sport, dst, dport = flow
        out.write("%.1f %s:%d %s:%d %s %s\n" % (time.monotonic() - start, src, sport, dst, dport,
                                               op.group(1).decode(), fields))


while True:
    frame, addr = sock.recvfrom(65536)
    ifname, pkttype = addr[0], addr[2]
    if not ifname.startswith("vudn") or pkttype == PACKET_OUTGOING:
        continue
    if len(frame) < 14 + 20 or struct.unpack("!H", frame[12:14])[0] != 0x0800:
        continue
    ip = frame[14:]
    ihl = (ip[0] & 0x0F) * 4
    if ip[9] != 6:
        continue
    total = struct.unpack("!H", ip[2:4])[0]
    src = socket.inet_ntoa(ip[12:16])
    dst = socket.inet_ntoa(ip[16:20])
    tcp = ip[ihl:total]
    sport, dport, seq = struct.unpack("!HHI", tcp[:8])
    flags = tcp[13]
    if sport not in ports and dport not in ports:
        continue
    flow = (src, sport, dst, dport)
    if flags & 0x02:  # SYN: a new stream
        flows[flow] = {"isn": seq + 1, "data": {}, "reported": 0}
        continue
    f = flows.get(flow)
    if f is None:
        continue
    payload = tcp[(tcp[12] >> 4) * 4:]
    if payload:
        f["data"][(seq - f["isn"]) & 0xFFFFFFFF] = payload
    # The contiguous stream so far.
    stream = b""
    for off in sorted(f["data"]):
        if off > len(stream):
            break
        stream += f["data"][off][len(stream) - off:]
    end = stream.rfind(b"Envelope>")
    if end >= 0 and end + 9 > f["reported"]:
        report(flow, stream[f["reported"]:end + 9])
        f["reported"] = end + 9
    if flags & 0x05:  # FIN or RST
        flows.pop(flow, None)
