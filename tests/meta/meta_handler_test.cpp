// The meta interface driven through a real dispatcher on a channel that records every
// byte it sends: answers and error answers with their headers, "exec" on the object that
// owns the method, "msgs" as XML, and the paths without dispatcher or channel.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>
#include <zor/dispatch.h>
#include <zor/meta.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <pugixml.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/recording_channel.h"

using zor::msg_hdr;
using zor_test::make_cmd;
using zor_test::recording_channel;
using zor_test::sent_message;

namespace {

// These ids are at once the method field of a command and the row number in the meta interface's
// table, so a renumbered method needs its constant changed with it. Row 0 is empty, which is why
// the ids start at 1 while the method count is 12. The tests put an id into a header, send it
// through the dispatcher and compare the recorded reply, where the same id must come back unless
// exec passed the command on to another method.
const unsigned meta_inum = 1, meta_iname = 2, meta_findi = 3, meta_mnum = 4, meta_mname = 5,
               meta_mdesc = 6, meta_findm = 7, meta_exec = 8, meta_exit = 9, meta_remind = 10,
               meta_msgs = 11;

// A command header for the text, size counting its NUL (0 without text).
msg_hdr cmd_for(unsigned ifid, unsigned method, uint32_t serial, const std::string& text) {
    // The size field has 16 bits, so a text of 65535 characters or more would wrap here; callers
    // keep below that. "meta.inum:" has 10 characters and gives size 11, whereas an empty text
    // gives 0 and not 1.
    return make_cmd(ifid, method, serial,
                    static_cast<uint16_t>(text.empty() ? 0 : text.size() + 1));
}

// Checks one sent reply: every header field, the size against the bytes that follow, and
// the text with its NUL (text null: a reply without text).
void expect_reply(const sent_message& m, uint32_t serial, unsigned ifid, unsigned method, int hret,
                  const char* text, unsigned aux = 1) {
    // A failed ASSERT leaves just this helper, and the calling test goes on. It has to come first
    // because the checks below read the header and the bytes at offsets 22 and 23.
    ASSERT_GE(m.bytes.size(), sizeof(msg_hdr));
    const msg_hdr h = m.hdr();
    EXPECT_EQ(h.magic, MSG_MAGIC);
    // A reply has no serial of its own: the field is 0, and the command's serial comes back in the
    // reply field, which is how a sender matches the two.
    EXPECT_EQ(h.serial, 0u);
    EXPECT_EQ(h.reply, serial);
    EXPECT_RESULT(h.hret, hret);
    EXPECT_EQ(h.ifid, ifid);
    EXPECT_EQ(h.method, method);
    // Flag and aux are read as raw bytes at offsets 22 and 23, the last two of the 24-byte header,
    // so this also pins their place in the sent bytes and not just their value in the struct.
    EXPECT_EQ(static_cast<unsigned char>(m.bytes[22]), zor::FLAG_REPLY);
    EXPECT_EQ(static_cast<unsigned char>(m.bytes[23]), aux);
    EXPECT_EQ(m.bytes.size(), sizeof(msg_hdr) + h.size);
    // Null and "" mean different things to this helper: null demands size 0, while an empty string
    // would demand size 1 for its lone NUL.
    if (text == nullptr) {
        EXPECT_EQ(h.size, 0u);
        return;
    }
    EXPECT_EQ(h.size, std::strlen(text) + 1);
    EXPECT_EQ(m.bytes.back(), '\0');
    EXPECT_EQ(m.text(), text);
}

// A handler over a table of its own whose methods answer with the object's tag, so that a
// method run on the wrong object answers the wrong tag. It counts the calls that reach it
// and notes the header and text its method saw.
class tagged_handler : public zor::msg_cache {
   public:
    // The count 3 includes the empty row 0. The flag behind deleted is written by the destructor,
    // so it has to outlive the handler; without a flag, destruction goes unnoticed.
    tagged_handler(std::string name, std::string tag, bool* deleted = nullptr)
        : msg_cache(table, 3), m_name(std::move(name)), m_tag(std::move(tag)), m_deleted(deleted) {}
    ~tagged_handler() override {
        if (m_deleted != nullptr) *m_deleted = true;
    }

    const char* get_name() const override { return m_name.c_str(); }
    // Counts messages that arrive through on_message before the base class picks the method. A
    // method called directly, as exec does it, raises method_calls and leaves this counter at 0,
    // and the exec tests rely on that difference.
    int on_message(zor::channel* ch, const msg_hdr& hdr, const char* data) override {
        ++message_calls;
        return msg_cache::on_message(ch, hdr, data);
    }

    int whoami(zor::channel* ch, const msg_hdr& hdr, const char* para) {
        ++method_calls;
        // Header and text are copied, so a test can look at them after the dispatch has returned.
        // Assigning para to a std::string needs a non-null pointer; a command without parameters
        // has to arrive here as an empty text.
        seen_hdr = hdr;
        seen_para = para;
        return ch->send_reply(hdr, 0, "tag=%s;", m_tag.c_str());
    }

    static const method table[3];

    int message_calls = 0;
    int method_calls = 0;
    msg_hdr seen_hdr{};
    std::string seen_para;

   private:
    std::string m_name;
    std::string m_tag;
    bool* m_deleted;
};

// Row 0 is blank so that ids start at 1: whoami is 1 and nodesc is 2. Both rows run the same
// function, so their replies differ just in the header's method id. The null description of row 2
// exercises the mdesc answer for a method that has none.
const zor::msg_cache::method tagged_handler::table[3] = {
    {nullptr, nullptr, nullptr},
    {"whoami", zor::to_msg_fun(&tagged_handler::whoami), "answers tag=%s;"},
    {"nodesc", zor::to_msg_fun(&tagged_handler::whoami), nullptr},
};

// Stands in for another object, as a stub does for its replacer: its lookups hand out the
// other object's methods with that object as owner.
class front_handler : public tagged_handler {
   public:
    // The base class gets the tag "front", so a method run on this object by mistake would answer
    // "tag=front;" and not the tag of the object behind it. The back pointer is borrowed: that
    // handler must live as long as lookups go through this one.
    front_handler(std::string name, tagged_handler* back)
        : tagged_handler(std::move(name), "front"), m_back(back) {}
    // Both lookups are redirected together, and find_method passes the owner reference on so that
    // the object behind fills it in. Names still come from this object's own table; as both use
    // the same rows, "whoami" resolves to id 1 on either side.
    zor::msg_fun get_method(int id) const override { return m_back->get_method(id); }
    zor::msg_fun find_method(int id, zor::msg_handler*& owner) const override {
        return m_back->find_method(id, owner);
    }

