// The command line explains itself and its errors say what: zorctl's help, version, time
// limits with units, the end of the options at a call's IF.METHOD and a send's METHOD,
// callable method counts, which name or id was not found, the host's plugins; the library
// client's message for a name whose ids are gone; zorhost's debug log of replies and its
// SIGHUP. Everything runs the real binaries on temporary sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zor/client.h>
#include <zor/frame.h>
#include <zor/server.h>
#include <zor/zor.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answer_parse.h"
#include "host_process.h"

namespace {

using zor_host_test::bundled;
using zor_host_test::clock_type;
using zor_host_test::ms_left;
using zor_host_test::run_options;
using zor_host_test::run_result;
using zor_host_test::show;
using zor_host_test::temp_dir;

#ifdef ZORCTL_PATH
const char* const zorctl_path = ZORCTL_PATH;
#else
const char* const zorctl_path = nullptr;
#endif
#ifdef ZORHOST_PATH
const char* const zorhost_path = ZORHOST_PATH;
#else
const char* const zorhost_path = nullptr;
#endif

/* Running zorctl */

// zorctl with args, killed after 20 s (scaled); env as run_options::env.
run_result ctl(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    run_options o;
    o.env = env;
    return zor_host_test::run_zorctl(args, o);
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The line of a table whose second column is name ("" when none).
std::string row_of(const std::string& table, const std::string& name) {
    size_t start = 0;
    while (start < table.size()) {
        size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        const std::string line = table.substr(start, end - start);
        std::vector<std::string> cells;
        for (size_t p = 0; p < line.size();) {
            size_t q = line.find_first_of(' ', p);
            if (q == std::string::npos) q = line.size();
            if (q > p) cells.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        if (cells.size() > 1 && (cells[0] == name || cells[1] == name)) return line;
        start = end + 1;
    }
    return std::string();
}

#define REQUIRE_ZORCTL() \
    if (!zorctl_path) GTEST_SKIP() << "zorctl is not built"

/* zorhost with the bundled configuration */

class bundled_host {
   public:
    explicit bundled_host(std::vector<std::string> extra = {}) {
        if (!zorhost_path || access(bundled("plugins.xml").c_str(), R_OK) != 0 ||
            access(bundled("stubs.xml").c_str(), R_OK) != 0)
            return;
        m_address = "unix:" + m_dir.path() + "/host.sock";
        std::vector<std::string> args{"--plugins", bundled("plugins.xml"),
                                      "--stubs",   bundled("stubs.xml"),
                                      "--listen",  m_address};
        args.insert(args.end(), extra.begin(), extra.end());
        m_ready = m_host.start(args, 1, {"XDG_RUNTIME_DIR"});
    }
    bool ready() const { return m_ready; }
    const std::string& address() const { return m_address; }
    std::string socket_path() const { return m_address.substr(5); }
    zor_host_test::host_process& process() { return m_host; }

   private:
    temp_dir m_dir;
    std::string m_address;
    zor_host_test::host_process m_host{zorhost_path ? zorhost_path : ""};
    bool m_ready = false;
};

#define REQUIRE_HOST(h, ...)                                          \
    REQUIRE_ZORCTL();                                                 \
    if (!zorhost_path) GTEST_SKIP() << "zorhost is not built";        \
    if (access(bundled("stubs.xml").c_str(), R_OK) != 0)              \
        GTEST_SKIP() << "the bundled configuration is not generated"; \
    bundled_host h{__VA_ARGS__};                                      \
    ASSERT_TRUE(h.ready()) << "zorhost did not start\n" << h.process().log()

// A local socket that takes connections and never answers: the time limit decides.
class silent_peer {
   public:
    silent_peer() {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        const std::string path = m_dir.path() + "/silent.sock";
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
            ::listen(m_fd, 16) != 0)
            return;
        m_address = "unix:" + path;
    }
    ~silent_peer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    const std::string& address() const { return m_address; }

   private:
    temp_dir m_dir;
    int m_fd = -1;
    std::string m_address;
};

}  // namespace

/* Help and version: no peer needed */

TEST(cli_help, commands_explain_themselves) {
    REQUIRE_ZORCTL();
    struct row {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out;  // parts of standard output
        const char* err;               // part of standard error, or null
    };
    const row rows[] = {
        {{"help"},
         0,
         {"Usage: zorctl [OPTIONS] COMMAND", "help [COMMAND]", "plugins", "Exit status"},
         nullptr},
        {{"help", "call"},
         0,
         {"Usage: zorctl [OPTIONS] call IF.METHOD [TEXT]\n", "meta \"exec\"", "Examples:\n",
          "zorctl call echo.echo -n"},
         nullptr},
        {{"help", "send"},
         0,
         {"Usage: zorctl [OPTIONS] send IFID METHOD [TEXT]\n", "Examples:"},
         nullptr},
        {{"help", "list"},
         0,
         {"Usage: zorctl [OPTIONS] list\n", "\"callable\"", "\"mcount\""},
         nullptr},
        {{"help", "plugins"}, 0, {"Usage: zorctl [OPTIONS] plugins\n", "\"loaded_by\""}, nullptr},
        {{"help", "introspect"},
         0,
         {"Usage: zorctl [OPTIONS] introspect [IF]\n", "--xml"},
         nullptr},
        {{"help", "help"}, 0, {"Usage: zorctl [OPTIONS] help [COMMAND]\n"}, nullptr},
        {{"help", "nope"}, 2, {}, "no command named 'nope'"},
        {{"help", "__complete"}, 2, {}, "no command named '__complete'"},
        {{"help", "call", "send"}, 2, {}, "usage: zorctl help [COMMAND]"},
        {{"nope", "--help"}, 2, {}, "unknown command 'nope'"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        run_result res = ctl(r.args);
        EXPECT_EQ(res.status, r.status) << show(res);
        for (const std::string& part : r.out)
            EXPECT_TRUE(has(res.out, part)) << part << "\n" << show(res);
        if (r.err) {
            EXPECT_TRUE(has(res.err, r.err)) << show(res);
        }
        if (r.status == 2) {
            EXPECT_EQ(res.out, "");
        }
    }
}

// Every command the usage text lists has a help of its own, with examples, and the usage
// line of its row in the command table.
TEST(cli_help, every_listed_command_has_its_help) {
    REQUIRE_ZORCTL();
    run_result usage = ctl({"help"});
    ASSERT_EQ(usage.status, 0) << show(usage);
    const size_t from = usage.out.find("Commands:\n");
    const size_t to = usage.out.find("\nOptions:");
    ASSERT_NE(from, std::string::npos) << usage.out;
    ASSERT_NE(to, std::string::npos) << usage.out;
    std::vector<std::string> names;
    size_t p = from + std::strlen("Commands:\n");
    while (p < to) {
        size_t end = usage.out.find('\n', p);
        const std::string line = usage.out.substr(p, end - p);
        // "  name ..." begins a command; deeper indents continue its text.
        if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ')
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        p = end + 1;
    }
    EXPECT_GE(names.size(), 11u) << usage.out;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        run_result res = ctl({"help", name});
        EXPECT_EQ(res.status, 0) << show(res);
        EXPECT_EQ(res.out.rfind("Usage: zorctl [OPTIONS] " + name, 0), 0u) << res.out;
        EXPECT_TRUE(has(res.out, "\nExamples:\n  zorctl ")) << res.out;
    }
}

// "zorctl COMMAND --help" is "zorctl help COMMAND", wherever the --help stands before the
// text, and it needs no peer: a ZOR_ADDRESS that does not parse does not stop it.
TEST(cli_help, command_help_option_is_the_help_command) {
    REQUIRE_ZORCTL();
    const std::vector<std::string> bad_env{"ZOR_ADDRESS=not an address"};
    struct row {
        std::vector<std::string> by_option;
        std::vector<std::string> by_command;
    };
    const row rows[] = {
        {{"call", "--help"}, {"help", "call"}},
        {{"call", "-h"}, {"help", "call"}},
        {{"-t", "5s", "send", "--help"}, {"help", "send"}},
        {{"list", "--json", "--help"}, {"help", "list"}},
        {{"--help"}, {"help"}},
        {{"help", "--help"}, {"help"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.by_option[0] + " " + r.by_option.back());
        run_result a = ctl(r.by_option, bad_env);
        run_result b = ctl(r.by_command);
        EXPECT_EQ(a.status, 0) << show(a);
        EXPECT_EQ(b.status, 0) << show(b);
        EXPECT_EQ(a.out, b.out);
        EXPECT_FALSE(a.out.empty());
    }
    // After IF.METHOD, "--help" is the text, not a request for help.
    run_result res = ctl({"-a", "unix:/nonexistent/zor.sock", "call", "echo.echo", "--help"});
    EXPECT_EQ(res.status, 3) << show(res);
    EXPECT_FALSE(has(res.out, "Usage:")) << show(res);
}

TEST(cli_help, version_short_and_long) {
    REQUIRE_ZORCTL();
    run_result v = ctl({"-V"});
    run_result version = ctl({"--version"});
    EXPECT_EQ(v.status, 0) << show(v);
    EXPECT_EQ(v.out, version.out);
    EXPECT_EQ(v.out.rfind("zorctl ", 0), 0u) << v.out;
    EXPECT_NE(v.out.find_first_of("0123456789"), std::string::npos) << v.out;
}

/* Time limits */

TEST(cli_timeout, units_and_refusals) {
    REQUIRE_ZORCTL();
    // Malformed or out of range: a usage error before anything is sent.
    for (const char* t : {"5x",    "5S",
                          "5 s",   "s",
                          "ms",    "-5",
                          "+5",    "1e3",
                          "5.",    ".5s",
                          "5.s",   "0",
                          "0ms",   "0.0s",
                          "25h",   "86400001",
                          "1441m", "1.0000001s",
                          "0x10",  "",
                          "5sms",  "99999999999999"}) {
        SCOPED_TRACE(std::string("-t '") + t + "'");
        run_result res = ctl({"-a", "unix:/nonexistent/zor.sock", "-t", t, "list"});
        EXPECT_EQ(res.status, 2) << show(res);
        EXPECT_TRUE(has(res.err, "the timeout must be")) << show(res);
    }
    // The limit a value stands for, as the peer that never answers shows it.
    silent_peer peer;
    ASSERT_FALSE(peer.address().empty());
    struct row {
        const char* text;
        const char* means;
    };
    const row rows[] = {
        {"150", "within 150 ms"},
        {"150ms", "within 150 ms"},
        {"0.2s", "within 200 ms"},
        {"0.25s", "within 250 ms"},
        {"0.001m", "within 60 ms"},
        {"--timeout=120", "within 120 ms"},
        // Parts of a millisecond round up: never a limit of 0.
        {"0.0001s", "within 1 ms"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        std::vector<std::string> args{"-a", peer.address()};
        if (std::strncmp(r.text, "--", 2) == 0) {
            args.push_back(r.text);
        } else {
            args.push_back("-t");
            args.push_back(r.text);
        }
        args.insert(args.end(), {"send", "1", "1"});
        run_result res = ctl(args);
        EXPECT_EQ(res.status, 3) << show(res);
        EXPECT_TRUE(has(res.err, r.means)) << show(res);
    }
}

TEST(cli_timeout, units_work_against_zorhost) {
    REQUIRE_HOST(host);
    // Every unit, each long enough that a slow build meets it: what is tested is how the
    // deadline is read, not how fast the host answers.
    for (const char* t : {"5s", "30000ms", "5", "10.5s", "2m", "86400000"}) {
        SCOPED_TRACE(t);
        run_result res = ctl({"-a", host.address(), "-t", t, "call", "echo.echo", "hi"});
        EXPECT_EQ(res.status, 0) << show(res);
        EXPECT_EQ(res.out, "hi\n");
    }
}

/* Where the options end */

TEST(cli_options, text_after_if_method_may_begin_with_a_dash) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    struct row {
        std::vector<std::string> args;
        int status;
        const char* out;
    };
    const row rows[] = {
        {{"call", "echo.echo", "-n"}, 0, "-n\n"},
        {{"call", "echo.echo", "--json"}, 0, "--json\n"},
        {{"call", "echo.echo", "-t"}, 0, "-t\n"},
        {{"call", "echo.echo", "--help"}, 0, "--help\n"},
        // A "--" right after IF.METHOD still ends the options, as it always did.
        {{"call", "echo.echo", "--", "-n"}, 0, "-n\n"},
        {{"call", "echo.echo", "--", "--"}, 0, "--\n"},
        {{"--", "call", "echo.echo", "-x"}, 0, "-x\n"},
        // Options before IF.METHOD are options.
        {{"call", "-t", "2s", "echo.echo", "-v"}, 0, "-v\n"},
        {{"--json", "call", "echo.echo", "-n"}, 0, nullptr},
        {{"send", "2", "1", "-x"}, 0, "hret: 0\ntext: -x\n"},
        {{"send", "2", "1", "--json"}, 0, "hret: 0\ntext: --json\n"},
        {{"send", "-t", "1s", "2", "1", "-y"}, 0, "hret: 0\ntext: -y\n"},
        // One text only: a second word is a usage error, not a second option.
        {{"call", "echo.echo", "-n", "-e"}, 2, ""},
        {{"send", "2", "1", "-x", "-y"}, 2, ""},
    };
    for (const row& r : rows) {
        std::string label;
        for (const std::string& w : r.args) label += w + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args{"-a", a};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result res = ctl(args);
        EXPECT_EQ(res.status, r.status) << show(res);
        if (r.out) {
            EXPECT_EQ(res.out, r.out) << show(res);
        }
    }
    run_result res = ctl({"-a", a, "--json", "call", "echo.echo", "-n"});
    EXPECT_TRUE(has(res.out, "\"text\":\"-n\"")) << show(res);
}

// "-" reads the text from standard input and "@FILE" from a file: a text too long for a
// shell's command line, or one a script writes, needs no quoting. "@@" keeps a leading '@'.
TEST(cli_options, text_from_standard_input_or_a_file) {
    REQUIRE_HOST(host);
    temp_dir dir;
    const std::string sum = dir.file("sum.txt", "a=2,b=3;\n");
    const std::string lines = dir.file("lines.txt", "two\nlines\n\n");
    const std::string nul = dir.file("nul.txt", std::string("be\0fore", 8));
    const std::string big = dir.file("big.txt", std::string(zor::max_text + 1, 'x'));
    const std::string missing = dir.path() + "/missing.txt";
    struct row {
        std::vector<std::string> args;
        std::optional<std::string> input;
        int status;
        std::string out;  // the whole standard output
        std::string err;  // a part of standard error
    };
    const row rows[] = {
        {{"call", "echo.echo", "-"}, "hello\n", 0, "hello\n", ""},
        {{"call", "echo.echo", "-"}, "-", 0, "-\n", ""},  // a literal "-" comes this way
        {{"call", "echo.echo", "-"}, std::nullopt, 0, "\n", ""},
        {{"call", "calc.add", "@" + sum}, std::nullopt, 0, "sum=5;\n", ""},
        // One final newline goes, the others are the text's.
        {{"call", "echo.echo", "@" + lines}, std::nullopt, 0, "two\nlines\n\n", ""},
        {{"call", "echo.echo", "@@home"}, std::nullopt, 0, "@home\n", ""},
        {{"send", "2", "1", "-"}, "raw\n", 0, "hret: 0\ntext: raw\n", ""},
        {{"send", "2", "1", "@" + sum}, std::nullopt, 0, "hret: 0\ntext: a=2,b=3;\n", ""},
        {{"call", "echo.echo", "@" + missing},
         std::nullopt,
         2,
         "",
         "cannot read the text from '" + missing + "': No such file or directory"},
        {{"call", "echo.echo", "@" + dir.path()}, std::nullopt, 2, "", "Is a directory"},
        {{"send", "2", "1", "@" + missing}, std::nullopt, 2, "", "cannot read the text from"},
        {{"call", "echo.echo", "@"}, std::nullopt, 2, "", "'@' must be followed by the name"},
        {{"call", "echo.echo", "@" + nul}, std::nullopt, 2, "", "holds a NUL byte"},
        {{"call", "echo.echo", "@" + big}, std::nullopt, 2, "", "is too long (at most 65534"},
        {{"call", "echo.echo", "-"},
         std::string(zor::max_text + 2, 'y'),
         2,
         "",
         "the text in standard input is too long"},
    };
    for (const row& r : rows) {
        std::string label;
        for (const std::string& w : r.args) label += w + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args{"-a", host.address()};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_options o;
        o.input = r.input;
        run_result res = zor_host_test::run_zorctl(args, o);
        EXPECT_EQ(res.status, r.status) << show(res);
        EXPECT_EQ(res.out, r.out) << show(res);
        EXPECT_TRUE(has(res.err, r.err)) << show(res);
    }
}

/* list: callable methods */

// The callable count is what introspect shows as methods; mcount keeps the id 0 row.
TEST(cli_list, callable_methods_are_the_methods_introspect_lists) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    run_result table = ctl({"-a", a, "list"});
    ASSERT_EQ(table.status, 0) << show(table);
    EXPECT_TRUE(has(table.out, "METHODS")) << table.out;
    run_result json = ctl({"-a", a, "--json", "list"});
    ASSERT_EQ(json.status, 0) << show(json);
    struct row {
        const char* name;
        int callable;
    };
    // echo: echo; calc: add, sub, mul; cecho: echo; meta: its eleven methods.
    const row rows[] = {{"echo", 1}, {"calc", 3}, {"cecho", 1}, {"meta", 11}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string line = row_of(table.out, r.name);
        ASSERT_FALSE(line.empty()) << table.out;
        std::vector<std::string> cells;
        for (size_t p = 0; p < line.size();) {
            size_t q = line.find(' ', p);
            if (q == std::string::npos) q = line.size();
            if (q > p) cells.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        ASSERT_GE(cells.size(), 3u) << line;
        EXPECT_EQ(cells[2], std::to_string(r.callable)) << line;
        EXPECT_TRUE(has(json.out, std::string("\"name\":\"") + r.name +
                                      "\",\"mcount\":" + std::to_string(r.callable + 1) +
                                      ",\"callable\":" + std::to_string(r.callable)))
            << json.out;
        // introspect lists exactly that many methods.
        run_result intro = ctl({"-a", a, "--json", "introspect", r.name});
        ASSERT_EQ(intro.status, 0) << show(intro);
        size_t listed = 0;
        for (size_t p = intro.out.find("\"desc\":"); p != std::string::npos;
             p = intro.out.find("\"desc\":", p + 1))
            ++listed;
        EXPECT_EQ(listed, static_cast<size_t>(r.callable)) << intro.out;
    }
}

/* Errors that say what */

TEST(cli_errors, missing_interface_or_method_is_named) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    struct row {
        std::vector<std::string> args;
        const char* out;     // standard output, exactly
        const char* detail;  // what standard error says after the code, or "" for nothing
    };
    const row rows[] = {
        {{"call", "echo.nope", "x"}, "", "interface 'echo' has no method 'nope'"},
        {{"call", "nope.echo", "x"}, "", "no interface named 'nope'"},
        {{"call", "calc.nope"}, "", "interface 'calc' has no method 'nope'"},
        {{"call", "zorhost.nope"}, "", "interface 'zorhost' has no method 'nope'"},
        {{"send", "99", "1"}, "hret: ERR_NOT_FOUND", "no interface in slot 99"},
        {{"send", "2", "7"},
         "hret: ERR_NO_ENTRY",
         "interface 'echo' (ifid 2) has no method 7 (its methods are ids 1 to 1)"},
        {{"send", "2", "0"}, "hret: ERR_NO_ENTRY", "interface 'echo' (ifid 2) has no method 0"},
        {{"send", "1", "65535", "x"},
         "hret: ERR_NO_ENTRY",
         "interface 'meta' (ifid 1) has no method 65535 (its methods are ids 1 to 11)"},
        // Both names are there: the method itself answered ERR_NOT_FOUND (meta iname of an
        // empty slot), and nothing is said to be missing.
        {{"call", "meta.iname", "ifid=99;"}, "", ""},
        {{"send", "1", "2", "ifid=99;"}, "hret: ERR_NOT_FOUND", ""},
    };
    for (const row& r : rows) {
        std::string label;
        for (const std::string& w : r.args) label += w + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args{"-a", a};
        args.insert(args.end(), r.args.begin(), r.args.end());
        run_result res = ctl(args);
        EXPECT_EQ(res.status, 1) << show(res);
        EXPECT_EQ(res.out.substr(0, std::strlen(r.out)), r.out) << show(res);
        if (*r.detail) {
            EXPECT_TRUE(has(res.err, r.detail)) << show(res);
        } else {
            EXPECT_FALSE(has(res.err, "no interface")) << show(res);
            EXPECT_FALSE(has(res.err, "has no method")) << show(res);
        }
        if (r.args[0] == "call") {
            EXPECT_TRUE(has(res.err, "error: ERR_NOT_FOUND")) << show(res);
        }
    }
    // The same detail for scripts.
    run_result res = ctl({"-a", a, "--json", "call", "echo.nope", "x"});
    EXPECT_EQ(res.status, 1) << show(res);
    EXPECT_TRUE(has(res.out, "\"code\":\"ERR_NOT_FOUND\"")) << res.out;
    EXPECT_TRUE(has(res.out, "\"detail\":\"interface 'echo' has no method 'nope'\"")) << res.out;
    res = ctl({"-a", a, "--json", "call", "echo.echo", "x"});
    EXPECT_FALSE(has(res.out, "\"detail\"")) << res.out;
}

/* The library client: a name whose ids are gone */

namespace {

// A peer on a local socket that answers every command by a script: reply(ifid, method, n)
// for the n-th command (from 1) with those ids.
class scripted_peer {
   public:
    using script = std::function<std::pair<int32_t, std::string>(uint16_t, uint16_t, int)>;

