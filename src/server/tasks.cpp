// Tasks posted to a running server (server::post).
#include "server/tasks.h"

#include <new>

#include "server/server_state.h"

namespace zor {

int server::state::post_task(std::function<void()> task) {
    if (!running.load() || stopping() || ready.load() == 0) return ERR_FAILED;
    {
        std::lock_guard<std::mutex> g(tasks.lock);
        try {
            tasks.queue.push_back(std::move(task));
        } catch (const std::bad_alloc&) {
            return ERR_NO_BUFFER;
        }
    }
    loops[0]->wake();
    return 0;
}

int server::post(std::function<void()> task) {
    if (!task) return ERR_BAD_PARAM;
    return m_state->post_task(std::move(task));
}

void run_posted_tasks(server::state& st) {
    std::vector<std::function<void()>> now;
    {
        std::lock_guard<std::mutex> g(st.tasks.lock);
        if (st.tasks.queue.empty()) return;
        now.swap(st.tasks.queue);
    }
    // With one loop this thread is the only one that dispatches: no lock is needed. The
    // lock is let go also when a task throws (the loop then fails, and the others must be
    // able to finish their round and stop).
    struct all_locked {
        explicit all_locked(server::state& s) : st(s) {
            if (st.shared_dispatch()) st.lock_all();
        }
        ~all_locked() {
            if (st.shared_dispatch()) st.unlock_all();
        }
        server::state& st;
    };
    for (auto& task : now) {
        all_locked alone(st);
        task();
    }
}

}  // namespace zor
