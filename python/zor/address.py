"""Endpoint addresses as people write them: "unix:PATH" for a local-domain socket,
"shm:PATH" for the same socket where a native client would move to shared memory (this
package, standard library only, stays on the socket: its clients' data_path says so),
"tcp:HOST:PORT" for TCP to a HOST that is a dotted-decimal IPv4 address, an IPv6 address in
brackets ("tcp:[::1]:7000") or a host name, "tls:HOST:PORT" for TLS over it (zor.tls: the
host's certificate must name HOST), "srv:_SERVICE._tcp.DOMAIN" for the hosts that the SRV
records of DNS name, "srv+tls:_SERVICE._tcp.DOMAIN" for TLS to them (each target's
certificate must name the target's host as its record gives it). The syntax and the
default local socket are those of zorhost and zorctl: $ZOR_ADDRESS when set, else
$XDG_RUNTIME_DIR/zor/zorhost.sock, else /tmp/zor-UID/zorhost.sock, used only when its
folder is private to this user.

Host names are looked up by the standard library (getaddrinfo: the hosts file, then the
machine's resolver); SRV records through dnspython (python3-dnspython), imported only when
an srv: address is used. $ZOR_DNS_SERVER="IP:PORT" names the DNS server to ask for SRV
records and their targets' addresses, as it does for the library's clients.
"""

from __future__ import annotations

import errno
import os
import random
import re
import selectors
import socket
import stat
import time
from dataclasses import dataclass

from . import codes
from .errors import AddressError, ZorConnectionError, ZorError, ZorTimeout

#: the time between two connection attempts while the earlier ones are still connecting
ATTEMPT_INTERVAL = 0.25

#: the most path characters a local-domain address carries
MAX_SOCKET_PATH = 105


@dataclass(frozen=True)
class Address:
    kind: str  # "unix", "tcp", "tls", "srv" or "srv+tls"
    path: str = ""
    ip: str = ""  # tcp: the host: dotted IPv4, IPv6 (no brackets) or a host name
    port: int = 0
    name: str = ""  # srv, srv+tls: the name of the SRV records
    shm: bool = False  # written "shm:PATH": a unix address whose native clients use shm

    def __str__(self) -> str:
        if self.kind == "unix":
            return ("shm:" if self.shm else "unix:") + self.path
        if self.kind in ("srv", "srv+tls"):
            return self.kind + ":" + self.name
        host = "[%s]" % self.ip if ":" in self.ip else self.ip
        return "%s:%s:%d" % (self.kind, host, self.port)

    @property
    def secure(self) -> bool:
        """TLS over the TCP connection: tls: and srv+tls:."""
        return self.kind in ("tls", "srv+tls")

    @property
    def family(self) -> int:
        if self.kind == "unix":
            return socket.AF_UNIX
        return socket.AF_INET6 if ":" in self.ip else socket.AF_INET

    @property
    def sockaddr(self):
        return self.path if self.kind == "unix" else (self.ip, self.port)


_LABEL = re.compile(r"[A-Za-z0-9_-]{1,63}\Z")


def _host_problem(name: str) -> str | None:
    """Why name is no host name, or None: the library's rule (labels of letters, digits,
    '-' and '_', 1 to 63 characters each, 253 in all; digits and dots alone are a mistyped
    IPv4 address)."""
    if not name:
        return "no host name"
    bare = name[:-1] if name.endswith(".") else name
    if not bare or len(bare) > 253:
        return "not a host name (1 to 253 characters): '%s'" % name
    for label in bare.split("."):
        if not label or len(label) > 63:
            return "not a host name (each dot-separated part 1 to 63 characters): '%s'" % name
        if not _LABEL.match(label):
            return "not an IP address or host name: '%s'" % name
    if all(c.isdigit() or c == "." for c in bare):
        return "not a dotted-decimal IPv4 address: '%s'" % name
    return None


def _is_ip(host: str, family: int) -> bool:
    try:
        socket.inet_pton(family, host)
        return True
    except (OSError, ValueError):
        return False


