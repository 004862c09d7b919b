// The shared-memory rings of a shm: connection, and the reading and writing of whole
// frames through them.
//
// A connection's memory (a memfd that the host makes and hands to its peer) holds a
// control page and two single-producer single-consumer byte rings: the peer's commands to
// the host, and the host's answers back. Each ring's control block holds the bytes ever
// written (head, the writer's), the bytes ever read (tail, the reader's) and two flags:
// the reader is going to sleep (ring my doorbell when you write), the writer waits for
// room (ring mine when you read). The doorbells are eventfds, one each side sleeps on.
//
//   offset 0           shm_layout: magic, version, ring size, the two control blocks
//   offset ctl_bytes   the ring towards the host  (ring_size bytes)
//   + ring_size        the ring towards the peer  (ring_size bytes)
//
// The writer puts whole frames in and only then moves head, so the reader never sees a
// part of one. The other process can write any byte of the memory at any moment: a
// reader keeps its own tail and its own record of the frame it is in, copies each frame
// header once into private memory before it looks at it, bounds every position and size
// by what it knows privately (the ring size it agreed, never the one in the memory), and
// takes anything impossible (a head more than a ring ahead, a frame that does not start
// with the magic, a frame longer than what was published) as a broken ring: it fails for
// good from then on. A writer checks the peer's tail the same way.
//
// Used by one thread per side; the two sides meet only through the atomics below.
#ifndef ZOR_SRC_SHM_RING_H
#define ZOR_SRC_SHM_RING_H

#include <zor/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zor {

constexpr uint32_t shm_magic = 0x4D48535A;  // "ZSHM"
constexpr uint32_t shm_version = 1;
// Bytes of the control page before the rings.
constexpr size_t shm_ctl_bytes = 4096;
// A ring holds the largest message (max_frame) with room to spare; a power of two, at
// most 1 GiB.
constexpr size_t shm_ring_min = 128 * 1024;
constexpr size_t shm_ring_max = size_t(1) << 30;

struct alignas(64) shm_ring_ctl {
    alignas(64) std::atomic<uint64_t> head;  // bytes ever written
    alignas(64) std::atomic<uint64_t> tail;  // bytes ever read
    alignas(64) std::atomic<uint32_t> reader_sleeps;
    std::atomic<uint32_t> writer_waits;
};

struct shm_layout {
    uint32_t magic;
    uint32_t version;
    uint32_t ring_size;
    uint32_t reserved;
    shm_ring_ctl to_host;  // commands: the peer writes, the host reads
    shm_ring_ctl to_peer;  // answers: the host writes, the peer reads
};
static_assert(sizeof(shm_layout) <= shm_ctl_bytes, "the control blocks fit their page");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the positions are lock-free");

// Whether n is a ring size both sides accept: a power of two in [shm_ring_min, shm_ring_max].
bool shm_ring_size_ok(size_t n);
// The memory size for rings of n bytes.
inline size_t shm_bytes(size_t ring_size) { return shm_ctl_bytes + 2 * ring_size; }

// One direction's ring as one side sees it.
struct shm_ring_view {
    shm_ring_ctl* ctl = nullptr;
    char* data = nullptr;
    size_t size = 0;  // agreed privately; a power of two
};

// The reading end of a ring.
class shm_ring_reader {
   public:
    shm_ring_reader() = default;
    // start: the tail to begin at (0 for a new ring, the handed position after an upgrade).
    void open(const shm_ring_view& v, uint64_t start = 0);

    // Copies up to n bytes of whole published frames into p (the first and last may be
    // cut where n ends; the rest of a cut frame comes with the next read). Returns the
    // bytes copied (0: nothing published), or -1 once the ring is broken (why() says how).
    // Moves the tail past what it copied. Sets *wake_writer when the writer said it waits
    // for room: the caller rings its doorbell.
    ssize_t read(char* p, size_t n, bool* wake_writer);
    // Whether something was published that has not been read (one load, for spinning).
    // A header taken but not yet handed out counts: it waits in private memory.
    bool has_input() const {
        return m_view.ctl && (m_hdr_out < MSG_HDR_SIZE ||
                              m_view.ctl->head.load(std::memory_order_acquire) != m_tail);
    }
    // Says it goes to sleep: the writer rings the doorbell for the next frame. Returns
    // true when a frame came meanwhile (then do not sleep: read it).
    bool arm();
    // Takes the sleep flag back while it keeps reading (a store only when it was set).
    void disarm() {
        if (m_view.ctl && m_view.ctl->reader_sleeps.load(std::memory_order_relaxed))
            m_view.ctl->reader_sleeps.store(0, std::memory_order_relaxed);
    }
    bool broken() const { return !m_why.empty(); }
    const std::string& why() const { return m_why; }
    uint64_t tail() const { return m_tail; }
    // The bytes of the frame it is in that it handed out already (0 between frames). The
    // tail in the memory stays at that frame's start until it was read whole, so that a
    // reader taking the ring over (another process, after a hand-over) starts there and
    // the writer cannot reuse those bytes meanwhile.
    size_t frame_taken() const {
        return m_hdr_out == MSG_HDR_SIZE && m_body_left == 0
                   ? 0
                   : static_cast<size_t>(m_tail - m_frame_start) - (MSG_HDR_SIZE - m_hdr_out);
    }

   private:
    ssize_t fail(const char* why);
    void copy_out(uint64_t pos, char* p, size_t n) const;

    shm_ring_view m_view;
    uint64_t m_tail = 0;
    uint64_t m_frame_start = 0;  // where the frame being read began
    // The frame being read: its header as copied once, how much of it was handed out,
    // and the bytes of its text still to copy.
    char m_hdr[MSG_HDR_SIZE];
    size_t m_hdr_out = MSG_HDR_SIZE;
    size_t m_body_left = 0;
    std::string m_why;
};

// The writing end of a ring.
class shm_ring_writer {
   public:
    shm_ring_writer() = default;
    void open(const shm_ring_view& v, uint64_t start = 0);

    // Puts the whole frames at the start of p (n bytes of this side's own, well-formed
    // frames) that fit the room, and publishes them. Returns the bytes taken (0 when the
    // first frame does not fit now: wait() then said it waits), or -1 once the ring is
    // broken or a frame cannot be written (why()). Sets *wake_reader when the reader
    // sleeps: the caller rings its doorbell.
    ssize_t write(const char* p, size_t n, bool* wake_reader);
    bool broken() const { return !m_why.empty(); }
    const std::string& why() const { return m_why; }
    uint64_t head() const { return m_head; }

   private:
    ssize_t fail(const char* why);
    void copy_in(uint64_t pos, const char* p, size_t n);
    // The room the reader left, checked; SIZE_MAX when its tail is impossible.
    size_t room() const;

    shm_ring_view m_view;
    uint64_t m_head = 0;
    std::string m_why;
};

}  // namespace zor

#endif
