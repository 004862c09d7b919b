// The handler base: separating replies from commands, calling methods by id, error
// replies, name lookup, the interface's description element.
#include <zor/dispatch.h>

#include <cstring>

namespace zor {

/* msg_handler */

msg_handler::~msg_handler() {}

int msg_handler::on_message(channel* ch, const msg_hdr& hdr, const char* data) {
    // The reply bit wins: a header with both bits is consumed as a reply.
    if ((hdr.flag & FLAG_REPLY) != 0) return on_reply(ch, hdr, data);
    if ((hdr.flag & FLAG_COMMAND) != 0) return on_cmd(ch, hdr, data);
    return ch != nullptr ? ch->send_reply(hdr, ERR_BAD_FLAG) : ERR_BAD_FLAG;
}

int msg_handler::on_cmd(channel* ch, const msg_hdr& hdr, const char* data) {
    msg_handler* owner = nullptr;
    const msg_fun fun = find_method(static_cast<int>(hdr.method), owner);
    if (fun == nullptr || owner == nullptr) {
        return ch != nullptr ? ch->send_reply(hdr, ERR_NO_ENTRY) : ERR_NO_ENTRY;
    }
    // Methods read their text without checking for null; a message handed in without one
    // gets the empty text.
    return (owner->*fun)(ch, hdr, data != nullptr ? data : "");
}

int msg_handler::on_reply(channel*, const msg_hdr&, const char*) { return 0; }

bool msg_handler::concurrent(int) const { return false; }

msg_fun msg_handler::find_method(int id, msg_handler*& owner) const {
    owner = const_cast<msg_handler*>(this);
    return get_method(id);
}

int msg_handler::name2id(const char* name) const {
    if (name == nullptr) return -1;
    const int n = get_method_count();
    for (int id = 0; id < n; ++id) {
        const char* t = get_method_name(id);
        if (t != nullptr && std::strcmp(t, name) == 0) return id;
    }
    return -1;
}

void msg_handler::print(vodavu::xml_node& node) const {
    const int n = get_method_count();
    vodavu::attributes attrs = node.get_attrs();
    attrs.add_attr("name", get_name());
    attrs.write("mcount", n);
    for (int id = 0; id < n; ++id) {
        const char* t = get_method_name(id);
        if (t == nullptr || *t == '\0') continue;
        vodavu::xml_node child = node.add(vodavu::share_str("method"), vodavu::xml_node::element);
        vodavu::attributes method_attrs = child.get_attrs();
        method_attrs.write("idx", id);
        method_attrs.add_attr("name", t);
        const char* desc = get_method_desc(id);
        method_attrs.add_attr("desc", desc != nullptr ? desc : "");
    }
}

bool msg_handler::set_replacer(msg_handler*) { return false; }

}  // namespace zor
