/*
 * Turns the command line into an options value, or into a text for main to print. parse_options
 * fills a local copy argument by argument, using small checkers that reject bad text before a
 * value is stored, and tests combinations of options once the loop has seen the whole line.
 * default_list builds the paths of the installed lists, which serve both the help text and the
 * fallback used when neither --plugins nor --stubs is given. The caller's options change only when
 * the whole command line was accepted.
 */
#include "zorhost/options.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#ifndef ZORHOST_VERSION
// What --version prints when the build does not define the macro.
#define ZORHOST_VERSION "unknown"
#endif
// Where the installed lists live: absolute (prefix /usr puts them in /etc), or relative to
// the folder of the zorhost program, so a tree installed with --prefix finds its own.
#ifndef ZORHOST_SYSCONFDIR
#define ZORHOST_SYSCONFDIR "../etc"
#endif

namespace zorhost {

namespace {

// Folder of the running program, taken from the /proc/self/exe link and not from argv[0], which
// may be a bare name found through PATH. Empty when the link cannot be read; default_list then
// gives no path at all.
std::string program_dir() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::string();
    // readlink does not end its result with a null byte, so the string is built from the returned
    // length.
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Built on each call because parts of it are worked out at run time: the default socket path, the
// thread limit and the list paths this very program would look for. It ends in a newline, since
// main prints it to stdout unchanged.
std::string help_text() {
    return "Usage: zorhost [OPTION]...\n"
           "Serves zor interfaces (the built-in meta interface, plugins and lazily loaded\n"
           "stubs) on local-domain and TCP sockets until SIGINT or SIGTERM.\n"
           "\n"
           "  --listen ADDR       accept connections on ADDR, unix:PATH, tcp:HOST:PORT or\n"
           "                      tls:HOST:PORT (repeatable; port 0 picks a free port);\n"
           "                      HOST is an IPv4 address, [IPv6] (IPv6 only) or a name,\n"
           "                      served on every address it has ($ZOR_DNS_SERVER: the\n"
           "                      DNS server to ask, after the hosts file).\n"
           "                      Without it:\n"
           "                      unix:" +
           zor::default_socket_path() +
           "\n"
           "  --plugins FILE      load at start every plugin that FILE lists as\n"
           "                      /plugins/plugin (repeatable); any failure stops the start\n"
           "  --stubs FILE        register the interfaces that FILE declares as\n"
           "                      /stubs/stub; each one's plugin is loaded on first use\n"
           "                      (repeatable)\n"
           "  --socket-mode MODE  permissions of local socket files, octal (default 0600)\n"
           "  --allow-uid UID     admit only local peers running as user UID (repeatable);\n"
           "                      cannot be combined with tcp listeners\n"
           "  --allow-monitor UID let local peers of user UID watch every message (zorctl\n"
           "                      monitor, capture) and read the counters (zorctl stats),\n"
           "                      besides this host's own user and root (repeatable)\n"
           "  --max-monitors N    at most N monitors at once, each holding up to 2 MiB\n"
           "                      (default 64)\n"
           "  --metrics ADDRESS   answer GET /metrics (Prometheus text format) on\n"
           "                      tcp:127.x.x.x:PORT, unix:PATH, or tls:IP:PORT for\n"
           "                      scrapers with a certificate of --tls-client-ca (and\n"
           "                      --allow-cert); it names the interfaces and methods\n"
           "                      served to whoever can connect (default: off)\n"
           "  --tls-cert FILE     the certificate (PEM, with its chain) of tls listeners\n"
           "  --tls-key FILE      its private key (PEM, not encrypted; keep it mode 0600)\n"
           "  --tls-client-ca FILE  require a client certificate signed by a CA of FILE\n"
           "                      on tls listeners (mutual TLS)\n"
           "  --allow-cert ID     admit only tls peers whose certificate has subject ID\n"
           "                      (\"CN=app,O=org\"), public key SHA-256 ID (hex), or\n"
           "                      the subject alternative name ID: URI:spiffe://org/app,\n"
           "                      DNS:name, IP:addr (exact, no wildcards); repeatable;\n"
           "                      needs --tls-client-ca\n"
           "  --tls12             accept TLS 1.2 as well (default: TLS 1.3 only)\n"
           "  --handshake-timeout SECONDS  close a TLS handshake not done by then\n"
           "                      (default 10)\n"
           "  --upgrade-drain SECONDS  after an upgrade, serve the TLS connections (whose\n"
           "                      sessions cannot move to the new process) until they\n"
           "                      close or SECONDS have passed, then close them\n"
           "                      (default 30)\n"
           "  --max-connections N  serve at most N connections at once; more are closed\n"
           "                      at once (default: 7/8 of the descriptor limit)\n"
           "  --max-per-peer N    at most N connections per local user or per IP address\n"
           "                      (default: no limit)\n"
           "  --no-shm            refuse shm: clients the move to shared memory (they stay\n"
           "                      on the local socket)\n"
           "  --shm-ring BYTES    bytes of each of a shm connection's two rings, a power of\n"
           "                      two from 131072 (default) to 1073741824\n"
           "  --shm-spin NS       nanoseconds an idle loop watches busy rings before it\n"
           "                      sleeps (default 20000; 0: never spin)\n"
           "  --shm-max N         at most N connections on shared memory at once; the\n"
           "                      next stay on their sockets (default 1024; 0: no limit)\n"
           "  --idle-timeout SECONDS  close a network connection that sent and received\n"
           "                      nothing for SECONDS (default 0: never)\n"
           "  --message-timeout SECONDS  close a network connection whose message has\n"
           "                      started arriving and is not whole after SECONDS\n"
           "                      (default 30; 0: never)\n"
           "                      Both timeouts apply to tcp and tls peers only: local\n"
           "                      peers are processes of this machine that the socket\n"
           "                      file's mode admitted, and may stay quiet for long.\n"
           "                      Turned-away peers are logged at most once a second.\n"
           "  --load-retry MS     after a stub's plugin failed to load, calls get the same\n"
           "                      answer for MS milliseconds before a load is tried\n"
           "                      again (default 1000; 0: every call tries)\n"
           "  --allow-exit        let a peer stop the host with the meta method \"exit\"\n"
           "  --threads N         serve connections on N loops, each a thread with its own\n"
           "                      connections (1 to " +
           std::to_string(max_threads) +
           "; default: one per processor this process\n"
           "                      may use, as its CPU affinity and cgroup quota allow,\n"
           "                      at most 16; 1: one loop, no lock)\n"
           "  --log-level LEVEL   error, warning, info (default) or debug, on stderr\n"
           "  --help              print this help and exit\n"
           "  --version           print the version and exit\n"
           "\n"
           "Without --plugins and --stubs, the installed lists are read where they exist:\n"
           "  " +
           default_list(default_plugins_name) + "\n  " + default_list(default_stubs_name) +
           "\n"
           "Relative module paths in FILE resolve against the folder of FILE.\n"
           "Started by a service manager with LISTEN_PID/LISTEN_FDS, it serves the passed\n"
           "sockets (besides any --listen) instead of the default socket; with\n"
           "NOTIFY_SOCKET it reports READY=1 once serving, STATUS= lines and STOPPING=1.\n"
           "SIGHUP reads the plugin and stub lists again: listed plugins are loaded anew\n"
           "without dropping a connection (the old version stays when the new one fails),\n"
           "loaded stubs go back to loading on their next call (also: zorctl reload NAME).\n"
           "SIGUSR2 starts zorhost anew and hands it every socket and connection; if the\n"
           "new process does not start, this one serves on (also: zorctl upgrade).\n"
           "On start, one line \"listening on ADDR\" per listener goes to stdout.\n"
           "\n"
           "Exit status: 0 after a stop (signal, or meta.exit with --allow-exit);\n"
           "1 when starting or serving fails; 2 on a usage error.\n";
}

// Reads a decimal user id and leaves out untouched on failure. The largest id accepted is
// 4294967294; 4294967295 is (uid_t)-1, the value log_server_event treats as an unknown user.
bool parse_uid(const char* text, uid_t& out) {
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character must be a digit. This also turns away an empty string.
    if (*text < '0' || *text > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFEull) return false;  // (uid_t)-1 is no user
    out = static_cast<uid_t>(v);
    return true;
}

// A count or a number of seconds: digits only, at most max.
bool parse_count(const char* text, unsigned long long max, unsigned long long& out) {
    // The same first-digit rule as in parse_uid: no blanks, no sign, no empty text. Zero passes,
    // so a caller for which zero makes no sense has to test for it.
    if (*text < '0' || *text > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    // The end test refuses trailing text: "30s" stops at the "s" and fails, where 30 alone would
    // pass.
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// Reads a loop count from 1 to max_threads. With at most three digits v cannot exceed 999, so the
// sum needs no overflow check; "008" is accepted as 8.
bool parse_threads(const char* text, unsigned& out) {
    if (*text < '0' || *text > '9' || std::strlen(text) > 3) return false;
    unsigned v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    if (v < 1 || v > max_threads) return false;
    out = v;
    return true;
}

// Reads an octal mode, with or without the leading zero: "600" and "0600" both give 6 * 64 = 384.
// Four digits at most keep v within 07777, and an 8 or 9 fails the digit test.
bool parse_mode(const char* text, unsigned& out) {
    if (*text == '\0' || std::strlen(text) > 4) return false;
    unsigned v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '7') return false;
        v = v * 8 + static_cast<unsigned>(*p - '0');
    }
    // Four digits can still reach the special bits: "1777" is 1023, above 0777 (511), and is
    // refused.
    if (v > 0777) return false;  // no set-id or sticky bits on a socket file
    out = v;
    return true;
}

// An --allow-cert entry that names a subject alternative name must be one that can match:
// a DNS name is compared exactly, so a wildcard would silently admit nobody, and an IP that
// does not parse could name no certificate's address.
bool allow_cert_form(const std::string& v, std::string& message) {
    // rfind with position 0 can match at the start only, so it serves as a prefix test. A size of
    // 4 means the bare "DNS:" with no name after it.
    if (v.rfind("DNS:", 0) == 0 && (v.size() == 4 || v.find('*') != std::string::npos)) {
        message = "--allow-cert: " + v +
                  ": a DNS name is matched exactly, without wildcards; name the host";
        return false;
    }
    if (v.rfind("IP:", 0) == 0) {
        unsigned char bytes[16];
        const std::string ip = v.substr(3);
        if (inet_pton(ip.find(':') == std::string::npos ? AF_INET : AF_INET6, ip.c_str(), bytes) !=
            1) {
            message = "--allow-cert: " + v + ": not an IPv4 or IPv6 address";
            return false;
        }
    }
    if (v == "URI:") {
        message = "--allow-cert: URI: needs the URI, e.g. URI:spiffe://example.org/app";
        return false;
    }
    // Entries without one of these prefixes, such as subjects and key digests, are accepted here
    // in whatever form they have.
    return true;
}

}  // namespace

// Full path of an installed list. An absolute folder is used as it stands; a relative one is
// joined to the program's folder without being normalized, so with "../etc" a program in
// /opt/z/bin looks under /opt/z/bin/../etc/zor/. The result is empty when the program's folder is
// not known, and callers must check for that before using it as a file name.
std::string default_list(const char* name) {
    std::string dir = ZORHOST_SYSCONFDIR;
    if (dir.empty() || dir[0] != '/') {
        const std::string bin = program_dir();
        if (bin.empty()) return std::string();
        dir = bin + "/" + dir;
    }
    return dir + "/zor/" + name;
}

// Stops at the first error, or at --help or --version, and does not look at later arguments.
// message is set for exit_ok, where main prints it to stdout, and for usage_error, where main adds
// the program name and a newline. It is left alone when the outcome is run. Main sets the log
// level only after this returns, so errors travel back in message and are not logged.
parse_outcome parse_options(int argc, char** argv, options& out, std::string& message) {
    // Filled in place of out, so that a command line refused halfway leaves the caller's options
    // as they were.
    options o;
    // These record what kinds of address were seen. The options that must go with them may come
    // later on the line, so they are judged after the loop.
    bool any_tcp = false;
    bool any_tls = false;
    bool metrics_tls = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_inline = false;
        if (arg.rfind("--", 0) == 0) {
            // Cut at the first "=" only, so a value may contain more of them:
            // "--allow-cert=CN=app,O=org" becomes the option "--allow-cert" with the value
            // "CN=app,O=org".
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
                has_inline = true;
            }
        }
        // Fetches the value from after the "=" or else from the next argument. It captures i by
        // reference, so taking the next argument also keeps the loop from reading it as an option.
        // An inline value counts even when empty, which is why file names are checked for that
        // below. The next argument is taken as it is, even if it begins with "--".
        auto take_value = [&](std::string& v) -> bool {
            if (has_inline) {
                v = value;
                return true;
            }
            if (i + 1 >= argc) {
                message = "option '" + arg + "' needs a value";
                return false;
            }
            v = argv[++i];
            return true;
        };
        // For switches: "--tls12=no" is an error, as otherwise the value would be dropped and the
        // switch turned on.
        auto no_value = [&]() -> bool {
            if (has_inline) {
                message = "option '" + arg + "' takes no value";
                return false;
            }
            return true;
        };