   private:
    tagged_handler* m_back;
};

// A handler whose name and method rows are texts chosen at run time. Every named row has
// a method that answers id=<its method id>;.
class listed_handler : public zor::msg_handler {
   public:
    struct row {
        std::string name;
        std::string desc;
    };
    // Callers put a blank row first, because row numbers serve as method ids and id 0 is meant to
    // have no method.
    listed_handler(std::string name, std::vector<row> method_rows)
        : rows(std::move(method_rows)), m_name(std::move(name)) {}

    const char* get_name() const override { return m_name.c_str(); }
    int get_method_count() const override { return static_cast<int>(rows.size()); }
    // A row with an empty name is in range and is counted, yet has no method. The named rows share
    // one function, which tells them apart by the id in the header.
    zor::msg_fun get_method(int id) const override {
        if (!in_range(id) || rows[id].name.empty()) return nullptr;
        return zor::to_msg_fun(&listed_handler::answer);
    }
    // The pointers returned here and by get_method_desc point into the strings of rows, so they
    // hold until a row is changed or the handler goes. An id out of range gives null, while a
    // blank row gives an empty string.
    const char* get_method_name(int id) const override {
        return in_range(id) ? rows[id].name.c_str() : nullptr;
    }
    const char* get_method_desc(int id) const override {
        return in_range(id) ? rows[id].desc.c_str() : nullptr;
    }

    int answer(zor::channel* ch, const msg_hdr& hdr, const char*) {
        // Echoing the id from the header shows which method the caller had in mind; under exec
        // this proves that the header was rewritten to the target's id.
        return ch->send_reply(hdr, 0, "id=%d;", static_cast<int>(hdr.method));
    }

    // Public so that a test can change a description after the dispatcher has taken the handler,
    // as the size boundary test does between two requests.
    std::vector<row> rows;

   private:
    bool in_range(int id) const { return id >= 0 && static_cast<size_t>(id) < rows.size(); }
    std::string m_name;
};

class meta_test : public ::testing::Test {
   protected:
    // With transmit_len set, a send reports the number of bytes taken, so a result such as 24 + 7
    // can be read as header plus text. The tests of failing sends switch it off for a while.
    meta_test() { ch.transmit_len = true; }

    // Sends a command with the text to the dispatcher and returns the dispatch result.
    int call(unsigned method, const std::string& text, uint32_t serial = 4711, unsigned ifid = 1) {
        // An empty text goes out with size 0 but still as a non-null pointer; the null case is
        // tested apart. The default serial 4711 turns up in the expectations of tests that pass
        // none.
        return disp.dispatch(&ch, cmd_for(ifid, method, serial, text), text.c_str());
    }

    // The order of these two members matters: the channel takes the dispatcher's address when it
    // is built, and being declared later it is destroyed first.
    zor::msg_dispatcher disp;
    recording_channel ch{&disp};
};

/* The meta interface in the dispatcher */

TEST_F(meta_test, fresh_dispatcher_holds_meta_in_slot_1) {
    EXPECT_EQ(disp.get_handler_count(), 1u);
    EXPECT_EQ(disp.get_handler_type("meta"), 1);
    zor::msg_handler* h = disp.get_handler(1);
    // ASSERT and not EXPECT, since the next lines dereference h; the cast gives null both for an
    // empty slot and for a handler of another type.
    ASSERT_NE(dynamic_cast<zor::meta_handler*>(h), nullptr);
    EXPECT_STREQ(h->get_name(), "meta");
    EXPECT_EQ(h->get_method_count(), 12);
    // Both ends of the table are probed: id 0 is the blank row that the count includes, and 12 is
    // the first id past the end.
    EXPECT_EQ(h->get_method(0), nullptr);
    EXPECT_EQ(h->get_method(12), nullptr);
    EXPECT_EQ(h->name2id("msgs"), 11);
}

TEST_F(meta_test, meta_name_cannot_be_taken_or_replaced) {
    struct row {
        int index;
        bool replace;
        int result;
    };
    // The outcome depends on where the name already sits. Asking for slot 5 fails with ERR_EXISTS
    // even with replace, because "meta" lives in slot 1; asking for slot 1 or 0 with replace meets
    // the handler itself and gets ERR_LOCKED.
    const row rows[] = {
        {5, true, zor::ERR_EXISTS},  {5, false, zor::ERR_EXISTS}, {1, true, zor::ERR_LOCKED},
        {1, false, zor::ERR_EXISTS}, {0, true, zor::ERR_LOCKED},  {0, false, zor::ERR_EXISTS},
    };
    zor::msg_handler* meta = disp.get_handler(1);
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "index " << r.index << " replace " << r.replace);
        bool deleted = false;
        EXPECT_RESULT(
            disp.register_handler(r.index, new tagged_handler("meta", "x", &deleted), r.replace),
            r.result);
        // A refused handler is deleted by register_handler: ownership passes with the call
        // whatever its result, so a caller must neither delete the object nor use it after a
        // failure.
        EXPECT_TRUE(deleted);
        EXPECT_EQ(disp.get_handler(1), meta);
        EXPECT_EQ(disp.get_handler(5), nullptr);
        EXPECT_EQ(disp.get_handler_count(), 1u);
    }
    EXPECT_FALSE(meta->set_replacer(nullptr));
}

TEST_F(meta_test, copies_share_the_table) {
    zor::meta_handler a;
    zor::meta_handler b(a);
    zor::meta_handler c;
    c = b;
    for (int id = 0; id < 12; ++id) {
        SCOPED_TRACE(id);
        // On const char* this compares addresses and not characters, so it passes just when the
        // copies hand out the very same strings, which is what sharing the table means.
        EXPECT_EQ(b.get_method_name(id), a.get_method_name(id));
        EXPECT_EQ(c.get_method_desc(id), a.get_method_desc(id));
    }
    EXPECT_EQ(c.get_method_count(), 12);
}

/* Answers */

TEST_F(meta_test, inum_counts_occupied_slots) {
    // The sum is the 24-byte header plus "num=1;" with its NUL, 6 + 1 bytes.
    EXPECT_EQ(call(meta_inum, "", 1), 24 + 7);
    // Registering without an index takes the lowest free slot, here 2, as meta holds slot 1.
    ASSERT_EQ(disp.register_handler(new tagged_handler("probe", "p"), false), 2);
    EXPECT_EQ(call(meta_inum, "", 2), 24 + 7);
    ASSERT_EQ(disp.unregister_handler(2), 0);
    ASSERT_EQ(disp.unregister_handler(1), 0);
    // The meta interface is gone from slot 1 now; a standalone one still counts the table.
    zor::meta_handler meta;
    // The handler is called directly because slot 1 is empty and a dispatch would not reach it.
    // The number comes from the dispatcher behind the channel, so this object, which was not
    // registered, reports 0.
    EXPECT_EQ(meta.on_message(&ch, cmd_for(1, meta_inum, 3, ""), ""), 24 + 7);
    ASSERT_EQ(ch.sent.size(), 3u);
    expect_reply(ch.sent[0], 1, 1, meta_inum, 0, "num=1;");
    expect_reply(ch.sent[1], 2, 1, meta_inum, 0, "num=2;");
    expect_reply(ch.sent[2], 3, 1, meta_inum, 0, "num=0;");
}

