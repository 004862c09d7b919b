// The shared-memory stream: a connection's bytes through the two rings of a memfd
// (shm/ring.h), with an eventfd doorbell per side, beside the local socket the peer
// connected on. The socket stays open: it told who the peer is, and its end is how
// either side learns that the other is gone; after the move no byte goes over it.
//
// Waiting: a side that finds its ring empty spins for a bounded time, then says it goes
// to sleep (the writer rings its doorbell for the next frame) and sleeps on the doorbell
// and the socket. A writer whose ring is full says it waits; the reader rings its
// doorbell once it took some. A busy connection makes no system call.
//
// Used by one thread at a time.
#ifndef ZOR_SRC_SHM_SHM_STREAM_H
#define ZOR_SRC_SHM_SHM_STREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shm/ring.h"
#include "stream/stream.h"

namespace zor {

// The memory and the doorbells of one connection; closes and unmaps what it holds.
struct shm_region {
    shm_region() = default;
    ~shm_region();
    shm_region(const shm_region&) = delete;
    shm_region& operator=(const shm_region&) = delete;

    // The host's: a new memfd with rings of ring_size bytes (shm_ring_size_ok), and two
    // eventfds. Returns 0, or ERR_BAD_PARAM for a size it refuses, ERR_FAILED with err.
    static int create(size_t ring_size, std::unique_ptr<shm_region>& out, std::string& err);
    // The peer's: takes over the three descriptors (closed on failure too) and maps the
    // memory after checking that it is what the host said (its size, magic, version, ring
    // size). Returns 0, or ERR_BAD_HEADER with err.
    static int adopt(int memfd, int host_bell, int peer_bell, size_t ring_size,
                     std::unique_ptr<shm_region>& out, std::string& err);
    // The host's again, in a process that took the connection over: the ring size comes
    // from the sealed memory's size, never from what the peer can write. Same results.
    static int resume(int memfd, int host_bell, int peer_bell, std::unique_ptr<shm_region>& out,
                      std::string& err);

    shm_layout* layout() const { return static_cast<shm_layout*>(base); }
    shm_ring_view to_host() const;
    shm_ring_view to_peer() const;

    int memfd = -1;
    int host_bell = -1;  // the host sleeps on it; the peer rings it
    int peer_bell = -1;  // the peer sleeps on it; the host rings it
    void* base = nullptr;
    size_t bytes = 0;
    size_t ring_size = 0;
};

// Rings an eventfd doorbell (a full counter, never in practice, drops the ring).
void ring_bell(int fd);
// Takes every ring of a doorbell, so that it reads quiet again.
void drain_bell(int fd);

// Sends len bytes with the descriptors fds[0..nfds) attached (SCM_RIGHTS), once, without
// raising SIGPIPE. Returns the bytes sent or -1 with errno.
ssize_t send_with_fds(int sock, const char* data, size_t len, const int* fds, int nfds);
// Receives at most len bytes and up to max_fds descriptors, once (MSG_CMSG_CLOEXEC);
// nfds says how many came. Descriptors beyond max_fds, or cut off, are closed. Returns
// the bytes or -1 with errno (nothing kept then).
ssize_t receive_with_fds(int sock, char* data, size_t len, int* fds, int max_fds, int& nfds);

class shm_stream final : public stream {
   public:
    enum side_t : uint8_t { host_side, peer_side };
    // sock: the connection's socket (not owned); spin_ns: how long an empty ring is
    // watched before a blocking read sleeps. start_in / start_out: the positions to go on
    // from (0 for a new region).
    shm_stream(int sock, side_t side, std::unique_ptr<shm_region> region, unsigned spin_ns,
               uint64_t start_in = 0, uint64_t start_out = 0);
    ~shm_stream() override;

    // Whole frames from the ring. An empty ring: EAGAIN, or 0 when the socket ended (the
    // peer is gone), EPROTO when bytes came on the socket or the ring is broken (error()).
    // block: spin, then sleep on the doorbell and the socket for at most the receive
    // limit (set_receive_limit_ms) before EAGAIN.
    ssize_t read(char* p, size_t n, bool block = false) override;
    // The whole frames at the start of p that fit; EAGAIN when the first does not (the
    // reader rings this side's doorbell once it made room), EPROTO for a broken ring.
    ssize_t write(const char* p, size_t n) override;
    bool pending() const override { return false; }
    void close() override { m_closed = true; }

    // Whether the ring has bytes to read now (a load; for spinning and the loop's rounds).
    bool has_input() const { return m_in.has_input(); }
    // Says it goes to sleep; true when a frame came meanwhile (then read instead).
    bool arm() { return m_in.arm(); }
    void disarm() { m_in.disarm(); }
    // Where this side sleeps (its doorbell) and, peer side, one descriptor that is
    // readable when the doorbell rang or the socket has something (an epoll set of both).
    int bell() const;
    int wait_fd() const { return m_wait_fd; }
    void take_rings() { drain_bell(bell()); }
    void set_receive_limit_ms(int64_t ms) { m_limit_ms = ms; }
    unsigned spin_ns() const { return m_spin_ns; }
    const shm_region& region() const { return *m_region; }
    uint64_t in_position() const { return m_in.tail(); }
    uint64_t out_position() const { return m_out.head(); }

    // Handing the connection to another process: the bytes of the frame being read that
    // this side took already (they are dropped from what is handed on: the successor
    // reads that frame whole from the ring), then the memfd and both doorbells, which
    // this stream no longer closes; it serves nothing more.
    size_t frame_taken() const { return m_in.frame_taken(); }
    void give_up_descriptors(int& memfd, int& host_bell, int& peer_bell);
    // The host's side of a handed-over connection: it goes on where the rings' positions
    // in the memory say the host had come to (a peer that moved them only breaks itself).
    static std::unique_ptr<shm_stream> resume_host(int sock, std::unique_ptr<shm_region> region,
                                                   unsigned spin_ns);

   private:
    // What an empty ring means: 0 (the socket ended), -1 EAGAIN, -1 EPROTO.
    ssize_t check_socket();
    // One read of the ring, its doorbell rung for a waiting writer; -1 EPROTO when broken.
    ssize_t take(char* p, size_t n);
    int other_bell() const {
        return m_side == host_side ? m_region->peer_bell : m_region->host_bell;
    }

    const side_t m_side;
    std::unique_ptr<shm_region> m_region;
    shm_ring_reader m_in;
    shm_ring_writer m_out;
    const unsigned m_spin_ns;
    int m_wait_fd = -1;
    int64_t m_limit_ms = 0;
    bool m_closed = false;
};

}  // namespace zor

#endif
