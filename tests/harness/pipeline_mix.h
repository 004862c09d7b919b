// The pipelined mix of the concurrency test and the soak: library clients that each put a
// whole round of echo calls in flight at once (short texts, and every so often a large one,
// up to the largest text an echo takes), read the replies as they come and check each one
// for its serial and its text. A connection that gets no reply for a while although calls
// are outstanding has stalled: it is given up, and its report names it and tells how far
// it got. It does not depend on a test framework; everything is inline.
#ifndef ZOR_TESTS_HARNESS_PIPELINE_MIX_H
#define ZOR_TESTS_HARNESS_PIPELINE_MIX_H

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <zor/client.h>
#include <zor/frame.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "harness/host_harness.h"

namespace zor_host_test {

struct mix_shape {
    unsigned calls = 200;       // calls in flight at once on each connection, a round
    unsigned large_every = 10;  // call k is large when k % large_every == 0
    // The sizes of the large texts, in turn; the first is the largest an echo takes.
    std::vector<size_t> large_sizes = {zor::max_text, 40000, 16385, 24577};
    size_t small_max = 64;  // short texts are 1 to small_max characters long
};

// The text of call `index` of connection `conn`. It starts with both numbers and goes on
// with letters that depend on them, so an answer handed to another call, or one from
// another connection, never equals the one expected.
inline std::string mix_text(const mix_shape& s, unsigned conn, unsigned index) {
    std::string t = "c" + std::to_string(conn) + "#" + std::to_string(index) + ":";
    const bool large = s.large_every && index % s.large_every == 0 && !s.large_sizes.empty();
    const size_t len = large ? s.large_sizes[(index / s.large_every) % s.large_sizes.size()]
                             : 1 + (conn * 31u + index * 7u) % s.small_max;
    t.reserve(std::max(len, t.size()));
    char c = static_cast<char>('a' + (conn + index) % 26);
    while (t.size() < len) {
        t += c;
        c = c == 'z' ? 'a' : static_cast<char>(c + 1);
    }
    return t;
}

// One connection of the mix and what its last round saw.
struct mix_conn {
    unsigned id = 0;    // names the connection in reports and in its texts
    std::string where;  // the address it connected to
    zor::client client;

    unsigned started = 0;  // calls of the round
    unsigned checked = 0;  // answered by the peer, to their own serial, with their own text
    unsigned wrong = 0;    // answered, but not so
    unsigned lost = 0;     // never answered (given up after a stall, the stream broke, ...)
    bool stalled = false;
    std::string report;  // what went wrong first, for people; empty while nothing did

    std::vector<uint32_t> serials;  // of the round, by call
    std::vector<bool> answered;
    clock_type::time_point last_reply;

