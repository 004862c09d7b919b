"""TLS for tls: addresses, through the standard library's ssl module.

Clients: TLSSettings names the PEM files, as the library's clients take them: the CA that
signs the server's certificate (empty: the system's store) and, for a server that
requires one, the client's certificate and its key. A field left empty is taken from the
environment when connecting: ZOR_TLS_CA, ZOR_TLS_CERT, ZOR_TLS_KEY. The server's
certificate must name the host of the address (an IP address as an IP name, a host name
as a DNS name); TLS 1.2 or 1.3, as the server offers.

Servers: ServerTLS names the server's certificate and key and, for mutual
authentication, the CA that must have signed every client's certificate; TLS 1.3 only
unless allow_tls12. allowed_certificate() applies an allow-list of certificates as
zorhost's --allow-cert does: a subject ("CN=app,O=org"), the SHA-256 of the public key in
hex, or a subject alternative name "URI:spiffe://example.org/app", "DNS:name", "IP:addr"
(exact match, no wildcards).

No key or key material is ever logged or put in a message: only file names and what the
ssl module says of them. An encrypted key is refused rather than asked for.
"""

from __future__ import annotations

import errno
import hashlib
import ipaddress
import os
import socket
import ssl
import stat
import struct
import sys
import threading
from dataclasses import dataclass

from . import codes
from .errors import ZorConnectionError, ZorError, ZorTimeout


@dataclass(frozen=True)
class TLSSettings:
    """What a client's tls: connection uses (PEM files; empty: from the environment)."""

    ca_file: str = ""
    cert_file: str = ""
    key_file: str = ""


@dataclass(frozen=True)
class ServerTLS:
    """What a server's tls: listeners present and whom they admit."""

    cert_file: str
    key_file: str
    client_ca_file: str = ""  # set: every peer must present a certificate it signed
    allow_tls12: bool = False
    handshake_timeout: float = 10.0  # seconds; a handshake not done by then is closed


def _no_passphrase():
    # Never a prompt: it would stop the program on a terminal, or wait for ever.
    return b""


def _check_file(path: str, what: str) -> str | None:
    """Why path cannot be read as a PEM file (None when it can), in the words the
    library's clients use."""
    try:
        # Never blocks: a FIFO given by mistake must not stop the caller.
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError as e:
        return "cannot load %s %s: %s" % (what, path, e.strerror)
    try:
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            return "cannot load %s %s: it is a directory, not a PEM file" % (what, path)
    finally:
        os.close(fd)
    return None


def _ssl_reason(e: BaseException) -> str:
    reason = getattr(e, "reason", None)
    if reason in ("NO_START_LINE", "NO_CERTIFICATE_OR_CRL_FOUND"):
        return "no PEM block in it (a \"-----BEGIN ...\" line)"
    if reason:
        return reason.lower().replace("_", " ")
    return str(e) or type(e).__name__


def _load(what: str, path: str, fn) -> str | None:
    why = _check_file(path, what)
    if why:
        return why
    try:
        fn()
    except ssl.SSLError as e:
        return "cannot load %s %s: %s" % (what, path, _ssl_reason(e))
    except OSError as e:
        return "cannot load %s %s: %s" % (what, path, e.strerror or e)
    return None


def _load_pair(ctx: ssl.SSLContext, cert_file: str, key_file: str) -> str | None:
    for what, path in (("the certificate", cert_file), ("the private key", key_file)):
        why = _check_file(path, what)
        if why:
            return why
    try:
        ctx.load_cert_chain(cert_file, key_file, password=_no_passphrase)
    except ssl.SSLError as e:
        if e.reason in ("KEY_VALUES_MISMATCH", "X509_CHECK_PRIVATE_KEY"):
            return "the private key %s does not belong to %s" % (key_file, cert_file)
        # Which of the two: load the certificate alone to tell.
        probe = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        try:
            probe.load_verify_locations(cert_file)
        except ssl.SSLError as ce:
            return "cannot load the certificate %s: %s" % (cert_file, _ssl_reason(ce))
        return "cannot load the private key %s: %s" % (key_file, _ssl_reason(e))
    except OSError as e:
        return "cannot load the certificate %s: %s" % (cert_file, e.strerror or e)
    return None