def _parse_host_port(text: str, rest: str, form: str):
    """(host, port) of the HOST:PORT after a tcp: prefix (text is the whole address)."""
    if rest.startswith("["):
        close = rest.find("]")
        if close < 0 or rest[close + 1:close + 2] != ":":
            raise AddressError("expected %s:[IPv6]:PORT, got '%s'" % (form, text))
        host, port = rest[1:close], rest[close + 2:]
        if not _is_ip(host, socket.AF_INET6):
            raise AddressError("not an IPv6 address: '%s'" % host)
    else:
        host, colon, port = rest.rpartition(":")
        if not colon:
            raise AddressError("expected %s:HOST:PORT, got '%s'" % (form, text))
        if _is_ip(host, socket.AF_INET6):
            raise AddressError("an IPv6 address goes in brackets: %s:[%s]:%s"
                               % (form, host, port))
        if not _is_ip(host, socket.AF_INET):
            why = _host_problem(host)
            if why:
                raise AddressError(why)
    if not port.isascii() or not port.isdigit() or int(port) > 65535:
        raise AddressError("not a port number (0-65535): '%s'" % port)
    return host, int(port)


def parse_address(text: str) -> Address:
    """Parses "unix:PATH", "shm:PATH", "tcp:HOST:PORT", "tls:HOST:PORT", "srv:NAME" or
    "srv+tls:NAME"; looks nothing up. Raises AddressError with a message for people."""
    shm = text.startswith("shm:")
    if shm or text.startswith("unix:"):
        path = text[4:] if shm else text[5:]
        if not path:
            raise AddressError("empty socket path in '%s'" % text)
        if len(path.encode("utf-8", "surrogateescape")) > MAX_SOCKET_PATH:
            raise AddressError("socket path longer than %d characters: '%s'"
                               % (MAX_SOCKET_PATH, path))
        if "\0" in path:
            raise AddressError("a socket path cannot hold a NUL")
        return Address("unix", path=path, shm=shm)
    if text.startswith(("tcp:", "tls:")):
        kind = text[:3]
        host, port = _parse_host_port(text, text[4:], kind)
        return Address(kind, ip=host, port=port)
    if text.startswith(("srv:", "srv+tls:")):
        kind, _, name = text.partition(":")
        if not name:
            raise AddressError("expected %s:_SERVICE._tcp.DOMAIN, got '%s'" % (kind, text))
        why = _host_problem(name)
        if why:
            raise AddressError(why)
        return Address(kind, name=name)
    raise AddressError("unknown address '%s' (use unix:PATH, shm:PATH, tcp:HOST:PORT, "
                       "tls:HOST:PORT, srv:NAME or srv+tls:NAME)" % text)


def default_socket_path() -> str:
    xdg = os.environ.get("XDG_RUNTIME_DIR")
    if xdg:
        return xdg + "/zor/zorhost.sock"
    return "/tmp/zor-%d/zorhost.sock" % os.getuid()


def _private_problem(folder: str, st: os.stat_result) -> str | None:
    if not stat.S_ISDIR(st.st_mode):
        return "is not a directory"
    if st.st_uid != os.geteuid():
        return "belongs to another user"
    if st.st_mode & 0o077:
        return "is open to other users (mode %04o); expected 0700" % (st.st_mode & 0o7777)
    return None


def check_socket_folder(socket_path: str) -> None:
    """Raises AddressError when the folder of the default socket could hold a stranger's
    socket: not a directory, another user's, or open to others. A missing folder is fine
    (then nothing listens there)."""
    folder = os.path.dirname(socket_path) or "."
    try:
        st = os.lstat(folder)
    except FileNotFoundError:
        return
    except OSError as e:
        raise AddressError("cannot inspect %s: %s" % (folder, e.strerror)) from None
    why = _private_problem(folder, st)
    if why:
        raise AddressError("will not use the default socket unix:%s: %s %s (name the socket "
                           "with an address to use it anyway)" % (socket_path, folder, why))


