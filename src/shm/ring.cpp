// Reading and writing whole frames through one shared ring (shm/ring.h).
#include "shm/ring.h"

#include <cerrno>
#include <cstring>

namespace zor {

bool shm_ring_size_ok(size_t n) {
    return n >= shm_ring_min && n <= shm_ring_max && (n & (n - 1)) == 0;
}

/* Reading */

void shm_ring_reader::open(const shm_ring_view& v, uint64_t start) {
    m_view = v;
    m_tail = start;
    m_frame_start = start;
    m_hdr_out = MSG_HDR_SIZE;
    m_body_left = 0;
    m_why.clear();
}

ssize_t shm_ring_reader::fail(const char* why) {
    if (m_why.empty()) m_why = why;
    errno = EPROTO;
    return -1;
}

void shm_ring_reader::copy_out(uint64_t pos, char* p, size_t n) const {
    const size_t at = static_cast<size_t>(pos & (m_view.size - 1));
    const size_t first = n < m_view.size - at ? n : m_view.size - at;
    std::memcpy(p, m_view.data + at, first);
    if (first < n) std::memcpy(p + first, m_view.data, n - first);
}

ssize_t shm_ring_reader::read(char* p, size_t n, bool* wake_writer) {
    *wake_writer = false;
    if (broken()) return fail(m_why.c_str());
    // One load of head per read: every check below is against this private copy.
    const uint64_t head = m_view.ctl->head.load(std::memory_order_acquire);
    const uint64_t avail64 = head - m_tail;  // wraps to huge when head went backwards
    if (avail64 > m_view.size) return fail("the writer's position is impossible");
    size_t avail = static_cast<size_t>(avail64);
    if (avail == 0 && m_hdr_out == MSG_HDR_SIZE && m_body_left == 0) return 0;
    size_t done = 0;
    while (done < n) {
        if (m_hdr_out == MSG_HDR_SIZE && m_body_left == 0) {
            // A new frame: the writer publishes whole frames, so its header is all there.
            if (avail == 0) break;
            if (avail < MSG_HDR_SIZE) return fail("a frame was published in part");
            copy_out(m_tail, m_hdr, MSG_HDR_SIZE);
            msg_hdr h;
            std::memcpy(&h, m_hdr, sizeof h);
            if (h.magic != MSG_MAGIC) return fail("a frame does not start with the magic");
            if (MSG_HDR_SIZE + size_t(h.size) > avail)
                return fail("a frame is longer than what was published");
            m_hdr_out = 0;
            m_body_left = h.size;
            m_frame_start = m_tail;
            m_tail += MSG_HDR_SIZE;
            avail -= MSG_HDR_SIZE;
        }
        if (m_hdr_out < MSG_HDR_SIZE) {
            // The header goes out from the private copy, never read from the ring again.
            size_t k = MSG_HDR_SIZE - m_hdr_out;
            if (k > n - done) k = n - done;
            std::memcpy(p + done, m_hdr + m_hdr_out, k);
            m_hdr_out += k;
            done += k;
            continue;
        }
        if (m_body_left == 0) continue;
        size_t k = m_body_left;
        if (k > n - done) k = n - done;
        if (k > avail) return fail("a frame is longer than what was published");
        copy_out(m_tail, p + done, k);
        m_tail += k;
        avail -= k;
        m_body_left -= k;
        done += k;
    }
    const bool between_frames = m_hdr_out == MSG_HDR_SIZE && m_body_left == 0;
    m_view.ctl->tail.store(between_frames ? m_tail : m_frame_start, std::memory_order_release);
    // Dekker with the writer: the tail is visible before the flag is read, and the writer
    // sets the flag before it reads the tail again, so one of them sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_view.ctl->writer_waits.load(std::memory_order_relaxed) &&
        m_view.ctl->writer_waits.exchange(0, std::memory_order_relaxed))
        *wake_writer = true;
    return static_cast<ssize_t>(done);
}

bool shm_ring_reader::arm() {
    if (!m_view.ctl) return false;
    m_view.ctl->reader_sleeps.store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return m_view.ctl->head.load(std::memory_order_acquire) != m_tail ||
           (m_hdr_out < MSG_HDR_SIZE || m_body_left > 0);
}

/* Writing */

void shm_ring_writer::open(const shm_ring_view& v, uint64_t start) {
    m_view = v;
    m_head = start;
    m_why.clear();
}

ssize_t shm_ring_writer::fail(const char* why) {
    if (m_why.empty()) m_why = why;
    errno = EPROTO;
    return -1;
}

void shm_ring_writer::copy_in(uint64_t pos, const char* p, size_t n) {
    const size_t at = static_cast<size_t>(pos & (m_view.size - 1));
    const size_t first = n < m_view.size - at ? n : m_view.size - at;
    std::memcpy(m_view.data + at, p, first);
    if (first < n) std::memcpy(m_view.data, p + first, n - first);
}

size_t shm_ring_writer::room() const {
    const uint64_t tail = m_view.ctl->tail.load(std::memory_order_acquire);
    const uint64_t used = m_head - tail;  // huge when the tail ran ahead of the head
    if (used > m_view.size) return SIZE_MAX;
    return m_view.size - static_cast<size_t>(used);
}

ssize_t shm_ring_writer::write(const char* p, size_t n, bool* wake_reader) {
    *wake_reader = false;
    if (broken()) return fail(m_why.c_str());
    size_t free = room();
    if (free == SIZE_MAX) return fail("the reader's position is impossible");
    size_t done = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        while (n - done >= MSG_HDR_SIZE) {
            msg_hdr h;
            std::memcpy(&h, p + done, sizeof h);
            const size_t len = MSG_HDR_SIZE + size_t(h.size);
            if (h.magic != MSG_MAGIC || len > m_view.size)
                return fail("not a frame this ring can carry");
            if (len > n - done || len > free) break;  // a frame in part, or no room now
            copy_in(m_head, p + done, len);
            m_head += len;
            free -= len;
            done += len;
        }
        if (done > 0 || n - done < MSG_HDR_SIZE) break;
        // Full: say so, then look again, so that a reader that read meanwhile is not missed.
        m_view.ctl->writer_waits.store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        free = room();
        if (free == SIZE_MAX) return fail("the reader's position is impossible");
    }
    if (done == 0) return 0;
    m_view.ctl->head.store(m_head, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_view.ctl->reader_sleeps.load(std::memory_order_relaxed) &&
        m_view.ctl->reader_sleeps.exchange(0, std::memory_order_relaxed))
        *wake_reader = true;
    return static_cast<ssize_t>(done);
}

}  // namespace zor
