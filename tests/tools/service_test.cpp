// zorhost under a service manager: sockets passed by socket activation (through the real
// systemd-socket-activate), and the state lines it sends to a notify socket that the test
// binds itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"

namespace {

using namespace zor_host_test;

constexpr uint16_t echo_if = 2;  // slot of echo in the bundled plugin list
constexpr const char* activate_tool = "/usr/bin/systemd-socket-activate";

/* A process started with its own environment, standard error to a file */

class spawned {
   public:
    spawned() = default;
    ~spawned() { kill_now(); }
    spawned(const spawned&) = delete;
    spawned& operator=(const spawned&) = delete;

    bool start(const std::vector<std::string>& argv_s, const std::vector<std::string>& env,
               const std::string& log_path) {
        m_log = log_path;
        std::vector<char*> argv;
        for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // What a service manager hands over comes only from the test's env.
        std::vector<std::string> changes = {"NOTIFY_SOCKET", "LISTEN_*"};
        changes.insert(changes.end(), env.begin(), env.end());
        std::vector<std::string> env_s = zor::test::environment_with(changes);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        return m_pid > 0;
    }

    // Exit status, -1 while still running after timeout_ms.
    int wait_exit(int timeout_ms) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        while (m_pid > 0) {
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
                m_pid = -1;
                m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (ms_left(deadline) == 0) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }
    void signal(int signo) {
        if (m_pid > 0) ::kill(m_pid, signo);
    }
    std::string log() const {
        std::ifstream in(m_log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

   private:
    void kill_now() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }
    pid_t m_pid = -1;
    int m_status = -1;
    std::string m_log;
};

/* A notify socket of the test's own */

class notify_socket {
   public:
    explicit notify_socket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~notify_socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    std::string env() const { return "NOTIFY_SOCKET=" + m_path; }