def make_private_dir(folder: str) -> None:
    """Creates folder with mode 0700 when missing and checks it is private; what a server
    does before it listens on the default socket. Raises AddressError."""
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError as e:
        raise AddressError("cannot create %s: %s" % (folder, e.strerror)) from None
    why = _private_problem(folder, os.lstat(folder))
    if why:
        raise AddressError("%s %s" % (folder, why))


def resolve(address: str | Address | None, *, for_server: bool = False) -> Address:
    """The address to use: the one given, else (None or "") $ZOR_ADDRESS when set and not
    empty, else the default socket (whose folder must be private: checked for a client,
    created and checked for a server). The library's clients choose by the same rule."""
    if isinstance(address, Address):
        return address
    if address:
        return parse_address(address)
    env = os.environ.get("ZOR_ADDRESS")
    if env:
        try:
            return parse_address(env)
        except AddressError as e:
            raise AddressError("ZOR_ADDRESS: %s" % e) from None
    path = default_socket_path()
    if for_server:
        make_private_dir(os.path.dirname(path))
    else:
        check_socket_folder(path)
    return Address("unix", path=path)


# Connecting over TCP: names, SRV records, staggered attempts


def _dns_server():
    """(ip, port) of $ZOR_DNS_SERVER ("IP", "IP:PORT", "[IPv6]:PORT"), or None."""
    text = os.environ.get("ZOR_DNS_SERVER", "")
    if not text:
        return None
    host, port = text, "53"
    if text.startswith("["):
        close = text.find("]")
        host, rest = text[1:close], text[close + 1:]
        if close < 0 or (rest and not rest.startswith(":")):
            host = ""
        port = rest[1:] if rest else "53"
    elif text.count(":") == 1:
        host, port = text.split(":")
    if not (_is_ip(host, socket.AF_INET) or _is_ip(host, socket.AF_INET6)) or \
            not port.isdigit() or not 0 < int(port) < 65536:
        raise AddressError("not a DNS server address (IP, IP:PORT or [IPv6]:PORT): '%s' "
                           "(from ZOR_DNS_SERVER)" % text)
    return host, int(port)


def _dns_resolver(lifetime):
    try:
        import dns.resolver  # an optional dependency: only SRV records need it
    except ImportError:
        raise ZorConnectionError("srv: and srv+tls: addresses need dnspython (Debian: "
                                 "python3-dnspython; pip: dnspython)") from None
    server = _dns_server()
    if server is None:
        r = dns.resolver.Resolver()
    else:
        # The named server alone, and names as written: nothing of the machine's setup.
        r = dns.resolver.Resolver(configure=False)
        r.nameservers = [server[0]]
        r.port = server[1]
    r.lifetime = max(lifetime, 0.001) if lifetime is not None else 30.0
    return r


def order_srv(records, rng=None):
    """Orders (priority, weight, port, target) records as they are meant to be tried:
    priority first (lowest first), then within one priority at random by weight."""
    rng = rng or random.Random()
    out = []
    for prio in sorted({r[0] for r in records}):
        group = [r for r in records if r[0] == prio]
        while group:
            shares = [r[1] * 100 + 1 for r in group]
            pick = rng.randrange(sum(shares))
            for i, share in enumerate(shares):
                if pick < share:
                    out.append(group.pop(i))
                    break
                pick -= share
    return out


def srv_targets(name: str, deadline: float | None, what: str = ""):
    """[(host, port)] of the SRV records of name in the order to try them (what: the
    address, for messages; "srv:NAME" when not given). Raises ZorConnectionError (no
    records, dnspython missing) or ZorTimeout."""
    what = what or "srv:" + name
    r = _dns_resolver(None if deadline is None else deadline - time.monotonic())
    import dns.exception
    import dns.resolver
    try:
        answer = r.resolve(name, "SRV", search=False)
    except dns.exception.Timeout:
        raise ZorTimeout("no answer for the SRV records of %s within the time limit"
                         % name) from None
    except (dns.resolver.NXDOMAIN, dns.resolver.NoAnswer, dns.resolver.NoNameservers):
        raise ZorConnectionError("cannot connect to %s: no such name: SRV %s"
                                 % (what, name)) from None
    records = [(a.priority, a.weight, a.port, a.target.to_text(omit_final_dot=True))
               for a in answer if a.target.to_text() != "."]
    if not records:
        raise ZorConnectionError("cannot connect to %s: no service behind its SRV records"
                                 % what)
    return [(t, port) for _, _, port, t in order_srv(records)]


