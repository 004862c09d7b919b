// The built-in introspection interface "meta" in slot 1 of every dispatcher: counts,
// names and finds interfaces and methods, describes them as XML, and calls any method of
// any interface by name.
#include <zor/base.h>
#include <zor/dispatch.h>
#include <zor/meta.h>
#include <zor/param_text.h>
#include <zor/protocol.h>
#include <zor/types.h>

#include <sstream>
#include <string>

#include "dispatch/exec_target.h"
#include "protocol/header_fill.h"

namespace zor {

namespace {

// The largest text with its NUL that the 16-bit size field of a header can announce.
constexpr size_t max_msg_text = 0xFFFF;

// The dispatcher behind ch, or null when ch is null or has none.
msg_dispatcher* dispatcher_of(const channel* ch) {
    return ch != nullptr ? ch->get_dispatcher() : nullptr;
}

// The error answer for a channel without dispatcher; a null channel cannot be answered.
int no_dispatcher(channel* ch, const msg_hdr& hdr) {
    return ch != nullptr ? ch->send_reply(hdr, ERR_NO_DISPATCHER) : ERR_NO_DISPATCHER;
}

// A zero-filled name buffer with its string, the preset of every text output.
struct name_value {
    char buf[ZOR_NAME_SIZE] = {};
    vodavu::static_str str{buf, sizeof buf};
};

// True when the "name" value of an accepted text did not fit its buffer. The buffer keeps
// the first 63 characters of a longer name, which would then find an interface or method
// that bears only that prefix; such a name is taken as one that nothing bears. The pairs
// are read a second time only for a full buffer, into one a character larger.
bool name_was_cut(const char* text, const name_value& name) {
    if (name.str.length() < sizeof name.buf - 1) return false;
    char wider_buf[sizeof name.buf + 1] = {};
    vodavu::static_str wider(wider_buf, sizeof wider_buf);
    param::read_param_str(text, "name", wider);
    return wider.length() > name.str.length();
}

// Answers name="TEXT"; with each '"' and backslash in TEXT escaped by a backslash, so that a peer's
// value reader (and the library's own) reads the text back unchanged; a text without
// those characters is sent exactly as it stands. A text that cannot fit one answer even
// before escaping gets the channel's ERR_FORMAT, as an unescaped one would.
int send_quoted_name(channel* ch, const msg_hdr& hdr, const char* text) {
    char escaped[2 * MSG_TEXT_MAX + 1];
    size_t n = 0;
    for (const char* p = text; *p != '\0' && n + 2 < sizeof escaped; ++p) {
        if (*p == '"' || *p == '\\') escaped[n++] = '\\';
        escaped[n++] = *p;
    }
    escaped[n] = '\0';
    return ch->send_reply(hdr, 0, "name=\"%s\";", escaped);
}

// The text of a request; a method called directly without one reads the empty text.
const char* text_of(const char* para) { return para != nullptr ? para : ""; }

// "iname" and "mnum": reads "ifid" and gives the handler in that slot. Null when there is
// none to give, with result set to what the caller returns: the error answer's send result
// (ERR_BAD_PARAM for a malformed text, missing for an empty slot, ERR_NO_DISPATCHER without
// dispatcher), or ERR_NO_DISPATCHER for a null channel, which cannot be answered.
const msg_handler* handler_at_ifid(channel* ch, const msg_hdr& hdr, const char* para, int missing,
                                   int& result) {
    if (ch == nullptr) {
        result = ERR_NO_DISPATCHER;
        return nullptr;
    }
    int ifid = -1;
    if (*param::read_param_int(text_of(para), "ifid", ifid) != ';') {
        result = ch->send_reply(hdr, ERR_BAD_PARAM);
        return nullptr;
    }
    msg_dispatcher* disp = dispatcher_of(ch);
    if (disp == nullptr) {
        result = no_dispatcher(ch, hdr);
        return nullptr;
    }
    const msg_handler* handler = disp->get_handler(ifid);
    if (handler == nullptr) result = ch->send_reply(hdr, missing);
    return handler;
}

// "mname" and "mdesc": read ifid and funid, then answer name="..."; with what lookup
// gives for funid on the interface in slot ifid (the empty text when it gives none).
int answer_method_text(channel* ch, const msg_hdr& hdr, const char* para,
                       const char* (msg_handler::*lookup)(int) const) {
    if (ch == nullptr) return ERR_NO_DISPATCHER;
    int ifid = -1;
    int funid = -1;
    if (*param::read_param_int_int(text_of(para), "ifid", ifid, "funid", funid) != ';') {
        return ch->send_reply(hdr, ERR_BAD_PARAM);
    }
    msg_dispatcher* disp = dispatcher_of(ch);
    if (disp == nullptr) return no_dispatcher(ch, hdr);
    const msg_handler* handler = disp->get_handler(ifid);
    if (handler == nullptr) return ch->send_reply(hdr, ERR_NO_INTERFACE);
    const char* text = (handler->*lookup)(funid);
    return send_quoted_name(ch, hdr, text != nullptr ? text : "");
}

}  // namespace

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

meta_handler::meta_handler() : msg_cache(m_fun_caches, 12) {}

meta_handler::~meta_handler() = default;

const char* meta_handler::get_name() const { return "meta"; }

bool meta_handler::concurrent(int index) const { return index != 8; }  // 8: "exec"

int meta_handler::doGetIfNum(channel* ch, const msg_hdr& hdr, const char*) {
    msg_dispatcher* disp = dispatcher_of(ch);
    if (disp == nullptr) return no_dispatcher(ch, hdr);
    return ch->send_reply(hdr, 0, "num=%d;", static_cast<int>(disp->get_handler_count()));
}

int meta_handler::doGetIfName(channel* ch, const msg_hdr& hdr, const char* para) {
    int result = 0;
    const msg_handler* handler = handler_at_ifid(ch, hdr, para, ERR_NOT_FOUND, result);
    return handler != nullptr ? send_quoted_name(ch, hdr, handler->get_name()) : result;
}

int meta_handler::doFindIf(channel* ch, const msg_hdr& hdr, const char* para) {
    if (ch == nullptr) return ERR_NO_DISPATCHER;
    name_value name;
    if (*param::read_param_str(text_of(para), "name", name.str) != ';') {
        return ch->send_reply(hdr, ERR_BAD_PARAM);
    }
    msg_dispatcher* disp = dispatcher_of(ch);
    if (disp == nullptr) return ERR_NO_DISPATCHER;
    // A name that no interface has answers the lookup's own code as the id, with hret 0.
    const int ifid = name_was_cut(text_of(para), name) ? static_cast<int>(ERR_NOT_FOUND)
                                                       : disp->get_handler_type(name.str.c_str());
    return ch->send_reply(hdr, 0, "ifid=%d;", ifid);
}

int meta_handler::doGetMethodNum(channel* ch, const msg_hdr& hdr, const char* para) {
    int result = 0;
    const msg_handler* handler = handler_at_ifid(ch, hdr, para, ERR_NO_INTERFACE, result);
    return handler != nullptr ? ch->send_reply(hdr, 0, "num=%d;", handler->get_method_count())
                              : result;
}

int meta_handler::doGetMethodName(channel* ch, const msg_hdr& hdr, const char* para) {
    return answer_method_text(ch, hdr, para, &msg_handler::get_method_name);
}

int meta_handler::doGetMethodDesc(channel* ch, const msg_hdr& hdr, const char* para) {
    // The answer's key is "name", like that of "mname".
    return answer_method_text(ch, hdr, para, &msg_handler::get_method_desc);
}

int meta_handler::doFindMethod(channel* ch, const msg_hdr& hdr, const char* para) {
    if (ch == nullptr) return ERR_NO_DISPATCHER;
    int ifid = -1;
    name_value name;
    if (*param::read_param_int_str(text_of(para), "ifid", ifid, "name", name.str) != ';') {
        return ch->send_reply(hdr, ERR_BAD_PARAM);
    }
    msg_dispatcher* disp = dispatcher_of(ch);
    if (disp == nullptr) return no_dispatcher(ch, hdr);
    const msg_handler* handler = disp->get_handler(ifid);
    if (handler == nullptr) return ch->send_reply(hdr, ERR_NO_INTERFACE);
    const int funid = name_was_cut(text_of(para), name) ? -1 : handler->name2id(name.str.c_str());
    return ch->send_reply(hdr, 0, "funid=%d;", funid);
}

int meta_handler::doExec(channel* ch, const msg_hdr& hdr, const char* para) {
    if (ch == nullptr) return ERR_NO_DISPATCHER;
    msg_hdr cmd = hdr;
    const char* text = text_of(para);
    // A request may name "exec" itself, any number of times over. Such a nested call is
    // taken in this loop instead of by recursion, so that the depth of a peer's text cannot
    // exhaust the stack; its answers are the same, as it sees the same header.
    for (;;) {
        // if_name.method_name:method_param
        char if_name[ZOR_NAME_SIZE];
        char method_name[ZOR_NAME_SIZE];
        const char* p = param::copy_name(text, if_name, sizeof if_name);
        if (*p != '.') return ch->send_reply(cmd, ERR_BAD_PARAM);
        p = param::copy_name(p + 1, method_name, sizeof method_name);
        if (*p != ':') return ch->send_reply(cmd, ERR_BAD_PARAM);
        const char* method_param = p + 1;

        msg_dispatcher* disp = dispatcher_of(ch);
        if (disp == nullptr) return no_dispatcher(ch, cmd);
        const int ifid = disp->get_handler_type(if_name);
        if (ifid < 0) return ch->send_reply(cmd, ERR_NOT_FOUND);
        msg_handler* handler = disp->get_handler(ifid);
        if (handler == nullptr) return ch->send_reply(cmd, ERR_NOT_FOUND);

        // The target sees a header of its own, so that its answers carry its ids and the
        // serial of this command. A missing method name (-1) becomes id 65535.
        msg_hdr target = cmd;
        target.ifid = static_cast<uint16_t>(ifid);
        target.method = static_cast<uint16_t>(handler->name2id(method_name));

        // The method runs on the object whose table it comes from (a stub's replacer, for
        // a stub), called directly as on_cmd calls it.
        msg_handler* owner = nullptr;
        const msg_fun fun = handler->find_method(static_cast<int>(target.method), owner);
        if (fun == nullptr || owner == nullptr) {
            if (target.method == 0xFFFF) return ch->send_reply(cmd, ERR_NOT_FOUND);
            // The interface lists the method and cannot run it now (a stub whose plugin did
            // not load): its own answer says why, as it does to a call by id.
            return handler->on_message(ch, target, method_param);
        }
        if (fun != to_msg_fun(&meta_handler::doExec)) {
            return (owner->*fun)(ch, target, method_param);
        }
        cmd = target;
        text = method_param;
    }
}

namespace {

// Names exec's method for a function outside meta_handler that must recognise it.
struct exec_method : meta_handler {
    static msg_fun fun() { return to_msg_fun(&exec_method::doExec); }
};

}  // namespace

bool exec_target(const msg_dispatcher& d, const char* text, uint16_t& ifid, uint16_t& method) {
    // The same steps as doExec, without calling anything: each round takes one prefix.
    for (;;) {
        char if_name[ZOR_NAME_SIZE];
        char method_name[ZOR_NAME_SIZE];
        const char* p = param::copy_name(text_of(text), if_name, sizeof if_name);
        if (*p != '.') return false;
        p = param::copy_name(p + 1, method_name, sizeof method_name);
        if (*p != ':') return false;
        const int slot = d.get_handler_type(if_name);
        const msg_handler* handler = slot < 0 ? nullptr : d.get_handler(slot);
        if (handler == nullptr) return false;
        const int id = handler->name2id(method_name);
        msg_handler* owner = nullptr;
        const msg_fun fun = handler->find_method(id, owner);
        if (fun == nullptr || owner == nullptr) return false;
        if (fun != exec_method::fun()) {
            ifid = static_cast<uint16_t>(slot);
            method = static_cast<uint16_t>(id);
            return true;
        }
        text = p + 1;
    }
}

// The host decides about an exit request (and may answer a refusal itself): the method
// answers nothing, and says so, so that the dispatcher does not answer ERR_EXIT.
int meta_handler::doExit(channel* ch, const msg_hdr& hdr, const char*) {
    if (ch != nullptr) ch->skip_reply(hdr);
    return ERR_EXIT;
}

int meta_handler::doRemind(channel* ch, const msg_hdr& hdr, const char*) {
    return ch != nullptr ? ch->skip_reply(hdr) : 0;
}

int meta_handler::doGetAllMsgIf(channel* ch, const msg_hdr& hdr, const char*) {
    msg_dispatcher* disp = dispatcher_of(ch);
    if (disp == nullptr) return no_dispatcher(ch, hdr);

    vodavu::xml_node node(vodavu::share_str("messages"), vodavu::xml_node::element);
    disp->print(node);
    std::ostringstream stream;
    const int rc = node.write(stream, true);
    if (rc < 0) return ch->send_reply(hdr, rc);
    const std::string text = stream.str();

    // The size field cannot announce more; a description that large is refused whole
    // rather than sent with a size that disagrees with the bytes behind the header.
    const size_t n = text.size() + 1;
    if (n > max_msg_text) return ch->send_reply(hdr, ERR_FORMAT);

    msg_hdr reply;
    fill_reply_hdr(&reply, hdr, 0, static_cast<unsigned short>(n), 0);
    return ch->send_message(reply, text.c_str(), static_cast<unsigned>(n));
}

}  // namespace zor