    explicit scripted_peer(script s) : m_script(std::move(s)) {
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        const std::string path = m_dir.path() + "/peer.sock";
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
            ::listen(m_listen, 4) != 0)
            return;
        m_address = "unix:" + path;
        m_thread = std::thread([this] { serve(); });
    }
    ~scripted_peer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) ::close(m_listen);
    }
    const std::string& address() const { return m_address; }

   private:
    void serve() {
        const auto deadline = zor::test::deadline_after(10000);
        pollfd p{m_listen, POLLIN, 0};
        while (!m_stop && ::poll(&p, 1, 50) == 0 && ms_left(deadline) > 0) {
        }
        if (m_stop || !(p.revents & POLLIN)) return;
        zor_host_test::client conn(::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC));
        std::map<std::pair<uint16_t, uint16_t>, int> seen;
        while (!m_stop && ms_left(deadline) > 0) {
            zor_host_test::reply cmd;
            if (!conn.receive(cmd, 100)) {
                if (!conn.ok()) return;
                continue;
            }
            const int n = ++seen[{cmd.hdr.ifid, cmd.hdr.method}];
            auto [hret, text] = m_script(cmd.hdr.ifid, cmd.hdr.method, n);
            std::string out;
            zor::append_reply(out, cmd.hdr, hret, text);
            if (!conn.send(out)) return;
        }
    }

    temp_dir m_dir;
    script m_script;
    int m_listen = -1;
    std::string m_address;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace

