// The host harness with GoogleTest checks: what every test of tools_tests includes to run a
// real zorhost beside a raw client.
#ifndef ZOR_TESTS_TOOLS_HOST_PROCESS_H
#define ZOR_TESTS_TOOLS_HOST_PROCESS_H

#include <gtest/gtest.h>

#include "harness/host_harness.h"

namespace zor_host_test {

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
