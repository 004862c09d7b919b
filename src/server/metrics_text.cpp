// Rendering the counters in the Prometheus text format.
#include "server/metrics_text.h"

#include <zor/dispatch.h>
#include <zor/types.h>

#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

namespace zor {

namespace {

// Turns one set of totals into a single growing string, family after family. Plain numbers go
// first; then metrics_text sums the catch-all timings and builds the method rows once, and the
// call counters and the three histograms walk those same rows, so their labels agree. Rows only
// point at timings held by the totals and by a local of metrics_text, so both must outlive them.
// Nothing here takes a lock while the dispatcher's names are read.
std::string num(uint64_t v) { return std::to_string(v); }

// Nanoseconds as seconds, exactly: 1500 ns is "0.0000015".
std::string seconds(uint64_t ns) {
    char b[48];
    // Integer division keeps every digit, where a double would round large sums. The remainder
    // needs its zero padding: 1500 ns prints as "0.000001500", and unpadded it would read as 0.15
    // s.
    std::snprintf(b, sizeof b, "%" PRIu64 ".%09" PRIu64, ns / 1000000000u, ns % 1000000000u);
    std::string s = b;
    while (s.back() == '0') s.pop_back();
    // The trimming stops at the point, so zeros of the whole part survive: 10 s goes from
    // "10.000000000" to "10." and then "10".
    if (s.back() == '.') s.pop_back();
    return s;
}

// Call it once per family, before the samples. help goes in unescaped, so it may hold no newline
// or backslash.
void family(std::string& x, const char* name, const char* type, const char* help) {
    x += "# HELP ";
    x += name;
    x += ' ';
    x += help;
    x += "\n# TYPE ";
    x += name;
    x += ' ';
    x += type;
    x += '\n';
}

void sample(std::string& x, const char* name, const std::string& labels, uint64_t v) {
    x += name;
    if (!labels.empty()) x += "{" + labels + "}";
    x += ' ' + num(v) + '\n';
}

void single(std::string& x, const char* name, const char* type, const char* help, uint64_t v) {
    family(x, name, type, help);
    sample(x, name, std::string(), v);
}

// One counted (slot, method) pair with its labels.
struct method_row {
    std::string labels;  // interface="...",method="..."
    uint64_t calls = 0, errors = 0;
    // Borrowed, not owned; null when the pair has no timings, and histogram then skips the row.
    const stage_totals* stages = nullptr;
};

std::string name_or_id(const char* name, const std::string& id) {
    return name && *name ? metrics_label(name) : id;
}

std::vector<method_row> method_rows(const counter_totals& t, const msg_dispatcher& d,
                                    const stage_totals& other) {
    std::vector<method_row> rows;
    for (unsigned s = 0; s < counted_slots; ++s) {
        const msg_handler* h = s ? d.get_handler(bucket_ifid(s)) : nullptr;
        const std::string iface =
            s ? name_or_id(h ? h->get_name() : nullptr, std::to_string(bucket_ifid(s)))
              : std::string("other");
        for (unsigned k = 0; k < counted_methods; ++k) {
            // Calls, errors and timings share this flat index: with 32 counted methods, slot 2 and
            // method 3 would be key 67.
            const unsigned key = s * counted_methods + k;
            const auto st = t.stages.find(key);
            method_row r;
            r.calls = t.calls[key];
            r.errors = t.errors[key];
            // Key 0 takes the sum made by metrics_text, which already includes the map's own entry
            // for it.
            if (key == 0)
                r.stages = &other;
            else if (st != t.stages.end())
                r.stages = &st->second;
            const bool timed =
                r.stages && (r.stages->count(stage_wait) || r.stages->count(stage_handler) ||
                             r.stages->count(stage_sent));
            // Pairs with nothing counted or timed are left out; timings alone are enough for a
            // row.
            if (!r.calls && !r.errors && !timed) continue;
            // Index 0 is labelled "other" in every slot, so no name is asked for it; without a
            // handler the labels fall back to numbers.
            const char* mname = h && k ? h->get_method_name(static_cast<int>(k)) : nullptr;
            const std::string method = k ? name_or_id(mname, std::to_string(k)) : "other";
            r.labels = "interface=\"" + iface + "\",method=\"" + method + "\"";
            rows.push_back(std::move(r));
        }
    }
    return rows;
}

void histogram(std::string& x, const char* name, const char* help,
               const std::vector<method_row>& rows, call_stage st) {
    family(x, name, "histogram", help);
    const std::string base = name;
    for (const method_row& r : rows) {
        if (!r.stages) continue;
        uint64_t seen = 0;
        // The format wants cumulative buckets, so seen carries over from bound to bound: counts 2,
        // 0, 3 come out as 2, 2, 5. The extra round at stage_bounds writes the +Inf bucket.
        for (unsigned k = 0; k <= stage_bounds; ++k) {
            seen += r.stages->n[st][k];
            const std::string le = k < stage_bounds ? seconds(stage_bound_ns[k]) : "+Inf";
            x += base + "_bucket{" + r.labels + ",le=\"" + le + "\"} " + num(seen) + '\n';
        }
        x += base + "_sum{" + r.labels + "} " + seconds(r.stages->sum_ns[st]) + '\n';
        // Reusing seen makes _count equal the +Inf bucket, as the format requires.
        x += base + "_count{" + r.labels + "} " + num(seen) + '\n';
    }
}

// A name the format accepts: letters, digits and underscores, not starting with a digit.
std::string metric_name(const std::string& s) {
    std::string out;
    for (char c : s) {
        // Each byte of a multi-byte character becomes its own underscore. A leading digit passes
        // here; the caller's "zor_" prefix keeps the whole name valid.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += ok ? c : '_';
    }
    return out;
}

}  // namespace

std::string metrics_label(const char* s) {
    std::string out;
    // Null gives an empty label. Input is read once and output never rescanned, so an added
    // backslash is not escaped again.
    for (; s && *s; ++s) {
        if (*s == '\\')
            out += "\\\\";
        else if (*s == '"')
            out += "\\\"";
        else if (*s == '\n')
            out += "\\n";
        else
            out += *s;
    }
    return out;
}

std::string metrics_text(const counter_totals& t, const stats_facts& f, const msg_dispatcher& d,
                         const extra_counters_fn& extra) {
    std::string x;
    x.reserve(8192);
    // A negative uptime would wrap to a huge number in the unsigned cast, so it is shown as 0.
    single(x, "zor_uptime_seconds", "gauge", "Seconds since the server was made.",
           static_cast<uint64_t>(f.uptime_s > 0 ? f.uptime_s : 0));
    single(x, "zor_loops", "gauge", "Event loops serving connections.", f.loops);
    single(x, "zor_connections", "gauge", "Connections open now.", f.connections_now);
    single(x, "zor_shm_connections", "gauge", "Connections open now on shared memory.", f.shm_now);
    single(x, "zor_connections_accepted_total", "counter", "Connections accepted.",
           f.connections_total);
    single(x, "zor_connections_refused_total", "counter",
           "Peers turned away at accept (connection limits, descriptors).", f.refused);
    single(x, "zor_messages_received_total", "counter", "Messages read whole.", t.messages_in);
    single(x, "zor_messages_sent_total", "counter", "Messages queued for peers.", t.messages_out);
    single(x, "zor_received_bytes_total", "counter", "Bytes of the messages read.", t.bytes_in);
    single(x, "zor_sent_bytes_total", "counter", "Bytes of the messages queued.", t.bytes_out);

    family(x, "zor_errors_total", "counter", "Failed replies by result code.");
    for (unsigned k = 0; k < code_buckets; ++k) {
        if (!t.codes[k]) continue;
        const std::string code = k ? zor_result_name(bucket_code(k)) : "other";
        sample(x, "zor_errors_total", "code=\"" + metrics_label(code.c_str()) + "\"", t.codes[k]);
    }

    // Timings labelled other/other come from stages_other and from key 0 of the map. They are
    // summed in a copy, since two rows with the same labels would be a duplicate series: 3 and 2
    // in one bucket become 5.
    stage_totals other = t.stages_other;
    if (const auto s0 = t.stages.find(0); s0 != t.stages.end())
        for (unsigned s = 0; s < stage_count; ++s) {
            for (unsigned k = 0; k <= stage_bounds; ++k) other.n[s][k] += s0->second.n[s][k];
            other.sum_ns[s] += s0->second.sum_ns[s];
        }
    const std::vector<method_row> rows = method_rows(t, d, other);
    family(x, "zor_calls_total", "counter",
           "Calls by interface and method (meta.exec's also under the method it named).");
    // One loop per family, because a family's samples must stay together under its header.
    for (const method_row& r : rows) sample(x, "zor_calls_total", r.labels, r.calls);
    family(x, "zor_call_errors_total", "counter", "Failed replies by interface and method.");
    for (const method_row& r : rows) sample(x, "zor_call_errors_total", r.labels, r.errors);
    histogram(x, "zor_call_wait_seconds",
              "Time a call waited for its turn: from the read that brought it to its dispatch.",
              rows, stage_wait);
    histogram(x, "zor_call_handler_seconds", "Time a call spent in its handler.", rows,
              stage_handler);
    histogram(x, "zor_call_send_seconds",
              "Time from the end of a call's dispatch until its reply's last byte was written.",
              rows, stage_sent);

    single(x, "zor_call_send_untimed_total", "counter",
           "Replies not timed until written: their connection had 64 waiting already.",
           t.sent_untimed);
    single(x, "zor_monitors", "gauge", "Monitors attached now.", f.monitors_now);
    single(x, "zor_monitors_attached_total", "counter", "Monitors attached.", f.monitors_total);
    single(x, "zor_monitor_dropped_records_total", "counter",
           "Records dropped because a monitor's buffer was full.", f.monitors_dropped);
    single(x, "zor_tls_handshakes_total", "counter", "TLS handshakes that ended well.",
           t.tls_handshakes);
    single(x, "zor_tls_refused_total", "counter",
           "TLS handshakes that failed: certificate refused, protocol error, deadline.",
           t.tls_refused);
    // The program's counters are fetched anew for each text, and each becomes its own family:
    // "cache.hits" is written as zor_cache_hits_total.
    if (extra) {
        std::vector<std::pair<std::string, uint64_t>> values;
        extra(values);
        for (const auto& [name, value] : values) {
            const std::string m = "zor_" + metric_name(name) + "_total";
            single(x, m.c_str(), "counter", "The program's own counter.", value);
        }
    }
    return x;
}

}  // namespace zor
