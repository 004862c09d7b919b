// A fake peer for the client tests: a local socket in a temporary folder and a thread that
// accepts one connection and runs a script on it, reading whole messages with the
// library's framing reader and writing any bytes (also malformed ones). Every read has a
// deadline; the thread ends when the script returns or the peer is destroyed.
#ifndef ZOR_TESTS_CLIENT_FAKE_PEER_H
#define ZOR_TESTS_CLIENT_FAKE_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zor/frame.h>
#include <zor/protocol.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "harness/host_harness.h"

namespace client_test {

using zor_host_test::clock_type;

struct message {
    zor::msg_hdr hdr{};
    std::string text;
};

// A frame with any header fields; nul false leaves the text without its NUL.
inline std::string frame_bytes(uint32_t reply_to, int32_t hret, const std::string& text,
                               uint8_t flag = zor::FLAG_REPLY, bool nul = true,
                               uint32_t serial = 0) {
    zor::msg_hdr h{};
    h.magic = MSG_MAGIC;
    h.serial = serial;
    h.reply = reply_to;
    h.hret = hret;
    h.ifid = 1;
    h.method = 1;
    h.size = static_cast<uint16_t>(text.empty() ? 0 : text.size() + (nul ? 1 : 0));
    h.flag = flag;
    std::string f(reinterpret_cast<const char*>(&h), sizeof h);
    f += text;
    if (!text.empty() && nul) f.push_back('\0');
    return f;
}

// The connection as the script sees it.
class peer_io {
   public:
    explicit peer_io(int fd) : m_fd(fd) {}
    // The next whole message within timeout_ms; false on timeout or end of stream.
    bool read(message& out, int timeout_ms = 5000) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        zor::frame f;
        for (;;) {
            int r = m_in.next(f);
            if (r < 0) return false;
            if (r == 1) break;
            size_t avail = 0;
            char* p = m_in.space(avail);
            if (!p || avail == 0) return false;
            pollfd pf{m_fd, POLLIN, 0};
            if (::poll(&pf, 1, zor_host_test::ms_left(deadline)) <= 0) return false;
            ssize_t n = ::recv(m_fd, p, avail, MSG_DONTWAIT);
            if (n <= 0) return false;
            m_in.commit(static_cast<size_t>(n));
        }
        out.hdr = f.hdr;
        out.text.assign(f.text);
        return true;
    }
    // Whether a message comes within timeout_ms.
    bool quiet_for(int timeout_ms) {
        message m;
        return !read(m, timeout_ms);
    }
    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // The reply to m with text.
    bool answer(const message& m, const std::string& text, int32_t hret = 0) {
        std::string out;
        zor::append_reply(out, m.hdr, hret, text);
        return send(out);
    }
    int fd() const { return m_fd; }

   private:
    int m_fd;
    zor::frame_reader m_in;
};

class fake_peer {
   public:
    using script = std::function<void(peer_io&)>;
    explicit fake_peer(script s) : m_script(std::move(s)) {
        m_path = m_dir.path() + "/fake.sock";
        m_listener = domain_create_server(m_path.c_str());
        if (m_listener >= 0) m_thread = std::thread([this] { serve(); });
    }
    ~fake_peer() {
        m_stop = true;
        signal();
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) ::close(m_listener);
    }
    fake_peer(const fake_peer&) = delete;
    fake_peer& operator=(const fake_peer&) = delete;

    bool ok() const { return m_listener >= 0; }
    std::string address() const { return "unix:" + m_path; }
    bool stopping() const { return m_stop; }

    // The test tells the script to go on (wait_signal returns), e.g. once a call gave up.
    void signal() {
        std::lock_guard<std::mutex> g(m_lock);
        m_signalled = true;
        m_cv.notify_all();
    }
    bool wait_signal(int timeout_ms = 5000) {
        std::unique_lock<std::mutex> g(m_lock);
        return m_cv.wait_for(g, std::chrono::milliseconds(timeout_ms),
                             [this] { return m_signalled; });
    }
    // The script ran to its end.
    bool finished(int timeout_ms = 5000) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        while (!m_done && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return m_done;
    }

   private:
    void serve() {
        auto deadline = zor::test::deadline_after(10000);
        while (!m_stop && clock_type::now() < deadline) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            {
                peer_io io(fd);
                m_script(io);
            }
            ::close(fd);
            break;
        }
        m_done = true;
    }

    zor_host_test::temp_dir m_dir;
    std::string m_path;
    script m_script;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_signalled = false;
    std::thread m_thread;
};

}  // namespace client_test

#endif
