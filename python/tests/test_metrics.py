"""zorhost --metrics: a real host answers GET /metrics to curl and to urllib, in a text that
the Prometheus client library's own parser reads, with cumulative histograms and stage
counts that match the calls made; anything else gets 404 or 405; over tls: only scrapers
with a certificate of the client CA (and on the allow-list, when there is one) read them;
addresses that would expose the counters beyond this machine unguarded are refused."""

from __future__ import annotations

import json
import os
import socket
import subprocess
import urllib.error
import urllib.request

import pytest

import zor
from conftest import HostProcess, build_file, read_line, scaled
from test_tls import Certs

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # scripts/setup installs python3-prometheus-client
    text_string_to_metric_families = None

ECHO = (2, 1)  # echo.echo by id, as the build's plugins.xml places it
CALLS = 7


class MetricsHost(HostProcess):
    """A host with --metrics ADDRESS; url is where GET /metrics answers."""

    def __init__(self, folder, metrics: str, extra=()):
        super().__init__(folder, extra=["--metrics", metrics, *extra])
        line = read_line(self.proc.stdout, 20.0)
        if not line.startswith(b"metrics on "):
            self.stop()
            pytest.fail("zorhost did not say where its metrics are: %r" % line)
        self.metrics = line[len(b"metrics on "):].strip().decode()


def families(text: str) -> dict:
    if text_string_to_metric_families is None:
        pytest.fail("python3-prometheus-client is not installed (scripts/setup installs it)")
    return {f.name: f for f in text_string_to_metric_families(text)}


def samples(fams, family, name, **labels):
    """The samples called name in family whose labels include labels."""
    return [s for s in fams[family].samples
            if s.name == name and all(s.labels.get(k) == v for k, v in labels.items())]


def one(fams, family, name, **labels) -> float:
    found = samples(fams, family, name, **labels)
    assert len(found) == 1, (family, name, labels, found)
    return found[0].value


def curl(*args) -> subprocess.CompletedProcess:
    return subprocess.run(["curl", "-sS", "--max-time", str(int(scaled(20))), *args],
                          capture_output=True, text=True, timeout=scaled(30))


def check_histogram(fams, family, **labels):
    """Buckets rise, end at +Inf and equal _count. Returns _count."""
    buckets = samples(fams, family, family + "_bucket", **labels)
    assert buckets, (family, labels)
    bounds = [float(b.labels["le"]) for b in buckets]
    assert bounds == sorted(bounds) and bounds[-1] == float("inf")
    values = [b.value for b in buckets]
    assert values == sorted(values), (family, labels, values)
    count = one(fams, family, family + "_count", **labels)
    assert values[-1] == count
    assert one(fams, family, family + "_sum", **labels) >= 0
    return count


@pytest.fixture
def tcp_host(tmp_dir):
    host = MetricsHost(tmp_dir, "tcp:127.0.0.1:0", extra=["--threads", "2"])
    yield host
    host.stop()