TEST_F(meta_test, answers_and_error_answers) {
    // The probe sits in slot 3 by request, which leaves a gap at 2 and keeps slot 5 free for the
    // rows that ask for an interface that is absent.
    ASSERT_EQ(disp.register_handler(3, new tagged_handler("probe", "p"), false), 3);
    struct row {
        unsigned method;
        const char* text;
        int hret;
        const char* answer;  // null: an error answer without text
    };
    const int no_interface = zor::ERR_NO_INTERFACE;
    const int not_found = zor::ERR_NOT_FOUND;
    const int bad_param = zor::ERR_BAD_PARAM;
    // A request must be closed by ';': "ifid=1" is ERR_BAD_PARAM, while a bare ";" is well-formed
    // and merely names nothing. Text behind the ';' is ignored. The find methods report a miss
    // inside the answer with hret 0, and mname and mdesc answer an unknown method id with an empty
    // name, but an unknown interface is an error answer for iname, mnum, mname, mdesc and findm.
    const row rows[] = {
        {meta_inum, "", 0, "num=2;"},
        {meta_inum, "not=read", 0, "num=2;"},

        {meta_iname, "ifid=1;", 0, "name=\"meta\";"},
        {meta_iname, "ifid=3;", 0, "name=\"probe\";"},
        {meta_iname, "x=\"y\",ifid=3;tail", 0, "name=\"probe\";"},
        {meta_iname, "ifid=0;", not_found, nullptr},
        {meta_iname, "ifid=5;", not_found, nullptr},
        {meta_iname, "ifid=200;", not_found, nullptr},
        {meta_iname, "ifid=-1;", not_found, nullptr},
        {meta_iname, ";", not_found, nullptr},
        {meta_iname, "", bad_param, nullptr},
        {meta_iname, "ifid=1", bad_param, nullptr},
        {meta_iname, "ifid=1x;", bad_param, nullptr},

        {meta_findi, "name=meta;", 0, "ifid=1;"},
        {meta_findi, "name=\"probe\";", 0, "ifid=3;"},
        {meta_findi, "name=nosuch;", 0, "ifid=-2147352572;"},
        {meta_findi, "name=Meta;", 0, "ifid=-2147352572;"},
        {meta_findi, ";", 0, "ifid=-2147352572;"},
        {meta_findi, "", bad_param, nullptr},
        {meta_findi, "name=meta", bad_param, nullptr},

        {meta_mnum, "ifid=1;", 0, "num=12;"},
        {meta_mnum, "ifid=3;", 0, "num=3;"},
        {meta_mnum, "ifid=5;", no_interface, nullptr},
        {meta_mnum, "ifid=128;", no_interface, nullptr},
        {meta_mnum, "", bad_param, nullptr},

        {meta_mname, "ifid=1,funid=8;", 0, "name=\"exec\";"},
        {meta_mname, "funid=1,ifid=1;", 0, "name=\"inum\";"},
        {meta_mname, "ifid=1,funid=0;", 0, "name=\"\";"},
        {meta_mname, "ifid=1,funid=99;", 0, "name=\"\";"},
        {meta_mname, "ifid=1,funid=-5;", 0, "name=\"\";"},
        {meta_mname, "ifid=1;", 0, "name=\"\";"},
        {meta_mname, "ifid=3,funid=1;", 0, "name=\"whoami\";"},
        {meta_mname, "ifid=5,funid=1;", no_interface, nullptr},
        {meta_mname, "ifid=1,funid=1", bad_param, nullptr},

        {meta_mdesc, "ifid=1,funid=9;", 0, "name=\"exit system\";"},
        {meta_mdesc, "ifid=1,funid=1;", 0, "name=\";num=%d\";"},
        {meta_mdesc, "ifid=1,funid=10;", 0, "name=\"\";"},
        {meta_mdesc, "ifid=3,funid=1;", 0, "name=\"answers tag=%s;\";"},
        {meta_mdesc, "ifid=3,funid=2;", 0, "name=\"\";"},
        {meta_mdesc, "ifid=3,funid=7;", 0, "name=\"\";"},
        {meta_mdesc, "ifid=5,funid=1;", no_interface, nullptr},
        {meta_mdesc, "", bad_param, nullptr},

        {meta_findm, "ifid=1,name=msgs;", 0, "funid=11;"},
        {meta_findm, "name=msgs,ifid=1;", 0, "funid=11;"},
        {meta_findm, "ifid=1,name=\"exec\";", 0, "funid=8;"},
        {meta_findm, "ifid=1,name=nosuch;", 0, "funid=-1;"},
        {meta_findm, "ifid=1;", 0, "funid=-1;"},
        {meta_findm, "ifid=3,name=nodesc;", 0, "funid=2;"},
        {meta_findm, "ifid=5,name=inum;", no_interface, nullptr},
        {meta_findm, "ifid=1,name=msgs", bad_param, nullptr},
    };
    uint32_t serial = 100;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "method " << r.method << " text [" << r.text << "]");
        ch.sent.clear();
        // A fresh serial per row, 101 for the first, makes a reply that carries an earlier
        // command's serial fail.
        ++serial;
        const int result = call(r.method, r.text, serial);
        ASSERT_EQ(ch.sent.size(), 1u);
        // The method hands back what the send returned: here the bytes transmitted.
        EXPECT_EQ(result, static_cast<int>(ch.sent[0].bytes.size()));
        expect_reply(ch.sent[0], serial, 1, r.method, r.hret, r.answer);
    }
}

