"""tls: from Python: both clients over mutual TLS to a real zorhost and to the Python server
(and zorctl and the command line beside them), every way a handshake or a peer is refused
and what each end says of it (a client certificate of another CA, none at all, one not on
the allow-list, a server certificate that names another address or comes from a CA the
client does not trust, a plain listener), the server's certificate checked as an IP name
for an address and as a DNS name for a host name, the deadlines of a stalled handshake on
either side and of a silent TLS peer, large pipelined messages, the allow-list's forms in
zorhost and in the Python server (subject, key hash, URI/DNS/IP names, near misses), the
server's allow-list of local users, and the environment variables. Certificates are made at
test time with openssl."""

from __future__ import annotations

import asyncio
import os
import re
import socket
import subprocess
from pathlib import Path

import pytest

from conftest import (HostProcess, ServerThread, build_file, closed_port, read_line,
                      sample_interfaces, scaled, until, wait_until)
import zor
from zor import tls
from zor.tls import ServerTLS, TLSSettings

CLIENT_SUBJECT = "CN=zor test client,O=zor"
CLIENT_SANS = "URI:spiffe://example.org/app,DNS:app.example.org,IP:10.1.2.3,IP:fd00::7"


class Certs:
    """A CA, a server certificate for 127.0.0.1, one naming 127.0.0.2 only and two naming
    one host name each (one.zor.test, two.zor.test), a client
    certificate with SPIFFE-style names, an outsider signed by the same CA, and a wrong CA
    with a stranger it signed. Keys mode 0600."""

    def __init__(self, folder: Path):
        self.dir = folder
        os.umask(0o077)

        def run(*args):
            subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True,
                           timeout=60)

        def ca(name, cn):
            run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                "-nodes", "-keyout", name + ".key", "-out", name + ".pem", "-days", "30",
                "-subj", "/CN=" + cn)

        def leaf(name, subject, sans, by="ca"):
            (folder / (name + ".ext")).write_text("subjectAltName=%s\n" % sans)
            run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject)
            run("x509", "-req", "-in", name + ".csr", "-CA", by + ".pem", "-CAkey",
                by + ".key", "-CAcreateserial", "-out", name + ".pem", "-days", "30",
                "-extfile", name + ".ext")

        ca("ca", "zor test CA")
        ca("wrong_ca", "zor wrong CA")
        leaf("server", "/O=zor/CN=zor test server", "IP:127.0.0.1,DNS:localhost")
        leaf("other", "/O=zor/CN=zor other server", "IP:127.0.0.2,DNS:elsewhere.test")
        # Hosts found through SRV records: their names alone, no address.
        leaf("one", "/O=zor/CN=one.zor.test", "DNS:one.zor.test")
        leaf("two", "/O=zor/CN=two.zor.test", "DNS:two.zor.test")
        # The address written as a DNS name: it names no IP address.
        leaf("dns_ip", "/O=zor/CN=127.0.0.1", "DNS:127.0.0.1")
        leaf("client", "/O=zor/CN=zor test client", CLIENT_SANS)
        leaf("outsider", "/O=zor/CN=zor outsider", "URI:spiffe://example.org/other")
        leaf("stranger", "/O=zor/CN=zor stranger", "URI:spiffe://example.org/app",
             by="wrong_ca")

    def pem(self, name):
        return str(self.dir / (name + ".pem"))

    def key(self, name):
        return str(self.dir / (name + ".key"))

    def client(self, who="client", ca="ca") -> TLSSettings:
        if who is None:
            return TLSSettings(self.pem(ca))
        return TLSSettings(self.pem(ca), self.pem(who), self.key(who))

    def server(self, who="server", client_ca=True) -> ServerTLS:
        return ServerTLS(self.pem(who), self.key(who), self.pem("ca") if client_ca else "")

    def spki_sha256(self, name) -> str:
        pub = subprocess.run(["openssl", "x509", "-in", self.pem(name), "-noout", "-pubkey"],
                             check=True, capture_output=True).stdout
        der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "DER"], input=pub,
                             check=True, capture_output=True).stdout
        import hashlib
        return hashlib.sha256(der).hexdigest()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("certs"))


@pytest.fixture(autouse=True)
def _no_tls_environment(monkeypatch):
    # A developer's own defaults would change what the connections present.
    for name in ("ZOR_TLS_CA", "ZOR_TLS_CERT", "ZOR_TLS_KEY", "ZOR_ADDRESS"):
        monkeypatch.delenv(name, raising=False)


