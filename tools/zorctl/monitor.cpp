// zorctl monitor and zorctl capture: subscribe to the host's monitor (zor/monitor.h) and
// print each message as a line, or write it into a pcapng file. Names come from the meta
// interface at the start; the filters are applied by the host. A monitor follows its host
// across a restart or an upgrade: it subscribes again with the same filter, learns the
// names again, and says how long it was gone.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>
#include <zor/monitor.h>
#include <zor/reconnect.h>
#include <zor/types.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "json.h"
#include "pcapng.h"
#include "print.h"
#include "watch.h"

#ifndef ZOR_VERSION
#define ZOR_VERSION "unknown"
#endif

namespace zorctl {

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Ctrl-C and SIGTERM end the watch between records; a reader that went away (a pipe into
// head or tshark) ends it at the next write.
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// Interface and method names by id, as the meta interface told them.
struct names {
    std::map<int, std::string> iface;
    std::map<std::pair<int, int>, std::string> method;
    const std::string* find_iface(int ifid) const {
        auto it = iface.find(ifid);
        return it == iface.end() ? nullptr : &it->second;
    }
    const std::string* find_method(int ifid, int m) const {
        auto it = method.find({ifid, m});
        return it == method.end() ? nullptr : &it->second;
    }
};

// Connects (the default socket only in a private folder) and learns the names. An exit
// status, or -1 to go on.
int learn_names(session& s, names& n) {
    if (!s.connect()) return exit_failure;
    description d;
    int r = describe_all(s, true, d);
    if (r >= 0) return r;
    for (const interface_info& i : d.interfaces) {
        n.iface[i.ifid] = i.name;
        for (const method_info& m : i.methods) n.method[{i.ifid, m.id}] = m.name;
    }
    n.iface[zor::server_ifid] = "server";
    n.method[{zor::server_ifid, zor::server_monitor}] = "monitor";
    n.method[{zor::server_ifid, zor::server_stats}] = "stats";
    return -1;
}

zor::monitor_filter filter_of(const options& o) {
    zor::monitor_filter f;
    f.iface = o.filter_interface;
    f.method = o.filter_method;
    f.conn = o.filter_conn;
    f.dir = o.filter_dir;
    f.peer = o.filter_peer;
    return f;
}

// Subscribes; prints why not. An exit status, or -1 to go on.
int subscribe(zor::monitor_reader& r, const options& o) {
    std::string err;
    int code = r.subscribe(o.addr, filter_of(o), o.timeout_ms, &err);
    if (code == 0) return -1;
    if (g_stop) return exit_ok;  // Ctrl-C while subscribing: a stop, not a failure
    failure(err);
    // A refusal by the host is an error reply, as for any command.
    return code == zor::ERR_UNSUPPORTED || code == zor::ERR_NOT_FOUND || code == zor::ERR_BAD_PARAM
               ? exit_error_reply
               : exit_failure;
}

std::string time_text(uint64_t ns, bool iso) {
    const time_t sec = static_cast<time_t>(ns / 1000000000u);
    struct tm tm {};
    char buf[64];
    if (iso) {
        gmtime_r(&sec, &tm);
        strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lluZ",
                      static_cast<unsigned long long>(ns % 1000000000u));
        return std::string(buf) + frac;
    }
    localtime_r(&sec, &tm);
    strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06llu",
                  static_cast<unsigned long long>((ns % 1000000000u) / 1000));
    return std::string(buf) + frac;
}

void print_json_record(const zor::monitor_record& rec, const names& n) {
    const zor::msg_hdr& h = rec.msg;
    const std::string* iface = n.find_iface(h.ifid);
    const std::string* mname = n.find_method(h.ifid, h.method);
    json_writer w;
    w.begin_object();
    w.key("time").value(time_text(rec.hdr.time_ns, true));
    w.key("conn").value(static_cast<int64_t>(rec.hdr.conn));
    w.key("dir").value(rec.hdr.dir == zor::monitor_in ? "in" : "out");
    const std::string peer = zor::monitor_peer_text(rec.hdr);
    w.key("peer");
    peer.empty() ? w.null() : w.value(peer);
    w.key("serial").value(static_cast<int64_t>(h.serial));
    w.key("reply").value(static_cast<int64_t>(h.reply));
    w.key("hret").value(static_cast<int64_t>(h.hret));
    w.key("ifid").value(static_cast<int64_t>(h.ifid));
    w.key("method").value(static_cast<int64_t>(h.method));
    w.key("flag").value(static_cast<int64_t>(h.flag));
    w.key("iface");
    iface ? w.value(*iface) : w.null();
    w.key("mname");
    mname ? w.value(*mname) : w.null();
    w.key("text").value(rec.text);
    w.end_object();
    std::printf("%s\n", w.str().c_str());
}

