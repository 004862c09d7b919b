// The counters in the Prometheus text exposition format (version 0.0.4), as the metrics
// exporter (server/metrics_exporter.h) serves them.
//
// Every family has its HELP and TYPE lines and its samples together; histograms have
// cumulative buckets ending in le="+Inf", with _sum and _count. Interface and method
// names go into labels escaped as the format asks (backslash, double quote, newline).
#ifndef ZOR_SRC_SERVER_METRICS_TEXT_H
#define ZOR_SRC_SERVER_METRICS_TEXT_H

#include <string>

#include "server/monitor_counters.h"
#include "server/monitor_stats.h"

namespace zor {

class msg_dispatcher;

// The metrics text of t and f, with the names of d's interfaces and methods, and extra's
// counters (as zor_NAME_total) when extra is set.
// REQUIRES: nobody changes d meanwhile.
std::string metrics_text(const counter_totals& t, const stats_facts& f, const msg_dispatcher& d,
                         const extra_counters_fn& extra);

// A label value escaped for the text format.
std::string metrics_label(const char* s);

}  // namespace zor

#endif