class TLSHost(HostProcess):
    """zorhost with a tls: listener (at, port 0) beside its local one, presenting the
    certificate named who; .tls is where it listens, .port its port."""

    def __init__(self, folder, certs, extra=(), who="server", at="tls:127.0.0.1:0"):
        super().__init__(folder, extra=[
            "--listen", at, "--tls-cert", certs.pem(who), "--tls-key", certs.key(who),
            "--tls-client-ca", certs.pem("ca"), *extra])
        line = read_line(self.proc.stdout, 20.0).decode()
        if not line.startswith("listening on tls:"):
            self.stop()
            pytest.fail("zorhost did not listen on tls: %r; log: %s" % (line, self.log_text()))
        self.tls = line.split()[-1]
        self.port = int(self.tls.rsplit(":", 1)[1])


@pytest.fixture
def tls_host(tmp_dir, certs):
    host = TLSHost(tmp_dir, certs, ["--allow-cert", "URI:spiffe://example.org/app"])
    yield host
    host.stop()


def call_blocking(address, settings, text="hi", timeout=5.0):
    with zor.Client(address, timeout=timeout, tls=settings) as c:
        return c.call("echo.echo" if "pyecho" not in text else "pyecho.echo", text)


def call_async(address, settings, text="hi", timeout=5.0):
    async def main():
        c = await zor.AsyncClient.connect(address, timeout, tls=settings)
        try:
            return await c.call("echo.echo" if "pyecho" not in text else "pyecho.echo", text)
        finally:
            await c.close()
    return asyncio.run(main())


CALLERS = [pytest.param(call_blocking, id="blocking"), pytest.param(call_async, id="asyncio")]


def test_both_clients_call_zorhost_over_mutual_tls(tls_host, certs, monkeypatch):
    big = "x" * 40000  # more than two TLS records
    with zor.Client(tls_host.tls, tls=certs.client()) as c:
        assert c.call("echo.echo", "over tls") == "over tls"
        assert c.call("echo.echo", big) == big
        assert [i.name for i in c.interfaces()][:2] == ["meta", "echo"]
    # The environment, as the library's clients read it.
    monkeypatch.setenv("ZOR_TLS_CA", certs.pem("ca"))
    monkeypatch.setenv("ZOR_TLS_CERT", certs.pem("client"))
    monkeypatch.setenv("ZOR_TLS_KEY", certs.key("client"))

    async def many():
        c = await zor.AsyncClient.connect(tls_host.tls)
        try:
            texts = ["%d%s" % (i, "y" * (20000 if i % 50 == 0 else 8)) for i in range(300)]
            return texts, await asyncio.gather(*(c.call("echo.echo", t) for t in texts))
        finally:
            await c.close()
    sent, got = asyncio.run(many())
    assert got == sent


@pytest.mark.parametrize("caller", CALLERS)
def test_refused_client_certificates_say_why(tls_host, certs, caller):
    rows = [
        ("stranger", "refused this client's certificate: it does not trust the CA that "
                     "signed it"),
        (None, "refused this client's certificate: it requires one and none was sent"),
    ]
    for who, says in rows:
        with pytest.raises(zor.ZorError) as e:
            caller(tls_host.tls, certs.client(who))
        assert says in str(e.value), (who, str(e.value))
    # Signed by the CA but not on the allow-list: closed unanswered (the host's log says
    # why, at most a line a second); the one on the list is served.
    with pytest.raises(zor.ZorConnectionError, match="closed the connection"):
        caller(tls_host.tls, certs.client("outsider"))
    assert caller(tls_host.tls, certs.client()) == "hi"


def test_zorhost_allow_cert_matches_subject_alternative_names(tmp_dir, certs):
    """--allow-cert URI:, DNS:, IP: each admit the certificate that carries that name (the
    URI exactly, the DNS name in any case, the IP as an address however written); a near
    miss of each does not."""
    rows = [
        ("URI:spiffe://example.org/app", True),
        ("DNS:APP.example.org", True),
        ("IP:10.1.2.3", True),
        ("IP:fd00:0::7", True),
        ("URI:spiffe://example.org/app/", False),
        ("URI:spiffe://example.org/ap", False),
        ("DNS:example.org", False),
        ("IP:10.1.2.30", False),
    ]
    for i, (entry, admitted) in enumerate(rows):
        folder = tmp_dir / str(i)
        folder.mkdir()
        host = TLSHost(folder, certs, ["--allow-cert", entry])
        try:
            if admitted:
                assert call_blocking(host.tls, certs.client(), "by " + entry) == "by " + entry
            else:
                with pytest.raises(zor.ZorConnectionError, match="closed the connection"):
                    call_blocking(host.tls, certs.client())
                # The CA's own certificate chain is good: only the list turned it away.
                assert wait_until(lambda: "not on the allow-list" in host.log_text(), 10), \
                    host.log_text()
        finally:
            host.stop()


