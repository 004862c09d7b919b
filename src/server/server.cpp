// The server: owns the listeners and the loops, starts and stops them.
#include <arpa/inet.h>
#include <cxxabi.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/server.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "net/resolve.h"
#include "server/server_state.h"

namespace zor {

namespace {

// True (with why) when a listener already holds the TCP port of a: SO_REUSEPORT would let
// a second host of the same user share the port and silently take half its peers.
bool port_taken(const address& a, std::string& why) {
    endpoint at;
    if (!numeric_endpoint(a.ip, a.port, at)) return false;
    int probe = ::socket(at.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    int one = 1;
    setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // As the listener will be: [::] stays apart from 0.0.0.0.
    if (at.family() == AF_INET6) setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    const bool taken = ::bind(probe, reinterpret_cast<const sockaddr*>(&at.sa), at.len) != 0 &&
                       errno == EADDRINUSE;
    if (taken) why = std::strerror(EADDRINUSE);
    ::close(probe);
    return taken;
}

// The server whose loop runs on this thread, for the loop's whole run.
thread_local const server::state* t_serving = nullptr;

// Monotonic microseconds, precise.
int64_t precise_now_us() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int block_signals(const sigset_t& set) {
    const int e = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (e == 0) return 0;
    errno = e;
    return ERR_FAILED;
}

int server::state::refuse_setup(const std::string& what, std::string* err) const {
    if (!running.load()) return 0;
    if (err) {
        *err = what + (stopping() ? ": the server has stopped, and does not serve again"
                                  : ": the server serves already; listeners are added "
                                    "before run() or start()");
    }
    return ERR_EXISTS;
}

bool server::state::on_serving_thread() const { return t_serving == this; }

void server::state::loops_ended(unsigned n) {
    std::lock_guard<std::mutex> g(ended_lock);
    loops_running = n < loops_running ? loops_running - n : 0;
    if (loops_running == 0) ended.notify_all();
}

void server::state::request_stop() {
    m_stopping.store(true);
    const unsigned n = ready.load();
    for (unsigned i = 0; i < n; ++i) loops[i]->wake();
}

void server::state::lock_all() {
    for (size_t i = 0; i < loops.size(); ++i) loop_locks[i].m.lock();
}

void server::state::unlock_all() {
    for (size_t i = loops.size(); i-- > 0;) loop_locks[i].m.unlock();
}

void server::state::fail(const std::string& why) {
    server_event e{server_event::failure};
    e.detail = why.c_str();
    emit(e);
    failed.store(true);
    request_stop();
}

bool server::state::admit(const std::string& key, refusal& why) {
    size_t n = admitted.load(std::memory_order_relaxed);
    do {
        if (n >= settings.max_connections) {
            why = over_max_connections;
            return false;
        }
    } while (!admitted.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    if (key.empty()) return true;
    std::lock_guard<std::mutex> g(per_peer_lock);
    try {
        unsigned& count = per_peer[key];
        if (count >= settings.max_per_peer) {
            admitted.fetch_sub(1, std::memory_order_relaxed);
            why = over_max_per_peer;
            return false;
        }
        ++count;
    } catch (const std::bad_alloc&) {
        admitted.fetch_sub(1, std::memory_order_relaxed);
        why = over_max_per_peer;
        return false;
    }
    return true;
}

void server::state::release(const std::string& key) {
    admitted.fetch_sub(1, std::memory_order_relaxed);
    if (key.empty()) return;
    std::lock_guard<std::mutex> g(per_peer_lock);
    auto it = per_peer.find(key);
    if (it != per_peer.end() && --it->second == 0) per_peer.erase(it);
}

void server::state::read_signals() {
    signalfd_siginfo got[8];
    for (;;) {
        const ssize_t n = ::read(signal_fd, got, sizeof got);
        if (n <= 0) return;  // EAGAIN: every signal waiting is read
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof got[0]; ++i) {
            const int signo = static_cast<int>(got[i].ssi_signo);
            if (on_signal) on_signal(signo);
            if (signo == SIGINT || signo == SIGTERM) request_stop();
        }
    }
}

void server::state::note_refusal(refusal why) {
    m_refused[why].fetch_add(1, std::memory_order_relaxed);
    report_refusals();
}

bool server::state::report_refusals() {
    if (!refusals_waiting()) return false;
    // The precise clock: two reports are a whole second apart on the clock the program
    // measures with, where the coarse one let them land a few milliseconds short of it.
    const int64_t now = precise_now_us();
    int64_t last = m_last_report_us.load(std::memory_order_relaxed);
    if (now - last < 1000000) return true;
    // One loop reports; the others see the time it took.
    if (!m_last_report_us.compare_exchange_strong(last, now)) return true;
    const uint64_t conns = m_refused[over_max_connections].exchange(0);
    const uint64_t peers = m_refused[over_max_per_peer].exchange(0);
    const uint64_t fds = m_refused[out_of_descriptors].exchange(0);
    std::string detail = "turned away " + std::to_string(conns + peers + fds) +
                         " connection(s) since the last report:";
    const char* sep = " ";
    if (conns) {
        detail += sep + std::to_string(conns) + " over the connection limit (" +
                  std::to_string(settings.max_connections) + ")";
        sep = ", ";
    }
    if (peers) {
        detail += sep + std::to_string(peers) + " over the limit per peer (" +
                  std::to_string(settings.max_per_peer) + ")";
        sep = ", ";
    }
    if (fds) {
        detail += sep + std::to_string(fds) +
                  " at the descriptor limit (accepting paused for a while each time; " +
                  std::to_string(connections.load()) + " connections open)";
    }
    server_event e{server_event::limited};
    e.code = static_cast<int>(conns + peers + fds);
    e.detail = detail.c_str();
    emit(e);
    return false;
}

size_t default_max_connections() {
    rlimit rl{};
    size_t limit = 1024;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0)
        limit = rl.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<size_t>(rl.rlim_cur);
    // An eighth and 32 more stay for listeners, reserves, plugins, logs and files.
    const size_t keep = limit / 8 + 32;
    return limit > keep + 16 ? limit - keep : 16;
}

namespace {
int create_loops(server::state& st, std::string& err);
}  // namespace

server::server(zorcore& core, server_settings settings)
    : m_state(std::make_unique<state>(core, std::move(settings))) {
    if (m_state->settings.loops == 0) m_state->settings.loops = default_loop_count();
    if (m_state->settings.max_connections == 0) {
        size_t n = default_max_connections();
        // A shared-memory connection holds three descriptors more than its socket.
        const server_settings& s = m_state->settings;
        if (s.offer_shm) {
            const size_t extra = 3 * (s.shm_max_connections ? s.shm_max_connections : n);
            n = n > extra + 16 ? n - extra : n / 4 > 16 ? n / 4 : 16;
        }
        m_state->settings.max_connections = n;
    }
    m_state->loops.reserve(m_state->settings.loops);
    m_state->loop_locks.reset(new server::state::loop_lock[m_state->settings.loops]);
    m_state->monitors = std::make_unique<monitor_hub>(*m_state);
}

server::~server() {
    stop();
    {
        // A run() in another thread must be out before the state goes.
        std::unique_lock<std::mutex> g(m_state->run_lock);
        m_state->run_ended.wait(g, [this] { return !m_state->in_run; });
    }
    wait();
    // Connections first: they refer to the listeners they came from.
    for (auto& loop : m_state->loops) loop->close_all();
    m_state->listeners.clear();
    if (m_state->signal_fd >= 0) ::close(m_state->signal_fd);
}

int server::listen(const address& given, std::string* err) {
    std::lock_guard<std::recursive_mutex> setup(m_state->setup_lock);
    if (int r = m_state->refuse_setup("cannot listen on " + given.text(), err)) return r;
    if (given.kind == address::srv || given.kind == address::srv_tls) {
        if (err)
            *err = "cannot listen on " + given.text() +
                   ": SRV records name where clients go; listen on tcp:HOST:PORT or "
                   "tls:HOST:PORT";
        return ERR_BAD_PARAM;
    }
    std::vector<address> at_each;
    if (given.named()) {
        // A name: every address it has, all on one port (port 0: the one the first picks).
        std::vector<endpoint> found;
        std::string why;
        const int r = resolve_host(given.ip, given.port, net_now_ms() + listen_lookup_ms,
                                   resolver_settings{}, found, why);
        if (r < 0) {
            if (err) *err = "cannot listen on " + given.text() + ": " + why;
            return r;
        }
        for (const endpoint& e : found) {
            address one = given;
            one.ip = e.ip();
            at_each.push_back(std::move(one));
        }
    } else {
        at_each.push_back(given);
    }
    const size_t before = m_state->listeners.size();
    uint16_t port = given.port;
    for (address& a : at_each) {
        a.port = port;
        const int r = listen_at(a, err);
        if (r < 0) {
            // All of the name or nothing: the ones opened for it close again.
            m_state->listeners.resize(before);
            return r;
        }
        if (!a.inet()) continue;
        const std::string& text = m_state->listeners.back()->text;
        port = static_cast<uint16_t>(std::stoul(text.substr(text.rfind(':') + 1)));
    }
    return 0;
}

int server::listen_at(const address& a, std::string* err) {
    // A TCP port gets one listener per loop (SO_REUSEPORT), so that each loop accepts its
    // own peers; the first one's port is the port of all (port 0 picks it).
    const unsigned loops = m_state->settings.loops;
    const bool per_loop = a.inet() && loops > 1;
    std::string why;
    if (a.kind == address::tls && !m_state->tls.loaded()) {
        // Loaded once, before any peer comes; reload_tls replaces it later.
        int r = load_tls(why);
        if (r < 0) {
            if (err) *err = "cannot listen on " + a.text() + ": " + why;
            return r;
        }
    }
    if (create_loops(*m_state, why) < 0) {
        if (err) *err = why;
        return ERR_FAILED;
    }
    if (per_loop && a.port != 0 && port_taken(a, why)) {
        if (err) *err = "cannot listen on " + a.text() + ": " + why;
        return ERR_FAILED;
    }
    address at = a;
    std::vector<std::unique_ptr<listener>> made;
    for (unsigned i = 0; i < (per_loop ? loops : 1); ++i) {
        auto l = std::unique_ptr<listener>(new (std::nothrow) listener());
        if (!l) {
            if (err) *err = "no memory for a listener";
            return ERR_NO_BUFFER;
        }
        int r = l->open(at, m_state->settings.socket_mode, per_loop, why);
        if (r < 0) {
            if (err) *err = why;
            return r;  // the destructors close what was opened and remove a file made
        }
        if (per_loop) {
            l->loop = static_cast<int>(i);
            at.port = static_cast<uint16_t>(std::stoul(l->text.substr(l->text.rfind(':') + 1)));
        }
        made.push_back(std::move(l));
    }
    const listener& first = *made.front();
    if (!first.local && !first.loopback &&
        !(first.tls && !m_state->settings.tls.client_ca_file.empty())) {
        server_event e{server_event::warning};
        std::string w =
            first.text + (first.tls ? " accepts peers from the network; they present no "
                                      "certificate (no client CA)"
                                    : " accepts peers from the network; they are not "
                                      "authenticated");
        e.listener = first.text.c_str();
        e.detail = w.c_str();
        m_state->emit(e);
    }
    for (auto& l : made) m_state->listeners.push_back(std::move(l));
    return 0;
}

int server::adopt(int fd, std::string* err) {
    std::lock_guard<std::recursive_mutex> setup(m_state->setup_lock);
    if (int r =
            m_state->refuse_setup("cannot serve the listening socket " + std::to_string(fd), err))
        return r;
    auto l = std::unique_ptr<listener>(new (std::nothrow) listener());
    std::string why;
    if (!l) return (err ? *err = "no memory for a listener" : why), ERR_NO_BUFFER;
    if (create_loops(*m_state, why) < 0) {
        if (err) *err = why;
        return ERR_FAILED;
    }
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
    std::lock_guard<std::recursive_mutex> setup(m_state->setup_lock);
    std::vector<std::string> out;
    for (const auto& l : m_state->listeners)
        if (l->loop <= 0) out.push_back(l->text);  // a port shared by the loops, once
    return out;
}

int server::open_metrics(std::string* err) {
    state& st = *m_state;
    if (st.settings.metrics.empty() || st.metrics) return 0;
    int code = 0;
    std::string why;
    st.metrics = metrics_exporter::open(st, st.settings.metrics, code, why);
    if (st.metrics) return 0;
    if (err) *err = "metrics: " + why;
    return code;
}

std::string server::metrics_address() const {
    return m_state->metrics ? m_state->metrics->text() : std::string();
}

int server::load_tls(std::string& err) {
    const tls_server_settings& t = m_state->settings.tls;
    SSL_CTX* ctx = make_server_context(t, err);
    if (!ctx) return ERR_FAILED;
    m_state->tls.set(ctx);
    const std::string warn = key_file_warning(t.key_file);
    if (!warn.empty()) {
        server_event e{server_event::warning};
        e.detail = warn.c_str();
        m_state->emit(e);
    }
    return 0;
}

int server::reload_tls(std::string* err) {
    if (m_state->settings.tls.cert_file.empty()) {
        if (err) *err = "the server has no TLS certificate to reload";
        return ERR_UNSUPPORTED;
    }
    std::string why;
    int r = load_tls(why);
    if (r < 0 && err) *err = why;
    return r;
}

unsigned server::loop_count() const { return m_state->settings.loops; }

size_t server::connection_count() const { return m_state->connections.load(); }

namespace {

// Creates the loops (once): their epoll sets and wake-ups exist from the first listener
// on, so that what the server holds is settled before anyone connects.
int create_loops(server::state& st, std::string& err) {
    while (st.loops.size() < st.settings.loops) {
        auto loop = std::unique_ptr<event_loop>(
            new (std::nothrow) event_loop(st, static_cast<unsigned>(st.loops.size())));
        if (!loop) {
            err = "no memory for a serving loop";
            return ERR_FAILED;
        }
        int r = loop->open(err);
        st.loops.push_back(std::move(loop));  // capacity reserved: never reallocates
        if (r < 0) return ERR_FAILED;
        st.ready.store(static_cast<unsigned>(st.loops.size()));
    }
    return 0;
}

// Creates the loops if need be and puts the listeners into their sets.
int prepare(server::state& st) {
    std::string err;
    if (create_loops(st, err) < 0) {
        st.fail(err);
        return ERR_FAILED;
    }
    // A listener of its own per loop where the kernel spreads the peers (TCP); else every
    // loop watches the one listener and the kernel wakes one loop that waits (an idle
    // one) for each new peer: no loop accepts for another.
    const bool several = st.loops.size() > 1;
    const bool timeouts = st.settings.idle_timeout_ms || st.settings.message_timeout_ms;
    for (auto& l : st.listeners) {
        if (timeouts && (!l->local || st.settings.local_timeouts)) st.m_timed = true;
        for (unsigned i = 0; i < st.loops.size(); ++i) {
            if (l->loop >= 0 && static_cast<unsigned>(l->loop) != i) continue;
            uint32_t ev = EPOLLIN | (several && l->loop < 0 ? EPOLLEXCLUSIVE : 0u);
            if (!st.loops[i]->watch(l->fd, ev, l.get())) {
                st.fail("cannot watch " + l->text + ": " + std::strerror(errno));
                return ERR_FAILED;
            }
            if (!several) break;
        }
    }
    if (st.signal_fd >= 0 && !st.loops[0]->watch(st.signal_fd, EPOLLIN, &st.signal_src)) {
        st.fail(std::string("cannot watch the signals: ") + std::strerror(errno));
        return ERR_FAILED;
    }
    if (!st.settings.metrics.empty() && !st.metrics) {
        int code = 0;
        st.metrics = metrics_exporter::open(st, st.settings.metrics, code, err);
        if (!st.metrics) {
            st.fail("metrics: " + err);
            return ERR_FAILED;
        }
    }
    return 0;
}

// Runs one loop to its end. An exception that leaves the loop (a handler's own is caught
// where it was dispatched; this is anything else) must not end the program, nor leave the
// other loops serving while run() or the destructor waits for this one: the server fails
// and stops, and run() or wait() returns ERR_FAILED.
void run_loop(server::state& st, event_loop& loop) {
    t_serving = &st;
    try {
        loop.run();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        st.fail("serving loop " + std::to_string(loop.index()) +
                " ended on an exception: " + e.what());
    } catch (...) {
        st.fail("serving loop " + std::to_string(loop.index()) +
                " ended on an exception that is not a std::exception");
    }
    t_serving = nullptr;
    loop.handover_step(true);  // a hand-over asked for meanwhile gets this loop's share
    // The last touch of this loop: detach() may take its connections from now on.
    st.loops_ended(1);
}

// Starts loops [first, n) in threads of their own.
int start_threads(server::state& st, unsigned first) {
    // wait() in another thread reads the list: it is written under the lock it reads under.
    std::lock_guard<std::mutex> g(st.threads_lock);
    for (unsigned i = first; i < st.loops.size(); ++i) {
        try {
            event_loop* loop = st.loops[i].get();
            st.threads.emplace_back([&st, loop] { run_loop(st, *loop); });
        } catch (const std::exception&) {
            st.loops_ended(static_cast<unsigned>(st.loops.size()) - i);  // never to run
            st.fail("cannot start serving loop " + std::to_string(i));
            return ERR_FAILED;
        }
    }
    return 0;
}

}  // namespace

namespace {

// Takes the server from set up to serving, once: ERR_EXISTS while it serves, and
// ERR_UNSUPPORTED once it stopped (its connections may be detached by then, and stop()
// must stay final for a thread that stopped it). Counts the loops as running before any
// starts, so that detach() and wait() never see a loop that is about to run as ended.
int begin_serving(server::state& st, std::string* err) {
    if (st.running.exchange(true)) {
        if (!st.stopping()) {
            if (err) *err = "the server runs already";
            return ERR_EXISTS;
        }
        if (err) {
            *err = st.detached.load()
                       ? "the server's listeners and connections were detached; it does "
                         "not serve again"
                   : st.failed.load()
                       ? "the server failed and stopped; it does not serve again"
                       : "the server was stopped; it does not serve again (detach() hands "
                         "its listeners and connections to a new server)";
        }
        return ERR_UNSUPPORTED;
    }
    std::lock_guard<std::mutex> g(st.ended_lock);
    st.loops_running = st.settings.loops;
    return 0;
}

}  // namespace

int server::run(std::string* err) {
    server::state& st = *m_state;
    bool serve = false;
    {
        std::lock_guard<std::recursive_mutex> setup(st.setup_lock);
        if (int r = begin_serving(st, err)) return r;
        {
            std::lock_guard<std::mutex> g(st.run_lock);
            st.in_run = true;
        }
        if (prepare(st) < 0) {
            st.loops_ended(st.settings.loops);
        } else if (start_threads(st, 1) < 0) {
            st.loops_ended(1);  // loop 0 is not run either
        } else {
            serve = true;
        }
    }
    if (serve) run_loop(st, *st.loops[0]);
    st.request_stop();
    const int r = wait();
    if (r < 0 && err) *err = "a serving loop failed (a failure event said why)";
    // The last touch of the state: a destructor waiting in another thread may free it as
    // soon as the lock is let go.
    std::lock_guard<std::mutex> g(st.run_lock);
    st.in_run = false;
    st.run_ended.notify_all();
    return r;
}

int server::start(std::string* err) {
    server::state& st = *m_state;
    {
        std::lock_guard<std::recursive_mutex> setup(st.setup_lock);
        if (int r = begin_serving(st, err)) return r;
        if (prepare(st) < 0) {
            st.loops_ended(st.settings.loops);  // none started
        } else if (start_threads(st, 0) == 0) {
            return 0;
        }  // else start_threads counted those it could not start
    }
    wait();
    if (err) *err = "the server could not start its loops (a failure event said why)";
    return ERR_FAILED;
}

void server::stop() { m_state->request_stop(); }

int server::take_signals(const sigset_t& set, std::function<void(int)> on_signal,
                         std::string* err) {
    server::state& st = *m_state;
    if (st.running.load() || st.signal_fd >= 0) return ERR_EXISTS;
    if (sigisemptyset(&set)) return ERR_BAD_PARAM;
    // Blocked before the signalfd exists: from here on none is delivered to a handler,
    // and each one waits in the kernel until loop 0 reads it.
    if (block_signals(set) < 0) {
        if (err) *err = std::string("cannot block the signals: ") + std::strerror(errno);
        return ERR_FAILED;
    }
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        if (err) *err = std::string("cannot make a signalfd: ") + std::strerror(errno);
        return ERR_FAILED;
    }
    st.signal_fd = fd;
    st.on_signal = std::move(on_signal);
    return 0;
}

int server::wait() {
    server::state& st = *m_state;
    // A handler (or task, or event sink) that waited here would wait for its own loop:
    // joining its own thread cannot work, and with run() and one loop nothing would be
    // joined and the server would look ended while this dispatch is still in it.
    if (st.on_serving_thread()) return ERR_UNSUPPORTED;
    {
        // Every loop, run()'s own among them (it ends in run()'s thread, not joined here):
        // counted as running before any starts, so a wait() that comes early still waits.
        std::unique_lock<std::mutex> g(st.ended_lock);
        st.ended.wait(g, [&st] { return st.loops_running == 0; });
    }
    // Then the threads, whose loops have ended: run() in one thread and wait() or the
    // destructor in another may both get here. start_threads holds the lock while it
    // writes the list, so none is missed.
    std::lock_guard<std::mutex> g(st.threads_lock);
    for (std::thread& t : st.threads) t.join();
    st.threads.clear();
    st.metrics.reset();  // its requests find the loops gone and answer 503
    return st.failed.load() ? ERR_FAILED : 0;
}

}  // namespace zor
