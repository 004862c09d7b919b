// The monitors attached to a server and the records fanned out to them.
//
// With no monitor attached, a message costs the test of one relaxed atomic flag. With
// monitors, a loop keeps its own copy of the list of monitors (refreshed when a generation
// counter moves) and appends a record to each monitor whose filter matches, under that
// monitor's own mutex, into a buffer reserved when it subscribed. A full buffer drops the
// record and counts it; the count goes to the monitor in-band before its next record. The
// monitor's own loop writes the buffer to its socket without blocking; a producer on any
// loop wakes that loop once per batch, at the end of the producer's round.
#ifndef ZOR_SRC_SERVER_MONITOR_WATCHERS_H
#define ZOR_SRC_SERVER_MONITOR_WATCHERS_H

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

#include "server/monitor_counters.h"
#include "server/monitor_filter.h"

namespace zor {

class connection;
struct listener;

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
    record_buffer pending;   // capacity limit + room for a drop record
    bool wake_sent = false;  // the monitor's loop will look at pending without a wake
    bool closed = false;
    // Records dropped so far, a counter per producing loop on a cache line of its own:
    // loops that find the buffer full count without the lock and without touching each
    // other's memory, so a monitor that never reads costs the host next to nothing.
    struct alignas(64) drop_slot {
        std::atomic<uint64_t> n{0};
    };
    std::unique_ptr<drop_slot[]> drops;
    unsigned drop_slots = 0;
    void count_drop(unsigned producer) {
        std::atomic<uint64_t>& c = drops[producer].n;
        c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    uint64_t dropped() const {
        uint64_t sum = 0;
        for (unsigned i = 0; i < drop_slots; ++i) sum += drops[i].n.load(std::memory_order_relaxed);
        return sum;
    }
    // Under m: the end record is queued; once it is written the connection closes.
    bool ending = false;
    std::atomic<bool> full{false};  // set under m when a record did not fit; cleared on a swap
    uint64_t reported = 0;          // the count the last drop record told
    // The monitor's loop only.
    record_buffer writing;
    size_t written = 0;
};

class monitor_watchers;

// A place under the server's cap on monitors. Each monitor holds up to twice its buffer:
// the cap keeps a crowd of them from taking the host's memory. The place is taken before
// anything is reserved and given back on every way out but attaching.
class monitor_place {
   public:
    explicit monitor_place(monitor_watchers& w);
    ~monitor_place();
    monitor_place(const monitor_place&) = delete;
    monitor_place& operator=(const monitor_place&) = delete;

    // False when the cap was reached: nothing was taken.
    bool taken() const { return m_taken; }

   private:
    friend class monitor_watchers;
    monitor_watchers& m_w;
    bool m_taken = false;
};

class monitor_watchers {
   public:
    monitor_watchers(server::state& st, unsigned loops);
    ~monitor_watchers();
    monitor_watchers(const monitor_watchers&) = delete;
    monitor_watchers& operator=(const monitor_watchers&) = delete;

    /* The path of every message (the loop's own thread) */

    bool attached() const { return m_attached.load(std::memory_order_relaxed); }
    // Appends the message (msg, len bytes, header h) going dir on c to every monitor that
    // watches it, but c's own.
    void record(unsigned loop, const connection& c, uint8_t dir, const msg_hdr& h, const char* msg,
                size_t len);
    // The end of a loop's round: wakes the loops of the monitors it filled.
    void end_round(unsigned loop) {
        if (m_loops[loop]->any_wake_due) wake_filled(*m_loops[loop]);
    }

    /* Subscribing (the subscriber's loop) */

    // A monitor on c, served by loop, watching match, with its buffers reserved; null
    // when there is no memory for them.
    std::shared_ptr<monitor_sub> make(connection& c, unsigned loop, const monitor_match& match);
    // The listeners' names in the index order of the records' listener field.
    std::vector<std::string> listener_names();
    // From now on c is m's monitor and the loops record for it; place stays taken until
    // the monitor is detached.
    void attach(monitor_place& place, std::shared_ptr<monitor_sub> m);

    /* Monitor connections (their loop's thread) */

    void on_events(connection& c, uint32_t ev);
    // The loop's wake-up: writes the monitors of that loop that producers filled.
    void on_wake(unsigned loop);
    // c (a monitor) is closing.
    void detach(connection& c);
    // Ends c's stream (c is a monitor): the records queued, then an end record with
    // reason, then the connection closes. The producers queue nothing after it.
    void end_stream(connection& c, uint32_t reason);

    /* For the stats (any thread) */

    size_t attached_now();
    uint64_t attached_total() const { return m_total.load(std::memory_order_relaxed); }
    // Records dropped for monitors, summed over the loops.
    uint64_t dropped() const;

   private:
    friend class monitor_place;

    struct alignas(64) per_loop {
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

    void refresh_view(per_loop& l);
    const monitor_record_hdr& record_template(per_loop& l, const connection& c);
    void push(per_loop& l, monitor_sub& m, const monitor_record_hdr& rh, const char* msg,
              size_t len);
    void drop(per_loop& l, monitor_sub& m);
    void wake_filled(per_loop& l);
    void flush(monitor_sub& m);
    bool take_pending(monitor_sub& m);
    bool ending(monitor_sub& m);
    void set_interest(connection& c, uint32_t want);
    void fill_template(const connection& c, monitor_record_hdr& rh);
    void name_listeners();
    // Takes m off its loop's list of the monitors it writes, and hands that reference out.
    std::shared_ptr<monitor_sub> unhost(monitor_sub& m);
    // Takes m off the list the loops record for; they let it go when they next look.
    void forget(monitor_sub& m);

    server::state& m_st;
    std::vector<std::unique_ptr<per_loop>> m_loops;
    std::atomic<bool> m_attached{false};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<uint64_t> m_total{0};
    std::atomic<unsigned> m_now{0};  // attached or subscribing: the cap counts these
    std::mutex m_lock;               // m_all and the listener names
    std::vector<std::shared_ptr<monitor_sub>> m_all;
    std::vector<std::string> m_listener_names;  // as listening() gives them
    std::vector<std::pair<const listener*, uint16_t>> m_listener_index;
};

}  // namespace zor

#endif
