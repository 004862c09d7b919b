// What a client connection holds: the framing reader, the queued output, the calls in
// flight and their deadlines, the channel that answers peer commands, the resolved names.
#ifndef ZOR_SRC_CLIENT_CLIENT_STATE_H
#define ZOR_SRC_CLIENT_CLIENT_STATE_H

#include <zor/client.h>
#include <zor/frame.h>
#include <zor/protocol.h>
#include <zor/reconnect.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_table.h"
#include "shm/shm_stream.h"
#include "stream/stream.h"

namespace zor {

// Monotonic milliseconds.
int64_t client_now_ms();

// The meta interface's slot, the same in every host: the one id that never moves.
constexpr uint16_t meta_ifid = 1;

// Answers peer commands into the client's output queue.
class client_channel final : public channel {
   public:
    explicit client_channel(client::state& st) : channel(nullptr), m_st(st) {}
    int transmit(vodavu::packet&, const char* data, unsigned len) override;

   private:
    client::state& m_st;
};

// Which of the queued bytes answer the peer's commands, as spans of the connection's byte
// count (every byte queued since connect). The part of them not yet written is what the
// peer leaves unread while it goes on sending commands: that part is bounded; the
// caller's own commands are not, the caller bounds those.
class answer_spans {
   public:
    // len bytes of answers were queued at byte count at.
    void add(uint64_t at, size_t len) {
        if (len == 0) return;
        if (!m_spans.empty() && m_spans.back().second == at) {
            m_spans.back().second += len;
        } else {
            m_spans.emplace_back(at, at + len);
        }
        m_bytes += len;
    }
    // The answer bytes at or past byte count written (what was written before it is
    // forgotten).
    size_t unwritten(uint64_t written) {
        while (!m_spans.empty() && m_spans.front().second <= written) {
            m_bytes -= m_spans.front().second - m_spans.front().first;
            m_spans.pop_front();
        }
        if (!m_spans.empty() && m_spans.front().first < written) {
            m_bytes -= written - m_spans.front().first;
            m_spans.front().first = written;
        }
        return m_bytes;
    }
    void clear() {
        m_spans.clear();
        m_bytes = 0;
    }

   private:
    std::deque<std::pair<uint64_t, uint64_t>> m_spans;  // [begin, end), in order
    size_t m_bytes = 0;
};

// The ids of one resolved "interface.method".
struct resolved_name {
    uint16_t ifid = 0;
    uint16_t method = 0;
};

struct client::state {
    state() : channel(*this) {}

    int fd = -1;  // the socket, -1 when not connected
    bool broken = false;
    bool heard = false;      // a byte came from the peer since connect
    bool following = false;  // reconnect after a break (set_reconnect, after a connect)
    bool down = false;       // broke while following: the next call connects again
    std::string peer;        // the address as connected
    client::peer_commands on_peer_commands = client::peer_commands::answer_error;
    unsigned stray_limit = 64;
    client::counters stats;

    frame_reader in;
    std::string out;  // queued bytes; out_pos of them are written
    size_t out_pos = 0;
    uint64_t queued = 0;  // bytes queued since connect, written or not
    answer_spans answers;

    // Queues a command of the caller's.
    void queue_command(uint32_t cmd_serial, uint16_t ifid, uint16_t method, std::string_view text) {
        const size_t before = out.size();
        append_command(out, cmd_serial, ifid, method, text);
        queued += out.size() - before;
    }
    // Bytes of answers to the peer's commands not yet written to the socket.
    size_t unwritten_answers() { return answers.unwritten(queued - (out.size() - out_pos)); }

    // The calls in flight with a callback.
    call_table calls;
    // Deadlines as (deadline, serial), the nearest on top; entries whose call is gone are
    // dropped when they come to the top.
    std::vector<std::pair<int64_t, uint32_t>> deadlines;

    // The blocking call: not in the map, so that a call while nothing else is in flight
    // costs no allocation.
    uint32_t sync_serial = 0;  // 0: none waiting
    reply* sync_out = nullptr;
    bool sync_done = false;

    uint32_t serial = 0;   // the last serial given out
    bool wrapped = false;  // serials passed 0xffffffff once
    // Replies are being handed to their callbacks: calls they start are queued and go out
    // together with one send after the batch, not one send each.
    bool delivering = false;
    // The receive time limit set on the socket (SO_RCVTIMEO, ms), 0 when none yet: a
    // blocking call waits in recv itself, without a poll first.
    int64_t rcv_timeout_ms = 0;
    unsigned strays_in_row = 0;

    // The bytes' way in and out while connected: the socket, or the TLS session on it
    // (stream/stream.h). Sends never wait; a receive waits only for a blocking call.
    std::unique_ptr<stream> io;
    bool tls_io = false;           // io is a TLS session
    shm_stream* shm_io = nullptr;  // io when it is the shared-memory rings
    std::string shm_refusal;
    unsigned shm_spin_ns = 20000;
    // Bytes may wait in the stream that poll will not announce (records a TLS session read
    // ahead with its handshake): read before polling again. Cleared by a read that found
    // no more.
    bool read_again = false;
    client::tls_settings tls;
    resolver_settings resolver;

    int32_t broken_code = 0;
    std::string broken_message;

    client_channel channel;
    msg_dispatcher* dispatcher = nullptr;

    // Reconnecting: the address connect() was given, whether the client follows it after a
    // break, and since when it is down.
    reconnect_settings again;
    address target;
    int64_t down_since_ms = 0;
    int64_t next_attempt_ms = 0;
    std::string last_attempt;  // why the last attempt failed
    backoff waits{reconnect_settings{}};

    // "iface.method" -> ids, and the names under each interface, for refreshing.
    std::map<std::string, resolved_name, std::less<>> names;
    std::map<std::string, int, std::less<>> interfaces;  // interface name -> ifid
};

}  // namespace zor

#endif
