#!/usr/bin/env python3
"""A TCP relay for the cluster tests: the storage-server test peer listens
on the test's loopback, which the nodes (network namespaces of their own)
cannot reach; this relay listens on ADDRESS:PORT (the bridge) and passes
every connection on to 127.0.0.1:TARGET, both ways, until either side
closes.

    tcp_relay.py ADDRESS PORT TARGET READYFILE

READYFILE is written once the relay listens."""
import socket
import sys
import threading


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def serve(conn):
    try:
        up = socket.create_connection(("127.0.0.1", TARGET), timeout=30)
        up.settimeout(None)
    except OSError:
        conn.close()
        return
    a = threading.Thread(target=pump, args=(conn, up), daemon=True)
    b = threading.Thread(target=pump, args=(up, conn), daemon=True)
    a.start()
    b.start()
    a.join()
    b.join()
    conn.close()
    up.close()


address, port, TARGET, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, port))
listener.listen(32)
with open(ready, "w") as f:
    f.write("listening\n")
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
