// Lazy loading end to end: a stub in the published runtime's dispatcher, real plugin
// modules built by the test build, commands through a channel as a peer sends them.
#include <gtest/gtest.h>
#include <zor/runtime.h>

#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "recorder.h"
#include "support/recording_channel.h"

namespace {

using runtime_fixture::count;
using zor::ERR_NO_ENTRY;
using zor::ERR_NOT_FOUND;
using events = std::vector<std::string>;

// Meta method ids.
enum {
    meta_mnum = 4,
    meta_mname = 5,
    meta_mdesc = 6,
    meta_findm = 7,
    meta_exec = 8,
    meta_msgs = 11
};

const char* const calc_methods =
    "<interface>"
    "<method name=\"get\" desc=\"configured get\"/>"
    "<method name=\"echo\" desc=\"configured echo\"/>"
    "</interface>";

const std::string magic_answer = "magic=" + std::to_string(0x5eed1234u) + ";";

class lazy_load : public ::testing::Test {
   protected:
    void SetUp() override {
        runtime_fixture::clear();
        fresh_runtime(true);
    }
    void TearDown() override { shut_down(); }

    // Replaces the runtime by a new one, published or not.
    void fresh_runtime(bool publish) {
        shut_down();
        m_rt.reset(new zor::zorcore);
        m_ch.set_dispatcher(&m_rt->get_dispatcher());
        if (publish) set_zor(m_rt.get());
    }

    // Publishes null, then destroys the runtime, as a host does.
    void shut_down() {
        set_zor(nullptr);
        m_rt.reset();
    }

    // A stub for "calc" whose plugin is configured as name with the module at path; null
    // path: a stub without record.
    zor::msg_stub* add_stub(const char* name, const char* path) {
        zor::plugin_conf* conf = nullptr;
        if (path != nullptr) {
            m_conf = zor::plugin_conf{};
            vodavu::str::nstrcpy(m_conf.name, sizeof m_conf.name, name);
            vodavu::str::nstrcpy(m_conf.path, sizeof m_conf.path, path);
            conf = &m_conf;
        }
        zor::msg_stub* stub = new zor::msg_stub("calc", conf);
        vodavu::xml_reader reader;
        EXPECT_EQ(reader.load_text(calc_methods, std::strlen(calc_methods)), 0);
        vodavu::xml_node node(vodavu::share_str(""), vodavu::xml_node::element);
        EXPECT_EQ(node.read(reader, false, true), 0);
        EXPECT_EQ(stub->load_conf(node), 0);
        m_slot = m_rt->get_dispatcher().register_handler(stub, false);
        EXPECT_EQ(m_slot, 2);
        return stub;
    }

    // Hands one command to the channel as the reading loop would; the answer it produced,
    // if any, is last().
    int send(unsigned ifid, unsigned method, const std::string& text) {
        const size_t before = m_ch.sent.size();
        const zor::msg_hdr hdr =
            zor_test::make_cmd(ifid, method, ++m_serial, static_cast<uint16_t>(text.size() + 1));
        const int r = m_ch.on_message(hdr, text.c_str());
        EXPECT_EQ(m_ch.sent.size(), before + 1) << "one answer to " << text;
        return r;
    }
    const zor_test::sent_message& last() const { return m_ch.sent.back(); }
    std::string meta(unsigned method, const std::string& text) {
        EXPECT_EQ(send(1, method, text), 0);
        EXPECT_EQ(last().hdr().hret, 0) << text;
        return last().text();
    }
    std::string ifid_text() const { return "ifid=" + std::to_string(m_slot); }

    // The stub's element of the "msgs" answer.
    pugi::xml_node described(pugi::xml_document& doc) {
        const std::string xml = meta(meta_msgs, "");
        EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
        const std::string path = "/messages/msgif[@ifno='" + std::to_string(m_slot) + "']";
        return doc.select_node(path.c_str()).node();
    }

