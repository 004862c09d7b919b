// The server's counters: per interface and method, per result code, latencies, messages
// and bytes.
//
// Each loop has its own block of counters (fixed arrays, one cache-line-aligned block a
// loop), written by that loop's thread alone with relaxed atomic stores and summed by
// whoever asks for the stats. Nothing on the path of a message takes a lock or allocates
// for it: counting is a handful of loads and stores into memory no other thread writes.
#ifndef ZOR_SRC_SERVER_MONITOR_COUNTERS_H
#define ZOR_SRC_SERVER_MONITOR_COUNTERS_H

#include <time.h>
#include <zor/dispatch.h>
#include <zor/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace zor {

// A counter with one writer: a relaxed load and store, no read-modify-write.
struct counter {
    std::atomic<uint64_t> v{0};
    void add(uint64_t n) {
        v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t get() const { return v.load(std::memory_order_relaxed); }
};

// Latency buckets on a log scale: values below 16 ns each their own, then 8 buckets per
// power of two (an eighth of an octave wide, 12.5 % at most), up to about 18 minutes.
constexpr unsigned latency_buckets = 16 + 37 * 8;
inline unsigned latency_bucket(uint64_t ns) {
    if (ns < 16) return static_cast<unsigned>(ns);
    const unsigned msb = 63u - static_cast<unsigned>(__builtin_clzll(ns));
    const unsigned idx = 16 + (msb - 4) * 8 + static_cast<unsigned>((ns >> (msb - 3)) & 7);
    return idx < latency_buckets ? idx : latency_buckets - 1;
}
// The largest value that falls into bucket idx.
uint64_t latency_bucket_top(unsigned idx);

// Interface slots and method ids counted one by one; the rest share bucket 0 (slot 0 is
// never occupied and method id 0 never names a method). The host's own interface, whose id
// lies beside the slots, has the bucket after theirs.
constexpr unsigned host_bucket = msg_dispatcher::max_handlers;
constexpr unsigned counted_slots = host_bucket + 1;
constexpr unsigned counted_methods = 32;
inline unsigned slot_bucket(uint16_t ifid) {
    if (ifid < host_bucket) return ifid;
    return ifid == msg_dispatcher::host_ifid ? host_bucket : 0;
}
// The interface id that bucket s counts (0 for the shared one).
inline int bucket_ifid(unsigned s) {
    return s == host_bucket ? msg_dispatcher::host_ifid : static_cast<int>(s);
}
inline unsigned method_bucket(uint16_t m) { return m < counted_methods ? m : 0; }

// Result codes counted one by one: the list of zor/types.h, then "other".
unsigned code_bucket(int32_t code);
constexpr unsigned code_buckets = 32;
// The code that bucket k (from 1) counts; 0 for the bucket of the other codes.
int32_t bucket_code(unsigned k);

// Where a call's time goes: waiting for its turn (from the read that brought its last byte
// to the start of its dispatch), in the handler, and until its reply has left (from the end
// of the dispatch until write took the reply's last byte, for a reply sent in the
// dispatch). Each stage is a histogram with the bounds of stage_bound_ns (a 1-2-5 ladder
// from 1 us to 10 s, few enough to be exported as they are) and its sum.
enum call_stage : unsigned { stage_wait, stage_handler, stage_sent, stage_count };
constexpr unsigned stage_bounds = 22;
inline constexpr uint64_t stage_bound_ns[stage_bounds] = {
    1000,      2000,      5000,       10000,      20000,      50000,       100000,   200000,
    500000,    1000000,   2000000,    5000000,    10000000,   20000000,    50000000, 100000000,
    200000000, 500000000, 1000000000, 2000000000, 5000000000, 10000000000,
};
// For each bit b, the first bound at or above 2^b: a value whose highest bit is b passes
// every bound before it, and its octave holds at most two more bounds of the ladder.
struct stage_bit_starts {
    uint8_t k[64];
};
constexpr stage_bit_starts first_bounds_of_bits() {
    stage_bit_starts t{};
    for (unsigned b = 0; b < 64; ++b) {
        unsigned k = 0;
        while (k < stage_bounds && stage_bound_ns[k] < (uint64_t{1} << b)) ++k;
        t.k[b] = static_cast<uint8_t>(k);
    }
    return t;
}
inline constexpr stage_bit_starts stage_bucket_from_bit = first_bounds_of_bits();
// The bucket of a value: the first bound it does not exceed; stage_bounds past the last.
// A few steps at most, whatever the value: it runs for every call.
inline unsigned stage_bucket(uint64_t ns) {
    if (ns == 0) return 0;
    unsigned k = stage_bucket_from_bit.k[63u - static_cast<unsigned>(__builtin_clzll(ns))];
    while (k < stage_bounds && ns > stage_bound_ns[k]) ++k;
    return k;
}

struct stage_cell {
    counter n[stage_count][stage_bounds + 1];
    counter sum_ns[stage_count];
    void count(call_stage st, uint64_t ns) {
        n[st][stage_bucket(ns)].add(1);
        sum_ns[st].add(ns);
    }
};
// Cells for the methods a loop has timed, taken on first use from a fixed pool, so that a
// loop holds the stages of many methods without a histogram for every (slot, method) pair.
// Cell 0 takes the methods that came after the pool ran out.
constexpr unsigned stage_cells = 128;

// One loop's counters. Only that loop's thread calls the count functions.
struct alignas(64) loop_counters {
    counter messages_in, messages_out, bytes_in, bytes_out;
    counter calls[counted_slots][counted_methods];
    counter errors[counted_slots][counted_methods];
    counter codes[code_buckets];
    counter latency[latency_buckets];
    // Calls counted twice: under meta.exec as they came, and under the method that exec
    // called by name, so that a method shows every call whichever way it was reached.
    counter by_name;