def _from_hosts_file(host: str, port: int, path: str = "/etc/hosts"):
    """getaddrinfo-like entries for host from the hosts file ([] when it is not there)."""
    out = []
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.split("#", 1)[0].split()
                if len(fields) < 2 or host.lower() not in (n.lower() for n in fields[1:]):
                    continue
                ip = fields[0]
                if _is_ip(ip, socket.AF_INET):
                    out.append((socket.AF_INET, socket.SOCK_STREAM, 0, "", (ip, port)))
                elif _is_ip(ip, socket.AF_INET6):
                    out.append((socket.AF_INET6, socket.SOCK_STREAM, 0, "", (ip, port, 0, 0)))
    except OSError:
        pass
    return out


def _addresses(host: str, port: int, deadline: float | None):
    """[(family, sockaddr)] of host:port, IPv6 and IPv4 alternating (IPv6 first)."""
    server = _dns_server() if not (_is_ip(host, socket.AF_INET) or
                                   _is_ip(host, socket.AF_INET6)) else None
    found = []
    if server is not None:
        # The hosts file first, as the library's resolver reads it; then the named DNS
        # server, never the machine's resolver.
        found = _from_hosts_file(host, port)
        if not found:
            r = _dns_resolver(None if deadline is None else deadline - time.monotonic())
            import dns.exception
            import dns.resolver
            for rtype, family in (("AAAA", socket.AF_INET6), ("A", socket.AF_INET)):
                try:
                    for a in r.resolve(host, rtype, search=False):
                        found.append((family, socket.SOCK_STREAM, 0, "",
                                      (a.to_text(), port) if family == socket.AF_INET
                                      else (a.to_text(), port, 0, 0)))
                except dns.exception.Timeout:
                    raise ZorTimeout("no answer for the name %s within the time limit"
                                     % host) from None
                except (dns.resolver.NXDOMAIN, dns.resolver.NoAnswer,
                        dns.resolver.NoNameservers):
                    pass
            if not found:
                raise ZorConnectionError("cannot connect to tcp:%s:%d: no such name: %s"
                                         % (host, port, host))
    if not found:
        try:
            found = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)
        except socket.gaierror as e:
            raise ZorConnectionError("cannot connect to tcp:%s:%d: no such name: %s (%s)"
                                     % (host, port, host, e.strerror)) from None
    v6 = [(f[0], f[4]) for f in found if f[0] == socket.AF_INET6]
    v4 = [(f[0], f[4]) for f in found if f[0] == socket.AF_INET]
    out = []
    for i in range(max(len(v6), len(v4))):
        out += v6[i:i + 1] + v4[i:i + 1]
    seen = []
    return [a for a in out if not (a in seen or seen.append(a))]


def _shown(sockaddr) -> str:
    return ("[%s]:%d" if ":" in sockaddr[0] else "%s:%d") % (sockaddr[0], sockaddr[1])


