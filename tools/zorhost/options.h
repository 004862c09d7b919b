// The command line of zorhost.
#ifndef ZORHOST_OPTIONS_H
#define ZORHOST_OPTIONS_H

#include <sys/types.h>
#include <zor/address.h>

#include <cstddef>
#include <string>
#include <vector>

#include "zorhost/log.h"

namespace zorhost {

// The most serving loops --threads accepts (the runtime's thread table has 64 slots).
constexpr unsigned max_threads = 32;

struct options {
    std::vector<zor::address> listen;       // empty: the default local socket
    std::vector<std::string> plugin_files;  // --plugins, in the order given
    std::vector<std::string> stub_files;    // --stubs, in the order given
    log_level level = log_level::info;
    unsigned socket_mode = 0600;            // applied to local socket files
    bool allow_exit = false;                // meta.exit stops the host
    std::vector<uid_t> allow_uids;          // empty: every local peer that can open the socket
    std::vector<uid_t> allow_monitor_uids;  // may monitor and read stats besides us and root
    unsigned max_monitors = 64;             // monitors at once
    std::string metrics;                    // --metrics: where GET /metrics answers; "": off
    unsigned threads = 0;  // serving loops; 0: the default, one per usable processor

    // Limits (0: the library's default for max_connections, off for the others)
    size_t max_connections = 0;
    unsigned max_per_peer = 0;
    unsigned idle_timeout_s = 0;
    unsigned message_timeout_s = 30;  // network peers only
    // Shared memory for shm: clients of local listeners
    bool shm = true;
    size_t shm_ring = 0;     // bytes per ring; 0: the library's default
    long shm_spin_ns = -1;   // -1: the library's default
    long long shm_max = -1;  // connections on shared memory at once; -1: the default
    // After a stub's plugin failed to load, the next attempt waits this long.
    unsigned load_retry_ms = 1000;
    // TLS for tls: listeners
    std::string tls_cert, tls_key, tls_client_ca;
    std::vector<std::string> allow_certs;  // subjects or SPKI hashes
    bool tls12 = false;
    unsigned handshake_timeout_s = 10;
    // An upgrade leaves the TLS connections with this process, which serves them until
    // their peers close them or this many seconds have passed.
    unsigned upgrade_drain_s = 30;
};

enum class parse_outcome {
    run,          // options are complete: start the host
    exit_ok,      // --help or --version was printed: exit 0
    usage_error,  // message holds what is wrong: exit 2
};

// The names of the installed lists in SYSCONFDIR/zor.
constexpr const char* default_plugins_name = "plugins.xml";
constexpr const char* default_stubs_name = "stubs.xml";

// The path of the installed list NAME for this zorhost program; empty when the program's own
// path cannot be read and the folder is relative to it.
std::string default_list(const char* name);

// Reads argv into out. Without --plugins and --stubs, the installed lists that exist are
// taken as if given. For exit_ok, message holds the text to print on stdout; for
// usage_error, the complaint (without the hint to --help).
parse_outcome parse_options(int argc, char** argv, options& out, std::string& message);

}  // namespace zorhost

#endif
