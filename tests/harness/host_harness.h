// The harness of everything that runs a real zorhost beside a raw client: the tests, the
// soak and the benchmarks. A temporary folder, a client that sends any bytes and reads whole
// messages with the library's framing reader, and the host process itself with what /proc
// tells of it (open descriptors, resident memory). It does not depend on a test framework;
// tests/tools/host_process.h adds the GoogleTest checks. Everything is inline in its own
// namespace. The paths come from compile definitions (ZORHOST_PATH, ZOR_TEST_BUILD_DIR).
#ifndef ZOR_TESTS_HARNESS_HOST_HARNESS_H
#define ZOR_TESTS_HARNESS_HOST_HARNESS_H

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/frame.h>
#include <zor/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/run_program.h"
#include "support/timing.h"

namespace zor_host_test {

// The clock of every wait, and the milliseconds left until a deadline (support/timing.h).
using zor::test::clock_type;
using zor::test::ms_left;

/* Frames: raw_frame and header_only build any bytes, also the malformed */

inline std::string raw_frame(uint16_t ifid, uint16_t method, uint32_t serial,
                             const std::string& payload, uint8_t flag = zor::FLAG_COMMAND,
                             uint32_t magic = MSG_MAGIC) {
    zor::msg_hdr h{};
    h.magic = magic;
    h.serial = serial;
    h.ifid = ifid;
    h.method = method;
    h.size = static_cast<uint16_t>(payload.size());
    h.flag = flag;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + payload;
}

// A command with a NUL-terminated text, or without text for null. An empty text goes as
// its NUL alone (size 1), which the library's writer never sends but peers may.
inline std::string command(uint16_t ifid, uint16_t method, uint32_t serial, const char* text) {
    if (text && !*text) return raw_frame(ifid, method, serial, std::string(1, '\0'));
    std::string out;
    zor::append_command(out, serial, ifid, method, text ? text : "");
    return out;
}

// A header that announces size bytes of text, without the text.
inline std::string header_only(uint16_t ifid, uint16_t method, uint32_t serial, uint16_t size) {
    zor::msg_hdr h{};
    h.magic = MSG_MAGIC;
    h.serial = serial;
    h.ifid = ifid;
    h.method = method;
    h.size = size;
    h.flag = zor::FLAG_COMMAND;
    return std::string(reinterpret_cast<const char*>(&h), sizeof h);
}

struct reply {
    zor::msg_hdr hdr{};
    std::string text;  // without the NUL
};

/* A temporary folder, removed with everything in it */

class temp_dir {
   public:
    temp_dir() {
        char tmpl[] = "/tmp/zor-host-XXXXXX";
        const char* p = mkdtemp(tmpl);
        m_path = p ? p : "";
    }
    ~temp_dir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name, const std::string& content) const {
        std::string p = m_path + "/" + name;
        std::ofstream(p) << content;
        return p;
    }

   private:
    std::string m_path;
};

/* A client connection that speaks raw frames */

class client {
   public:
    client() = default;
    explicit client(int fd) : m_fd(fd) {}
    client(client&& o) noexcept : m_fd(o.m_fd), m_in(std::move(o.m_in)) {
        o.m_fd = -1;
        o.m_in = std::make_unique<zor::frame_reader>();
    }
    client& operator=(client&& o) noexcept {
        std::swap(m_fd, o.m_fd);
        std::swap(m_in, o.m_in);
        return *this;
    }
    client(const client&) = delete;
    client& operator=(const client&) = delete;
    ~client() { close(); }

