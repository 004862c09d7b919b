// Whole frames dispatched into a runtime's dispatcher: the meta interface in slot 1, a
// stub whose plugin module does not exist, and a probe interface whose methods read
// parameter texts and answer with them.
//
// Input: a stream of frames (24-byte header, then `size` bytes of text, cut at the end of
// the input), each terminated as the receiver terminates it. The channel checks every
// message the system sends back: magic, flag, and a size that matches the bytes.
//
// The oracle of answers: a reply is never answered; every other message gets exactly one
// answer, a reply to its serial, unless its method answers nothing by definition
// (meta.exit, meta.remind, reached directly or through any chain of meta.exec), which
// must then say so with skip_reply instead of sending. A silent path anywhere in the
// dispatch (a method that fails without answering and escapes the dispatcher's error
// reply) or a doubled answer aborts.
#include <zor/frame.h>
#include <zor/param_text.h>
#include <zor/zor.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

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
        if (h.flag == zor::FLAG_REPLY) {
            ++replies;
            check(h.reply == serial);  // every reply answers the command being dispatched
        }
        return static_cast<int>(len);
    }
    unsigned sent = 0;
    unsigned replies = 0;
    uint32_t serial = 0;
};

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '~';
}

// Reads "NAME" + stop at p: the name, or false when it is empty, longer than 63
// characters or not followed by stop.
bool read_name(const char*& p, char stop, std::string& name) {
    const char* start = p;
    while (is_name_char(*p)) ++p;
    name.assign(start, static_cast<size_t>(p - start));
    if (name.empty() || name.size() >= zor::ZOR_NAME_SIZE || *p != stop) return false;
    ++p;
    return true;
}

// True when the command ends, by its definition, in a method that answers nothing:
// meta.exit or meta.remind, directly or as the target of a chain of meta.exec. Worked out
// from the wire alone, apart from the meta interface's own reading.
bool answers_nothing_by_definition(const zor::msg_hdr& hdr, const char* text) {
    if (hdr.ifid != 1) return false;
    if (hdr.method == 9 || hdr.method == 10) return true;
    if (hdr.method != 8) return false;
    std::string iface, method;
    for (const char* p = text;;) {
        if (!read_name(p, '.', iface) || !read_name(p, ':', method)) return false;
        if (iface != "meta") return false;
        if (method == "exit" || method == "remind") return true;
        if (method != "exec") return false;
    }
}

// An interface of ordinary methods built on the parameter readers.
class probe_handler : public zor::msg_cache {
   public:
    probe_handler() : zor::msg_cache(s_methods, 8) {}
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
        size_t len = std::strlen(para);
        const zor::msg_hdr h = zor::reply_header(hdr, 0, static_cast<uint16_t>(len + 1));
        return ch->send_message(h, para, static_cast<unsigned>(len + 1));
    }
    // Fails without answering: the code read from "code=%d;" when it is negative, else
    // ERR_FAILED. The dispatcher must answer it.
    int do_fail(zor::channel*, const zor::msg_hdr&, const char* para) {
        int code = 0;
        zor::param::read_param_int(para, "code", code);
        return code < 0 ? code : static_cast<int>(zor::ERR_FAILED);
    }
    // Answers unformatted whatever it got, at any length.
    int do_long(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        return ch->send_reply_raw(hdr, 0, para, std::strlen(para));
    }

   private:
    static const zor::msg_cache::method s_methods[8];
};

const zor::msg_cache::method probe_handler::s_methods[8] = {
    {nullptr, nullptr, nullptr},
    {"int", zor::to_msg_fun(&probe_handler::do_int), "a=%d,b=%d;sum=%d"},
    {"str", zor::to_msg_fun(&probe_handler::do_str), "n=%d,s=%s;n=%d,s=%s"},
    {"echo", zor::to_msg_fun(&probe_handler::do_echo), "%s;%s"},
    {"cmd", zor::to_msg_fun(&probe_handler::do_cmd), nullptr},
    {"raw", zor::to_msg_fun(&probe_handler::do_raw), "text"},
    {"fail", zor::to_msg_fun(&probe_handler::do_fail), "code=%d;"},
    {"long", zor::to_msg_fun(&probe_handler::do_long), "text;text"},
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
        checking_channel* ch = (hdr.aux & 0x80) ? &without : &with;
        ch->sent = 0;
        ch->replies = 0;
        ch->serial = hdr.serial;
        const unsigned answers = ch->get_answer_count();
        d.dispatch(ch, hdr, text.c_str());
        const unsigned counted = ch->get_answer_count() - answers;
        check(counted >= ch->replies);
        const unsigned skipped = counted - ch->replies;
        if ((hdr.flag & zor::FLAG_REPLY) != 0) {
            check(ch->sent == 0 && counted == 0);
        } else {
            check(ch->replies + skipped == 1);
            if (skipped != 0) check(answers_nothing_by_definition(hdr, text.c_str()));
        }
    }
    // The fixed interfaces are still in place.
    check(d.get_handler_type("meta") == 1);
    check(d.get_handler_type("lazy") == 2);
    check(d.get_handler_type("probe") == 3);
    return 0;
}
