// zorhost on tls: listeners with zorctl and the C client: calls with certificates from the
// command line and from the environment, every refusal with its reason and exit 3, the
// certificates read again on SIGHUP while a client stays connected, the allow-list of
// certificates, a stalled handshake, the options that do not go together, and TLS options
// given without a tls: listener.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zor/client.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/tls_certs.h"
#include "host_process.h"

namespace {

using namespace zor_host_test;

// Runs zorctl with args and env (KEY=VALUE added to the test's environment without
// ZOR_ADDRESS and ZOR_TLS_*), at most 20 s.
run_result zorctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    run_options o;
    o.env = env;
    return run_zorctl(args, o);
}

void copy_over(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class zorhost_tls : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(certs.ok()) << certs.log();
        use("server");
    }
    // The certificate and key the host reads (files of their own, for reloads).
    void use(const char* name) {
        copy_over(certs.pem(name), cert_file);
        copy_over(certs.key(name), key_file);
        chmod(key_file.c_str(), 0600);
    }
    // Starts zorhost on a tls: listener with the client CA (unless told) and args.
    void start(std::vector<std::string> args = {}, bool client_ca = true) {
        std::vector<std::string> all = {"--listen", "tls:127.0.0.1:0", "--tls-cert",
                                        cert_file,  "--tls-key",       key_file};
        if (client_ca) all.insert(all.end(), {"--tls-client-ca", certs.pem("ca")});
        all.insert(all.end(), args.begin(), args.end());
        host_ptr = std::make_unique<host_process>();
        ASSERT_TRUE(host_ptr->start(all)) << host_ptr->log();
        address = host_ptr->listening().front();
    }
    std::vector<std::string> as_client(const char* ca = "ca", const char* who = "client") {
        std::vector<std::string> a = {"-a", address, "--tls-ca", certs.pem(ca)};
        if (who) a.insert(a.end(), {"--tls-cert", certs.pem(who), "--tls-key", certs.key(who)});
        return a;
    }
    run_result inum(std::vector<std::string> args) {
        args.insert(args.end(), {"call", "meta.inum"});
        return zorctl(args);
    }

    temp_dir dir;
    test_certs certs{dir.path()};
    const std::string cert_file = dir.path() + "/host.pem";
    const std::string key_file = dir.path() + "/host.key";
    std::unique_ptr<host_process> host_ptr;
    host_process& host() { return *host_ptr; }
    std::string address;
};

TEST_F(zorhost_tls, zorctl_calls_with_certificates_from_options_or_the_environment) {
    start();
    run_result r = inum(as_client());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "num=2;\n") << show(r);
    r = zorctl({"-a", address, "call", "meta.inum"},
               {"ZOR_TLS_CA=" + certs.pem("ca"), "ZOR_TLS_CERT=" + certs.pem("client"),
                "ZOR_TLS_KEY=" + certs.key("client")});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "num=2;\n");
}

TEST_F(zorhost_tls, the_c_client_calls_over_tls_with_the_environment) {
    start();
    setenv("ZOR_TLS_CA", certs.pem("ca").c_str(), 1);
    setenv("ZOR_TLS_CERT", certs.pem("client").c_str(), 1);
    setenv("ZOR_TLS_KEY", certs.key("client").c_str(), 1);
    zor_client* c = zor_client_connect(address.c_str(), 5000);
    unsetenv("ZOR_TLS_CA");
    unsetenv("ZOR_TLS_CERT");
    unsetenv("ZOR_TLS_KEY");
    ASSERT_NE(c, nullptr) << std::strerror(errno);
    char out[256];
    EXPECT_EQ(zor_client_call(c, "meta.inum", nullptr, out, sizeof out, 5000), 0);
    EXPECT_STREQ(out, "num=2;");
    zor_client_close(c);
}