def _identity(path: str):
    try:
        st = os.stat(path)
        return (path, st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    except OSError:
        return (path,)


class _ContextCache:
    """The last client context made, for the next connection with the same files: making
    one costs more than the handshake. A file changed since (size, mtime, inode) makes a
    new one."""

    def __init__(self):
        self._lock = threading.Lock()
        self._key = None
        self._ctx = None

    def get(self, ca: str, cert: str, key: str) -> ssl.SSLContext:
        ident = (_identity(ca), _identity(cert), _identity(key)) if ca or cert or key else ()
        with self._lock:
            if self._ctx is not None and self._key == ident:
                return self._ctx
        ctx = make_client_context(ca, cert, key)
        with self._lock:
            self._key, self._ctx = ident, ctx
        return ctx


_cache = _ContextCache()


def make_client_context(ca_file: str = "", cert_file: str = "",
                        key_file: str = "") -> ssl.SSLContext:
    """A client context: the server verified against ca_file (the system's store when
    empty) and against the name given at connect; this client's certificate and key when
    set. Raises ZorConnectionError (ERR_FAILED) with the reason."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies the peer and its name
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.options |= ssl.OP_NO_COMPRESSION | getattr(ssl, "OP_NO_RENEGOTIATION", 0)
    # Messages carry their own length: a peer that ends without close_notify cut nothing
    # that framing would not see.
    ctx.options |= getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    if ca_file:
        why = _load("the CA", ca_file, lambda: ctx.load_verify_locations(ca_file))
    else:
        why = None
        ctx.load_default_certs()
    if why is None and (cert_file or key_file):
        if not cert_file or not key_file:
            why = "a client certificate needs both the certificate and its key"
        else:
            why = _load_pair(ctx, cert_file, key_file)
    if why:
        raise ZorConnectionError(why, codes.ERR_FAILED)
    return ctx


def client_context(settings: TLSSettings | ssl.SSLContext | None) -> ssl.SSLContext:
    """The context for a client's next tls: connection: settings' files, each empty one
    taken from ZOR_TLS_CA, ZOR_TLS_CERT, ZOR_TLS_KEY; an SSLContext as it is."""
    if isinstance(settings, ssl.SSLContext):
        return settings
    s = settings or TLSSettings()
    env = os.environ.get
    return _cache.get(s.ca_file or env("ZOR_TLS_CA", ""), s.cert_file or env("ZOR_TLS_CERT", ""),
                      s.key_file or env("ZOR_TLS_KEY", ""))


# Why a handshake or a session failed, for people


_ALERTS = {
    # The alerts by which a server turns this client's certificate away.
    "TLSV1_ALERT_UNKNOWN_CA": "it does not trust the CA that signed it",
    "SSLV3_ALERT_CERTIFICATE_EXPIRED": "it found it expired",
    "SSLV3_ALERT_CERTIFICATE_REVOKED": "it found it revoked",
    "SSLV3_ALERT_BAD_CERTIFICATE": "it could not verify it",
    "SSLV3_ALERT_UNSUPPORTED_CERTIFICATE": "it could not verify it",
    "SSLV3_ALERT_CERTIFICATE_UNKNOWN": "it could not verify it",
    "TLSV1_ALERT_ACCESS_DENIED": "it admits no peer with it",
    "TLSV13_ALERT_CERTIFICATE_REQUIRED": "it requires one and none was sent",
}


def failure_text(e: BaseException, where) -> str:
    """What a TLS failure on the connection to where means, for people."""
    if isinstance(e, ssl.SSLCertVerificationError):
        return "TLS handshake failed: the certificate of %s did not verify: %s" % (
            where, (e.verify_message or str(e)).rstrip("."))
    reason = getattr(e, "reason", None)
    if reason in _ALERTS:
        what = _ALERTS[reason]
        if reason == "TLSV13_ALERT_CERTIFICATE_REQUIRED":
            what += " (set one with its key: ZOR_TLS_CERT and ZOR_TLS_KEY)"
        return "%s refused this client's certificate: %s" % (where, what)
    if isinstance(e, ssl.SSLError):
        return "TLS: " + _ssl_reason(e)
    return str(e.strerror if isinstance(e, OSError) and e.strerror else e)


class _RefusedError(ConnectionError):
    """An OSError carrying a TLS failure in words: what the blocking client reports."""


class BlockingTLS:
    """The blocking client's socket on a tls: connection: an SSLSocket that takes the
    client's SO_RCVTIMEO and SO_SNDTIMEO limits as its own timeout (a TLS session waits in
    its own loop, which a kernel limit would not end) and speaks of a time limit as a
    non-blocking socket does (BlockingIOError) and of a TLS failure in words."""

    def __init__(self, sock: ssl.SSLSocket, where: str):
        self._sock = sock
        self._where = where
        self._limits = {socket.SO_RCVTIMEO: None, socket.SO_SNDTIMEO: None}

    def setsockopt(self, level, option, value):
        if level == socket.SOL_SOCKET and option in self._limits:
            sec, usec = struct.unpack("ll", value)
            limit = sec + usec / 1e6
            self._limits[option] = limit if limit > 0 else None
            return
        self._sock.setsockopt(level, option, value)

    def settimeout(self, value):
        self._limits = dict.fromkeys(self._limits, value)

    def recv(self, n: int) -> bytes:
        self._sock.settimeout(self._limits[socket.SO_RCVTIMEO])
        try:
            return self._sock.recv(n)
        except socket.timeout:
            raise BlockingIOError(errno.EAGAIN, "timed out") from None
        except ssl.SSLError as e:
            raise _RefusedError(errno.EPROTO, failure_text(e, self._where)) from None

    def sendall(self, data: bytes) -> None:
        self._sock.settimeout(self._limits[socket.SO_SNDTIMEO])
        try:
            self._sock.sendall(data)
        except socket.timeout:
            raise BlockingIOError(errno.EAGAIN, "timed out") from None
        except ssl.SSLError as e:
            raise _RefusedError(errno.EPROTO, failure_text(e, self._where)) from None

    def fileno(self) -> int:
        return self._sock.fileno()

    @property
    def ssl_object(self) -> ssl.SSLSocket:
        return self._sock

    def close(self) -> None:
        sock, self._sock = self._sock, None
        if sock is None:
            return
        try:
            # A close_notify, not waited for.
            sock.setblocking(False)
            sock.unwrap()
        except (OSError, ValueError):
            pass
        finally:
            sock.close()


def handshake(sock: socket.socket, server_name: str, settings, deadline, where: str,
              clock) -> BlockingTLS:
    """The client's handshake on the connected blocking sock within deadline (clock()'s
    time, None: no limit): the server's certificate checked against the CA and against
    server_name. Takes sock over (closed on failure). Raises ZorConnectionError
    (ERR_FAILED) or ZorTimeout."""
    try:
        ctx = client_context(settings)
        tls_sock = ctx.wrap_socket(sock, server_hostname=server_name,
                                   do_handshake_on_connect=False)
    except BaseException:
        sock.close()
        raise
    try:
        left = None if deadline is None else deadline - clock()
        if left is not None and left <= 0:
            raise socket.timeout
        tls_sock.settimeout(left)
        tls_sock.do_handshake()
    except socket.timeout:
        tls_sock.close()
        raise ZorTimeout("no TLS handshake with %s within the time limit" % where) from None
    except (ssl.SSLError, OSError) as e:
        tls_sock.close()
        raise handshake_error(e, where) from None
    return BlockingTLS(tls_sock, where)


def handshake_error(e: OSError, where) -> ZorConnectionError:
    """What a client tells of a handshake with where that failed with e (ERR_FAILED)."""
    if isinstance(e, (ssl.SSLEOFError, ConnectionResetError)) or (
            not isinstance(e, ssl.SSLError) and e.errno == 0):
        why = ("TLS handshake failed: the host closed the connection during the "
               "handshake (is %s a tls listener?)" % where)
    else:
        why = failure_text(e, where)
        if not why.startswith("TLS handshake failed"):
            why = "TLS handshake failed: " + why
    return ZorConnectionError(why, codes.ERR_FAILED)


# The server's side


def make_server_context(s: ServerTLS) -> ssl.SSLContext:
    """A server context from s; raises ZorError ERR_FAILED with the reason."""
    if not s.cert_file or not s.key_file:
        raise ZorError(codes.ERR_FAILED, "a tls listener needs a certificate and a private key")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2 if s.allow_tls12 else ssl.TLSVersion.TLSv1_3
    ctx.options |= (ssl.OP_NO_COMPRESSION | ssl.OP_CIPHER_SERVER_PREFERENCE |
                    getattr(ssl, "OP_NO_RENEGOTIATION", 0) |
                    getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0))
    # One ticket: resumption for a client that reconnects, without a burst of them.
    ctx.num_tickets = 1
    why = _load_pair(ctx, s.cert_file, s.key_file)
    if why is None and s.client_ca_file:
        why = _load("the client CA", s.client_ca_file,
                    lambda: ctx.load_verify_locations(s.client_ca_file))
        ctx.verify_mode = ssl.CERT_REQUIRED
    if why:
        raise ZorError(codes.ERR_FAILED, why)
    return ctx


def key_file_warning(key_file: str) -> str:
    """A warning for people when the key file is open to other users ("" when not)."""
    try:
        mode = os.stat(key_file).st_mode
    except OSError:
        return ""
    if not mode & 0o077:
        return ""
    return "the private key %s is open to other users (mode %04o); make it 0600" % (
        key_file, mode & 0o7777)


# Short names of the subject's attributes, as the library writes a subject (RFC 2253).
_SHORT = {
    "commonName": "CN", "countryName": "C", "localityName": "L",
    "stateOrProvinceName": "ST", "organizationName": "O", "organizationalUnitName": "OU",
    "streetAddress": "STREET", "domainComponent": "DC", "userId": "UID",
}


def _rfc2253_value(v: str) -> str:
    out = []
    for i, c in enumerate(v):
        if c in ',+"\\<>;' or (i == 0 and c in "# ") or (i == len(v) - 1 and c == " "):
            out.append("\\" + c)
        else:
            out.append(c)
    return "".join(out)


def subject_text(cert: dict) -> str:
    """The subject of a certificate as ssl's getpeercert() gives it, in one line as the
    library writes it: RFC 2253, last attribute first ("CN=app,O=org")."""
    rdns = []
    for rdn in cert.get("subject", ()):
        rdns.append("+".join("%s=%s" % (_SHORT.get(k, k), _rfc2253_value(v)) for k, v in rdn))
    return ",".join(reversed(rdns))


def _der_item(data: bytes, pos: int):
    """(tag, start of contents, end) of the DER item at pos; ValueError when cut."""
    if pos + 2 > len(data):
        raise ValueError("cut")
    tag, n = data[pos], data[pos + 1]
    pos += 2
    if n & 0x80:
        k = n & 0x7F
        if k == 0 or k > 4 or pos + k > len(data):
            raise ValueError("bad length")
        n = int.from_bytes(data[pos:pos + k], "big")
        pos += k
    if pos + n > len(data):
        raise ValueError("cut")
    return tag, pos, pos + n


def spki_sha256(der: bytes) -> str:
    """The SHA-256 (hex) of a DER certificate's SubjectPublicKeyInfo; "" when the
    certificate does not parse."""
    try:
        _, cert, _ = _der_item(der, 0)  # Certificate
        _, pos, end = _der_item(der, cert)  # tbsCertificate
        fields = []
        while pos < end and len(fields) < 7:
            tag, start, stop = _der_item(der, pos)
            fields.append((tag, pos, stop))
            pos = stop
        if fields and fields[0][0] == 0xA0:  # the explicit version
            fields = fields[1:]
        # serial, signature, issuer, validity, subject, subjectPublicKeyInfo
        tag, begin, stop = fields[5]
        if tag != 0x30:
            return ""
        return hashlib.sha256(der[begin:stop]).hexdigest()
    except (ValueError, IndexError):
        return ""


def _san_entries(cert: dict) -> list:
    out = []
    for kind, value in cert.get("subjectAltName", ()):
        if kind == "URI":
            out.append("URI:" + value)
        elif kind == "DNS":
            out.append("DNS:" + value.lower())
        elif kind == "IP Address":
            try:
                out.append("IP:" + str(ipaddress.ip_address(value.strip())))
            except ValueError:
                pass
    return out


def _entry_form(entry: str) -> str | None:
    """An allow-list entry naming a subject alternative name in the form compared, or
    None when it names none (or names a wildcard, never matched)."""
    if entry.startswith("URI:"):
        return entry
    if entry.startswith("DNS:"):
        return None if "*" in entry else "DNS:" + entry[4:].lower()
    if entry.startswith("IP:"):
        try:
            return "IP:" + str(ipaddress.ip_address(entry[3:]))
        except ValueError:
            return None
    return None


def allow_entry_problem(entry: str) -> str | None:
    """Why an allow-list entry could admit no certificate (None when it could): a DNS name
    is compared exactly, so a wildcard would silently admit nobody, and an IP that does
    not parse names no certificate's address. zorhost refuses the same --allow-cert."""
    if not isinstance(entry, str) or not entry:
        return "expected a certificate subject, a SHA-256 in hex, or a URI:, DNS: or IP: name"
    if entry.startswith("DNS:") and (len(entry) == 4 or "*" in entry):
        return "%s: a DNS name is matched exactly, without wildcards; name the host" % entry
    if entry.startswith("IP:") and _entry_form(entry) is None:
        return "%s: not an IPv4 or IPv6 address" % entry
    if entry == "URI:":
        return "URI: needs the URI, e.g. URI:spiffe://example.org/app"
    return None


def allowed_certificate(cert: dict, der: bytes, allowed) -> bool:
    """Whether the verified certificate (getpeercert() and its DER form) is on the
    allow-list: an entry equal to its subject, to its public key's SHA-256 (hex, either
    case), or to one of its subject alternative names (URI exactly, DNS without regard to
    case, IP as an address; a wildcard name matches nothing)."""
    if not cert or not der:
        return False
    subject = subject_text(cert)
    spki = spki_sha256(der)
    sans = set(_san_entries(cert))
    for a in allowed:
        if a == subject or (spki and a.lower() == spki):
            return True
        form = _entry_form(a)
        if form is not None and form in sans and "*" not in form:
            return True
    return False


def peer_uid(sock) -> int | None:
    """The user id of a local-socket peer (SO_PEERCRED), None when not known."""
    try:
        if sock.family != socket.AF_UNIX:
            return None
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
    except (OSError, AttributeError):
        return None
    return int.from_bytes(creds[4:8], sys.byteorder)