    // A message read whole, len bytes with its header: a command counts as a call.
    void count_in(const msg_hdr& h, size_t len) {
        messages_in.add(1);
        bytes_in.add(len);
        if ((h.flag & (FLAG_REPLY | FLAG_COMMAND)) == FLAG_COMMAND)
            calls[slot_bucket(h.ifid)][method_bucket(h.method)].add(1);
    }
    // A meta.exec command that reaches method of slot ifid: a call of that method too.
    void count_by_name(uint16_t ifid, uint16_t method) {
        calls[slot_bucket(ifid)][method_bucket(method)].add(1);
        by_name.add(1);
    }
    // A message queued for a peer, len bytes.
    void count_out(size_t len) {
        messages_out.add(1);
        bytes_out.add(len);
    }
    // The header of a message queued: a failed reply counts as an error of its method.
    void count_reply(const msg_hdr& h) {
        if (!(h.flag & FLAG_REPLY) || h.hret >= 0) return;
        errors[slot_bucket(h.ifid)][method_bucket(h.method)].add(1);
        codes[code_bucket(h.hret)].add(1);
    }
    // A message handled in ns nanoseconds (a clock that went back counts as 0).
    void count_handled(long ns) {
        latency[latency_bucket(ns > 0 ? static_cast<uint64_t>(ns) : 0)].add(1);
    }

    // The stage cell of a method (see stage_cells).
    unsigned stage_cell_of(uint16_t ifid, uint16_t method) {
        std::atomic<uint16_t>& c = cell_of[slot_bucket(ifid)][method_bucket(method)];
        unsigned k = c.load(std::memory_order_relaxed);
        if (k) return k;
        if (cells_used.load(std::memory_order_relaxed) >= stage_cells) return 0;
        k = cells_used.load(std::memory_order_relaxed);
        cells_used.store(k + 1, std::memory_order_relaxed);
        // The cell is zero since the counters were made: a reader that sees the index
        // before the first count reads zeros.
        c.store(static_cast<uint16_t>(k), std::memory_order_relaxed);
        return k;
    }
    void count_stage(unsigned cell, call_stage st, long ns) {
        cells[cell].count(st, ns > 0 ? static_cast<uint64_t>(ns) : 0);
    }

    // [slot][method]: its cell in cells, 0 while it has none (cell 0 is never assigned).
    std::atomic<uint16_t> cell_of[counted_slots][counted_methods] = {};
    std::atomic<unsigned> cells_used{1};
    // Replies not timed until they left: the connection had sent_marks replies waiting
    // to be written already (its peer reads slowly).
    counter sent_untimed;
    stage_cell cells[stage_cells];
};

// One (slot, method) pair's stage histograms summed over the loops.
struct stage_totals {
    uint64_t n[stage_count][stage_bounds + 1] = {};
    uint64_t sum_ns[stage_count] = {};
    void add(const stage_cell& c);
    uint64_t count(call_stage st) const;
    // The bound of the bucket that holds the q-quantile of a stage; 0 when none was timed,
    // UINT64_MAX when it lies past the last bound.
    uint64_t quantile(call_stage st, double q) const;
};

// The sums of every loop's counters. Each counter is read once, relaxed, so the sums are a
// moment's picture of each counter rather than of all of them at one instant.
struct counter_totals {
    uint64_t messages_in = 0, messages_out = 0, bytes_in = 0, bytes_out = 0;
    std::vector<uint64_t> calls, errors;  // [slot * counted_methods + method]
    uint64_t codes[code_buckets] = {};
    uint64_t latency[latency_buckets] = {};
    uint64_t by_name = 0;  // calls that calls holds twice (see loop_counters::by_name)
    // The stages of the methods timed, by slot * counted_methods + method; stages_other
    // sums the calls that found the pool of cells used up.
    std::map<unsigned, stage_totals> stages;
    stage_totals stages_other;
    uint64_t sent_untimed = 0;
    uint64_t tls_handshakes = 0, tls_refused = 0;

    counter_totals() : calls(counted_slots * counted_methods), errors(calls.size()) {}
    void add(const loop_counters& l);
    // The commands counted as calls, each once.
    uint64_t call_total() const;
    // Messages whose handling was timed.
    uint64_t handled() const;
    // The top of the bucket that holds the q-quantile (0 <= q <= 1) of the latencies;
    // 0 when nothing was handled.
    uint64_t latency_quantile(double q) const;
};

// Every loop's counters and the server-wide ones, from the time the server was made.
class server_counters {
   public:
    explicit server_counters(unsigned loops);

    loop_counters& loop(unsigned i) { return *m_loops[i]; }
    unsigned loops() const { return static_cast<unsigned>(m_loops.size()); }
    // A peer turned away at accept (any thread).
    void count_refused() { m_refused.fetch_add(1, std::memory_order_relaxed); }
    uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }
    // A TLS handshake that ended well, and one that did not (a certificate refused, a
    // protocol failure, its deadline passed). Once per connection (any loop's thread).
    void count_tls_handshake() { m_tls_handshakes.fetch_add(1, std::memory_order_relaxed); }
    void count_tls_refused() { m_tls_refused.fetch_add(1, std::memory_order_relaxed); }
    counter_totals totals() const;
    long uptime_s() const;

   private:
    std::vector<std::unique_ptr<loop_counters>> m_loops;
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_tls_handshakes{0};
    std::atomic<uint64_t> m_tls_refused{0};
    timespec m_started{};
};

}  // namespace zor

#endif
