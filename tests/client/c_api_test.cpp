// The C functions of the client against a real zorhost with the bundled configuration (and
// a fake peer that never answers), and the example programs run against zorhost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zor/client.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_peer.h"
#include "host_process.h"
#include "support/run_program.h"

namespace {

using namespace client_test;

constexpr int limit_ms = 5000;

// zorhost on a temporary socket with the bundled echo plugin and the calc stub.
class bundled_host {
   public:
    bundled_host() {
#ifdef ZORHOST_PATH
        using zor_host_test::bundled;
        m_address = "unix:" + m_dir.path() + "/host.sock";
        m_ready = m_host.start({"--plugins", bundled("plugins.xml"), "--stubs",
                                bundled("stubs.xml"), "--listen", m_address},
                               1, {"XDG_RUNTIME_DIR"});
#endif
    }
    ~bundled_host() { m_host.stop(); }
    bool ready() const { return m_ready; }
    const std::string& address() const { return m_address; }

   private:
    zor_host_test::temp_dir m_dir;
    std::string m_address;
#ifdef ZORHOST_PATH
    zor_host_test::host_process m_host;
#else
    zor_host_test::host_process m_host{""};
#endif
    bool m_ready = false;
};

#define REQUIRE_HOST(h) \
    bundled_host h;     \
    if (!h.ready()) GTEST_SKIP() << "zorhost is not built or the configuration is missing"

TEST(client_c, calls_zorhost_by_name) {
    REQUIRE_HOST(host);
    zor_client* c = zor_client_connect(host.address().c_str(), limit_ms);
    ASSERT_NE(c, nullptr) << std::strerror(errno);
    char out[64];
    struct row {
        const char* name;
        const char* params;
        int outsize;
        int code;
        const char* text;
    };
    const row rows[] = {
        {"echo.echo", "hello", sizeof out, 0, "hello"},
        {"calc.add", "a=2,b=3;", sizeof out, 0, "sum=5;"},  // loads the calc plugin
        {"calc.add", "a=40,b=2;", sizeof out, 0, "sum=42;"},
        {"echo.echo", "hello", 4, 0, "hel"},  // cut to outsize
        {"echo.echo", "hello", 1, 0, ""},
        {"meta.findm", "ifid=1,name=\"exec\";", sizeof out, 0, "funid=8;"},
        {"meta.mnum", "ifid=1;", sizeof out, 0, "num=12;"},
        {"calc.add", "a=x;", sizeof out, zor::ERR_BAD_PARAM, ""},
        {"nosuch.echo", "x", sizeof out, zor::ERR_NOT_FOUND, "no interface named 'nosuch'"},
        {"echo.nope", "x", sizeof out, zor::ERR_NOT_FOUND, "interface 'echo' has no method 'nope'"},
        {"echo", "x", sizeof out, zor::ERR_BAD_PARAM, "expected IF.METHOD, not 'echo'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + (r.params ? r.params : "(null)"));
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(zor_client_call(c, r.name, r.params, out, r.outsize, limit_ms), r.code);
        EXPECT_STREQ(out, r.text);
    }
    // Without params the method gets a command without text.
    EXPECT_EQ(zor_client_call(c, "meta.inum", nullptr, out, sizeof out, limit_ms), 0);
    EXPECT_EQ(std::string(out).rfind("num=", 0), 0u) << out;
    // No room for text at all: out is not touched.
    EXPECT_EQ(zor_client_call(c, "echo.echo", "x", nullptr, 0, limit_ms), 0);
    zor_client_close(c);
}

TEST(client_c, bad_arguments_never_crash) {
    REQUIRE_HOST(host);
    zor_client* c = zor_client_connect(host.address().c_str(), limit_ms);
    ASSERT_NE(c, nullptr);
    char out[8] = "keep";
    EXPECT_EQ(zor_client_call(nullptr, "echo.echo", "x", out, sizeof out, limit_ms),
              zor::ERR_BAD_PARAM);
    EXPECT_EQ(zor_client_call(c, nullptr, "x", out, sizeof out, limit_ms), zor::ERR_BAD_PARAM);
    EXPECT_EQ(zor_client_call(c, "echo.echo", "x", nullptr, 8, limit_ms), zor::ERR_BAD_PARAM);
    EXPECT_EQ(zor_client_call(c, "echo.echo", "x", out, -1, limit_ms), zor::ERR_BAD_PARAM);
    EXPECT_EQ(zor_client_call(c, "echo.echo", "x", out, sizeof out, 0), zor::ERR_BAD_PARAM);
    EXPECT_STREQ(out, "keep");
    zor_client_close(nullptr);
    zor_client_close(c);

    struct row {
        const char* address;
        int timeout_ms;
        int err;
    };
    const std::string missing = "unix:/tmp/zor-client-test-none/none.sock";
    const row rows[] = {
        {"bogus:1", limit_ms, EINVAL},
        {"tcp:1.2.3:4", limit_ms, EINVAL},
        {missing.c_str(), limit_ms, ENOENT},
        {host.address().c_str(), 0, EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        errno = 0;
        EXPECT_EQ(zor_client_connect(r.address, r.timeout_ms), nullptr);
        EXPECT_EQ(errno, r.err);
    }
}

TEST(client_c, the_default_address_comes_from_zor_address) {
    REQUIRE_HOST(host);
    const char* saved = std::getenv("ZOR_ADDRESS");
    const std::string keep = saved ? saved : "";
    setenv("ZOR_ADDRESS", host.address().c_str(), 1);
    for (const char* a : {static_cast<const char*>(nullptr), ""}) {
        zor_client* c = zor_client_connect(a, limit_ms);
        ASSERT_NE(c, nullptr) << std::strerror(errno);
        char out[32];
        EXPECT_EQ(zor_client_call(c, "echo.echo", "via env", out, sizeof out, limit_ms), 0);
        EXPECT_STREQ(out, "via env");
        zor_client_close(c);
    }
    if (saved)
        setenv("ZOR_ADDRESS", keep.c_str(), 1);
    else
        unsetenv("ZOR_ADDRESS");
}

TEST(client_c, a_timeout_returns_within_the_deadline) {
    fake_peer peer([](peer_io& io) {
        message m;
        while (io.read(m, 3000)) {
            // Resolving the name is answered; the call itself never is.
            if (m.hdr.ifid == 1 && m.hdr.method == 3) io.answer(m, "ifid=2;");
            if (m.hdr.ifid == 1 && m.hdr.method == 7) io.answer(m, "funid=1;");
        }
    });
    ASSERT_TRUE(peer.ok());
    zor_client* c = zor_client_connect(peer.address().c_str(), limit_ms);
    ASSERT_NE(c, nullptr);
    char out[128];
    const auto start = clock_type::now();
    EXPECT_EQ(zor_client_call(c, "slow.method", "x", out, sizeof out, 300), zor::ERR_TIMEOUT);
    const int64_t took = zor::test::elapsed_ms(start);
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 300 + 4000);
    EXPECT_EQ(std::string(out), "no reply from " + peer.address() + " within 300 ms");
    zor_client_close(c);
}

// Runs an example program with the environment plus ZOR_ADDRESS; its status and its
// output (both streams).
zor::test::run_result run_example(const char* path, const std::string& address) {
    zor::test::run_options o;
    o.env = {"ZOR_ADDRESS=" + address};
    o.merge_stderr = true;
    return zor::test::run_program({path}, o);
}

TEST(client_examples, callers_print_the_sum) {
    REQUIRE_HOST(host);
    struct row {
        const char* name;
        const char* path;
    };
    std::vector<row> rows = {
#ifdef CALLER_PATH
        {"caller", CALLER_PATH},
#endif
#ifdef CALLER_C_PATH
        {"caller_c", CALLER_C_PATH},
#endif
    };
    if (rows.empty()) GTEST_SKIP() << "the examples are not built";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zor::test::run_result res = run_example(r.path, host.address());
        EXPECT_EQ(res.status, 0) << res.out;
        EXPECT_EQ(res.out, "calc.add a=2,b=3; -> sum=5;\n");
    }
    // Without a peer the examples fail with a message and status 1.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zor::test::run_result res = run_example(r.path, "unix:/tmp/zor-client-test-none/none.sock");
        EXPECT_EQ(res.status, 1) << res.out;
        EXPECT_NE(res.out.find("cannot connect"), std::string::npos) << res.out;
        // The hint is the example's own, from errno: the library's text has none.
        EXPECT_NE(res.out.find("No such file or directory (is zorhost running?)"),
                  std::string::npos)
            << res.out;
    }
}

}  // namespace
