// The meta interface's hot paths through the dispatcher: "inum" called directly, and the
// same method reached by name through "exec".
#include <benchmark/benchmark.h>
#include <zor/dispatch.h>
#include <zor/frame.h>
#include <zor/meta.h>
#include <zor/protocol.h>

#include <cstring>

#include "alloc_probe.h"

namespace {

// A channel whose transmit only notes the length, so the figures are the meta interface's
// and the message building's, not a socket's.
class null_channel : public zor::channel {
   public:
    explicit null_channel(zor::msg_dispatcher* d) : zor::channel(d) {}
    int transmit(vodavu::packet&, const char*, unsigned len) override {
        last_len = len;
        return static_cast<int>(len);
    }
    unsigned last_len = 0;
};

zor::msg_hdr command(unsigned method, const char* text) {
    return zor::command_header(1, 1, static_cast<uint16_t>(method),
                               static_cast<uint16_t>(*text != '\0' ? std::strlen(text) + 1 : 0));
}

void run(benchmark::State& state, unsigned method, const char* text) {
    zor::msg_dispatcher disp;
    null_channel ch(&disp);
    const zor::msg_hdr hdr = command(method, text);
    if (disp.dispatch(&ch, hdr, text) != 24 + 7) {
        state.SkipWithError("unexpected answer");
        return;
    }
    zor_bench::alloc_meter meter(state);
    for (auto _ : state) {
        benchmark::DoNotOptimize(disp.dispatch(&ch, hdr, text));
    }
    meter.finish();
    benchmark::DoNotOptimize(ch.last_len);
}

void meta_inum_dispatch(benchmark::State& state) { run(state, 1, ""); }
void meta_exec_inum_dispatch(benchmark::State& state) { run(state, 8, "meta.inum:"); }

}  // namespace

BENCHMARK(meta_inum_dispatch);
BENCHMARK(meta_exec_inum_dispatch);
