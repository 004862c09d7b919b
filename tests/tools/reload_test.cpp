// Plugin reload in a running zorhost: through the interface "zorhost" and through SIGHUP,
// while clients keep calling. The module file is swapped between two real builds of one
// plugin (tools_fx_reload_1 and _2, whose method answers its version) and broken ones.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "other_user.h"

namespace {

using namespace zor_host_test;

// A host that loads the rel plugin from a file of its own folder (version 1 at first).
class reload_host : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        module = dir.path() + "/librel.so";
        install_module(TOOLS_FX_RELOAD_1_PATH, module);
        plugins = dir.file("plugins.xml",
                           "<plugins><plugin name=\"rel\"><path>librel.so</path></plugin>"
                           "</plugins>");
    }
    void start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
        std::vector<std::string> args = {
            "--listen", "unix:" + dir.path() + "/h.sock", "--plugins", plugins, "--threads", "4"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(host.start(args, 1, env)) << host.log();
        control = client::local(host.socket_path());
        ASSERT_TRUE(control.ok());
        rel_if = find_interface(control, "rel");
        host_if = find_interface(control, "zorhost");
    }
    reply reload(const std::string& name) {
        return call(control, host_if, host_reload, ("name=" + name + ";").c_str());
    }
    std::string which(client& c) { return call(c, rel_if, rel_which, nullptr).text; }

    temp_dir dir;
    std::string module;
    std::string plugins;
    host_process host;
    client control;
    uint16_t rel_if = 0;
    uint16_t host_if = 0;
};

// 100 reloads alternating between two versions while 8 clients call without pause: every
// call gets an answer from one version or the other, no client loses its connection, the
// versions the host reports follow the files, and the host holds as many descriptors
// after as before.
TEST_F(reload_host, hundred_reloads_while_eight_clients_call) {
    start();
    constexpr int clients = 8;
    constexpr int reloads = 100;
    std::vector<client> peers;
    for (int i = 0; i < clients; ++i) {
        peers.push_back(client::local(host.socket_path()));
        ASSERT_TRUE(peers.back().ok());
        ASSERT_EQ(which(peers.back()), "v=1;");
    }
    const int fds_before = host.fd_count();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::atomic<long>> answered(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            client& c = peers[i];
            while (!done.load()) {
                // Four commands in flight at once, so that a reload falls between the
                // messages of one read as well as between reads.
                uint32_t first = next_serial();
                std::string batch;
                for (uint32_t k = 0; k < 4; ++k)
                    batch += command(rel_if, rel_which, first + k, nullptr);
                for (uint32_t k = 1; k < 4; ++k) next_serial();
                if (!c.send(batch)) {
                    ++bad;
                    return;
                }
                for (uint32_t k = 0; k < 4; ++k) {
                    reply r;
                    if (!c.receive(r) || r.hdr.reply != first + k || r.hdr.hret != 0 ||
                        (r.text != "v=1;" && r.text != "v=2;")) {
                        ++bad;
                        return;
                    }
                    ++answered[i];
                }
            }
        });
    }
    for (int n = 0; n < reloads; ++n) {
        const bool to_two = n % 2 == 0;
        install_module(to_two ? TOOLS_FX_RELOAD_2_PATH : TOOLS_FX_RELOAD_1_PATH, module);
        reply r = reload("rel");
        ASSERT_EQ(r.hdr.hret, 0) << r.text << "\n" << host.log();
        ASSERT_EQ(r.text, to_two ? "name=rel,ver=2.0.0.0;" : "name=rel,ver=1.0.0.0;");
    }
    // Every client gets answers from the last version too.
    std::vector<long> at_last(clients);
    for (int i = 0; i < clients; ++i) at_last[i] = answered[i].load();
    zor::test::wait_until(
        [&] {
            for (int i = 0; i < clients; ++i)
                if (answered[i].load() <= at_last[i] && bad.load() == 0) return false;
            return true;
        },
        10000);
    done.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0) << host.log();
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(answered[i].load(), 0);
        EXPECT_EQ(which(peers[i]), "v=1;") << "the connection did not survive the reloads";
    }
    EXPECT_EQ(host.settle_fds(fds_before), fds_before);
    EXPECT_EQ(call(control, host_if, host_plugins, nullptr).text, "rel=1.0.0.0;");
}

