// The monitor's parts on their own, without a server, sockets or threads: the filter
// (reading filter texts, resolving their names against a real dispatcher, matching
// headers, the caller's writer read back) and the stats text of counters filled by hand.
#include <gtest/gtest.h>
#include <zor/dispatch.h>
#include <zor/monitor.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/exec_target.h"
#include "server/metrics_text.h"
#include "server/monitor_counters.h"
#include "server/monitor_filter.h"
#include "server/monitor_stats.h"
#include "support/recording_channel.h"

namespace {

// An interface whose methods do nothing: only its names matter here.
class named_handler final : public zor::msg_cache {
   public:
    named_handler(const char* name, const zor::msg_cache::method* methods, int count)
        : zor::msg_cache(methods, count), m_name(name) {}
    const char* get_name() const override { return m_name; }
    int nothing(zor::channel*, const zor::msg_hdr&, const char*) { return 0; }

   private:
    const char* m_name;
};
const zor::msg_fun nothing = zor::to_msg_fun(&named_handler::nothing);

// "probe": echo (1), fail (2).
const zor::msg_cache::method probe_methods[] = {
    {nullptr, nullptr, nullptr},
    {"echo", nothing, ";"},
    {"fail", nothing, ";"},
};
// "ot<h>er": x (1), y (2), echo (3): a second echo under another id, and a name that the
// stats text must escape.
const zor::msg_cache::method other_methods[] = {
    {nullptr, nullptr, nullptr},
    {"x", nothing, ";"},
    {"y", nothing, ";"},
    {"echo", nothing, ";"},
};

// Meta in slot 1, probe and other in the next two.
struct monitor_filter_names : ::testing::Test {
    void SetUp() override {
        probe = d.register_handler(new named_handler("probe", probe_methods, 3), false);
        other = d.register_handler(new named_handler("ot<h>er", other_methods, 4), false);
        ASSERT_EQ(probe, 2);
        ASSERT_EQ(other, 3);
    }
    zor::msg_dispatcher d;
    int probe = -1, other = -1;
};

const std::string long_name(zor::ZOR_NAME_SIZE - 1, 'a');  // the longest name there can be
const std::string too_long(zor::ZOR_NAME_SIZE, 'a');       // one more

TEST(monitor_filter, reads_the_texts_it_takes) {
    struct row {
        std::string text;
        std::string iface, method;
        uint64_t conn;
        uint8_t dirs;
    };
    const row rows[] = {
        {"", "", "", 0, 3},
        {";", "", "", 0, 3},
        {"iface=probe;", "probe", "", 0, 3},
        {"iface=\"probe\";", "probe", "", 0, 3},
        {"iface=\"a\\\"b\\\\c\";", "a\"b\\c", "", 0, 3},
        {"method=echo,iface=probe;", "probe", "echo", 0, 3},
        {"iface=7;", "7", "", 0, 3},
        {"conn=1;", "", "", 1, 3},
        {"conn=18446744073709551615;", "", "", UINT64_MAX, 3},
        {"dir=in;", "", "", 0, zor::monitor_in},
        {"dir=out;", "", "", 0, zor::monitor_out},
        {"iface=" + long_name + ",method=" + long_name + ";", long_name, long_name, 0, 3},
        {"dir=in,iface=probe,method=echo,conn=7;", "probe", "echo", 7, zor::monitor_in},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zor::filter_terms t;
        t.conn = 99;  // overwritten on success
        std::string why;
        ASSERT_RESULT(zor::read_filter(r.text.c_str(), t, why), 0) << why;
        EXPECT_EQ(t.iface, r.iface);
        EXPECT_EQ(t.method, r.method);
        EXPECT_EQ(t.conn, r.conn);
        EXPECT_EQ(t.dirs, r.dirs);
    }
}

// A filter that cannot be read is refused, never widened: each of these would otherwise
// let through more than it asks for, or match nothing.
TEST(monitor_filter, refuses_texts_it_cannot_read) {
    const std::string texts[] = {
        "colour=red;",
        "Iface=probe;",
        "iface=probe,colour=red;",
        "iface=probe",
        "dir=sideways;",
        "dir=IN;",
        "dir=inout;",
        "dir=;",
        "dir;",
        "conn=abc;",
        "conn=;",
        "conn=0;",
        "conn=-1;",
        "conn=+5;",
        "conn= 5;",
        "conn=18446744073709551616;",
        "conn=99999999999999999999999999;",
        "conn=00012345678901234567890123;",  // what fits of it would read as an id
        "iface=;",
        "iface=\"\";",
        "method=;",
        "method=\"\";",
        "dir=in,dir=out;",
        "iface=probe,iface=meta;",
        "iface=" + too_long + ";",
        "method=" + too_long + ";",
        "iface=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        zor::filter_terms t;
        t.iface = "untouched";
        std::string why;
        EXPECT_RESULT(zor::read_filter(text.c_str(), t, why), zor::ERR_BAD_PARAM);
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(t.iface, "untouched") << "a refused filter changed its output";
    }
    // The reason names what is wrong, for the person who wrote the filter.
    struct reason {
        std::string text;
        const char* why;
    };
    const reason reasons[] = {
        {"dir;", "filter key 'dir' needs a value"},
        {"conn=5,dir;", "filter key 'dir' needs a value"},
        {"iface=\"\";", "filter key 'iface' needs a value"},
        {"colour=red;", "unknown filter key 'colour'"},
        {"dir=in,dir=out;", "filter key 'dir' given twice"},
        {"iface=probe", "a filter is iface=NAME"},
        {"conn=0;", "conn is a connection id"},
        {"dir=up;", "dir is in or out"},
        {"method=" + too_long + ";", "longer than any name"},
    };
    for (const reason& r : reasons) {
        SCOPED_TRACE(r.text);
        zor::filter_terms t;
        std::string why;
        EXPECT_RESULT(zor::read_filter(r.text.c_str(), t, why), zor::ERR_BAD_PARAM);
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
}

// Reads text and resolves it against d; the result code, with match filled on success.
int resolve(const zor::msg_dispatcher& d, const std::string& text, zor::monitor_match& match,
            std::string& why) {
    zor::filter_terms t;
    const int r = zor::read_filter(text.c_str(), t, why);
    return r ? r : zor::resolve_filter(t, d, match, why);
}

TEST_F(monitor_filter_names, resolves_and_refuses_what_no_slot_has) {
    struct row {
        const char* text;
        int code;
        int ifid, method;  // on success; -1: any
        bool by_slot;
    };
    const row rows[] = {
        {"", 0, -1, -1, false},
        {"iface=1;", 0, 1, -1, false},
        {"iface=127;", 0, 127, -1, false},  // an empty slot may still be watched by id
        {"iface=probe;", 0, 2, -1, false},
        {"iface=\"ot<h>er\";", 0, 3, -1, false},
        {"method=65535;", 0, -1, 65535, false},
        {"iface=probe,method=2;", 0, 2, 2, false},
        {"iface=probe,method=fail;", 0, 2, -1, true},
        {"method=echo;", 0, -1, -1, true},
        {"iface=0;", zor::ERR_BAD_PARAM, -1, -1, false},
        {"iface=128;", zor::ERR_BAD_PARAM, -1, -1, false},
        {"iface=999;", zor::ERR_BAD_PARAM, -1, -1, false},
        {"iface=65535;", zor::ERR_BAD_PARAM, -1, -1, false},
        {"method=0;", zor::ERR_BAD_PARAM, -1, -1, false},
        {"method=65536;", zor::ERR_BAD_PARAM, -1, -1, false},
        {"iface=nosuch;", zor::ERR_NOT_FOUND, -1, -1, false},
        {"method=nosuch;", zor::ERR_NOT_FOUND, -1, -1, false},
        {"iface=meta,method=echo;", zor::ERR_NOT_FOUND, -1, -1, false},
        {"iface=probe,method=x;", zor::ERR_NOT_FOUND, -1, -1, false},
        // The interface is looked up before the method is read.
        {"iface=nosuch,method=0;", zor::ERR_NOT_FOUND, -1, -1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zor::monitor_match m;
        m.ifid = 55;  // overwritten on success
        std::string why;
        const int got = resolve(d, r.text, m, why);
        EXPECT_RESULT(got, r.code) << why;
        if (r.code != 0) {
            EXPECT_FALSE(why.empty());
            EXPECT_EQ(m.ifid, 55) << "a refused filter changed its output";
            continue;
        }
        EXPECT_EQ(m.ifid, r.ifid);
        EXPECT_EQ(m.method, r.method);
        EXPECT_EQ(m.by_slot, r.by_slot);
    }
}

// The host's own interface, beside the slots, is watched by its name and by its methods'
// names as a slot's interface is, under its own id.
TEST_F(monitor_filter_names, the_host_interface_is_watched_by_name) {
    constexpr uint16_t host = zor::msg_dispatcher::host_ifid;
    ASSERT_EQ(d.register_handler(host, new named_handler("host", other_methods, 4), false), host);
    struct probe_msg {
        uint16_t ifid, method;
        bool seen;
    };
    struct row {
        const char* text;
        int ifid;
        std::vector<probe_msg> msgs;
    };
    const row rows[] = {
        {"iface=host;", host, {{host, 1, true}, {host, 700, true}, {2, 1, false}, {127, 1, false}}},
        {"iface=host,method=echo;", host, {{host, 3, true}, {host, 1, false}, {3, 3, false}}},
        // In every interface that has it: the host's under its own id too.
        {"method=echo;",
         -1,
         {{host, 3, true},
          {host, 1, false},
          {2, 1, true},
          {3, 3, true},
          {0, 3, false},
          {131, 3, false},
          {0xFFFF, 3, false}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zor::monitor_match m;
        std::string why;
        ASSERT_RESULT(resolve(d, r.text, m, why), 0) << why;
        EXPECT_EQ(m.ifid, r.ifid);
        for (const probe_msg& p : r.msgs) {
            SCOPED_TRACE("ifid " + std::to_string(p.ifid) + " method " + std::to_string(p.method));
            zor::msg_hdr h{};
            h.ifid = p.ifid;
            h.method = p.method;
            EXPECT_EQ(m.matches(1, zor::monitor_in, h), p.seen);
        }
    }
}

TEST_F(monitor_filter_names, match_exactly_the_messages_asked_for) {
    struct probe_msg {
        uint64_t conn;
        uint8_t dir;
        uint16_t ifid, method;
        bool seen;
    };
    struct row {
        const char* text;
        std::vector<probe_msg> msgs;
    };
    const uint8_t in = zor::monitor_in, out = zor::monitor_out;
    const row rows[] = {
        {"", {{1, in, 2, 1, true}, {9, out, 127, 40000, true}, {5, in, 300, 0, true}}},
        // By name in every interface that has it, each under its own id.
        {"method=echo;",
         {{1, in, 2, 1, true},
          {1, out, 3, 3, true},
          {1, in, 3, 1, false},
          {1, in, 2, 3, false},
          {1, in, 1, 1, false},
          {1, in, 131, 1, false}}},
        {"iface=probe,method=echo;", {{1, in, 2, 1, true}, {1, in, 3, 3, false}}},
        {"iface=probe;", {{1, in, 2, 1, true}, {1, out, 2, 700, true}, {1, in, 3, 1, false}}},
        {"method=2;", {{1, in, 2, 2, true}, {1, in, 99, 2, true}, {1, in, 2, 1, false}}},
        {"conn=7,dir=in;", {{7, in, 2, 1, true}, {7, out, 2, 1, false}, {8, in, 2, 1, false}}},
        {"dir=out;", {{1, out, 2, 1, true}, {1, in, 2, 1, false}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        zor::monitor_match m;
        std::string why;
        ASSERT_RESULT(resolve(d, r.text, m, why), 0) << why;
        for (const probe_msg& p : r.msgs) {
            SCOPED_TRACE("conn " + std::to_string(p.conn) + " dir " + std::to_string(p.dir) +
                         " ifid " + std::to_string(p.ifid) + " method " + std::to_string(p.method));
            zor::msg_hdr h{};
            h.ifid = p.ifid;
            h.method = p.method;
            EXPECT_EQ(m.matches(p.conn, p.dir, h), p.seen);
        }
    }
}

// What a caller writes, the host reads back as the same filter.
TEST(monitor_filter, reads_back_what_a_caller_writes) {
    struct row {
        const char* name;
        std::string iface, method;
        uint64_t conn;
        int dir;
        uint8_t dirs;
    };
    const row rows[] = {
        {"nothing", "", "", 0, 0, 3},
        {"names", "probe", "echo", 0, 0, 3},
        {"quotes and backslashes", "a\"b\\c", "\\\"", 0, 0, 3},
        {"separators in names", "a,b;c=d", "x y", 0, 0, 3},
        {"connection and direction", "", "", UINT64_MAX, zor::monitor_out, zor::monitor_out},
        {"everything", "1", "65535", 3, zor::monitor_in, zor::monitor_in},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        zor::monitor_filter f;
        f.iface = r.iface;
        f.method = r.method;
        f.conn = r.conn;
        f.dir = r.dir;
        const std::string text = f.text();
        SCOPED_TRACE(text);
        zor::filter_terms t;
        std::string why;
        ASSERT_RESULT(zor::read_filter(text.c_str(), t, why), 0) << why;
        EXPECT_EQ(t.iface, r.iface);
        EXPECT_EQ(t.method, r.method);
        EXPECT_EQ(t.conn, r.conn);
        EXPECT_EQ(t.dirs, r.dirs);
    }
}

using monitor_stats_text = monitor_filter_names;

// The method an exec text reaches, which stats counts the call under as well: exactly
// what exec itself would call, through nested exec prefixes, and nothing for a text exec
// refuses.
TEST_F(monitor_stats_text, exec_target_names_the_method_exec_calls) {
    struct row {
        const char* text;
        bool found;
        int ifid, method;
    };
    const row rows[] = {
        {"probe.fail:", true, 2, 2},
        {"probe.echo:a=1;", true, 2, 1},
        {"meta.exec:probe.fail:x", true, 2, 2},
        {"meta.exec:meta.exec:meta.inum:", true, 1, 1},
        {"probe.nosuch:", false, 0, 0},
        {"nosuch.echo:", false, 0, 0},
        {"probe.echo", false, 0, 0},  // no ':' after the method
        {"probe:", false, 0, 0},
        {"", false, 0, 0},
        {"meta.exec:", false, 0, 0},
        {"meta.exec:nosuch.x:", false, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        uint16_t ifid = 0, method = 0;
        EXPECT_EQ(zor::exec_target(d, r.text, ifid, method), r.found);
        if (!r.found) continue;
        EXPECT_EQ(ifid, r.ifid);
        EXPECT_EQ(method, r.method);
    }
    uint16_t ifid = 0, method = 0;
    EXPECT_FALSE(zor::exec_target(d, nullptr, ifid, method));
}

// A call by name counts under exec and under its method, and once in the call total.
TEST_F(monitor_stats_text, a_call_by_name_counts_under_both_methods_and_once_in_all) {
    zor::server_counters counters(2);
    zor::msg_hdr exec{};
    exec.flag = zor::FLAG_COMMAND;
    exec.ifid = 1;
    exec.method = 8;
    counters.loop(0).count_in(exec, 40);
    counters.loop(0).count_by_name(static_cast<uint16_t>(probe), 2);
    counters.loop(1).count_in(exec, 40);
    counters.loop(1).count_by_name(static_cast<uint16_t>(probe), 2);
    zor::msg_hdr direct{};
    direct.flag = zor::FLAG_COMMAND;
    direct.ifid = static_cast<uint16_t>(probe);
    direct.method = 2;
    counters.loop(1).count_in(direct, 24);
    const zor::counter_totals t = counters.totals();
    EXPECT_EQ(t.call_total(), 3u);
    const std::string x = zor::stats_text(t, zor::stats_facts{}, d, nullptr);
    const std::string want[] = {
        "<messages in=\"3\" out=\"0\"",
        "<calls total=\"3\" by_name=\"2\"/>",
        "<method id=\"8\" name=\"exec\" calls=\"2\" errors=\"0\"/>",
        "<interface ifid=\"2\" name=\"probe\" calls=\"3\" errors=\"0\">\n"
        "      <method id=\"2\" name=\"fail\" calls=\"3\" errors=\"0\"/>",
    };
    for (const std::string& w : want) EXPECT_NE(x.find(w), std::string::npos) << w << "\n" << x;
}

// Counters filled as two loops would, rendered: the sums, the buckets of what is not
// counted one by one, the names escaped, and nothing listed that did not occur.
TEST_F(monitor_stats_text, tells_what_was_counted) {
    zor::server_counters counters(2);
    zor::msg_hdr call{};
    call.flag = zor::FLAG_COMMAND;
    call.ifid = static_cast<uint16_t>(other);
    call.method = 2;  // y
    counters.loop(0).count_in(call, 30);
    counters.loop(1).count_in(call, 40);
    call.method = 40;  // past the methods counted one by one
    counters.loop(1).count_in(call, 24);
    zor::msg_hdr reply{};
    reply.flag = zor::FLAG_REPLY;
    reply.ifid = static_cast<uint16_t>(other);
    reply.method = 2;
    reply.hret = zor::ERR_NOT_FOUND;
    counters.loop(0).count_out(24);
    counters.loop(0).count_reply(reply);
    reply.hret = -12345;  // a code not in the list
    counters.loop(1).count_out(24);
    counters.loop(1).count_reply(reply);
    // 101 timed: the median is the 51st value, the 99th percentile the 100th; each is the
    // first of its kind, so a rank one off lands in another bucket.
    for (int i = 0; i < 50; ++i) counters.loop(0).count_handled(100);
    for (int i = 0; i < 49; ++i) counters.loop(1).count_handled(5000);
    for (int i = 0; i < 2; ++i) counters.loop(1).count_handled(1000000);

    zor::stats_facts f;
    f.loops = 2;
    f.connections_now = 1;
    f.connections_total = 4;
    f.shm_now = 1;
    f.monitors_dropped = 6;
    const zor::extra_counters_fn extra = [](std::vector<std::pair<std::string, uint64_t>>& v) {
        v.emplace_back("loads&\"more\"", 2);
    };
    const std::string x = zor::stats_text(counters.totals(), f, d, extra);
    const std::string want[] = {
        "<connections now=\"1\" total=\"4\" refused=\"0\" shm=\"1\"/>",
        "<messages in=\"3\" out=\"2\" bytes_in=\"94\" bytes_out=\"48\"/>",
        "<latency handled=\"101\" p50_ns=\"" +
            std::to_string(zor::latency_bucket_top(zor::latency_bucket(5000))) + "\" p99_ns=\"" +
            std::to_string(zor::latency_bucket_top(zor::latency_bucket(1000000))) + "\"/>",
        "<monitors attached=\"0\" total=\"0\" dropped=\"6\"/>",
        "<error name=\"ERR_NOT_FOUND\" code=\"" + std::to_string(zor::ERR_NOT_FOUND) +
            "\" count=\"1\"/>",
        "<error name=\"other\" code=\"0\" count=\"1\"/>",
        "<interface ifid=\"1\" name=\"meta\" calls=\"0\" errors=\"0\"/>",
        "<interface ifid=\"2\" name=\"probe\" calls=\"0\" errors=\"0\"/>",
        "<interface ifid=\"3\" name=\"ot&lt;h&gt;er\" calls=\"3\" errors=\"2\">\n"
        "      <method id=\"other\" name=\"\" calls=\"1\" errors=\"0\"/>\n"
        "      <method id=\"2\" name=\"y\" calls=\"2\" errors=\"2\"/>\n"
        "    </interface>",
        "<counter name=\"loads&amp;&quot;more&quot;\" value=\"2\"/>",
    };
    for (const std::string& w : want) EXPECT_NE(x.find(w), std::string::npos) << w << "\n" << x;
    EXPECT_EQ(x.rfind("<stats version=\"1\" uptime_s=\"0\" loops=\"2\">\n", 0), 0u) << x;
    EXPECT_EQ(x.find("ifid=\"4\""), std::string::npos) << "an empty slot nobody called\n" << x;
    EXPECT_EQ(x.find("ifid=\"other\""), std::string::npos) << x;
    EXPECT_EQ(x.find("method id=\"1\""), std::string::npos) << "a method nobody called\n" << x;

    // Without the program's own counters there is no element for them.
    EXPECT_EQ(zor::stats_text(counters.totals(), f, d, nullptr).find("<counters>"),
              std::string::npos);
}

}  // namespace

// The stage buckets: a value goes to the first bound it does not pass, past the last to
// the bucket that only +Inf holds; the quantiles are bucket bounds.
TEST(monitor_stages, buckets_and_quantiles) {
    struct row {
        uint64_t ns;
        unsigned bucket;
    };
    const row rows[] = {
        {0, 0},           {1000, 0},        {1001, 1},         {2000, 1},
        {2001, 2},        {5000, 2},        {999999, 9},       {1000000, 9},
        {1000001, 10},    {9999999999, 21}, {10000000000, 21}, {10000000001, 22},
        {UINT64_MAX, 22},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.ns);
        EXPECT_EQ(zor::stage_bucket(r.ns), r.bucket);
    }
    // Around every bound and every power of two: the first bound the value does not pass.
    std::vector<uint64_t> edges;
    for (uint64_t b : zor::stage_bound_ns) edges.insert(edges.end(), {b - 1, b, b + 1});
    for (unsigned bit = 0; bit < 64; ++bit) {
        const uint64_t p = uint64_t{1} << bit;
        edges.insert(edges.end(), {p - 1, p, p + 1});
    }
    for (uint64_t ns : edges) {
        unsigned first = 0;
        while (first < zor::stage_bounds && ns > zor::stage_bound_ns[first]) ++first;
        EXPECT_EQ(zor::stage_bucket(ns), first) << ns;
    }
    const auto owned = std::make_unique<zor::loop_counters>();  // too big for the stack
    zor::loop_counters& l = *owned;
    zor::stage_totals none;
    EXPECT_EQ(none.quantile(zor::stage_wait, 0.5), 0u);
    const unsigned cell = l.stage_cell_of(2, 1);
    EXPECT_EQ(l.stage_cell_of(2, 1), cell) << "one cell a method";
    EXPECT_NE(l.stage_cell_of(2, 2), cell);
    // 100 handler times: 50 of 1.5 us, 49 of 40 us, 1 past 10 s.
    for (int i = 0; i < 50; ++i) l.count_stage(cell, zor::stage_handler, 1500);
    for (int i = 0; i < 49; ++i) l.count_stage(cell, zor::stage_handler, 40000);
    l.count_stage(cell, zor::stage_handler, 20000000000);
    l.count_stage(cell, zor::stage_wait, -5);  // a clock that went back counts as 0
    zor::stage_totals t;
    t.add(l.cells[cell]);
    EXPECT_EQ(t.count(zor::stage_handler), 100u);
    EXPECT_EQ(t.count(zor::stage_wait), 1u);
    EXPECT_EQ(t.count(zor::stage_sent), 0u);
    EXPECT_EQ(t.sum_ns[zor::stage_handler], 50u * 1500 + 49u * 40000 + 20000000000u);
    EXPECT_EQ(t.quantile(zor::stage_handler, 0.5), 2000u);
    EXPECT_EQ(t.quantile(zor::stage_handler, 0.98), 50000u);
    EXPECT_EQ(t.quantile(zor::stage_handler, 1.0), UINT64_MAX) << "past the last bound";
    EXPECT_EQ(t.quantile(zor::stage_wait, 0.5), 1000u);
}

// A loop's pool of stage cells runs out without allocating: the methods after it share
// cell 0, which the totals keep apart and the metrics show as other/other.
TEST_F(monitor_stats_text, stages_past_the_pool_are_counted_together) {
    zor::server_counters counters(1);
    zor::loop_counters& l = counters.loop(0);
    unsigned pairs = 0;
    for (uint16_t s = 1; s < 10 && pairs < zor::stage_cells + 2; ++s)
        for (uint16_t m = 1; m < zor::counted_methods && pairs < zor::stage_cells + 2; ++m) {
            l.count_stage(l.stage_cell_of(s, m), zor::stage_wait, 100);
            ++pairs;
        }
    const zor::counter_totals t = counters.totals();
    EXPECT_EQ(t.stages.size(), zor::stage_cells - 1);  // cell 0 is never assigned
    EXPECT_EQ(t.stages_other.count(zor::stage_wait), 3u);
    uint64_t timed = t.stages_other.count(zor::stage_wait);
    for (const auto& [key, st] : t.stages) timed += st.count(zor::stage_wait);
    EXPECT_EQ(timed, pairs);
    const std::string x = zor::metrics_text(t, zor::stats_facts{}, d, nullptr);
    EXPECT_NE(x.find("zor_call_wait_seconds_count{interface=\"other\",method=\"other\"} 3\n"),
              std::string::npos)
        << x;
}

// The metrics text of counters filled as two loops would: every family with HELP and
// TYPE, histograms cumulative with +Inf, _sum in seconds and _count, names in labels,
// the stats answer's method attributes for the same stages.
TEST_F(monitor_stats_text, metrics_tell_the_stages_and_the_counters) {
    zor::server_counters counters(2);
    zor::msg_hdr call{};
    call.flag = zor::FLAG_COMMAND;
    call.ifid = static_cast<uint16_t>(probe);
    call.method = 1;  // echo
    for (unsigned k = 0; k < 2; ++k) {
        zor::loop_counters& l = counters.loop(k);
        const unsigned cell = l.stage_cell_of(call.ifid, call.method);
        for (int i = 0; i < 3; ++i) {
            l.count_in(call, 30);
            l.count_stage(cell, zor::stage_wait, k ? 3000 : 500);
            l.count_stage(cell, zor::stage_handler, 1000);
            l.count_stage(cell, zor::stage_sent, k ? 20000000000 : 7000);
        }
    }
    counters.count_tls_handshake();
    counters.count_tls_refused();
    counters.count_tls_refused();
    zor::stats_facts f;
    f.monitors_dropped = 4;
    const zor::extra_counters_fn extra = [](std::vector<std::pair<std::string, uint64_t>>& v) {
        v.emplace_back("plugin_loads", 2);
        v.emplace_back("odd name-1", 5);
    };
    const zor::counter_totals t = counters.totals();
    const std::string x = zor::metrics_text(t, f, d, extra);
    const std::string labels = "{interface=\"probe\",method=\"echo\"";
    const std::string want[] = {
        "# HELP zor_calls_total ",
        "# TYPE zor_calls_total counter\nzor_calls_total" + labels + "} 6\n",
        "# TYPE zor_call_wait_seconds histogram\n",
        "zor_call_wait_seconds_bucket" + labels + ",le=\"0.000001\"} 3\n",
        "zor_call_wait_seconds_bucket" + labels + ",le=\"0.000002\"} 3\n",
        "zor_call_wait_seconds_bucket" + labels + ",le=\"0.000005\"} 6\n",
        "zor_call_wait_seconds_bucket" + labels + ",le=\"10\"} 6\n",
        "zor_call_wait_seconds_bucket" + labels + ",le=\"+Inf\"} 6\n",
        "zor_call_wait_seconds_sum" + labels + "} 0.0000105\n",
        "zor_call_wait_seconds_count" + labels + "} 6\n",
        "zor_call_handler_seconds_sum" + labels + "} 0.000006\n",
        "zor_call_send_seconds_bucket" + labels + ",le=\"10\"} 3\n",
        "zor_call_send_seconds_bucket" + labels + ",le=\"+Inf\"} 6\n",
        "zor_call_send_seconds_sum" + labels + "} 60.000021\n",
        "zor_monitor_dropped_records_total 4\n",
        "zor_tls_handshakes_total 1\n",
        "zor_tls_refused_total 2\n",
        "# TYPE zor_plugin_loads_total counter\nzor_plugin_loads_total 2\n",
        "zor_odd_name_1_total 5\n",
    };
    for (const std::string& w : want) EXPECT_NE(x.find(w), std::string::npos) << w << "\n" << x;
    EXPECT_EQ(x.find("method=\"fail\""), std::string::npos) << "a method nobody called\n" << x;

    const std::string s = zor::stats_text(t, f, d, nullptr);
    const std::string attrs =
        "<method id=\"1\" name=\"echo\" calls=\"6\" errors=\"0\" wait_n=\"6\" "
        "wait_sum_ns=\"10500\" wait_p50_ns=\"1000\" wait_p99_ns=\"5000\" handler_n=\"6\" "
        "handler_sum_ns=\"6000\" handler_p50_ns=\"1000\" handler_p99_ns=\"1000\" sent_n=\"6\" "
        "sent_sum_ns=\"60000021000\" sent_p50_ns=\"10000\" sent_p99_ns=\"inf\"/>";
    EXPECT_NE(s.find(attrs), std::string::npos) << s;
    EXPECT_NE(s.find("<tls handshakes=\"1\" refused=\"2\"/>"), std::string::npos) << s;
}

// Label values escaped as the text format asks: backslash, double quote, line feed.
TEST(metrics_text, escapes_label_values) {
    struct row {
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"plain", "plain"}, {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"},
        {"a\nb", "a\\nb"},  {"", ""},           {"<&>", "<&>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(zor::metrics_label(r.in), r.out);
    }
    EXPECT_EQ(zor::metrics_label(nullptr), "");
}