constexpr size_t max_line_text = 120;

void print_line(const zor::monitor_record& rec, const names& n) {
    const zor::msg_hdr& h = rec.msg;
    const std::string* iface = n.find_iface(h.ifid);
    const std::string* mname = n.find_method(h.ifid, h.method);
    std::string target = (iface ? printable(*iface) : std::to_string(h.ifid)) + "." +
                         (mname ? printable(*mname) : std::to_string(h.method));
    std::string what;
    if (h.flag & zor::FLAG_REPLY) {
        const char* code = h.hret < 0 ? zor_result_name(h.hret) : nullptr;
        what = "reply " + std::to_string(h.reply) + " " +
               (h.hret >= 0 ? (h.hret ? "ok(" + std::to_string(h.hret) + ")" : std::string("ok"))
                            : (code ? std::string(code) : std::to_string(h.hret)));
    } else if (h.flag & zor::FLAG_COMMAND) {
        what = "serial " + std::to_string(h.serial);
    } else {
        what = "flag 0x" + std::to_string(h.flag) + " serial " + std::to_string(h.serial);
    }
    // A line stays a line: long texts (the msgs description) are cut, --json has them whole.
    std::string text = printable(rec.text);
    if (text.size() > max_line_text)
        text =
            text.substr(0, max_line_text) + "... (" + std::to_string(rec.text.size()) + " bytes)";
    std::printf("%s  conn %-4llu %-3s  %-24s %-22s %s\n", time_text(rec.hdr.time_ns, false).c_str(),
                static_cast<unsigned long long>(rec.hdr.conn),
                rec.hdr.dir == zor::monitor_in ? "in" : "out", target.c_str(), what.c_str(),
                text.c_str());
}

void tell_drops(uint64_t dropped) {
    if (dropped)
        std::fprintf(stderr,
                     "zorctl: the host dropped %llu message%s for this monitor (it fell behind)\n",
                     static_cast<unsigned long long>(dropped), dropped == 1 ? "" : "s");
}

// Takes records until stopped; fn(record) returns false to stop (output gone). Returns an
// exit status; dropped gets the host's last drop count, seen counts the records taken.
// When gone is given, a host that ends the stream or goes away sets it and returns exit_ok
// (for the caller to follow the host) instead of failing.
template <typename F>
int watch(zor::monitor_reader& r, const options& o, uint64_t& dropped, F fn, int64_t& seen,
          bool* gone = nullptr) {
    while (!g_stop && (o.count == 0 || seen < o.count)) {
        zor::monitor_record rec;
        std::string err;
        int got = r.next(rec, 200, &err);
        if (got == 0) continue;
        if (got < 0) {
            if (g_stop) break;
            if (gone && (got == zor::ERR_CLOSED || got == zor::ERR_RECV)) {
                *gone = true;
                return exit_ok;
            }
            return failure(err);
        }
        if (rec.hdr.kind == zor::monitor_drops) {
            if (rec.dropped > dropped && !o.json) {
                std::fprintf(stderr, "zorctl: -- %llu message%s dropped by the host so far --\n",
                             static_cast<unsigned long long>(rec.dropped),
                             rec.dropped == 1 ? "" : "s");
            }
            dropped = rec.dropped;
            continue;
        }
        if (rec.hdr.kind == zor::monitor_end) {
            // The host's last record: the stream ends on purpose, not as a failure. After
            // an upgrade the successor serves the same address: follow it there.
            const bool upgraded = rec.end_reason == zor::monitor_end_handed_over;
            std::fprintf(stderr, "zorctl: -- %s --\n",
                         upgraded ? "the host is being upgraded: it handed its listeners to a "
                                    "new process, and ended this monitor"
                                  : "the host ended this monitor");
            if (upgraded && gone) {
                *gone = true;
                return exit_ok;
            }
            break;
        }
        ++seen;
        if (!fn(rec)) break;
    }
    return exit_ok;
}

/* Capture */

