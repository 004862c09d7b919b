// Whole frames dispatched into a runtime's dispatcher: the meta interface in slot 1, a
// stub whose plugin module does not exist, and a probe interface whose methods read
// parameter texts and answer with them.
//
// Input: a stream of frames (24-byte header, then `size` bytes of text, cut at the end of
// the input), each terminated as the receiver terminates it. The channel checks every
// message the system sends back: magic, flag, and a size that matches the bytes.
#include <zor/zor.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta/param_text.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

class checking_channel : public zor::channel {
   public:
    explicit checking_channel(zor::msg_dispatcher* d) : zor::channel(d) {}
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        check(len >= zor::MSG_HDR_SIZE);
        zor::msg_hdr h;
        std::memcpy(&h, data, sizeof h);
        check(h.magic == MSG_MAGIC);
        check(h.flag == zor::FLAG_REPLY || h.flag == zor::FLAG_COMMAND);
        check(len == zor::MSG_HDR_SIZE + h.size);
        if (h.size > 0) check(data[len - 1] == '\0');
        ++sent;
        return static_cast<int>(len);
    }
    unsigned sent = 0;
};

// An interface of ordinary methods built on the parameter readers.
class probe_handler : public zor::msg_cache {
   public:
    probe_handler() : zor::msg_cache(s_methods, 6) {}
    const char* get_name() const override { return "probe"; }

    int do_int(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        int a = 0, b = 0;
        const char* end = zor::param::read_param_int_int(para, "a", a, "b", b);
        if (*end != ';') return ch->send_reply(hdr, zor::ERR_BAD_PARAM);
        return ch->send_reply(hdr, 0, "sum=%lld;", static_cast<long long>(a) + b);
    }
    int do_str(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        char buf[zor::ZOR_NAME_SIZE];
        vodavu::static_str s(buf, sizeof buf);
        int n = 0;
        const char* end = zor::param::read_param_int_str(para, "n", n, "s", s);
        if (*end != ';') return ch->send_reply(hdr, zor::ERR_BAD_PARAM);
        return ch->send_reply(hdr, 0, "n=%d,s=\"%s\";", n, s.c_str());
    }
    // Echoes the whole text: empty and over-long texts give ERR_FORMAT and no answer.
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        int r = ch->send_reply(hdr, 0, "%s", para);
        return r == zor::ERR_FORMAT ? ch->send_reply(hdr, r) : r;
    }
    // Sends a command back, as a peer's interface may.
    int do_cmd(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        int r = ch->send_cmd(hdr.ifid, hdr.method, hdr.aux, "%.100s", para);
        return r < 0 ? ch->send_reply(hdr, r) : ch->send_reply(hdr, 0);
    }
    // Sends the text back unchanged as a raw message.
    int do_raw(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        zor::msg_hdr h = hdr;  // the dispatcher looks at no magic; the wire needs one
        h.magic = MSG_MAGIC;
        size_t len = std::strlen(para);
        h.size = static_cast<uint16_t>(len + 1);
        h.flag = zor::FLAG_REPLY;
        return ch->send_message(h, para, static_cast<unsigned>(len + 1));
    }

   private:
    static const zor::msg_cache::method s_methods[6];
};

const zor::msg_cache::method probe_handler::s_methods[6] = {
    {nullptr, nullptr, nullptr},
    {"int", zor::to_msg_fun(&probe_handler::do_int), "a=%d,b=%d;sum=%d"},
    {"str", zor::to_msg_fun(&probe_handler::do_str), "n=%d,s=%s;n=%d,s=%s"},
    {"echo", zor::to_msg_fun(&probe_handler::do_echo), "%s;%s"},
    {"cmd", zor::to_msg_fun(&probe_handler::do_cmd), nullptr},
    {"raw", zor::to_msg_fun(&probe_handler::do_raw), "text"},
};

const char stub_methods[] =
    "<stub><method name=\"add\" desc=\"a=%d,b=%d;sum=%d\"/>"
    "<method name=\"sub\"/><method desc=\"nameless\"/></stub>";

struct world {
    zor::zorcore rt;
    zor::plugin_conf conf{};
    world() {
        set_zor(&rt);
        std::strcpy(conf.name, "lazy");
        std::strcpy(conf.path, "/nonexistent/zor-fuzz/liblazy.so");
        auto* stub = new zor::msg_stub("lazy", &conf);
        vodavu::xml_reader reader;
        vodavu::xml_node node(vodavu::share_str(""), vodavu::xml_node::element);
        check(reader.load_text(stub_methods, sizeof stub_methods - 1) == 0);
        check(node.read(reader, false, true) == 0);
        stub->load_conf(node);
        check(rt.get_dispatcher().register_handler(stub, false) >= 0);               // slot 2
        check(rt.get_dispatcher().register_handler(new probe_handler, false) >= 0);  // slot 3
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static world w;
    zor::msg_dispatcher& d = w.rt.get_dispatcher();
    checking_channel with(&d);
    checking_channel without(nullptr);

    std::string text;
    while (size >= zor::MSG_HDR_SIZE) {
        zor::msg_hdr hdr;
        std::memcpy(&hdr, data, sizeof hdr);
        data += sizeof hdr;
        size -= sizeof hdr;
        size_t n = hdr.size < size ? hdr.size : size;
        hdr.size = static_cast<uint16_t>(n);
        // As the receiver leaves it: the last byte of the text is its NUL.
        text.assign(reinterpret_cast<const char*>(data), n);
        if (n > 0) text[n - 1] = '\0';
        data += n;
        size -= n;
        // The aux byte picks the channel: without a dispatcher now and then.
        zor::channel* ch = (hdr.aux & 0x80) ? static_cast<zor::channel*>(&without) : &with;
        d.dispatch(ch, hdr, text.c_str());
    }
    // The fixed interfaces are still in place.
    check(d.get_handler_type("meta") == 1);
    check(d.get_handler_type("lazy") == 2);
    check(d.get_handler_type("probe") == 3);
    return 0;
}