// A name resolved once and then called again after its interface went away, moved or lost
// the method: the message says which, and that the ids it had resolved to are gone.
TEST(cli_client, name_whose_ids_are_gone_says_so) {
    constexpr uint16_t findi = 3, findm = 7;
    struct row {
        const char* what;
        const char* second_findi;  // what findi answers once the ids failed
        const char* second_findm;
        int32_t code;
        const char* message;  // part of the message, or null
        const char* text;     // the answer's text when the call succeeds
    };
    const row rows[] = {
        {"interface gone", "ifid=-1;", "funid=1;", zor::ERR_NOT_FOUND,
         "no interface named 'gone' (the name was resolved to ifid 5, method 1, which the "
         "peer no longer serves)",
         nullptr},
        {"method gone", "ifid=5;", "funid=-1;", zor::ERR_NOT_FOUND,
         "interface 'gone' has no method 'm' (the name was resolved to ifid 5, method 1", nullptr},
        {"interface moved", "ifid=6;", "funid=1;", 0, nullptr, "moved;"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        scripted_peer peer(
            [&](uint16_t ifid, uint16_t method, int n) -> std::pair<int32_t, std::string> {
                if (ifid == 1 && method == findi) return {0, n == 1 ? "ifid=5;" : r.second_findi};
                if (ifid == 1 && method == findm) return {0, n == 1 ? "funid=1;" : r.second_findm};
                // The first call works; then slot 5 is empty.
                if (ifid == 5 && method == 1)
                    return n == 1 ? std::pair<int32_t, std::string>{0, "first;"}
                                  : std::pair<int32_t, std::string>{zor::ERR_NOT_FOUND, ""};
                if (ifid == 6 && method == 1) return {0, "moved;"};
                return {zor::ERR_NO_ENTRY, ""};
            });
        ASSERT_FALSE(peer.address().empty());
        zor::client c;
        std::string err;
        ASSERT_EQ(c.connect(peer.address(), 5000, &err), 0) << err;
        zor::reply first = c.call("gone.m", "", 5000);
        ASSERT_EQ(first.code, 0) << first.message;
        EXPECT_EQ(first.text, "first;");
        zor::reply again = c.call("gone.m", "", 5000);
        EXPECT_EQ(again.code, r.code) << again.message;
        if (r.message) {
            EXPECT_TRUE(has(again.message, r.message)) << again.message;
        }
        if (r.text) {
            EXPECT_EQ(again.text, r.text);
        }
    }
}

/* zorctl plugins */

TEST(cli_plugins, start_and_stub_plugins_table_and_json) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    // At start: echo from the plugin list; calc and cecho are stubs not loaded yet.
    run_result table = ctl({"-a", a, "plugins"});
    ASSERT_EQ(table.status, 0) << show(table);
    EXPECT_EQ(table.out.rfind("NAME ", 0), 0u) << table.out;
    const std::string echo = row_of(table.out, "echo");
    EXPECT_TRUE(has(echo, " at start ")) << table.out;
    EXPECT_TRUE(has(echo, "/libzor_echo.so")) << table.out;
    EXPECT_EQ(row_of(table.out, "calc"), "") << table.out;
    EXPECT_EQ(row_of(table.out, "cecho"), "") << table.out;
    run_result json = ctl({"-a", a, "--json", "plugins"});
    ASSERT_EQ(json.status, 0) << show(json);
    EXPECT_TRUE(has(json.out,
                    "{\"plugins\":[{\"name\":\"echo\",\"version\":\"1.0.0.0\","
                    "\"loaded_by\":\"start\",\"interfaces\":[\"echo\"],\"path\":\""))
        << json.out;
    EXPECT_TRUE(has(json.out, "\"count\":1,\"left_off\":0}")) << json.out;

    // A stub's first call loads its plugin, which then shows as loaded by the stub.
    ASSERT_EQ(ctl({"-a", a, "call", "calc.add", "a=2,b=3;"}).status, 0);
    ASSERT_EQ(ctl({"-a", a, "call", "cecho.echo", "x"}).status, 0);
    table = ctl({"-a", a, "plugins"});
    ASSERT_EQ(table.status, 0) << show(table);
    EXPECT_TRUE(has(row_of(table.out, "echo"), " at start ")) << table.out;
    for (const char* name : {"calc", "cecho"}) {
        SCOPED_TRACE(name);
        const std::string line = row_of(table.out, name);
        EXPECT_TRUE(has(line, " by stub ")) << table.out;
        EXPECT_TRUE(has(line, std::string("/libzor_") + name + ".so")) << table.out;
        json = ctl({"-a", a, "--json", "plugins"});
        EXPECT_TRUE(has(json.out, std::string("{\"name\":\"") + name +
                                      "\",\"version\":\"1.0.0.0\",\"loaded_by\":\"stub\","
                                      "\"interfaces\":[\"" +
                                      name + "\"],\"path\":\""))
            << json.out;
    }
    EXPECT_TRUE(has(json.out, "\"count\":3,\"left_off\":0}")) << json.out;
    // Every plugin brings its description.
    EXPECT_FALSE(has(json.out, "\"desc\":\"\"")) << json.out;
}

