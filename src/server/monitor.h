// The server's watch on itself: counters of every loop, the monitors attached, and the
// server's own interface (zor/monitor.h) that subscribes a monitor and answers the counters.
//
// Counting: each loop has its own block of counters (fixed arrays, one cache-line-aligned
// block a loop), written by that loop's thread alone with relaxed atomic stores and summed
// by whoever asks for the stats. Nothing on the path of a message takes a lock or
// allocates for it.
//
// Monitoring: with no monitor attached, a message costs the test of one relaxed atomic
// flag. With monitors, a loop keeps its own copy of the list of monitors (refreshed when a
// generation counter moves) and appends a record to each monitor whose filter matches,
// under that monitor's own mutex, into a buffer reserved when it subscribed. A full buffer
// drops the record and counts it. The monitor's own loop writes the buffer to its socket
// without blocking; a producer on any loop wakes that loop once per batch.
#ifndef ZOR_SRC_SERVER_MONITOR_H
#define ZOR_SRC_SERVER_MONITOR_H

#include <time.h>
#include <zor/frame.h>
#include <zor/monitor.h>
#include <zor/server.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zor {

class connection;
struct listener;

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
// never occupied and method id 0 never names a method).
constexpr unsigned counted_slots = 128;
constexpr unsigned counted_methods = 32;
inline unsigned slot_bucket(uint16_t ifid) { return ifid < counted_slots ? ifid : 0; }
inline unsigned method_bucket(uint16_t m) { return m < counted_methods ? m : 0; }

// Result codes counted one by one: the list of zor/types.h, then "other".
unsigned code_bucket(int32_t code);
constexpr unsigned code_buckets = 32;

// What a monitor asked for, resolved to ids when it subscribed.
struct monitor_match {
    int ifid = -1;         // -1: any
    int method = -1;       // -1: any (with ifid), or see by_slot
    bool by_slot = false;  // a method name without an interface: by_slot[ifid] is its id
    int16_t slot_method[counted_slots];
    uint64_t conn = 0;  // 0: any
    uint8_t dirs = 3;   // bit 0 in, bit 1 out
    bool matches(uint64_t c, uint8_t dir, const msg_hdr& h) const {
        if (!(dirs & dir)) return false;
        if (conn && c != conn) return false;
        if (ifid >= 0 && h.ifid != ifid) return false;
        if (by_slot)
            return h.ifid < counted_slots && slot_method[h.ifid] >= 0 &&
                   h.method == static_cast<uint16_t>(slot_method[h.ifid]);
        return method < 0 || h.method == method;
    }
};

// The record bytes of one monitor: a fixed capacity mapped from the system for it alone,
// so that the memory goes back to the system when the monitor leaves (a heap would keep
// blocks of this size, and a host that had many monitors would stay that large). Pages
// that no record touched cost nothing.
class record_buffer {
   public:
    record_buffer() = default;
    ~record_buffer() { release(); }
    record_buffer(const record_buffer&) = delete;
    record_buffer& operator=(const record_buffer&) = delete;

    // Maps room for capacity bytes (the buffer is empty). False when there is no memory.
    bool reserve(size_t capacity);
    // Gives the memory back; the buffer holds nothing and has no room from now on.
    void release();

    const char* data() const { return m_data; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void clear() { m_size = 0; }
    // Copies n bytes to the end; false (and nothing copied) when they do not fit.
    bool append(const void* p, size_t n) {
        if (n > m_capacity - m_size) return false;
        std::memcpy(m_data + m_size, p, n);
        m_size += n;
        return true;
    }
    void swap(record_buffer& o) noexcept {
        std::swap(m_data, o.m_data);
        std::swap(m_size, o.m_size);
        std::swap(m_capacity, o.m_capacity);
        std::swap(m_mapped, o.m_mapped);
    }

   private:
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    size_t m_mapped = 0;  // bytes mapped (capacity rounded up to pages)
};

// One attached monitor. Producers (any loop) append under m; the monitor's own loop swaps
// the filled buffer out and writes it.
struct monitor_sub {
    connection* conn = nullptr;  // the monitor's connection (its loop only)
    uint64_t conn_id = 0;        // its id, for every loop
    unsigned loop = 0;
    monitor_match match;
    size_t limit = 0;  // bytes of records queued at most
    std::mutex m;
    record_buffer pending;      // capacity limit + room for a drop record
    bool wake_sent = false;     // the monitor's loop will look at pending without a wake
    bool closed = false;
    // Records dropped so far, a counter per producing loop on a cache line of its own:
    // loops that find the buffer full count without the lock and without touching each
    // other's memory, so a monitor that never reads costs the host next to nothing.
    struct alignas(64) drop_slot {
        std::atomic<uint64_t> n{0};
    };
    std::unique_ptr<drop_slot[]> drops;
    unsigned drop_slots = 0;
    void count_drop(unsigned loop) {
        std::atomic<uint64_t>& c = drops[loop].n;
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    uint64_t dropped() const {
        uint64_t sum = 0;
        for (unsigned i = 0; i < drop_slots; ++i) sum += drops[i].n.load(std::memory_order_relaxed);
        return sum;
    }
    std::atomic<bool> full{false};  // set under m when a record did not fit; cleared on a swap
    uint64_t reported = 0;          // the count the last drop record told
    // The monitor's loop only.
    record_buffer writing;
    size_t written = 0;
};

class monitor_hub {
   public:
    explicit monitor_hub(server::state& st);
    ~monitor_hub();
    monitor_hub(const monitor_hub&) = delete;
    monitor_hub& operator=(const monitor_hub&) = delete;