def test_curl_and_urllib_read_counters_that_match_the_calls(tcp_host):
    assert tcp_host.metrics.startswith("tcp:127.0.0.1:")
    url = "http://" + tcp_host.metrics[len("tcp:"):] + "/metrics"
    with zor.Client(tcp_host.address) as c:
        for i in range(CALLS):
            assert c.call_ids(*ECHO, "n=%d;" % i).text == "n=%d;" % i
        # By name through meta.exec: timed under the method it names (a stub: loads calc).
        assert c.exec("calc.add", "a=2,b=3;").text == "sum=5;"
        assert c.call_ids(ECHO[0], 31, "no such method").hret == zor.codes.ERR_NO_ENTRY

    got = curl("-i", url)
    assert got.returncode == 0, got.stderr
    head, _, body = got.stdout.partition("\n\n")  # text mode made \r\n of it \n
    assert head.startswith("HTTP/1.1 200")
    assert "text/plain; version=0.0.4" in head
    fams = families(body)

    echo = {"interface": "echo", "method": "echo"}
    assert one(fams, "zor_calls", "zor_calls_total", **echo) == CALLS
    for stage in ("zor_call_wait_seconds", "zor_call_handler_seconds", "zor_call_send_seconds"):
        assert check_histogram(fams, stage, **echo) == CALLS, stage
        assert check_histogram(fams, stage, interface="calc", method="add") == 1, stage
    assert one(fams, "zor_call_errors", "zor_call_errors_total", interface="echo",
               method="31") == 1
    assert one(fams, "zor_errors", "zor_errors_total", code="ERR_NO_ENTRY") >= 1
    assert one(fams, "zor_plugin_loads", "zor_plugin_loads_total") >= 2  # echo, then calc
    assert one(fams, "zor_plugin_reloads", "zor_plugin_reloads_total") == 0
    assert one(fams, "zor_messages_received", "zor_messages_received_total") >= CALLS + 2
    assert one(fams, "zor_connections_accepted", "zor_connections_accepted_total") >= 1
    for name in ("zor_connections", "zor_monitor_dropped_records", "zor_tls_handshakes",
                 "zor_tls_refused", "zor_connections_refused"):
        assert name in fams, name

    # urllib reads the same families; the counters only grew meanwhile.
    with urllib.request.urlopen(url, timeout=scaled(20)) as r:
        assert r.status == 200
        again = families(r.read().decode())
    assert again.keys() == fams.keys()
    assert one(again, "zor_calls", "zor_calls_total", **echo) == CALLS

    # zorctl stats shows the same stage counts.
    z = subprocess.run([str(build_file("bin", "zorctl")), "--address", tcp_host.address,
                        "--json", "stats"], capture_output=True, text=True,
                       timeout=scaled(30), env={k: v for k, v in os.environ.items()
                                                if not k.startswith("ZOR_")})
    assert z.returncode == 0, z.stderr
    stats = json.loads(z.stdout)
    [echo_m] = [m for m in stats["stages"] if (m["interface"], m["method"]) == ("echo", "echo")]
    assert echo_m["ifid"] == ECHO[0] and echo_m["id"] == ECHO[1]
    for stage in ("wait", "handler", "sent"):
        assert echo_m[stage]["count"] == CALLS, stage
        assert echo_m[stage]["p99_ns"] >= echo_m[stage]["p50_ns"] > 0


@pytest.mark.parametrize("method, path, status", [
    ("GET", "/", 404),
    ("GET", "/metrics/", 404),
    ("GET", "/metricsx", 404),
    ("POST", "/metrics", 405),
    ("PUT", "/metrics", 405),
    ("DELETE", "/metrics", 405),
    ("HEAD", "/metrics", 405),
])
def test_anything_but_get_metrics_is_refused(tcp_host, method, path, status):
    base = "http://" + tcp_host.metrics[len("tcp:"):]
    url = base + path
    req = urllib.request.Request(url, method=method, data=b"x=1" if method in ("POST", "PUT")
                                 else None)
    with pytest.raises(urllib.error.HTTPError) as e:
        urllib.request.urlopen(req, timeout=scaled(20))
    assert e.value.code == status
    if status == 405:
        assert e.value.headers.get("Allow") == "GET"
    # The exporter serves on.
    with urllib.request.urlopen(base + "/metrics", timeout=scaled(20)) as r:
        assert r.status == 200


def test_a_scraper_that_sends_nothing_is_closed_at_the_deadline(tcp_host):
    host, port = tcp_host.metrics[len("tcp:"):].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=scaled(30)) as s:
        s.sendall(b"GET /metr")  # and nothing more
        # The exporter's deadline (5 s) closes it: recv sees the end, never a timeout.
        assert s.recv(4096) == b""
        # Others are served all along.
        assert curl("-o", "/dev/null", "-w", "%{http_code}",
                    "http://%s:%s/metrics" % (host, port)).stdout == "200"


def test_a_local_socket_serves_them_and_goes_with_the_host(tmp_dir):
    path = tmp_dir / "metrics.sock"
    host = MetricsHost(tmp_dir, "unix:%s" % path)
    try:
        assert host.metrics == "unix:%s" % path
        assert (path.stat().st_mode & 0o777) == 0o600
        got = curl("--unix-socket", str(path), "http://localhost/metrics")
        assert got.returncode == 0, got.stderr
        assert "zor_calls" in families(got.stdout)
    finally:
        host.stop()
    assert not path.exists()


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return Certs(tmp_path_factory.mktemp("certs"))


def tls_host(tmp_dir, certs, extra=(), address="tls:127.0.0.1:0"):
    return MetricsHost(tmp_dir, address,
                       extra=["--tls-cert", certs.pem("server"), "--tls-key",
                              certs.key("server"), "--tls-client-ca", certs.pem("ca"), *extra])