@pytest.fixture
def py_tls(certs):
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server(),
                                 allow_certs=["URI:spiffe://example.org/app"]),
                      "tls:127.0.0.1:0")
    yield st
    st.stop()


@pytest.mark.parametrize("caller", CALLERS)
def test_the_python_server_over_mutual_tls(py_tls, certs, caller, caplog):
    assert py_tls.address.startswith("tls:127.0.0.1:")
    assert caller(py_tls.address, certs.client(), "pyecho over tls") == "pyecho over tls"
    # Signed by the CA but not on the allow-list: closed before anything it sent is read.
    with pytest.raises(zor.ZorConnectionError):
        caller(py_tls.address, certs.client("outsider"), "pyecho")
    assert warnings(caplog) == ["refused a connection: certificate of CN=zor outsider,O=zor "
                                "not on the allow-list"]
    assert caller(py_tls.address, certs.client(), "pyecho again") == "pyecho again"


def test_the_python_server_pipelines_large_messages_over_tls(certs):
    """Many calls in flight on one connection, some far larger than a TLS record and, all
    together, more than the server's output limit: every answer comes back, in full."""
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server(),
                                 output_limit=256 << 10), "tls:127.0.0.1:0")

    async def many():
        c = await zor.AsyncClient.connect(st.address, scaled(10), tls=certs.client())
        try:
            texts = ["%d%s" % (i, "y" * (60000 if i % 8 == 0 else 16)) for i in range(400)]
            return texts, await asyncio.gather(*(c.call("pyecho.echo", t) for t in texts))
        finally:
            await c.close()
    try:
        sent, got = asyncio.run(many())
        assert got == sent
        with zor.Client(st.address, tls=certs.client()) as c:
            assert c.call("pyecho.echo", "z" * 65000) == "z" * 65000
    finally:
        st.stop()


def test_the_python_server_closes_a_stalled_handshake_at_its_deadline(certs, caplog):
    """A peer that connects and never finishes its handshake holds the connection only
    until the handshake's deadline; one that sends plain zor frames is refused at once.
    (A new server per row: it warns at most once a second.)"""
    tls_settings = ServerTLS(certs.pem("server"), certs.key("server"), certs.pem("ca"),
                             handshake_timeout=0.2)
    for sends, says in ((b"", "not done within 0.2 s"),
                        (b"ZOR" + bytes(60), "wrong version number")):
        caplog.clear()
        st = ServerThread(zor.Server(sample_interfaces(), tls=tls_settings),
                          "tls:127.0.0.1:0")
        port = int(st.address.rsplit(":", 1)[1])
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=scaled(10)) as s:
                s.sendall(sends)
                data = b""
                while True:  # what the server sends (an alert at most), then its end
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                assert len(data) < 64, data
            assert wait_until(lambda: warnings(caplog), 10)
            assert says in warnings(caplog)[0], warnings(caplog)
            assert call_blocking(st.address, certs.client(), "pyecho") == "pyecho"
        finally:
            st.stop()


@pytest.mark.parametrize("caller", CALLERS)
def test_the_python_server_takes_tls12_only_when_allowed(certs, caller):
    """A client that speaks TLS 1.2 at most: refused by a server of TLS 1.3 only, served by
    one that allows 1.2, where a refused certificate is still told (in 1.2 the alert comes
    within the handshake itself)."""
    import ssl

    def tls12_client(who):
        ctx = tls.make_client_context(certs.pem("ca"), certs.pem(who), certs.key(who))
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        return ctx
    rows = [
        (False, "client", "TLS handshake failed: TLS: tlsv1 alert protocol version"),
        (True, "client", None),
        (True, "stranger", "refused this client's certificate: it does not trust the CA"),
    ]
    for allow, who, refusal in rows:
        settings = ServerTLS(certs.pem("server"), certs.key("server"), certs.pem("ca"),
                             allow_tls12=allow)
        st = ServerThread(zor.Server(sample_interfaces(), tls=settings), "tls:127.0.0.1:0")
        try:
            if refusal is None:
                assert caller(st.address, tls12_client(who), "pyecho") == "pyecho"
            else:
                with pytest.raises(zor.ZorConnectionError) as e:
                    caller(st.address, tls12_client(who), "pyecho")
                assert refusal in str(e.value), (allow, who, str(e.value))
        finally:
            st.stop()


