// Running a program to its end and collecting what it wrote: the tests that run zorctl,
// the examples, a shell or a system tool (systemd-analyze, man, ss) all use this one
// runner. The program gets argv as it is (no shell between: a path or a text with blanks
// or quotes reaches it unchanged), the test's environment with the changes asked for, the
// given standard input, and a deadline from timing.h after which it is killed.
//
// Free of a test framework, like timing.h.
#ifndef ZOR_TESTS_SUPPORT_RUN_PROGRAM_H
#define ZOR_TESTS_SUPPORT_RUN_PROGRAM_H

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// unistd.h declares it only for _GNU_SOURCE.
extern char** environ;

namespace zor {
namespace test {

struct run_options {
    // Changes to the test's environment: "KEY=VALUE" sets KEY (in place of its value in the
    // test's environment), a bare "KEY" removes it, "PREFIX*" removes every variable whose
    // name starts with PREFIX.
    std::vector<std::string> env;
    // Standard input: these bytes, then its end. Without it the program reads /dev/null.
    std::optional<std::string> input;
    // Standard error goes into out, interleaved as the program wrote it (as a shell's
    // 2>&1 does); err stays empty.
    bool merge_stderr = false;
    // The deadline, stretched by ZOR_TEST_TIME_SCALE; the program is killed when it has
    // not ended and closed its output by then.
    int limit_ms = 20000;
    // Runs on a thread of its own once the program exists (a test that signals it); the
    // runner joins it before it returns.
    std::function<void(pid_t)> started;
};

struct run_result {
    int status = -1;         // exit status; -1 when it could not run, was killed or timed out
    bool timed_out = false;  // it was killed at the deadline
    std::string out;         // standard output (with merge_stderr, standard error too)
    std::string err;         // standard error
};

// Runs argv[0] (looked up in PATH when it holds no '/') with argv and the options. The
// program starts with no signal blocked, as from a shell, whatever the test blocks.
// status 127 tells that argv[0] could not be run (err, or out with merge_stderr, says
// why); -1 with an empty argv or when a pipe or the process could not be made.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

// What a run did, for failure messages: the status, whether it was killed, both streams.
std::string show(const run_result& r);

// The test's environment with changes applied as run_options::env describes them. Inline,
// so that the harness of the benchmarks (which do not link the runner) shares it.
inline std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    auto key_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    // True when change replaces or removes entry.
    auto touches = [&](const std::string& change, const std::string& entry) {
        const std::string key = key_of(entry);
        if (change.find('=') == std::string::npos && !change.empty() && change.back() == '*')
            return key.compare(0, change.size() - 1, change, 0, change.size() - 1) == 0;
        return key_of(change) == key;
    };
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool changed = false;
        for (const std::string& c : changes) changed = changed || touches(c, entry);
        if (!changed) out.push_back(entry);
    }
    for (const std::string& c : changes)
        if (c.find('=') != std::string::npos) out.push_back(c);
    return out;
}

}  // namespace test
}  // namespace zor

#endif
