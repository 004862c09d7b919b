"""Reconnecting Python clients beside a real zorhost that is killed and started again on
the same socket with its interfaces in other slots: the call that meets the break fails
and is not sent again, a call made while it is down goes out once it is back, names are
looked up again, and calls by ids made while down are refused unless allowed."""

from __future__ import annotations

import asyncio
import random
import subprocess
import threading

import pytest

from conftest import build_file, read_line, scaled
import zor
from zor import meta
from zor.reconnect import Backoff

QUICK = dict(first_delay=0.005, max_delay=0.05)


class Host:
    """zorhost on path with calc and answers, calc first or second."""

    def __init__(self, folder, calc_first: bool):
        self.path = str(folder / "h.sock")
        plugins = [("calc", build_file("lib", "libzor_calc.so")),
                   ("answers", build_file("lib", "libzor_fx_answers.so"))]
        if not calc_first:
            plugins.reverse()
        listing = folder / ("calc-first.xml" if calc_first else "answers-first.xml")
        listing.write_text("<plugins>%s</plugins>" % "".join(
            '<plugin name="%s"><path>%s</path></plugin>' % p for p in plugins))
        self.log = open(folder / "host.log", "a+")
        self.proc = subprocess.Popen(
            [str(build_file("bin", "zorhost")), "--listen", "unix:" + self.path,
             "--plugins", str(listing)],
            stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        self.line = read_line(self.proc.stdout, 20.0)

    def kill(self):
        self.proc.kill()
        self.proc.wait(scaled(10))
        self.proc.stdout.close()
        self.log.close()


@pytest.fixture
def hosts(tmp_dir):
    made = []

    def start(calc_first: bool) -> Host:
        h = Host(tmp_dir, calc_first)
        made.append(h)
        assert h.line.startswith(b"listening on "), h.line
        return h

    yield start
    for h in made:
        if h.proc.poll() is None:
            h.kill()


def restart_in_thread(hosts, calc_first):
    """The host started again on a thread while the test's call waits for it."""
    started = []
    t = threading.Thread(target=lambda: started.append(hosts(calc_first)))
    t.start()
    return t, started


def ids_of(c, iface: str) -> int:
    r = c.call_ids(meta.IFID, meta.FINDI, "name=%s;" % iface)
    return int(r.text.split("=")[1].rstrip(";"))


def test_backoff_doubles_to_the_cap_and_jitter_only_shortens():
    for first, cap, jitter in ((0.1, 10.0, 0.0), (0.1, 10.0, 0.5), (0.007, 0.05, 1.0)):
        b = Backoff(zor.Reconnect(first_delay=first, max_delay=cap, jitter=jitter),
                    random.Random(7))
        full = first
        for _ in range(40):
            wait = b.next_delay()
            assert full * (1 - jitter) - 1e-12 <= wait <= full + 1e-12
            full = min(cap, full * 2)
    with pytest.raises(ValueError):
        zor.Reconnect(jitter=2.0)


def test_blocking_client_follows_a_restarted_host(hosts):
    host = hosts(True)
    address = "unix:" + host.path
    c = zor.Client(address, timeout=scaled(5), reconnect=zor.Reconnect(**QUICK))
    assert c.call("calc.add", "a=1,b=2;") == "sum=3;"
    calc_before = ids_of(c, "calc")

    # Killed while the client waits for nothing: the next call meets the break, fails and
    # is not sent again.
    host.kill()
    with pytest.raises(zor.ZorConnectionError, match="not sent again"):
        c.call("calc.add", "a=1,b=1;")
    assert c.reconnecting
    with pytest.raises(zor.ZorTimeout, match="no connection to %s within the time limit: "
                       "down for" % address):
        c.call("calc.add", "a=1,b=1;", timeout=0.1)

    # Back with calc in another slot: the name finds it there.
    t, started = restart_in_thread(hosts, False)
    assert c.call("calc.add", "a=2,b=3;", timeout=scaled(20)) == "sum=5;"
    t.join()
    calc_after = ids_of(c, "calc")
    assert calc_after != calc_before

    # A call by ids made while down: refused after the reconnect, nothing sent.
    started[0].kill()
    with pytest.raises(zor.ZorConnectionError):
        c.call("calc.add", "a=1,b=1;")
    t, started = restart_in_thread(hosts, True)
    with pytest.raises(zor.ZorConnectionError, match="not sent: the call to interface %d"
                       % calc_after):
        c.call_ids(calc_after, 1, "a=1,b=1;", timeout=scaled(20))
    t.join()
    assert c.call("calc.add", "a=4,b=4;") == "sum=8;"

    # Allowed: the call by ids goes out on the new connection.
    c.close()
    c = zor.Client(address, timeout=scaled(5),
                   reconnect=zor.Reconnect(raw_ids_across=True, **QUICK))
    calc = ids_of(c, "calc")
    started[0].kill()
    with pytest.raises(zor.ZorConnectionError):
        c.call("calc.add", "a=1,b=1;")
    t, started = restart_in_thread(hosts, True)
    assert c.call_ids(calc, 1, "a=5,b=5;", timeout=scaled(20)).text == "sum=10;"
    t.join()
    c.close()


def test_async_client_follows_a_restarted_host(hosts):
    host = hosts(True)
    address = "unix:" + host.path

    async def run():
        nonlocal host
        c = await zor.AsyncClient.connect(address, scaled(5), reconnect=zor.Reconnect(**QUICK))
        assert await c.call("calc.add", "a=1,b=2;") == "sum=3;"
        answers = await slot_of(c, "answers")
        calc_before = await slot_of(c, "calc")

        # "answers.quiet" never answers; once the call behind it is answered, the host
        # has it. Killed then: it fails at once, not at its own deadline.
        quiet = asyncio.ensure_future(c.call_ids(answers, 5, timeout=scaled(600)))
        assert await c.call("calc.add", "a=1,b=1;") == "sum=2;"
        host.kill()
        with pytest.raises(zor.ZorConnectionError, match="not sent again"):
            await asyncio.wait_for(quiet, scaled(20))

        t, started = restart_in_thread(hosts, False)
        try:
            assert await c.call("calc.add", "a=2,b=3;", timeout=scaled(20)) == "sum=5;"
        finally:
            t.join()
        calc_if = await slot_of(c, "calc")
        assert calc_if != calc_before

        # A call by ids made while down: refused after the reconnect.
        quiet = asyncio.ensure_future(c.call_ids(await slot_of(c, "answers"), 5,
                                                 timeout=scaled(600)))
        assert await c.call("calc.add", "a=1,b=1;") == "sum=2;"
        started[0].kill()
        with pytest.raises(zor.ZorConnectionError):
            await asyncio.wait_for(quiet, scaled(20))
        t, started = restart_in_thread(hosts, True)
        try:
            with pytest.raises(zor.ZorConnectionError, match="not sent: the call to "
                               "interface %d" % calc_if):
                await c.call_ids(calc_if, 1, "a=1,b=1;", timeout=scaled(20))
        finally:
            t.join()
        assert await c.call("calc.add", "a=4,b=4;") == "sum=8;"
        await c.close()

    asyncio.run(run())


async def slot_of(c, iface: str) -> int:
    r = await c.call_ids(meta.IFID, meta.FINDI, "name=%s;" % iface)
    return int(r.text.split("=")[1].rstrip(";"))
