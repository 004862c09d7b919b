// One served connection: the server's concrete channel, and its read, serve and write
// steps with their backpressure state.
//
// Replies are built straight into the connection's output buffer: get_buf hands out room
// at its end and transmit commits what was built there, so answering a message copies
// nothing and allocates nothing once the buffer exists. The loop writes the buffer out
// once per batch of messages. Used only on the thread of the connection's loop.
#ifndef ZOR_SRC_SERVER_CONNECTION_H
#define ZOR_SRC_SERVER_CONNECTION_H

#include <netinet/in.h>
#include <sys/types.h>
#include <zor/frame.h>
#include <zor/protocol.h>
#include <zor/server.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/io_source.h"
#include "server/listener.h"
#include "server/output_buffer.h"
#include "stream/stream.h"

namespace zor {

class event_loop;
struct later_reply_queue;
class tls_stream;
class shm_stream;
struct monitor_sub;

class connection final : public channel, public io_source {
    friend struct handover_access;  // server/handover.cpp: its bytes move with it

   public:
    connection(event_loop& loop, const accepted_peer& accepted, uint64_t id);
    ~connection() override;  // closes the socket if still open, gives its place back
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Room for one message at the end of the output buffer; null when the buffer is at its
    // limit or no memory can be had (the send then reports ERR_NO_BUFFER).
    char* get_buf(vodavu::packet& pkt, unsigned len) const override;
    // Queues the message: data is normally what get_buf handed out and stays where it is;
    // other bytes are copied in. Returns len, or ERR_NO_BUFFER when it cannot be queued.
    int transmit(vodavu::packet& pkt, const char* data, unsigned len) override;

    // After the loop adopted it: a TLS connection starts its handshake.
    void start();
    // What the loop calls when epoll reports events for this connection.
    void on_events(uint32_t ev);
    // Closes the connection when a deadline passed (handshake, idle, a message that does
    // not finish); the loop calls it on its tick with its clock.
    void check_deadlines(int64_t now_ms);
    // A TLS connection quiet for a while gives its record buffers back (some 34 KiB).
    void release_idle_buffers(int64_t now_ms);
    void hold_buffers();
    // Writes what is queued, once (the loop's last act before it ends).
    void flush_once();
    // Serves the messages left buffered when its last turn ended (see turn_budget).
    void resume();
    // The queue where other threads leave answers for it (zor/later_reply.h), and the
    // loop's writing of one such answer: queued after its other answers, written at once
    // unless the loop is stopping (then its last flush writes it).
    std::shared_ptr<later_reply_queue> later_queue() const;
    void answer_later(const msg_hdr& hdr, int hret, const std::string& text);
    // Registers the epoll interest that its state asks for, when it is not the one
    // registered: input unless deferred, paused or finishing; output while output is
    // queued or the stream waits for room; during a handshake what the handshake waits
    // for. The loop calls it after every event and every resume, so no path of the
    // connection can leave a stale interest behind. Once it is a monitor, its interest is
    // the monitor code's (server/monitor_watchers.cpp), and the loop leaves it alone.
    void update_interest();

    /* Shared memory (a peer that asked for it: zor/monitor.h, server_shm) */
    bool on_shm() const { return m_shm != nullptr; }
    // The ring has messages, and the connection reads now: the loop serves it in its round.
    bool shm_ready() const;
    // The loop goes to sleep: the peer is to ring the doorbell for the next message. True
    // when one came meanwhile (then the loop does not sleep).
    bool shm_arm();
    // The loop's round found messages in the ring (shm_ready), or the doorbell rang.
    void on_ring();
    void on_doorbell();
    // In the loop's list of rings it watches while busy (event_loop::shm_busy).
    bool shm_busy = false;
    // What the epoll registration of its doorbell points to.
    struct doorbell_source : io_source {
        explicit doorbell_source(connection* conn) : io_source(doorbell_kind), c(conn) {}
        connection* c;
    };

    // One turn of a connection: at most this many messages or this much time, then the
    // other connections of the loop get theirs, so one peer's burst cannot hold a loop.
    static constexpr int turn_messages = 64;
    static constexpr long turn_ns = 1000000;
    // Closes the socket and leaves the loop's list (the loop deletes it after the round).
    // why: 0 when the peer ended, else a result code; detail for people.
    void close(int why, const char* detail = "");
    // The end of a drain (server::drain): writes what is queued until it is out or the
    // loop's clock passes deadline_ms, waiting for room in the socket.
    void finish_writing(int64_t deadline_ms);
    // Closes as close(0, detail) does (a TLS session with its close-notify), but shuts
    // the socket for writing only and hands it out (-1 when closed already): the peer may
    // still be sending, and a socket closed with bytes unread resets the stream, which can
    // cost the peer the last answers and the close-notify before it read them.
    int close_keeping_socket(const char* detail);

