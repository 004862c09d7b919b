// A host in a dozen lines: a dispatcher, a channel that prints what it sends, and one
// "inum" command to the built-in meta interface. Then a parameter text written and read
// back with zor/param_text.h.
#include <zor/param_text.h>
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
    if (ch.on_message(cmd, "") < 0) return 1;

    char text[32];
    zor::param::writer w(text, sizeof text);
    int32_t a = 0;
    if (w.add_int("a", 2).add_str("b", "x,y").finish() < 0) return 1;
    if (zor::param::get_int(w.text(), "a", a) != 0) return 1;
    std::printf("param: %s a=%d\n", w.text(), static_cast<int>(a));
    return 0;
}
