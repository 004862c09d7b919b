// A host in a dozen lines: a dispatcher, a channel that prints what it sends, and one
// "inum" command to the built-in meta interface.
#include <zor/zor.h>

#include <cstdio>
#include <cstring>

class print_channel : public zor::channel {
   public:
    using zor::channel::channel;
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        zor::msg_hdr hdr;
        std::memcpy(&hdr, data, sizeof hdr);
        std::printf("answer: %.*s\n", static_cast<int>(len - sizeof hdr), data + sizeof hdr);
        return static_cast<int>(len);
    }
};

int main() {
    zor::msg_dispatcher dispatcher;
    print_channel ch(&dispatcher);
    zor::msg_hdr cmd{};
    cmd.magic = MSG_MAGIC;
    cmd.ifid = 1;    // meta
    cmd.method = 1;  // inum
    cmd.flag = zor::FLAG_COMMAND;
    return ch.on_message(cmd, "") < 0 ? 1 : 0;
}
