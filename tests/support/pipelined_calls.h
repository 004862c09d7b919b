// A zor::client keeping a window of echo calls in flight on its own thread, and checking
// that every answer comes exactly once, in the order of the calls, with the text it sent
// (texts of many sizes, so that shared-memory rings wrap). For tests that change what
// serves the client underneath it (a hand-over, an upgrade) and want to see nothing lost.
#ifndef ZOR_TESTS_SUPPORT_PIPELINED_CALLS_H
#define ZOR_TESTS_SUPPORT_PIPELINED_CALLS_H

#include <zor/client.h>

#include <atomic>
#include <deque>
#include <string>
#include <thread>

#include "support/timing.h"

namespace zor::test {

class pipelined_calls {
   public:
    ~pipelined_calls() { finish(); }

    // Starts calling ifid.method (an echo) on c, which must stay alive until finish().
    void start(zor::client& c, uint16_t ifid, uint16_t method, int window) {
        m_thread = std::thread([this, &c, ifid, method, window] { run(c, ifid, method, window); });
    }
    // Stops starting calls, waits for those in flight and ends the thread.
    void finish() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }
    long answered() const { return m_answered.load(); }
    // Empty while every answer was right; what went wrong first otherwise.
    const std::string& failure() const { return m_failure; }

    static std::string text_of(long i) {
        return std::to_string(i) + std::string(static_cast<size_t>(i * 131 % 3000), 'p');
    }

   private:
    void run(zor::client& c, uint16_t ifid, uint16_t method, int window) {
        const int limit_ms = scaled_ms(20000);
        std::deque<uint32_t> in_flight;
        long next = 0, expected = 0;
        while (m_failure.empty() && (!m_stop.load() || !in_flight.empty())) {
            while (!m_stop.load() && static_cast<int>(in_flight.size()) < window) {
                const long mine = next++;
                const uint32_t serial = c.start_call(
                    ifid, method, text_of(mine), limit_ms,
                    [this, mine, &expected](zor::reply&& r) { answer(mine, expected, r); });
                if (serial == 0) {
                    fail("call " + std::to_string(mine) + " could not start");
                    return;
                }
                in_flight.push_back(serial);
            }
            if (in_flight.empty()) break;
            if (c.wait(in_flight.front(), limit_ms) != 0) {
                fail("no answer to call " + std::to_string(expected));
                return;
            }
            while (!in_flight.empty() && in_flight.size() > static_cast<size_t>(next - expected))
                in_flight.pop_front();
        }
    }
    void answer(long mine, long& expected, const zor::reply& r) {
        if (mine != expected) {
            fail("call " + std::to_string(mine) + " answered while " + std::to_string(expected) +
                 " was awaited");
        } else if (r.code != 0 || r.text != text_of(mine)) {
            fail("call " + std::to_string(mine) + ": code " + std::to_string(r.code) + " " +
                 r.message);
        }
        ++expected;
        m_answered.fetch_add(1);
    }
    void fail(const std::string& why) {
        if (m_failure.empty()) m_failure = why;
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_answered{0};
    std::string m_failure;  // written by the thread, read after finish()
};

}  // namespace zor::test

#endif
