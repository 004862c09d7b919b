// channel_recv_message fed an arbitrary byte stream through a real socket pair.
//
// The input is written into one end, which is then shut down; messages are read off the
// other end until the stream is used up. Every message read must hold its header and a
// text terminated within the memory asked for.
#include <sys/socket.h>
#include <unistd.h>
#include <zor/protocol.h>
#include <zor/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Hands out packet memory, or none every few requests, and remembers how much it gave.
class fuzz_channel : public zor::channel {
   public:
    fuzz_channel() : zor::channel(nullptr) {}
    char* get_buf(vodavu::packet& pkt, unsigned len) const override {
        ++requests;
        last_len = len;
        if (refuse_every && requests % refuse_every == 0) return nullptr;
        return zor::channel::get_buf(pkt, len);
    }
    int transmit(vodavu::packet&, const char*, unsigned len) override {
        return static_cast<int>(len);
    }
    unsigned refuse_every = 0;
    mutable unsigned requests = 0;
    mutable unsigned last_len = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A stream socket pair holds this much without a reader.
    if (size < 1 || size > 100000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    fuzz_channel ch;
    ch.refuse_every = data[0] & 0x07;  // 0: never refuse
    size_t done = 1;
    while (done < size) {
        ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;  // a full socket: the rest is not part of this stream
        done += static_cast<size_t>(n);
    }
    ::shutdown(sv[1], SHUT_WR);

    for (;;) {
        vodavu::packet pkt;
        int r = channel_recv_message(sv[0], &ch, pkt);
        if (r == 0) {
            zor::msg_hdr hdr;
            std::memcpy(&hdr, pkt.bptr(), sizeof hdr);
            check(hdr.magic == MSG_MAGIC);
            check(ch.last_len == hdr.size + 25u);
            const char* text = pkt.bptr() + zor::MSG_HDR_SIZE;
            check(std::memchr(text, '\0', hdr.size ? hdr.size : 1) != nullptr);
            continue;
        }
        check(r == zor::ERR_BAD_HEADER || r == zor::ERR_CLOSED || r == zor::ERR_NO_BUFFER);
        // Stop when the stream is used up; every failure above consumed bytes or saw the end.
        char probe;
        if (::recv(sv[0], &probe, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
    }
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
}