TEST_F(meta_test, quoted_answers_escape_quotes_and_backslashes) {
    // Names and descriptions may hold '"' and '\\'; the answers must read back unchanged
    // with the value reader, and plain texts must go out exactly as before.
    const int slot = disp.register_handler(
        new listed_handler("q\"uote", {{"", ""}, {"m\\x", "say \"hi\""}, {"plain", "no quotes"}}),
        false);
    // Registration returns the slot or an error code, so this stops the test before a failure code
    // is built into the request texts below.
    ASSERT_GE(slot, 2);
    struct row {
        unsigned method;
        std::string text;
        const char* answer;
        const char* value;
    };
    const std::string id = "ifid=" + std::to_string(slot);
    const row rows[] = {
        {meta_iname, id + ";", "name=\"q\\\"uote\";", "q\"uote"},
        {meta_mname, id + ",funid=1;", "name=\"m\\\\x\";", "m\\x"},
        {meta_mdesc, id + ",funid=1;", "name=\"say \\\"hi\\\"\";", "say \"hi\""},
        {meta_mdesc, id + ",funid=2;", "name=\"no quotes\";", "no quotes"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        ch.sent.clear();
        call(r.method, r.text);
        ASSERT_EQ(ch.sent.size(), 1u);
        expect_reply(ch.sent[0], 4711, 1, r.method, 0, r.answer);
        char buf[zor::ZOR_NAME_SIZE] = {};
        vodavu::static_str value(buf, sizeof buf);
        const std::string text = ch.sent[0].text();
        // The offset 5 skips "name=", so reading starts at the opening quote. The value reader
        // undoes the escapes, turning "q\"uote" back into q"uote, and returns where it stopped,
        // which must be the ';'. That pointer refers to the local copy of the text, so the copy
        // has to stay alive until it is checked.
        const char* end = vodavu::str::read_value(text.c_str() + 5, value);
        EXPECT_EQ(*end, ';');
        EXPECT_STREQ(value.c_str(), r.value);
    }
}

TEST_F(meta_test, find_names_of_63_and_64_characters) {
    // Only the 63-character prefix of the longer names is registered: a name cut to fit its
    // buffer must not find it.
    const std::string n63(63, 'h');
    const std::string m63(63, 'm');
    ASSERT_EQ(disp.register_handler(new listed_handler(n63, {{"", ""}, {m63, ""}}), false), 2);
    struct row {
        unsigned method;
        std::string text;
        const char* answer;
    };
    // A value of 64 characters counts as no match at all and is not shortened to the registered
    // 63. In the row with two names the overlong one is passed over and the later "meta" decides,
    // giving ifid=1. The last two rows show that the order of the parameters makes no difference.
    const row rows[] = {
        {meta_findi, "name=" + n63 + ";", "ifid=2;"},
        {meta_findi, "name=\"" + n63 + "\";", "ifid=2;"},
        {meta_findi, "name=" + n63 + "h;", "ifid=-2147352572;"},
        {meta_findi, "name=\"" + n63 + "x\";", "ifid=-2147352572;"},
        {meta_findi, "name=" + n63 + "hh,name=meta;", "ifid=1;"},
        {meta_findm, "ifid=2,name=" + m63 + ";", "funid=1;"},
        {meta_findm, "ifid=2,name=" + m63 + "m;", "funid=-1;"},
        {meta_findm, "name=" + m63 + "m,ifid=2;", "funid=-1;"},
    };
    uint32_t serial = 300;
    for (const row& r : rows) {
        SCOPED_TRACE("text: [" + r.text + "]");
        ch.sent.clear();
        ++serial;
        call(r.method, r.text, serial);
        ASSERT_EQ(ch.sent.size(), 1u);
        expect_reply(ch.sent[0], serial, 1, r.method, 0, r.answer);
    }
}

TEST_F(meta_test, exit_and_remind_answer_nothing) {
    // ERR_EXIT travels back as the dispatch result, and no error reply goes out for it, unlike the
    // failed sends further down, after which the dispatcher does try one.
    EXPECT_RESULT(call(meta_exit, ""), zor::ERR_EXIT);
    EXPECT_RESULT(call(meta_exit, "ifid=1;"), zor::ERR_EXIT);
    EXPECT_RESULT(call(meta_remind, ""), 0);
    EXPECT_RESULT(call(meta_remind, "junk"), 0);
    EXPECT_TRUE(ch.sent.empty());
}

TEST_F(meta_test, method_ids_outside_the_table) {
    // The three ids are the blank row, the first one past the table and one far outside; they get
    // the same header-only error answer, which echoes the id that was asked for.
    for (unsigned method : {0u, 12u, 65535u}) {
        SCOPED_TRACE(method);
        ch.sent.clear();
        EXPECT_EQ(call(method, "", 9), 24);
        ASSERT_EQ(ch.sent.size(), 1u);
        expect_reply(ch.sent[0], 9, 1, method, zor::ERR_NO_ENTRY, nullptr);
    }
}

TEST_F(meta_test, send_failures_are_the_result) {
    struct row {
        unsigned method;
        const char* text;
    };
    // The rows mix good answers, error answers such as iname without text, and exec in both forms,
    // because a failing send has to come back as the result on each of these paths.
    const row rows[] = {
        {meta_inum, ""},
        {meta_iname, "ifid=1;"},
        {meta_iname, ""},
        {meta_findi, "name=meta;"},
        {meta_mnum, "ifid=1;"},
        {meta_mname, "ifid=1,funid=1;"},
        {meta_mdesc, "ifid=1,funid=1;"},
        {meta_findm, "ifid=1,name=inum;"},
        {meta_exec, "meta.inum:"},
        {meta_exec, "meta.nosuch:"},
        {meta_msgs, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "method " << r.method << " text [" << r.text << "]");
        ch.sent.clear();
        // First failure: the channel gives out no buffer, so nothing can be sent, not even an
        // error reply, and the list stays empty.
        ch.refuse_buffers = true;
        EXPECT_RESULT(call(r.method, r.text), zor::ERR_NO_BUFFER);
        EXPECT_TRUE(ch.sent.empty());
        ch.refuse_buffers = false;
        // Second failure: buffers are available again but the transmit itself fails. With
        // transmit_len off the channel returns transmit_result, yet it still records what it was
        // given, which is why two messages are expected. The flag goes back on at the end of the
        // loop.
        ch.transmit_len = false;
        ch.transmit_result = zor::ERR_CLOSED;
        EXPECT_RESULT(call(r.method, r.text), zor::ERR_CLOSED);
        // The answer did not go out, so the dispatcher tries the bare error reply with
        // the send's code (which this channel refuses as well).
        ASSERT_EQ(ch.sent.size(), 2u);
        EXPECT_EQ(ch.sent[1].bytes.size(), 24u);
        EXPECT_RESULT(ch.sent[1].hdr().hret, zor::ERR_CLOSED);
        EXPECT_EQ(ch.sent[1].hdr().reply, 4711u);
        ch.transmit_len = true;
    }
}

TEST_F(meta_test, answer_too_long_for_a_formatted_text) {
    // A name that does not fit the channel's formatted text cannot be answered; the
    // formatting failure is the result, and the caller gets it as an error reply.
    ASSERT_EQ(disp.register_handler(2, new tagged_handler(std::string(1100, 'n'), "t"), false), 2);
    EXPECT_RESULT(call(meta_iname, "ifid=2;"), zor::ERR_FORMAT);
    // A single message means that no shortened answer went out before the error reply.
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].bytes.size(), 24u);
    EXPECT_RESULT(ch.sent[0].hdr().hret, zor::ERR_FORMAT);
    EXPECT_EQ(ch.sent[0].hdr().reply, 4711u);
}

