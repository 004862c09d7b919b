// The runner of programs that the tests of the tools share (support/run_program.h): what
// reaches the program (arguments, environment, input, signal mask) and what comes back
// (both streams, kept apart or merged in order, the status, a kill at the deadline).
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using zor::test::run_options;
using zor::test::run_program;
using zor::test::run_result;
using zor::test::show;

run_result shell(const std::string& script, const run_options& o = {}) {
    return run_program({"/bin/sh", "-c", script}, o);
}

TEST(run_program, streams_and_status_come_back) {
    struct row {
        const char* what;
        const char* script;
        bool merge;
        const char* out;
        const char* err;
        int status;
    };
    const row rows[] = {
        {"apart", "printf out1; printf err1 >&2; printf out2; exit 7", false, "out1out2", "err1",
         7},
        {"merged in order", "printf a; printf b >&2; printf c; printf d >&2", true, "abcd", "", 0},
        {"silent", "exit 0", false, "", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        run_options o;
        o.merge_stderr = r.merge;
        const run_result res = shell(r.script, o);
        EXPECT_FALSE(res.timed_out) << show(res);
        EXPECT_EQ(res.status, r.status) << show(res);
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, r.err);
    }
}

// Arguments reach the program as they are: no shell splits or expands them.
TEST(run_program, arguments_pass_unchanged_and_names_are_found_in_path) {
    const std::vector<std::string> args = {"a b", "$(touch x)", "'q'", "", "*"};
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    const run_result r = run_program(argv);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "[a b]\n[$(touch x)]\n['q']\n[]\n[*]\n");

    const run_result missing = run_program({"/nonexistent/zor-run-test"});
    EXPECT_EQ(missing.status, 127) << show(missing);
    EXPECT_EQ(missing.err, "cannot run /nonexistent/zor-run-test: No such file or directory\n");
    EXPECT_EQ(run_program({}).status, -1);
}

// Standard input: the bytes given (more than a pipe holds, so that writing and reading go
// on together), or /dev/null; a program that reads none of it ends normally.
TEST(run_program, input_is_given_or_empty) {
    std::string big;
    for (int i = 0; big.size() < 1 << 20; ++i) big += std::to_string(i) + "\n";
    run_options o;
    o.input = big;
    run_result r = run_program({"/bin/cat"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_TRUE(r.out == big);

    r = run_program({"/bin/cat"});
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, "");

    r = run_program({"/bin/true"}, o);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_FALSE(r.timed_out);
}

TEST(run_program, environment_changes_set_replace_and_remove) {
    ASSERT_EQ(::setenv("ZOR_RUN_TEST_KEEP", "kept", 1), 0);
    ASSERT_EQ(::setenv("ZOR_RUN_TEST_SET", "outer", 1), 0);
    ASSERT_EQ(::setenv("ZOR_RUN_TEST_GONE", "outer", 1), 0);
    ASSERT_EQ(::setenv("ZOR_RUN_TEST_PFX_ONE", "outer", 1), 0);
    ASSERT_EQ(::setenv("ZOR_RUN_TEST_PFX_TWO", "outer", 1), 0);
    run_options o;
    o.env = {"ZOR_RUN_TEST_SET=inner", "ZOR_RUN_TEST_GONE", "ZOR_RUN_TEST_PFX_*",
             "ZOR_RUN_TEST_NEW=new"};
    const run_result r = run_program({"/usr/bin/env"}, o);
    ::unsetenv("ZOR_RUN_TEST_KEEP");
    ::unsetenv("ZOR_RUN_TEST_SET");
    ::unsetenv("ZOR_RUN_TEST_GONE");
    ::unsetenv("ZOR_RUN_TEST_PFX_ONE");
    ::unsetenv("ZOR_RUN_TEST_PFX_TWO");
    ASSERT_EQ(r.status, 0) << show(r);
    std::vector<std::string> ours;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ZOR_RUN_TEST_", 0) == 0) ours.push_back(line);
    std::sort(ours.begin(), ours.end());
    const std::vector<std::string> want = {"ZOR_RUN_TEST_KEEP=kept", "ZOR_RUN_TEST_NEW=new",
                                           "ZOR_RUN_TEST_SET=inner"};
    EXPECT_EQ(ours, want) << r.out;
}

// A program that overstays its limit is killed, also one that closed its output first.
TEST(run_program, the_deadline_kills) {
    const char* const scripts[] = {"sleep 60", "exec >&- 2>&-; sleep 60"};
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        run_options o;
        o.limit_ms = 200;
        const run_result r = shell(script, o);
        EXPECT_TRUE(r.timed_out) << show(r);
        EXPECT_EQ(r.status, -1);
    }
}

// started gets the program's own pid while it runs; the program starts with no signal
// blocked even when the test's thread blocks some.
TEST(run_program, started_sees_the_pid_and_the_mask_is_clear) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    pid_t seen = 0;
    run_options o;
    o.started = [&](pid_t pid) { seen = pid; };
    const run_result r = shell("echo $$", o);
    const run_result mask = run_program({"/bin/grep", "^SigBlk:", "/proc/self/status"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(r.status, 0) << show(r);
    ASSERT_GT(seen, 0);
    EXPECT_EQ(r.out, std::to_string(seen) + "\n");
    EXPECT_EQ(mask.out, "SigBlk:\t0000000000000000\n") << show(mask);
}

}  // namespace
