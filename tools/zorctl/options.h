// zorctl's command line: the options, the usage text and the one reader of numbers that
// options and arguments share.
#ifndef ZORCTL_OPTIONS_H
#define ZORCTL_OPTIONS_H

#include <zor/address.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zorctl {

// Exit status, as --help documents it.
enum exit_status { exit_ok = 0, exit_error_reply = 1, exit_usage = 2, exit_failure = 3 };

struct options {
    std::string address_text;
    zor::address addr;
    int timeout_ms = 5000;
    bool timeout_given = false;  // -t set timeout_ms
    // tls: addresses: the CA of the host's certificate, and this client's own (empty: the
    // client takes ZOR_TLS_CA, ZOR_TLS_CERT, ZOR_TLS_KEY)
    std::string tls_ca, tls_cert, tls_key;
    bool json = false;
    bool xml = false;
    bool default_address = false;   // neither -a nor ZOR_ADDRESS named the peer
    std::vector<std::string> args;  // the command and its arguments
    bool help = false;              // -h or --help: the command's help, or the usage text
    // monitor and capture: what the host passes on (host-side filters), and when to stop.
    std::string filter_interface, filter_method;
    uint64_t filter_conn = 0;
    int filter_dir = 0;       // 1 in, 2 out (as the host sees them), 0 both
    std::string filter_peer;  // the host reads it: [tcp:|tls:]IP[:PORT]
    bool filter_given = false;
    int64_t count = 0;  // stop after this many messages; 0: until interrupted
};

// Parses the command line (prints --help and --version itself). Returns -1 to go on, or
// an exit status.
int parse_options(int argc, char** argv, options& o);

// Reads a decimal number from 0 to max: digits only, no sign, no blanks. False otherwise.
bool parse_number(const std::string& s, int64_t max, int64_t& out);

// Reads a time limit: a number with an optional fraction and unit, "ms", "s" or "m"; a
// bare number counts milliseconds ("500ms", "5s", "1.5s", "2m", "250"). The result is
// rounded up to whole milliseconds and must lie from 1 to max_ms. False otherwise.
bool parse_duration_ms(const std::string& s, int64_t max_ms, int64_t& out);

// TEXT as call and send take it: "-" reads the text from standard input, "@FILE" from
// FILE, "@@..." is the text "@..." itself; anything else is the text. What is read loses
// one final newline, as a shell's $(...) drops it, and must be a text: at most max bytes
// and no NUL byte. Returns -1 with text set, or an exit status after printing why.
int read_text_argument(const std::string& arg, size_t max, std::string& text);

// The usage text (--help, "zorctl help").
void print_usage();

// Prints "zorctl: msg" and the hint to --help; returns exit_usage.
int usage_error(const std::string& msg);

}  // namespace zorctl

#endif