/* Without dispatcher, without channel */

TEST(meta_alone, channel_without_dispatcher) {
    struct row {
        unsigned method;
        const char* text;
        int result;     // what the method returns
        bool answered;  // with an error answer ERR_NO_DISPATCHER
    };
    // Most methods can still answer over a channel without a dispatcher, so they return the 24
    // bytes of their error answer. The findi row differs: it returns the code itself and sends
    // nothing. Exit and remind do not need a dispatcher and behave as usual.
    const row rows[] = {
        {meta_inum, "", 24, true},
        {meta_iname, "ifid=1;", 24, true},
        {meta_findi, "name=meta;", zor::ERR_NO_DISPATCHER, false},
        {meta_mnum, "ifid=1;", 24, true},
        {meta_mname, "ifid=1,funid=1;", 24, true},
        {meta_mdesc, "ifid=1,funid=1;", 24, true},
        {meta_findm, "ifid=1,name=inum;", 24, true},
        {meta_exec, "meta.inum:", 24, true},
        {meta_exit, "", zor::ERR_EXIT, false},
        {meta_remind, "", 0, false},
        {meta_msgs, "", 24, true},
    };
    zor::meta_handler meta;
    recording_channel lone;
    lone.transmit_len = true;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "method " << r.method);
        lone.sent.clear();
        // The call goes straight to on_message, since there is no dispatcher to route it.
        EXPECT_RESULT(meta.on_message(&lone, cmd_for(1, r.method, 31, r.text), r.text), r.result);
        if (r.answered) {
            ASSERT_EQ(lone.sent.size(), 1u);
            expect_reply(lone.sent[0], 31, 1, r.method, zor::ERR_NO_DISPATCHER, nullptr);
        } else {
            EXPECT_TRUE(lone.sent.empty());
        }
    }
    // A malformed request is refused before the dispatcher is looked for.
    lone.sent.clear();
    EXPECT_EQ(meta.on_message(&lone, cmd_for(1, meta_findi, 32, ""), ""), 24);
    ASSERT_EQ(lone.sent.size(), 1u);
    expect_reply(lone.sent[0], 32, 1, meta_findi, zor::ERR_BAD_PARAM, nullptr);
}

TEST(meta_alone, null_channel_and_null_text) {
    zor::meta_handler meta;
    for (unsigned method = 1; method < 12; ++method) {
        SCOPED_TRACE(method);
        // Without a channel there is nobody to answer, so the error becomes the return value. Exit
        // and remind keep their normal results because they use neither channel nor dispatcher.
        const int expected = method == meta_exit     ? zor::ERR_EXIT
                             : method == meta_remind ? 0
                                                     : zor::ERR_NO_DISPATCHER;
        EXPECT_RESULT(meta.on_message(nullptr, make_cmd(1, method), "ifid=1;"), expected);
    }
    // A message handed in without text reads as the empty text.
    zor::msg_dispatcher disp;
    recording_channel ch(&disp);
    ch.transmit_len = true;
    EXPECT_EQ(disp.dispatch(&ch, make_cmd(1, meta_iname, 8), nullptr), 24);
    EXPECT_EQ(disp.dispatch(&ch, make_cmd(1, meta_exec, 9), nullptr), 24);
    ASSERT_EQ(ch.sent.size(), 2u);
    expect_reply(ch.sent[0], 8, 1, meta_iname, zor::ERR_BAD_PARAM, nullptr);
    expect_reply(ch.sent[1], 9, 1, meta_exec, zor::ERR_BAD_PARAM, nullptr);
}

/* exec */

TEST_F(meta_test, exec_answers_carry_the_target_ids_and_the_exec_serial) {
    EXPECT_EQ(call(meta_exec, "meta.inum:", 555), 24 + 7);
    // The reply names mnum as its method and not exec, so a caller of exec must match replies by
    // serial. The size is 24 for the header plus "num=12;" and its NUL, 7 + 1 bytes.
    EXPECT_EQ(call(meta_exec, "meta.mnum:ifid=1;", 556), 24 + 8);
    // No text for "mnum": its own error answer, with its method id.
    EXPECT_EQ(call(meta_exec, "meta.mnum:", 557), 24);
    EXPECT_EQ(call(meta_exec, "meta.findi:name=\"meta\";", 558), 24 + 8);
    ASSERT_EQ(ch.sent.size(), 4u);
    expect_reply(ch.sent[0], 555, 1, meta_inum, 0, "num=1;");
    expect_reply(ch.sent[1], 556, 1, meta_mnum, 0, "num=12;");
    expect_reply(ch.sent[2], 557, 1, meta_mnum, zor::ERR_BAD_PARAM, nullptr);
    expect_reply(ch.sent[3], 558, 1, meta_findi, 0, "ifid=1;");
}

TEST_F(meta_test, exec_error_answers_are_its_own) {
    const std::string n63(63, 'q');
    const std::string n64(64, 'q');
    struct row {
        std::string text;
        int hret;
    };
    // Two kinds of failure are told apart. A text that breaks the form name.method: is
    // ERR_BAD_PARAM, whether by a missing ':', a blank or '-', a second dot or a name of 64
    // characters. A text in good form that leads nowhere is ERR_NOT_FOUND, which includes empty
    // names and unknown ones of 63 characters. Nested requests are judged by their innermost part.
    const row rows[] = {
        {"", zor::ERR_BAD_PARAM},
        {"meta.inum", zor::ERR_BAD_PARAM},
        {"meta:inum", zor::ERR_BAD_PARAM},
        {"meta.inum;", zor::ERR_BAD_PARAM},
        {"meta .inum:", zor::ERR_BAD_PARAM},
        {" meta.inum:", zor::ERR_BAD_PARAM},
        {"meta.in-um:", zor::ERR_BAD_PARAM},
        {"meta.inum.x:", zor::ERR_BAD_PARAM},
        {n64 + ".inum:", zor::ERR_BAD_PARAM},
        {"meta." + n64 + ":", zor::ERR_BAD_PARAM},
        {".inum:", zor::ERR_NOT_FOUND},
        {"meta.nosuch:", zor::ERR_NOT_FOUND},
        {"meta.:", zor::ERR_NOT_FOUND},
        {"Meta.inum:", zor::ERR_NOT_FOUND},
        {"nosuch.inum:", zor::ERR_NOT_FOUND},
        {n63 + ".inum:", zor::ERR_NOT_FOUND},
        {"meta." + n63 + ":", zor::ERR_NOT_FOUND},
        {"meta.exec:meta.exec:meta.nosuch:", zor::ERR_NOT_FOUND},
        {"meta.exec:meta.inum", zor::ERR_BAD_PARAM},
    };
    uint32_t serial = 900;
    for (const row& r : rows) {
        SCOPED_TRACE("text: [" + r.text + "]");
        ch.sent.clear();
        ++serial;
        EXPECT_EQ(call(meta_exec, r.text, serial), 24);
        ASSERT_EQ(ch.sent.size(), 1u);
        expect_reply(ch.sent[0], serial, 1, meta_exec, r.hret, nullptr);
    }
}

