// The dispatcher: 128 interface slots and the host's own interface beside them,
// registration and removal of handlers, routing of received messages by ifid, and the
// interface description of every occupied slot.
#include <zor/dispatch.h>
#include <zor/meta.h>

#include <cstring>

namespace zor {

namespace {

// True when handler is named name. A handler without a name matches nothing.
bool has_name(const msg_handler* handler, const char* name) {
    const char* own = handler->get_name();
    return own != nullptr && std::strcmp(own, name) == 0;
}

}  // namespace

msg_dispatcher::msg_dispatcher() : m_handlers{}, m_handler_count(0) {
    // The meta interface sits in slot 1 of every dispatcher from the start, placed directly.
    m_handlers[1] = new meta_handler();
    m_handler_count = 1;
}

msg_dispatcher::~msg_dispatcher() { clear(); }

int msg_dispatcher::get_handler_type(const char* name) const {
    if (name == nullptr) return ERR_NOT_FOUND;
    for (unsigned i = 1; i < max_handlers; ++i) {
        if (m_handlers[i] != nullptr && has_name(m_handlers[i], name)) return static_cast<int>(i);
    }
    if (m_host != nullptr && has_name(m_host, name)) return host_ifid;
    return ERR_NOT_FOUND;
}

int msg_dispatcher::register_handler(msg_handler* handler, bool replace) {
    if (handler == nullptr) return ERR_NOT_FOUND;
    const int t = get_handler_type(handler->get_name());
    if (t >= 0) {
        // The very object already in the slot: deleting it would leave the slot dangling.
        if (get_handler(t) == handler) return ERR_EXISTS;
        if (replace) {
            if (get_handler(t)->set_replacer(handler)) return t;
            delete handler;
            return ERR_LOCKED;
        }
        delete handler;
        return ERR_EXISTS;
    }
    for (unsigned i = 1; i < max_handlers; ++i) {
        if (m_handlers[i] == nullptr) {
            m_handlers[i] = handler;
            ++m_handler_count;
            return static_cast<int>(i);
        }
    }
    delete handler;
    return ERR_NO_SLOT;
}

int msg_dispatcher::register_handler(int index, msg_handler* handler, bool replace) {
    if (handler == nullptr) return ERR_NOT_FOUND;
    if (index < 1) return register_handler(handler, replace);
    if (index == host_ifid) return register_host(handler);
    if (index >= static_cast<int>(max_handlers)) {
        delete handler;
        return ERR_NOT_FOUND;
    }
    const int t = get_handler_type(handler->get_name());
    if (t >= 0 && get_handler(t) == handler) return ERR_EXISTS;
    if (t == index && replace) {
        if (m_handlers[index]->set_replacer(handler)) return index;
        delete handler;
        return ERR_LOCKED;
    }
    // The name elsewhere, the name here without replace, or another name in the slot.
    if (t >= 0 || m_handlers[index] != nullptr) {
        delete handler;
        return ERR_EXISTS;
    }
    m_handlers[index] = handler;
    ++m_handler_count;
    return index;
}

int msg_dispatcher::register_host(msg_handler* handler) {
    // One host interface, under a name no slot bears: a second one, or a name found in
    // two places, would leave calls by name to whichever is found first.
    const int t = get_handler_type(handler->get_name());
    if (t >= 0 && get_handler(t) == handler) return ERR_EXISTS;
    if (t >= 0 || m_host != nullptr) {
        delete handler;
        return ERR_EXISTS;
    }
    m_host = handler;
    ++m_handler_count;
    return host_ifid;
}

int msg_dispatcher::unregister_handler(int index) {
    if (index == host_ifid) {
        msg_handler* handler = m_host;
        if (handler != nullptr) {
            m_host = nullptr;
            --m_handler_count;
            delete handler;
        }
        return 0;
    }
    if (index < 0 || index >= static_cast<int>(max_handlers)) return ERR_NOT_FOUND;
    msg_handler* handler = m_handlers[index];
    if (handler != nullptr) {
        // Empty the slot first: the handler's destructor then sees a consistent table.
        m_handlers[index] = nullptr;
        --m_handler_count;
        delete handler;
    }
    return 0;
}

int msg_dispatcher::dispatch(channel* ch, const msg_hdr& hdr, const char* data) {
    msg_handler* handler = get_handler(hdr.ifid);
    // A reply is consumed, never answered: answering it could start an endless exchange
    // between two hosts.
    if ((hdr.flag & FLAG_REPLY) != 0 || ch == nullptr) {
        return handler != nullptr ? handler->on_message(ch, hdr, data) : ERR_NOT_FOUND;
    }
    // Whatever failed on the way (no interface, no method, a stub that cannot load, a
    // method that failed before it answered), the caller hears the code instead of
    // waiting out its time limit. The send's own result does not change the outcome.
    const unsigned answers = ch->get_answer_count();
    int r = 0;
    if (handler != nullptr) {
        r = handler->on_message(ch, hdr, data);
    } else {
        // The flag is judged first, as a handler judges it.
        r = (hdr.flag & FLAG_COMMAND) != 0 ? ERR_NOT_FOUND : ERR_BAD_FLAG;
    }
    if (r < 0 && ch->get_answer_count() == answers) ch->send_reply(hdr, r);
    return r;
}

void msg_dispatcher::clear() {
    for (unsigned i = 0; i < max_handlers; ++i) unregister_handler(static_cast<int>(i));
    unregister_handler(host_ifid);
}

void msg_dispatcher::print(vodavu::xml_node& node) const {
    for (unsigned i = 0; i < max_handlers; ++i) {
        if (m_handlers[i] == nullptr) continue;
        vodavu::xml_node child = node.add(vodavu::share_str("msgif"), vodavu::xml_node::element);
        child.get_attrs().write("ifno", static_cast<int>(i));
        m_handlers[i]->print(child);
    }
    if (m_host != nullptr) {
        vodavu::xml_node child = node.add(vodavu::share_str("msgif"), vodavu::xml_node::element);
        child.get_attrs().write("ifno", static_cast<int>(host_ifid));
        m_host->print(child);
    }
}

}  // namespace zor
