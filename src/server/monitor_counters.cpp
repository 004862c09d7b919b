// The buckets the counters are kept in, and their sums over the loops.
#include "server/monitor_counters.h"

namespace zor {

namespace {

// The result codes in the order of their list; bucket k counts known_codes[k - 1].
const int32_t known_codes[] = {
#define ZOR_MONITOR_CODE_(name, value, text) static_cast<int32_t>(value),
    ZOR_RESULT_CODES(ZOR_MONITOR_CODE_)
#undef ZOR_MONITOR_CODE_
};
constexpr unsigned known_code_count = sizeof known_codes / sizeof known_codes[0];
static_assert(known_code_count < code_buckets, "a bucket for every code and one for the rest");

}  // namespace

// Buckets count from 1 in list order, which leaves 0 for a code that is not in the list.
// bucket_code undoes this: the first code of the list goes to bucket 1, and bucket_code(1) gives
// it back.
unsigned code_bucket(int32_t code) {
    for (unsigned i = 0; i < known_code_count; ++i)
        if (known_codes[i] == code) return i + 1;
    return 0;
}

int32_t bucket_code(unsigned k) { return k && k <= known_code_count ? known_codes[k - 1] : 0; }

void stage_totals::add(const stage_cell& c) {
    for (unsigned s = 0; s < stage_count; ++s) {
        // The <= takes in index stage_bounds, the bucket of values past the last bound.
        for (unsigned k = 0; k <= stage_bounds; ++k) n[s][k] += c.n[s][k].get();
        sum_ns[s] += c.sum_ns[s].get();
    }
}

uint64_t stage_totals::count(call_stage st) const {
    uint64_t t = 0;
    for (unsigned k = 0; k <= stage_bounds; ++k) t += n[st][k];
    return t;
}

uint64_t stage_totals::quantile(call_stage st, double q) const {
    const uint64_t total = count(st);
    if (!total) return 0;
    // The rank counts from 1 and rounds down: q = 0.5 over 4 calls gives 0.5 * 3 = 1.5, cut to 1,
    // so rank 2, the second shortest.
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    // The open-ended last bucket is left out because stage_bound_ns has no entry for it; a rank
    // that falls there ends in UINT64_MAX.
    for (unsigned k = 0; k < stage_bounds; ++k) {
        seen += n[st][k];
        if (seen >= rank) return stage_bound_ns[k];
    }
    return UINT64_MAX;
}

uint64_t latency_bucket_top(unsigned idx) {
    if (idx < 16) return idx;
    // Undoes latency_bucket: 100 ns has its highest bit at 6 and lands in bucket 36; here (36 -
    // 16) / 8 gives msb 6 and sub 4, so base 64, step 8 and a top of 64 + 40 - 1 = 103. A change
    // to one function needs the same change in the other.
    const unsigned msb = 4 + (idx - 16) / 8, sub = (idx - 16) % 8;
    const uint64_t base = uint64_t(1) << msb, step = base / 8;
    return base + step * (sub + 1) - 1;
}

void counter_totals::add(const loop_counters& l) {
    messages_in += l.messages_in.get();
    messages_out += l.messages_out.get();
    bytes_in += l.bytes_in.get();
    bytes_out += l.bytes_out.get();
    for (unsigned s = 0; s < counted_slots; ++s)
        for (unsigned k = 0; k < counted_methods; ++k) {
            calls[s * counted_methods + k] += l.calls[s][k].get();
            errors[s * counted_methods + k] += l.errors[s][k].get();
        }
    for (unsigned k = 0; k < code_buckets; ++k) codes[k] += l.codes[k].get();
    for (unsigned k = 0; k < latency_buckets; ++k) latency[k] += l.latency[k].get();
    by_name += l.by_name.get();
    // A pair without a cell holds index 0 and is skipped, or cell 0 would be added once for each
    // such pair; it is added a single time after the loop.
    for (unsigned s = 0; s < counted_slots; ++s)
        for (unsigned k = 0; k < counted_methods; ++k)
            if (const unsigned c = l.cell_of[s][k].load(std::memory_order_relaxed))
                stages[s * counted_methods + k].add(l.cells[c]);
    stages_other.add(l.cells[0]);
    sent_untimed += l.sent_untimed.get();
}

uint64_t counter_totals::call_total() const {
    uint64_t n = 0;
    for (uint64_t v : calls) n += v;
    // Each counter is read apart from the others: a moment's skew must not wrap around.
    return n > by_name ? n - by_name : 0;
}

uint64_t counter_totals::handled() const {
    uint64_t n = 0;
    for (uint64_t v : latency) n += v;
    return n;
}

uint64_t counter_totals::latency_quantile(double q) const {
    const uint64_t n = handled();
    if (!n) return 0;
    const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n - 1)) + 1;
    uint64_t seen = 0;
    for (unsigned k = 0; k < latency_buckets; ++k) {
        seen += latency[k];
        if (seen >= rank) return latency_bucket_top(k);
    }
    // Reached when the rank exceeds n, as with q above 1. The last bucket also takes every longer
    // time, so for those its top is a lower limit.
    return latency_bucket_top(latency_buckets - 1);
}

server_counters::server_counters(unsigned loops) {
    // The blocks hold atomics and cannot be moved, so the vector keeps pointers to them.
    for (unsigned i = 0; i < loops; ++i) m_loops.push_back(std::make_unique<loop_counters>());
    clock_gettime(CLOCK_MONOTONIC, &m_started);
}

counter_totals server_counters::totals() const {
    counter_totals t;
    for (const auto& l : m_loops) t.add(*l);
    // The TLS counts belong to the whole server, so they are set once and not summed over the
    // loops.
    t.tls_handshakes = m_tls_handshakes.load(std::memory_order_relaxed);
    t.tls_refused = m_tls_refused.load(std::memory_order_relaxed);
    return t;
}

long server_counters::uptime_s() const {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Only whole seconds are compared: from 10.9 to 11.1 counts as 1.
    return now.tv_sec - m_started.tv_sec;
}

}  // namespace zor
