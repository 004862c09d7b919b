// The host's whole in-process path for one message, and the allocations of the reply
// paths: a framed command fed to the connection's framing reader, taken out where it lies,
// dispatched to an echo method that formats its answer straight into the connection's
// output buffer, and the output consumed as a write would. Each benchmark reports
// "allocs": heap allocations per iteration (0 is the target).
#include <benchmark/benchmark.h>
#include <zor/dispatch.h>
#include <zor/frame.h>
#include <zor/protocol.h>

#include <cstring>

#include "alloc_probe.h"
#include "server/output_buffer.h"

namespace {

using namespace zor;
using zor_bench::alloc_meter;

// The echo plugin's method, in a table of its own.
class echo_cache : public msg_cache {
   public:
    echo_cache() : msg_cache(rows, 2) {}
    const char* get_name() const override { return "echo"; }
    int echo(channel* ch, const msg_hdr& hdr, const char* para) {
        if (para[0] == '\0') return ch->send_reply(hdr, 0);
        return ch->send_reply(hdr, 0, "%s", para);
    }
    static const method rows[2];
};

const msg_cache::method echo_cache::rows[2] = {
    {nullptr, nullptr, nullptr},
    {"echo", to_msg_fun(&echo_cache::echo), "text;text"},
};

// A channel whose get_buf hands out one fixed buffer, as a host's channel hands out its
// output buffer; transmit only looks at the bytes.
class fixed_buffer_channel : public channel {
   public:
    explicit fixed_buffer_channel(msg_dispatcher* d = nullptr) : channel(d) {}
    char* get_buf(vodavu::packet&, unsigned len) const override {
        return len <= sizeof m_buf ? m_buf : nullptr;
    }
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        benchmark::DoNotOptimize(data);
        return static_cast<int>(len);
    }

   private:
    alignas(8) mutable char m_buf[24 + 1024];
};

// A 16-byte request as the peer benchmarks send it: 15 characters and the NUL.
constexpr char request_text[] = "req-0000000001x";

size_t put_command(char* out, uint16_t ifid, uint16_t method, uint32_t serial) {
    const msg_hdr h = command_header(serial, ifid, method, sizeof request_text);
    std::memcpy(out, &h, sizeof h);
    std::memcpy(out + sizeof h, request_text, sizeof request_text);
    return sizeof h + sizeof request_text;
}

void reply_formatted_fixed_buffer(benchmark::State& state) {
    fixed_buffer_channel ch;
    const msg_hdr hdr = command_header(7, 2, 1);
    int n = 0;
    alloc_meter meter(state);
    for (auto _ : state) {
        int r = ch.send_reply(hdr, 0, "ifid=%d;", n++ & 127);
        benchmark::DoNotOptimize(r);
    }
    meter.finish();
}
BENCHMARK(reply_formatted_fixed_buffer);

void echo_dispatch_fixed_buffer(benchmark::State& state) {
    msg_dispatcher d;
    const int slot = d.register_handler(new echo_cache(), false);
    fixed_buffer_channel ch(&d);
    const msg_hdr hdr = command_header(9, static_cast<uint16_t>(slot), 1, sizeof request_text);
    if (ch.on_message(hdr, request_text) != 24 + static_cast<int>(sizeof request_text)) {
        state.SkipWithError("echo did not answer");
        return;
    }
    alloc_meter meter(state);
    for (auto _ : state) {
        int r = ch.on_message(hdr, request_text);
        benchmark::DoNotOptimize(r);
    }
    meter.finish();
}
BENCHMARK(echo_dispatch_fixed_buffer);

// The served connection's channel without its socket: replies are built straight into the
// output buffer, as the server's connection builds them.
class buffered_channel final : public channel {
   public:
    buffered_channel(msg_dispatcher* d, buffer_pool* pool) : channel(d), out(pool) {}
    char* get_buf(vodavu::packet&, unsigned len) const override {
        m_pending = out.reserve(len);
        return m_pending;
    }
    int transmit(vodavu::packet&, const char* data, unsigned len) override {
        if (data == m_pending) {
            out.commit(len);
        } else if (!out.append(data, len)) {
            return ERR_NO_BUFFER;
        }
        return static_cast<int>(len);
    }
    mutable output_buffer out;

   private:
    mutable char* m_pending = nullptr;
};

// state.range(0) messages arrive in one read; the loop frames, dispatches and answers all of
// them and then writes the output out (here: consumes it).
void host_path_echo(benchmark::State& state) {
    const size_t batch = static_cast<size_t>(state.range(0));
    msg_dispatcher d;
    const int slot = d.register_handler(new echo_cache(), false);
    buffer_pool pool;
    frame_reader in(&pool);
    buffered_channel conn(&d, &pool);
    char wire[64 * 40];
    size_t wire_len = 0;
    for (size_t i = 0; i < batch; ++i) {
        wire_len += put_command(wire + wire_len, static_cast<uint16_t>(slot), 1,
                                static_cast<uint32_t>(i + 1));
    }
    size_t answered = 0;
    auto one_batch = [&] {
        size_t avail = 0;
        char* p = in.space(avail);
        if (!p || avail < wire_len) return false;
        std::memcpy(p, wire, wire_len);  // what recv writes
        in.commit(wire_len);
        frame f;
        while (in.next(f) == 1) {
            if (conn.on_message(f.hdr, f.text) < 0) return false;
            ++answered;
        }
        in.release_if_empty();
        benchmark::DoNotOptimize(conn.out.data());
        conn.out.consume(conn.out.size());  // what send takes
        return true;
    };
    if (!one_batch() || answered != batch) {
        state.SkipWithError("the batch was not answered");
        return;
    }
    alloc_meter meter(state);
    for (auto _ : state) {
        if (!one_batch()) {
            state.SkipWithError("the batch was not answered");
            break;
        }
    }
    meter.finish();
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
}
BENCHMARK(host_path_echo)->Arg(1)->Arg(64);

// The probe itself: one allocation per iteration must show as allocs=1.
void alloc_probe_control(benchmark::State& state) {
    alloc_meter meter(state);
    for (auto _ : state) {
        int* p = new int(1);
        benchmark::DoNotOptimize(p);
        delete p;
    }
    meter.finish();
}
BENCHMARK(alloc_probe_control);

}  // namespace
