// The C functions of the client against a real zorhost with the bundled configuration (and
// a fake peer that never answers), and the example programs run against zorhost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zor/client.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer.h"
#include "host_process.h"
#include "support/run_program.h"
#include "support/scoped_env.h"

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
        {"nosuch.echo", "x", sizeof out, zor::ERR_NOT_FOUND, "no interface named 'nosuch'"},
        {"echo.nope", "x", sizeof out, zor::ERR_NOT_FOUND, "interface 'echo' has no method 'nope'"},
        {"echo", "x", sizeof out, zor::ERR_BAD_PARAM, "expected IF.METHOD, not 'echo'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " " + (r.params ? r.params : "(null)"));
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(zor_client_call(c, r.name, r.params, out, r.outsize, limit_ms), r.code);
        EXPECT_STREQ(out, r.text);
        // A success leaves no message; a local failure's is the one in out.
        EXPECT_STREQ(zor_client_last_error(), r.code < 0 ? r.text : "");
    }
    // An error reply: the code and the message, in out when the peer sent no text of its own,
    // and from zor_client_last_error() always.
    char wide[256];
    EXPECT_EQ(zor_client_call(c, "calc.add", "a=x;", wide, sizeof wide, limit_ms),
              zor::ERR_BAD_PARAM);
    const std::string said = zor_client_last_error();
    EXPECT_EQ(said.rfind(host.address() + " answered calc.add with ERR_BAD_PARAM (0x", 0), 0u)
        << said;
    EXPECT_NE(said.find(zor_result_text(zor::ERR_BAD_PARAM)), std::string::npos) << said;
    EXPECT_EQ(std::string(wide), said);
    // Without params the method gets a command without text.
    EXPECT_EQ(zor_client_call(c, "meta.inum", nullptr, out, sizeof out, limit_ms), 0);
    EXPECT_EQ(std::string(out).rfind("num=", 0), 0u) << out;
    // No room for text at all: out is not touched.
    EXPECT_EQ(zor_client_call(c, "echo.echo", "x", nullptr, 0, limit_ms), 0);
    zor_client_close(c);
}

zor::test::run_result run_example(const char* path, const std::string& address);

// A C program's calls over shm: get the answers they get over unix:, the example program
// (a C program on the C API) among them.
TEST(client_c, echo_over_shm_answers_as_over_unix) {
    REQUIRE_HOST(host);
    const std::string shm = "shm:" + host.address().substr(5);
    zor_client* on_unix = zor_client_connect(host.address().c_str(), limit_ms);
    zor_client* on_shm = zor_client_connect(shm.c_str(), limit_ms);
    ASSERT_NE(on_unix, nullptr) << zor_client_last_error();
    ASSERT_NE(on_shm, nullptr) << zor_client_last_error();
    EXPECT_STREQ(zor_client_data_path(on_shm), "shm");
    EXPECT_STREQ(zor_client_data_path(on_unix), "socket");
    const std::string big(60000, 'b');
    const char* rows[][2] = {{"echo.echo", "hello"},   {"calc.add", "a=2,b=3;"},
                             {"echo.echo", ""},        {"echo.echo", big.c_str()},
                             {"calc.add", "a=x;"},     {"nosuch.echo", "x"},
                             {"meta.mnum", "ifid=1;"}, {"echo.echo", "again"}};
    static char a[70000], b[70000];
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r[0]) + " " + std::string(r[1]).substr(0, 20));
        const int ca = zor_client_call(on_unix, r[0], r[1], a, sizeof a, limit_ms);
        const int cb = zor_client_call(on_shm, r[0], r[1], b, sizeof b, limit_ms);
        EXPECT_EQ(ca, cb);
        // A message names the address it came from: the same but for its scheme.
        std::string ta = a, tb = b;
        const size_t at = tb.find(shm);
        if (at != std::string::npos) tb.replace(at, shm.size(), host.address());
        EXPECT_EQ(ta, tb);
    }
    zor_client_close(on_unix);
    zor_client_close(on_shm);
#ifdef CALLER_C_PATH
    zor::test::run_result res = run_example(CALLER_C_PATH, shm);
    EXPECT_EQ(res.status, 0) << res.out;
    EXPECT_EQ(res.out, "calc.add a=2,b=3; -> sum=5;\n");
