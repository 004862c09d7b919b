// zor/later_reply.h: answering a command after its dispatch returned.
//
// A method whose work takes long (it waits on another process, say) must not hold its
// serving loop, nor the dispatch lock that the other loops wait on: it takes the answer
// over with a `later_reply`, returns at once, and has the work done beside the loops (a
// thread of its own). Whoever finishes the work sends the answer from any thread; the
// connection's loop writes it between two rounds of events, in order with the
// connection's other answers. The peer waits for it as for any answer, within its own
// deadline.
//
// Safety: the object holds no pointer to the connection, only its id and a reference to
// its loop's queue of late answers, which outlives the server. An answer whose connection
// closed meanwhile is dropped; one sent after the loop stopped (the server stopped, was
// destroyed, or handed its connections over) is refused with ERR_CLOSED. A loop that is
// stopping writes the late answers queued before the stop, then its last output, so an
// answer sent before stop() reaches the peer, or travels with the connection when the
// connection is detached for a hand-over.
//
// Threads: take() on the serving thread, inside the dispatch of hdr; send() and pending()
// from any thread, one thread at a time per object. Movable, not copyable.
#ifndef ZOR_LATER_REPLY_H
#define ZOR_LATER_REPLY_H

#include <zor/types.h>

#include <memory>
#include <string>

namespace zor {

class channel;
struct later_reply_queue;  // inside the library

class ZOR_API later_reply {
   public:
    later_reply();
    ~later_reply();
    later_reply(later_reply&& other) noexcept;
    later_reply& operator=(later_reply&& other) noexcept;
    later_reply(const later_reply&) = delete;
    later_reply& operator=(const later_reply&) = delete;

    // Takes over the answer to command hdr, which arrived on ch: the dispatch then counts
    // it as answered (skip_reply) and the method returns without answering. Returns 0;
    // ERR_UNSUPPORTED when ch is not a connection of a server (nothing changed: the method
    // answers as usual); ERR_EXISTS when this object holds an answer not yet sent.
    int take(channel* ch, const msg_hdr& hdr);

    // Queues the answer with result hret and text (a parameter text, or "" for none) on the
    // connection's loop and wakes it. Once per take. Returns 0 once queued (the answer is
    // dropped if the connection closed meanwhile); ERR_CLOSED when the loop no longer
    // serves; ERR_BAD_PARAM when nothing was taken or the answer went already; ERR_FORMAT
    // when text is longer than 1023 characters; ERR_NO_BUFFER when it cannot be queued.
    int send(int hret, const std::string& text);

    // True between a take() and its send().
    bool pending() const { return m_queue != nullptr; }

   private:
    std::shared_ptr<later_reply_queue> m_queue;
    uint64_t m_conn = 0;
    msg_hdr m_hdr{};
};

}  // namespace zor

#endif