def test_closing_the_python_server_ends_handshakes_in_progress(certs):
    settings = ServerTLS(certs.pem("server"), certs.key("server"), handshake_timeout=600)
    st = ServerThread(zor.Server(sample_interfaces(), tls=settings), "tls:127.0.0.1:0")
    port = int(st.address.rsplit(":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=scaled(10)) as s:
        # Accepted, its handshake not begun: then the server closes.
        assert wait_until(lambda: len(st.server._handshaking) == 1, 10)
        st.stop()
        try:
            assert s.recv(100) == b""  # long before its handshake's deadline
        except ConnectionResetError:
            pass


def test_a_tls_peer_that_ends_its_stream_still_reads_its_answers(certs):
    """A peer that sends its commands and then ends its side of the stream, with or without
    a close_notify first, is still answered in full before the server closes."""
    import ssl
    from zor import wire
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server(client_ca=False)),
                      "tls:127.0.0.1:0")
    port = int(st.address.rsplit(":", 1)[1])
    try:
        for close_notify in (False, True):
            ctx = tls.make_client_context(certs.pem("ca"))
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            session = ctx.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
            with socket.create_connection(("127.0.0.1", port), timeout=scaled(10)) as s:
                while True:
                    try:
                        session.do_handshake()
                        break
                    except ssl.SSLWantReadError:
                        s.sendall(outgoing.read())
                        incoming.write(s.recv(65536))
                texts = ["%d-%s" % (i, "t" * (i * 97 % 3000)) for i in range(200)]
                for i, text in enumerate(texts):
                    session.write(wire.command(i + 1, 2, 1, text))  # pyecho.echo
                if close_notify:
                    try:
                        session.unwrap()
                    except ssl.SSLWantReadError:
                        pass
                s.sendall(outgoing.read())
                s.shutdown(socket.SHUT_WR)
                reader = wire.FrameReader()
                answers = []
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    incoming.write(data)
                    try:
                        while chunk := session.read(65536):
                            answers += reader.feed(chunk)
                    except (ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                        pass
            assert [wire.decode_text(body) for _, body in answers] == texts, close_notify
            assert [hdr.reply for hdr, _ in answers] == list(range(1, 201))
    finally:
        st.stop()


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.levelname == "WARNING"]


@pytest.mark.parametrize("caller", CALLERS)
def test_the_python_server_tells_a_refused_client_why(certs, caller, caplog):
    """Both ends say why a handshake was refused: the client by the alert it was sent, the
    server in its log (a new server per row: it warns at most once a second)."""
    rows = [
        ("stranger", "it does not trust the CA that signed it",
         "the peer's certificate did not verify: unable to get local issuer certificate"),
        (None, "it requires one and none was sent",
         "the peer presented no certificate, and one is required"),
    ]
    for who, client_says, server_says in rows:
        caplog.clear()
        st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server()),
                          "tls:127.0.0.1:0")
        try:
            with pytest.raises(zor.ZorError) as e:
                caller(st.address, certs.client(who), "pyecho")
            assert "refused this client's certificate: " + client_says in str(e.value), \
                (who, str(e.value))
            assert wait_until(lambda: warnings(caplog), 10)
            said = warnings(caplog)
            assert len(said) == 1 and said[0].startswith("refused a TLS handshake from "
                                                         "127.0.0.1:"), said
            assert said[0].endswith(": " + server_says), said
            # Served on: the next peer with a good certificate is answered.
            assert caller(st.address, certs.client(), "pyecho") == "pyecho"
        finally:
            st.stop()


def test_zorctl_calls_the_python_server_over_mutual_tls(py_tls, certs):
    def zorctl(who):
        return subprocess.run([str(build_file("bin", "zorctl")), "-a", py_tls.address,
                               "--tls-ca", certs.pem("ca"), "--tls-cert", certs.pem(who),
                               "--tls-key", certs.key(who), "call", "pycalc.add", "a=2,b=3;"],
                              capture_output=True, text=True, timeout=scaled(30))
    r = zorctl("client")
    assert (r.returncode, r.stdout) == (0, "sum=5;\n"), r.stderr
    # The library's client reads the server's alert as it reads zorhost's.
    r = zorctl("stranger")
    assert r.returncode == 3, r.stderr
    assert "refused this client's certificate: it does not trust the CA that signed it" \
        in r.stderr, r.stderr