    // "uid 1000 pid 4242 on unix:/run/x.sock" or "tcp:127.0.0.1:5555 on tcp:..."
    const std::string& peer_text() const { return m_peer_text; }
    // An event about this connection, filled with its id and peer.
    server_event event(server_event::kind_t kind) const;

    int fd;
    const uint64_t id;
    const listener* const from;
    const uid_t uid;
    const pid_t pid;
    peer_identity peer;   // its certificate is filled in when a TLS handshake ends
    uint32_t events = 0;  // the epoll interest set now registered
    bool closed = false;
    connection* prev = nullptr;  // the loop's list of open connections
    connection* next = nullptr;
    monitor_sub* monitor = nullptr;  // a monitor once it subscribed (server/monitor_watchers.h)
    bool output_empty() const { return m_out.empty(); }

   private:
    // Whether it reads when the socket has bytes: not while deferred, paused or finishing.
    bool wants_input() const { return !m_throttled && !m_closing && !m_deferred; }
    void continue_handshake();
    void handshake_done();
    void handle_read();
    void handle_write();
    void serve();
    bool dispatch_frames();  // true: the turn ended with messages perhaps still buffered
    int dispatch_locked(const frame& f);
    // Counts a meta.exec call f under the method it names too; true with that method.
    bool count_by_name(const frame& f, uint16_t& ifid, uint16_t& method);
    void peer_finished();
    void on_exit_request(const msg_hdr& hdr);
    // Answers the request to move to shared memory: the memory and the doorbells go with
    // the reply over the socket, and the stream becomes the rings.
    void move_to_shm(const frame& f);
    // A connection handed over from another process goes on on the rings it brought (the
    // memfd and both doorbells, taken over: closed on failure too). False, with why, when
    // they cannot be served; the caller closes the connection then.
    bool resume_shm(int memfd, int host_bell, int peer_bell, std::string& why);
    // The hand-over's side of it: the descriptors go out of this connection's hands. The
    // last frame_taken bytes of its input are the start of a frame that the successor
    // reads from the ring again.
    size_t give_up_shm(std::vector<int>& fds);
    void refuse_shm(const msg_hdr& hdr, int code, const char* why);

    event_loop& m_loop;
    frame_reader m_in;
    mutable output_buffer m_out;
    std::string m_peer_text;
    bool m_throttled = false;  // reading stopped until the output drains
    bool m_closing = false;    // the peer finished sending: close once the output is out
    bool m_deferred = false;   // its turn ended with messages buffered: not reading meanwhile
    mutable char* m_pending = nullptr;  // the room get_buf handed out last
    mutable size_t m_pending_len = 0;

    std::string m_peer_key;       // its name for the per-peer limit
    int64_t m_started_ms = 0;     // the loop's clock when it was adopted
    int64_t m_last_io_ms = 0;     // when a byte last went in or out
    int64_t m_partial_since = 0;  // when the message now arriving started; 0: none
    // The bytes' way in and out (stream/stream.h); m_tls is the same object when it is a
    // TLS session, for the handshake and its buffers.
    std::unique_ptr<stream> m_stream;
    tls_stream* m_tls = nullptr;
    // m_stream once the peer moved to shared memory; its doorbell is watched by this.
    shm_stream* m_shm = nullptr;
    doorbell_source m_doorbell{this};
    // The last read stopped because the input buffer was full, not because the stream had
    // nothing more: only then may there be bytes to read that epoll will not announce (a
    // TLS session holds them). A read that stopped for want of bytes waits for epoll, even
    // when the session holds part of a record.
    bool m_read_again = false;
    bool m_handshaking = false;
    bool m_buffers_released = false;  // the TLS record buffers given back since the last byte
    bool m_keep_socket = false;       // close_keeping_socket: shut it, do not close it
    int m_kept_fd = -1;

    // Where a call's time goes (server/monitor_counters.h, call_stage): when the last read
    // took bytes, and the replies sent in a dispatch that are not yet written, each with
    // the end of its bytes in the stream of output and when its dispatch ended. A fixed
    // ring: a reply that finds it full is not timed (a peer that leaves more than a few
    // turns of answers unread), so that timing never allocates.
    void note_written(size_t n);
    struct sent_mark {
        uint32_t end;  // m_written + queued bytes after the reply, modulo 2^32
        uint16_t cell;
        int64_t done_ns;
    };
    static constexpr unsigned sent_marks = 64;  // zor_call_send_untimed_total names it
    int64_t m_read_ns = 0;
    uint32_t m_written = 0;  // bytes written since it was adopted, modulo 2^32
    unsigned m_mark_head = 0, m_mark_count = 0;
    sent_mark m_marks[sent_marks];
};

}  // namespace zor

#endif
