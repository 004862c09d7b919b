// The built-in introspection interface "meta" in slot 1 of every dispatcher.
#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/meta.h>
#include <zor/protocol.h>
#include <zor/types.h>

namespace zor {

// A row holds the method name, its handler and a text that, for most rows, lists the inputs before
// the ';' and the outputs after it. Row 0 is empty, so "inum" sits at index 1. Moving a row
// changes the index of those after it.
const msg_cache::method meta_handler::m_fun_caches[12] = {
    {nullptr, nullptr, nullptr},
    {"inum", to_msg_fun(&meta_handler::doGetIfNum), ";num=%d"},
    {"iname", to_msg_fun(&meta_handler::doGetIfName), "ifid=%d;name=%s"},
    {"findi", to_msg_fun(&meta_handler::doFindIf), "name=%s;ifid=%d"},
    {"mnum", to_msg_fun(&meta_handler::doGetMethodNum), "ifid=%d;num=%d"},
    {"mname", to_msg_fun(&meta_handler::doGetMethodName), "ifid=%d,funid=%d;name=%s"},
    {"mdesc", to_msg_fun(&meta_handler::doGetMethodDesc), "ifid=%d,funid=%d;desc=%s"},
    {"findm", to_msg_fun(&meta_handler::doFindMethod), "ifid=%d,name=%s;funid=%d"},
    {"exec", to_msg_fun(&meta_handler::doExec), "if_name.method_name:method_param;"},
    {"exit", to_msg_fun(&meta_handler::doExit), "exit system"},
    {"remind", to_msg_fun(&meta_handler::doRemind), ""},
    {"msgs", to_msg_fun(&meta_handler::doGetAllMsgIf), ""},
};

// The 12 is written by hand and must equal the length of m_fun_caches; change both when a row is
// added or removed.
meta_handler::meta_handler() : msg_cache(m_fun_caches, 12) {}

meta_handler::~meta_handler() = default;

const char* meta_handler::get_name() const { return "meta"; }

// Counts the handlers of the dispatcher behind the channel. Without a dispatcher the caller still
// gets a reply, carrying ERR_NO_DISPATCHER. The cast matches the count to "%d"; three handlers
// give "num=3;".
int meta_handler::doGetIfNum(channel* ch, const msg_hdr& hdr, const char*) {
    msg_dispatcher* disp = ch->get_dispatcher();
    if (disp == nullptr) return ch->send_reply(hdr, ERR_NO_DISPATCHER);
    return ch->send_reply(hdr, 0, "num=%d;", static_cast<int>(disp->get_handler_count()));
}

// Replies with the error code alone and does not read the parameters, so the caller gets an answer
// instead of waiting for one.
int meta_handler::doGetIfName(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

int meta_handler::doFindIf(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

int meta_handler::doGetMethodNum(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

int meta_handler::doGetMethodName(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

int meta_handler::doGetMethodDesc(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

int meta_handler::doFindMethod(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

int meta_handler::doExec(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

// Sends no reply: the request takes effect through the returned ERR_EXIT, which the code that
// invoked the method has to act on.
int meta_handler::doExit(channel*, const msg_hdr&, const char*) { return ERR_EXIT; }

// Accepts the message and returns success without sending a reply.
int meta_handler::doRemind(channel*, const msg_hdr&, const char*) { return 0; }

int meta_handler::doGetAllMsgIf(channel* ch, const msg_hdr& hdr, const char*) {
    return ch->send_reply(hdr, ERR_UNSUPPORTED);
}

}  // namespace zor
