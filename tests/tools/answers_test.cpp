// What a real zorhost answers: long texts echoed whole by the C++ and the C example, the
// C example as a stub of the bundled configuration, a plugin whose methods fail without
// answering, and the edge cases of the wire (a text without its NUL, unknown flag bits,
// serial 0 and repeated serials, replies sent to the host).
#include <gtest/gtest.h>
#include <zor/types.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include "host_process.h"
#include "support/recording_channel.h"

using namespace zor_host_test;

namespace {

// The bundled configuration: echo loaded at start; calc and cecho as stubs.
class answers_bundled : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins",
                                bundled("plugins.xml"), "--stubs", bundled("stubs.xml")}))
            << host.log();
        c = client::local(host.socket_path());
        ASSERT_TRUE(c.ok());
    }
    uint16_t slot_of(const char* name) {
        const reply r = call(c, 1, 3, (std::string("name=") + name + ";").c_str());
        return static_cast<uint16_t>(std::stoi(r.text.substr(5)));
    }
    // The "<msgif ...>" start tag of the interface name in the msgs answer.
    std::string described(const std::string& name) {
        const std::string xml = call(c, 1, 11, nullptr).text;
        const size_t at = xml.find("name=\"" + name + "\"");
        if (at == std::string::npos) return std::string();
        const size_t begin = xml.rfind("<msgif", at);
        return xml.substr(begin, xml.find('>', at) - begin + 1);
    }

    temp_dir dir;
    host_process host;
    client c;
};

std::string text_of(size_t n) {
    std::string t(n, 'a');
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 11) % 26);
    return t;
}

}  // namespace

// Every length up to what a message carries comes back whole from echo (C++) and cecho
// (C, loaded by its first call), by id and by name; by name the text is what fits beside
// "IF.echo:" in 65,534 characters.
TEST_F(answers_bundled, long_texts_are_echoed_whole) {
    for (const char* iface : {"echo", "cecho"}) {
        const uint16_t slot = slot_of(iface);
        ASSERT_GT(slot, 1) << iface;
        for (size_t n : {1023u, 1024u, 4096u, 65534u}) {
            SCOPED_TRACE(testing::Message() << iface << " " << n << " characters");
            const std::string text = text_of(n);
            const reply by_id = call(c, slot, 1, text.c_str());
            EXPECT_RESULT(by_id.hdr.hret, 0);
            EXPECT_EQ(by_id.hdr.size, n + 1);
            EXPECT_EQ(by_id.text, text);

            const std::string prefix = std::string(iface) + ".echo:";
            const std::string fitting = text.substr(0, std::min(n, 65534 - prefix.size()));
            const reply by_name = call(c, 1, 8, (prefix + fitting).c_str());
            EXPECT_RESULT(by_name.hdr.hret, 0);
            EXPECT_EQ(by_name.hdr.ifid, slot);
            EXPECT_EQ(by_name.text, fitting);
        }
    }
}

// cecho is listed from the stub list before anything loads it, loaded by the first call
// by name, then served by id; the host stops cleanly with the C module loaded (the
// dispatcher deletes the interface before the registry unloads the module).
TEST_F(answers_bundled, cecho_is_a_stub_until_its_first_call) {
    const uint16_t slot = slot_of("cecho");
    ASSERT_EQ(slot, 4);
    EXPECT_NE(described("cecho").find("loaded=\"0\" plugin=\"cecho\""), std::string::npos)
        << described("cecho");
    EXPECT_EQ(call(c, 1, 4, "ifid=4;").text, "num=2;");

    const reply first = call(c, 1, 8, "cecho.echo:from C");
    EXPECT_EQ(first.text, "from C");
    EXPECT_EQ(first.hdr.ifid, slot);
    EXPECT_NE(described("cecho").find("loaded=\"1\""), std::string::npos) << described("cecho");
    EXPECT_EQ(call(c, slot, 1, "by id").text, "by id");
    EXPECT_RESULT(call(c, slot, 2, "x").hdr.hret, zor::ERR_NO_ENTRY);
    EXPECT_TRUE(host.wait_log("loaded plugin 'cecho'")) << host.log();

    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(10000), 0) << host.log();
}

