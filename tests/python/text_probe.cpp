// zor_text_probe: the library's parameter-text readers and writer on the command line, for
// the Python package's round-trip tests. One request a line on stdin, one answer a line on
// stdout; texts travel hex-encoded ("-" for the empty text) so that any byte but NUL can.
//
//   s KEY TEXT   read_param_str(TEXT, KEY)  ->  STOP VALUE   (STOP: offset where it ended)
//   i KEY TEXT   read_param_int(TEXT, KEY)  ->  STOP NUMBER
//   v TEXT       vodavu::str::read_value    ->  END VALUE
//   w VALUE      meta "mdesc" of a method whose description is VALUE -> HRET ANSWER
//                (the answer text as the library writes it: name="..."; escaped)
//
// A line that is not one of these answers "? REASON".
#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/param_text.h>
#include <zor/protocol.h>
#include <zor/types.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Values longer than any message can carry still fit, so nothing is cut here.
constexpr unsigned value_capacity = 70000;

bool from_hex(const std::string& hex, std::string& out) {
    out.clear();
    if (hex == "-") return true;
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        unsigned byte = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &byte) != 1) return false;
        if (byte == 0) return false;  // a text ends at its NUL; none travels inside
        out.push_back(static_cast<char>(byte));
    }
    return true;
}

std::string to_hex(const std::string& s) {
    if (s.empty()) return "-";
    std::string out;
    char buf[3];
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// A channel that keeps the last message it transmits.
class last_message_channel : public zor::channel {
   public:
    explicit last_message_channel(zor::msg_dispatcher* d) : zor::channel(d) {}
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        m_last.assign(data, len);
        return static_cast<int>(len);
    }
    std::string m_last;
};

// One interface whose method 1 carries the description under test.
class probe_handler : public zor::msg_cache {
   public:
    probe_handler() : msg_cache(m_table, 2) {}
    const char* get_name() const override { return "probe"; }
    void set_desc(const std::string& desc) {
        m_desc = desc;
        m_table[1].desc = m_desc.c_str();
    }
    int noop(zor::channel*, const zor::msg_hdr&, const char*) { return 0; }

   private:
    std::string m_desc;
    method m_table[2] = {{nullptr, nullptr, nullptr},
                         {"m", zor::to_msg_fun(&probe_handler::noop), ""}};
};

}  // namespace

int main() {
    zor::msg_dispatcher disp;
    auto* probe = new probe_handler;
    const int probe_ifid = disp.register_handler(probe, false);
    if (probe_ifid < 0) {
        std::fprintf(stderr, "zor_text_probe: cannot register the probe interface\n");
        return 1;
    }
    last_message_channel ch(&disp);
    std::vector<char> value_buf(value_capacity);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string op, a, b;
        in >> op >> a >> b;
        std::string key, text;
        if (op == "s" || op == "i") {
            if (!from_hex(a, key) || !from_hex(b, text)) {
                std::cout << "? bad hex\n";
                continue;
            }
            if (op == "s") {
                vodavu::static_str value(value_buf.data(), value_capacity);
                const char* stop = zor::param::read_param_str(text.c_str(), key.c_str(), value);
                std::cout << (stop - text.c_str()) << ' ' << to_hex(value.c_str()) << '\n';
            } else {
                int value = 0;
                const char* stop = zor::param::read_param_int(text.c_str(), key.c_str(), value);
                std::cout << (stop - text.c_str()) << ' ' << value << '\n';
            }
        } else if (op == "v") {
            if (!from_hex(a, text)) {
                std::cout << "? bad hex\n";
                continue;
            }
            vodavu::static_str value(value_buf.data(), value_capacity);
            const char* end = vodavu::str::read_value(text.c_str(), value);
            std::cout << (end - text.c_str()) << ' ' << to_hex(value.c_str()) << '\n';
        } else if (op == "w") {
            if (!from_hex(a, text)) {
                std::cout << "? bad hex\n";
                continue;
            }
            probe->set_desc(text);
            const std::string request = "ifid=" + std::to_string(probe_ifid) + ",funid=1;";
            zor::msg_hdr cmd{};
            cmd.magic = MSG_MAGIC;
            cmd.serial = 1;
            cmd.ifid = 1;
            cmd.method = 6;  // mdesc
            cmd.size = static_cast<uint16_t>(request.size() + 1);
            cmd.flag = zor::FLAG_COMMAND;
            ch.m_last.clear();
            ch.on_message(cmd, request.c_str());
            if (ch.m_last.size() < sizeof(zor::msg_hdr)) {
                std::cout << "? no answer\n";
                continue;
            }
            zor::msg_hdr reply{};
            std::memcpy(&reply, ch.m_last.data(), sizeof reply);
            std::string answer = ch.m_last.substr(sizeof reply);
            answer = std::string(answer.c_str());  // up to the NUL
            std::cout << reply.hret << ' ' << to_hex(answer) << '\n';
        } else {
            std::cout << "? unknown request\n";
        }
        std::cout.flush();
    }
    return 0;
}
