// The host harness with GoogleTest checks: what every test of tools_tests includes to run a
// real zorhost beside a raw client, with the ids the tests call, name lookups, and zorctl.
#ifndef ZOR_TESTS_TOOLS_HOST_PROCESS_H
#define ZOR_TESTS_TOOLS_HOST_PROCESS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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

/* Ids on the wire */

// The meta interface, slot 1 of every dispatcher, and the methods of it that the tests call
// by id (zor/meta.h has the table).
constexpr uint16_t meta_if = 1;
enum meta_method : uint16_t { meta_inum = 1, meta_findi = 3, meta_findm = 7, meta_msgs = 11 };
// The methods of zorhost's own interface "zorhost" (whose ifid is found by name).
enum host_method : uint16_t {
    host_reload = 1,
    host_plugins = 2,
    host_upgrade = 3,
    host_plugin_info = 4
};
// The one method of the reload tests' plugin (tools_fx_reload_*): it answers its version.
constexpr uint16_t rel_which = 1;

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

/* Looking up and reaching a host */

// The ifid of the interface called name (expected to exist: 0 and a failure when not).
inline uint16_t find_interface(client& c, const char* name) {
    reply r = call(c, meta_if, meta_findi, (std::string("name=") + name + ";").c_str());
    int ifid = -1;
    std::sscanf(r.text.c_str(), "ifid=%d;", &ifid);
    EXPECT_GT(ifid, 0) << name << ": " << r.text;
    return static_cast<uint16_t>(ifid > 0 ? ifid : 0);
}

// The id of method name of interface ifid (expected to exist: 0 and a failure when not).
inline uint16_t find_method(client& c, uint16_t ifid, const char* name) {
    const std::string text = "ifid=" + std::to_string(ifid) + ",name=" + name + ";";
    reply r = call(c, meta_if, meta_findm, text.c_str());
    int funid = -1;
    std::sscanf(r.text.c_str(), "funid=%d;", &funid);
    EXPECT_GT(funid, 0) << text << ": " << r.text;
    return static_cast<uint16_t>(funid > 0 ? funid : 0);
}

// The port of the host's first tcp: listener (0 when it has none).
inline uint16_t tcp_port_of(const host_process& host) {
    for (const std::string& l : host.listening())
        if (l.rfind("tcp:", 0) == 0)
            return static_cast<uint16_t>(std::stoi(l.substr(l.rfind(':') + 1)));
    return 0;
}

// Puts the module file src at dst in one step (write aside, then rename), as an
// operator's deployment would: a host that reads dst sees the old file or the new one.
inline void install_module(const std::string& src, const std::string& dst) {
    const std::string aside = dst + ".new";
    std::filesystem::copy_file(src, aside, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(aside, dst);
}

}  // namespace zor_host_test

#endif
