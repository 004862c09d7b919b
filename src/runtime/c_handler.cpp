// The C interface of plugins: a handler that serves a C plugin's method table by calling
// its callbacks, the registration and removal of such handlers, and the answering
// functions a callback calls with its zor_call.
#include <zor/cplugin.h>
#include <zor/dispatch.h>
#include <zor/runtime.h>

#include <cstring>
#include <new>

struct zor_call {
    zor::channel* ch;
    const zor::msg_hdr* hdr;
};

namespace zor {

namespace {

// Serves one zor_c_interface. Every row with a callback maps to the one member function
// call_row, which finds the row again from the header's method id: meta.exec hands the
// method a header with the target's id, on_cmd the command's own, so both reach the
// right row.
class c_handler final : public msg_handler {
   public:
    explicit c_handler(const zor_c_interface* iface) : m_iface(iface) {}

    const char* get_name() const override { return m_iface->name; }
    int get_method_count() const override { return static_cast<int>(m_iface->count); }
    msg_fun get_method(int id) const override {
        const zor_c_method* m = row(id);
        return m != nullptr && m->fun != nullptr ? to_msg_fun(&c_handler::call_row) : nullptr;
    }
    const char* get_method_name(int id) const override {
        const zor_c_method* m = row(id);
        return m != nullptr ? m->name : nullptr;
    }
    const char* get_method_desc(int id) const override {
        const zor_c_method* m = row(id);
        return m != nullptr ? m->desc : nullptr;
    }

    const zor_c_interface* iface() const { return m_iface; }

   private:
    const zor_c_method* row(int id) const {
        if (id < 0 || static_cast<uint32_t>(id) >= m_iface->count) return nullptr;
        return &m_iface->methods[id];
    }

    int call_row(channel* ch, const msg_hdr& hdr, const char* para) {
        const zor_c_method* m = row(hdr.method);
        if (m == nullptr || m->fun == nullptr) return ERR_NO_ENTRY;
        zor_call call{ch, &hdr};
        return m->fun(&call, para != nullptr ? para : "", m_iface->user);
    }

    const zor_c_interface* m_iface;
};

// The handler made for iface, if it is h or the replacer of the stub h.
bool serves(const msg_handler* h, const zor_c_interface* iface) {
    const c_handler* c = dynamic_cast<const c_handler*>(h);
    return c != nullptr && c->iface() == iface;
}

}  // namespace

}  // namespace zor

using zor::c_handler;

extern "C" {

int32_t zor_c_register(const zor_c_interface* iface) {
    if (iface == nullptr || iface->name == nullptr || iface->methods == nullptr ||
        iface->count == 0) {
        return zor::ERR_BAD_PARAM;
    }
    const size_t len = std::strlen(iface->name);
    if (len == 0 || len >= zor::ZOR_NAME_SIZE) return zor::ERR_BAD_PARAM;
    zor::zorcore* rt = get_zor();
    if (rt == nullptr) return zor::ERR_NOT_FOUND;
    c_handler* h = new (std::nothrow) c_handler(iface);
    if (h == nullptr) return zor::ERR_NO_BUFFER;
    // Replace: a stub of this name takes the handler as its replacer. The dispatcher takes
    // the handler over in every outcome.
    return rt->get_dispatcher().register_handler(h, true);
}

int32_t zor_c_unregister(const zor_c_interface* iface) {
    if (iface == nullptr || iface->name == nullptr) return zor::ERR_BAD_PARAM;
    zor::zorcore* rt = get_zor();
    if (rt == nullptr) return zor::ERR_NOT_FOUND;
    zor::msg_dispatcher& d = rt->get_dispatcher();
    const int slot = d.get_handler_type(iface->name);
    zor::msg_handler* h = d.get_handler(slot);
    if (h == nullptr) return zor::ERR_NOT_FOUND;
    if (zor::serves(h, iface)) return d.unregister_handler(slot);
    zor::msg_stub* stub = dynamic_cast<zor::msg_stub*>(h);
    if (stub != nullptr && zor::serves(stub->get_replacer(), iface)) {
        stub->set_replacer(nullptr);  // deletes the handler; the stub is unloaded again
        return 0;
    }
    return zor::ERR_NOT_FOUND;
}

int32_t zor_c_vreply(zor_call* call, int32_t hret, const char* fmt, va_list ap) {
    if (call == nullptr || call->ch == nullptr) return zor::ERR_NO_DISPATCHER;
    return call->ch->vsend_reply(*call->hdr, hret, fmt, ap);
}

int32_t zor_c_reply(zor_call* call, int32_t hret, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int32_t rc = zor_c_vreply(call, hret, fmt, ap);
    va_end(ap);
    return rc;
}

int32_t zor_c_reply_raw(zor_call* call, int32_t hret, const void* data, size_t len) {
    if (call == nullptr || call->ch == nullptr) return zor::ERR_NO_DISPATCHER;
    return call->ch->send_reply_raw(*call->hdr, hret, static_cast<const char*>(data), len);
}

int32_t zor_c_reply_error(zor_call* call, int32_t code) {
    if (call == nullptr || call->ch == nullptr) return zor::ERR_NO_DISPATCHER;
    return call->ch->send_reply(*call->hdr, code);
}

int32_t zor_c_skip_reply(zor_call* call) {
    if (call == nullptr || call->ch == nullptr) return 0;
    return call->ch->skip_reply(*call->hdr);
}

const zor::msg_hdr* zor_c_header(const zor_call* call) {
    return call != nullptr ? call->hdr : nullptr;
}

}  // extern "C"
