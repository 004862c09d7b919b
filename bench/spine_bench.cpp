// The message spine's hot paths: routing a command to a table method, and building and
// sending a reply.
#include <benchmark/benchmark.h>
#include <zor/dispatch.h>
#include <zor/frame.h>
#include <zor/protocol.h>

#include "alloc_probe.h"

namespace {

using namespace zor;

// A channel whose transmit only looks at the bytes, so the send itself is measured.
class discard_channel : public channel {
   public:
    explicit discard_channel(msg_dispatcher* d = nullptr) : channel(d) {}
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        benchmark::DoNotOptimize(data);
        return static_cast<int>(len);
    }
};

// Method ids index rows: id 0 is the empty row and id 1 reaches touch, so the count given to
// msg_cache must match the array's size.
class trivial_cache : public msg_cache {
   public:
    trivial_cache() : msg_cache(rows, 2) {}
    const char* get_name() const override { return "trivial"; }
    // Sends no reply itself, so the dispatch benchmark times routing without reply building; for
    // method id 1 it returns 1.
    int touch(channel*, const msg_hdr& hdr, const char*) { return hdr.method; }
    static const method rows[2];
};

const msg_cache::method trivial_cache::rows[2] = {
    {nullptr, nullptr, nullptr},
    {"touch", to_msg_fun(&trivial_cache::touch), "returns its method id"},
};

// Takes the interface and method first, whereas command_header wants the serial first.
msg_hdr command(unsigned short ifid, unsigned short method, uint32_t serial) {
    return command_header(serial, ifid, method);
}

void dispatch_to_table_method(benchmark::State& state) {
    msg_dispatcher d;
    // The dispatcher takes ownership of the handler; the slot it returns is the interface id that
    // the command must carry.
    const int slot = d.register_handler(new trivial_cache(), false);
    // Declared after d, so it is destroyed first and its dispatcher pointer never dangles.
    discard_channel ch(&d);
    const msg_hdr hdr = command(static_cast<unsigned short>(slot), 1, 1);
    // Created after the setup, so registering the handler comes before the metered span.
    zor_bench::alloc_meter meter(state);
    for (auto _ : state) {
        int r = d.dispatch(&ch, hdr, "");
        benchmark::DoNotOptimize(r);
    }
    meter.finish();
}
BENCHMARK(dispatch_to_table_method);

void send_reply_formatted(benchmark::State& state) {
    discard_channel ch;
    const msg_hdr hdr = command(2, 4, 7);
    int n = 0;
    zor_bench::alloc_meter meter(state);
    for (auto _ : state) {
        // The mask cycles the value through 0 to 127, so the text varies but stays between 7
        // characters ("ifid=0;") and 9 ("ifid=127;").
        int r = ch.send_reply(hdr, 0, "ifid=%d;", n++ & 127);
        benchmark::DoNotOptimize(r);
    }
    meter.finish();
}
BENCHMARK(send_reply_formatted);

void send_reply_bare(benchmark::State& state) {
    discard_channel ch;
    const msg_hdr hdr = command(2, 4, 7);
    for (auto _ : state) {
        // Passes a result code and no format, leaving out the parameter formatting that
        // send_reply_formatted includes.
        int r = ch.send_reply(hdr, ERR_NOT_FOUND);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(send_reply_bare);

}  // namespace
