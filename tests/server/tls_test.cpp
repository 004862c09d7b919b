// The server's tls: listeners with the library client: calls and pipelines over TLS, the
// identity a handler sees on each transport, every way a handshake is refused, a plaintext
// peer on a TLS port and a TLS peer on a plain one, the handshake deadline, the allow-list
// of certificates, reloading certificates while a client stays connected, a client
// certificate the server refuses, and files that do not load.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zor/client.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/tls_certs.h"
#include "served.h"

namespace {

using namespace zor_server_test;
using kind = zor::server_event;

// Runs real clients against a real server in one process, with certificates made anew for each
// test. serve() starts a server on a tls:, a tcp: and a unix: listener and notes the address each
// one got; as_client() and connect() then bring up clients with the credentials a case calls for.
// Tests judge by two views: the result, errno or message at the client, and the events the server
// recorded, which arrive from its own threads and so are mostly waited for. The server reads
// cert_file and key_file, so a test that wants another certificate must replace those files before
// serve() or before reload_tls().
class server_tls : public ::testing::Test {
   protected:
    // Without overwrite_existing, copy_file fails if its target exists; that holds here because
    // the directory is new for each test. Later copies onto the same paths must pass that option.
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.log();
        // The files the server reads (copied, so that a reload can change them).
        std::filesystem::copy_file(certs.pem("server"), cert_file);
        std::filesystem::copy_file(certs.key("server"), key_file);
    }
    // A server with a tls: listener (and a local and a tcp one), started.
    void serve(zor::server_settings s = {}, bool client_ca = true) {
        // These two paths replace whatever the caller put in s, so a case picks its certificate by
        // changing the files, not the settings.
        s.tls.cert_file = cert_file;
        s.tls.key_file = key_file;
        // With a client CA the server demands a certificate from every TLS client. Passing false
        // leaves the setting alone, which lets a peer without a certificate finish its handshake.
        if (client_ca) s.tls.client_ca_file = certs.pem("ca");
        // Only a zero is replaced: the stalled-handshake test passes 300 and keeps it.
        if (!s.tls.handshake_timeout_ms) s.tls.handshake_timeout_ms = 10000;
        h = std::make_unique<served>(s);
        std::string err;
        ASSERT_EQ(h->srv->listen(inet_any_port(zor::address::tls), &err), 0) << err;
        ASSERT_EQ(h->srv->listen(inet_any_port(zor::address::tcp), &err), 0) << err;
        ASSERT_EQ(h->srv->listen(unix_at(dir.path() + "/s.sock"), &err), 0) << err;
        ASSERT_EQ(h->srv->start(), 0);
        // The ports are picked when listening, so the addresses can only be read back afterwards.
        // rfind(prefix, 0) can match at position 0 alone, which makes it a test for how the string
        // starts.
        for (const std::string& w : h->srv->listening()) {
            if (w.rfind("tls:", 0) == 0) tls = w;
            if (w.rfind("tcp:", 0) == 0) tcp = w;
            if (w.rfind("unix:", 0) == 0) local = w;
        }
    }
    // A null who leaves the certificate and key unset, giving a client that has nothing to
    // present. The same settings may be handed to a client of a tcp: or unix: address, where no
    // certificate reaches the handler.
    zor::client::tls_settings as_client(const char* ca = "ca", const char* who = "client") {
        zor::client::tls_settings t;
        t.ca_file = certs.pem(ca);
        if (who) {
            t.cert_file = certs.pem(who);
            t.key_file = certs.key(who);
        }
        return t;
    }
    // Connects a library client; returns connect's result, err its message.
    int connect(zor::client& c, const std::string& where, const zor::client::tls_settings& t,
                std::string& err) {
        // The settings have to be in place before connect, which does the handshake and needs them
        // for it.
        c.set_tls(t);
        return c.connect(where, 5000, &err);
    }

    // The order of these members matters: certs and both paths are built from dir, so dir comes
    // first. Destruction runs backwards, so the server in h is gone before the directory that
    // holds its files and its socket.
    temp_dir dir;
    test_certs certs{dir.path()};
    const std::string cert_file = dir.path() + "/in_use.pem";
    const std::string key_file = dir.path() + "/in_use.key";
    // Null until serve() has run. Tests that loop over cases reset it at the end of each one, so
    // that the next case starts with a new server and an empty list of events.
    std::unique_ptr<served> h;
    std::string tls, tcp, local;
};

