// A runtime with a test interface served by the library server in threads of its own, and
// what the server reported: the fixture of the limit and TLS tests of the server.
#ifndef ZOR_TESTS_SERVER_SERVED_H
#define ZOR_TESTS_SERVER_SERVED_H

#include <gtest/gtest.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_harness.h"

namespace zor_server_test {

using namespace zor_host_test;

// Interface "peer": method 1 echoes its text; method 2 tells who the peer is, as
// "transport=tls,address=...,uid=...,subject=...,sans=a|b,spki=...;".
class peer_handler final : public zor::msg_cache {
   public:
    peer_handler() : zor::msg_cache(s_methods, 3) {}
    const char* get_name() const override { return "peer"; }

   private:
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        return ch->send_reply_raw(hdr, 0, text, std::strlen(text));
    }
    int do_whoami(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        const zor::peer_identity* who = zor::peer_of(ch);
        if (!who) return zor::ERR_NOT_FOUND;
        static const char* const names[] = {"local", "tcp", "tls", "shm"};
        std::string sans;
        for (const std::string& s : who->cert_sans) sans += (sans.empty() ? "" : "|") + s;
        const std::string text = std::string("transport=") + names[who->transport] +
                                 ",address=" + who->address +
                                 ",uid=" + std::to_string(static_cast<long>(who->uid)) +
                                 ",subject=" + who->cert_subject + ",sans=" + sans +
                                 ",spki=" + who->cert_spki_sha256 + ";";
        return ch->send_reply_raw(hdr, 0, text.c_str(), text.size());
    }
    static const zor::msg_cache::method s_methods[3];
};
inline const zor::msg_cache::method peer_handler::s_methods[3] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&peer_handler::do_echo), "text;text"},
    {"whoami", zor::to_msg_fun(&peer_handler::do_whoami), ";transport,address,uid,..."},
};

// Every event the server reported: kind, code and detail.
class event_record {
   public:
    struct entry {
        zor::server_event::kind_t kind;
        int code;
        std::string detail;
    };
    zor::server_event_sink sink() {
        return [this](const zor::server_event& e) {
            std::lock_guard<std::mutex> g(m_lock);
            m_events.push_back({e.kind, e.code, e.detail ? e.detail : ""});
        };
    }
    std::vector<entry> of(zor::server_event::kind_t k) {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<entry> out;
        for (const entry& e : m_events)
            if (e.kind == k) out.push_back(e);
        return out;
    }
    int count(zor::server_event::kind_t k) { return static_cast<int>(of(k).size()); }
    // The sum of the codes of the events of kind k (limited: how many were turned away).
    long sum_codes(zor::server_event::kind_t k) {
        long n = 0;
        for (const entry& e : of(k)) n += e.code;
        return n;
    }
    // Waits (bounded) until pred holds.
    template <class pred_t>
    bool wait_until(pred_t pred, int timeout_ms = 5000) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        while (!pred()) {
            if (clock_type::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // The detail of the first event of kind k whose detail holds needle, or "".
    std::string find(zor::server_event::kind_t k, const std::string& needle) {
        for (const entry& e : of(k))
            if (e.detail.find(needle) != std::string::npos) return e.detail;
        return std::string();
    }

   private:
    std::mutex m_lock;
    std::vector<entry> m_events;
};

struct served {
    explicit served(zor::server_settings s = {}) {
        slot = core.get_dispatcher().register_handler(new peer_handler(), false);
        s.events = events.sink();
        srv = std::make_unique<zor::server>(core, std::move(s));
    }
    ~served() { srv.reset(); }  // before the runtime it serves
    zor::zorcore core;
    event_record events;
    std::unique_ptr<zor::server> srv;
    int slot = -1;
};

inline zor::address unix_at(const std::string& path) {
    zor::address a;
    a.kind = zor::address::unix_socket;
    a.path = path;
    return a;
}

inline zor::address inet_any_port(zor::address::kind_t kind = zor::address::tcp) {
    zor::address a;
    a.kind = kind;
    a.ip = "127.0.0.1";
    return a;
}

inline uint16_t port_of(const std::string& where) {
    return static_cast<uint16_t>(std::stoi(where.substr(where.rfind(':') + 1)));
}

inline client connect_raw(const std::string& where) {
    if (where.rfind("unix:", 0) == 0) return client::local(where.substr(5));
    return client::tcp(port_of(where));
}

// One command and its reply on a raw client; an empty reply text when none came.
inline std::string ask(client& c, uint16_t ifid, uint16_t method, const char* text) {
    reply r;
    const uint32_t serial = next_serial();
    if (!c.send(command(ifid, method, serial, text)) || !c.receive(r)) return "(no reply)";
    EXPECT_EQ(r.hdr.reply, serial);
    return r.text;
}

}  // namespace zor_server_test

#endif
