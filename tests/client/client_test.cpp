// The client against the library server in the test's own process: a zorcore with a test
// interface, served on a temporary local socket and on TCP 127.0.0.1 (port 0), one suite
// per transport.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/host_harness.h"
#include "support/alloc_counter.h"
#include "support/sanitized.h"
#include "support/scoped_env.h"

namespace {

using zor_host_test::temp_dir;

// Interface "probe": echo answers its text; add reads a and b; quiet answers nothing.
class probe_handler final : public zor::msg_cache {
   public:
    explicit probe_handler(const char* name = "probe")
        : zor::msg_cache(s_methods, 4), m_name(name) {}
    const char* get_name() const override { return m_name; }

   private:
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    int do_add(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        int a = 0, b = 0;
        if (std::sscanf(text, "a=%d,b=%d;", &a, &b) != 2) return zor::ERR_BAD_PARAM;
        return ch->send_reply(hdr, 0, "sum=%d;", a + b);
    }
    int do_quiet(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        return ch->skip_reply(hdr);
    }
    static const zor::msg_cache::method s_methods[4];
    const char* m_name;
};
const zor::msg_cache::method probe_handler::s_methods[4] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&probe_handler::do_echo), "text;text"},
    {"add", zor::to_msg_fun(&probe_handler::do_add), "a=%d,b=%d;sum=%d"},
    {"quiet", zor::to_msg_fun(&probe_handler::do_quiet), ";(no answer)"},
};

// Interface "decoy": the same method ids as probe, answering "decoy" to everything.
class decoy_handler final : public zor::msg_cache {
   public:
    decoy_handler() : zor::msg_cache(s_methods, 2) {}
    const char* get_name() const override { return "decoy"; }

   private:
    int do_any(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        return ch->send_reply(hdr, 0, "decoy");
    }
    static const zor::msg_cache::method s_methods[2];
};
const zor::msg_cache::method decoy_handler::s_methods[2] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&decoy_handler::do_any), ""},
};

// Interface "mover": moves probe to another slot from inside a dispatch (on the serving
// thread, where the dispatcher may be changed). move: probe's old slot stays empty;
// swap: the decoy takes probe's old slot.
class mover_handler final : public zor::msg_cache {
   public:
    explicit mover_handler(zor::msg_dispatcher& d) : zor::msg_cache(s_methods, 3), m_d(d) {}
    const char* get_name() const override { return "mover"; }

   private:
    int relocate(zor::channel* ch, const zor::msg_hdr& hdr, bool decoy) {
        const int old_slot = m_d.get_handler_type("probe");
        if (old_slot < 0) return old_slot;
        m_d.unregister_handler(old_slot);
        int filler = -1;
        if (decoy) {
            filler = m_d.register_handler(old_slot, new decoy_handler(), false);
        } else {
            // Hold the old slot while probe is placed, so that it lands elsewhere.
            filler = m_d.register_handler(old_slot, new probe_handler("placeholder"), false);
        }
        const int slot = m_d.register_handler(new probe_handler(), false);
        if (!decoy) m_d.unregister_handler(filler);
        return ch->send_reply(hdr, 0, "from=%d,to=%d;", old_slot, slot);
    }
    int do_move(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        return relocate(ch, hdr, false);
    }
    int do_swap(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        return relocate(ch, hdr, true);
    }
    static const zor::msg_cache::method s_methods[3];
    zor::msg_dispatcher& m_d;
};
const zor::msg_cache::method mover_handler::s_methods[3] = {
    {nullptr, nullptr, nullptr},
    {"move", zor::to_msg_fun(&mover_handler::do_move), ""},
    {"swap", zor::to_msg_fun(&mover_handler::do_swap), ""},
};

enum class transport { local, tcp };

// A runtime with probe and mover, served in threads of the server.
struct served {
    // path: where the local socket goes ("": in the test's folder).
    explicit served(transport t, const std::string& path = std::string()) {
        zor::msg_dispatcher& d = core.get_dispatcher();
        probe_slot = d.register_handler(new probe_handler(), false);
        d.register_handler(new mover_handler(d), false);
        srv = std::make_unique<zor::server>(core, zor::server_settings{});
        zor::address a;
        if (t == transport::local) {
            a.kind = zor::address::unix_socket;
            a.path = path.empty() ? dir.path() + "/client.sock" : path;
        } else {
            a.kind = zor::address::tcp;
            a.ip = "127.0.0.1";
            a.port = 0;
        }
        std::string err;
        ok = srv->listen(a, &err) == 0 && srv->start() == 0;
        if (ok) address = srv->listening().at(0);
    }
    ~served() { srv.reset(); }
    temp_dir dir;
    zor::zorcore core;
    std::unique_ptr<zor::server> srv;
    int probe_slot = -1;
    bool ok = false;
    std::string address;
};

