#!/usr/bin/env python3
"""Holds N idle keep-alive connections open against the service, then checks that
a new client is still answered and reports the server's resident memory."""
import resource
import socket
import sys
import time


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    port, pid, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    before = rss_kb(pid)
    conns = []
    request = b"GET /api/customers?pageSize=1 HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    # Drain each first reply so every connection sits idle in keep-alive.
    for s in conns:
        s.settimeout(10)
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
    time.sleep(1)
    held = rss_kb(pid)
    start = time.monotonic()
    probe = socket.create_connection(("127.0.0.1", port))
    probe.settimeout(10)
    probe.sendall(b"GET /api/customers?pageSize=1 HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
    reply = b""
    while True:
        chunk = probe.recv(65536)
        if not chunk:
            break
        reply += chunk
    elapsed = (time.monotonic() - start) * 1000
    ok = reply.startswith(b"HTTP/1.1 200")
    print("idle connections: %d held; new client answered: %s in %.1f ms; server RSS %d KiB before, %d KiB with them held (+%.1f MiB)"
          % (count, "yes" if ok else "NO", elapsed, before, held, (held - before) / 1024.0))
    for s in conns:
        s.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
