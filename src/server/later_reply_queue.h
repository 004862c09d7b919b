// The late answers of one serving loop (zor/later_reply.h): other threads queue them, the
// loop's thread writes them. Shared between the loop and every later_reply taken on it, so
// that an answer sent after the loop (or its server) is gone meets a closed queue, not
// freed memory.
#ifndef ZOR_SRC_SERVER_LATER_REPLY_QUEUE_H
#define ZOR_SRC_SERVER_LATER_REPLY_QUEUE_H

#include <zor/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zor {

class event_loop;

struct later_reply_queue {
    struct answer {
        uint64_t conn;
        msg_hdr hdr;
        int hret;
        std::string text;
    };
    std::mutex lock;             // guards the two below; held by senders only for a push and a wake
    event_loop* loop = nullptr;  // set while the loop serves; null: answers are refused
    std::vector<answer> answers;
};

// The loop's thread: writes every answer queued so far to its connection (one that closed
// meanwhile gets none). closing: the loop stops, and the queue refuses answers from now on.
void deliver_later_replies(event_loop& loop, later_reply_queue& q, bool closing);

}  // namespace zor

#endif
