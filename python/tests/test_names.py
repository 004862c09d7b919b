"""Host names, IPv6 and SRV records in the Python clients: the standard library's
getaddrinfo for names (the hosts file's localhost), dnspython for srv: against a small DNS
server of the test on a loopback port ($ZOR_DNS_SERVER), staggered connection attempts."""

from __future__ import annotations

import asyncio
import random
import socket
import sys

import pytest

from conftest import ServerThread, closed_port, sample_interfaces, scaled, until
import zor
from zor import address as zaddress


def served_at(where: str) -> ServerThread:
    return ServerThread(zor.Server(sample_interfaces()), where)


def peer_of(c: zor.Client):
    return c._sock.getpeername()[:2]


@pytest.mark.parametrize("text, back", [
    ("tcp:localhost:7000", "tcp:localhost:7000"), ("tcp:[::1]:7000", "tcp:[::1]:7000"),
    ("tcp:db-1.example.org:1", "tcp:db-1.example.org:1"), ("tcp:[::]:0", "tcp:[::]:0"),
    ("srv:_zor._tcp.example.org", "srv:_zor._tcp.example.org"),
    ("srv+tls:_zor._tcp.example.org.", "srv+tls:_zor._tcp.example.org."),
])
def test_names_ipv6_and_srv_parse(text, back):
    assert str(zor.parse_address(text)) == back


@pytest.mark.parametrize("text, why", [
    ("tcp:::1:7000", "an IPv6 address goes in brackets: tcp:[::1]:7000"),
    ("tcp:[::1]7000", "expected tcp:[IPv6]:PORT"),
    ("tcp:[localhost]:1", "not an IPv6 address: 'localhost'"),
    ("tcp:300.1.2.3:1", "not a dotted-decimal IPv4 address: '300.1.2.3'"),
    ("tcp:bad_name!:1", "not an IP address or host name: 'bad_name!'"),
    ("tcp:a..b:1", "each dot-separated part"),
    ("srv:", "expected srv:_SERVICE._tcp.DOMAIN"),
    ("srv+tls:", "expected srv+tls:_SERVICE._tcp.DOMAIN"),
    ("srv+tls:bad name", "not an IP address or host name: 'bad name'"),
    ("srv+ssl:_zor._tcp.x", "srv:NAME or srv+tls:NAME)"),
])
def test_malformed_hosts_are_refused_with_the_reason(text, why):
    with pytest.raises(zor.AddressError) as e:
        zor.parse_address(text)
    assert why in str(e.value)


@pytest.mark.parametrize("text", ["srv:_zor._tcp.zor.test", "srv+tls:_zor._tcp.zor.test"])
def test_the_server_does_not_listen_on_srv_records(text):
    async def listen():
        await zor.Server(sample_interfaces()).listen(text)
    with pytest.raises(zor.AddressError) as e:
        asyncio.run(listen())
    assert str(e.value) == ("cannot listen on %s: SRV records name the hosts that clients "
                            "connect to (listen on tcp:HOST:PORT or tls:HOST:PORT)" % text)


def test_a_name_and_ipv6_reach_the_server():
    v4, v6 = served_at("tcp:127.0.0.1:0"), served_at("tcp:[::1]:0")
    try:
        p4 = int(v4.address.rsplit(":", 1)[1])
        assert v6.address.startswith("tcp:[::1]:")
        with zor.Client("tcp:localhost:%d" % p4) as c:
            assert c.call("pyecho.echo", "text=by name;") == "text=by name;"
        with zor.Client(v6.address) as c:
            assert c.call("pyecho.echo", "text=six;") == "text=six;"
            assert peer_of(c)[0] == "::1"

        async def asynchronously():
            c = await zor.AsyncClient.connect("tcp:localhost:%d" % p4)
            try:
                return await c.call("pyecho.echo", "text=aio;")
            finally:
                await c.close()
        assert asyncio.run(asynchronously()) == "text=aio;"
    finally:
        v4.stop()
        v6.stop()


def test_attempts_go_past_a_refused_address_and_name_each_failure():
    live = socket.socket()
    live.bind(("127.0.0.1", 0))
    live.listen(4)
    dead = (socket.AF_INET6, ("::1", closed_port(socket.AF_INET6), 0, 0))
    try:
        s = zaddress.dial([dead, (socket.AF_INET, live.getsockname())], None, "x")
        assert s.getpeername() == live.getsockname()
        s.close()
        other = (socket.AF_INET, ("127.0.0.1", closed_port()))
        with pytest.raises(zor.ZorConnectionError) as e:
            zaddress.dial([dead, other], None, "tcp:x:1")
        assert "[::1]:%d: Connection refused" % dead[1][1] in str(e.value)
        assert "; 127.0.0.1:%d: Connection refused" % other[1][1] in str(e.value)
        assert "(is zorhost running?)" in str(e.value)
    finally:
        live.close()


