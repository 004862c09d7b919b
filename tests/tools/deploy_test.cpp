// What deploying zorhost installs beside the binaries: the unit files (checked by
// systemd-analyze verify, and their hardening let a host serve shm: under systemd where a
// manager runs), the man pages (clean under man --warnings) and the zsh and
// fish completion (fish run for real against names that would do harm if evaluated).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zor/client.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "harness/host_harness.h"
#include "support/run_program.h"

namespace {

using zor_host_test::temp_dir;

using zor::test::run_options;
using zor::test::run_result;

// Runs argv with the changes env to the environment; out holds both of its streams.
run_result run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    run_options o;
    o.env = env;
    o.merge_stderr = true;
    return zor::test::run_program(argv, o);
}

bool runnable(const char* tool) { return access(tool, X_OK) == 0; }

const std::string source_dir = ZOR_TEST_SOURCE_DIR;
const std::string build_dir = ZOR_TEST_BUILD_DIR;

// Both scopes' socket and service, as the build writes them (naming the build's zorhost).
// verify reads every directive: an unknown key or a wrong value is a line of output.
TEST(zorhost_units, systemd_analyze_verify_accepts_system_and_user_units) {
    if (!runnable("/usr/bin/systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    temp_dir runtime;  // a user manager's %t
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    struct row {
        const char* scope;
        const char* flag;
    };
    const row rows[] = {{"system", ""}, {"user", "--user"}};
    for (const row& tc : rows) {
        SCOPED_TRACE(tc.scope);
        const std::string dir = build_dir + "/contrib/systemd/" + tc.scope;
        // The man pages that Documentation= names are looked up in the source tree.
        std::vector<std::string> argv{"/usr/bin/systemd-analyze"};
        if (*tc.flag) argv.push_back(tc.flag);
        argv.insert(argv.end(), {"verify", dir + "/zorhost.socket", dir + "/zorhost.service"});
        run_result r = run(
            argv, {"MANPATH=" + source_dir + "/contrib/man", "XDG_RUNTIME_DIR=" + runtime.path()});
        if (r.out.find("Failed to initialize manager") != std::string::npos)
            GTEST_SKIP() << "systemd-analyze cannot run a manager here: " << r.out;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "") << "verify complained";
    }
}

// The sandbox directives of the system unit's [Service] section, as systemd-run takes
// them: what the installed host runs under, without how it is started.
std::vector<std::string> hardening_of(const std::string& unit) {
    std::ifstream in(unit);
    std::vector<std::string> out;
    std::string line;
    bool service = false;
    const char* how_started[] = {"Type=",      "NotifyAccess=", "Environment=", "EnvironmentFile=",
                                 "ExecStart=", "ExecReload=",   "Restart="};
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') service = line == "[Service]";
        if (!service || line.empty() || line[0] == '#' || line.find('=') == std::string::npos)
            continue;
        bool skip = false;
        for (const char* k : how_started) skip = skip || line.rfind(k, 0) == 0;
        if (!skip) out.push_back(line);
    }
    return out;
}

// A host under the installed unit's hardening (MemoryDenyWriteExecute, the address
// families, the private /tmp, ...) makes shared memory and doorbells: a shm: client moves
// to them and gets the answers a unix: client gets.
TEST(zorhost_units, the_hardened_host_serves_shm) {
    if (access("/run/systemd/system", F_OK) != 0)
        GTEST_SKIP() << "systemd is not the service manager here (no /run/systemd/system)";
    if (geteuid() != 0) GTEST_SKIP() << "a transient system service needs root";
    const std::vector<std::string> hardening =
        hardening_of(build_dir + "/contrib/systemd/system/zorhost.service");
    ASSERT_FALSE(hardening.empty());
    // Beside the build, where the private /tmp does not hide it; writable for the socket.
    const std::string dir = build_dir + "/shm-unit-" + std::to_string(getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string unit = "zor-shm-test-" + std::to_string(getpid());
    std::vector<std::string> argv{"/usr/bin/systemd-run", "--unit=" + unit, "--collect", "-p",
                                  "ReadWritePaths=" + dir};
    for (const std::string& h : hardening) argv.insert(argv.end(), {"-p", h});
    argv.insert(argv.end(), {ZORHOST_PATH, "--listen", "unix:" + dir + "/h.sock", "--plugins",
                             zor_host_test::bundled("plugins.xml")});
    const run_result started = run(argv);
    ASSERT_EQ(started.status, 0) << started.out;
    const std::string sock = dir + "/h.sock";
    EXPECT_TRUE(zor::test::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 10000))
        << run({"/usr/bin/journalctl", "-u", unit, "--no-pager"}).out;
    zor::client on_shm, on_unix;
    std::string err;
    const int limit_ms = zor::test::scaled_ms(10000);
    EXPECT_EQ(on_shm.connect("shm:" + sock, limit_ms, &err), 0) << err;
    EXPECT_STREQ(on_shm.data_path(), "shm") << on_shm.shm_refusal();
    EXPECT_EQ(on_unix.connect("unix:" + sock, limit_ms, &err), 0) << err;
    for (const char* text : {"one", "", "under the unit"}) {
        const zor::reply a = on_shm.call("echo.echo", text, limit_ms);
        EXPECT_EQ(a.code, 0) << a.message;
        EXPECT_EQ(a.text, on_unix.call("echo.echo", text, limit_ms).text);
    }
    run({"/usr/bin/systemctl", "stop", unit});
    ::unlink(sock.c_str());
    ::rmdir(dir.c_str());
}

