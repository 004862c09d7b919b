// Plugins in plain C end to end in one process: the real cecho example and the answers
// fixture loaded through the registry of a published runtime, called by id and by name
// through a channel, served as a stub, unloaded; the registration rules of zor/cplugin.h.
#include <gtest/gtest.h>
#include <zor/cplugin.h>
#include <zor/runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "support/recording_channel.h"

namespace {

enum : unsigned { meta_mnum = 4, meta_exec = 8, meta_msgs = 11 };

zor::plugin_conf conf_for(const char* name, const char* path) {
    zor::plugin_conf conf{};
    vodavu::str::nstrcpy(conf.name, sizeof conf.name, name);
    vodavu::str::nstrcpy(conf.path, sizeof conf.path, path);
    return conf;
}

// A published runtime and a channel on its dispatcher; unpublished before it goes, as a
// host does.
class c_plugins : public testing::Test {
   protected:
    void SetUp() override {
        m_rt = std::make_unique<zor::zorcore>();
        set_zor(m_rt.get());
        m_ch.set_dispatcher(&m_rt->get_dispatcher());
        m_ch.transmit_len = true;
    }
    void TearDown() override {
        set_zor(nullptr);
        m_rt.reset();
    }

    // Sends one command as a reading loop would; the replies it produced.
    std::vector<zor_test::sent_message> send(unsigned ifid, unsigned method,
                                             const std::string& text) {
        m_ch.sent.clear();
        const zor::msg_hdr hdr = zor_test::make_cmd(
            ifid, method, ++m_serial, static_cast<uint16_t>(text.empty() ? 0 : text.size() + 1));
        m_ch.on_message(hdr, text.c_str());
        return m_ch.sent;
    }
    // The one reply a command must get.
    zor_test::sent_message one(unsigned ifid, unsigned method, const std::string& text) {
        const std::vector<zor_test::sent_message> got = send(ifid, method, text);
        EXPECT_EQ(got.size(), 1u) << "to " << ifid << "/" << method;
        if (got.empty()) return zor_test::sent_message{};
        EXPECT_EQ(got[0].hdr().flag, zor::FLAG_REPLY);
        EXPECT_EQ(got[0].hdr().reply, m_serial);
        return got[0];
    }
    std::string element_of(const char* name) {
        const zor_test::sent_message m = one(1, meta_msgs, "");
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(m.text().c_str()));
        const std::string path = std::string("/messages/msgif[@name='") + name + "']";
        pugi::xml_node node = doc.select_node(path.c_str()).node();
        std::string out;
        for (pugi::xml_attribute a : node.attributes())
            out += std::string(a.name()) + "=" + a.value() + " ";
        for (pugi::xml_node method : node.children("method"))
            out += std::string("[") + method.attribute("name").value() + "]";
        return out;
    }
    int load(const char* name, const char* path) {
        m_conf = conf_for(name, path);
        return m_rt->get_plugins().load_plugin(nullptr, m_conf);
    }

    std::unique_ptr<zor::zorcore> m_rt;
    zor_test::recording_channel m_ch;
    zor::plugin_conf m_conf{};
    uint32_t m_serial = 500;
};

// The text every echo must give back whole; the characters vary so a cut or a shift shows.
std::string text_of(size_t n) {
    std::string t(n, 'a');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7) % 26);
    return t;
}

}  // namespace

#if defined(CECHO_PLUGIN_PATH) && defined(ECHO_PLUGIN_PATH)

// echo (C++) and cecho (C) answer every length a command carries, by id and by name; the
// longest by name is what is left of 65,534 characters after "IF.echo:".
TEST_F(c_plugins, echo_and_cecho_answer_long_texts_whole) {
    ASSERT_EQ(load("echo", ECHO_PLUGIN_PATH), 0);
    ASSERT_EQ(load("cecho", CECHO_PLUGIN_PATH), 0);
    for (const char* iface : {"echo", "cecho"}) {
        const int slot = m_rt->get_dispatcher().get_handler_type(iface);
        ASSERT_GT(slot, 1) << iface;
        for (size_t n : {0u, 1u, 1023u, 1024u, 4096u, 65534u}) {
            SCOPED_TRACE(testing::Message() << iface << " " << n << " characters");
            const std::string text = text_of(n);
            zor_test::sent_message by_id = one(slot, 1, text);
            EXPECT_EQ(by_id.hdr().hret, 0);
            EXPECT_EQ(by_id.hdr().size, n == 0 ? 0u : n + 1);
            EXPECT_EQ(by_id.text(), text);

            const std::string prefix = std::string(iface) + ".echo:";
            const std::string fitting = text.substr(0, std::min(n, 65534 - prefix.size()));
            zor_test::sent_message by_name = one(1, meta_exec, prefix + fitting);
            EXPECT_EQ(by_name.hdr().hret, 0);
            EXPECT_EQ(by_name.hdr().ifid, slot);
            EXPECT_EQ(by_name.hdr().method, 1);
            EXPECT_EQ(by_name.text(), fitting);
        }
    }
}

