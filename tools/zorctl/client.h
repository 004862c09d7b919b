// One connection of zorctl to a process that serves the message protocol: connect within
// a time limit, send a command, wait for the reply that answers it.
//
// Every command carries its own nonzero serial, counting up from 1, and only the reply
// whose `reply` field holds that serial counts as the answer. Replies to other serials and
// commands from the peer are passed over (a bounded number of them); a frame without the
// message magic, with a flag that is neither reply nor command, or whose text is not
// NUL-terminated is a protocol failure, as is a peer that closes before answering.
#ifndef ZORCTL_CLIENT_H
#define ZORCTL_CLIENT_H

#include <zor/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <zor/address.h>

namespace zorctl {

struct reply {
    zor::msg_hdr hdr{};
    std::string text;  // up to the first NUL; empty without text
};

class client {
   public:
    // timeout_ms bounds the connect and the wait for each reply.
    client(zor::address addr, int timeout_ms);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Connects. False with a message for people in err ("cannot connect to ...").
    bool connect(std::string& err);

    // Sends the command (ifid, method, text; an empty text goes as a message without
    // text) and waits for its reply. False with a message in err on a connection or
    // protocol failure; an error reply is a reply (out.hdr.hret negative) and gives true.
    bool call(uint16_t ifid, uint16_t method, std::string_view text, reply& out, std::string& err);

    // The longest text a command can carry: the size field holds the text and its NUL.
    static constexpr size_t max_text = 65534;

   private:
    bool send_all(const char* data, size_t len, std::string& err);
    // Reads exactly len bytes before the deadline (ms on the monotonic clock).
    bool recv_exact(char* data, size_t len, int64_t deadline, const char* what, std::string& err);

    zor::address m_addr;
    int m_timeout_ms;
    int m_fd = -1;
    uint32_t m_serial = 0;
};

}  // namespace zorctl

#endif