def scrape_tls(host, certs, who):
    """curl's answer to GET /metrics over host's tls: as who (None: no certificate)."""
    mine = [] if who is None else ["--cert", certs.pem(who), "--key", certs.key(who)]
    ip, port = host.metrics[len("tls:"):].rsplit(":", 1)
    if ip.startswith("["):
        # The server's certificate names ::1 as localhost only.
        mine += ["--resolve", "localhost:%s:%s" % (port, ip.strip("[]"))]
        ip = "localhost"
    return curl("-i", "--cacert", certs.pem("ca"), *mine, "https://%s:%s/metrics" % (ip, port))


@pytest.mark.parametrize("address", ["tls:127.0.0.1:0", "tls:[::1]:0"])
def test_tls_scrapers_need_a_certificate_of_the_client_ca(tmp_dir, certs, address):
    host = tls_host(tmp_dir, certs, address=address)
    try:
        assert host.metrics.startswith(address[:-1])
        with zor.Client(host.address) as c:
            for i in range(CALLS):
                assert c.call_ids(*ECHO, "n=%d;" % i).text == "n=%d;" % i
        got = scrape_tls(host, certs, "client")
        assert got.returncode == 0, got.stderr
        head, _, body = got.stdout.partition("\n\n")
        assert head.startswith("HTTP/1.1 200"), head
        fams = families(body)
        echo = {"interface": "echo", "method": "echo"}
        assert one(fams, "zor_calls", "zor_calls_total", **echo) == CALLS
        assert check_histogram(fams, "zor_call_send_seconds", **echo) == CALLS

        # No certificate, or one of another CA: the handshake fails, nothing is read.
        for who in (None, "stranger"):
            refused = scrape_tls(host, certs, who)
            assert refused.returncode != 0, (who, refused.stdout)
            assert "zor_calls" not in refused.stdout, who
        # The exporter serves on.
        assert scrape_tls(host, certs, "client").stdout.startswith("HTTP/1.1 200")
    finally:
        host.stop()


def test_the_allow_list_of_certificates_holds_for_scrapers_too(tmp_dir, certs):
    host = tls_host(tmp_dir, certs, extra=["--allow-cert", "URI:spiffe://example.org/app"])
    try:
        assert scrape_tls(host, certs, "client").stdout.startswith("HTTP/1.1 200")
        # Signed by the CA, but another name: verified, then refused.
        outsider = scrape_tls(host, certs, "outsider")
        assert outsider.returncode == 0, outsider.stderr
        assert outsider.stdout.startswith("HTTP/1.1 403"), outsider.stdout
        assert "not among the allowed" in outsider.stdout
        assert "zor_calls" not in outsider.stdout
    finally:
        host.stop()


def test_metrics_on_tls_need_the_certificates(tmp_dir, certs):
    for missing in ("--tls-cert", "--tls-key", "--tls-client-ca"):
        given = {"--tls-cert": certs.pem("server"), "--tls-key": certs.key("server"),
                 "--tls-client-ca": certs.pem("ca")}
        del given[missing]
        got = subprocess.run([str(build_file("bin", "zorhost")), "--listen",
                              "unix:%s" % (tmp_dir / "h.sock"), "--metrics", "tls:127.0.0.1:0",
                              *[x for kv in given.items() for x in kv]],
                             capture_output=True, text=True, timeout=scaled(30),
                             stdin=subprocess.DEVNULL)
        assert got.returncode == 2, (missing, got.returncode, got.stderr)
        assert "--metrics tls: needs" in got.stderr, (missing, got.stderr)


@pytest.mark.parametrize("address, why", [
    ("tcp:0.0.0.0:0", "loopback"),
    ("tcp:192.0.2.1:9464", "loopback"),
])
def test_addresses_off_this_machine_are_refused(tmp_dir, address, why):
    got = subprocess.run([str(build_file("bin", "zorhost")), "--listen",
                          "unix:%s" % (tmp_dir / "h.sock"), "--metrics", address],
                         capture_output=True, text=True, timeout=scaled(30),
                         stdin=subprocess.DEVNULL)
    assert got.returncode != 0
    assert "metrics" in got.stderr and why in got.stderr, got.stderr
    assert "listening on" not in got.stdout


def test_an_address_that_does_not_parse_is_a_usage_error(tmp_dir):
    got = subprocess.run([str(build_file("bin", "zorhost")), "--metrics", "http://x"],
                         capture_output=True, text=True, timeout=scaled(30),
                         stdin=subprocess.DEVNULL)
    assert got.returncode == 2, (got.returncode, got.stderr)
    assert "--metrics" in got.stderr
