// What a client connection holds: the framing reader, the queued output, the calls in
// flight and their deadlines, the channel that answers peer commands, the resolved names.
#ifndef ZOR_SRC_CLIENT_CLIENT_STATE_H
#define ZOR_SRC_CLIENT_CLIENT_STATE_H

#include <zor/client.h>
#include <zor/frame.h>
#include <zor/protocol.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/call_table.h"
#include "stream/stream.h"

namespace zor {

// Monotonic milliseconds.
int64_t client_now_ms();

// Answers peer commands into the client's output queue.
class client_channel final : public channel {
   public:
    explicit client_channel(std::string* out) : channel(nullptr), m_out(out) {}
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        m_out->append(data, len);
        return static_cast<int>(len);
    }

   private:
    std::string* m_out;
};

// The ids of one resolved "interface.method".
struct resolved_name {
    uint16_t ifid = 0;
    uint16_t method = 0;
};

struct client::state {
    state() : channel(&out) {}

    frame_reader in;
    std::string out;  // queued bytes; out_pos of them are written
    size_t out_pos = 0;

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
    bool tls_io = false;  // io is a TLS session
    // Bytes may wait in the stream that poll will not announce (records a TLS session read
    // ahead with its handshake): read before polling again. Cleared by a read that found
    // no more.
    bool read_again = false;
    client::tls_settings tls;

    int32_t broken_code = 0;
    std::string broken_message;

    client_channel channel;
    msg_dispatcher* dispatcher = nullptr;

    // "iface.method" -> ids, and the names under each interface, for refreshing.
    std::map<std::string, resolved_name, std::less<>> names;
    std::map<std::string, int, std::less<>> interfaces;  // interface name -> ifid
};

}  // namespace zor

#endif
