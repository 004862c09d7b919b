// Thread tables (`threads`, `thread`) over std::thread. A thread's function polls its stop
// flag; a stop request sets the flag and calls the thread's waker, so a thread blocked in
// a wait (an epoll_wait on an eventfd, say) can be woken. The only threads this library
// ever starts are the ones a host asks for here.
#include <cxxabi.h>
#include <zor/base.h>

#include <new>
#include <system_error>

namespace vodavu {

using namespace zor;

namespace {
// The table thread that runs on this OS thread, if any. Set by the thread itself, so a
// thread can recognise itself without reading its std::thread, which its starter may
// still be writing.
thread_local const thread* t_current = nullptr;

// Slots are read and written atomically: stop_all may run on any thread (a table thread
// that stops the process, a signal watcher) while the owner fills or frees a slot. A
// thread may even stop its table before start has stored it in its slot.
thread* load_slot(thread* const& slot) { return __atomic_load_n(&slot, __ATOMIC_ACQUIRE); }
void store_slot(thread*& slot, thread* t) { __atomic_store_n(&slot, t, __ATOMIC_RELEASE); }
}  // namespace

/* thread */

thread::thread(function fn, std::function<void()> waker) : m_waker(std::move(waker)) {
    // Flags and waker exist before the thread runs.
    m_thread = std::thread([this, fn = std::move(fn)]() mutable {
        t_current = this;
        try {
            if (fn) fn(*this);
        } catch (abi::__forced_unwind&) {
            // Thread cancellation unwinds through here and must go on.
            m_active.store(false, std::memory_order_release);
            throw;
        } catch (...) {
            // An exception from the function ends this thread, not the process.
        }
        // Last of all: once false, the owner may wait for the thread and delete it.
        m_active.store(false, std::memory_order_release);
    });
}

thread::~thread() {
    request_stop();
    if (t_current == this) {
        m_thread.detach();  // a thread cannot wait for itself
    } else if (m_thread.joinable()) {
        m_thread.join();
    }
}

void thread::request_stop() {
    m_stop.store(true, std::memory_order_release);
    // A thread that has ended waits on nothing; its waker's target may be gone already.
    if (m_waker && is_activated()) {
        try {
            m_waker();
        } catch (...) {
            // The flag is set; a waker that fails leaves the thread to notice it by polling.
        }
    }
}

int thread::wait_done() {
    if (t_current == this) return ERR_FAILED;
    if (m_thread.joinable()) m_thread.join();
    return 0;
}

/* threads */

threads::threads(unsigned capacity)
    : m_capacity(capacity), m_slots(new (std::nothrow) thread*[capacity]()) {
    if (!m_slots) m_capacity = 0;  // without memory the table has no slots
}

threads::~threads() {
    stop_all();
    for (unsigned i = 0; i < m_capacity; ++i) {
        thread* t = load_slot(m_slots[i]);
        if (t == nullptr) continue;
        store_slot(m_slots[i], nullptr);
        if (t == t_current) {
            // The table is destroyed by one of its own threads: that thread still runs and
            // writes its flag at the end, so its record is left to it rather than freed.
            t->m_thread.detach();
            continue;
        }
        delete t;
    }
}

int threads::start(thread::function fn, std::function<void()> waker) {
    unsigned slot = 0;
    while (slot < m_capacity && load_slot(m_slots[slot]) != nullptr) ++slot;
    if (slot == m_capacity) return ERR_NO_SLOT;
    try {
        store_slot(m_slots[slot], new thread(std::move(fn), std::move(waker)));
    } catch (const std::system_error&) {
        return ERR_FAILED;  // the system cannot start another thread
    } catch (const std::bad_alloc&) {
        return ERR_FAILED;
    }
    return static_cast<int>(slot);
}

unsigned threads::count() const {
    unsigned n = 0;
    for (unsigned i = 0; i < m_capacity; ++i) {
        if (load_slot(m_slots[i]) != nullptr) ++n;
    }
    return n;
}

thread* threads::get_thread(unsigned i) const {
    return i < m_capacity ? load_slot(m_slots[i]) : nullptr;
}

int threads::free_thread(unsigned i) {
    thread* t = get_thread(i);
    if (t == nullptr) return ERR_NOT_FOUND;
    int r = t->wait_done();
    if (r < 0) return r;  // called from that very thread: it keeps its slot
    store_slot(m_slots[i], nullptr);
    delete t;
    return 0;
}

int threads::stop_all() {
    for (unsigned i = 0; i < m_capacity; ++i) {
        thread* t = load_slot(m_slots[i]);
        if (t != nullptr) t->request_stop();
    }
    return 0;
}

}  // namespace vodavu
