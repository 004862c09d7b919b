// zorhost's own interface beside the interface table: lists that fill every slot open to
// them still start, the interface "zorhost" stays reachable by name, and one interface
// more is refused with a message that says the table is full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_process.h"

namespace {

using namespace zor_host_test;

constexpr uint16_t meta_exec = 8;
// Slot 0 is never given and meta holds slot 1.
constexpr int open_slots = 126;

// A host whose lists name `interfaces` interfaces: the rel plugin from a plugin list, and
// stubs "s2" onward (over the calc plugin, which none of these tests loads) for the rest.
class host_slots : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

    std::vector<std::string> args(int interfaces) {
        const std::string plugins =
            dir.file("plugins.xml", std::string("<plugins><plugin name=\"rel\"><path>") +
                                        TOOLS_FX_RELOAD_1_PATH + "</path></plugin></plugins>");
        std::string stubs = "<stubs>";
        for (int i = 2; i <= interfaces; ++i) {
            stubs += "<stub name=\"s" + std::to_string(i) + "\"><plugin name=\"calc\"><path>" +
                     ZOR_CALC_PATH + "</path></plugin><method name=\"add\" desc=\"a\"/></stub>";
        }
        stubs += "</stubs>";
        return {"--listen", "unix:" + dir.path() + "/h.sock", "--plugins", plugins,
                "--stubs",  dir.file("stubs.xml", stubs)};
    }

    temp_dir dir;
    host_process host;
};

// Every slot the lists may fill, filled (the host's own interface the 127th beside meta):
// the host starts, counts and describes all of them, and zorhost's methods work by name.
TEST_F(host_slots, lists_that_fill_every_open_slot_start_and_zorhost_answers_by_name) {
    ASSERT_TRUE(host.start(args(open_slots))) << host.log();
    client c = client::local(host.socket_path());
    ASSERT_TRUE(c.ok());

    const uint16_t last = find_interface(c, ("s" + std::to_string(open_slots)).c_str());
    EXPECT_EQ(last, 127);
    const uint16_t host_if = find_interface(c, "zorhost");
    EXPECT_GT(host_if, 127) << "the host's interface took a slot of the table";

    reply r = call(c, meta_if, meta_inum, nullptr);
    EXPECT_EQ(r.text, "num=" + std::to_string(open_slots + 2) + ";");  // with meta and zorhost

    r = call(c, meta_if, meta_msgs, nullptr);
    EXPECT_NE(r.text.find("<msgif ifno=\"127\" name=\"s126\""), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("<msgif ifno=\"" + std::to_string(host_if) + "\" name=\"zorhost\""),
              std::string::npos)
        << r.text;

    // By name through meta, as `zorctl call zorhost.reload` sends it, and by its id.
    r = call(c, meta_if, meta_exec, "zorhost.reload:name=rel;");
    EXPECT_EQ(r.hdr.hret, 0) << r.text;
    EXPECT_NE(r.text.find("name=rel,"), std::string::npos) << r.text;
    r = call(c, host_if, find_method(c, host_if, "plugins"), ";");
    EXPECT_EQ(r.hdr.hret, 0) << r.text;
    EXPECT_NE(r.text.find("rel="), std::string::npos) << r.text;
    // The reloaded plugin serves on.
    const uint16_t rel_if = find_interface(c, "rel");
    EXPECT_EQ(call(c, rel_if, rel_which, nullptr).hdr.hret, 0);

    const std::string at = "unix:" + host.socket_path();
    // Its calls are counted under its own id and name, not among the ids nobody serves.
    run_result stats = run_zorctl({"-a", at, "stats", "--json"});
    EXPECT_EQ(stats.status, 0) << show(stats);
    const std::string own = "{\"ifid\":" + std::to_string(host_if) + ",\"name\":\"zorhost\",";
    const size_t at_own = stats.out.find(own);
    ASSERT_NE(at_own, std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("{\"id\":2,\"name\":\"plugins\",\"calls\":1,", at_own),
              std::string::npos)
        << stats.out;

    run_result list = run_zorctl({"-a", at, "list"});
    EXPECT_EQ(list.status, 0) << show(list);
    EXPECT_NE(list.out.find("zorhost"), std::string::npos) << show(list);
    EXPECT_NE(list.out.find("s126"), std::string::npos) << show(list);
    run_result intro = run_zorctl({"-a", at, "introspect", "zorhost"});
    EXPECT_EQ(intro.status, 0) << show(intro);
    for (const char* m : {"reload", "plugins", "upgrade", "plugin_info"})
        EXPECT_NE(intro.out.find(m), std::string::npos) << m << "\n" << show(intro);
    run_result call_by_name = run_zorctl({"-a", at, "call", "zorhost.reload", "name=rel;"});
    EXPECT_EQ(call_by_name.status, 0) << show(call_by_name);
    EXPECT_NE(call_by_name.out.find("rel"), std::string::npos) << show(call_by_name);
}

// One interface more than the open slots: the host does not start, and says why in words
// that name the table and its size, not a clash of names.
TEST_F(host_slots, one_interface_over_the_open_slots_is_refused_as_a_full_table) {
    EXPECT_FALSE(host.start(args(open_slots + 1)));
    EXPECT_NE(host.wait_exit(), 0) << host.log();
    const std::string log = host.log();
    EXPECT_NE(log.find("cannot register interface 's127' from " + dir.path() +
                       "/stubs.xml: the interface table is full (126 slots"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("already registered"), std::string::npos) << log;
}

// A stub's plugin whose init entry wants a slot of its own when none is left: the load
// fails, and the log says that the table is full, not which code the entry returned.
TEST_F(host_slots, a_plugin_that_finds_the_table_full_is_told_so) {
    ASSERT_TRUE(host.start(args(open_slots))) << host.log();
    client c = client::local(host.socket_path());
    ASSERT_TRUE(c.ok());
    // s126 is no "calc": the calc plugin's handler does not replace it and needs a slot.
    const uint16_t s126 = find_interface(c, "s126");
    reply r = call(c, s126, 1, "a=1,b=2;");
    EXPECT_LT(r.hdr.hret, 0) << r.text;
    EXPECT_TRUE(
        host.wait_log("its init entry could not register its interface: the interface "
                      "table is full (126 slots"))
        << host.log();
}

}  // namespace