// cecho registered directly: described by meta like any interface, and gone with its
// module: the slot is empty, commands to it are answered ERR_NOT_FOUND.
TEST_F(c_plugins, cecho_is_described_and_unloaded_cleanly) {
    ASSERT_EQ(load("cecho", CECHO_PLUGIN_PATH), 0);
    const int slot = m_rt->get_dispatcher().get_handler_type("cecho");
    ASSERT_EQ(slot, 2);
    EXPECT_EQ(one(1, meta_mnum, "ifid=2;").text(), "num=2;");
    EXPECT_EQ(element_of("cecho"), "ifno=2 name=cecho mcount=2 [echo]");
    EXPECT_EQ(one(slot, 1, "hi").text(), "hi");
    EXPECT_RESULT(one(slot, 2, "hi").hdr().hret, zor::ERR_NO_ENTRY);
    EXPECT_RESULT(one(slot, 0, "hi").hdr().hret, zor::ERR_NO_ENTRY);

    ASSERT_EQ(m_rt->get_plugins().remove(0u), 0);
    EXPECT_EQ(m_rt->get_dispatcher().get_handler(slot), nullptr);
    EXPECT_RESULT(one(slot, 1, "hi").hdr().hret, zor::ERR_NOT_FOUND);
    EXPECT_RESULT(one(1, meta_exec, "cecho.echo:hi").hdr().hret, zor::ERR_NOT_FOUND);
}

// cecho behind a stub, as the bundled configuration declares it: described before the
// load, loaded by the first call (by name here), dropped from the stub when the module
// goes, loaded again by the next call.
TEST_F(c_plugins, cecho_as_a_stub_loads_on_first_use_and_unloads) {
    m_conf = conf_for("cecho", CECHO_PLUGIN_PATH);
    auto* stub = new zor::msg_stub("cecho", &m_conf);
    vodavu::xml_reader reader;
    const char* methods = "<stub><method name=\"echo\" desc=\"text;text\"/></stub>";
    ASSERT_EQ(reader.load_text(methods, std::strlen(methods)), 0);
    vodavu::xml_node node(vodavu::share_str(""), vodavu::xml_node::element);
    ASSERT_EQ(node.read(reader, false, true), 0);
    ASSERT_EQ(stub->load_conf(node), 0);
    ASSERT_EQ(m_rt->get_dispatcher().register_handler(stub, false), 2);

    EXPECT_EQ(element_of("cecho"), "ifno=2 name=cecho mcount=2 loaded=0 plugin=cecho [echo]");
    EXPECT_EQ(m_rt->get_plugins().count(), 0u);
    zor_test::sent_message first = one(1, meta_exec, "cecho.echo:lazy");
    EXPECT_EQ(first.text(), "lazy");
    EXPECT_EQ(first.hdr().ifid, 2);
    ASSERT_NE(stub->get_replacer(), nullptr);
    EXPECT_EQ(element_of("cecho"), "ifno=2 name=cecho mcount=2 loaded=1 plugin=cecho [echo]");

    ASSERT_EQ(m_rt->get_plugins().remove(0u), 0);
    EXPECT_EQ(stub->get_replacer(), nullptr);
    EXPECT_EQ(m_rt->get_dispatcher().get_handler(2), stub);
    EXPECT_EQ(element_of("cecho"), "ifno=2 name=cecho mcount=2 loaded=0 plugin=cecho [echo]");
    EXPECT_EQ(one(2, 1, "again").text(), "again");
    EXPECT_EQ(m_rt->get_plugins().count(), 1u);
}

#endif

