// The server's watch on itself: what ties the counters (server/monitor_counters.h), the
// monitors attached (server/monitor_watchers.h, with the filters of
// server/monitor_filter.h) and the stats text (server/monitor_stats.h) to the loops, and
// the server's own interface (zor/monitor.h) that subscribes a monitor and answers the
// stats.
//
// The loops call the hub on every message; it counts, and records only when a monitor is
// attached, so that a host nobody watches pays a relaxed flag test for the monitors.
#ifndef ZOR_SRC_SERVER_MONITOR_H
#define ZOR_SRC_SERVER_MONITOR_H

#include <zor/frame.h>
#include <zor/monitor.h>
#include <zor/server.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "server/monitor_counters.h"
#include "server/monitor_stats.h"
#include "server/monitor_watchers.h"

namespace zor {

class connection;

class monitor_hub {
   public:
    explicit monitor_hub(server::state& st);
    ~monitor_hub();
    monitor_hub(const monitor_hub&) = delete;
    monitor_hub& operator=(const monitor_hub&) = delete;

    /* The path of every message (the loop's own thread) */

    void on_in(unsigned loop, const connection& c, const frame& f) {
        m_counters.loop(loop).count_in(f.hdr, f.length);
        if (m_watchers.attached()) m_watchers.record(loop, c, monitor_in, f.hdr, f.bytes, f.length);
    }
    void on_out(unsigned loop, const connection& c, const char* data, size_t len);
    // A meta.exec command f that calls method of slot ifid by name.
    void on_by_name(unsigned loop, uint16_t ifid, uint16_t method) {
        m_counters.loop(loop).count_by_name(ifid, method);
    }
    void on_handled(unsigned loop, long ns) { m_counters.loop(loop).count_handled(ns); }
    // A call of method of slot ifid dispatched after waiting wait_ns for its turn,
    // handler_ns in its handler. Returns the stage cell that on_sent takes when its reply
    // has left.
    unsigned on_call(unsigned loop, uint16_t ifid, uint16_t method, long wait_ns, long handler_ns) {
        loop_counters& k = m_counters.loop(loop);
        const unsigned cell = k.stage_cell_of(ifid, method);
        k.count_stage(cell, stage_wait, wait_ns);
        k.count_stage(cell, stage_handler, handler_ns);
        return cell;
    }
    void on_sent(unsigned loop, unsigned cell, long ns) {
        m_counters.loop(loop).count_stage(cell, stage_sent, ns);
    }
    void on_sent_untimed(unsigned loop) { m_counters.loop(loop).sent_untimed.add(1); }
    void on_refused() { m_counters.count_refused(); }
    void on_tls_handshake(bool ok) {
        if (ok)
            m_counters.count_tls_handshake();
        else
            m_counters.count_tls_refused();
    }

    /* Reading the counters (any thread) */

    counter_totals totals() const { return m_counters.totals(); }
    // The facts beside the counters (connections, monitors, uptime).
    stats_facts facts();
    // The stats text, as the stats method answers it; under every loop's dispatch lock
    // while names are read.
    std::string stats();
    // The counters in the Prometheus text format (server/metrics_text.h). REQUIRES: run as
    // a posted task (server/tasks.h), which holds the dispatch lock while names are read.
    std::string metrics();

    /* The server's own interface */

    // Serves a message to server_ifid on c. Returns 1 when c became a monitor (it then
    // takes no further messages), else 0.
    int serve(connection& c, unsigned loop, const frame& f);

    /* Monitor connections (their loop's thread) */

    void on_monitor_events(connection& c, uint32_t ev) { m_watchers.on_events(c, ev); }
    // The loop's wake-up: writes the monitors of that loop that producers filled.
    void on_wake(unsigned loop) { m_watchers.on_wake(loop); }
    // The end of a loop's round: wakes the loops of the monitors it filled.
    void end_round(unsigned loop) { m_watchers.end_round(loop); }
    // c (a monitor) is closing.
    void detach(connection& c) { m_watchers.detach(c); }
    void end_stream(connection& c, uint32_t reason) { m_watchers.end_stream(c, reason); }

   private:
    bool privileged(const connection& c) const;
    int subscribe(connection& c, unsigned loop, const msg_hdr& hdr, const char* text);
    int resolve(const filter_terms& t, monitor_match& match, std::string& why);
    std::string subscription_answer(const monitor_sub& m);
    int answer_stats(connection& c, const msg_hdr& hdr);

    server::state& m_st;
    server_counters m_counters;
    monitor_watchers m_watchers;
};

}  // namespace zor

#endif