void put_tag(std::string& out, uint16_t tag, const void* value, uint16_t len) {
    const uint16_t t = htons(tag), l = htons(static_cast<uint16_t>((len + 3) & ~3));
    out.append(reinterpret_cast<const char*>(&t), 2);
    out.append(reinterpret_cast<const char*>(&l), 2);
    out.append(static_cast<const char*>(value), len);
    out.append((4 - len % 4) % 4, '\0');
}
void put_tag32(std::string& out, uint16_t tag, uint32_t host_value) {
    const uint32_t v = htonl(host_value);
    put_tag(out, tag, &v, 4);
}

// The exported-PDU tags that Wireshark reads before the PDU itself.
enum : uint16_t {
    tag_end = 0,
    tag_dissector_name = 12,
    tag_ipv4_src = 20,
    tag_ipv4_dst = 21,
    tag_ipv6_src = 22,
    tag_ipv6_dst = 23,
    tag_port_type = 24,
    tag_src_port = 25,
    tag_dst_port = 26,
};
constexpr uint32_t port_type_tcp = 2;

// A TCP or TLS listener's own address, the other end of its peers' packets.
struct listener_addr {
    uint8_t family = 0;     // 4, 6; 0 for a listener without an IP address
    uint8_t addr[16] = {};  // network order
    uint16_t port = 0;
};

// "tcp:1.2.3.4:P", "tls:[::1]:P" as the host names its listeners.
listener_addr parse_listener(const std::string& text) {
    listener_addr a;
    if (text.rfind("tcp:", 0) != 0 && text.rfind("tls:", 0) != 0) return a;
    const size_t colon = text.rfind(':');
    if (colon <= 4) return a;
    std::string ip = text.substr(4, colon - 4);
    const bool v6 = ip.size() > 2 && ip.front() == '[' && ip.back() == ']';
    if (v6) ip = ip.substr(1, ip.size() - 2);
    if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), a.addr) != 1) return a;
    a.family = v6 ? 6 : 4;
    a.port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
    return a;
}

// The source and destination of a record's message, when the peer and the listener are
// of one family (a dual-stack listener's IPv4 peers come as IPv4-mapped IPv6 addresses).
void put_addresses(std::string& p, const zor::monitor_record& rec, const listener_addr& l) {
    if (l.family == 0 || rec.hdr.family != l.family) return;
    const bool in = rec.hdr.dir == zor::monitor_in;
    const uint16_t len = l.family == 6 ? 16 : 4;
    const uint8_t* peer = rec.hdr.peer_addr;
    put_tag(p, l.family == 6 ? tag_ipv6_src : tag_ipv4_src, in ? peer : l.addr, len);
    put_tag(p, l.family == 6 ? tag_ipv6_dst : tag_ipv4_dst, in ? l.addr : peer, len);
    put_tag32(p, tag_port_type, port_type_tcp);
    put_tag32(p, tag_src_port, in ? rec.hdr.peer_port : l.port);
    put_tag32(p, tag_dst_port, in ? l.port : rec.hdr.peer_port);
}

std::string exported_pdu(const zor::monitor_record& rec, const listener_addr& l) {
    std::string p;
    put_tag(p, tag_dissector_name, "zor", 3);
    put_addresses(p, rec, l);
    put_tag(p, tag_end, nullptr, 0);
    return p + rec.message;
}

uint64_t realtime_ns() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

int64_t monotonic_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The host went away: subscribes again with the same filter, the attempts spaced as the
// library's reconnecting client spaces them, until it succeeds or zorctl is stopped.
// Prints one line for the gap. An exit status, or -1 to go on watching.
int follow(zor::monitor_reader& mon, const options& o) {
    const int64_t gone_at = monotonic_ms();
    zor::reconnect_settings again;
    again.enabled = true;
    again.max_delay_ms = 2000;
    zor::backoff waits(again);
    while (!g_stop) {
        std::string err;
        const int code = mon.subscribe(o.addr, filter_of(o), o.timeout_ms, &err);
        if (code == 0) {
            const double gap_s = static_cast<double>(monotonic_ms() - gone_at) / 1000.0;
            std::fprintf(stderr,
                         "zorctl: -- %s was gone for %.3f s; the messages of that time are "
                         "lost --\n",
                         o.addr.text().c_str(), gap_s);
            std::fflush(stderr);
            return -1;
        }
        // The host is back but refuses the filter (a name it no longer has): no use trying.
        if (code == zor::ERR_UNSUPPORTED || code == zor::ERR_NOT_FOUND ||
            code == zor::ERR_BAD_PARAM) {
            failure(err);
            return exit_error_reply;
        }
        ::poll(nullptr, 0, static_cast<int>(waits.next_delay_ms()));  // a signal ends it early
    }
    return exit_ok;
}

}  // namespace