// Each way a C method ends, called by id and through exec: exactly one answer, the
// method's own or the dispatcher's error reply with the method's code; none for the
// method that skips its reply.
TEST_F(c_plugins, c_methods_that_fail_are_answered_with_their_code) {
    ASSERT_EQ(load("answers", ANSWERS_PLUGIN_PATH), 0);
    const int slot = m_rt->get_dispatcher().get_handler_type("answers");
    ASSERT_EQ(slot, 2);
    struct row {
        const char* name;
        unsigned id;
        const char* text;
        size_t replies;
        int hret;
        const char* answer;  // "" for none; %u is the method id and the serial
    };
    const row rows[] = {
        {"fail", 1, "", 1, zor::ERR_UNSUPPORTED, ""},
        {"toolong", 2, "", 1, zor::ERR_FORMAT, ""},
        {"error", 3, "", 1, zor::ERR_BAD_PARAM, ""},
        {"whoami", 4, "hi", 1, 0, "method=4,serial=%u,text=hi;"},
        {"whoami", 4, "twice", 2, 0, "again;"},
        {"quiet", 5, "", 0, 0, ""},
        {"raw", 6, "plain", 1, 0, "plain"},
    };
    for (const row& r : rows) {
        for (bool by_name : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << r.name << " " << r.text << (by_name ? " by name" : " by id"));
            const std::vector<zor_test::sent_message> got =
                by_name ? send(1, meta_exec, std::string("answers.") + r.name + ":" + r.text)
                        : send(slot, r.id, r.text);
            ASSERT_EQ(got.size(), r.replies);
            if (r.replies == 0) continue;
            const zor::msg_hdr h = got.back().hdr();
            EXPECT_EQ(h.reply, m_serial);
            EXPECT_RESULT(h.hret, r.hret);
            char want[128];
            std::snprintf(want, sizeof want, r.answer, static_cast<unsigned>(m_serial));
            EXPECT_EQ(got.back().text(), want);
            if (r.hret < 0) {
                EXPECT_EQ(h.size, 0);
            }
        }
    }
    // Raw replies carry any byte: "a", NUL, "b", then the added NUL.
    const zor_test::sent_message nul = one(slot, 6, "nul");
    EXPECT_EQ(nul.hdr().size, 4);
    EXPECT_EQ(nul.bytes.substr(24), std::string("a\0b\0", 4));
}

/* Registration */

namespace {

int32_t answer_ok(zor_call* call, const char*, void* user) {
    return zor_c_reply(call, 0, "user=%s;", static_cast<const char*>(user));
}

const zor_c_method ok_rows[] = {{nullptr, nullptr, nullptr}, {"ok", answer_ok, "answers"}};
char user_a[] = "a";
char user_b[] = "b";
const zor_c_interface iface_a = {"twin", ok_rows, 2, user_a};
const zor_c_interface iface_b = {"twin", ok_rows, 2, user_b};

}  // namespace

TEST(c_registration, refuses_bad_records_and_needs_a_runtime) {
    const std::string long_name(64, 'n');
    const zor_c_interface no_name = {nullptr, ok_rows, 2, nullptr};
    const zor_c_interface empty_name = {"", ok_rows, 2, nullptr};
    const zor_c_interface too_long = {long_name.c_str(), ok_rows, 2, nullptr};
    const zor_c_interface no_rows = {"x", nullptr, 2, nullptr};
    const zor_c_interface zero_rows = {"x", ok_rows, 0, nullptr};
    zor::zorcore rt;
    set_zor(&rt);
    for (const zor_c_interface* bad : {static_cast<const zor_c_interface*>(nullptr), &no_name,
                                       &empty_name, &too_long, &no_rows, &zero_rows}) {
        EXPECT_RESULT(zor_c_register(bad), zor::ERR_BAD_PARAM);
    }
    EXPECT_EQ(rt.get_dispatcher().get_handler_count(), 1u);
    EXPECT_RESULT(zor_c_unregister(nullptr), zor::ERR_BAD_PARAM);
    set_zor(nullptr);
    EXPECT_RESULT(zor_c_register(&iface_a), zor::ERR_NOT_FOUND);
    EXPECT_RESULT(zor_c_unregister(&iface_a), zor::ERR_NOT_FOUND);
    EXPECT_EQ(rt.get_dispatcher().get_handler_count(), 1u);
}

// A name serves one interface; removal goes by the record, so another record of the same
// name cannot take out what it did not register. The answering functions refuse a call
// without channel instead of crashing.
TEST(c_registration, one_interface_a_name_removed_by_its_own_record) {
    zor::zorcore rt;
    set_zor(&rt);
    zor_test::recording_channel ch(&rt.get_dispatcher());
    EXPECT_EQ(zor_c_register(&iface_a), 2);
    EXPECT_RESULT(zor_c_register(&iface_b), zor::ERR_LOCKED);
    EXPECT_RESULT(zor_c_register(&iface_a), zor::ERR_LOCKED);
    EXPECT_RESULT(zor_c_unregister(&iface_b), zor::ERR_NOT_FOUND);
    ch.on_message(zor_test::make_cmd(2, 1, 3), "");
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].text(), "user=a;");
    EXPECT_EQ(zor_c_unregister(&iface_a), 0);
    EXPECT_EQ(rt.get_dispatcher().get_handler(2), nullptr);
    EXPECT_RESULT(zor_c_unregister(&iface_a), zor::ERR_NOT_FOUND);
    EXPECT_EQ(zor_c_register(&iface_b), 2);
    set_zor(nullptr);

    EXPECT_RESULT(zor_c_reply(nullptr, 0, "x;"), zor::ERR_NO_DISPATCHER);
    EXPECT_RESULT(zor_c_reply_raw(nullptr, 0, "x", 1), zor::ERR_NO_DISPATCHER);
    EXPECT_RESULT(zor_c_reply_error(nullptr, zor::ERR_FAILED), zor::ERR_NO_DISPATCHER);
    EXPECT_EQ(zor_c_header(nullptr), nullptr);
}