TEST_F(meta_test, exec_of_exit_and_remind_sends_nothing) {
    // The target's result passes through exec unchanged, also through a nested exec, so a host
    // sees ERR_EXIT however the request was wrapped.
    EXPECT_RESULT(call(meta_exec, "meta.exit:"), zor::ERR_EXIT);
    EXPECT_RESULT(call(meta_exec, "meta.remind:;"), 0);
    EXPECT_RESULT(call(meta_exec, "meta.exec:meta.exit:"), zor::ERR_EXIT);
    EXPECT_TRUE(ch.sent.empty());
}

TEST_F(meta_test, exec_name_lengths_63_and_64) {
    // A handler under the first 63 characters of the long name: a copy that were cut and
    // looked up anyway would reach it.
    const std::string n63(63, 'h');
    const std::string n64(64, 'h');
    ASSERT_GT(disp.register_handler(new tagged_handler(n63, "short"), false), 0);
    ASSERT_GT(disp.register_handler(new tagged_handler(n64, "long"), false), 0);
    const std::string m63(63, 'm');
    const std::string m64(64, 'm');
    ASSERT_GT(
        disp.register_handler(new listed_handler("lm", {{"", ""}, {m63, ""}, {m64, ""}}), false),
        0);

    EXPECT_EQ(call(meta_exec, n63 + ".whoami:", 1), 24 + 11);
    // A handler under this exact 64-character name is registered, and exec still refuses the
    // request: the length limit is applied to the text before the lookup. The same holds for the
    // 64-character method below.
    EXPECT_EQ(call(meta_exec, n64 + ".whoami:", 2), 24);
    EXPECT_EQ(call(meta_exec, "lm." + m63 + ":", 3), 24 + 6);
    EXPECT_EQ(call(meta_exec, "lm." + m64 + ":", 4), 24);
    ASSERT_EQ(ch.sent.size(), 4u);
    // The ids in the replies come from the order of registration: the short name took slot 2, the
    // long one slot 3 and "lm" slot 4.
    expect_reply(ch.sent[0], 1, 2, 1, 0, "tag=short;");
    expect_reply(ch.sent[1], 2, 1, meta_exec, zor::ERR_BAD_PARAM, nullptr);
    expect_reply(ch.sent[2], 3, 4, 1, 0, "id=1;");
    expect_reply(ch.sent[3], 4, 1, meta_exec, zor::ERR_BAD_PARAM, nullptr);
}

TEST_F(meta_test, exec_calls_the_method_directly_on_its_object) {
    auto* a = new tagged_handler("alpha", "A");
    auto* b = new tagged_handler("beta", "B");
    // The dispatcher owns both handlers from here on; the raw pointers stay usable for the checks
    // below because nothing unregisters them.
    ASSERT_EQ(disp.register_handler(a, false), 2);
    ASSERT_EQ(disp.register_handler(b, false), 3);

    EXPECT_EQ(call(meta_exec, "beta.whoami:a=1;rest", 70), 24 + 7);
    EXPECT_EQ(call(meta_exec, "alpha.nodesc:", 71), 24 + 7);
    ASSERT_EQ(ch.sent.size(), 2u);
    expect_reply(ch.sent[0], 70, 3, 1, 0, "tag=B;");
    expect_reply(ch.sent[1], 71, 2, 2, 0, "tag=A;");
    // The text after ':' reaches the method whole; the header it saw is the target's, with
    // the rest of the exec command's header unchanged.
    EXPECT_EQ(b->seen_para, "a=1;rest");
    EXPECT_EQ(b->seen_hdr.ifid, 3u);
    EXPECT_EQ(b->seen_hdr.method, 1u);
    EXPECT_EQ(b->seen_hdr.serial, 70u);
    EXPECT_EQ(b->seen_hdr.flag, zor::FLAG_COMMAND);
    // The size still counts the whole exec text, 20 characters plus NUL, although the method was
    // handed just the 8 characters "a=1;rest". A method reached through exec must therefore not
    // take hdr.size as the length of its text.
    EXPECT_EQ(b->seen_hdr.size, std::strlen("beta.whoami:a=1;rest") + 1);
    EXPECT_EQ(a->seen_para, "");
    EXPECT_EQ(a->method_calls, 1);
    EXPECT_EQ(b->method_calls, 1);
    // The target's on_message is not involved.
    EXPECT_EQ(a->message_calls, 0);
    EXPECT_EQ(b->message_calls, 0);
}

TEST_F(meta_test, exec_runs_the_method_on_the_owner_that_find_method_gives) {
    auto* back = new tagged_handler("back", "B");
    ASSERT_EQ(disp.register_handler(back, false), 2);
    ASSERT_EQ(disp.register_handler(new front_handler("front", back), false), 3);

    EXPECT_EQ(call(meta_exec, "front.whoami:x;", 12), 24 + 7);
    ASSERT_EQ(ch.sent.size(), 1u);
    // The reply carries slot 3, the interface named in the request, while the tag comes from the
    // object in slot 2. The ids follow the name and the call follows the owner; running the method
    // on the named object would give "tag=front;".
    expect_reply(ch.sent[0], 12, 3, 1, 0, "tag=B;");
    EXPECT_EQ(back->method_calls, 1);
    EXPECT_EQ(back->seen_para, "x;");
}

TEST_F(meta_test, exec_through_a_stub_runs_on_its_replacer) {
    // Without a configuration the stub can load nothing: its methods cannot be had.
    const int slot = disp.register_handler(new zor::msg_stub("late", nullptr), false);
    ASSERT_EQ(slot, 2);
    EXPECT_EQ(call(meta_exec, "late.whoami:", 20), 24);

    auto* real = new tagged_handler("late", "R");
    // Registering the real handler under the stub's name with replace returns the stub's slot, so
    // the interface id a client may already hold stays good.
    ASSERT_EQ(disp.register_handler(real, true), slot);
    EXPECT_EQ(call(meta_exec, "late.whoami:", 21), 24 + 7);
    ASSERT_EQ(ch.sent.size(), 2u);
    expect_reply(ch.sent[0], 20, 1, meta_exec, zor::ERR_NOT_FOUND, nullptr);
    expect_reply(ch.sent[1], 21, 2, 1, 0, "tag=R;");
    EXPECT_EQ(real->method_calls, 1);
    EXPECT_EQ(real->message_calls, 0);
}