    /* The path of every message (the loop's own thread) */

    bool attached() const { return m_attached.load(std::memory_order_relaxed); }
    void on_in(unsigned loop, const connection& c, const frame& f) {
        per_loop& l = *m_loops[loop];
        l.messages_in.add(1);
        l.bytes_in.add(f.length);
        if ((f.hdr.flag & (FLAG_REPLY | FLAG_COMMAND)) == FLAG_COMMAND)
            l.calls[slot_bucket(f.hdr.ifid)][method_bucket(f.hdr.method)].add(1);
        if (attached()) record(l, c, monitor_in, f.hdr, f.bytes, f.length);
    }
    void on_out(unsigned loop, const connection& c, const char* data, size_t len);
    void on_handled(unsigned loop, long ns) {
        m_loops[loop]->latency[latency_bucket(ns > 0 ? static_cast<uint64_t>(ns) : 0)].add(1);
    }
    void on_refused() { m_refused.fetch_add(1, std::memory_order_relaxed); }

    /* The server's own interface */

    // Serves a message to server_ifid on c. Returns 1 when c became a monitor (it then
    // takes no further messages), else 0.
    int serve(connection& c, unsigned loop, const frame& f);

    /* Monitor connections (their loop's thread) */

    void on_monitor_events(connection& c, uint32_t ev);
    // The loop's wake-up: writes the monitors of that loop that producers filled.
    void on_wake(unsigned loop);
    // The end of a loop's round: wakes the loops of the monitors it filled.
    void end_round(unsigned loop) {
        if (m_loops[loop]->any_wake_due) wake_filled(*m_loops[loop]);
    }
    // c (a monitor) is closing.
    void detach(connection& c);

   private:
    struct alignas(64) per_loop {
        counter messages_in, messages_out, bytes_in, bytes_out;
        counter calls[counted_slots][counted_methods];
        counter errors[counted_slots][counted_methods];
        counter codes[code_buckets];
        counter latency[latency_buckets];
        counter dropped;               // records dropped for monitors by this loop
        unsigned index = 0;            // the loop's number
        std::atomic<bool> due{false};  // a producer filled a monitor that this loop writes
        // The loop's thread only.
        uint64_t seen_generation = 0;
        std::vector<std::shared_ptr<monitor_sub>> view;    // every monitor, as last seen
        std::vector<std::shared_ptr<monitor_sub>> hosted;  // monitors served by this loop
        uint64_t cached_conn = 0;                          // the record header of that
        monitor_record_hdr cached{};                       // connection, filled in
        std::vector<bool> wake_due;  // loops to wake at the end of this loop's round
        bool any_wake_due = false;
    };

    void record(per_loop& l, const connection& c, uint8_t dir, const msg_hdr& h, const char* msg,
                size_t len);
    void push(per_loop& l, monitor_sub& m, const monitor_record_hdr& rh, const char* msg,
              size_t len);
    void flush(monitor_sub& m);
    void set_interest(connection& c, uint32_t want);
    bool privileged(const connection& c) const;
    int subscribe(connection& c, unsigned loop, const msg_hdr& hdr, const char* text);
    int answer_stats(connection& c, const msg_hdr& hdr);
    void wake_filled(per_loop& l);
    void fill_template(const connection& c, monitor_record_hdr& rh);
    void name_listeners();

    server::state& m_st;
    std::vector<std::unique_ptr<per_loop>> m_loops;
    std::atomic<bool> m_attached{false};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_monitors_total{0};
    std::atomic<unsigned> m_monitors_now{0};  // attached or subscribing: the cap counts these
    std::mutex m_lock;  // m_all and the listener names
    std::vector<std::shared_ptr<monitor_sub>> m_all;
    std::vector<std::string> m_listener_names;  // as listening() gives them
    std::vector<std::pair<const listener*, uint16_t>> m_listener_index;
    timespec m_started{};
};

}  // namespace zor

#endif
