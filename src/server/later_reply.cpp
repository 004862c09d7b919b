// Answers sent after their dispatch returned: queued from any thread on the connection's
// loop, written by the loop between two rounds of events.
#include <zor/later_reply.h>
#include <zor/protocol.h>

#include <new>
#include <utility>

#include "server/connection.h"
#include "server/event_loop.h"
#include "server/later_reply_queue.h"

namespace zor {

namespace {

// The longest formatted text a reply carries (see channel::send_reply).
constexpr size_t formatted_text_max = 1023;

}  // namespace

later_reply::later_reply() = default;

later_reply::~later_reply() = default;

later_reply::later_reply(later_reply&& other) noexcept
    : m_queue(std::move(other.m_queue)), m_conn(other.m_conn), m_hdr(other.m_hdr) {
    other.m_queue.reset();
}

later_reply& later_reply::operator=(later_reply&& other) noexcept {
    if (this != &other) {
        m_queue = std::move(other.m_queue);
        other.m_queue.reset();
        m_conn = other.m_conn;
        m_hdr = other.m_hdr;
    }
    return *this;
}

int later_reply::take(channel* ch, const msg_hdr& hdr) {
    if (m_queue) return ERR_EXISTS;
    connection* c = dynamic_cast<connection*>(ch);
    if (c == nullptr) return ERR_UNSUPPORTED;
    m_queue = c->later_queue();
    m_conn = c->id;
    m_hdr = hdr;
    c->skip_reply(hdr);
    return 0;
}

int later_reply::send(int hret, const std::string& text) {
    if (!m_queue) return ERR_BAD_PARAM;
    if (text.size() > formatted_text_max) return ERR_FORMAT;
    std::shared_ptr<later_reply_queue> q = std::move(m_queue);
    m_queue.reset();
    std::lock_guard<std::mutex> g(q->lock);
    if (q->loop == nullptr) return ERR_CLOSED;
    try {
        q->answers.push_back({m_conn, m_hdr, hret, text});
    } catch (const std::bad_alloc&) {
        return ERR_NO_BUFFER;
    }
    // Under the lock: the loop clears its pointer under it before it goes.
    if (q->answers.size() == 1) q->loop->wake();
    return 0;
}

void deliver_later_replies(event_loop& loop, later_reply_queue& q, bool closing) {
    std::vector<later_reply_queue::answer> answers;
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (closing) q.loop = nullptr;
        answers.swap(q.answers);
    }
    for (const later_reply_queue::answer& a : answers) {
        if (connection* c = loop.find(a.conn)) c->answer_later(a.hdr, a.hret, a.text);
    }
}

}  // namespace zor
