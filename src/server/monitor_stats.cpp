// Rendering the counters as the stats text.
#include "server/monitor_stats.h"

#include <zor/dispatch.h>

namespace zor {

namespace {

// Text for an XML attribute value.
std::string xml_escaped(const char* s) {
    std::string out;
    for (; s && *s; ++s) {
        switch (*s) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                // Control characters are not allowed in XML 1.0 at all.
                out += (static_cast<unsigned char>(*s) < 0x20) ? '?' : *s;
        }
    }
    return out;
}

std::string num(uint64_t v) { return std::to_string(v); }

// A stage's quantile: a bucket bound in ns, "inf" past the last bound.
std::string bound(uint64_t v) { return v == UINT64_MAX ? std::string("inf") : num(v); }

// The stage attributes of a method: for each of wait, handler and sent its count, sum
// and the bounds of the buckets that hold the median and the 99th percentile.
std::string stage_attributes(const stage_totals& st) {
    static const char* const names[stage_count] = {"wait", "handler", "sent"};
    std::string a;
    for (unsigned k = 0; k < stage_count; ++k) {
        const call_stage stage = static_cast<call_stage>(k);
        const std::string n = names[k];
        a += " " + n + "_n=\"" + num(st.count(stage)) + "\" " + n + "_sum_ns=\"" +
             num(st.sum_ns[k]) + "\" " + n + "_p50_ns=\"" + bound(st.quantile(stage, 0.5)) + "\" " +
             n + "_p99_ns=\"" + bound(st.quantile(stage, 0.99)) + "\"";
    }
    return a;
}

void append_summary(std::string& x, const counter_totals& t, const stats_facts& f) {
    x += "<stats version=\"1\" uptime_s=\"" + std::to_string(f.uptime_s) + "\" loops=\"" +
         num(f.loops) + "\">\n";
    x += "  <connections now=\"" + num(f.connections_now) + "\" total=\"" +
         num(f.connections_total) + "\" refused=\"" + num(f.refused) + "\" shm=\"" +
         num(f.shm_now) + "\"/>\n";
    x += "  <messages in=\"" + num(t.messages_in) + "\" out=\"" + num(t.messages_out) +
         "\" bytes_in=\"" + num(t.bytes_in) + "\" bytes_out=\"" + num(t.bytes_out) + "\"/>\n";
    x += "  <calls total=\"" + num(t.call_total()) + "\" by_name=\"" + num(t.by_name) + "\"/>\n";
    x += "  <latency handled=\"" + num(t.handled()) + "\" p50_ns=\"" +
         num(t.latency_quantile(0.50)) + "\" p99_ns=\"" + num(t.latency_quantile(0.99)) + "\"/>\n";
    x += "  <monitors attached=\"" + num(f.monitors_now) + "\" total=\"" + num(f.monitors_total) +
         "\" dropped=\"" + num(f.monitors_dropped) + "\"/>\n";
    x += "  <stages sent_untimed=\"" + num(t.sent_untimed) + "\"/>\n";
    x += "  <tls handshakes=\"" + num(t.tls_handshakes) + "\" refused=\"" + num(t.tls_refused) +
         "\"/>\n";
}

// The result codes that occurred, by name ("other" for codes the list does not have).
void append_errors(std::string& x, const counter_totals& t) {
    x += "  <errors>\n";
    for (unsigned k = 0; k < code_buckets; ++k) {
        if (!t.codes[k]) continue;
        const int32_t code = bucket_code(k);
        x += "    <error name=\"" + std::string(k ? zor_result_name(code) : "other") +
             "\" code=\"" + std::to_string(code) + "\" count=\"" + num(t.codes[k]) + "\"/>\n";
    }
    x += "  </errors>\n";
}

// Slot s (0: the slots not counted one by one), h its handler or null; its methods when
// any of them was counted.
void append_interface(std::string& x, const counter_totals& t, unsigned s, const msg_handler* h) {
    const uint64_t* calls = &t.calls[s * counted_methods];
    const uint64_t* errors = &t.errors[s * counted_methods];
    uint64_t ic = 0, ie = 0;
    for (unsigned k = 0; k < counted_methods; ++k) {
        ic += calls[k];
        ie += errors[k];
    }
    if (!h && !ic && !ie) return;
    x += "    <interface ifid=\"" + (s ? std::to_string(bucket_ifid(s)) : std::string("other")) +
         "\" name=\"" + (h ? xml_escaped(h->get_name()) : std::string()) + "\" calls=\"" + num(ic) +
         "\" errors=\"" + num(ie) + "\"";
    if (!ic && !ie) {
        x += "/>\n";
        return;
    }
    x += ">\n";
    for (unsigned k = 0; k < counted_methods; ++k) {
        if (!calls[k] && !errors[k]) continue;
        const char* name = h && k ? h->get_method_name(static_cast<int>(k)) : nullptr;
        const auto timed = t.stages.find(s * counted_methods + k);
        x += "      <method id=\"" + (k ? std::to_string(k) : std::string("other")) + "\" name=\"" +
             xml_escaped(name) + "\" calls=\"" + num(calls[k]) + "\" errors=\"" + num(errors[k]) +
             "\"" + (timed != t.stages.end() ? stage_attributes(timed->second) : std::string()) +
             "/>\n";
    }
    x += "    </interface>\n";
}

void append_extra(std::string& x, const extra_counters_fn& extra) {
    std::vector<std::pair<std::string, uint64_t>> values;
    extra(values);
    x += "  <counters>\n";
    for (const auto& [name, value] : values)
        x += "    <counter name=\"" + xml_escaped(name.c_str()) + "\" value=\"" + num(value) +
             "\"/>\n";
    x += "  </counters>\n";
}

}  // namespace

std::string stats_text(const counter_totals& t, const stats_facts& f, const msg_dispatcher& d,
                       const extra_counters_fn& extra) {
    std::string x;
    x.reserve(4096);
    append_summary(x, t, f);
    append_errors(x, t);
    x += "  <interfaces>\n";
    for (unsigned s = 0; s < counted_slots; ++s)
        append_interface(x, t, s, s ? d.get_handler(bucket_ifid(s)) : nullptr);
    x += "  </interfaces>\n";
    if (extra) append_extra(x, extra);
    x += "</stats>\n";
    return x;
}

}  // namespace zor