    std::unique_ptr<zor::zorcore> m_rt;
    zor_test::recording_channel m_ch;
    zor::plugin_conf m_conf{};
    int m_slot = -1;
    uint32_t m_serial = 100;
};

TEST_F(lazy_load, introspection_before_the_load_answers_from_configuration) {
    add_stub("lazy", LAZY_PLUGIN_PATH);
    EXPECT_EQ(meta(meta_mnum, ifid_text() + ";"), "num=3;");
    EXPECT_EQ(meta(meta_mname, ifid_text() + ",funid=1;"), "name=\"get\";");
    EXPECT_EQ(meta(meta_mdesc, ifid_text() + ",funid=2;"), "name=\"configured echo\";");
    EXPECT_EQ(meta(meta_findm, ifid_text() + ",name=echo;"), "funid=2;");

    pugi::xml_document doc;
    const pugi::xml_node msgif = described(doc);
    ASSERT_TRUE(msgif);
    EXPECT_STREQ(msgif.attribute("name").value(), "calc");
    EXPECT_EQ(msgif.attribute("mcount").as_int(-1), 3);
    EXPECT_STREQ(msgif.attribute("loaded").value(), "0");
    EXPECT_STREQ(msgif.attribute("plugin").value(), "lazy");
    EXPECT_STREQ(msgif.child("method").attribute("desc").value(), "configured get");

    EXPECT_EQ(m_rt->get_plugins().count(), 0u);
    EXPECT_EQ(runtime_fixture::events(), events{});
}

TEST_F(lazy_load, the_first_command_loads_the_plugin_and_runs_on_its_handler) {
    zor::msg_stub* stub = add_stub("lazy", LAZY_PLUGIN_PATH);
    // The peer learns the id before the plugin exists...
    EXPECT_EQ(meta(meta_findm, ifid_text() + ",name=get;"), "funid=1;");
    EXPECT_EQ(m_rt->get_plugins().count(), 0u);

    // ...and the same id reaches the plugin's method, which answers from its own object.
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    EXPECT_EQ(last().text(), magic_answer);
    EXPECT_EQ(last().hdr().hret, 0);
    EXPECT_EQ(last().hdr().ifid, m_slot);
    EXPECT_EQ(last().hdr().method, 1);
    EXPECT_EQ(last().hdr().reply, m_serial);
    EXPECT_EQ(runtime_fixture::events(), (events{"lazy:init", "lazy:get ran"}));
    EXPECT_EQ(m_rt->get_plugins().count(), 1u);
    EXPECT_EQ(m_rt->get_plugins().find_plugin("lazy"), 0);
    // The stub keeps its slot and holds the plugin's handler.
    EXPECT_EQ(m_rt->get_dispatcher().get_handler(m_slot), stub);
    EXPECT_EQ(m_rt->get_dispatcher().get_handler_count(), 2u);
    ASSERT_NE(stub->get_replacer(), nullptr);

    // Later commands and "exec" go to the same handler without another load.
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    EXPECT_EQ(last().text(), magic_answer);
    EXPECT_EQ(send(1, meta_exec, "calc.echo:hi;"), 0);
    EXPECT_EQ(last().text(), "got=hi;|");
    EXPECT_EQ(last().hdr().ifid, m_slot);
    EXPECT_EQ(last().hdr().method, 2);
    EXPECT_EQ(last().hdr().reply, m_serial);
    EXPECT_EQ(count("lazy:init"), 1u);
    EXPECT_EQ(m_rt->get_plugins().count(), 1u);

    // The description now comes from the plugin's handler.
    EXPECT_EQ(meta(meta_mdesc, ifid_text() + ",funid=2;"), "name=\"the parameter text back\";");
    pugi::xml_document doc;
    const pugi::xml_node msgif = described(doc);
    ASSERT_TRUE(msgif);
    EXPECT_STREQ(msgif.attribute("loaded").value(), "1");
    EXPECT_STREQ(msgif.attribute("plugin").value(), "lazy");
    EXPECT_STREQ(msgif.child("method").attribute("desc").value(), "the handler's magic");
}

TEST_F(lazy_load, exec_can_be_what_loads_the_plugin) {
    add_stub("lazy", LAZY_PLUGIN_PATH);
    EXPECT_EQ(send(1, meta_exec, "calc.get:"), 0);
    EXPECT_EQ(last().text(), magic_answer);
    EXPECT_EQ(last().hdr().ifid, m_slot);
    EXPECT_EQ(last().hdr().method, 1);
    EXPECT_EQ(runtime_fixture::events(), (events{"lazy:init", "lazy:get ran"}));
}

TEST_F(lazy_load, a_plugin_without_replacement_answers_no_entry_and_loads_once) {
    zor::msg_stub* stub = add_stub("quiet", QUIET_PLUGIN_PATH);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(send(m_slot, 1, ""), 0);
        EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
        EXPECT_EQ(last().hdr().size, 0);
    }
    // "exec" finds no method behind the stub either, and answers as the call by id did:
    // the name is known, only the code behind it is missing.
    EXPECT_EQ(send(1, meta_exec, "calc.get:"), 0);
    EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
    EXPECT_EQ(count("quiet:init"), 1u);
    EXPECT_EQ(m_rt->get_plugins().count(), 1u);
    EXPECT_EQ(stub->get_replacer(), nullptr);
    pugi::xml_document doc;
    EXPECT_STREQ(described(doc).attribute("loaded").value(), "0");
}