// Runs a dispatch on a thread with a small stack, as a host's reading threads may have.
struct small_stack_call {
    zor::msg_dispatcher* disp;
    zor::channel* ch;
    msg_hdr hdr;
    const char* text;
    int result;

    // The static function has the form pthread_create expects, and the struct carries both the
    // arguments and the result. It lives on the starter's stack, so the thread must be joined
    // before that frame ends.
    static void* run(void* arg) {
        auto* c = static_cast<small_stack_call*>(arg);
        c->result = c->disp->dispatch(c->ch, c->hdr, c->text);
        return nullptr;
    }
};

TEST_F(meta_test, exec_nested_deeply_gives_the_inner_answer) {
    // A request as long as a message can carry, naming exec thousands of times over, on a
    // 256 KiB stack: the depth of the text must not become depth of the stack.
    std::string text;
    while (text.size() < 65000) text += "meta.exec:";
    // The loop stops at exactly 65000 characters, that is 6500 times "meta.exec:". With this last
    // command the text has 65010 characters, so its size with NUL, 65011, still fits the 16-bit
    // field.
    text += "meta.inum:";
    ASSERT_LT(text.size() + 1, 65536u);
    small_stack_call call{&disp, &ch, cmd_for(1, meta_exec, 33, text), text.c_str(), 0};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB shared among 6500 levels leaves about 40 bytes for one level, too little for a call
    // frame per level with its name buffers, so a recursive exec would overrun the stack here.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &small_stack_call::run, &call), 0);
    // The join comes before result and the recorded messages are read; until then the other thread
    // may still be writing them.
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(call.result, 24 + 7);
    ASSERT_EQ(ch.sent.size(), 1u);
    expect_reply(ch.sent[0], 33, 1, meta_inum, 0, "num=1;");
}

/* msgs */

// Parses the text of a "msgs" answer; checks the header and the framing on the way.
pugi::xml_node parse_msgs(const sent_message& m, uint32_t serial, pugi::xml_document& doc) {
    const msg_hdr h = m.hdr();
    EXPECT_EQ(h.magic, MSG_MAGIC);
    EXPECT_EQ(h.reply, serial);
    EXPECT_EQ(h.hret, 0);
    EXPECT_EQ(h.ifid, 1u);
    EXPECT_EQ(h.method, meta_msgs);
    EXPECT_EQ(h.flag, zor::FLAG_REPLY);
    // An XML answer goes out with aux 0, whereas expect_reply assumes 1 for the formatted and the
    // error answers. That is why msgs replies are checked here and its error replies there.
    EXPECT_EQ(h.aux, 0u);
    EXPECT_EQ(m.bytes.size(), sizeof(msg_hdr) + h.size);
    EXPECT_EQ(m.bytes.back(), '\0');
    // The text holds no NUL before its terminator.
    EXPECT_EQ(m.text().size() + 1, h.size);
    const pugi::xml_parse_result ok = doc.load_string(m.text().c_str());
    EXPECT_TRUE(ok) << ok.description() << "\n" << m.text();
    // The node is just a handle into doc, which is why the caller supplies the document and must
    // keep it as long as it uses the node. If the root is absent an empty node comes back, which
    // tests as false.
    return doc.child("messages");
}

TEST_F(meta_test, msgs_describes_the_meta_interface) {
    EXPECT_GT(call(meta_msgs, "ignored", 61), 24);
    ASSERT_EQ(ch.sent.size(), 1u);
    pugi::xml_document doc;
    const pugi::xml_node messages = parse_msgs(ch.sent[0], 61, doc);
    ASSERT_TRUE(messages);
    EXPECT_EQ(std::distance(messages.children().begin(), messages.children().end()), 1);
    const pugi::xml_node msgif = messages.child("msgif");
    EXPECT_EQ(msgif.attribute("ifno").as_int(-1), 1);
    EXPECT_STREQ(msgif.attribute("name").value(), "meta");
    // The count includes the blank row 0, so it is 12 although 11 method elements follow.
    EXPECT_EQ(msgif.attribute("mcount").as_int(-1), 12);

    struct row {
        const char* name;
        const char* desc;
    };
    const row expected[] = {
        {"inum", ";num=%d"},
        {"iname", "ifid=%d;name=%s"},
        {"findi", "name=%s;ifid=%d"},
        {"mnum", "ifid=%d;num=%d"},
        {"mname", "ifid=%d,funid=%d;name=%s"},
        {"mdesc", "ifid=%d,funid=%d;desc=%s"},
        {"findm", "ifid=%d,name=%s;funid=%d"},
        {"exec", "if_name.method_name:method_param;"},
        {"exit", "exit system"},
        {"remind", ""},
        {"msgs", ""},
    };
    int idx = 1;
    for (const pugi::xml_node method : msgif.children()) {
        SCOPED_TRACE(idx);
        // ASSERT keeps expected[idx - 1] inside its 11 rows if the answer should list more methods
        // than that.
        ASSERT_LE(idx, 11);
        EXPECT_STREQ(method.name(), "method");
        EXPECT_EQ(method.attribute("idx").as_int(-1), idx);
        EXPECT_STREQ(method.attribute("name").value(), expected[idx - 1].name);
        // The attribute must be present even when the description is empty, as for remind;
        // comparing the value alone could not tell a missing attribute from an empty one.
        ASSERT_TRUE(method.attribute("desc"));
        EXPECT_STREQ(method.attribute("desc").value(), expected[idx - 1].desc);
        ++idx;
    }
    // The index is raised once more after the last method, so 12 means that exactly 11 were seen.
    EXPECT_EQ(idx, 12);
}

TEST_F(meta_test, msgs_lists_every_interface_in_slot_order) {
    // Slot 7 is filled before slot 2 on purpose: an answer in order of registration would list
    // "seven" ahead of "two" and fail.
    ASSERT_EQ(disp.register_handler(7, new tagged_handler("seven", "7"), false), 7);
    ASSERT_EQ(disp.register_handler(new tagged_handler("two", "2"), false), 2);
    call(meta_msgs, "", 62);
    ASSERT_EQ(ch.sent.size(), 1u);
    pugi::xml_document doc;
    const pugi::xml_node messages = parse_msgs(ch.sent[0], 62, doc);
    std::vector<std::pair<int, std::string>> seen;
    for (const pugi::xml_node msgif : messages.children("msgif")) {
        seen.emplace_back(msgif.attribute("ifno").as_int(-1), msgif.attribute("name").value());
    }
    const std::vector<std::pair<int, std::string>> want = {{1, "meta"}, {2, "two"}, {7, "seven"}};
    EXPECT_EQ(seen, want);
}