def dial(targets, deadline: float | None, what: str) -> socket.socket:
    """A connected blocking socket to one of targets [(family, sockaddr)]: an attempt every
    ATTEMPT_INTERVAL while the earlier ones still connect, the next at once when one
    fails, the first to connect kept. Raises ZorConnectionError or ZorTimeout (what names
    the address in messages)."""
    sel = selectors.DefaultSelector()
    pending = {}
    failures = []
    next_at = time.monotonic()
    todo = list(targets)
    try:
        while True:
            now = time.monotonic()
            while todo and now >= next_at:
                family, sa = todo.pop(0)
                next_at = now + ATTEMPT_INTERVAL
                s = socket.socket(family, socket.SOCK_STREAM)
                s.setblocking(False)
                err = s.connect_ex(sa)
                if err == 0:
                    s.setblocking(True)
                    return s
                if err in (errno.EINPROGRESS, errno.EAGAIN):
                    pending[s] = sa
                    sel.register(s, selectors.EVENT_WRITE)
                    continue
                failures.append("%s: %s" % (_shown(sa), os.strerror(err)))
                s.close()
                next_at = now
            if not pending and not todo:
                hint = " (is zorhost running?)" if all(
                    f.endswith(os.strerror(errno.ECONNREFUSED)) for f in failures) else ""
                raise ZorConnectionError("cannot connect to %s: %s%s"
                                         % (what, "; ".join(failures), hint))
            if deadline is not None and now >= deadline:
                raise ZorTimeout("no connection to %s within the time limit" % what)
            until = next_at if todo else None
            if deadline is not None:
                until = deadline if until is None else min(until, deadline)
            for key, _ in sel.select(None if until is None else max(0.0, until - now)):
                s = key.fileobj
                sa = pending.pop(s)
                sel.unregister(s)
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err == 0:
                    s.setblocking(True)
                    return s
                failures.append("%s: %s" % (_shown(sa), os.strerror(err)))
                s.close()
                next_at = time.monotonic()
    finally:
        for s in pending:
            s.close()
        sel.close()


def targets(address: Address, deadline: float | None) -> list:
    """The tcp: or tls: addresses to connect to for address, in the order to try them: a
    tcp: or tls: address itself; the targets of the SRV records of an srv: (tcp:) or
    srv+tls: (tls:, each to be verified against its target's host name) address. Raises
    ZorConnectionError or ZorTimeout for the SRV lookup."""
    if address.kind not in ("srv", "srv+tls"):
        return [address]
    kind = "tls" if address.secure else "tcp"
    return [Address(kind, ip=host, port=port)
            for host, port in srv_targets(address.name, deadline, str(address))]


class Failover:
    """The failures of the targets of one address tried so far, and the error that tells
    them all: "cannot connect to ADDRESS: TARGET: why; TARGET: why", with the result code
    of the last failure."""

    def __init__(self, address: Address):
        self.address = address
        self._failures = []
        self._code = codes.ERR_CLOSED

    def failed(self, target: Address, error: ZorError) -> None:
        why = error.reason or str(error)
        own = "cannot connect to %s: " % target
        if why.startswith(own):
            why = why[len(own):]
        self._failures.append("%s: %s" % (target, why))
        self._code = error.code

    def error(self) -> ZorConnectionError:
        return ZorConnectionError("cannot connect to %s: %s"
                                  % (self.address, "; ".join(self._failures)), self._code)


def peer_text(address: Address, target: Address | None) -> str:
    """address as the library's clients show the peer: for srv: and srv+tls: with the
    target reached after it ("srv:_zor._tcp.example.org (tcp:b.example.org:7411)")."""
    if target is None or target == address:
        return str(address)
    return "%s (%s)" % (address, target)


def connect_inet(address: Address, deadline: float | None, secure=None):
    """(socket, target): a connected blocking TCP socket to a tcp:, tls:, srv: or srv+tls:
    address and the tcp: or tls: address it reached, names looked up and every address or
    SRV target tried in turn within deadline (time.monotonic()). secure(sock, target)
    makes the TLS session on the socket to a tls: target (the handshake, the certificate
    checked against target.ip) and returns what to use; when one SRV target's fails, the
    next is tried, as when one cannot be reached. Raises ZorConnectionError or
    ZorTimeout."""
    tried = Failover(address)
    for target in targets(address, deadline):
        try:
            sock = dial(_addresses(target.ip, target.port, deadline), deadline, str(target))
            # Messages go out whole, each in one write: nothing to gain by holding one back.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if target.secure and secure is not None:
                sock = secure(sock, target)
            return sock, target
        except ZorTimeout:
            raise
        except ZorConnectionError as e:
            if address.kind not in ("srv", "srv+tls"):
                raise
            tried.failed(target, e)
    raise tried.error()