// A new file that cannot serve leaves the old version serving, and the caller hears why in
// the loader's or the host's words.
TEST_F(reload_host, a_broken_new_file_keeps_the_old_version) {
    start();
    client peer = client::local(host.socket_path());
    ASSERT_TRUE(peer.ok());
    struct row {
        const char* what;
        std::string content_from;  // a module to install, or "" to write text
        const char* text;          // written when content_from is ""
        bool remove;               // no file at all
        const char* reason;        // part of the answer's text
    };
    const row rows[] = {
        {"not a module", "", "this is no ELF file\n", false, "librel.so"},
        {"init entry fails after registering", TOOLS_FX_RELOAD_FAIL_PATH, nullptr, false,
         "ERR_UNSUPPORTED"},
        {"module without the plugin's entry", ZOR_ECHO_PATH, nullptr, false, "no init entry"},
        {"file gone", "", nullptr, true, "No such file"},
    };
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.what);
        if (tc.remove) {
            std::filesystem::remove(module);
        } else if (!tc.content_from.empty()) {
            install_module(tc.content_from, module);
        } else {
            dir.file("librel.so", tc.text);
        }
        reply r = reload("rel");
        EXPECT_LT(r.hdr.hret, 0) << r.text;
        EXPECT_NE(r.text.find(tc.reason), std::string::npos) << r.text;
        EXPECT_EQ(which(peer), "v=1;") << host.log();
        EXPECT_EQ(call(control, host_if, host_plugins, nullptr).text, "rel=1.0.0.0;");
    }
    // And a good file after all that takes over.
    install_module(TOOLS_FX_RELOAD_2_PATH, module);
    EXPECT_EQ(reload("rel").hdr.hret, 0);
    EXPECT_EQ(which(peer), "v=2;");
}

TEST_F(reload_host, refuses_what_it_cannot_do_and_peers_it_cannot_trust) {
    start({"--listen", "tcp:127.0.0.1:0"});
    struct row {
        const char* text;
        int hret;
    };
    const row rows[] = {
        {"name=nosuch;", zor::ERR_NOT_FOUND}, {"name=;", zor::ERR_BAD_PARAM},
        {"other=rel;", zor::ERR_BAD_PARAM},   {"name=../../x;", zor::ERR_BAD_PARAM},
        {"name=rel", zor::ERR_BAD_PARAM},  // unterminated
    };
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.text);
        reply r = call(control, host_if, host_reload, tc.text);
        EXPECT_EQ(r.hdr.hret, tc.hret) << r.text;
    }
    // A TCP peer shows no credentials: it may not change what runs in the host.
    const uint16_t port = tcp_port_of(host);
    ASSERT_NE(port, 0);
    client remote = client::tcp(port);
    ASSERT_TRUE(remote.ok());
    reply r = call(remote, host_if, host_reload, "name=rel;");
    EXPECT_EQ(r.hdr.hret, zor::ERR_UNSUPPORTED) << r.text;
    EXPECT_EQ(which(remote), "v=1;");
}

// As root, a peer of another user on the local socket is refused as well.
TEST_F(reload_host, refuses_a_local_peer_of_another_user) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string why = unreachable_for(65534, 65534, {dir.path()}, "");
    if (!why.empty()) GTEST_SKIP() << why;
    start({"--socket-mode", "0666"});
    const std::string sock = host.socket_path();
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        client c = client::local(sock);
        if (!c.ok()) _exit(11);
        if (!c.send(command(host_if, host_reload, 7, "name=rel;"))) _exit(12);
        reply r;
        if (!c.receive(r)) _exit(13);
        _exit(r.hdr.hret == zor::ERR_UNSUPPORTED ? 0 : 14);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << host.log();
}

