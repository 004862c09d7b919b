"""Fixtures: a real zorhost from the build, the C++ text probe, a Python server on its own
thread, and scripted fake peers. Every wait has a deadline; every test is cut off by an
alarm should something hang anyway."""

from __future__ import annotations

import asyncio
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
PYTHON_DIR = REPO / "python"
sys.path.insert(0, str(PYTHON_DIR))

import zor  # noqa: E402
from zor import wire  # noqa: E402

from dns_fixture import DnsServer  # noqa: E402


def time_scale() -> float:
    """ZOR_TEST_TIME_SCALE (1 to 1000; 1 when unset or not such a number): the factor by
    which the slow builds' scripts stretch every wait, as the C++ tests read it."""
    try:
        v = float(os.environ.get("ZOR_TEST_TIME_SCALE", "1"))
    except ValueError:
        return 1.0
    return v if 1.0 <= v <= 1000.0 else 1.0


def scaled(seconds: float) -> float:
    """A deadline of seconds, stretched by the time scale. For waits only: a timeout that a
    test gives the code under test is behaviour and stays as it is."""
    return seconds * time_scale()


def wait_until(done, within: float, step: float = 0.005) -> bool:
    """Checks done() until it is true or the scaled deadline passes (then what a last
    check says)."""
    deadline = time.monotonic() + scaled(within)
    while not done():
        if time.monotonic() >= deadline:
            return done()
        time.sleep(step)
    return True


async def until(done, within: float, step: float = 0.005) -> bool:
    """wait_until for a coroutine: checks done() between turns of the event loop."""
    deadline = time.monotonic() + scaled(within)
    while not done():
        if time.monotonic() >= deadline:
            return done()
        await asyncio.sleep(step)
    return True


TEST_LIMIT_S = int(scaled(120))


def build_dir() -> Path:
    d = Path(os.environ.get("ZOR_BUILD_DIR", "build"))
    return d if d.is_absolute() else REPO / d


def build_file(*parts) -> Path:
    p = build_dir().joinpath(*parts)
    if not p.exists():
        pytest.fail("%s is missing: build first (cmake --build %s) or set ZOR_BUILD_DIR"
                    % (p, build_dir()))
    return p


@pytest.fixture(autouse=True)
def _bounded():
    """Cuts a test off when it runs past TEST_LIMIT_S."""
    def expired(signo, frame):
        raise TimeoutError("the test ran past %d s" % TEST_LIMIT_S)
    old = signal.signal(signal.SIGALRM, expired)
    signal.alarm(TEST_LIMIT_S)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, old)


@pytest.fixture
def tmp_dir():
    with tempfile.TemporaryDirectory(prefix="zor-py-") as d:
        os.chmod(d, 0o700)
        yield Path(d)