TEST_F(lazy_load, no_runtime_or_no_record_loads_nothing_until_it_can) {
    struct row {
        const char* what;
        bool publish;
        const char* path;
    };
    const row rows[] = {{"no runtime published", false, LAZY_PLUGIN_PATH},
                        {"no record", true, nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        fresh_runtime(r.publish);
        runtime_fixture::clear();
        add_stub("lazy", r.path);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(send(m_slot, 1, ""), 0);
            EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
        }
        EXPECT_EQ(m_rt->get_plugins().count(), 0u);
        EXPECT_EQ(runtime_fixture::events(), events{});
    }
    // The failure is not remembered: once the runtime is published, the next command loads.
    fresh_runtime(false);
    add_stub("lazy", LAZY_PLUGIN_PATH);
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
    set_zor(m_rt.get());
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    EXPECT_EQ(last().text(), magic_answer);
}

TEST_F(lazy_load, a_dropped_replacer_is_not_loaded_again) {
    zor::msg_stub* stub = add_stub("lazy", LAZY_PLUGIN_PATH);
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    ASSERT_EQ(last().text(), magic_answer);
    EXPECT_TRUE(stub->set_replacer(nullptr));
    EXPECT_EQ(count("lazy:handler deleted"), 1u);
    // The plugin is still loaded, so the registry refuses a second load.
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
    EXPECT_EQ(count("lazy:init"), 1u);
    EXPECT_EQ(m_rt->get_plugins().count(), 1u);
}

// An init entry that registers its handler and then fails has its module unloaded again:
// the stub must not keep a handler whose code is gone.
TEST_F(lazy_load, a_load_that_fails_after_registering_leaves_the_stub_unloaded) {
    zor::msg_stub* stub = add_stub("broken", BROKEN_PLUGIN_PATH);
    for (unsigned i = 1; i <= 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(send(m_slot, 1, ""), 0);
        EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
        EXPECT_EQ(stub->get_replacer(), nullptr);
        EXPECT_EQ(m_rt->get_plugins().count(), 0u);
        EXPECT_EQ(count("broken:init"), i);
        EXPECT_EQ(count("broken:unloaded"), i);
    }
    EXPECT_EQ(count("broken:cleanup"), 0u);
    EXPECT_EQ(meta(meta_mnum, ifid_text() + ";"), "num=3;");
}