@pytest.mark.parametrize("caller", CALLERS)
def test_a_server_certificate_is_checked_against_the_address_and_the_ca(certs, caller):
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server("other", False)),
                      "tls:127.0.0.1:0")
    try:
        # Its certificate names 127.0.0.2, however good its signature.
        with pytest.raises(zor.ZorConnectionError) as e:
            caller(st.address, certs.client(None), "pyecho")
        assert e.value.code == zor.codes.ERR_FAILED
        assert "did not verify: IP address mismatch" in str(e.value), str(e.value)
    finally:
        st.stop()
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server(client_ca=False)),
                      "tls:127.0.0.1:0")
    try:
        # The right name, but the client was given another CA.
        with pytest.raises(zor.ZorConnectionError) as e:
            caller(st.address, certs.client(None, ca="wrong_ca"), "pyecho")
        assert "TLS handshake failed: the certificate of %s did not verify" % st.address \
            in str(e.value), str(e.value)
        # Without a client CA the server takes any client; the client needs only the CA.
        assert caller(st.address, certs.client(None), "pyecho ok") == "pyecho ok"
    finally:
        st.stop()


@pytest.mark.parametrize("caller", CALLERS)
def test_an_ip_address_is_verified_as_an_ip_name_only(certs, caller):
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server("dns_ip", False)),
                      "tls:127.0.0.1:0")
    try:
        with pytest.raises(zor.ZorConnectionError) as e:
            caller(st.address, certs.client(None), "pyecho")
        assert "did not verify: IP address mismatch" in str(e.value), str(e.value)
    finally:
        st.stop()


def test_a_host_name_is_verified_as_a_dns_name(certs):
    """What a client given a host name checks: the name among the certificate's DNS names
    (any case), and never an IP name standing for it."""
    rows = [
        ("server", "localhost", None),
        ("server", "LocalHost", None),
        ("other", "localhost", "did not verify: Hostname mismatch"),
        ("other", "elsewhere.test", None),
        ("other", "127.0.0.2.test", "did not verify: Hostname mismatch"),
    ]
    for who, name, refusal in rows:
        st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server(who, False)),
                          "tls:127.0.0.1:0")
        port = int(st.address.rsplit(":", 1)[1])
        sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(10))
        try:
            if refusal is None:
                tls.handshake(sock, name, certs.client(None), None, name, None).close()
            else:
                with pytest.raises(zor.ZorConnectionError) as e:
                    tls.handshake(sock, name, certs.client(None), None, name, None)
                assert e.value.code == zor.codes.ERR_FAILED
                assert refusal in str(e.value), (who, name, str(e.value))
        finally:
            sock.close()
            st.stop()


def peer_and_echo_blocking(address, settings, text):
    with zor.Client(address, timeout=scaled(10), tls=settings) as c:
        return c.peer, c.call("echo.echo", text)


def peer_and_echo_async(address, settings, text):
    async def main():
        c = await zor.AsyncClient.connect(address, scaled(10), tls=settings)
        try:
            return c.peer, await c.call("echo.echo", text)
        finally:
            await c.close()
    return asyncio.run(main())


SRV_TLS = "srv+tls:_zor._tcp.zor.test"


@pytest.mark.parametrize("reach", [pytest.param(peer_and_echo_blocking, id="blocking"),
                                   pytest.param(peer_and_echo_async, id="asyncio")])