#endif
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
    // Each refusal says which argument is wrong.
    struct refusal {
        zor_client* c;
        const char* name;
        char* out;
        int outsize;
        int timeout_ms;
        const char* why;
    };
    const refusal refusals[] = {
        {nullptr, "echo.echo", out, sizeof out, limit_ms, "no client (connect first)"},
        {c, nullptr, out, sizeof out, limit_ms, "no method name (give \"interface.method\")"},
        {c, "echo.echo", nullptr, 8, limit_ms, "no buffer for the reply, but a size above 0"},
        {c, "echo.echo", out, -1, limit_ms, "a negative size for the reply's buffer"},
        {c, "echo.echo", out, sizeof out, 0, "the time limit must be at least 1 ms"},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.why);
        EXPECT_EQ(zor_client_call(r.c, r.name, "x", r.out, r.outsize, r.timeout_ms),
                  zor::ERR_BAD_PARAM);
        EXPECT_STREQ(zor_client_last_error(), r.why);
    }
    zor_client_close(nullptr);
    zor_client_close(c);

    struct row {
        const char* address;
        int timeout_ms;
        int err;
        std::string message;
    };
    const std::string missing = "unix:/tmp/zor-client-test-none/none.sock";
    const row rows[] = {
        {"bogus:1", limit_ms, EINVAL,
         "unknown address 'bogus:1' (use unix:PATH, tcp:HOST:PORT, tls:HOST:PORT, srv:NAME or "
         "srv+tls:NAME)"},
        {"tcp:1.2.3:4", limit_ms, EINVAL, "not a dotted-decimal IPv4 address: '1.2.3'"},
        {missing.c_str(), limit_ms, ENOENT,
         "cannot connect to " + missing + ": No such file or directory"},
        {host.address().c_str(), 0, EINVAL, "the time limit must be at least 1 ms"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.address);
        errno = 0;
        EXPECT_EQ(zor_client_connect(r.address, r.timeout_ms), nullptr);
        EXPECT_EQ(errno, r.err);
        EXPECT_EQ(zor_client_last_error(), r.message);
    }
    // A connect that works clears the message.
    zor_client* fine = zor_client_connect(host.address().c_str(), limit_ms);
    ASSERT_NE(fine, nullptr) << zor_client_last_error();
    EXPECT_STREQ(zor_client_last_error(), "");
    zor_client_close(fine);
}

// Each thread has its own message: a failure on one thread neither shows on nor clears
// another's.
TEST(client_c, the_last_error_is_per_thread) {
    EXPECT_EQ(zor_client_connect("bogus:1", limit_ms), nullptr);
    const std::string mine = zor_client_last_error();
    ASSERT_NE(mine, "");
    std::string theirs_before, theirs_after;
    std::thread other([&] {
        theirs_before = zor_client_last_error();
        EXPECT_EQ(zor_client_connect("tcp:1.2.3:4", limit_ms), nullptr);
        theirs_after = zor_client_last_error();
    });
    other.join();
    EXPECT_EQ(theirs_before, "");
    EXPECT_EQ(theirs_after, "not a dotted-decimal IPv4 address: '1.2.3'");
    EXPECT_EQ(zor_client_last_error(), mine);
}

// An error reply that carries text: the caller gets the peer's text in out (it is the
// peer's answer) and the code with that text from zor_client_last_error().
TEST(client_c, an_error_reply_keeps_its_text_and_tells_its_code) {
    fake_peer peer([](peer_io& io) {
        message m;
        while (io.read(m, 3000)) {
            if (m.hdr.ifid == 1 && m.hdr.method == 3) io.answer(m, "ifid=2;");
            if (m.hdr.ifid == 1 && m.hdr.method == 7) io.answer(m, "funid=1;");
            if (m.hdr.ifid == 2) io.answer(m, "reason=\"the disk is full\";", zor::ERR_FAILED);
        }
    });
    ASSERT_TRUE(peer.ok());
    zor_client* c = zor_client_connect(peer.address().c_str(), limit_ms);
    ASSERT_NE(c, nullptr) << zor_client_last_error();
    char out[128];
    EXPECT_EQ(zor_client_call(c, "store.put", "x", out, sizeof out, limit_ms), zor::ERR_FAILED);
    EXPECT_STREQ(out, "reason=\"the disk is full\";");
    char code[160];
    zor_result_describe(zor::ERR_FAILED, code, sizeof code);
    EXPECT_EQ(zor_client_last_error(), peer.address() + " answered store.put with " + code +
                                           " (its text: reason=\"the disk is full\";)");
    zor_client_close(c);
}

TEST(client_c, the_default_address_comes_from_zor_address) {
    REQUIRE_HOST(host);
    zor::test::scoped_env env;
    env.set("ZOR_ADDRESS", host.address());
    for (const char* a : {static_cast<const char*>(nullptr), ""}) {
        zor_client* c = zor_client_connect(a, limit_ms);
        ASSERT_NE(c, nullptr) << zor_client_last_error();
        char out[32];
        EXPECT_EQ(zor_client_call(c, "echo.echo", "via env", out, sizeof out, limit_ms), 0);
        EXPECT_STREQ(out, "via env");
        zor_client_close(c);
    }
    // A $ZOR_ADDRESS that does not parse is named as the culprit.
    env.set("ZOR_ADDRESS", std::string("tcp:1.2.3:1"));
    errno = 0;
    EXPECT_EQ(zor_client_connect(nullptr, limit_ms), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_STREQ(zor_client_last_error(),
                 "ZOR_ADDRESS: not a dotted-decimal IPv4 address: '1.2.3'");
    // Without it (unset or empty): the default socket, refused in a folder open to others.
    zor_host_test::temp_dir runtime;
    const std::string folder = runtime.path() + "/zor";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    env.set("XDG_RUNTIME_DIR", runtime.path());
    for (const std::optional<std::string>& v :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        SCOPED_TRACE(v ? "empty" : "unset");
        env.set("ZOR_ADDRESS", v);
        errno = 0;
        EXPECT_EQ(zor_client_connect("", limit_ms), nullptr);
        EXPECT_EQ(errno, EPERM);
        EXPECT_EQ(zor_client_last_error(),
                  "will not use the default socket unix:" + folder + "/zorhost.sock: " + folder +
                      " is open to other users (mode 0755); expected 0700");
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(zor_client_connect(nullptr, limit_ms), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zor_client_last_error(),
              "cannot connect to unix:" + folder + "/zorhost.sock: No such file or directory");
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
    EXPECT_EQ(zor_client_last_error(), std::string(out));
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
