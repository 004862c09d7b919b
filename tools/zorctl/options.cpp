// zorctl's options: the usage text, reading the command line and the default address.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef ZOR_VERSION
// Used when the build defines no ZOR_VERSION, so that -V still has a string to print.
#define ZOR_VERSION "unknown"
#endif

namespace zorctl {

namespace {

// This text is the format string of a printf: its single %s takes the default socket's path. A
// percent sign added to the text must be written %%, and a second conversion would need another
// argument in print_usage.
const char usage_text[] =
    "Usage: zorctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Talks to a process that serves the zor message protocol (zorhost or any other)\n"
    "through its built-in \"meta\" interface.\n"
    "\n"
    "Commands:\n"
    "  help [COMMAND]           this text, or what COMMAND does, with examples\n"
    "  list                     the interfaces: id, name, number of callable methods,\n"
    "                           and for stubs whether their plugin is loaded and which\n"
    "                           plugin it is\n"
    "  introspect [IF]          the methods of interface IF, or of every interface:\n"
    "                           id, name, description\n"
    "  plugins                  the host's loaded plugins: name, version, file,\n"
    "                           description, loaded at start or by a stub (zorhost)\n"
    "  call IF.METHOD [TEXT]    calls METHOD of interface IF by name with TEXT as its\n"
    "                           parameter text (through meta \"exec\") and prints the\n"
    "                           answer text; TEXT '-' reads it from standard input,\n"
    "                           '@FILE' from FILE\n"
    "  send IFID METHOD [TEXT]  sends a command by interface and method id (0-65535)\n"
    "                           and prints the reply's result code and text (TEXT as\n"
    "                           for call)\n"
    "  reload NAME              has zorhost load plugin NAME (or the plugin of\n"
    "                           interface NAME) anew without dropping a connection;\n"
    "                           prints the version now served (host's user and root)\n"
    "  upgrade                  has zorhost start anew and hand over every connection;\n"
    "                           prints the new process id (host's user and root)\n"
    "  monitor                  every message the host receives and sends, one line each\n"
    "                           (--json: one object a line); stops on Ctrl-C or --count\n"
    "  capture FILE             the same messages as a pcapng file for Wireshark or\n"
    "                           tshark (FILE '-': standard output, never a terminal)\n"
    "  stats                    the host's counters: uptime, connections, messages,\n"
    "                           calls and errors per interface and method, latency\n"
    "\n"
    "Options:\n"
    "  -a, --address ADDR  the process to talk to: unix:PATH, tcp:IP:PORT or\n"
    "                      tls:IP:PORT (default:\n"
    "                      $ZOR_ADDRESS when set, else zorhost's default socket,\n"
    "                      unix:%s, used only when its folder is private\n"
    "                      to this user, as zorhost makes it)\n"
    "  -t, --timeout TIME  time limit for the connect and for each reply: 500ms, 5s,\n"
    "                      1.5s, 2m; a bare number counts milliseconds (default 5s)\n"
    "      --tls-ca FILE   tls: the CA (PEM) that signed the host's certificate, which\n"
    "                      must name the address's IP (default: $ZOR_TLS_CA, else the\n"
    "                      system's CAs)\n"
    "      --tls-cert FILE --tls-key FILE  tls: this client's certificate and key, for\n"
    "                      a host that requires one (default: $ZOR_TLS_CERT, $ZOR_TLS_KEY)\n"
    "      --json          output for scripts, as JSON (list, introspect, plugins, call,\n"
    "                      send, monitor, stats)\n"
    "      --xml           introspect: the interface description XML, indented\n"
    "      --interface IF  monitor, capture: only messages of interface IF (name or id)\n"
    "      --method M      monitor, capture: only messages of method M (name or id)\n"
    "      --conn ID       monitor, capture: only messages of connection ID\n"
    "      --dir in|out    monitor, capture: only what the host receives, or sends\n"
    "      --peer ADDRESS  monitor, capture: only messages of the IP peer ADDRESS\n"
    "                      ([tcp:|tls:]IP[:PORT], e.g. tcp:[::1]:5000 or 127.0.0.1)\n"
    "      --count N       monitor, capture: stop after N messages\n"
    "  -h, --help          this text; after a command, that command's help\n"
    "  -V, --version       the version\n"
    "      --              ends the options: what follows are arguments, also when they\n"
    "                      begin with '-'; call and send end them by themselves after\n"
    "                      IF.METHOD and after METHOD, so that a TEXT may begin with '-'\n"
    "\n"
    "A method that answers nothing (meta.remind) ends in a timeout; a meta.exit that\n"
    "stops the host prints \"stopped: ADDRESS ...\" and exits 0.\n"
    "'zorctl help COMMAND' or 'zorctl COMMAND --help' shows a command's usage and examples.\n"
    "monitor, capture and stats are for the host's own user and root, on a local socket.\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the peer answered with an error; its result code is printed with name, value\n"
    "     and meaning, e.g. \"error: ERR_NOT_FOUND (0x80020004): ...\"\n"
    "  2  usage error, or a TEXT file (or standard input) that cannot be read\n"
    "  3  connection or protocol failure: cannot connect, no reply in time, a reply\n"
    "     that is malformed\n";

}  // namespace

// The usage goes to stdout, as output that was asked for, while usage_error writes to stderr. The
// temporary path string lives until printf returns, so passing its c_str() is fine.
void print_usage() { std::printf(usage_text, zor::default_socket_path().c_str()); }

// Returns the exit status it stands for, so that a caller can print and leave in one step with
// "return usage_error(...)". The message is an argument and not the format, so a percent sign in
// the user's input prints as it is.
int usage_error(const std::string& msg) {
    std::fprintf(stderr, "zorctl: %s\nTry 'zorctl --help' for more information.\n", msg.c_str());
    return exit_usage;
}

// Turns a TEXT argument into the text itself: "-" reads standard input, "@FILE" reads FILE, and
// anything else is the text. Returns -1 to go on with text filled in, or an exit status after the
// message has been printed. The limit max is applied to input that was read, not to a text given
// directly on the command line.
int read_text_argument(const std::string& arg, size_t max, std::string& text) {
    const bool from_stdin = arg == "-";
    // A doubled "@@" is the escape for a text that begins with "@": "@@home" gives "@home" and
    // opens no file. An empty argument is a valid empty text, and testing it first keeps arg[0]
    // from being looked at.
    if (!from_stdin && (arg.empty() || arg[0] != '@' || arg.rfind("@@", 0) == 0)) {
        text = arg.rfind("@@", 0) == 0 ? arg.substr(1) : arg;
        return -1;
    }
    const std::string name = from_stdin ? std::string("standard input") : "'" + arg.substr(1) + "'";
    // A lone "@" is a mistake in the command line, so it is told apart here, before fopen would be
    // given an empty name.
    if (!from_stdin && arg.size() == 1)
        return usage_error("'@' must be followed by the name of the file that holds the text");
    std::FILE* f = from_stdin ? stdin : std::fopen(arg.c_str() + 1, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "zorctl: cannot read the text from %s: %s\n", name.c_str(),
                     std::strerror(errno));
        return exit_usage;
    }
    // One byte more than a text may hold (and its final newline) tells a text that is too
    // long from one that fits, without reading an endless input to its end.
    text.clear();
    char buf[4096];
    size_t n = 0;
    // With max 10 the loop goes on while text holds at most 11 bytes, which could still be ten and
    // a newline; from 12 on it is surely too long. The last read may overshoot by up to a buffer,
    // which the size check below deals with.
    while (text.size() <= max + 1 && (n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    // fread returns 0 at the end of the input and on an error alike; only ferror tells them apart.
    // Both the flag and errno are taken before fclose, which may change errno and after which f
    // must not be used.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    if (!from_stdin) std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "zorctl: cannot read the text from %s: %s\n", name.c_str(),
                     std::strerror(err));
        return exit_usage;
    }
    // One final newline, as editors and echo add it, is not part of the text; "a\n\n" keeps its
    // first newline. It goes before the size check, so that a text of exactly max bytes with a
    // newline after it still fits.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.size() > max)
        return usage_error("the text in " + name + " is too long (at most " + std::to_string(max) +
                           " bytes)");
    // Only text that was read can get here with a NUL: a command line argument already ends at its
    // first one.
    if (text.find('\0') != std::string::npos)
        return usage_error("the text in " + name +
                           " holds a NUL byte, which ends a parameter text");
    return -1;
}

