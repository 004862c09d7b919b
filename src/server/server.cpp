// The server: owns the listeners and the loops, starts and stops them.
#include <zor/server.h>

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "server/server_state.h"

namespace zor {

void server::state::request_stop() {
    m_stopping.store(true);
    const unsigned n = ready.load();
    for (unsigned i = 0; i < n; ++i) loops[i]->wake();
}

void server::state::fail(const std::string& why) {
    server_event e{server_event::failure};
    e.detail = why.c_str();
    emit(e);
    failed.store(true);
    request_stop();
}

server::server(zorcore& core, server_settings settings)
    : m_state(std::make_unique<state>(core, std::move(settings))) {
    if (m_state->settings.loops == 0) m_state->settings.loops = 1;
    m_state->loops.reserve(m_state->settings.loops);
}

server::~server() {
    stop();
    wait();
    // Connections first: they refer to the listeners they came from.
    for (auto& loop : m_state->loops) loop->close_all();
    m_state->listeners.clear();
}

int server::listen(const address& a, std::string* err) {
    auto l = std::unique_ptr<listener>(new (std::nothrow) listener());
    std::string why;
    if (!l) return (err ? *err = "no memory for a listener" : why), ERR_NO_BUFFER;
    int r = l->open(a, m_state->settings.socket_mode, why);
    if (r < 0) {
        if (err) *err = why;
        return r;  // l's destructor closes it and removes a file it made
    }
    if (!l->local && !l->loopback) {
        server_event e{server_event::warning};
        std::string w = l->text + " accepts peers from the network; they are not authenticated";
        e.listener = l->text.c_str();
        e.detail = w.c_str();
        m_state->emit(e);
    }
    m_state->listeners.push_back(std::move(l));
    return 0;
}

int server::adopt(int fd, std::string* err) {
    auto l = std::unique_ptr<listener>(new (std::nothrow) listener());
    std::string why;
    if (!l) return (err ? *err = "no memory for a listener" : why), ERR_NO_BUFFER;
    int r = l->adopt(fd, why);
    if (r < 0) {
        l->fd = -1;  // not ours to close
        if (err) *err = why;
        return r;
    }
    m_state->listeners.push_back(std::move(l));
    return 0;
}

std::vector<std::string> server::listening() const {
    std::vector<std::string> out;
    for (const auto& l : m_state->listeners) out.push_back(l->text);
    return out;
}

unsigned server::loop_count() const { return m_state->settings.loops; }

size_t server::connection_count() const { return m_state->connections.load(); }

namespace {

// Creates the loops and puts the listeners into loop 0's set.
int prepare(server::state& st) {
    std::string err;
    while (st.loops.size() < st.settings.loops) {
        auto loop = std::unique_ptr<event_loop>(
            new (std::nothrow) event_loop(st, static_cast<unsigned>(st.loops.size())));
        if (!loop) {
            st.fail("no memory for a serving loop");
            return ERR_FAILED;
        }
        int r = loop->open(err);
        st.loops.push_back(std::move(loop));  // capacity reserved: never reallocates
        if (r < 0) {
            st.fail(err);
            return ERR_FAILED;
        }
        st.ready.store(static_cast<unsigned>(st.loops.size()));
    }
    for (auto& l : st.listeners) {
        if (!st.loops[0]->watch(l->fd, EPOLLIN, l.get())) {
            st.fail("cannot watch " + l->text + ": " + std::strerror(errno));
            return ERR_FAILED;
        }
    }
    return 0;
}

// Starts loops [first, n) in threads of their own.
int start_threads(server::state& st, unsigned first) {
    for (unsigned i = first; i < st.loops.size(); ++i) {
        try {
            event_loop* loop = st.loops[i].get();
            st.threads.emplace_back([loop] { loop->run(); });
        } catch (const std::exception&) {
            st.fail("cannot start serving loop " + std::to_string(i));
            return ERR_FAILED;
        }
    }
    return 0;
}

}  // namespace

int server::run() {
    if (m_state->running.exchange(true)) return ERR_EXISTS;
    if (prepare(*m_state) == 0 && start_threads(*m_state, 1) == 0) m_state->loops[0]->run();
    m_state->request_stop();
    for (std::thread& t : m_state->threads) t.join();
    m_state->threads.clear();
    return m_state->failed.load() ? ERR_FAILED : 0;
}

int server::start() {
    if (m_state->running.exchange(true)) return ERR_EXISTS;
    if (prepare(*m_state) < 0 || start_threads(*m_state, 0) < 0) {
        wait();
        return ERR_FAILED;
    }
    return 0;
}

void server::stop() { m_state->request_stop(); }

int server::wait() {
    for (std::thread& t : m_state->threads) t.join();
    m_state->threads.clear();
    return m_state->failed.load() ? ERR_FAILED : 0;
}

}  // namespace zor