        if (arg == "--help" || arg == "-h") {
            // Returning from inside the loop means --help works beside options that would fail the
            // checks at the end, but an invalid argument before it is still reported first.
            if (!no_value()) return parse_outcome::usage_error;
            message = help_text();
            return parse_outcome::exit_ok;
        }
        if (arg == "--version") {
            if (!no_value()) return parse_outcome::usage_error;
            // Ends in a newline because main writes the text with fputs, which adds none.
            message = std::string("zorhost ") + ZORHOST_VERSION + "\n";
            return parse_outcome::exit_ok;
        }
        if (arg == "--allow-exit") {
            if (!no_value()) return parse_outcome::usage_error;
            o.allow_exit = true;
            continue;
        }
        if (arg == "--no-shm") {
            if (!no_value()) return parse_outcome::usage_error;
            o.shm = false;
            continue;
        }
        if (arg == "--tls12") {
            if (!no_value()) return parse_outcome::usage_error;
            o.tls12 = true;
            continue;
        }
        std::string v;
        if (arg == "--listen") {
            if (!take_value(v)) return parse_outcome::usage_error;
            zor::address a;
            std::string err;
            if (zor::parse_address(v, a, &err) < 0) {
                message = "--listen: " + err;
                return parse_outcome::usage_error;
            }
            // Only --listen sets these two; the address of --metrics has a flag of its own, so a
            // tcp metrics address does not clash with --allow-uid.
            if (a.kind == zor::address::tcp) any_tcp = true;
            if (a.kind == zor::address::tls) any_tls = true;
            o.listen.push_back(a);
        } else if (arg == "--plugins" || arg == "--stubs") {
            if (!take_value(v)) return parse_outcome::usage_error;
            // Reached by "--plugins=" and by an empty argument. Both options share this branch,
            // and the expression below picks the list to append to, so repeated files keep their
            // order.
            if (v.empty()) {
                message = arg + ": empty file name";
                return parse_outcome::usage_error;
            }
            (arg == "--plugins" ? o.plugin_files : o.stub_files).push_back(v);
        } else if (arg == "--log-level") {
            if (!take_value(v)) return parse_outcome::usage_error;
            // The level is written only when the name matches exactly; "Info" or "warn" is an
            // error.
            if (!parse_log_level(v.c_str(), o.level)) {
                message = "--log-level: expected error, warning, info or debug, got '" + v + "'";
                return parse_outcome::usage_error;
            }
        } else if (arg == "--socket-mode") {
            if (!take_value(v)) return parse_outcome::usage_error;
            if (!parse_mode(v.c_str(), o.socket_mode)) {
                message = "--socket-mode: expected an octal mode from 0 to 0777, got '" + v + "'";
                return parse_outcome::usage_error;
            }
        } else if (arg == "--threads") {
            if (!take_value(v)) return parse_outcome::usage_error;
            if (!parse_threads(v.c_str(), o.threads)) {
                message = "--threads: expected a number of loops from 1 to " +
                          std::to_string(max_threads) + ", got '" + v + "'";
                return parse_outcome::usage_error;
            }
        } else if (arg == "--allow-uid") {
            if (!take_value(v)) return parse_outcome::usage_error;
            uid_t uid = 0;
            if (!parse_uid(v.c_str(), uid)) {
                message = "--allow-uid: expected a numeric user id, got '" + v + "'";
                return parse_outcome::usage_error;
            }
            o.allow_uids.push_back(uid);
        } else if (arg == "--allow-monitor") {
            if (!take_value(v)) return parse_outcome::usage_error;
            uid_t uid = 0;
            if (!parse_uid(v.c_str(), uid)) {
                message = "--allow-monitor: expected a numeric user id, got '" + v + "'";
                return parse_outcome::usage_error;
            }
            o.allow_monitor_uids.push_back(uid);
        } else if (arg == "--tls-cert" || arg == "--tls-key" || arg == "--tls-client-ca") {
            if (!take_value(v)) return parse_outcome::usage_error;
            // An empty name must not get through, because the checks after the loop read an empty
            // tls_cert, tls_key or tls_client_ca as "not given". Unlike the repeatable options,
            // these hold one value each, and a later one replaces the earlier.
            if (v.empty()) {
                message = arg + ": empty file name";
                return parse_outcome::usage_error;
            }
            (arg == "--tls-cert"  ? o.tls_cert
             : arg == "--tls-key" ? o.tls_key
                                  : o.tls_client_ca) = v;
        } else if (arg == "--allow-cert") {
            if (!take_value(v)) return parse_outcome::usage_error;
            if (v.empty()) {
                message =
                    "--allow-cert: expected a certificate subject, a SHA-256 in hex, or a "
                    "URI:, DNS: or IP: name";
                return parse_outcome::usage_error;
            }
            if (!allow_cert_form(v, message)) return parse_outcome::usage_error;
            o.allow_certs.push_back(v);
        } else if (arg == "--load-retry") {
            if (!take_value(v)) return parse_outcome::usage_error;
            unsigned long long n = 0;
            // The limit is one day, 24 * 3600 * 1000 milliseconds, which fits the 32 bits the cast
            // below leaves. Zero is allowed and has its own meaning: every call tries to load.
            if (!parse_count(v.c_str(), 86400000, n)) {
                message = "--load-retry: expected a number of milliseconds up to 86400000, got '" +
                          v + "'";
                return parse_outcome::usage_error;
            }
            o.load_retry_ms = static_cast<unsigned>(n);
        } else if (arg == "--metrics") {
            if (!take_value(v)) return parse_outcome::usage_error;
            zor::address a;
            std::string why;
            // The address is parsed here so that a bad one stops the start with a usage error, and
            // to learn whether it is tls. The option itself keeps the text, not the parsed form.
            if (zor::parse_address(v, a, &why) < 0) {
                message = "--metrics: " + why;
                return parse_outcome::usage_error;
            }
            if (a.kind == zor::address::tls) metrics_tls = true;
            o.metrics = v;
        } else if (arg == "--max-monitors") {
            // No "no limit": every monitor reserves its buffers.
            if (!take_value(v)) return parse_outcome::usage_error;
            unsigned long long n = 0;
            if (!parse_count(v.c_str(), 100000, n) || n == 0) {
                message = "--max-monitors: expected a number from 1 to 100000, got '" + v + "'";
                return parse_outcome::usage_error;
            }
            o.max_monitors = static_cast<unsigned>(n);
        } else if (arg == "--shm-max") {
            if (!take_value(v)) return parse_outcome::usage_error;
            unsigned long long n = 0;
            // Zero is let through, unlike for --max-monitors, because here it stands for no limit.
            if (!parse_count(v.c_str(), 100000000, n)) {
                message = "--shm-max: expected a number up to 100000000, got '" + v + "'";
                return parse_outcome::usage_error;
            }
            o.shm_max = static_cast<long long>(n);
        } else if (arg == "--shm-ring" || arg == "--shm-spin") {
            if (!take_value(v)) return parse_outcome::usage_error;
            unsigned long long n = 0;
            const bool ring = arg == "--shm-ring";
            // A power of two has a single bit set, so n & (n - 1) is 0: 131072 & 131071 gives 0,
            // while 196608 & 196607 leaves 131072 and is refused. Zero would pass that test too,
            // but the lower bound excludes it. parse_count comes first, since n holds the number
            // only after it succeeds.
            const bool ok = ring ? parse_count(v.c_str(), 1ull << 30, n) && n >= (128u << 10) &&
                                       (n & (n - 1)) == 0
                                 : parse_count(v.c_str(), 1000000, n);
            if (!ok) {
                message = arg +
                          (ring ? ": expected a power of two from 131072 to 1073741824"
                                : ": expected nanoseconds up to 1000000") +
                          ", got '" + v + "'";
                return parse_outcome::usage_error;
            }
            if (ring) o.shm_ring = static_cast<size_t>(n);
            if (!ring) o.shm_spin_ns = static_cast<long>(n);
        } else if (arg == "--max-connections" || arg == "--max-per-peer" ||
                   arg == "--idle-timeout" || arg == "--message-timeout" ||
                   arg == "--handshake-timeout" || arg == "--upgrade-drain") {
            if (!take_value(v)) return parse_outcome::usage_error;
            // The six options of this branch differ in unit and upper limit; this flag selects
            // both the limit and the wording of the error.
            const bool seconds = arg != "--max-connections" && arg != "--max-per-peer";
            // Seconds up to a day (their milliseconds fit the library's settings).
            const unsigned long long max = seconds ? 86400 : 100000000;
            unsigned long long n = 0;
            // Zero is refused for --max-connections and --handshake-timeout alone. For the others
            // it is stored, so "--idle-timeout 0" is valid and means never.
            if (!parse_count(v.c_str(), max, n) ||
                (n == 0 && (arg == "--max-connections" || arg == "--handshake-timeout"))) {
                message = arg + ": expected " +
                          (seconds ? std::string("a number of seconds up to 86400")
                                   : std::string("a number from 1 to 100000000")) +
                          ", got '" + v + "'";
                return parse_outcome::usage_error;
            }
            // One check covers all six, so the number is routed to its field by name here. An
            // option added to the branch condition needs a line here as well, or its value would
            // be accepted and lost.
            if (arg == "--max-connections") o.max_connections = static_cast<size_t>(n);
            if (arg == "--max-per-peer") o.max_per_peer = static_cast<unsigned>(n);
            if (arg == "--idle-timeout") o.idle_timeout_s = static_cast<unsigned>(n);
            if (arg == "--message-timeout") o.message_timeout_s = static_cast<unsigned>(n);
            if (arg == "--handshake-timeout") o.handshake_timeout_s = static_cast<unsigned>(n);
            if (arg == "--upgrade-drain") o.upgrade_drain_s = static_cast<unsigned>(n);
        } else if (arg.rfind('-', 0) == 0) {
            // Reached by anything starting with "-" that no branch above took, a lone "-"
            // included. For "--foo=1" the message names just "--foo", as the value was already cut
            // off.
            message = "unknown option '" + arg + "'";
            return parse_outcome::usage_error;
        } else {
            // There are no positional arguments; an empty argument ends here too.
            message = "unexpected argument '" + arg + "'";
            return parse_outcome::usage_error;
        }
    }
    // From here on the checks concern combinations, so the order in which options were given makes
    // no difference. The first rule that fails decides the message.
    if (!o.allow_uids.empty() && any_tcp) {
        // A TCP peer carries no credentials, so a user filter could not hold for it.
        message = "--allow-uid admits local peers by user; it cannot be checked on a tcp listener";
        return parse_outcome::usage_error;
    }
    if (!o.allow_uids.empty() && any_tls && o.tls_client_ca.empty()) {
        // A tls peer is known by its certificate only when it must present one.
        message = "--allow-uid with a tls listener needs --tls-client-ca";
        return parse_outcome::usage_error;
    }
    // Needed only when a tls listener was asked for; certificate files without one pass
    // unremarked.
    if (any_tls && (o.tls_cert.empty() || o.tls_key.empty())) {
        message = "a tls listener needs --tls-cert FILE and --tls-key FILE";
        return parse_outcome::usage_error;
    }
    // Stricter than for a tls listener, which may run without a client CA.
    if (metrics_tls && (o.tls_cert.empty() || o.tls_key.empty() || o.tls_client_ca.empty())) {
        // Every scraper must show a certificate: the text names what the host serves.
        message = "--metrics tls: needs --tls-cert, --tls-key and --tls-client-ca";
        return parse_outcome::usage_error;
    }
    if (!o.allow_certs.empty() && o.tls_client_ca.empty()) {
        // Without a client CA no peer shows a verified certificate to check.
        message = "--allow-cert needs --tls-client-ca (peers must present verified certificates)";
        return parse_outcome::usage_error;
    }
    // Both lists must be absent: naming just --plugins also keeps the installed stub list from
    // being read, so an explicit command line gets what it names and nothing more.
    if (o.plugin_files.empty() && o.stub_files.empty()) {
        // Bare, the host serves what the install configured; a tree without the lists (a
        // build folder, a prefix with the examples left out) starts with meta alone.
        for (const char* name : {default_plugins_name, default_stubs_name}) {
            std::string f = default_list(name);
            // An absent list is skipped without an error. F_OK asks only whether the file exists,
            // not whether it can be read, so an unreadable list is still added.
            if (!f.empty() && access(f.c_str(), F_OK) == 0)
                (name == default_plugins_name ? o.plugin_files : o.stub_files).push_back(f);
        }
    }
    // The one place where the caller's options are written, after every check has passed.
    out = std::move(o);
    return parse_outcome::run;
}

}  // namespace zorhost