int cmd_monitor(session& s, const options& o) {
    names n;
    int r = learn_names(s, n);
    if (r >= 0) return r;
    // Caught before the host counts this monitor: a Ctrl-C that comes as soon as the host
    // shows the monitor attached ends the watch cleanly instead of killing zorctl.
    catch_signals();
    zor::monitor_reader mon;
    r = subscribe(mon, o);
    if (r >= 0) return r;
    if (!o.json)
        std::fprintf(stderr, "zorctl: monitoring %s (Ctrl-C stops)\n", o.addr.text().c_str());
    std::fflush(stderr);
    uint64_t dropped = 0;
    int64_t seen = 0;
    auto show = [&](const zor::monitor_record& rec) {
        if (o.json) {
            print_json_record(rec, n);
        } else {
            print_line(rec, n);
        }
        // Flushed when the host has nothing more queued: live output, one write a batch.
        return mon.has_buffered() || std::fflush(stdout) == 0;
    };
    for (;;) {
        bool gone = false;
        r = watch(mon, o, dropped, show, seen, &gone);
        if (!gone) break;
        tell_drops(dropped);
        dropped = 0;  // the new host counts its own
        std::fflush(stdout);
        r = follow(mon, o);
        if (r >= 0) break;
        // The new host may place its interfaces in other slots: learn them again (the old
        // names stay when it cannot tell them).
        names again;
        if (learn_names(s, again) < 0) n = std::move(again);
    }
    tell_drops(dropped);
    return r;
}

int cmd_capture(session& s, const options& o) {
    const std::string& file = o.args[1];
    const bool to_stdout = file == "-";
    if (to_stdout && isatty(STDOUT_FILENO))
        return usage_error(
            "will not write pcapng to a terminal: redirect it, or pipe it into "
            "'tshark -r -' or 'wireshark -k -i -'");
    if (!s.connect()) return exit_failure;  // checks the default socket's folder
    catch_signals();                        // before the host counts the monitor, as for monitor
    zor::monitor_reader mon;
    int r = subscribe(mon, o);
    if (r >= 0) return r;
    std::FILE* f = to_stdout ? stdout : std::fopen(file.c_str(), "wb");
    if (!f) return failure("cannot write " + file + ": " + std::strerror(errno));
    pcapng_writer w(f);
    utsname u{};
    std::string os = uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : std::string();
    w.section(std::string("zorctl ") + ZOR_VERSION, os);
    std::vector<std::string> listeners = mon.listeners();
    if (listeners.empty()) listeners.push_back(o.addr.text());
    std::vector<listener_addr> addrs;
    for (const std::string& l : listeners) {
        w.interface(linktype_upper_pdu, l, "zor messages on " + l + " as the host saw them");
        addrs.push_back(parse_listener(l));
    }
    if (!to_stdout)
        std::fprintf(stderr, "zorctl: capturing from %s into %s (Ctrl-C stops)\n",
                     o.addr.text().c_str(), file.c_str());
    std::vector<uint64_t> received(listeners.size(), 0);
    uint64_t dropped = 0;
    int64_t seen = 0;
    r = watch(
        mon, o, dropped,
        [&](const zor::monitor_record& rec) {
            const uint32_t id = rec.hdr.listener < listeners.size() ? rec.hdr.listener : 0;
            ++received[id];
            const std::string pdu = exported_pdu(rec, addrs[id]);
            return w.packet(id, rec.hdr.time_ns, pdu.data(), pdu.size(),
                            rec.hdr.dir == zor::monitor_in ? pcapng_inbound : pcapng_outbound) &&
                   (mon.has_buffered() || w.flush());
        },
        seen);
    const bool written = w.ok();
    const uint64_t end = realtime_ns();
    for (uint32_t id = 0; id < listeners.size() && written; ++id)
        w.statistics(id, end, received[id], id == 0 ? dropped : 0,
                     id == 0
                         ? "isb_ifdrop: messages the host dropped for this capture (all listeners)"
                         : std::string());
    const bool closed_ok = to_stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    tell_drops(dropped);
    if (r != exit_ok) return r;
    if (!written || !closed_ok) {
        if (to_stdout && g_stop == 0 && !written) return exit_ok;  // the reader went away
        return failure("cannot write " + file + ": " + std::strerror(errno));
    }
    return exit_ok;
}

}  // namespace zorctl
