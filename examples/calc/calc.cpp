// The calc plugin: interface "calc" with three methods on two integers.
//
//   add  a=%d,b=%d;  ->  sum=%d;
//   sub  a=%d,b=%d;  ->  diff=%d;
//   mul  a=%d,b=%d;  ->  product=%d;
//
// A request that is not of that form (a missing key, a value that is not a decimal 32-bit
// integer, a missing ';') is answered with the error ERR_BAD_PARAM. A well-formed request
// whose result lies outside the 32-bit range is answered with ERR_UNSUPPORTED and the
// reason text `reason="sum out of the 32-bit range";` (diff, product likewise). The
// bundled configuration declares calc as a stub: the host describes it from the stub list
// and loads this module on the first call.
#include <zor/param_text.h>
#include <zor/zor.h>

#include <cstdint>
#include <new>

namespace {

// Reads "a=%d,b=%d;": the keys in any order, other pairs passed over. False for a text
// that is not well-formed, without both keys, or with an a or b that is not a decimal
// 32-bit integer (each occurrence is checked; the last one counts).
bool read_operands(const char* para, int32_t& a, int32_t& b) {
    bool have_a = false, have_b = false;
    zor::param::reader r(para);
    zor::param::pair p;
    while (r.next(p)) {
        if (p.is("a")) {
            if (!p.get_int(a)) return false;
            have_a = true;
        } else if (p.is("b")) {
            if (!p.get_int(b)) return false;
            have_b = true;
        }
    }
    return r.ok() && have_a && have_b;
}

class calc_handler;
calc_handler* g_registered = nullptr;  // the handler this module made, while it exists

class calc_handler final : public zor::msg_cache {
   public:
    calc_handler() : zor::msg_cache(s_methods, 4) {}
    ~calc_handler() override {
        if (g_registered == this) g_registered = nullptr;
    }

    const char* get_name() const override { return "calc"; }
    // The methods read only their own text: any number of threads may call them at once.
    bool concurrent(int) const override { return true; }

   private:
    enum class op { add, sub, mul };

    static int answer(zor::channel* ch, const zor::msg_hdr& hdr, const char* para, op o) {
        int32_t a = 0, b = 0, r = 0;
        if (!read_operands(para, a, b)) return ch->send_reply(hdr, zor::ERR_BAD_PARAM);
        bool overflow = false;
        const char* key = "";
        switch (o) {
            case op::add:
                overflow = __builtin_add_overflow(a, b, &r);
                key = "sum";
                break;
            case op::sub:
                overflow = __builtin_sub_overflow(a, b, &r);
                key = "diff";
                break;
            case op::mul:
                overflow = __builtin_mul_overflow(a, b, &r);
                key = "product";
                break;
        }
        // The request was fine: say what went wrong rather than blame the text.
        if (overflow) {
            return ch->send_reply(hdr, zor::ERR_UNSUPPORTED,
                                  "reason=\"%s out of the 32-bit range\";", key);
        }
        char text[32];  // the longest answer, "product=-2147483648;", and its NUL fit
        zor::param::writer w(text, sizeof text);
        const int n = w.add_int(key, r).finish();
        if (n < 0) return n;
        return ch->send_reply_raw(hdr, 0, w.text(), static_cast<size_t>(n));
    }

    int do_add(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        return answer(ch, hdr, para, op::add);
    }
    int do_sub(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        return answer(ch, hdr, para, op::sub);
    }
    int do_mul(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        return answer(ch, hdr, para, op::mul);
    }

    static const zor::msg_cache::method s_methods[4];
};

// Row i serves method id i; the stub list names the same methods in the same order.
const zor::msg_cache::method calc_handler::s_methods[4] = {
    {nullptr, nullptr, nullptr},
    {"add", zor::to_msg_fun(&calc_handler::do_add), "a=%d,b=%d;sum=%d"},
    {"sub", zor::to_msg_fun(&calc_handler::do_sub), "a=%d,b=%d;diff=%d"},
    {"mul", zor::to_msg_fun(&calc_handler::do_mul), "a=%d,b=%d;product=%d"},
};

zor::plugin_info g_info = {
    sizeof(zor::plugin_info), 0x01000000, 0, "calc", "adds, subtracts and multiplies integers", {0},
};

}  // namespace

extern "C" {

ZOR_API int calc_init(zor::plugin_id* id) {
    vodavu::str::nstrcpy(id->name, sizeof id->name, g_info.name);
    id->ver = static_cast<int32_t>(g_info.ver);
    zor::zorcore* rt = get_zor();
    if (!rt) return zor::ERR_NOT_FOUND;
    calc_handler* h = new (std::nothrow) calc_handler();
    if (!h) return zor::ERR_NO_BUFFER;
    g_registered = h;
    // With replace true, a stub named "calc" takes the handler as its replacer; without a
    // stub, the handler gets a slot of its own.
    int slot = rt->get_dispatcher().register_handler(h, true);
    return slot < 0 ? slot : 0;
}

ZOR_API int calc_cleanup(void) {
    zor::zorcore* rt = get_zor();
    if (!rt || !g_registered) return 0;
    zor::msg_dispatcher& d = rt->get_dispatcher();
    int slot = d.get_handler_type("calc");
    zor::msg_handler* h = d.get_handler(slot);
    if (h == g_registered) {
        d.unregister_handler(slot);
    } else if (auto* stub = dynamic_cast<zor::msg_stub*>(h)) {
        if (stub->get_replacer() == g_registered) stub->set_replacer(nullptr);
    }
    return 0;
}

ZOR_API int calc_getinfo(zor::plugin_info** info) {
    *info = &g_info;
    return 0;
}

}  // extern "C"