TEST(zorhost_man, pages_are_clean_under_man_warnings) {
    if (!runnable("/usr/bin/man")) GTEST_SKIP() << "man is not installed (Debian package man-db)";
    const char* pages[] = {"man1/zorhost.1", "man1/zorctl.1", "man5/zor-plugins.5"};
    for (const char* page : pages) {
        SCOPED_TRACE(page);
        const std::string path = source_dir + "/contrib/man/" + page;
        // The warnings alone: its standard error.
        run_options o;
        o.env = {"MANWIDTH=80"};
        run_result r = zor::test::run_program({"/usr/bin/man", "--warnings", "-l", path}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "") << "warnings";
        // The page renders its name section (a broken .TH or .SH leaves it out).
        run_result text = run({"/usr/bin/man", "-l", path}, {"MANWIDTH=80"});
        EXPECT_NE(text.out.find("NAME"), std::string::npos) << text.out;
        // Every page shows how it is used.
        EXPECT_NE(text.out.find("\nEXAMPLES\n"), std::string::npos) << text.out;
    }
}

// A stand-in for zorctl that answers the completion helper with names that a shell would
// run if it evaluated them. Each must be offered as it is, and none may run.
std::string hostile_zorctl(const temp_dir& dir) {
    const std::string witness = dir.path() + "/ran";
    std::string script =
        "#!/bin/sh\n"
        "case \"$*\" in\n"
        "  *__complete*) printf '%s\\n' 'ok.one' '$(touch " +
        witness + ")' '`touch " + witness + "`' 'a;touch " + witness +
        "' ;;\n"
        "esac\n";
    std::string path = dir.file("zorctl", script);
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(zorctl_completion, fish_offers_names_from_the_process_without_evaluating_them) {
    if (!runnable("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
    temp_dir dir;
    const std::string fake = hostile_zorctl(dir);
    const std::string completion = source_dir + "/tools/zorctl/zorctl.fish";
    run_result r =
        run({"/usr/bin/fish", "--no-config", "-c",
             "source " + completion + "; complete -C \"" + fake + " -a unix:/x call \""});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ok.one"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$(touch " + dir.path() + "/ran)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a;touch"), std::string::npos) << r.out;
    EXPECT_NE(access((dir.path() + "/ran").c_str(), F_OK), 0) << "a name was evaluated";

    // Commands, including the service ones.
    run_result cmds = run({"/usr/bin/fish", "--no-config", "-c",
                           "source " + completion + "; complete -C \"zorctl \""});
    for (const char* c : {"list", "introspect", "call", "send", "reload", "upgrade"})
        EXPECT_NE(cmds.out.find(std::string(c) + "\t"), std::string::npos) << c;
}

TEST(zorctl_completion, zsh_function_parses) {
    if (!runnable("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
    run_result r = run({"/usr/bin/zsh", "-f", "-n", source_dir + "/tools/zorctl/zorctl.zsh"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
}

// The zsh function's name helper, run outside a completion (its _arguments then fails,
// but the helpers are defined): it asks the addressed process and keeps each line as it
// is, without evaluating any.
TEST(zorctl_completion, zsh_takes_names_from_the_process_without_evaluating_them) {
    if (!runnable("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
    temp_dir dir;
    const std::string fake = hostile_zorctl(dir);
    const std::string completion = source_dir + "/tools/zorctl/zorctl.zsh";
    run_result r = run({"/usr/bin/zsh", "-f", "-c",
                        "source " + completion + " 2>/dev/null; _zorctl_words=(" + fake +
                            " -a unix:/x call \"\"); _zorctl_current=5; _zorctl_names methods; "
                            "print -rl -- \"${reply[@]}\""});
    EXPECT_NE(r.out.find("ok.one\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("$(touch " + dir.path() + "/ran)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a;touch " + dir.path() + "/ran\n"), std::string::npos) << r.out;
    EXPECT_NE(access((dir.path() + "/ran").c_str(), F_OK), 0) << "a name was evaluated";
}

}  // namespace