TEST_F(server_tls, calls_and_a_pipeline_of_large_messages_go_over_tls) {
    serve();
    zor::client c;
    std::string err;
    ASSERT_EQ(connect(c, tls, as_client(), err), 0) << err;
    EXPECT_EQ(c.call(h->slot, 1, "over tls", 5000).text, "over tls");
    // Many in flight at once, some larger than a TLS record: every answer, in order.
    std::vector<std::string> got;
    // Every tenth text is longer than the 16384 bytes a TLS record can carry: for i = 10 it is 2 +
    // 40000 = 40002 bytes, so it needs at least three records, while i = 11 gives 12 bytes. The
    // number in front makes each text differ from its neighbours, so a swapped or repeated answer
    // shows up in the comparison below.
    for (int i = 0; i < 600; ++i) {
        std::string text = std::to_string(i) + std::string(i % 10 == 0 ? 40000 : 10, 'x');
        c.start_call(h->slot, 1, text, 10000, [&got](zor::reply&& r) { got.push_back(r.text); });
    }
    EXPECT_EQ(c.wait(0, 20000), 0);
    // This has to be fatal, since the loop after it indexes got up to 599.
    ASSERT_EQ(got.size(), 600u);
    for (int i = 0; i < 600; ++i)
        EXPECT_EQ(got[i], std::to_string(i) + std::string(i % 10 == 0 ? 40000 : 10, 'x'));
    // Quiet for more than a second, the session gives its buffers back; it goes on after.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    // At 30000 bytes the first message after the pause again spans more than one record, so both
    // directions need their buffers back at full size at once.
    EXPECT_EQ(c.call(h->slot, 1, std::string(30000, 'q'), 5000).text, std::string(30000, 'q'));
    EXPECT_EQ(c.call(h->slot, 1, "after a pause", 5000).text, "after a pause");
}