constexpr int limit_ms = 5000;

class client_served : public ::testing::TestWithParam<transport> {
   protected:
    void SetUp() override {
        s = std::make_unique<served>(GetParam());
        ASSERT_TRUE(s->ok);
        std::string err;
        ASSERT_EQ(c.connect(s->address, limit_ms, &err), 0) << err;
    }
    std::unique_ptr<served> s;
    zor::client c;
};

TEST_P(client_served, calls_by_id_and_by_name) {
    zor::reply r = c.call(static_cast<uint16_t>(s->probe_slot), 1, "hello", limit_ms);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_TRUE(r.from_peer);
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.hdr.flag, zor::FLAG_REPLY);

    struct row {
        const char* name;
        const char* text;
        int32_t code;
        const char* answer;  // the reply text, or a part of the message
        bool from_peer;
    };
    const row rows[] = {
        {"probe.add", "a=2,b=3;", 0, "sum=5;", true},
        {"probe.echo", "", 0, "", true},
        {"probe.add", "nonsense", zor::ERR_BAD_PARAM, "", true},
        {"meta.inum", "", 0, "num=3;", true},
        {"nosuch.echo", "x", zor::ERR_NOT_FOUND, "no interface named 'nosuch'", false},
        {"probe.nope", "x", zor::ERR_NOT_FOUND, "interface 'probe' has no method 'nope'", false},
        {"probe", "x", zor::ERR_BAD_PARAM, "expected IF.METHOD", false},
        {".echo", "x", zor::ERR_BAD_PARAM, "expected IF.METHOD", false},
        {"probe.", "x", zor::ERR_BAD_PARAM, "expected IF.METHOD", false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(std::string(w.name) + " " + w.text);
        zor::reply got = c.call(w.name, w.text, limit_ms);
        EXPECT_EQ(got.code, w.code) << zor_result_name(got.code) << " " << got.message;
        EXPECT_EQ(got.from_peer, w.from_peer);
        if (w.from_peer) {
            EXPECT_EQ(got.text, w.answer);
        } else {
            EXPECT_NE(got.message.find(w.answer), std::string::npos) << got.message;
        }
    }
    // Failures of names do not spoil the connection.
    EXPECT_FALSE(c.broken());
    EXPECT_EQ(c.call("probe.echo", "still", limit_ms).text, "still");
}

TEST_P(client_served, local_failures_are_values) {
    zor::reply r = c.call(1, 1, std::string(zor::max_text + 1, 'x'), limit_ms);
    EXPECT_EQ(r.code, zor::ERR_FORMAT);
    EXPECT_FALSE(r.from_peer);
    r = c.call(1, 1, "", 0);
    EXPECT_EQ(r.code, zor::ERR_BAD_PARAM);
    // The longest text goes and comes back whole.
    const std::string longest(zor::max_text, 'y');
    r = c.call(static_cast<uint16_t>(s->probe_slot), 1, longest, limit_ms);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.text, longest);
    c.close();
    r = c.call(1, 1, "", limit_ms);
    EXPECT_EQ(r.code, zor::ERR_CLOSED);
    EXPECT_FALSE(r.from_peer);
}

TEST_P(client_served, a_method_that_answers_nothing_times_out) {
    zor::reply r = c.call("probe.quiet", "", 100);
    EXPECT_EQ(r.code, zor::ERR_TIMEOUT);
    EXPECT_FALSE(r.from_peer);
    EXPECT_NE(r.message.find("no reply from " + s->address + " within 100 ms"), std::string::npos)
        << r.message;
    EXPECT_EQ(c.call("probe.add", "a=1,b=1;", limit_ms).text, "sum=2;");
}

TEST_P(client_served, the_name_cache_follows_a_moved_interface) {
    ASSERT_EQ(c.call("probe.echo", "one", limit_ms).hdr.ifid, s->probe_slot);
    // Another client moves probe; its old slot is empty now.
    zor::client other;
    ASSERT_EQ(other.connect(s->address, limit_ms), 0);
    zor::reply moved = other.call("mover.move", "", limit_ms);
    ASSERT_EQ(moved.code, 0) << moved.message;
    ASSERT_NE(moved.text, "from=" + std::to_string(s->probe_slot) +
                              ",to=" + std::to_string(s->probe_slot) + ";");
    // The cached id answers ERR_NOT_FOUND: the client resolves again and calls again.
    zor::reply r = c.call("probe.echo", "two", limit_ms);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.text, "two");
    EXPECT_NE(r.hdr.ifid, s->probe_slot);
    // Other methods of the interface were forgotten with it.
    EXPECT_EQ(c.call("probe.add", "a=4,b=5;", limit_ms).text, "sum=9;");

    // A reconnect forgets every name: after a swap the old slot holds a decoy with the same
    // method ids, which a kept cache would call.
    const uint16_t before = r.hdr.ifid;
    ASSERT_EQ(other.call("mover.swap", "", limit_ms).code, 0);
    ASSERT_EQ(c.connect(s->address, limit_ms), 0);
    r = c.call("probe.echo", "three", limit_ms);
    EXPECT_EQ(r.text, "three");
    EXPECT_NE(r.hdr.ifid, before);
}