    void note(const std::string& what) {
        if (report.empty())
            report = "connection " + std::to_string(id) + " (" + where + "): " + what;
    }
};

// Starts a round of s.calls calls to (ifid, method) on every connected connection of conns
// at once, each call with timeout call_timeout_ms, and serves them all from this thread
// until every call completed or its connection stalled: no reply for stall_ms with calls
// outstanding. A stalled connection is closed (its outstanding calls count as lost) and
// its report says how far it got. The counts of each round are in its mix_conn.
inline void run_mix_round(const std::vector<mix_conn*>& conns, uint16_t ifid, uint16_t method,
                          const mix_shape& s, int stall_ms, int call_timeout_ms) {
    const auto start = clock_type::now();
    for (mix_conn* c : conns) {
        c->started = c->checked = c->wrong = c->lost = 0;
        c->stalled = false;
        c->report.clear();
        c->serials.assign(s.calls, 0);
        c->answered.assign(s.calls, false);
        c->last_reply = start;
        if (!c->client.connected()) {
            c->lost = s.calls;
            c->note("not connected");
            continue;
        }
        for (unsigned k = 0; k < s.calls; ++k) {
            ++c->started;
            c->serials[k] = c->client.start_call(
                ifid, method, mix_text(s, c->id, k), call_timeout_ms, [c, &s, k](zor::reply&& r) {
                    c->last_reply = clock_type::now();
                    if (!r.from_peer) {  // failed here: never answered
                        ++c->lost;
                        c->note("call #" + std::to_string(k) + ": " + r.message);
                        return;
                    }
                    const bool again = c->answered[k];
                    c->answered[k] = true;
                    if (again || r.code != 0 || r.hdr.reply != c->serials[k] ||
                        r.text != mix_text(s, c->id, k)) {
                        ++c->wrong;
                        c->note("call #" + std::to_string(k) + " (serial " +
                                std::to_string(c->serials[k]) + ") answered " +
                                (again ? "twice" : "wrongly") + ": code " + std::to_string(r.code) +
                                ", serial " + std::to_string(r.hdr.reply) + ", " +
                                std::to_string(r.text.size()) + " characters \"" +
                                r.text.substr(0, 24) + "\"");
                        return;
                    }
                    ++c->checked;
                });
        }
    }
    std::vector<pollfd> fds;
    std::vector<mix_conn*> polled;
    for (;;) {
        fds.clear();
        polled.clear();
        const auto now = clock_type::now();
        int timeout = -1;
        for (mix_conn* c : conns) {
            if (c->client.pending() == 0) continue;
            const auto quiet =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - c->last_reply);
            if (quiet.count() >= stall_ms) {
                const unsigned outstanding = static_cast<unsigned>(c->client.pending());
                const bool unsent = (c->client.poll_events() & POLLOUT) != 0;
                // Where the bytes are tell which side stopped: unread ones in this socket's
                // receive queue are the client's to read, ones not taken from its send
                // queue the peer's.
                int unread = -1, untaken = -1;
                ::ioctl(c->client.fd(), SIOCINQ, &unread);
                ::ioctl(c->client.fd(), SIOCOUTQ, &untaken);
                c->stalled = true;
                const std::string before = c->report;  // a stall is told whatever came first
                c->report.clear();
                c->note("stalled: no reply for " + std::to_string(quiet.count()) + " ms with " +
                        std::to_string(outstanding) + " of " + std::to_string(c->started) +
                        " calls outstanding, " + std::to_string(c->checked) + " answered" +
                        (unsent ? "; commands of its own still waiting to be sent"
                                : "; every command sent") +
                        "; socket: " + std::to_string(unread) + " bytes received and unread, " +
                        std::to_string(untaken) + " bytes sent and not taken by the peer");
                if (!before.empty()) c->report += " (before that, " + before + ")";
                c->client.close();  // the outstanding calls complete as lost
                continue;
            }
            int wait = stall_ms - static_cast<int>(quiet.count());
            const int deadline = c->client.next_deadline_ms();
            if (deadline >= 0) wait = std::min(wait, deadline);
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
            fds.push_back({c->client.fd(), c->client.poll_events(), 0});
            polled.push_back(c);
        }
        if (polled.empty()) break;
        ::poll(fds.data(), fds.size(), timeout);
        for (size_t i = 0; i < polled.size(); ++i) polled[i]->client.process(fds[i].revents);
    }
}

// The sums over connections, and the reports of those where something went wrong.
struct mix_totals {
    uint64_t calls = 0, checked = 0, wrong = 0, lost = 0;
    unsigned stalled = 0;
    std::vector<std::string> reports;

    void add(const mix_conn& c) {
        calls += c.started;
        checked += c.checked;
        wrong += c.wrong;
        lost += c.lost;
        stalled += c.stalled ? 1 : 0;
        if (!c.report.empty()) reports.push_back(c.report);
    }
    std::string joined_reports() const {
        std::string out;
        for (const std::string& r : reports) out += r + "\n";
        return out;
    }
};

}  // namespace zor_host_test

#endif  // ZOR_TESTS_HARNESS_PIPELINE_MIX_H