def test_srv_tls_checks_each_target_against_its_host_name(tmp_dir, certs, dns, reach):
    """srv+tls: to real zorhosts found through SRV records: each target's certificate is
    checked against the target's host name (neither the SRV name nor the IP connected to,
    which the certificates do not carry); a target that is down or whose certificate does
    not name it is passed over for the next, and when none is left every target's reason
    is told."""
    pytest.importorskip("dns.resolver")
    (tmp_dir / "one").mkdir()
    (tmp_dir / "two").mkdir()
    one = TLSHost(tmp_dir / "one", certs, ["--allow-cert", "URI:spiffe://example.org/app"],
                  who="one")
    two = TLSHost(tmp_dir / "two", certs, ["--allow-cert", "URI:spiffe://example.org/app"],
                  who="two", at="tls:[::1]:0")
    try:
        down = closed_port()
        dns.hosts = {"one.zor.test": ["127.0.0.1"], "two.zor.test": ["::1"],
                     "alias.zor.test": ["127.0.0.1"]}
        at_one = "tls:one.zor.test:%d" % one.port
        at_two = "tls:two.zor.test:%d" % two.port
        at_alias = "tls:alias.zor.test:%d" % one.port  # one's host, a name it lacks
        rows = [
            # (records in priority order, the target reached; or None, what is told and
            # the code: the last target's)
            ([("one.zor.test", one.port), ("two.zor.test", two.port)], at_one, None, 0),
            ([("one.zor.test", down), ("two.zor.test", two.port)], at_two, None, 0),
            ([("alias.zor.test", one.port), ("two.zor.test", two.port)], at_two, None, 0),
            ([("alias.zor.test", one.port)], None,
             "cannot connect to %s: %s: TLS handshake failed: the certificate of %s did not "
             "verify: Hostname mismatch" % (SRV_TLS, at_alias, at_alias),
             zor.codes.ERR_FAILED),
            ([("alias.zor.test", one.port), ("one.zor.test", down)], None,
             "did not verify: Hostname mismatch, certificate is not valid for "
             "'alias.zor.test'; tls:one.zor.test:%d: 127.0.0.1:%d: Connection refused"
             % (down, down), zor.codes.ERR_CLOSED),
        ]
        for records, reached, told, code in rows:
            dns.services = {"_zor._tcp.zor.test": [
                (10 * (i + 1), 1, port, host) for i, (host, port) in enumerate(records)]}
            if reached is not None:
                peer, echoed = reach(SRV_TLS, certs.client(), "found")
                assert (peer, echoed) == ("%s (%s)" % (SRV_TLS, reached), "found"), records
                continue
            with pytest.raises(zor.ZorConnectionError) as e:
                reach(SRV_TLS, certs.client(), "refused")
            assert e.value.code == code
            assert told in str(e.value), (records, str(e.value))
        # The same target by its address alone is refused: its certificate names no IP.
        with pytest.raises(zor.ZorConnectionError, match="IP address mismatch"):
            reach("tls:127.0.0.1:%d" % one.port, certs.client(), "by ip")
    finally:
        one.stop()
        two.stop()


def test_following_clients_check_the_target_that_the_record_moved_to(tmp_dir, certs, dns):
    """Both clients, set to follow their host over srv+tls:, look the records up again
    after the break and check the new target's certificate against its own name: while
    the record names a host under a name its certificate does not carry they stay down,
    and they come back when it names the host as its certificate does."""
    pytest.importorskip("dns.resolver")
    (tmp_dir / "one").mkdir()
    (tmp_dir / "two").mkdir()
    allow = ["--allow-cert", "URI:spiffe://example.org/app"]
    one = TLSHost(tmp_dir / "one", certs, allow, who="one")
    two = TLSHost(tmp_dir / "two", certs, allow, who="two")
    loop = asyncio.new_event_loop()
    try:
        dns.hosts = {"one.zor.test": ["127.0.0.1"], "two.zor.test": ["127.0.0.1"],
                     "alias.zor.test": ["127.0.0.1"]}
        dns.services = {"_zor._tcp.zor.test": [(10, 1, one.port, "one.zor.test")]}
        quick = zor.Reconnect(first_delay=0.005, max_delay=0.05)
        c = zor.Client(SRV_TLS, timeout=scaled(10), tls=certs.client(), reconnect=quick)
        a = loop.run_until_complete(zor.AsyncClient.connect(
            SRV_TLS, scaled(10), tls=certs.client(), reconnect=quick))
        assert c.peer == a.peer == "%s (tls:one.zor.test:%d)" % (SRV_TLS, one.port)

        # The first host goes; the record names two's port under a name two's
        # certificate lacks.
        dns.services["_zor._tcp.zor.test"] = [(10, 1, two.port, "alias.zor.test")]
        one.stop()
        with pytest.raises(zor.ZorConnectionError, match="not sent again"):
            c.call("echo.echo", "lost")  # it met the close
        # Two would serve them (it takes their certificate) were its own not refused; the
        # attempts go on until the call's limit, the last one perhaps cut by it.
        with pytest.raises(zor.ZorTimeout, match=re.escape("no connection to " + SRV_TLS)):
            c.call("echo.echo", "refused", timeout=scaled(1))

        async def refused():
            assert await until(lambda: not a.connected, 10)
            with pytest.raises(zor.ZorTimeout, match=re.escape("no connection to " + SRV_TLS)):
                await a.call("echo.echo", "refused", timeout=scaled(1))
        loop.run_until_complete(refused())

        dns.services["_zor._tcp.zor.test"] = [(10, 1, two.port, "two.zor.test")]
        assert c.call("echo.echo", "back") == "back"
        assert c.peer == "%s (tls:two.zor.test:%d)" % (SRV_TLS, two.port)

        async def back():
            assert await a.call("echo.echo", "back") == "back"
            assert a.peer == "%s (tls:two.zor.test:%d)" % (SRV_TLS, two.port)
            await a.close()
        loop.run_until_complete(back())
        c.close()
    finally:
        loop.close()
        one.stop()
        two.stop()