    // The next datagram within timeout_ms, "" when none came.
    std::string next(int timeout_ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::string();
        char buf[4096];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    // Datagrams until one holds needle (returned), or "" at the deadline; every datagram
    // read on the way is appended to seen.
    std::string wait_for(const std::string& needle, int timeout_ms, std::string* seen = nullptr) {
        auto deadline = zor::test::deadline_after(timeout_ms);
        while (ms_left(deadline) > 0) {
            std::string d = next(ms_left(deadline));
            if (seen && !d.empty()) *seen += d + "\n";
            if (d.find(needle) != std::string::npos) return d;
        }
        return std::string();
    }

   private:
    std::string m_path;
    int m_fd = -1;
};

// A loopback port that was free a moment ago.
uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0) {
        port = ntohs(sin.sin_port);
    }
    ::close(fd);
    return port;
}

// Connects over and over until the socket takes the connection (the manager opens it
// a moment after it starts) or the deadline passes.
client connect_when_there(const std::string& local_path, uint16_t port, int timeout_ms) {
    auto deadline = zor::test::deadline_after(timeout_ms);
    for (;;) {
        client c = local_path.empty() ? client::tcp(port) : client::local(local_path);
        if (c.ok() || ms_left(deadline) == 0) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool activation_tool_runs() {
    if (access(activate_tool, X_OK) != 0) return false;
    spawned probe;
    temp_dir d;
    if (!probe.start({activate_tool, "--help"}, {}, d.path() + "/probe.log")) return false;
    return probe.wait_exit(5000) == 0;
}

/* Socket activation */

struct activation_case {
    const char* name;
    bool tcp;
};
// What GoogleTest prints of a case: its name (by default it prints the struct's bytes,
// padding that was never written among them, which memcheck reports).
void PrintTo(const activation_case& c, std::ostream* os) { *os << c.name; }

class socket_activation : public ::testing::TestWithParam<activation_case> {};

// The manager listens; the client connects before zorhost even runs (the tool starts it
// on the first connection), and that very connection is served. The socket file is the
// manager's: zorhost leaves it in place when it stops.
TEST_P(socket_activation, serves_the_first_connection_made_before_the_host_ran) {
    if (!activation_tool_runs())
        GTEST_SKIP() << activate_tool << " is not installed or cannot run here";
    const activation_case& tc = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    notify_socket ns(dir.path() + "/notify");
    ASSERT_TRUE(ns.ok());
    const std::string sock = dir.path() + "/h.sock";
    const uint16_t port = tc.tcp ? free_port() : 0;
    const std::string where = tc.tcp ? "127.0.0.1:" + std::to_string(port) : sock;
    spawned tool;
    ASSERT_TRUE(tool.start({activate_tool, "-E", "NOTIFY_SOCKET", "-l", where, ZORHOST_PATH,
                            "--plugins", bundled("plugins.xml")},
                           {ns.env()}, dir.path() + "/host.log"));

    client c = connect_when_there(tc.tcp ? "" : sock, port, 10000);
    ASSERT_TRUE(c.ok()) << tool.log();
    // The command goes out now, while only the manager holds the socket.
    const uint32_t serial = next_serial();
    ASSERT_TRUE(c.send(command(echo_if, 1, serial, "first")));
    reply r;
    ASSERT_TRUE(c.receive(r, 10000)) << tool.log();
    EXPECT_EQ(r.hdr.reply, serial);
    EXPECT_EQ(r.hdr.hret, 0);
    EXPECT_EQ(r.text, "first");
    EXPECT_FALSE(ns.wait_for("READY=1", 5000).empty()) << tool.log();

    // It serves the passed socket and no socket of its own (no default socket).
    std::string log = tool.log();
    EXPECT_NE(log.find("listening on " + std::string(tc.tcp ? "tcp:" : "unix:") + where),
              std::string::npos)
        << log;
    size_t lines = 0;
    for (size_t at = log.find("listening on "); at != std::string::npos;
         at = log.find("listening on ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // A second peer on the same passed socket.
    client c2 = tc.tcp ? client::tcp(port) : client::local(sock);
    ASSERT_TRUE(c2.ok());
    reply r2 = call(c2, echo_if, 1, "second");
    EXPECT_EQ(r2.text, "second");

    tool.signal(SIGTERM);
    EXPECT_EQ(tool.wait_exit(5000), 0) << tool.log();
    EXPECT_FALSE(ns.wait_for("STOPPING=1", 2000).empty());
    if (!tc.tcp) {
        struct stat st {};
        EXPECT_EQ(::stat(sock.c_str(), &st), 0) << "zorhost removed the manager's socket file";
    }
}

INSTANTIATE_TEST_SUITE_P(zorhost, socket_activation,
                         ::testing::Values(activation_case{"local", false},
                                           activation_case{"tcp", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Activation variables that do not hold: each is refused or ignored with a clear outcome,
// never served from a descriptor that is not a listening socket of this process.
TEST(zorhost_activation, refuses_or_ignores_variables_that_do_not_hold) {
    struct row {
        const char* what;
        std::vector<std::string> env;  // LISTEN_PID=self is added where "self" is asked
        bool self_pid;
        int status;          // expected exit status after SIGTERM (or of the failed start)
        const char* in_log;  // a line the log must hold
    };
    const row rows[] = {
        {"another process's sockets",
         {"LISTEN_PID=1", "LISTEN_FDS=1"},
         false,
         0,
         "listening on unix:"},
        {"count that is no number", {"LISTEN_FDS=x"}, true, 1, "LISTEN_FDS is not a count"},
        {"descriptor that is not open", {"LISTEN_FDS=40"}, true, 1, "which is not open"},
        {"pid that is no number",
         {"LISTEN_PID=abc", "LISTEN_FDS=1"},
         false,
         1,
         "LISTEN_PID is not a process id"},
    };
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.what);
        temp_dir dir;
        std::vector<std::string> env = tc.env;
        // LISTEN_PID must name the host itself: a shell that execs it has its pid.
        std::string script = "exec \"$0\" \"$@\"";
        std::vector<std::string> argv = {"/bin/sh",     "-c",
                                         script,        ZORHOST_PATH,
                                         "--listen",    "unix:" + dir.path() + "/own.sock",
                                         "--log-level", "info"};
        if (tc.self_pid) {
            script = "LISTEN_PID=$$ exec \"$0\" \"$@\"";
            argv[2] = script;
        }
        spawned host;
        ASSERT_TRUE(host.start(argv, env, dir.path() + "/host.log"));
        int st = host.wait_exit(tc.status == 0 ? 500 : 5000);
        if (tc.status == 0) {
            EXPECT_EQ(st, -1) << "ended although the variables were not meant for it\n"
                              << host.log();
            client c = connect_when_there(dir.path() + "/own.sock", 0, 5000);
            ASSERT_TRUE(c.ok()) << host.log();
            host.signal(SIGTERM);
            st = host.wait_exit(5000);
        }
        EXPECT_EQ(st, tc.status) << host.log();
        EXPECT_NE(host.log().find(tc.in_log), std::string::npos) << host.log();
    }
}

/* Readiness */

// READY=1 comes once the plugins are loaded and the listener is open: a call made right
// after it is answered by the plugin, and the log already tells the plugin was loaded.
// STATUS lines follow the connections; STOPPING=1 comes on the way out.
TEST(zorhost_notify, ready_after_plugins_status_follows_connections_stopping_at_the_end) {
    temp_dir dir;
    notify_socket ns(dir.path() + "/notify");
    ASSERT_TRUE(ns.ok());
    const std::string sock = dir.path() + "/h.sock";
    spawned host;
    ASSERT_TRUE(host.start({ZORHOST_PATH, "--listen", "unix:" + sock, "--plugins",
                            bundled("plugins.xml"), "--stubs", bundled("stubs.xml")},
                           {ns.env()}, dir.path() + "/host.log"));
    std::string ready = ns.wait_for("READY=1", 10000);
    ASSERT_FALSE(ready.empty()) << host.log();
    EXPECT_NE(host.log().find("loaded plugin 'echo'"), std::string::npos)
        << "READY=1 before the plugin list was loaded";
    EXPECT_NE(ready.find("STATUS=serving 0 connections"), std::string::npos) << ready;
    client c = client::local(sock);
    ASSERT_TRUE(c.ok()) << "READY=1 before the listener was open";
    EXPECT_EQ(call(c, echo_if, 1, "ready").text, "ready");
    EXPECT_FALSE(ns.wait_for("STATUS=serving 1 connection", 5000).empty());
    c.close();
    EXPECT_FALSE(ns.wait_for("STATUS=serving 0 connections", 5000).empty());
    host.signal(SIGTERM);
    EXPECT_FALSE(ns.wait_for("STOPPING=1", 5000).empty());
    EXPECT_EQ(host.wait_exit(5000), 0);
}

// A plugin list that fails to load stops the start, and the manager never hears READY=1.
TEST(zorhost_notify, no_ready_when_a_plugin_fails_to_load) {
    temp_dir dir;
    notify_socket ns(dir.path() + "/notify");
    ASSERT_TRUE(ns.ok());
    std::string list = dir.file("bad.xml",
                                "<plugins><plugin name=\"gone\"><path>/nonexistent/libgone.so"
                                "</path></plugin></plugins>");
    spawned host;
    ASSERT_TRUE(
        host.start({ZORHOST_PATH, "--listen", "unix:" + dir.path() + "/h.sock", "--plugins", list},
                   {ns.env()}, dir.path() + "/host.log"));
    EXPECT_EQ(host.wait_exit(5000), 1) << host.log();
    std::string seen;
    EXPECT_TRUE(ns.wait_for("READY=1", 300, &seen).empty()) << seen;
}

}  // namespace