TEST_F(zorhost_tls, each_refusal_says_why_and_exits_3) {
    struct row {
        const char* name;
        const char* host_cert;
        const char* ca;
        const char* cert;
        const char* says;
        const char* host_logs;  // at the default level; null: nothing to look for
    };
    const row rows[] = {
        {"wrong CA", "server", "wrong_ca", "client", "certificate verify failed", nullptr},
        {"expired", "expired", "ca", "client", "certificate has expired", nullptr},
        {"missing client certificate", "server", "ca", nullptr,
         "the server requires a client certificate",
         "client certificate refused: none presented, and one is required"},
        {"name mismatch", "other", "ca", "client", "IP address mismatch", nullptr},
        {"client certificate of another CA", "server", "ca", "stranger",
         "refused this client's certificate: it does not trust the CA that signed it (TLS: "
         "tlsv1 alert unknown ca)",
         "client certificate refused: not signed by a trusted CA (unable to get local issuer "
         "certificate) (--tls-client-ca names the CAs trusted)"},
        {"expired client certificate", "server", "ca", "expired",
         "refused this client's certificate: it found it expired",
         "client certificate refused: it did not verify: certificate has expired"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        use(r.host_cert);
        start();
        run_result res = inum(as_client(r.ca, r.cert));
        EXPECT_EQ(res.status, 3) << show(res);
        EXPECT_NE(res.err.find(r.says), std::string::npos) << show(res);
        EXPECT_EQ(res.out, "");
        if (r.host_logs) {
            EXPECT_TRUE(host().wait_log(r.host_logs)) << host().log();
            EXPECT_NE(host().log().find("refused connection 1 (tls:127.0.0.1:"), std::string::npos)
                << host().log();
        }
        // zorctl tells how to give a certificate, and only when one is missing.
        const size_t hint = res.err.find(
            "(set one with its key: --tls-cert and --tls-key, or ZOR_TLS_CERT and ZOR_TLS_KEY)");
        if (r.cert) {
            EXPECT_EQ(hint, std::string::npos) << show(res);
        } else {
            EXPECT_NE(hint, std::string::npos) << show(res);
        }
    }
}

TEST_F(zorhost_tls, a_plaintext_client_and_a_plain_host_are_told_apart) {
    start({"--listen", "tcp:127.0.0.1:0"});
    const std::string tcp = host().listening()[1];
    // zorctl without TLS on the TLS port: the host closes it, nothing is answered.
    run_result r = zorctl({"-a", "tcp:" + address.substr(4), "call", "meta.inum"});
    EXPECT_EQ(r.status, 3) << show(r);
    EXPECT_NE(r.err.find("closed the connection before the reply (if that port speaks TLS, "
                         "connect to " +
                         address + ")"),
              std::string::npos)
        << show(r);
    // zorctl with TLS on the plain port.
    std::vector<std::string> a = as_client();
    a[1] = "tls:" + tcp.substr(4);
    r = inum(a);
    EXPECT_EQ(r.status, 3) << show(r);
    EXPECT_NE(r.err.find("a tls listener?"), std::string::npos) << show(r);
    r = inum(as_client());
    EXPECT_EQ(r.status, 0) << show(r);
}

TEST_F(zorhost_tls, tls_options_without_a_tls_listener_are_warned_of) {
    const std::vector<std::string> tcp = {"--listen", "tcp:127.0.0.1:0"};
    const std::vector<std::string> tls = {"--listen", "tls:127.0.0.1:0"};
    const std::vector<std::string> ca = {"--tls-client-ca", certs.pem("ca")};
    const std::vector<std::string> pair = {"--tls-cert", cert_file, "--tls-key", key_file};
    struct row {
        const char* name;
        std::vector<std::vector<std::string>> args;
        int listeners;
        const char* warning;  // null: none
    };
    const row rows[] = {
        {"client CA on tcp",
         {tcp, ca},
         1,
         "no listener is tls:, so --tls-client-ca applies to nothing (add --listen tls:IP:PORT, "
         "or leave it out)"},
        {"every TLS option on tcp",
         {tcp, ca, pair, {"--tls12"}},
         1,
         "no listener is tls:, so --tls-client-ca, --tls-cert, --tls-key, --tls12 apply to "
         "nothing (add --listen tls:IP:PORT, or leave them out)"},
        {"a tls listener beside tcp", {tcp, tls, ca, pair}, 2, nullptr},
        {"no TLS option", {tcp}, 1, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> args;
        for (const auto& part : r.args) args.insert(args.end(), part.begin(), part.end());
        host_process h;
        // Logged before the host says where it listens.
        ASSERT_TRUE(h.start(args, r.listeners)) << h.log();
        if (r.warning) {
            EXPECT_NE(h.log().find(std::string("zorhost: warning: ") + r.warning),
                      std::string::npos)
                << h.log();
        } else {
            EXPECT_EQ(h.log().find("to nothing"), std::string::npos) << h.log();
        }
        // It serves on regardless.
        EXPECT_EQ(zorctl({"-a", h.listening().front(), "call", "meta.inum"}).status, 0);
    }
}

TEST_F(zorhost_tls, sighup_reads_the_certificate_again_and_connections_stay) {
    start();
    zor::client stays;
    stays.set_tls({certs.pem("ca"), certs.pem("client"), certs.key("client")});
    std::string err;
    ASSERT_EQ(stays.connect(address, 5000, &err), 0) << err;
    EXPECT_EQ(stays.call("meta.inum", "", 5000).text, "num=2;");
    // A certificate for another address: new clients meet it, the connection up does not.
    use("other");
    host().signal(SIGHUP);
    ASSERT_TRUE(host().wait_log("TLS: read " + cert_file)) << host().log();
    run_result r = inum(as_client());
    EXPECT_EQ(r.status, 3) << show(r);
    EXPECT_NE(r.err.find("IP address mismatch"), std::string::npos) << show(r);
    EXPECT_EQ(stays.call("meta.inum", "", 5000).text, "num=2;");
    // A broken key: the reload fails, says so, and the certificate in use stays.
    std::ofstream(key_file) << "-----BEGIN PRIVATE KEY-----\nnot really\n";
    host().signal(SIGHUP);
    ASSERT_TRUE(host().wait_log("the certificate in use stays")) << host().log();
    EXPECT_EQ(host().log().find("not really"), std::string::npos) << "key material logged";
    // Renewed for this address: served again.
    use("server2");
    host().signal(SIGHUP);
    auto deadline = zor::test::deadline_after(5000);
    do {
        r = inum(as_client());
    } while (r.status != 0 && ms_left(deadline) > 0);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(stays.call("meta.inum", "", 5000).text, "num=2;");
}

TEST_F(zorhost_tls, the_allow_list_of_certificates_and_a_key_open_to_others) {
    chmod(key_file.c_str(), 0644);
    start({"--allow-cert", certs.spki_sha256("other")});
    EXPECT_TRUE(host().wait_log("is open to other users (mode 0644)")) << host().log();
    EXPECT_EQ(host().log().find("BEGIN"), std::string::npos) << host().log();
    run_result r = inum(as_client());
    EXPECT_EQ(r.status, 3) << show(r);
    EXPECT_TRUE(host().wait_log("certificate not on the allow-list (--allow-cert)"))
        << host().log();
    start({"--allow-cert", "CN=zor test client,O=zor"});
    r = inum(as_client());
    EXPECT_EQ(r.status, 0) << show(r);
    // By the certificate's URI name, as an identity system issues them.
    start({"--allow-cert", "URI:zor://test-client"});
    r = inum(as_client());
    EXPECT_EQ(r.status, 0) << show(r);
}

// A workload certificate of an identity system: its names are its subject alternative
// names. Each --allow-cert form admits it by the one name, exactly; a near miss is turned away.
TEST_F(zorhost_tls, the_allow_list_admits_by_uri_dns_or_ip_name) {
    ASSERT_TRUE(certs.leaf("workload", "/O=zor",
                           "URI:spiffe://example.org/app,DNS:app.example.org,IP:fd00::7"))
        << certs.log();
    struct row {
        const char* allow;
        bool admitted;
    };
    const row rows[] = {
        {"URI:spiffe://example.org/app", true},
        {"DNS:App.Example.org", true},
        {"IP:fd00:0::7", true},
        {"URI:spiffe://example.org/app2", false},
        {"DNS:example.org", false},
        {"IP:fd00::8", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.allow);
        start({"--allow-cert", r.allow});
        run_result res = inum(as_client("ca", "workload"));
        if (r.admitted) {
            EXPECT_EQ(res.status, 0) << show(res);
        } else {
            EXPECT_EQ(res.status, 3) << show(res);
            EXPECT_TRUE(host().wait_log("certificate not on the allow-list (--allow-cert)"))
                << host().log();
        }
    }
}

TEST_F(zorhost_tls, a_stalled_handshake_is_closed_at_its_deadline) {
    start({"--handshake-timeout", "1"});
    const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    client silent = client::tcp(port);
    ASSERT_TRUE(silent.ok());
    run_result r = inum(as_client());
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(silent.closed_within(5000));
}

TEST_F(zorhost_tls, options_that_do_not_go_together_are_usage_errors) {
    struct row {
        std::vector<std::string> args;
        const char* complaint;
    };
    const row rows[] = {
        {{"--listen", "tls:127.0.0.1:0"},
         "a tls listener needs --tls-cert FILE and --tls-key FILE"},
        {{"--listen", "tls:127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--allow-cert", "x"},
         "--allow-cert needs --tls-client-ca"},
        {{"--allow-cert", "DNS:*.example.org"},
         "--allow-cert: DNS:*.example.org: a DNS name is matched exactly, without wildcards"},
        {{"--allow-cert", "IP:10.1.2"}, "--allow-cert: IP:10.1.2: not an IPv4 or IPv6 address"},
        {{"--listen", "tls:127.0.0.1:0", "--tls-cert", "c", "--tls-key", "k", "--allow-uid", "0"},
         "--allow-uid with a tls listener needs --tls-client-ca"},
        {{"--listen", "tls:127.0.0.1:0", "--tls-cert", "/missing.pem", "--tls-key", "/missing.key"},
         "cannot load the certificate /missing.pem: No such file or directory\n"},
        {{"--listen", "tls:127.0.0.1:0", "--tls-cert", cert_file, "--tls-key", key_file,
          "--tls-client-ca", "/missing-ca.pem"},
         "cannot load the client CA /missing-ca.pem: No such file or directory\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.complaint);
        host_process h;
        EXPECT_FALSE(h.start(r.args));
        EXPECT_NE(h.wait_exit(), 0);
        EXPECT_NE(h.log().find(r.complaint), std::string::npos) << h.log();
    }
    // The CA a client is given, missing: named with the cause before anything is sent.
    host_process plain;
    ASSERT_TRUE(plain.start({"--listen", "tcp:127.0.0.1:0"})) << plain.log();
    run_result res = zorctl({"-a", "tls:" + plain.listening().front().substr(4), "--tls-ca",
                             "/missing-ca.pem", "call", "meta.inum"});
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_NE(res.err.find("cannot load the CA /missing-ca.pem: No such file or directory\n"),
              std::string::npos)
        << show(res);
    res = zorctl({"-a", "tls:127.0.0.1:1", "--tls-cert", "c", "call", "meta.inum"});
    EXPECT_EQ(res.status, 2) << show(res);
    EXPECT_NE(res.err.find("--tls-cert and --tls-key go together"), std::string::npos);
}

}  // namespace