// A module without a description of its own shows the plugin list's <desc>; a module's
// own words win over the list's.
TEST(cli_plugins, the_plugin_lists_desc_stands_in_for_a_module_without_one) {
    REQUIRE_ZORCTL();
#if !defined(TOOLS_FX_RELOAD_1_PATH) || !defined(ZOR_ECHO_PATH)
    GTEST_SKIP() << "the plugins of this test are not built";
#else
    if (!zorhost_path) GTEST_SKIP() << "zorhost is not built";
    temp_dir dir;
    dir.file("plugins.xml",
             std::string("<plugins><plugin name=\"rel\"><path>") + TOOLS_FX_RELOAD_1_PATH +
                 "</path><desc>answers the version it was built as</desc>"
                 "</plugin><plugin name=\"echo\"><path>" +
                 ZOR_ECHO_PATH + "</path><desc>the list's words</desc></plugin></plugins>");
    zor_host_test::host_process host(zorhost_path);
    const std::string a = "unix:" + dir.path() + "/h.sock";
    ASSERT_TRUE(host.start({"--plugins", dir.path() + "/plugins.xml", "--listen", a}, 1,
                           {"XDG_RUNTIME_DIR"}))
        << host.log();
    run_result res = ctl({"-a", a, "--json", "plugins"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_TRUE(has(res.out, "\"desc\":\"answers the version it was built as\"")) << res.out;
    EXPECT_TRUE(has(res.out, "\"desc\":\"answers every text with the same text\"")) << res.out;
    EXPECT_FALSE(has(res.out, "the list's words")) << res.out;
    res = ctl({"-a", a, "plugins"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_TRUE(has(row_of(res.out, "rel"), "answers the version it was built as")) << res.out;
    host.stop();
#endif
}

// A module file whose path holds what XML must escape, and a control character: the
// host's answer keeps the document well-formed and the path comes through as it is (the
// control character as '?').
TEST(cli_plugins, paths_with_markup_characters_come_through) {
    REQUIRE_ZORCTL();
#ifndef ZOR_ECHO_PATH
    GTEST_SKIP() << "the echo plugin is not built";
#else
    if (!zorhost_path) GTEST_SKIP() << "zorhost is not built";
    temp_dir dir;
    const std::string odd = dir.path() + "/a&b <\"c\"> 'd'\tx";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    {
        std::ifstream in(ZOR_ECHO_PATH, std::ios::binary);
        std::ofstream out(odd + "/libzor_echo.so", std::ios::binary);
        out << in.rdbuf();
    }
    const std::string escaped = dir.path() + "/a&amp;b &lt;&quot;c&quot;&gt; &apos;d&apos;&#9;x";
    dir.file("plugins.xml", "<plugins><plugin name=\"echo\"><path>" + escaped +
                                "/libzor_echo.so</path></plugin></plugins>");
    zor_host_test::host_process host(zorhost_path);
    const std::string a = "unix:" + dir.path() + "/h.sock";
    ASSERT_TRUE(host.start({"--plugins", dir.path() + "/plugins.xml", "--listen", a}, 1,
                           {"XDG_RUNTIME_DIR"}))
        << host.log();
    run_result res = ctl({"-a", a, "--json", "plugins"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_TRUE(
        has(res.out, "\"path\":\"" + dir.path() + "/a&b <\\\"c\\\"> 'd'?x/libzor_echo.so\""))
        << res.out;
    res = ctl({"-a", a, "plugins"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_TRUE(has(res.out, "/a&b <\"c\"> 'd'?x/libzor_echo.so")) << res.out;
    host.stop();
#endif
}

// What the host answers comes from another process: the reader takes any text and says
// what is wrong with a malformed one.
TEST(cli_plugins, plugin_list_reader) {
    struct row {
        const char* xml;
        bool ok;
        int count, left_off;
        size_t plugins;
        const char* err;  // part of the message when not ok
    };
    const row rows[] = {
        {"<plugins count=\"0\"/>", true, 0, 0, 0, nullptr},
        {"<plugins count=\"3\" more=\"2\"><plugin name=\"a\" ver=\"1.0.0.0\" "
         "loaded_by=\"start\" interfaces=\"x y\"><path>/p&amp;q</path><desc>d &lt;1&gt;</desc>"
         "</plugin></plugins>",
         true, 3, 2, 1, nullptr},
        {"<plugins count=\"1\"><plugin ver=\"1\"/></plugins>", false, 0, 0, 0,
         "without the attribute 'name'"},
        {"<plugins/>", false, 0, 0, 0, "without the attribute 'count'"},
        {"<plugins count=\"x\"/>", false, 0, 0, 0, "non-numeric count"},
        {"<plugins count=\"-1\"/>", false, 0, 0, 0, "negative"},
        {"<plugins count=\"1\" more=\"-4\"/>", false, 0, 0, 0, "negative"},
        {"<messages/>", false, 0, 0, 0, "expected the element <plugins>"},
        {"<plugins count=\"1\"><plugin", false, 0, 0, 0, "malformed XML"},
        {"", false, 0, 0, 0, "malformed XML"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.xml);
        zorctl::plugin_list list;
        std::string err;
        EXPECT_EQ(zorctl::parse_plugin_list(r.xml, list, err), r.ok) << err;
        if (!r.ok) {
            EXPECT_TRUE(has(err, r.err)) << err;
            continue;
        }
        EXPECT_EQ(list.count, r.count);
        EXPECT_EQ(list.left_off, r.left_off);
        EXPECT_EQ(list.plugins.size(), r.plugins);
    }
    zorctl::plugin_list list;
    std::string err;
    ASSERT_TRUE(zorctl::parse_plugin_list(rows[1].xml, list, err)) << err;
    const zorctl::plugin_entry& e = list.plugins.at(0);
    EXPECT_EQ(e.name, "a");
    EXPECT_EQ(e.version, "1.0.0.0");
    EXPECT_EQ(e.loaded_by, "start");
    EXPECT_EQ(e.interfaces, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(e.path, "/p&q");
    EXPECT_EQ(e.desc, "d <1>");
}

// A peer that is not zorhost has no plugin list: an error that says so, not a protocol
// failure.
TEST(cli_plugins, a_peer_without_the_host_interface_says_so) {
    REQUIRE_ZORCTL();
    temp_dir dir;
    zor::zorcore core;
    zor::server_settings settings;
    settings.loops = 1;
    zor::server srv(core, settings);
    zor::address where;
    std::string err;
    ASSERT_EQ(zor::parse_address("unix:" + dir.path() + "/lib.sock", where, &err), 0) << err;
    ASSERT_EQ(srv.listen(where, &err), 0) << err;
    ASSERT_EQ(srv.start(), 0);
    run_result res = ctl({"-a", "unix:" + dir.path() + "/lib.sock", "plugins"});
    srv.stop();
    srv.wait();
    EXPECT_EQ(res.status, 1) << show(res);
    EXPECT_TRUE(has(res.err, "ERR_NOT_FOUND")) << show(res);
    EXPECT_TRUE(has(res.err, "only zorhost lists its plugins")) << show(res);
}

/* zorhost: the debug log and SIGHUP */

TEST(cli_zorhost, debug_log_shows_replies_with_their_code_names) {
    REQUIRE_HOST(host, {"--log-level", "debug"});
    const std::string a = host.address();
    ASSERT_EQ(ctl({"-a", a, "call", "echo.echo", "hello"}).status, 0);
    ASSERT_EQ(ctl({"-a", a, "send", "2", "9"}).status, 1);
    ASSERT_EQ(ctl({"-a", a, "call", "nope.x"}).status, 1);
    zor_host_test::host_process& p = host.process();
    // The command, then its reply with the result code by name.
    EXPECT_TRUE(p.wait_log("flag 0x02 if 1 method 8 serial 1 size 16 text \"echo.echo:hello\""))
        << p.log();
    EXPECT_TRUE(p.wait_log("sent reply to serial")) << p.log();
    EXPECT_TRUE(p.wait_log("if 2 method 1 hret 0 size 6 text \"hello\"")) << p.log();
    EXPECT_TRUE(p.wait_log("if 2 method 9 hret ERR_NO_ENTRY (0x80020008)")) << p.log();
    EXPECT_TRUE(p.wait_log("if 1 method 8 hret ERR_NOT_FOUND (0x80020004)")) << p.log();
}

// SIGHUP reads the lists again and the host serves on; a stop signal afterwards still ends
// it cleanly, its socket file removed.
TEST(cli_zorhost, sighup_keeps_serving_then_stops_cleanly) {
    REQUIRE_HOST(host);
    const std::string a = host.address();
    zor_host_test::host_process& p = host.process();
    ASSERT_EQ(ctl({"-a", a, "call", "calc.add", "a=1,b=1;"}).status, 0);
    p.signal(SIGHUP);
    EXPECT_TRUE(p.wait_log("reading the plugin and stub lists again")) << p.log();
    EXPECT_EQ(p.wait_exit(200), -1) << "SIGHUP ended the host\n" << p.log();
    run_result res = ctl({"-a", a, "call", "echo.echo", "after"});
    EXPECT_EQ(res.status, 0) << show(res);
    EXPECT_EQ(res.out, "after\n");
    res = ctl({"-a", a, "call", "calc.add", "a=2,b=2;"});
    EXPECT_EQ(res.out, "sum=4;\n") << show(res);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(5000), 0) << p.log();
    EXPECT_NE(access(host.socket_path().c_str(), F_OK), 0) << "the socket file stayed";
}