// A stub subclass learns why a load failed from load_replacer, which applies the stub's
// own rules: the registry's result, a replacer forgotten when init failed after
// registering it, a successful load that registered nothing.
TEST_F(lazy_load, load_replacer_tells_the_registry_result) {
    struct row {
        const char* name;
        const char* path;
        int result;
        bool replaced;
    };
    const row rows[] = {
        {"broken", BROKEN_PLUGIN_PATH, zor::ERR_FAILED, false},
        {"missing", "/nonexistent/libplugin.so", ERR_NOT_FOUND, false},
        {"quiet", QUIET_PLUGIN_PATH, 0, false},
        {"lazy", LAZY_PLUGIN_PATH, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_runtime(true);
        zor::msg_stub* stub = add_stub(r.name, r.path);
        EXPECT_RESULT(stub->load_replacer(), r.result);
        EXPECT_EQ(stub->get_replacer() != nullptr, r.replaced);
        // A second call: a replacer in place is kept without loading; a loaded plugin that
        // registered nothing is met again by the registry.
        const int again = r.replaced ? 0 : (r.result >= 0 ? zor::ERR_EXISTS : r.result);
        EXPECT_RESULT(stub->load_replacer(), again);
    }
    zor::msg_stub lone("calc", nullptr);
    EXPECT_RESULT(lone.load_replacer(), ERR_NOT_FOUND);
}

// With a retry interval, a failed load holds: the same answer without a load until the
// interval has passed, even once the record names a module that would load; with none
// (as the interval set to 0 makes it) the next call loads.
TEST_F(lazy_load, a_failed_load_holds_for_the_retry_interval) {
    struct row {
        const char* name;
        const char* path;
        int result;
        size_t inits;  // the failing module's init entry ran this often
    };
    const row rows[] = {
        {"broken", BROKEN_PLUGIN_PATH, zor::ERR_FAILED, 1},
        {"missing", "/nonexistent/libplugin.so", ERR_NOT_FOUND, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_runtime(true);
        runtime_fixture::clear();
        zor::msg_stub* stub = add_stub(r.name, r.path);
        stub->set_retry_interval(3600 * 1000);
        EXPECT_RESULT(stub->load_replacer(), r.result);
        EXPECT_RESULT(stub->held_failure(), r.result);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(send(m_slot, 1, ""), 0);
            EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
        }
        EXPECT_RESULT(stub->load_replacer(), r.result);
        EXPECT_EQ(count("broken:init"), r.inits);
        // The record now names a module that loads: not tried while the failure holds.
        vodavu::str::nstrcpy(m_conf.name, sizeof m_conf.name, "lazy");
        vodavu::str::nstrcpy(m_conf.path, sizeof m_conf.path, LAZY_PLUGIN_PATH);
        EXPECT_EQ(send(m_slot, 1, ""), 0);
        EXPECT_RESULT(last().hdr().hret, ERR_NO_ENTRY);
        EXPECT_EQ(count("lazy:init"), 0u);
        stub->set_retry_interval(0);
        EXPECT_EQ(stub->held_failure(), 0);
        EXPECT_EQ(send(m_slot, 1, ""), 0);
        EXPECT_EQ(last().text(), magic_answer);
        EXPECT_EQ(count("lazy:init"), 1u);
    }
}

TEST_F(lazy_load, teardown_deletes_the_handler_before_cleanup_and_unload) {
    add_stub("lazy", LAZY_PLUGIN_PATH);
    EXPECT_EQ(send(m_slot, 1, ""), 0);
    ASSERT_EQ(last().text(), magic_answer);
    runtime_fixture::clear();
    shut_down();
    EXPECT_EQ(runtime_fixture::events(),
              (events{"lazy:handler deleted", "lazy:cleanup", "lazy:unloaded"}));
}

}  // namespace
