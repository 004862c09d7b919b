// What the tests of zorctl monitor, capture and stats share: running a program with a
// deadline (its pid told once it runs, so that a test can signal it), waiting until the
// host reports a monitor attached, and the bundled configuration's arguments.
#ifndef ZOR_TESTS_TOOLS_WATCH_SUPPORT_H
#define ZOR_TESTS_TOOLS_WATCH_SUPPORT_H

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

// Runs argv (ZOR_ADDRESS removed from the environment), collecting its output; killed
// after limit_ms. started(pid) runs once the child exists, on a thread of its own.
inline run_result run(const std::vector<std::string>& argv, int limit_ms = 20000,
                      const std::function<void(pid_t)>& started = nullptr) {
    run_options o;
    o.env = {"ZOR_ADDRESS"};
    o.limit_ms = limit_ms;
    o.started = started;
    return run_program(argv, o);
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