// The wire's edge cases, each followed by a plain call so that a stray or missing answer
// shows as the wrong serial. A text without its NUL loses its last byte (the host ends
// every text in place); unknown bits beside the command bit leave a command; serial 0
// and a repeated serial are answered like any other (the host matches nothing, it copies
// the serial); a reply sent to the host is consumed; a message with neither bit is
// answered ERR_BAD_FLAG.
TEST_F(answers_bundled, wire_edge_cases) {
    const uint16_t echo = slot_of("echo");
    struct row {
        const char* what;
        std::string frame;
        bool answered;
        uint32_t serial;
        int hret;
        const char* text;
    };
    const row rows[] = {
        {"text without NUL", raw_frame(echo, 1, 71, "abc"), true, 71, 0, "ab"},
        {"unknown flag bits", raw_frame(echo, 1, 72, std::string("hi\0", 3), 0xF2), true, 72, 0,
         "hi"},
        {"serial 0", command(echo, 1, 0, "zero"), true, 0, 0, "zero"},
        {"repeated serial, first", command(echo, 1, 73, "one"), true, 73, 0, "one"},
        {"repeated serial, second", command(echo, 1, 73, "two"), true, 73, 0, "two"},
        {"a reply", raw_frame(echo, 1, 74, std::string("r\0", 2), zor::FLAG_REPLY), false, 0, 0,
         ""},
        {"a reply to meta exec", raw_frame(1, 8, 75, "", zor::FLAG_REPLY | zor::FLAG_COMMAND),
         false, 0, 0, ""},
        {"neither bit", raw_frame(echo, 1, 76, "", 0x04), true, 76, zor::ERR_BAD_FLAG, ""},
        {"neither bit, empty slot", raw_frame(99, 1, 77, "", 0x00), true, 77, zor::ERR_BAD_FLAG,
         ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(c.send(r.frame));
        reply got;
        if (r.answered) {
            ASSERT_TRUE(c.receive(got));
            EXPECT_EQ(got.hdr.flag, zor::FLAG_REPLY);
            EXPECT_EQ(got.hdr.reply, r.serial);
            EXPECT_RESULT(got.hdr.hret, r.hret);
            EXPECT_EQ(got.text, r.text);
        }
        EXPECT_EQ(call(c, echo, 1, "next").text, "next");
    }
}

// A plugin whose methods fail in every way, on a real host: each command gets exactly one
// answer (the dispatcher's error reply with the method's code where the method sent
// none), by id and through exec; the method that skips its reply on purpose stays silent.
TEST(answers_host, failing_methods_are_answered_with_their_code) {
#ifndef ZOR_FX_ANSWERS_PATH
    GTEST_SKIP() << "the fixture module zor_fx_answers is not part of this build";
#else
    temp_dir dir;
    const std::string plugins =
        dir.file("plugins.xml", std::string("<plugins><plugin name=\"answers\"><path>") +
                                    ZOR_FX_ANSWERS_PATH + "</path></plugin></plugins>");
    host_process host;
    ASSERT_TRUE(host.start({"--listen", "unix:" + dir.path() + "/h.sock", "--plugins", plugins}))
        << host.log();
    client c = client::local(host.socket_path());
    ASSERT_TRUE(c.ok());
    const uint16_t slot = 2;
    ASSERT_EQ(call(c, 1, 3, "name=answers;").text, "ifid=2;");
    struct row {
        const char* name;
        uint16_t id;
        int hret;
    };
    const row rows[] = {
        {"fail", 1, zor::ERR_UNSUPPORTED},
        {"toolong", 2, zor::ERR_FORMAT},
        {"error", 3, zor::ERR_BAD_PARAM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const reply by_id = call(c, slot, r.id, nullptr);
        EXPECT_RESULT(by_id.hdr.hret, r.hret);
        EXPECT_EQ(by_id.hdr.size, 0);
        EXPECT_EQ(by_id.hdr.ifid, slot);
        const reply by_name = call(c, 1, 8, (std::string("answers.") + r.name + ":").c_str());
        EXPECT_RESULT(by_name.hdr.hret, r.hret);
        EXPECT_EQ(by_name.hdr.size, 0);
        // Whoever answered, the next command's answer is the next thing on the stream.
        EXPECT_EQ(call(c, slot, 4, "n").text.rfind("method=4,", 0), 0u);
    }
    // Silent on purpose: the first reply after it answers the command sent after it.
    ASSERT_TRUE(c.send(command(slot, 5, 9001, nullptr)));
    ASSERT_TRUE(c.send(command(1, 8, 9002, "answers.quiet:")));
    EXPECT_EQ(call(c, 1, 1, nullptr).text, "num=3;");  // meta, the plugin, zorhost
#endif
}