class HostProcess:
    """A zorhost on a socket of its own, started as tests/tools/host_process.h does."""

    def __init__(self, folder: Path, extra=(), stubs=True):
        self.path = str(folder / "host.sock")
        self.address = "unix:" + self.path
        self.log = open(folder / "host.log", "w+")
        self.proc = subprocess.Popen(
            [str(build_file("bin", "zorhost")), "--listen", self.address,
             "--plugins", str(build_file("etc", "plugins.xml")),
             *(["--stubs", str(build_file("etc", "stubs.xml"))] if stubs else []), *extra],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        line = read_line(self.proc.stdout, 20.0)
        if not line.startswith(b"listening on "):
            self.stop()
            pytest.fail("zorhost did not start: %r; log: %s" % (line, self.log_text()))

    def log_text(self) -> str:
        self.log.seek(0)
        return self.log.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(scaled(5))
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(scaled(5))
        self.proc.stdout.close()
        self.log.close()


def read_line(stream, timeout: float) -> bytes:
    """One line of a child's output within timeout (b"" when none came)."""
    deadline = time.monotonic() + scaled(timeout)
    fd = stream.fileno()
    data = b""
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        data += chunk
    return data


@pytest.fixture
def zorhost(tmp_dir):
    host = HostProcess(tmp_dir)
    yield host
    host.stop()


@pytest.fixture(scope="module")
def shared_host():
    """One zorhost for the tests of a module that do not change it."""
    with tempfile.TemporaryDirectory(prefix="zor-py-") as d:
        host = HostProcess(Path(d))
        yield host
        host.stop()


class TextProbe:
    """The C++ readers and writer (tests/python/text_probe.cpp) as a child process."""

    def __init__(self):
        self.proc = subprocess.Popen([str(build_file("bin", "zor_text_probe"))],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask_many(self, lines):
        out, _ = self.proc.communicate("".join(l + "\n" for l in lines).encode(), timeout=60)
        answers = out.decode().splitlines()
        assert len(answers) == len(lines)
        for a in answers:
            assert not a.startswith("?"), a
        return [a.split(" ") for a in answers]


def hexed(s) -> str:
    data = s if isinstance(s, bytes) else s.encode("utf-8", "surrogateescape")
    return data.hex() or "-"


def unhexed(h: str) -> str:
    return "" if h == "-" else bytes.fromhex(h).decode("utf-8", "surrogateescape")


@pytest.fixture
def probe():
    p = TextProbe()
    yield p
    if p.proc.poll() is None:
        p.proc.kill()
        p.proc.wait(5)


class ServerThread:
    """A zor.Server serving on an event loop of its own thread."""

    def __init__(self, server: zor.Server, address: str):
        self.server = server
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.address = str(self.run(server.listen(address)))

    def run(self, coro, timeout=10.0):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(scaled(timeout))

    def call_soon(self, fn, *args):
        self.loop.call_soon_threadsafe(fn, *args)

    def stop(self):
        self.run(self.server.close())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


def sample_interfaces():
    """pyecho, and a calc with a few methods of each kind of answer."""
    echo = zor.Interface("pyecho")
    echo.add(zor.Method(1, "echo", lambda text: text, "text;text"))

    calc = zor.Interface("pycalc")

    @calc.method(1, desc="a=%d,b=%d;sum=%d")
    def add(text):
        values, stop = zor.text.read_params(text, ints=("a", "b"))
        if not zor.text.well_formed(text, stop) or set(values) != {"a", "b"}:
            raise zor.ZorError(zor.codes.ERR_BAD_PARAM)
        return zor.format_text(sum=values["a"] + values["b"])

    @calc.method(2)
    async def slow_add(text):
        await asyncio.sleep(0.01)
        return add(text)

    @calc.method(3)
    def fails(text):
        raise RuntimeError("a fault inside the method")

    @calc.method(4)
    def refuses(text):
        raise zor.ZorError(zor.codes.ERR_UNSUPPORTED, "not today")

    @calc.method(5)
    def silent(text):
        return zor.NO_REPLY

    @calc.method(7, desc="answers its own result code")
    def coded(text):
        return zor.Reply(5, "five")

    return [echo, calc]


@pytest.fixture
def py_server(tmp_dir):
    st = ServerThread(zor.Server(sample_interfaces()), "unix:%s/py.sock" % tmp_dir)
    yield st
    st.stop()


class FakePeer:
    """A listening socket whose one connection a test script drives: script(conn) runs on a
    thread with the accepted socket (timeouts set)."""

    def __init__(self, folder: Path, script):
        self.path = str(folder / "fake.sock")
        self.address = "unix:" + self.path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(8)
        self.listener.settimeout(scaled(10))
        self.script = script
        self.error = None
        self.seen = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.listener.accept()
            conn.settimeout(scaled(10))
            with conn:
                self.script(self, conn)
        except BaseException as e:  # reported by finish()
            self.error = e
        finally:
            self.done.set()

    def read_message(self, conn):
        hdr = wire.Header.unpack(recv_exact(conn, 24))
        body = recv_exact(conn, hdr.size)
        self.seen.append((hdr, body))
        return hdr, body

    def finish(self, timeout=10):
        assert self.done.wait(scaled(timeout)), "the fake peer's script did not end"
        self.listener.close()
        if self.error is not None:
            raise self.error


def recv_exact(conn, n) -> bytes:
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("the client closed")
        data += chunk
    return data


@pytest.fixture
def fake_peer(tmp_dir):
    peers = []

    def start(script):
        p = FakePeer(tmp_dir, script)
        peers.append(p)
        return p
    yield start
    for p in peers:
        p.listener.close()


def closed_port(family=socket.AF_INET) -> int:
    """A TCP port where nothing listens: bound, then closed."""
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind(("::1" if family == socket.AF_INET6 else "127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def dns(monkeypatch):
    """A DNS server of the test's own (dns_fixture.DnsServer), the one the clients ask."""
    server = DnsServer()
    monkeypatch.setenv("ZOR_DNS_SERVER", server.address)
    yield server
    server.stop()