TEST_F(server_tls, a_handler_sees_who_the_peer_is_on_each_transport) {
    serve();
    const std::string spki = certs.spki_sha256("client");
    // A SHA-256 hash is 32 bytes, written as 64 hex digits.
    ASSERT_EQ(spki.size(), 64u);
    struct row {
        // Points at the fixture's own string, so that the checks below can tell the transports
        // apart by address (r.where == &tls).
        const std::string* where;
        std::string expected;
    };
    // The local row can state the whole answer, because client and server share one process and
    // thus one uid. The other two stop before the peer's port, which the system chooses for each
    // connection.
    const row rows[] = {
        {&local,
         "transport=local,address=,uid=" + std::to_string(getuid()) + ",subject=,sans=,spki=;"},
        {&tcp, "transport=tcp,address=tcp:127.0.0.1:"},
        {&tls, "transport=tls,address=tls:127.0.0.1:"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(*r.where);
        zor::client c;
        std::string err;
        ASSERT_EQ(connect(c, *r.where, as_client(), err), 0) << err;
        const std::string who = c.call(h->slot, 2, "", 5000).text;
        EXPECT_EQ(who.rfind(r.expected, 0), 0u) << who;
        if (r.where == &tls) {
            // The commas and the semicolon around these values belong to the patterns: they pin
            // where a field starts and ends, so a longer subject or an extra name in front would
            // not match.
            EXPECT_NE(who.find(",subject=CN=zor test client,O=zor,"), std::string::npos) << who;
            EXPECT_NE(who.find(",sans=URI:zor://test-client,"), std::string::npos) << who;
            EXPECT_NE(who.find(",spki=" + spki + ";"), std::string::npos) << who;
        }
        if (r.where == &tcp) {
            // The client was given a certificate here too, yet over plain TCP none of it may
            // appear in the identity.
            EXPECT_NE(who.find(",subject=,sans=,spki=;"), std::string::npos);
        }
    }
}

TEST_F(server_tls, refused_handshakes_say_why) {
    // The server's certificate as the case needs it, the client's settings, what it says.
    struct row {
        const char* name;
        const char* server_cert;
        const char* client_ca;
        const char* client_cert;
        const char* reason;
        int error;  // errno after connect: how a program tells the cases apart
    };
    // In the first three rows the client rejects the server's certificate; in the last one the
    // server's is fine, but the client has none to give. That last case has its own errno, so a
    // program can tell a missing credential from a failed verification.
    const row rows[] = {
        {"wrong CA", "server", "wrong_ca", "client", "certificate verify failed", EPROTO},
        {"expired", "expired", "ca", "client", "certificate has expired", EPROTO},
        {"name mismatch", "other", "ca", "client", "IP address mismatch", EPROTO},
        {"no client certificate", "server", "ca", nullptr, "requires a client certificate", ENOKEY},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The pair must be in place before serve(), because the files are read when the tls:
        // listener is opened.
        std::filesystem::copy_file(certs.pem(r.server_cert), cert_file,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(certs.key(r.server_cert), key_file,
                                   std::filesystem::copy_options::overwrite_existing);
        serve();
        zor::client c;
        std::string err;
        EXPECT_EQ(connect(c, tls, as_client(r.client_ca, r.client_cert), err), zor::ERR_FAILED);
        // Checked directly after connect, since later calls may overwrite errno.
        EXPECT_EQ(errno, r.error) << std::strerror(errno);
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
        // What to set and where (a tool's options, the environment) is the program's to say.
        EXPECT_EQ(err.find("--tls"), std::string::npos) << err;
        EXPECT_NE(err.find("cannot connect to " + tls + ": TLS handshake failed"),
                  std::string::npos)
            << err;
        // Others are served on.
        zor::client good;
        // Only these rows run the server with a certificate that a well-configured client accepts.
        // With "expired" or "other" the good client would fail as well, and for the same reason.
        if (std::string(r.server_cert) == "server") {
            ASSERT_EQ(connect(good, tls, as_client(), err), 0) << err;
            EXPECT_EQ(good.call(h->slot, 1, "fine", 5000).text, "fine");
        }
        h.reset();
    }
}

TEST_F(server_tls, a_client_certificate_the_server_refuses_is_named_at_both_ends) {
    // The client's certificate, what the client is told, what the server reports.
    struct row {
        const char* name;
        const char* client_cert;
        const char* client_says;
        const char* server_says;
    };
    // Both ends word the same refusal differently: the client knows only the alert it received,
    // while the server knows the verification error behind it.
    const row rows[] = {
        {"another CA", "stranger",
         "it does not trust the CA that signed it (TLS: tlsv1 alert unknown ca)",
         "client certificate refused: not signed by a trusted CA (unable to get local issuer "
         "certificate)"},
        {"expired", "expired", "it found it expired (TLS: sslv3 alert certificate expired)",
         "client certificate refused: it did not verify: certificate has expired"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        serve();
        zor::client c;
        std::string err;
        // TLS 1.3 lets the client finish first: the refusal comes with the first answer,
        // and connect costs no round trip more to wait for it.
        ASSERT_EQ(connect(c, tls, as_client("ca", r.client_cert), err), 0) << err;
        zor::reply rep = c.call(h->slot, 1, "x", 5000);
        // The code connect gives a refused handshake, not a failed receive.
        EXPECT_EQ(rep.code, zor::ERR_FAILED) << rep.message;
        EXPECT_EQ(rep.message, tls + " refused this client's certificate: " + r.client_says);
        // The refusal is final for this client object: a second call fails with the same code
        // instead of trying a new connection.
        EXPECT_TRUE(c.broken());
        EXPECT_EQ(c.call(h->slot, 1, "again", 5000).code, zor::ERR_FAILED);
        // The server's loop records events on its own thread, so the client may know of the
        // refusal first. The assertion is fatal because front() below needs at least one event.
        ASSERT_TRUE(h->events.wait_until([&] { return h->events.count(kind::refused) == 1; }));
        EXPECT_EQ(h->events.of(kind::refused).front().detail, r.server_says);
        EXPECT_EQ(h->events.of(kind::refused).front().code, zor::ERR_FAILED);
        EXPECT_TRUE(h->events.wait_until(
            [&] { return !h->events.find(kind::closed, "TLS handshake failed").empty(); }));
        // Others are served on.
        zor::client good;
        ASSERT_EQ(connect(good, tls, as_client(), err), 0) << err;
        EXPECT_EQ(good.call(h->slot, 1, "fine", 5000).text, "fine");
        // Still one: the good client's handshake added no refusal.
        EXPECT_EQ(h->events.count(kind::refused), 1);
        h.reset();
    }
}

TEST_F(server_tls, a_client_without_a_certificate_is_reported_refused) {
    serve();
    zor::client c;
    std::string err;
    // Unlike a certificate that gets refused, a missing one makes connect itself fail, so no call
    // is needed to find out.
    EXPECT_EQ(connect(c, tls, as_client("ca", nullptr), err), zor::ERR_FAILED);
    EXPECT_EQ(errno, ENOKEY);
    ASSERT_TRUE(h->events.wait_until([&] { return h->events.count(kind::refused) == 1; }))
        << "no refusal reported for a peer without a certificate";
    EXPECT_EQ(h->events.of(kind::refused).front().detail,
              "client certificate refused: none presented, and one is required");
}

TEST_F(server_tls, a_plaintext_peer_on_the_tls_port_and_a_tls_peer_on_a_plain_port) {
    serve();
    client plain = connect_raw(tls);
    // An ordinary command frame arrives where the server expects a handshake; it must end in a
    // close, never in a reply.
    ASSERT_TRUE(plain.send(command(h->slot, 1, 1, "plain")));
    EXPECT_TRUE(plain.closed_within(3000)) << "a plaintext peer was answered on a TLS port";
    EXPECT_TRUE(h->events.wait_until(
        [&] { return !h->events.find(kind::closed, "TLS handshake failed").empty(); }));
    // A plain library client there is told that the port may speak TLS.
    {
        zor::client c;
        std::string err;
        const std::string plain_on_tls = "tcp:" + tls.substr(4);
        // Succeeds, since a plain connection has no handshake that could fail; the mismatch shows
        // only when the first call gets no reply.
        ASSERT_EQ(connect(c, plain_on_tls, {}, err), 0) << err;
        zor::reply rep = c.call(h->slot, 1, "plain", 5000);
        EXPECT_EQ(rep.code, zor::ERR_CLOSED) << rep.message;
        EXPECT_EQ(rep.message, plain_on_tls +
                                   " closed the connection before the reply (if that port "
                                   "speaks TLS, connect to " +
                                   tls + ")");
    }
    zor::client c;
    std::string err;
    const std::string tls_on_plain = "tls:" + tcp.substr(4);
    EXPECT_EQ(connect(c, tls_on_plain, as_client(), err), zor::ERR_FAILED);
    EXPECT_NE(err.find("TLS handshake failed"), std::string::npos) << err;
    // To the plain listener the client's handshake bytes are a malformed frame, which is how the
    // server reports them.
    EXPECT_TRUE(h->events.wait_until([&] { return h->events.count(kind::bad_frame) >= 1; }));
    // Both listeners serve on.
    zor::client good, plain_good;
    ASSERT_EQ(connect(good, tls, as_client(), err), 0) << err;
    EXPECT_EQ(good.call(h->slot, 1, "tls", 5000).text, "tls");
    ASSERT_EQ(connect(plain_good, tcp, as_client(), err), 0) << err;
    EXPECT_EQ(plain_good.call(h->slot, 1, "tcp", 5000).text, "tcp");
}

TEST_F(server_tls, a_plain_peer_that_answered_before_is_not_told_of_tls_when_it_closes) {
    zor::server_settings s;
    s.idle_timeout_ms = 200;
    serve(s);
    zor::client c;
    std::string err;
    ASSERT_EQ(connect(c, tcp, {}, err), 0) << err;
    EXPECT_EQ(c.call(h->slot, 1, "plain", 5000).text, "plain");
    // The server closes it once idle; the client reads the end without sending.
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(c.process(p.revents), zor::ERR_CLOSED);
    zor::reply rep = c.call(h->slot, 1, "after", 5000);
    EXPECT_EQ(rep.code, zor::ERR_CLOSED);
    // The address appears twice, once for the broken connection and once within its cause. The
    // hint about TLS is absent because this connection has already carried a reply, which shows
    // that the port speaks plain.
    EXPECT_EQ(rep.message, "the connection to " + tcp + " is broken: " + tcp +
                               " closed the connection before the reply");
}

TEST_F(server_tls, a_stalled_handshake_is_closed_at_its_deadline_while_others_are_served) {
    zor::server_settings s;
    // With a single loop all the connections share one thread, so a stalled handshake that blocked
    // it would hold up the good client too.
    s.loops = 1;
    s.tls.handshake_timeout_ms = 300;
    serve(s);
    client silent = connect_raw(tls);  // connects and sends nothing
    client half = connect_raw(tls);    // the start of a ClientHello, no more
    // The length is given because the bytes contain a zero: built from the literal alone, the
    // string would end after four of the six.
    ASSERT_TRUE(half.send(std::string("\x16\x03\x01\x02\x00\x01", 6)));
    zor::client c;
    std::string err;
    ASSERT_EQ(connect(c, tls, as_client(), err), 0) << err;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call(h->slot, 1, "served", 5000).text, "served");
    EXPECT_TRUE(silent.closed_within(5000));
    EXPECT_TRUE(half.closed_within(5000));
    EXPECT_NE(h->events.find(kind::closed, "TLS handshake not finished within 300 ms"), "");
    EXPECT_EQ(c.call(h->slot, 1, "still", 5000).text, "still");
}

TEST_F(server_tls, reloaded_certificates_serve_new_handshakes_and_connections_stay) {
    serve();
    zor::client stays;
    std::string err;
    ASSERT_EQ(connect(stays, tls, as_client(), err), 0) << err;
    EXPECT_EQ(stays.call(h->slot, 1, "before", 5000).text, "before");
    // A certificate for another address: new handshakes meet it, the old connection not.
    std::filesystem::copy_file(certs.pem("other"), cert_file,
                               std::filesystem::copy_options::overwrite_existing);
    // Both files are replaced before the reload, as a certificate and a key that do not belong
    // together cannot be loaded as a pair.
    std::filesystem::copy_file(certs.key("other"), key_file,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(h->srv->reload_tls(&err), 0) << err;
    zor::client fresh;
    EXPECT_EQ(connect(fresh, tls, as_client(), err), zor::ERR_FAILED);
    EXPECT_NE(err.find("IP address mismatch"), std::string::npos) << err;
    // An established session keeps working although its server now presents a certificate this
    // client would reject in a new handshake.
    EXPECT_EQ(stays.call(h->slot, 1, "during", 5000).text, "during");
    // Files that do not load: the reload fails and what was loaded goes on.
    std::ofstream(key_file) << "not a key\n";
    // The certificate file is still readable here; the bad key alone has to make the reload fail.
    EXPECT_EQ(h->srv->reload_tls(&err), zor::ERR_FAILED);
    EXPECT_NE(err.find("cannot load the private key " + key_file), std::string::npos) << err;
    // The message may name the path but must not quote what the file holds.
    EXPECT_EQ(err.find("not a key"), std::string::npos) << "key material in a message: " << err;
    // Renewed for this address: new clients are served again.
    std::filesystem::copy_file(certs.pem("server2"), cert_file,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(certs.key("server2"), key_file,
                               std::filesystem::copy_options::overwrite_existing);
    // A failed reload does not prevent a later one from succeeding.
    ASSERT_EQ(h->srv->reload_tls(&err), 0) << err;
    zor::client renewed;
    ASSERT_EQ(connect(renewed, tls, as_client(), err), 0) << err;
    EXPECT_EQ(renewed.call(h->slot, 1, "after", 5000).text, "after");
    EXPECT_EQ(stays.call(h->slot, 1, "still", 5000).text, "still");
}

TEST_F(server_tls, a_file_that_does_not_load_is_named_with_its_cause) {
    const std::string missing = dir.path() + "/missing.pem";
    const std::string not_pem = dir.path() + "/not.pem";
    std::ofstream(not_pem) << "not a certificate\n";
    const std::string no_file = ": No such file or directory";
    const std::string no_pem = ": no PEM block in it (a \"-----BEGIN ...\" line)";
    // Which file each side is given (empty: the good one), and how the message ends.
    struct row {
        const char* name;
        std::string cert, key, ca;
        std::string says;
    };
    const row server_rows[] = {
        {"missing certificate", missing, "", "",
         "cannot load the certificate " + missing + no_file},
        {"missing key", "", missing, "", "cannot load the private key " + missing + no_file},
        {"missing client CA", "", "", missing, "cannot load the client CA " + missing + no_file},
        {"client CA a directory", "", "", dir.path(),
         "cannot load the client CA " + dir.path() + ": it is a directory, not a PEM file"},
        {"client CA not PEM", "", "", not_pem, "cannot load the client CA " + not_pem + no_pem},
        {"certificate not PEM", not_pem, "", "", "cannot load the certificate " + not_pem + no_pem},
    };
    // The size check comes first because the subtraction is unsigned: with a text of 10 characters
    // and an ending of 30 it would wrap to a huge position, and compare would throw.
    auto ends_with = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    for (const row& r : server_rows) {
        SCOPED_TRACE(r.name);
        zor::server_settings s;
        s.tls.cert_file = r.cert.empty() ? cert_file : r.cert;
        s.tls.key_file = r.key.empty() ? key_file : r.key;
        s.tls.client_ca_file = r.ca.empty() ? certs.pem("ca") : r.ca;
        // Built directly and not through serve(), which asserts that listening succeeds. The
        // failure is expected from listen itself, so start() is never reached.
        served bad(s);
        std::string err;
        EXPECT_LT(bad.srv->listen(inet_any_port(zor::address::tls), &err), 0);
        EXPECT_TRUE(ends_with(err, r.says)) << err;
    }
    // The client rows need a working server, so that the bad file on the client's side is the one
    // thing that can fail.
    serve();
    const row client_rows[] = {
        {"missing CA", "", "", missing, "cannot load the CA " + missing + no_file},
        {"CA not PEM", "", "", not_pem, "cannot load the CA " + not_pem + no_pem},
        {"missing certificate", missing, "", "",
         "cannot load the certificate " + missing + no_file},
        {"key a directory", "", dir.path(), "",
         "cannot load the private key " + dir.path() + ": it is a directory, not a PEM file"},
    };
    for (const row& r : client_rows) {
        SCOPED_TRACE(r.name);
        zor::client::tls_settings t = as_client();
        if (!r.ca.empty()) t.ca_file = r.ca;
        if (!r.cert.empty()) t.cert_file = r.cert;
        if (!r.key.empty()) t.key_file = r.key;
        zor::client c;
        std::string err;
        EXPECT_EQ(connect(c, tls, t, err), zor::ERR_FAILED);
        EXPECT_TRUE(ends_with(err, r.says)) << err;
    }
}

TEST_F(server_tls, the_allow_list_admits_certificates_by_subject_or_key_hash) {
    const std::string spki = certs.spki_sha256("client");
    std::string upper = spki;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct row {
        std::vector<std::string> allow;
        bool admitted;
    };
    // One matching entry is enough: the second row is admitted by its hash although its subject is
    // wrong. A hash matches in either case of letters. A subject must match in full, so "CN=zor
    // test client" without ",O=zor" is turned away.
    const row rows[] = {
        {{"CN=zor test client,O=zor"}, true},
        {{"CN=somebody else", spki}, true},
        {{upper}, true},
        {{"CN=zor test client"}, false},
        {{certs.spki_sha256("server")}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.allow.front());
        zor::server_settings s;
        s.allow_certs = r.allow;
        serve(s);
        zor::client c;
        std::string err;
        // Connecting succeeds even for a certificate that is not on the list; as with other
        // refused client certificates, the client hears of it at its first call.
        ASSERT_EQ(connect(c, tls, as_client(), err), 0) << err;
        zor::reply rep = c.call(h->slot, 1, "who", 5000);
        if (r.admitted) {
            EXPECT_EQ(rep.text, "who") << rep.message;
        } else {
            EXPECT_LT(rep.code, 0);
            EXPECT_TRUE(h->events.wait_until([&] { return h->events.count(kind::refused) == 1; }));
        }
        h.reset();
    }
}

// Certificates issued by an identity system name their holder in subject alternative names
// (a SPIFFE ID as a URI, DNS names, addresses) and leave the subject empty or generic: an
// allow-list entry of such a name admits it, exactly; a near miss of each form does not.
TEST_F(server_tls, the_allow_list_admits_certificates_by_subject_alternative_name) {
    // Issued before the loop, as as_client("ca", "workload") needs its files. The subject is a
    // bare organisation, so only the alternative names can tell this holder from another.
    ASSERT_TRUE(certs.leaf("workload", "/O=zor",
                           "URI:spiffe://example.org/app,DNS:app.example.org,IP:10.1.2.3,"
                           "IP:fd00::7,DNS:*.fleet.example.org,email:app@example.org"))
        << certs.log();
    struct row {
        const char* allow;
        bool admitted;
    };
    // DNS names match whatever their case, and addresses by value, so fd00::7 equals its long
    // form. URIs must agree to the character: a missing letter, an added slash or a capital scheme
    // is a miss. An entry without its type prefix matches nothing, nor does an email entry. The
    // certificate's wildcard admits neither its own text nor a host under it, such as
    // db.fleet.example.org.
    const row rows[] = {
        {"URI:spiffe://example.org/app", true},
        {"DNS:app.example.org", true},
        {"DNS:APP.Example.ORG", true},
        {"IP:10.1.2.3", true},
        {"IP:fd00:0:0:0:0:0:0:7", true},
        {"URI:spiffe://example.org/ap", false},
        {"URI:spiffe://example.org/app/", false},
        {"URI:SPIFFE://example.org/app", false},
        {"spiffe://example.org/app", false},
        {"DNS:example.org", false},
        {"DNS:*.fleet.example.org", false},
        {"DNS:db.fleet.example.org", false},
        {"IP:10.1.2.30", false},
        {"email:app@example.org", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.allow);
        zor::server_settings s;
        s.allow_certs = {r.allow};
        serve(s);
        zor::client c;
        std::string err;
        ASSERT_EQ(connect(c, tls, as_client("ca", "workload"), err), 0) << err;
        zor::reply rep = c.call(h->slot, 1, "who", 5000);
        if (r.admitted) {
            EXPECT_EQ(rep.text, "who") << rep.message;
        } else {
            EXPECT_LT(rep.code, 0);
            EXPECT_TRUE(h->events.wait_until([&] { return h->events.count(kind::refused) == 1; }));
        }
        h.reset();
    }
}

TEST_F(server_tls, tls12_only_when_allowed_and_a_key_open_to_others_is_warned_of) {
    // Two unrelated checks share the flag to save a run: TLS 1.2 is allowed in the same round in
    // which the key file is readable by others.
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "TLS 1.2 allowed" : "TLS 1.3 only");
        zor::server_settings s;
        s.tls.allow_tls12 = allow;
        // The mode is set before serve(), because the warning is raised by the time the server is
        // up.
        chmod(key_file.c_str(), allow ? 0644 : 0600);
        // No client CA, since the bare OpenSSL client below has no certificate; otherwise it would
        // be refused for that and not for its version.
        serve(s, false);
        EXPECT_EQ(!h->events.find(kind::warning, "is open to other users (mode 0644)").empty(),
                  allow);
        // A client that speaks TLS 1.2 at most, on a blocking socket.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL* ssl = SSL_new(ctx);
        client sock = connect_raw(tls);
        SSL_set_fd(ssl, sock.fd());
        // SSL_connect returns 1 only for a finished handshake. An OpenSSL client does not verify
        // the server by default, so the protocol version alone decides the outcome.
        EXPECT_EQ(SSL_connect(ssl) == 1, allow);
        // SSL_set_fd does not hand over the descriptor: freeing ssl leaves it open, and sock still
        // owns it.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        h.reset();
    }
}

}  // namespace
