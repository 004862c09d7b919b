// The host harness with GoogleTest checks: what every test of tools_tests includes to run a
// real zorhost beside a raw client.
#ifndef ZOR_TESTS_TOOLS_HOST_PROCESS_H
#define ZOR_TESTS_TOOLS_HOST_PROCESS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/host_harness.h"
#include "support/run_program.h"

namespace zor_host_test {

using zor::test::run_options;
using zor::test::run_program;
using zor::test::run_result;
using zor::test::show;

#ifdef ZORCTL_PATH
// Runs zorctl with args. The test's environment reaches it without ZOR_ADDRESS and
// ZOR_TLS_* (a developer's own defaults would change what the calls reach); options.env
// then changes it further (a test that sets ZOR_ADDRESS itself).
inline run_result run_zorctl(const std::vector<std::string>& args, run_options options = {}) {
    std::vector<std::string> argv{ZORCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    options.env.insert(options.env.begin(), {"ZOR_ADDRESS", "ZOR_TLS_*"});
    return run_program(argv, options);
}
#endif

// Sends one command and returns its reply; the reply must answer that command.
inline reply call(client& c, uint16_t ifid, uint16_t method, const char* text) {
    reply r;
    const uint32_t serial = next_serial();
    EXPECT_TRUE(c.send(command(ifid, method, serial, text)));
    EXPECT_TRUE(c.receive(r)) << "no reply to if " << ifid << " method " << method;
    EXPECT_EQ(r.hdr.flag, zor::FLAG_REPLY);
    EXPECT_EQ(r.hdr.reply, serial);
    return r;
}

}  // namespace zor_host_test

#endif
