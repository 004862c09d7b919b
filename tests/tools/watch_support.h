// What the tests of zorctl monitor, capture and stats share: running a program with a
// deadline (its pid told once it runs, so that a test can signal it), waiting until the
// host reports a monitor attached, and the bundled configuration's arguments.
#ifndef ZOR_TESTS_TOOLS_WATCH_SUPPORT_H
#define ZOR_TESTS_TOOLS_WATCH_SUPPORT_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/monitor.h>

#include <functional>
#include <string>
#include <vector>

#include "host_process.h"

namespace zor_watch_test {

using namespace zor_host_test;

struct run_result {
    int status = -1;  // exit status; -1 when killed
    bool timed_out = false;
    std::string out, err;
};

// Runs argv (ZOR_ADDRESS removed from the environment), collecting its output; killed
// after limit_ms. started(pid) runs once the child exists, on a thread of its own.
inline run_result run(const std::vector<std::string>& argv, int limit_ms = 20000,
                      const std::function<void(pid_t)>& started = nullptr) {
    run_result res;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "ZOR_ADDRESS=", 12) != 0) env_strings.push_back(*e);
    std::vector<char*> envp, args;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (std::string& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return res;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::thread side;
    if (started) side = std::thread([&] { started(pid); });
    auto deadline = zor::test::deadline_after(limit_ms);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && clock_type::now() < deadline) {
        pollfd p[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        char buf[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(i ? err[0] : out[0], buf, sizeof buf);
            if (n > 0) {
                (i ? res.err : res.out).append(buf, static_cast<size_t>(n));
            } else {
                (i ? err_open : out_open) = false;
            }
        }
    }
    if (out_open || err_open) {
        res.timed_out = true;
        kill(pid, SIGKILL);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (side.joinable()) side.join();
    ::close(out[0]);
    ::close(err[0]);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return res;
}

inline std::string show(const run_result& r) {
    return "exit " + std::to_string(r.status) + (r.timed_out ? " (killed)" : "") +
           "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The host's counters as its own interface answers them (XML), or "" when it did not.
inline std::string host_stats(const std::string& socket_path) {
    client c = client::local(socket_path);
    if (!c.ok()) return std::string();
    static uint32_t serial = 1000;
    reply r;
    if (!c.send(command(zor::server_ifid, zor::server_stats, ++serial, nullptr)) || !c.receive(r) ||
        r.hdr.hret < 0)
        return std::string();
    return r.text;
}

// Waits (at most timeout_ms) until the host counts n monitors attached.
inline bool wait_monitors(const std::string& socket_path, int n, int timeout_ms = 10000) {
    const std::string want = "attached=\"" + std::to_string(n) + "\"";
    auto deadline = zor::test::deadline_after(timeout_ms);
    while (clock_type::now() < deadline) {
        if (host_stats(socket_path).find(want) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The bundled configuration: echo loaded at the start, calc a stub.
inline std::vector<std::string> bundled(const std::string& socket_path) {
    return {"--listen",  "unix:" + socket_path,
            "--plugins", std::string(ZOR_TEST_BUILD_DIR) + "/etc/plugins.xml",
            "--stubs",   std::string(ZOR_TEST_BUILD_DIR) + "/etc/stubs.xml"};
}

}  // namespace zor_watch_test

#endif