// Names and descriptions that XML must escape, and bytes beyond ASCII.
const char* const awkward_name = "a<b&c\"d'e>f \xc3\xa9\xe6\x97\xa5";
const char* const awkward_method = "m<&>\"'";
// The tab must be written as a character reference, because an XML parser turns a raw tab inside
// an attribute into a space and the text would not read back unchanged. The "%d" must come through
// as plain characters, not be taken for a format.
const char* const awkward_desc = "x < y && \"z\" ]]> \xc3\xbc\xe6\x9c\xac \t;num=%d";

TEST_F(meta_test, msgs_escapes_what_xml_requires) {
    ASSERT_GT(
        disp.register_handler(
            new listed_handler(awkward_name, {{"", ""}, {awkward_method, awkward_desc}}), false),
        0);
    call(meta_msgs, "", 63);
    ASSERT_EQ(ch.sent.size(), 1u);
    pugi::xml_document doc;
    const pugi::xml_node messages = parse_msgs(ch.sent[0], 63, doc);
    const pugi::xml_node msgif = messages.find_child_by_attribute("msgif", "ifno", "2");
    ASSERT_TRUE(msgif);
    EXPECT_STREQ(msgif.attribute("name").value(), awkward_name);
    const pugi::xml_node method = msgif.child("method");
    // The first method element belongs to id 1, since the blank row 0 is left out of the list.
    EXPECT_STREQ(method.attribute("name").value(), awkward_method);
    EXPECT_STREQ(method.attribute("desc").value(), awkward_desc);
}

TEST_F(meta_test, msgs_text_is_well_formed_for_xmllint) {
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/xmllint";
    ASSERT_GT(
        disp.register_handler(
            new listed_handler(awkward_name, {{"", ""}, {awkward_method, awkward_desc}}), false),
        0);
    // Bytes that are not UTF-8 and control characters: XML cannot carry them as they are,
    // and the text must stay well-formed all the same.
    ASSERT_GT(disp.register_handler(
                  new listed_handler("raw\xff\x01", {{"", ""}, {"m\x80", "\x1b\x7f\xfe"}}), false),
              0);
    call(meta_msgs, "", 64);
    ASSERT_EQ(ch.sent.size(), 1u);
    // A writable array and not a string literal pointer, because mkstemp replaces the X characters
    // in place with the name it chose.
    char path[] = "/tmp/zor_meta_msgs_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = ch.sent[0].text();
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const std::string cmd = std::string("/usr/bin/xmllint --noout ") + path + " 2>&1";
    const int status = std::system(cmd.c_str());
    // The file is removed before the result is checked; the failure message prints the text from
    // memory and does not need it.
    unlink(path);
    EXPECT_EQ(status, 0) << text;
}

// Fills slots 2 to 127 with handlers of the given number of methods, each method with a
// description of desc_len characters.
void fill_dispatcher(zor::msg_dispatcher& disp, int methods, size_t desc_len) {
    for (int i = 2; i < 128; ++i) {
        // Starts with one blank row, so that the methods added below get the ids 1 to methods.
        std::vector<listed_handler::row> rows(1);
        for (int m = 1; m <= methods; ++m) {
            rows.push_back({"method_" + std::to_string(m), std::string(desc_len, 'd')});
        }
        // Each registration takes the lowest free slot, so the returned index has to follow i. The
        // ASSERT ends just this helper, which is why a caller that depends on a full table checks
        // the handler count itself.
        ASSERT_EQ(disp.register_handler(new listed_handler("if_" + std::to_string(i), rows), false),
                  i);
    }
}

TEST_F(meta_test, msgs_too_large_for_the_size_field_is_refused) {
    fill_dispatcher(disp, 20, 60);
    ASSERT_EQ(disp.get_handler_count(), 127u);
    // The descriptions alone come to 126 * 20 * 60 = 151200 characters, far beyond a 16-bit size.
    // The request is refused as a whole, with an error answer and no partial XML.
    EXPECT_EQ(call(meta_msgs, "", 65), 24);
    ASSERT_EQ(ch.sent.size(), 1u);
    expect_reply(ch.sent[0], 65, 1, meta_msgs, zor::ERR_FORMAT, nullptr);
}

TEST_F(meta_test, msgs_size_field_boundary) {
    // Pad the description to just under the limit, then let one description decide.
    fill_dispatcher(disp, 5, 40);
    // The cast holds because fill_dispatcher put a listed_handler into slot 127; the pointer gives
    // access to its rows while the dispatcher keeps owning it.
    auto* last = static_cast<listed_handler*>(disp.get_handler(127));
    call(meta_msgs, "", 66);
    ASSERT_EQ(ch.sent.size(), 1u);
    const size_t base = ch.sent[0].text().size();
    // Keeps the unsigned subtraction below from wrapping: base is at most 65533 here, the smallest
    // length in the rows.
    ASSERT_LT(base, 65534u);

    struct row {
        size_t text_length;
        bool sent;
    };
    // The size field counts the NUL: 65534 characters make 65535, the largest 16-bit value, and
    // 65535 characters make 65536, which no longer fits.
    const row rows[] = {{65533, true}, {65534, true}, {65535, false}, {70000, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text_length);
        // The description starts at 40 characters and is replaced, not extended, so each row is
        // worked out from the same base. If base were 60000, the row for 65534 would need 40 +
        // 5534 = 5574 characters. A 'd' needs no escaping, so one more character makes the text
        // exactly one longer.
        last->rows[1].desc = std::string(40 + (r.text_length - base), 'd');
        ch.sent.clear();
        const int result = call(meta_msgs, "", 67);
        ASSERT_EQ(ch.sent.size(), 1u);
        const sent_message& m = ch.sent[0];
        // Holds in both outcomes: for a sent list it is header plus text, for a refused one the
        // bare 24 bytes of the error answer.
        EXPECT_EQ(result, static_cast<int>(m.bytes.size()));
        EXPECT_EQ(m.bytes.size(), sizeof(msg_hdr) + m.hdr().size);
        if (r.sent) {
            pugi::xml_document doc;
            EXPECT_TRUE(parse_msgs(m, 67, doc));
            EXPECT_EQ(m.text().size(), r.text_length);
        } else {
            expect_reply(m, 67, 1, meta_msgs, zor::ERR_FORMAT, nullptr);
        }
    }
}

}  // namespace
