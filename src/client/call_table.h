// The calls in flight of one client, found by serial without hashing or a heap block per
// call: serials are handed out counting up, so serial & mask is a slot that only a call
// some capacity() serials older could hold. Such a collision (a very old call still
// waiting) doubles the table. Not thread-safe, as the client.
#ifndef ZOR_SRC_CLIENT_CALL_TABLE_H
#define ZOR_SRC_CLIENT_CALL_TABLE_H

#include <zor/client.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zor {

struct pending_call {
    int64_t deadline = 0;
    int timeout_ms = 0;
    reply_callback cb;
};

class call_table {
   public:
    call_table() : m_slots(256) {}

    // The call of serial, or null.
    pending_call* find(uint32_t serial) {
        slot& s = m_slots[serial & mask()];
        return s.used && s.serial == serial ? &s.call : nullptr;
    }
    void insert(uint32_t serial, pending_call&& call) {
        while (m_slots[serial & mask()].used) grow();
        slot& s = m_slots[serial & mask()];
        s.serial = serial;
        s.used = true;
        s.call = std::move(call);
        ++m_count;
    }
    // Takes the call of serial out (its callback moved into out). False when none.
    bool take(uint32_t serial, pending_call& out) {
        slot& s = m_slots[serial & mask()];
        if (!s.used || s.serial != serial) return false;
        out = std::move(s.call);
        s.call.cb = nullptr;
        s.used = false;
        --m_count;
        return true;
    }
    bool empty() const { return m_count == 0; }
    template <class F>
    void for_each(F&& f) const {
        for (const slot& s : m_slots)
            if (s.used) f(s.serial, s.call);
    }
    size_t size() const { return m_count; }
    // Every call, taken out, in no particular order.
    std::vector<std::pair<uint32_t, pending_call>> take_all() {
        std::vector<std::pair<uint32_t, pending_call>> all;
        all.reserve(m_count);
        for (slot& s : m_slots) {
            if (!s.used) continue;
            all.emplace_back(s.serial, std::move(s.call));
            s.call.cb = nullptr;
            s.used = false;
        }
        m_count = 0;
        return all;
    }

   private:
    struct slot {
        uint32_t serial = 0;
        bool used = false;
        pending_call call;
    };
    size_t mask() const { return m_slots.size() - 1; }
    void grow() {
        std::vector<slot> bigger(m_slots.size() * 2);
        const size_t m = bigger.size() - 1;
        for (slot& s : m_slots) {
            if (!s.used) continue;
            slot& d = bigger[s.serial & m];
            d.serial = s.serial;
            d.used = true;
            d.call = std::move(s.call);
        }
        m_slots.swap(bigger);
    }

    std::vector<slot> m_slots;  // a power of two long
    size_t m_count = 0;
};

}  // namespace zor

#endif