TEST_P(client_served, ten_thousand_pipelined_calls_are_all_matched) {
    constexpr int n = 10000;
    std::vector<std::string> got(n);
    std::vector<int32_t> codes(n, 1);
    std::vector<uint32_t> serials;
    serials.reserve(n);
    for (int i = 0; i < n; ++i) {
        const std::string text = "call " + std::to_string(i) + std::string(i % 50, '.');
        uint32_t serial = c.start_call(static_cast<uint16_t>(s->probe_slot), 1, text, 30000,
                                       [&got, &codes, i](zor::reply&& r) {
                                           codes[i] = r.code;
                                           got[i] = std::move(r.text);
                                       });
        ASSERT_NE(serial, 0u);
        serials.push_back(serial);
    }
    EXPECT_EQ(c.wait(0, 30000), 0);
    EXPECT_EQ(c.pending(), 0u);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(codes[i], 0) << i;
        ASSERT_EQ(got[i], "call " + std::to_string(i) + std::string(i % 50, '.')) << i;
    }
    // Serials are nonzero and different.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(std::adjacent_find(serials.begin(), serials.end()), serials.end());
    EXPECT_NE(serials.front(), 0u);
    EXPECT_EQ(c.stats().late_replies, 0u);
    EXPECT_EQ(c.stats().strays, 0u);
}

TEST_P(client_served, an_event_loop_drives_calls_with_poll) {
    int done = 0;
    std::string texts;
    for (int i = 0; i < 3; ++i)
        c.start_call(static_cast<uint16_t>(s->probe_slot), 1, std::to_string(i), limit_ms,
                     [&](zor::reply&& r) {
                         ++done;
                         texts += r.text;
                     });
    // A quiet call expires through next_deadline_ms and process.
    int32_t quiet = 0;
    c.start_call(static_cast<uint16_t>(s->probe_slot), 3, "", 50,
                 [&](zor::reply&& r) { quiet = r.code; });
    const auto deadline = zor::test::deadline_after(limit_ms);
    while ((done < 3 || quiet == 0) && zor_host_test::clock_type::now() < deadline) {
        int t = c.next_deadline_ms();
        EXPECT_LE(t, 50);
        pollfd p{c.fd(), c.poll_events(), 0};
        EXPECT_TRUE(p.events & POLLIN);
        int r = ::poll(&p, 1, t < 0 ? 100 : t);
        ASSERT_GE(c.process(r > 0 ? p.revents : 0), 0);
    }
    EXPECT_EQ(done, 3);
    EXPECT_EQ(texts, "012");
    EXPECT_EQ(quiet, zor::ERR_TIMEOUT);
    EXPECT_EQ(c.pending(), 0u);
    EXPECT_EQ(c.next_deadline_ms(), -1);
}

TEST_P(client_served, callbacks_may_start_calls) {
    std::vector<std::string> seen;
    std::function<void(zor::reply &&)> again = [&](zor::reply&& r) {
        seen.push_back(r.text);
        if (seen.size() < 5)
            c.start_call(static_cast<uint16_t>(s->probe_slot), 1, std::to_string(seen.size()),
                         limit_ms, again);
    };
    c.start_call(static_cast<uint16_t>(s->probe_slot), 1, "0", limit_ms, again);
    EXPECT_EQ(c.wait(0, limit_ms), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    // A blocking call between them is matched by its own serial.
    EXPECT_EQ(c.call("probe.echo", "sync", limit_ms).text, "sync");
}

TEST_P(client_served, connect_failures_say_why) {
    zor::client other;
    std::string err;
    EXPECT_EQ(other.connect("unix:" + s->dir.path() + "/none.sock", 1000, &err), zor::ERR_FAILED);
    // The library's text names no tool; errno tells the program the case, for its own hint.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(err,
              "cannot connect to unix:" + s->dir.path() + "/none.sock: No such file or directory");
    // A socket file that nobody listens on any more.
    const std::string stale = s->dir.path() + "/stale.sock";
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        ASSERT_LT(stale.size(), sizeof un.sun_path);
        std::memcpy(un.sun_path, stale.c_str(), stale.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0) << std::strerror(errno);
        ::close(fd);
    }
    EXPECT_EQ(other.connect("unix:" + stale, 1000, &err), zor::ERR_FAILED);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(err, "cannot connect to unix:" + stale + ": Connection refused");
    EXPECT_EQ(other.connect("bogus:x", 1000, &err), zor::ERR_BAD_PARAM);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(other.connect(s->address, 0, &err), zor::ERR_BAD_PARAM);
    EXPECT_FALSE(other.connected());
    EXPECT_EQ(other.call(1, 1, "", 100).code, zor::ERR_CLOSED);
}