    static client local(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return client();
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            ::close(fd);
            return client();
        }
        return client(fd);
    }

    // A TCP connection to port on the loopback address, without Nagle's delay.
    static client tcp(uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return client();
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
            ::close(fd);
            return client();
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return client(fd);
    }
    // The same to port on the IPv6 loopback address (::1).
    static client tcp6(uint16_t port) {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return client();
        sockaddr_in6 s6{};
        s6.sin6_family = AF_INET6;
        s6.sin6_port = htons(port);
        s6.sin6_addr = in6addr_loopback;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&s6), sizeof s6) != 0) {
            ::close(fd);
            return client();
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return client(fd);
    }

    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

    bool send(const std::string& bytes, int timeout_ms = 5000) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{m_fd, POLLOUT, 0};
            if (::poll(&p, 1, ms_left(deadline)) <= 0) return false;
            ssize_t n =
                ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) done += static_cast<size_t>(n);
        }
        return true;
    }

    // One whole message within timeout_ms; false on timeout, end of stream or wrong magic.
    bool receive(reply& out, int timeout_ms = 5000) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        zor::frame f;
        for (;;) {
            int r = m_in->next(f);
            if (r < 0) return false;
            if (r == 1) break;
            size_t avail = 0;
            char* p = m_in->space(avail);
            if (!p || avail == 0) return false;
            pollfd pf{m_fd, POLLIN, 0};
            if (::poll(&pf, 1, ms_left(deadline)) <= 0) return false;
            ssize_t n = ::recv(m_fd, p, avail, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (n > 0) m_in->commit(static_cast<size_t>(n));
        }
        out.hdr = f.hdr;
        out.text.assign(f.text);
        return true;
    }

    // Sends batch over and over, reading nothing, until the peer takes no byte for
    // stall_ms or cap bytes have gone out; sent tells how many went. False on a send
    // error other than a full buffer (errno tells which).
    bool flood(const std::string& batch, size_t cap, size_t& sent, int stall_ms = 1000) {
        sent = 0;
        size_t offset = 0;
        auto last_progress = clock_type::now();
        while (sent < cap &&
               clock_type::now() - last_progress < std::chrono::milliseconds(stall_ms)) {
            ssize_t n = ::send(m_fd, batch.data() + offset, batch.size() - offset,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                offset = (offset + static_cast<size_t>(n)) % batch.size();
                last_progress = clock_type::now();
            } else {
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
        }
        return true;
    }

    // True when the host ends the stream within timeout_ms (what it sends first is dropped).
    bool closed_within(int timeout_ms) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        char buf[4096];
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, ms_left(deadline)) <= 0) return false;
            ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
        }
    }

   private:
    int m_fd = -1;
    std::unique_ptr<zor::frame_reader> m_in = std::make_unique<zor::frame_reader>();
};

/* The zorhost process */

class host_process {
   public:
    explicit host_process(std::string program) : m_program(std::move(program)) {}
#ifdef ZORHOST_PATH
    host_process() : host_process(ZORHOST_PATH) {}
#endif  // ZOR_TESTS_HARNESS_HOST_HARNESS_H
    host_process(const host_process&) = delete;
    host_process& operator=(const host_process&) = delete;
    ~host_process() { kill_now(); }

