// The plugin that the reload and upgrade tests swap under a running zorhost: interface "rel"
// whose method "which" answers the version built in (FX_VERSION), so that every answer
// tells which module served it. Built three ways: version 1, version 2, and a version
// whose init entry registers its handler and then fails (a new file that must not take
// over).
#include <zor/zor.h>

#include <cstdio>
#include <new>

#ifndef FX_VERSION
#error "FX_VERSION must be defined"
#endif

namespace {

class rel_handler;
rel_handler* g_registered = nullptr;

class rel_handler final : public zor::msg_cache {
   public:
    rel_handler() : zor::msg_cache(s_methods, 2) {}
    ~rel_handler() override {
        if (g_registered == this) g_registered = nullptr;
    }
    const char* get_name() const override { return "rel"; }

   private:
    int do_which(zor::channel* ch, const zor::msg_hdr& hdr, const char* /*para*/) {
        return ch->send_reply(hdr, 0, "v=%d;", FX_VERSION);
    }
    static const zor::msg_cache::method s_methods[2];
};

const zor::msg_cache::method rel_handler::s_methods[2] = {
    {nullptr, nullptr, nullptr},
    {"which", zor::to_msg_fun(&rel_handler::do_which), ";v=%d (the version that answers)"},
};

}  // namespace

extern "C" {

ZOR_API int rel_init(zor::plugin_id* id) {
    vodavu::str::nstrcpy(id->name, sizeof id->name, "rel");
    id->ver = static_cast<int32_t>(static_cast<unsigned>(FX_VERSION) << 24);
    zor::zorcore* rt = get_zor();
    if (!rt) return zor::ERR_NOT_FOUND;
    rel_handler* h = new (std::nothrow) rel_handler();
    if (!h) return zor::ERR_NO_BUFFER;
    g_registered = h;
    int slot = rt->get_dispatcher().register_handler(h, true);
#ifdef FX_FAIL_INIT
    (void)slot;
    return zor::ERR_UNSUPPORTED;  // after registering: the host must drop what it caught
#else
    return slot < 0 ? slot : 0;
#endif
}

ZOR_API int rel_cleanup(void) {
    zor::zorcore* rt = get_zor();
    if (!rt || !g_registered) return 0;
    zor::msg_dispatcher& d = rt->get_dispatcher();
    int slot = d.get_handler_type("rel");
    zor::msg_handler* h = d.get_handler(slot);
    if (h == g_registered) {
        d.unregister_handler(slot);
    } else if (auto* stub = dynamic_cast<zor::msg_stub*>(h)) {
        if (stub->get_replacer() == g_registered) stub->set_replacer(nullptr);
    }
    return 0;
}

}  // extern "C"
