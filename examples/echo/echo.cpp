// The echo plugin: interface "echo" with one method, "echo", that answers with the text it
// received.
//
// The smallest complete plugin: a handler over a static method table, an init entry that
// registers the handler in the published runtime's dispatcher, a cleanup entry and an
// information record. Build it as a MODULE library against zor::zor and list it in a
// plugin list:
//
//   <plugins><plugin name="echo" ver="1.0.0.0"><path>libzor_echo.so</path></plugin></plugins>
//
// The entry points carry the plugin's name ("echo_init", ...), so the configured name must
// be "echo".
#include <zor/zor.h>

#include <cstring>
#include <new>

namespace {

class echo_handler;
echo_handler* g_registered = nullptr;  // the handler this module made, while it exists

class echo_handler final : public zor::msg_cache {
   public:
    echo_handler() : zor::msg_cache(s_methods, 2) {}
    ~echo_handler() override {
        if (g_registered == this) g_registered = nullptr;
    }

    const char* get_name() const override { return "echo"; }
    // The methods read only their own text: any number of threads may call them at once.
    bool concurrent(int) const override { return true; }

   private:
    // "echo": answers hret 0 with the text it received, sent unformatted: a formatted
    // reply holds at most 1023 characters, the raw one whatever a command can carry
    // (65,534). An empty text gets an answer without text.
    int do_echo(zor::channel* ch, const zor::msg_hdr& hdr, const char* para) {
        return ch->send_reply_raw(hdr, 0, para, std::strlen(para));
    }

    static const zor::msg_cache::method s_methods[2];
};

const zor::msg_cache::method echo_handler::s_methods[2] = {
    {nullptr, nullptr, nullptr},
    {"echo", zor::to_msg_fun(&echo_handler::do_echo), "text;text (answers with the text it got)"},
};

zor::plugin_info g_info = {
    sizeof(zor::plugin_info), 0x01000000, 0, "echo", "answers every text with the same text", {0},
};

}  // namespace

extern "C" {

ZOR_API int echo_init(zor::plugin_id* id) {
    vodavu::str::nstrcpy(id->name, sizeof id->name, g_info.name);
    id->ver = static_cast<int32_t>(g_info.ver);
    zor::zorcore* rt = get_zor();
    if (!rt) return zor::ERR_NOT_FOUND;
    echo_handler* h = new (std::nothrow) echo_handler();
    if (!h) return zor::ERR_NO_BUFFER;
    g_registered = h;
    // The dispatcher takes the handler over whatever the outcome (a refused one is deleted).
    int slot = rt->get_dispatcher().register_handler(h, true);
    return slot < 0 ? slot : 0;
}

// The handler's code lives in this module: if it is still registered when the module goes,
// take it out first. (A runtime that is being destroyed has deleted its handlers already,
// and has unpublished itself.)
ZOR_API int echo_cleanup(void) {
    zor::zorcore* rt = get_zor();
    if (!rt || !g_registered) return 0;
    zor::msg_dispatcher& d = rt->get_dispatcher();
    int slot = d.get_handler_type("echo");
    zor::msg_handler* h = d.get_handler(slot);
    if (h == g_registered) {
        d.unregister_handler(slot);  // deletes the handler
    } else if (auto* stub = dynamic_cast<zor::msg_stub*>(h)) {
        // Serving a stub named "echo": the stub deletes its replacer and is unloaded again.
        if (stub->get_replacer() == g_registered) stub->set_replacer(nullptr);
    }
    return 0;
}

ZOR_API int echo_getinfo(zor::plugin_info** info) {
    *info = &g_info;
    return 0;
}

}  // extern "C"