// Takes decimal digits only: no sign, space or prefix. Zero passes, so a caller that needs at
// least 1 checks that itself. On failure out keeps its old value.
bool parse_number(const std::string& s, int64_t max, int64_t& out) {
    // Twelve digits at most keep v below 10^12, so the multiplication below cannot overflow.
    // Leading zeros count towards the twelve.
    if (s.empty() || s.size() > 12) return false;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

// Reads digits, an optional fraction and an optional unit into milliseconds; out is set only on
// success. A fraction of a millisecond is rounded up: "0.1s" is (1 * 1000 + 9) / 10 = 100, and
// "1.5" without a unit is 1 + (5 + 9) / 10 = 2.
bool parse_duration_ms(const std::string& s, int64_t max_ms, int64_t& out) {
    // Whole and fractional digits apart, so that no floating point rounds "0.1s" away.
    size_t i = 0;
    // The fraction is kept as frac / frac_scale: "1.25" gives whole 1, frac 25 and frac_scale 100.
    int64_t whole = 0, frac = 0, frac_scale = 1;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        if (digits >= 12) return false;
        whole = whole * 10 + (s[i] - '0');
    }
    // A digit is needed before the point, so ".5s" is refused; write "0.5s".
    if (digits == 0) return false;
    if (i < s.size() && s[i] == '.') {
        size_t fdigits = 0;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++fdigits) {
            // Six fractional digits hold frac_scale to a million, which keeps frac * per_unit
            // small as well.
            if (fdigits >= 6) return false;
            frac = frac * 10 + (s[i] - '0');
            frac_scale *= 10;
        }
        if (fdigits == 0) return false;
    }
    // What is left must be exactly a unit, so "5sec" or "5 s" fails below. At the end of the
    // string substr gives an empty unit, which counts as milliseconds.
    const std::string unit = s.substr(i);
    int64_t per_unit = 0;
    if (unit.empty() || unit == "ms")
        per_unit = 1;
    else if (unit == "s")
        per_unit = 1000;
    else if (unit == "m")
        per_unit = 60000;
    else
        return false;
    // Twelve digits times a minute stays far inside 64 bits.
    const int64_t ms = whole * per_unit + (frac * per_unit + frac_scale - 1) / frac_scale;
    // The range is checked after rounding: "0.0001s" becomes 1 ms and passes, while "0" and "0.0s"
    // stay 0 and are refused.
    if (ms < 1 || ms > max_ms) return false;
    out = ms;
    return true;
}

