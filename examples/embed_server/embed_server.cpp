// A program that serves an interface of its own, with no host daemon: interface "clock"
// with method "now" (seconds since the epoch) and method "greet" (says hello to name=...).
// zorctl (or any client) can list, introspect and call it:
//
//   embed_server unix:/tmp/clock.sock &
//   zorctl -a unix:/tmp/clock.sock call clock.greet 'name=Ada;'    -> text=hello, Ada;
//
// It stops on SIGINT or SIGTERM, and on meta.exit (allowed here). The server takes the two
// signals itself (server::take_signals): they are blocked in every thread and read from a
// descriptor of a serving loop, so that one sent while the loops sleep or work is never lost.
#include <zor/server.h>
#include <zor/zor.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

class clock_handler final : public zor::msg_cache {
   public:
    clock_handler() : zor::msg_cache(s_methods, 3) {}
    const char* get_name() const override { return "clock"; }

   private:
    int do_now(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        return ch->send_reply(hdr, 0, "now=%lld;", static_cast<long long>(std::time(nullptr)));
    }
    int do_greet(zor::channel* ch, const zor::msg_hdr& hdr, const char* text) {
        // name=VALUE, bare or quoted, read with the library's value reader.
        if (std::strncmp(text, "name=", 5) != 0) return zor::ERR_BAD_PARAM;
        char buf[64];
        vodavu::static_str name(buf, sizeof buf);
        vodavu::str::read_value(text + 5, name);
        // A failure the method does not answer itself is answered as an error reply.
        if (name.length() == 0 || std::strpbrk(name.c_str(), "\"\\")) return zor::ERR_BAD_PARAM;
        return ch->send_reply(hdr, 0, "text=\"hello, %s\";", name.c_str());
    }
    static const zor::msg_cache::method s_methods[3];
};

const zor::msg_cache::method clock_handler::s_methods[3] = {
    {nullptr, nullptr, nullptr},
    {"now", zor::to_msg_fun(&clock_handler::do_now), ";now (seconds since the epoch)"},
    {"greet", zor::to_msg_fun(&clock_handler::do_greet), "name;text (a greeting)"},
};

}  // namespace

int main(int argc, char** argv) {
    // Blocked before anything starts a thread, so that every thread inherits the mask and
    // none takes a stop signal that the server should read.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    zor::block_signals(stops);
    zor::address where;
    std::string err;
    if (argc != 2 || zor::parse_address(argv[1], where, &err) < 0) {
        std::fprintf(stderr, "usage: embed_server unix:PATH|tcp:IP:PORT\n%s\n", err.c_str());
        return 2;
    }
    zor::zorcore core;
    core.get_dispatcher().register_handler(new clock_handler(), false);

    zor::server_settings settings;
    settings.allow_exit = true;
    settings.events = [](const zor::server_event& e) {
        if (e.kind == zor::server_event::accepted) std::fprintf(stderr, "client from %s\n", e.peer);
    };
    zor::server server(core, settings);
    if (server.listen(where, &err) < 0) {
        std::fprintf(stderr, "embed_server: %s\n", err.c_str());
        return 1;
    }
    if (server.take_signals(stops, nullptr, &err) < 0) {
        std::fprintf(stderr, "embed_server: %s\n", err.c_str());
        return 1;
    }
    std::printf("listening on %s\n", server.listening().at(0).c_str());
    std::fflush(stdout);
    return server.run() < 0 ? 1 : 0;  // until a signal or meta.exit
}