@pytest.mark.parametrize("caller", CALLERS)
def test_tls_to_a_plain_listener_and_a_stalled_handshake(certs, caller, tmp_dir):
    plain = ServerThread(zor.Server(sample_interfaces()), "tcp:127.0.0.1:0")
    try:
        with pytest.raises(zor.ZorConnectionError) as e:
            caller("tls:" + plain.address[4:], certs.client(), "pyecho")
        assert "TLS handshake failed" in str(e.value), str(e.value)
    finally:
        plain.stop()
    # A listener that never answers the handshake: the connect's time limit ends it.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)
    try:
        with pytest.raises(zor.ZorTimeout):
            caller("tls:127.0.0.1:%d" % silent.getsockname()[1], certs.client(), "pyecho",
                   timeout=0.3)
    finally:
        silent.close()


def test_a_silent_tls_peer_ends_a_call_at_its_deadline_and_the_connection_goes_on(certs):
    st = ServerThread(zor.Server(sample_interfaces(), tls=certs.server()), "tls:127.0.0.1:0")
    try:
        with zor.Client(st.address, tls=certs.client()) as c:
            for _ in range(2):
                with pytest.raises(zor.ZorTimeout):
                    c.call("pycalc.silent", "", timeout=0.2)
                assert c.call("pycalc.add", "a=1,b=2;") == "sum=3;"
    finally:
        st.stop()


def test_the_allow_list_forms(certs):
    """Subject, key hash and the subject alternative names of a SPIFFE-style certificate
    admit it; a near miss of each form does not."""
    spki = certs.spki_sha256("client")
    rows = [
        (CLIENT_SUBJECT, True),
        (spki.upper(), True),
        ("URI:spiffe://example.org/app", True),
        ("DNS:App.Example.org", True),
        ("IP:10.1.2.3", True),
        ("IP:fd00:0:0:0:0:0:0:7", True),
        ("CN=zor test client", False),
        (certs.spki_sha256("server"), False),
        ("URI:spiffe://example.org/ap", False),
        ("URI:spiffe://example.org/app/", False),
        ("spiffe://example.org/app", False),
        ("DNS:example.org", False),
        ("DNS:*.example.org", False),
        ("IP:10.1.2.30", False),
    ]
    server = zor.Server(sample_interfaces(), tls=certs.server(), allow_certs=["-"])
    st = ServerThread(server, "tls:127.0.0.1:0")
    try:
        for entry, admitted in rows:
            server.allow_certs = (entry,)  # read by each new connection
            if admitted:
                assert call_blocking(st.address, certs.client(), "pyecho") == "pyecho", entry
            else:
                with pytest.raises(zor.ZorConnectionError, match="closed the connection"):
                    call_blocking(st.address, certs.client(), "pyecho")
    finally:
        st.stop()


@pytest.mark.parametrize("caller", CALLERS)
def test_allow_uids_admit_local_peers_by_user(tmp_dir, caller, caplog):
    me = os.getuid()
    for uids, admitted in (([me], True), ([me + 1, me + 2], False), ([me + 1, me], True)):
        caplog.clear()
        st = ServerThread(zor.Server(sample_interfaces(), allow_uids=uids),
                          "unix:%s/uid.sock" % tmp_dir)
        try:
            if admitted:
                assert caller(st.address, None, "pyecho") == "pyecho"
            else:
                # Closed before anything was read: what the client sees first is a reset
                # or the end of the stream, whichever the kernel has for it.
                with pytest.raises(zor.ZorConnectionError):
                    caller(st.address, None, "pyecho")
        finally:
            st.stop()
        refusals = [r.getMessage() for r in caplog.records
                    if "refused a connection" in r.getMessage()]
        expected = [] if admitted else ["refused a connection: uid %d not on the allow-list"
                                        % me]
        assert refusals == expected, (uids, refusals)