// zorctl's reload command: the version now served, the loader's reason and exit status 1
// when the new file is broken, a usage error for a name that is no name.
TEST_F(reload_host, zorctl_reload_prints_the_version_or_the_reason) {
    start();
    // Its exit status and both streams together.
    auto zorctl = [&](const std::vector<std::string>& args) {
        std::vector<std::string> all{"-a", "unix:" + host.socket_path()};
        all.insert(all.end(), args.begin(), args.end());
        run_options o;
        o.merge_stderr = true;
        const run_result r = run_zorctl(all, o);
        return std::make_pair(r.status, r.out);
    };
    // The version zorctl shows for the plugin follows the reload.
    auto version_shown = [&] {
        auto listed = zorctl({"plugins"});
        EXPECT_EQ(listed.first, 0) << listed.second;
        size_t at = listed.second.find("\nrel ");
        return at == std::string::npos ? std::string() : listed.second.substr(at + 1, 40);
    };
    EXPECT_NE(version_shown().find("1.0.0.0"), std::string::npos);
    install_module(TOOLS_FX_RELOAD_2_PATH, module);
    auto ok = zorctl({"reload", "rel"});
    EXPECT_EQ(ok.first, 0) << ok.second;
    EXPECT_NE(ok.second.find("ver=2.0.0.0"), std::string::npos) << ok.second;
    EXPECT_NE(version_shown().find("2.0.0.0"), std::string::npos);
    dir.file("junk", "not a module");
    std::filesystem::rename(dir.path() + "/junk", module);
    auto bad = zorctl({"reload", "rel"});
    EXPECT_EQ(bad.first, 1) << bad.second;
    EXPECT_NE(bad.second.find("librel.so"), std::string::npos) << bad.second;
    EXPECT_EQ(zorctl({"reload", "a;b"}).first, 2);
    client peer = client::local(host.socket_path());
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(which(peer), "v=2;");
}

// SIGHUP reads the lists again: the plugin takes the new file, a loaded stub goes back to
// "not loaded" and loads on its next call, and a service manager hears RELOADING=1 and then
// READY=1.
TEST_F(reload_host, sighup_reloads_plugins_and_unloads_stubs) {
    const std::string notify_path = dir.path() + "/notify";
    int ns = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(ns, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strncpy(sun.sun_path, notify_path.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(::bind(ns, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
    start({"--stubs", bundled("stubs.xml")}, {"NOTIFY_SOCKET=" + notify_path});
    auto next_notice = [&](const std::string& needle) {
        auto deadline = zor::test::deadline_after(5000);
        char buf[512];
        while (ms_left(deadline) > 0) {
            pollfd p{ns, POLLIN, 0};
            if (::poll(&p, 1, ms_left(deadline)) <= 0) break;
            ssize_t n = ::recv(ns, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).find(needle) != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(next_notice("READY=1"));
    client peer = client::local(host.socket_path());
    ASSERT_TRUE(peer.ok());
    const uint16_t calc_if = find_interface(peer, "calc");
    EXPECT_EQ(call(peer, calc_if, 1, "a=2,b=3;").text, "sum=5;");
    auto calc_loaded = [&] {
        std::string xml = call(peer, meta_if, 11, nullptr).text;  // msgs
        size_t at = xml.find("name=\"calc\"");
        size_t end = xml.find('>', at);
        return xml.substr(at, end - at).find("loaded=\"1\"") != std::string::npos;
    };
    EXPECT_TRUE(calc_loaded());

    install_module(TOOLS_FX_RELOAD_2_PATH, module);
    host.signal(SIGHUP);
    EXPECT_TRUE(next_notice("RELOADING=1"));
    EXPECT_TRUE(next_notice("READY=1"));
    ASSERT_TRUE(host.wait_log("reloaded plugin 'rel'")) << host.log();
    EXPECT_EQ(which(peer), "v=2;");
    EXPECT_FALSE(calc_loaded()) << "the stub kept the old module's handler";
    EXPECT_EQ(call(peer, calc_if, 3, "a=4,b=5;").text, "product=20;") << host.log();
    EXPECT_TRUE(calc_loaded());
    // The same for the stub through the interface.
    reply r = reload("calc");
    EXPECT_EQ(r.hdr.hret, 0) << r.text;
    EXPECT_FALSE(calc_loaded());
    EXPECT_EQ(call(peer, calc_if, 2, "a=9,b=4;").text, "diff=5;");
    ::close(ns);
}

}  // namespace
