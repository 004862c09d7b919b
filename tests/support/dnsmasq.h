// dnsmasq (Debian's dnsmasq-base) as a DNS server of a test: in the foreground, on a
// loopback port, with the records the test gives and nothing of the machine (no
// resolv.conf, no hosts file, no configuration file). dnsmasq cannot be told to take a port
// the kernel picks: a free one is chosen, and another when it turns out taken by the time
// dnsmasq binds it (parallel tests), at start-up only. Started counts once it answered a
// question. Free of a test framework, like timing.h.
#ifndef ZOR_TESTS_SUPPORT_DNSMASQ_H
#define ZOR_TESTS_SUPPORT_DNSMASQ_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/timing.h"

namespace zor {
namespace test {

class dnsmasq {
   public:
    static constexpr const char* program = "/usr/sbin/dnsmasq";
    static bool available() { return access(program, X_OK) == 0; }

    dnsmasq() = default;
    ~dnsmasq() { stop(); }
    dnsmasq(const dnsmasq&) = delete;
    dnsmasq& operator=(const dnsmasq&) = delete;

    // Starts with records ("--host-record=NAME,IP[,IP]", "--srv-host=..."), on a new port
    // (port 0) or on the port given (a restart with other records). True once it answered.
    bool start(const std::vector<std::string>& records, uint16_t on_port = 0) {
        stop();
        for (int attempt = 0; attempt < (on_port ? 1 : 8); ++attempt) {
            const uint16_t port = on_port ? on_port : free_udp_port();
            if (port == 0) continue;
            if (launch(records, port) && answers(port)) {
                m_port = port;
                return true;
            }
            stop();  // the port was taken meanwhile, or it did not come up: another one
        }
        return false;
    }

    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        auto deadline = deadline_after(5000);
        int st = 0;
        while (waitpid(m_pid, &st, WNOHANG) == 0) {
            if (ms_left(deadline) == 0) {
                ::kill(m_pid, SIGKILL);
                waitpid(m_pid, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_pid = -1;
    }

    uint16_t port() const { return m_port; }
    std::string address() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string log() const {
        std::ifstream in(m_log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

   private:
    static uint16_t free_udp_port() {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
            port = ntohs(sin.sin_port);
        if (fd >= 0) ::close(fd);
        return port;
    }

    bool launch(const std::vector<std::string>& records, uint16_t port) {
        char tmpl[] = "/tmp/zor-dnsmasq-log-XXXXXX";
        const int logfd = mkstemp(tmpl);
        if (logfd < 0) return false;
        m_log = tmpl;
        std::vector<std::string> args = {program,
                                         "-k",
                                         "--port=" + std::to_string(port),
                                         "--no-resolv",
                                         "--no-hosts",
                                         "-C",
                                         "/dev/null",
                                         "--listen-address=127.0.0.1",
                                         "--bind-interfaces",
                                         "--log-facility=-",
                                         "--pid-file="};
        // As root it would drop to nobody, which may not exist in a container.
        if (geteuid() == 0) args.push_back("--user=root");
        for (const std::string& r : records) args.push_back(r);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            dup2(logfd, STDOUT_FILENO);
            dup2(logfd, STDERR_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(logfd);
        return m_pid > 0;
    }

    // Asks for the A record of "probe.invalid" until any answer comes (true), dnsmasq
    // ends (it could not bind) or the deadline passes.
    bool answers(uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static const unsigned char query[] = {0x12, 0x34, 1,   0,   0,   1,   0,   0, 0,   0,   0,
                                              0,    5,    'p', 'r', 'o', 'b', 'e', 7, 'i', 'n', 'v',
                                              'a',  'l',  'i', 'd', 0,   0,   1,   0, 1};
        auto deadline = deadline_after(10000);
        bool ok = false;
        while (!ok && ms_left(deadline) > 0) {
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;  // ended: the port was taken
                break;
            }
            sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Waits for the answer itself; the question goes again should dnsmasq not
            // have bound its port yet when it was sent.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                unsigned char buf[512];
                ok = recv(fd, buf, sizeof buf, 0) >= 12 && buf[0] == 0x12 && buf[1] == 0x34;
            }
        }
        ::close(fd);
        return ok;
    }

    pid_t m_pid = -1;
    uint16_t m_port = 0;
    std::string m_log;
};

}  // namespace test
}  // namespace zor

#endif
