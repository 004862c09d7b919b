// zorhost: the reference host daemon. Serves the built-in meta interface, the plugins of
// its plugin lists and the stubs of its stub lists on local-domain and TCP sockets, until
// SIGINT, SIGTERM or (with --allow-exit) the meta method "exit".
#include <sys/resource.h>
#include <zor/runtime.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "zorhost/host.h"
#include "zorhost/log.h"
#include "zorhost/options.h"
#include "zorhost/signals.h"
#include "zorhost/upgrade.h"

namespace {

// Every connection is a descriptor: take all that the hard limit allows.
void raise_descriptor_limit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
    rlim_t want = rl.rlim_max;
    if (want == RLIM_INFINITY) {
        std::ifstream nr("/proc/sys/fs/nr_open");
        unsigned long v = 0;
        want = (nr >> v) ? static_cast<rlim_t>(v) : 1048576;
    }
    if (rl.rlim_cur >= want) return;
    rl.rlim_cur = want;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        zorhost::log(zorhost::log_level::warning, "cannot raise the descriptor limit to %llu",
                     static_cast<unsigned long long>(want));
    }
}

}  // namespace

int main(int argc, char** argv) {
    zorhost::options opts;
    std::string message;
    switch (zorhost::parse_options(argc, argv, opts, message)) {
        case zorhost::parse_outcome::exit_ok:
            std::fputs(message.c_str(), stdout);
            return 0;
        case zorhost::parse_outcome::usage_error:
            std::fprintf(stderr, "zorhost: %s\nTry 'zorhost --help' for more information.\n",
                         message.c_str());
            return 2;
        case zorhost::parse_outcome::run:
            break;
    }
    zorhost::set_log_level(opts.level);
    zorhost::set_command_line(argc, argv);  // an upgrade starts the same command anew
    raise_descriptor_limit();
    std::string err;
    if (!zorhost::install_stop_signals(err) || !zorhost::install_control_signals(err)) {
        zorhost::log(zorhost::log_level::error, "%s", err.c_str());
        return 1;
    }

    auto rt = std::make_unique<zorhost::host>(std::move(opts));
    set_zor(rt.get());  // plugins find the runtime from their init entries on
    int r = rt->sys_main();
    set_zor(nullptr);
    rt.reset();
    return r < 0 ? 1 : 0;
}
