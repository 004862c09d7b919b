// Work that other threads hand to a running server: run on loop 0's thread between two
// rounds of events, under the dispatch lock, so that it is serialized with every dispatch.
#ifndef ZOR_SRC_SERVER_TASKS_H
#define ZOR_SRC_SERVER_TASKS_H

#include <zor/server.h>

#include <functional>
#include <mutex>
#include <vector>

namespace zor {

struct server_tasks {
    std::mutex lock;  // guards queue only; never held while a task runs
    std::vector<std::function<void()>> queue;
};

// Runs every task posted so far, each under the dispatch lock. Loop 0's thread only.
void run_posted_tasks(server::state& st);

}  // namespace zor

#endif