// An empty address text chooses the peer as every client does: $ZOR_ADDRESS when set and not
// empty, else the default socket, and that only in a folder private to this user.
TEST(client_address, an_empty_text_means_zor_address_else_the_default_socket) {
    temp_dir runtime;
    const std::string folder = runtime.path() + "/zor";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << std::strerror(errno);
    const std::string default_socket = folder + "/zorhost.sock";
    served at_default(transport::local, default_socket);
    ASSERT_TRUE(at_default.ok);
    served elsewhere(transport::tcp);
    ASSERT_TRUE(elsewhere.ok);
    zor::test::scoped_env env;
    env.set("XDG_RUNTIME_DIR", runtime.path());
    struct row {
        const char* name;
        std::string text;                        // what connect gets
        std::optional<std::string> zor_address;  // nullopt: unset
        int code;
        std::string peer_or_error;  // peer() on success, else err
        int err_no;
    };
    const row rows[] = {
        {"environment", "", elsewhere.address, 0, elsewhere.address, 0},
        {"unset: the default socket", "", std::nullopt, 0, "unix:" + default_socket, 0},
        {"empty: the default socket", "", std::string(), 0, "unix:" + default_socket, 0},
        {"the text wins", at_default.address, elsewhere.address, 0, at_default.address, 0},
        {"a bad environment", "", std::string("tcp:local_host!:1"), zor::ERR_BAD_PARAM,
         "ZOR_ADDRESS: not an IP address or host name: 'local_host!'", EINVAL},
        {"a bad text", "pipe:/x", elsewhere.address, zor::ERR_BAD_PARAM,
         "unknown address 'pipe:/x' (use unix:PATH, tcp:HOST:PORT, tls:HOST:PORT, srv:NAME or "
         "srv+tls:NAME)",
         EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        env.set("ZOR_ADDRESS", r.zor_address);
        zor::client c;
        std::string err;
        errno = 0;
        ASSERT_EQ(c.connect(r.text, limit_ms, &err), r.code) << err;
        if (r.code != 0) {
            EXPECT_EQ(err, r.peer_or_error);
            EXPECT_EQ(errno, r.err_no);
            EXPECT_FALSE(c.connected());
            continue;
        }
        EXPECT_EQ(c.peer(), r.peer_or_error);
        EXPECT_EQ(c.call("meta.inum", "", limit_ms).code, 0);
    }
    // A default folder that others may write to could hold anyone's socket: refused, with the
    // reason, though a server listens there.
    env.set("ZOR_ADDRESS", std::nullopt);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    zor::client c;
    std::string err;
    EXPECT_EQ(c.connect("", limit_ms, &err), zor::ERR_FAILED);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(err, "will not use the default socket unix:" + default_socket + ": " + folder +
                       " is open to other users (mode 0755); expected 0700");
    EXPECT_FALSE(c.connected());
    // Named, the same socket is used: the check is for the default alone.
    EXPECT_EQ(c.connect("unix:" + default_socket, limit_ms, &err), 0) << err;
    ::chmod(folder.c_str(), 0700);
}

TEST_P(client_served, blocking_calls_reuse_their_buffers) {
#ifdef ZOR_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator is not counted";
#else
    const std::string text(300, 'w');
    zor::reply r;
    // The first calls resolve the name and grow the buffers.
    ASSERT_EQ(c.call("probe.echo", text, limit_ms, r), 0) << r.message;
    ASSERT_EQ(c.call("probe.echo", text, limit_ms, r), 0) << r.message;
    const size_t before = zor_test::allocation_count();
    for (int i = 0; i < 100; ++i) {
        c.call("probe.echo", text, limit_ms, r);
        c.call(static_cast<uint16_t>(s->probe_slot), 1, text, limit_ms, r);
    }
    const size_t allocations = zor_test::allocation_count() - before;
    EXPECT_EQ(r.text, text);
    EXPECT_EQ(allocations, 0u);
#endif
}

INSTANTIATE_TEST_SUITE_P(transports, client_served,
                         ::testing::Values(transport::local, transport::tcp),
                         [](const ::testing::TestParamInfo<transport>& i) {
                             return i.param == transport::local ? std::string("local")
                                                                : std::string("tcp");
                         });

}  // namespace
