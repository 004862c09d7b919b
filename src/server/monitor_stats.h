// The stats answer: the server's counters as the XML text of the stats method.
//
// <stats> holds one element each for the connections, the messages, the latencies and the
// monitors, then the result codes that occurred, the interfaces (every occupied slot, and
// every slot counted, with the methods counted in it) and the program's own counters.
// Only what occurred is listed, so that the text stays short for a host with few callers.
// A method that was timed carries, for each stage of its calls (wait, handler, sent; see
// call_stage), STAGE_n, STAGE_sum_ns, STAGE_p50_ns and STAGE_p99_ns (the bound of the
// bucket that holds it, "inf" past 10 s); <stages sent_untimed> counts the replies whose
// sent stage was not timed; <tls> counts the TLS handshakes and refusals.
#ifndef ZOR_SRC_SERVER_MONITOR_STATS_H
#define ZOR_SRC_SERVER_MONITOR_STATS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/monitor_counters.h"

namespace zor {

class msg_dispatcher;

// What the stats tell beside the counters.
struct stats_facts {
    long uptime_s = 0;
    size_t loops = 0;
    size_t connections_now = 0;
    size_t shm_now = 0;              // of them, on shared memory
    uint64_t connections_total = 0;  // accepted since the server was made
    uint64_t refused = 0;            // turned away at accept
    size_t monitors_now = 0;
    uint64_t monitors_total = 0;
    uint64_t monitors_dropped = 0;  // records dropped for monitors
};

// The program's own counters (server_settings::extra_counters), or none.
using extra_counters_fn = std::function<void(std::vector<std::pair<std::string, uint64_t>>&)>;

// The stats text of t and f, with the names of d's interfaces and methods, and extra's
// counters when extra is set. Names are escaped for XML attribute values.
// REQUIRES: nobody changes d meanwhile.
std::string stats_text(const counter_totals& t, const stats_facts& f, const msg_dispatcher& d,
                       const extra_counters_fn& extra);

}  // namespace zor

#endif
