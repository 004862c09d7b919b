// Many clients at once on several loops of the server, on each transport: every client
// puts a round of short and large calls in flight (up to the largest text an echo takes)
// and reads the replies as they come. Every reply must come, to its own call, with its own
// text, and no connection may stop progressing: one that gets no reply for a while with
// calls outstanding fails the test, named with how far it got.
#include <gtest/gtest.h>
#include <zor/client.h>

#include <memory>
#include <string>
#include <vector>

#include "harness/pipeline_mix.h"
#include "harness/tls_certs.h"
#include "served.h"
#include "support/timing.h"

namespace {

using namespace zor_server_test;
using kind = zor::server_event;
using zor::test::scaled_ms;

// Interface "mix": method 1 echoes its text, on any loop at once (concurrent), as the
// bundled echo plugin does.
class mix_echo final : public zor::msg_cache {
   public:
    mix_echo() : zor::msg_cache(s_methods, 2) {}
    const char* get_name() const override { return "mix"; }
    bool concurrent(int) const override { return true; }

   private:
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    static const zor::msg_cache::method s_methods[2];
};
inline const zor::msg_cache::method mix_echo::s_methods[2] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&mix_echo::do_echo), "text;text"},
};

struct transport {
    const char* name;
    zor::address::kind_t kind;
};

class server_concurrency : public ::testing::TestWithParam<transport> {
   protected:
    void SetUp() override {
        zor::server_settings s;
        s.loops = loops;
        zor::address a = inet_any_port(GetParam().kind);
        if (GetParam().kind == zor::address::unix_socket) a = unix_at(dir.path() + "/s.sock");
        if (GetParam().kind == zor::address::tls) {
            certs = std::make_unique<test_certs>(dir.path());
            ASSERT_TRUE(certs->ok()) << certs->log();
            s.tls.cert_file = certs->pem("server");
            s.tls.key_file = certs->key("server");
            s.tls.client_ca_file = certs->pem("ca");  // mutual: every client shows its own
            tls.ca_file = certs->pem("ca");
            tls.cert_file = certs->pem("client");
            tls.key_file = certs->key("client");
        }
        h = std::make_unique<served>(s);
        slot = h->core.get_dispatcher().register_handler(new mix_echo(), false);
        ASSERT_GT(slot, 0);
        std::string err;
        ASSERT_EQ(h->srv->listen(a, &err), 0) << err;
        ASSERT_EQ(h->srv->start(), 0);
        ASSERT_EQ(h->srv->listening().size(), 1u);
        where = h->srv->listening().front();
    }

    static constexpr unsigned loops = 4;
    temp_dir dir;
    std::unique_ptr<test_certs> certs;
    zor::client::tls_settings tls;
    std::unique_ptr<served> h;
    int slot = -1;
    std::string where;
};

TEST_P(server_concurrency, many_pipelining_clients_get_every_reply_on_every_connection) {
    constexpr unsigned clients = 16;
    mix_shape shape;  // 200 calls a connection, every 10th large, the largest 65,534
    ASSERT_EQ(shape.large_sizes.front(), zor::max_text);
    std::vector<std::unique_ptr<mix_conn>> conns;
    std::vector<mix_conn*> all;
    for (unsigned i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<mix_conn>());
        mix_conn& c = *conns.back();
        c.id = i;
        c.where = where;
        c.client.set_tls(tls);
        std::string err;
        ASSERT_EQ(c.client.connect(where, scaled_ms(10000), &err), 0) << "client " << i << err;
        all.push_back(&c);
    }
    // A connection quiet for this long with calls outstanding has stopped; every call has
    // a deadline of its own beyond it, so a round ends in bounded time whatever happens.
    const int stall_ms = scaled_ms(10000);
    run_mix_round(all, static_cast<uint16_t>(slot), 1, shape, stall_ms, 6 * stall_ms);

    mix_totals t;
    for (const auto& c : conns) t.add(*c);
    EXPECT_EQ(t.stalled, 0u) << t.joined_reports();
    EXPECT_EQ(t.wrong, 0u) << t.joined_reports();
    EXPECT_EQ(t.lost, 0u) << t.joined_reports();
    EXPECT_EQ(t.checked, uint64_t{clients} * shape.calls) << t.joined_reports();
    // The server dropped none of them, and every one is still served.
    for (const event_record::entry& e : h->events.of(kind::closed))
        ADD_FAILURE() << "the server closed a connection: " << e.detail;
    EXPECT_EQ(h->events.count(kind::bad_frame), 0);
    for (const auto& c : conns) {
        if (c->stalled) continue;
        SCOPED_TRACE("connection " + std::to_string(c->id));
        EXPECT_EQ(c->client.call(static_cast<uint16_t>(slot), 1, "after", scaled_ms(10000)).text,
                  "after");
    }
}

const transport transports[] = {
    {"unix", zor::address::unix_socket},
    {"tcp", zor::address::tcp},
    {"tls", zor::address::tls},
};

INSTANTIATE_TEST_SUITE_P(transports, server_concurrency, ::testing::ValuesIn(transports),
                         [](const ::testing::TestParamInfo<transport>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
