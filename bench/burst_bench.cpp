// zor_burst_bench: how long another client waits while one connection bursts slow, failing
// commands. zorhost (started here) serves 125 stub interfaces of 40 methods each, so that
// "msgs" takes milliseconds to build and fails (its description does not fit a message);
// one client writes 3000 msgs commands at once, another pings meta.inum meanwhile.
//
//   zor_burst_bench [--burst N] [--host-threads T]
//
// Prints the other client's round trips during the burst (p50, p99, max) and how long the
// burst took to be answered.
#include <zor/client.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "harness/host_harness.h"
#include "stats.h"

namespace {

using namespace zor_host_test;

using zor_bench::ms_since;
using zor_bench::now_ns;
using zor_bench::percentile_of;
using zor_bench::seconds_since;

std::string big_stubs(const temp_dir& dir) {
    std::string xml = "<stubs>";
    for (int i = 0; i < 125; ++i) {
        xml += "<stub name=\"bulk" + std::to_string(i) + "\"><plugin name=\"bulk" +
               std::to_string(i) + "\"><path>" + dir.path() + "/missing.so</path></plugin>";
        for (int m = 0; m < 40; ++m)
            xml += "<method name=\"method_" + std::to_string(m) +
                   "\" desc=\"first=%d,second=%d;result=%d\"/>";
        xml += "</stub>";
    }
    return dir.file("stubs.xml", xml + "</stubs>");
}

}  // namespace

int main(int argc, char** argv) {
    int burst = 3000;
    std::string threads = "1";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--burst" && i + 1 < argc) {
            burst = std::atoi(argv[++i]);
        } else if (a == "--host-threads" && i + 1 < argc) {
            threads = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zor_burst_bench [--burst N] [--host-threads T]\n");
            return 2;
        }
    }
    temp_dir dir;
    host_process host;
    if (!host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--threads", threads, "--stubs",
                     big_stubs(dir), "--log-level", "warning"})) {
        std::fprintf(stderr, "zorhost did not start: %s\n", host.log().c_str());
        return 2;
    }
    client hog = client::local(host.socket_path());
    zor::client other;
    std::string err;
    if (other.connect("unix:" + host.socket_path(), 5000, &err) < 0) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 2;
    }
    // One msgs alone: what a command of the burst costs.
    reply r;
    const int64_t t = now_ns();
    if (!hog.send(command(1, 11, 1, nullptr)) || !hog.receive(r, 10000)) return 2;
    const double one_ms = ms_since(t);
    std::string bytes;
    for (int i = 0; i < burst; ++i) bytes += command(1, 11, static_cast<uint32_t>(i + 2), nullptr);
    const int64_t start = now_ns();
    if (!hog.send(bytes)) return 2;
    std::vector<double> rtts;
    int answered = 0;
    while (answered < burst) {
        const int64_t p = now_ns();
        zor::reply rep = other.call(1, 1, "", 30000);
        if (!rep.ok()) return 2;
        rtts.push_back(ms_since(p));
        while (answered < burst && hog.receive(r, 0)) ++answered;
    }
    const double burst_s = seconds_since(start);
    std::printf(
        "RESULT burst=%d msgs_ms=%.2f burst_s=%.2f other_calls=%zu other_p50_ms=%.3f "
        "other_p99_ms=%.3f other_max_ms=%.3f host_threads=%s\n",
        burst, one_ms, burst_s, rtts.size(), percentile_of(rtts, 0.5), percentile_of(rtts, 0.99),
        percentile_of(rtts, 1.0), threads.c_str());
    host.stop();
    return 0;
}