// Fills o in one pass over the arguments, then settles the address. Returns -1 to go on, or an
// exit status when zorctl is done. Options may stand before or after the command, and a repeated
// one overrides the earlier. With o.help set it returns before o.addr is chosen, so the caller
// must look at help first.
int parse_options(int argc, char** argv, options& o) {
    bool address_given = false;
    bool options_done = false;
    bool ended_by_command = false;  // the next "--" is still the old way to end the options
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // In "call a.b -- -n" the "--" is dropped and "-n" is the text. This holds only directly
        // after the method: in "call a.b -- --" the second one is the text.
        if (ended_by_command && a == "--") {
            ended_by_command = false;
            continue;
        }
        ended_by_command = false;
        // A lone "-" is an argument, since it names standard input or output, and so is an empty
        // string, which can be a valid TEXT.
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            o.args.push_back(a);
            // What follows a call's IF.METHOD or a send's METHOD is the text, whatever it
            // begins with: a text such as "-n" must not need a "--".
            if (!options_done && ((o.args[0] == "call" && o.args.size() == 2) ||
                                  (o.args[0] == "send" && o.args.size() == 3))) {
                // For "call a.b --json" args holds two entries after "a.b", so "--json" becomes
                // the text. Options for call and send therefore have to come before this point.
                options_done = true;
                ended_by_command = true;
            }
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        std::string value;
        bool has_value = false;
        size_t eq = a.find('=');
        // Only long options take "=value", cut at the first "=" so that the value may hold more of
        // them. has_value tells "--peer=" with an empty value from "--peer", whose value is the
        // next argument.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        // Moves i past a value that is an argument of its own, so the loop does not read it again.
        // That argument is taken even when it begins with "-": "--count -5" fails in parse_number,
        // not as an unknown option.
        auto take_value = [&](std::string& out) -> bool {
            if (has_value) {
                out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        if (a == "-h" || a == "--help") {
            // The caller prints the usage text or the command's help; nothing after it
            // matters, so that help never fails on what it is asked about.
            o.help = true;
            return -1;
        } else if (a == "-V" || a == "--version") {
            std::printf("zorctl %s\n", ZOR_VERSION);
            return exit_ok;
        } else if (a == "-a" || a == "--address") {
            if (!take_value(o.address_text)) return usage_error("option " + a + " needs ADDR");
            address_given = true;
        } else if (a == "--tls-ca" || a == "--tls-cert" || a == "--tls-key") {
            std::string& out = a == "--tls-ca"     ? o.tls_ca
                               : a == "--tls-cert" ? o.tls_cert
                                                   : o.tls_key;
            // An empty name is refused because an empty field means "not given" in the check of
            // the pair at the end.
            if (!take_value(out) || out.empty()) return usage_error("option " + a + " needs FILE");
        } else if (a == "-t" || a == "--timeout") {
            std::string t;
            int64_t ms = 0;
            if (!take_value(t))
                return usage_error("option " + a +
                                   " needs MS, or a time with its unit (500ms, 5s, 2m)");
            if (!parse_duration_ms(t, 86400000, ms))
                return usage_error(
                    "the timeout must be a time from 1ms to 24 hours such as 500ms, 5s, 1.5s "
                    "or 2m (a bare number counts milliseconds), not '" +
                    t + "'");
            // The limit of 86400000 ms, 24 hours, fits an int, so the cast loses nothing.
            o.timeout_ms = static_cast<int>(ms);
            o.timeout_given = true;
        } else if (a == "--json" && !has_value) {
            // A switch with a value, such as "--json=1", does not match this branch and ends as an
            // unknown option.
            o.json = true;
        } else if (a == "--xml" && !has_value) {
            o.xml = true;
        } else if (a == "--interface" || a == "--method") {
            // Kept as text, whether name or id: filter_of passes it on and the host resolves it,
            // so an unknown name shows only when subscribing.
            std::string& out = a == "--interface" ? o.filter_interface : o.filter_method;
            if (!take_value(out) || out.empty())
                return usage_error("option " + a + " needs a name or id");
            o.filter_given = true;
        } else if (a == "--conn" || a == "--count") {
            std::string t;
            int64_t n = 0;
            if (!take_value(t)) return usage_error("option " + a + " needs a number");
            // Zero is refused because a count of 0 means "no limit" to watch.
            if (!parse_number(t, 999999999999, n) || n == 0)
                return usage_error("option " + a + " takes a number from 1, not '" + t + "'");
            if (a == "--conn")
                o.filter_conn = static_cast<uint64_t>(n);
            else
                o.count = n;
            // Set for --count too, although the count is no part of the host's filter: watch
            // applies it in zorctl.
            o.filter_given = true;
        } else if (a == "--peer") {
            if (!take_value(o.filter_peer) || o.filter_peer.empty())
                return usage_error("option --peer needs an address such as tcp:[::1]:5000");
            o.filter_given = true;
        } else if (a == "--dir") {
            std::string t;
            if (!take_value(t) || (t != "in" && t != "out"))
                return usage_error("option --dir takes 'in' or 'out'");
            o.filter_dir = t == "in" ? 1 : 2;
            o.filter_given = true;
        } else {
            // Shows argv[i] and not a, which may have lost its "=value" by now. No value was taken
            // on this path, so i still points at the option.
            return usage_error("unknown option '" + std::string(argv[i]) + "'");
        }
    }
    std::string err;
    // The library's rule, as every client has it: -a (an empty one too means the default),
    // else $ZOR_ADDRESS, else the default socket, whose folder is checked at connect.
    zor::address_origin origin = zor::address_origin::given;
    if (zor::choose_address(address_given ? o.address_text : std::string(), o.addr, &err,
                            &origin) != 0)
        return usage_error(err);
    // Remembers that neither -a nor the environment chose the address, since the folder check
    // concerns the default socket alone.
    o.default_address = origin == zor::address_origin::default_socket;
    // Checked after the loop, as the two options may come in either order; both or neither is
    // accepted.
    if (o.tls_cert.empty() != o.tls_key.empty())
        return usage_error("--tls-cert and --tls-key go together: a certificate needs its key");
    return -1;
}

}  // namespace zorctl
