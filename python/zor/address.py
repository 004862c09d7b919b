"""Endpoint addresses as people write them: "unix:PATH" for a local-domain socket,
"shm:PATH" for the same socket where a native client would move to shared memory (this
package, standard library only, stays on the socket: its clients' data_path says so),
"tcp:IP:PORT" for TCP over IPv4, "tls:IP:PORT" for TLS over it (zor.tls). The syntax and
the default local socket are those of zorhost and zorctl: $ZOR_ADDRESS when set, else
$XDG_RUNTIME_DIR/zor/zorhost.sock, else /tmp/zor-UID/zorhost.sock, used only when its
folder is private to this user.
"""

from __future__ import annotations

import os
import socket
import stat
from dataclasses import dataclass

from .errors import AddressError

#: the most path characters a local-domain address carries
MAX_SOCKET_PATH = 105


@dataclass(frozen=True)
class Address:
    kind: str  # "unix", "tcp" or "tls"
    path: str = ""
    ip: str = ""
    port: int = 0
    shm: bool = False  # written "shm:PATH": a unix address whose native clients use shm

    def __str__(self) -> str:
        if self.kind == "unix":
            return ("shm:" if self.shm else "unix:") + self.path
        return "%s:%s:%d" % (self.kind, self.ip, self.port)

    @property
    def family(self) -> int:
        return socket.AF_UNIX if self.kind == "unix" else socket.AF_INET

    @property
    def sockaddr(self):
        return self.path if self.kind == "unix" else (self.ip, self.port)


def parse_address(text: str) -> Address:
    """Parses "unix:PATH", "shm:PATH", "tcp:IP:PORT" or "tls:IP:PORT"; raises AddressError
    with a message for people."""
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
        kind, rest = text[:3], text[4:]
        ip, colon, port = rest.rpartition(":")
        if not colon:
            raise AddressError("expected %s:IP:PORT, got '%s'" % (kind, text))
        try:
            socket.inet_pton(socket.AF_INET, ip)
        except (OSError, ValueError):
            raise AddressError("not a dotted-decimal IPv4 address: '%s'" % ip) from None
        if not port.isascii() or not port.isdigit() or int(port) > 65535:
            raise AddressError("not a port number (0-65535): '%s'" % port)
        return Address(kind, ip=ip, port=int(port))
    raise AddressError("unknown address '%s' (use unix:PATH, shm:PATH, tcp:IP:PORT or "
                       "tls:IP:PORT)" % text)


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