def test_settings_that_cannot_hold_are_refused(certs, tmp_dir):
    async def listen(server, address):
        try:
            await server.listen(address)
        finally:
            await server.close()

    rows = [
        (lambda: zor.Server(allow_uids=[0]), "tcp:127.0.0.1:0",
         zor.AddressError, "allow_uids admits local peers by user"),
        (lambda: zor.Server(allow_uids=[0], tls=certs.server(client_ca=False)),
         "tls:127.0.0.1:0", zor.AddressError, "needs tls with a client_ca_file"),
        (lambda: zor.Server(), "tls:127.0.0.1:0", zor.AddressError, "no TLS settings"),
        (lambda: zor.Server(tls=ServerTLS(str(tmp_dir / "missing.pem"), certs.key("server"))),
         "tls:127.0.0.1:0", zor.ZorError,
         "cannot load the certificate %s: No such file or directory" % (tmp_dir / "missing.pem")),
        (lambda: zor.Server(tls=ServerTLS(certs.pem("server"), certs.key("client"))),
         "tls:127.0.0.1:0", zor.ZorError, "does not belong to"),
        (lambda: zor.Server(tls=ServerTLS(certs.pem("server"), certs.key("server"),
                                          str(tmp_dir))),
         "tls:127.0.0.1:0", zor.ZorError, "it is a directory, not a PEM file"),
    ]
    for make, address, error, says in rows:
        with pytest.raises(error) as e:
            asyncio.run(listen(make(), address))
        assert says in str(e.value), str(e.value)
    with pytest.raises(ValueError, match="allow_certs needs tls with a client_ca_file"):
        zor.Server(allow_certs=["URI:spiffe://example.org/app"])
    for entry, says in (("DNS:*.example.org", "matched exactly, without wildcards"),
                        ("DNS:", "matched exactly"), ("IP:10.1.2", "not an IPv4 or IPv6"),
                        ("URI:", "needs the URI"), ("", "expected a certificate subject")):
        with pytest.raises(ValueError) as e:
            zor.Server(tls=certs.server(), allow_certs=[entry])
        assert says in str(e.value), (entry, str(e.value))
    # A client's files: named with the cause, before anything is sent.
    for settings, says in [
            (TLSSettings(str(tmp_dir / "no-ca.pem")), "cannot load the CA %s: No such file"
             % (tmp_dir / "no-ca.pem")),
            (TLSSettings(certs.pem("ca"), certs.pem("client")),
             "a client certificate needs both the certificate and its key"),
            (TLSSettings(certs.key("client")), "no PEM block in it")]:
        with pytest.raises(zor.ZorConnectionError) as e:
            zor.Client("tls:127.0.0.1:1", tls=settings)
        assert says in str(e.value), str(e.value)


def test_the_der_reader_takes_what_a_certificate_holds_and_nothing_else(certs):
    import ssl
    der = ssl.PEM_cert_to_DER_cert(Path(certs.pem("client")).read_text())
    assert tls.spki_sha256(der) == certs.spki_sha256("client")
    for broken in (b"", der[:10], der[:len(der) // 2], b"\x30\x84\xff\xff\xff\xff",
                   b"\x30\x80" + der[2:], bytes(64)):
        assert tls.spki_sha256(broken) == ""


def test_the_command_line_takes_the_environment_and_fails_as_zorctl(tls_host, certs):
    """python3 -m zor beside zorctl on one tls host: the same answer with the files from the
    environment, and the same exit status 3 when the host refuses what it is given."""
    import sys
    full = {"ZOR_TLS_CA": certs.pem("ca"), "ZOR_TLS_CERT": certs.pem("client"),
            "ZOR_TLS_KEY": certs.key("client")}
    rows = [
        (full, 0),
        ({"ZOR_TLS_CA": certs.pem("ca")}, 3),
        ({"ZOR_TLS_CA": certs.pem("wrong_ca"), "ZOR_TLS_CERT": certs.pem("client"),
          "ZOR_TLS_KEY": certs.key("client")}, 3),
    ]
    base = {k: v for k, v in os.environ.items() if not k.startswith(("ZOR_TLS_", "ZOR_ADDR"))}
    base["PYTHONPATH"] = str(Path(zor.__file__).resolve().parents[1])
    for env, status in rows:
        seen = []
        for cmd in ([str(build_file("bin", "zorctl"))], [sys.executable, "-m", "zor"]):
            r = subprocess.run([*cmd, "-a", tls_host.tls, "call", "meta.inum"],
                               env={**base, **env}, capture_output=True, text=True,
                               timeout=scaled(30))
            assert r.returncode == status, (cmd[-1], env, r.stderr)
            seen.append(r.stdout)
        assert seen[0] == seen[1] and seen[0].startswith("num=") == (status == 0), seen