def test_srv_records_are_ordered_by_priority_then_weight():
    records = [(20, 0, 1, "c"), (10, 10, 2, "light"), (10, 90, 3, "heavy")]
    firsts = []
    for seed in range(300):
        out = zaddress.order_srv(records, random.Random(seed))
        assert [r[0] for r in out] == [10, 10, 20]
        firsts.append(out[0][3])
    assert firsts.count("heavy") > 200
    assert firsts.count("light") > 5


def test_srv_finds_the_host_fails_over_and_follows_a_moved_record(dns):
    pytest.importorskip("dns.resolver")
    one, two = served_at("tcp:127.0.0.1:0"), served_at("tcp:[::1]:0")
    three = None
    try:
        p1 = int(one.address.rsplit(":", 1)[1])
        p2 = int(two.address.rsplit(":", 1)[1])
        dns.hosts = {"one.zor.test": ["127.0.0.1"], "two.zor.test": ["::1"]}
        dns.services = {"_zor._tcp.zor.test": [(10, 1, p1, "one.zor.test"),
                                               (20, 1, p2, "two.zor.test")]}
        with zor.Client("srv:_zor._tcp.zor.test", timeout=scaled(5)) as c:
            assert peer_of(c) == ("127.0.0.1", p1)
            assert c.call("pyecho.echo", "text=one;") == "text=one;"
        one.stop()
        one = None
        with zor.Client("srv:_zor._tcp.zor.test", timeout=scaled(5)) as c:
            assert peer_of(c) == ("::1", p2)
            assert c.call("pyecho.echo", "text=two;") == "text=two;"
        three = served_at("tcp:127.0.0.1:0")
        p3 = int(three.address.rsplit(":", 1)[1])
        dns.hosts["three.zor.test"] = ["127.0.0.1"]
        dns.services["_zor._tcp.zor.test"] = [(10, 1, p3, "three.zor.test")]
        with zor.Client("srv:_zor._tcp.zor.test", timeout=scaled(5)) as c:
            assert peer_of(c) == ("127.0.0.1", p3)
        dns.services["_zor._tcp.zor.test"] = [(10, 1, p1, "one.zor.test")]
        with pytest.raises(zor.ZorConnectionError) as e:
            zor.Client("srv:_zor._tcp.zor.test", timeout=scaled(5))
        assert "tcp:one.zor.test:%d: 127.0.0.1:%d: Connection refused" % (p1, p1) in str(e.value)
        with pytest.raises(zor.ZorConnectionError) as e:
            zor.Client("srv:_none._tcp.zor.test", timeout=scaled(5))
        assert "no such name: SRV _none._tcp.zor.test" in str(e.value)
    finally:
        for s in (one, two, three):
            if s is not None:
                s.stop()


def test_srv_without_dnspython_names_the_package(monkeypatch):
    # None in sys.modules makes the import fail as a missing package does.
    monkeypatch.setitem(sys.modules, "dns", None)
    monkeypatch.setitem(sys.modules, "dns.resolver", None)
    with pytest.raises(zor.ZorConnectionError) as e:
        zor.Client("srv:_zor._tcp.zor.test", timeout=1)
    assert "python3-dnspython" in str(e.value)


def test_following_clients_find_a_service_that_moved(dns):
    pytest.importorskip("dns.resolver")
    one, two = served_at("tcp:127.0.0.1:0"), served_at("tcp:[::1]:0")
    try:
        p1 = int(one.address.rsplit(":", 1)[1])
        p2 = int(two.address.rsplit(":", 1)[1])
        dns.hosts = {"one.zor.test": ["127.0.0.1"], "two.zor.test": ["::1"]}
        dns.services = {"_zor._tcp.zor.test": [(10, 1, p1, "one.zor.test")]}
        quick = zor.Reconnect(first_delay=0.005, max_delay=0.05)
        c = zor.Client("srv:_zor._tcp.zor.test", timeout=scaled(5), reconnect=quick)

        async def connect_async():
            return await zor.AsyncClient.connect("srv:_zor._tcp.zor.test", scaled(5),
                                                 reconnect=quick)

        loop = asyncio.new_event_loop()
        a = loop.run_until_complete(connect_async())
        assert peer_of(c) == ("127.0.0.1", p1)
        assert c.call("pyecho.echo", "text=one;") == "text=one;"

        # The record moves, then the first host goes: both clients find the second.
        dns.services["_zor._tcp.zor.test"] = [(10, 1, p2, "two.zor.test")]
        one.stop()
        one = None
        with pytest.raises(zor.ZorConnectionError, match="not sent again"):
            c.call("pyecho.echo", "text=lost;")  # it met the close
        assert c.call("pyecho.echo", "text=two;") == "text=two;"
        assert peer_of(c) == ("::1", p2)
        c.close()

        async def follow():
            assert await until(lambda: not a.connected, 5)
            assert await a.call("pyecho.echo", "text=two;") == "text=two;"
            assert a._transport.get_extra_info("peername")[:2] == ("::1", p2)
            await a.close()

        loop.run_until_complete(follow())
        loop.close()
    finally:
        for s in (one, two):
            if s is not None:
                s.stop()
