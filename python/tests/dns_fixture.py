"""A small DNS server for the tests, on a loopback UDP port: A, AAAA and SRV records from
dicts that a test may change while it runs. The fixture dns (conftest) names it to the
clients ($ZOR_DNS_SERVER), never the machine's own resolver."""

from __future__ import annotations

import socket
import struct
import threading


class DnsServer:
    """Answers A, AAAA and SRV questions from dicts the test may change while it runs;
    "no such name" for any other name."""

    def __init__(self):
        self.hosts = {}     # name -> [ip]
        self.services = {}  # name -> [(priority, weight, port, target)]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _name(labels: str) -> bytes:
        return b"".join(bytes([len(p)]) + p.encode() for p in labels.split(".") if p) + b"\0"

    def _answer(self, q: bytes) -> bytes:
        pos, labels = 12, []
        while q[pos]:
            labels.append(q[pos + 1:pos + 1 + q[pos]].decode())
            pos += 1 + q[pos]
        qtype = struct.unpack("!H", q[pos + 1:pos + 3])[0]
        end = pos + 5
        name = ".".join(labels).lower()
        rrs = []
        for ip in self.hosts.get(name, []):
            family = socket.AF_INET6 if ":" in ip else socket.AF_INET
            if (qtype, family) in ((1, socket.AF_INET), (28, socket.AF_INET6)):
                data = socket.inet_pton(family, ip)
                rrs.append(struct.pack("!HHIH", qtype, 1, 0, len(data)) + data)
        if qtype == 33:
            for prio, weight, port, target in self.services.get(name, []):
                data = struct.pack("!HHH", prio, weight, port) + self._name(target)
                rrs.append(struct.pack("!HHIH", 33, 1, 0, len(data)) + data)
        known = name in self.hosts or name in self.services
        flags = 0x8480 | (0 if known else 3)
        head = q[:2] + struct.pack("!HHHHH", flags, 1, len(rrs), 0, 0)
        return head + q[12:end] + b"".join(self._name(name) + rr for rr in rrs)

    def _serve(self):
        while not self.stopping:
            try:
                q, peer = self.sock.recvfrom(512)
            except OSError:
                return
            if q:
                self.sock.sendto(self._answer(q), peer)

    def stop(self):
        self.stopping = True
        self.sock.close()