    // Starts the host with args (standard output read for its "listening on" lines,
    // standard error to a log file) and waits until it printed `listeners` of them or
    // ended. env changes the test's environment for it as run_options::env does (KEY=VALUE
    // sets KEY, a bare KEY removes it). True when the lines came.
    bool start(const std::vector<std::string>& args, int listeners = 1,
               const std::vector<std::string>& env = {}) {
        char tmpl[] = "/tmp/zor-host-log-XXXXXX";
        int logfd = mkstemp(tmpl);
        if (logfd < 0) return false;
        m_log_path = tmpl;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            ::close(logfd);
            return false;
        }
        std::vector<std::string> argv_s = {m_program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env_s = zor::test::environment_with(env);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            // A test may hold signals blocked (a server that takes them): the program
            // starts with none blocked, as from a shell.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(out[1], STDOUT_FILENO);
            dup2(logfd, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(out[1]);
        ::close(logfd);
        m_out = out[0];
        auto deadline = zor::test::deadline_after(20000);
        while (static_cast<int>(m_listening.size()) < listeners) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, ms_left(deadline)) <= 0) return false;
            char buf[512];
            ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;  // ended before it listened
            m_stdout.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = m_stdout.find('\n')) != std::string::npos) {
                std::string line = m_stdout.substr(0, nl);
                m_stdout.erase(0, nl + 1);
                const std::string prefix = "listening on ";
                if (line.rfind(prefix, 0) == 0) m_listening.push_back(line.substr(prefix.size()));
            }
        }
        return true;
    }

    pid_t pid() const { return m_pid; }
    // The addresses of the "listening on" lines, in the order they came.
    const std::vector<std::string>& listening() const { return m_listening; }
    std::string socket_path() const {
        for (const auto& l : m_listening) {
            if (l.rfind("unix:", 0) == 0) return l.substr(5);
        }
        return std::string();
    }

    // The exit status, -1 when still running after timeout_ms, 128+N when killed by N.
    int wait_exit(int timeout_ms = 5000) {
        if (m_pid <= 0) return m_status;
        auto deadline = zor::test::deadline_after(timeout_ms);
        for (;;) {
            int st = 0;
            pid_t r = waitpid(m_pid, &st, WNOHANG);
            if (r == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return m_status;
            }
            if (ms_left(deadline) == 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void signal(int signo) {
        if (m_pid > 0) ::kill(m_pid, signo);
    }

    // Asks the host to stop (SIGTERM) and kills it when it has not ended within timeout_ms.
    void stop(int timeout_ms = 5000) {
        if (m_pid <= 0) return;
        signal(SIGTERM);
        if (wait_exit(timeout_ms) == -1) kill_now();
    }

    std::string log() const {
        std::ifstream in(m_log_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // True when the log holds needle within timeout_ms.
    bool wait_log(const std::string& needle, int timeout_ms = 5000) const {
        auto deadline = zor::test::deadline_after(timeout_ms);
        do {
            if (log().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (ms_left(deadline) > 0);
        return false;
    }

    // Open descriptors of the process, from /proc (-1 when unknown).
    int fd_count() const {
        DIR* d = opendir(("/proc/" + std::to_string(m_pid) + "/fd").c_str());
        if (!d) return -1;
        int n = 0;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
        return n;
    }

    // The process's descriptors, one "fd -> target" a line in the order /proc lists them
    // (empty when unknown), for a failing count to say what it found.
    std::string fd_list() const {
        const std::string dir = "/proc/" + std::to_string(m_pid) + "/fd";
        DIR* d = opendir(dir.c_str());
        if (!d) return "";
        std::string out;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[4096];
            const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            out += std::string(e->d_name) + " -> " + (n >= 0 ? std::string(target, n) : "?") + "\n";
        }
        closedir(d);
        return out;
    }

    // Waits until the process holds exactly `expected` descriptors, at most timeout_ms
    // (the host closes a dropped peer when its loop next runs). Returns the last count.
    int settle_fds(int expected, int timeout_ms = 5000) const {
        auto deadline = zor::test::deadline_after(timeout_ms);
        int n = fd_count();
        while (n != expected && ms_left(deadline) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            n = fd_count();
        }
        return n;
    }

    // Resident memory in KiB, from /proc (0 when unknown).
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return 0;
    }

   private:
    void kill_now() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0) ::close(m_out);
        m_out = -1;
        if (!m_log_path.empty()) ::unlink(m_log_path.c_str());
    }

    std::string m_program;
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_log_path;
    std::string m_stdout;
    std::vector<std::string> m_listening;
};

inline uint32_t next_serial() {
    static std::atomic<uint32_t> serial{1000};
    return ++serial;
}

#ifdef ZOR_TEST_BUILD_DIR
// A file of the configuration the build generates (plugins.xml, stubs.xml).
inline std::string bundled(const char* name) {
    return std::string(ZOR_TEST_BUILD_DIR "/etc/") + name;
}
#endif

}  // namespace zor_host_test

#endif  // ZOR_TESTS_HARNESS_HOST_HARNESS_H
