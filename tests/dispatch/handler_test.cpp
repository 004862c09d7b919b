// The handler base (replies, commands, error replies, name lookup, the description
// element) and msg_cache over a constant method table.
#include <gtest/gtest.h>
#include <zor/dispatch.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/recording_channel.h"

using namespace zor;
using zor_test::make_cmd;
using zor_test::recording_channel;

namespace {

// What a method saw when it ran.
struct call {
    // The pointers are stored as they came, not what they point at. A header built as a temporary
    // is gone once the call returns, so a test may compare hdr but must not read through it then.
    const msg_handler* self;
    const channel* ch;
    const msg_hdr* hdr;
    const char* data;
};

// A msg_cache over three rows: row 0 empty; "a" (method_a, "first"); "b" (method_b, no
// description).
class sample : public msg_cache {
   public:
    // The count takes in the empty row 0, so 3 makes ids 1 and 2 usable and leaves id 0 without a
    // method.
    sample() : msg_cache(rows, 3) {}
    const char* get_name() const override { return "sample"; }

    // The two methods return different numbers, 11 and 22, so the result of on_message alone tells
    // which one ran.
    int method_a(channel* ch, const msg_hdr& hdr, const char* data) {
        calls.push_back({this, ch, &hdr, data});
        return 11;
    }
    int method_b(channel* ch, const msg_hdr& hdr, const char* data) {
        calls.push_back({this, ch, &hdr, data});
        return 22;
    }

    std::vector<call> calls;
    static const method rows[3];
};

// A row's position is its method id: "a" is 1 and "b" is 2. Reordering the rows changes the ids
// that the tests send.
const msg_cache::method sample::rows[3] = {
    {nullptr, nullptr, nullptr},
    {"a", to_msg_fun(&sample::method_a), "first"},
    {"b", to_msg_fun(&sample::method_b), nullptr},
};

const msg_fun fun_a = to_msg_fun(&sample::method_a);
const msg_fun fun_b = to_msg_fun(&sample::method_b);

struct method_info {
    int idx;
    std::string name, desc;
};

struct description {
    std::string name, mcount;
    std::vector<method_info> methods;
};

// Lets the handler print itself into an empty element and reads that element back. The checks
// inside are EXPECTs, so a wrong child is reported in the calling test and the remaining children
// are still collected.
description describe(const msg_handler& h) {
    vodavu::xml_node node(vodavu::share_str("msgif"), vodavu::xml_node::element);
    h.print(node);
    description d{node.get_value("@name").c_str(), node.get_value("@mcount").c_str(), {}};
    for (vodavu::xpath_iter it = node.find("*"); !it.IsDone(); ++it) {
        const vodavu::xml_node m = *it;
        EXPECT_STREQ(m.name(), "method");
        vodavu::share_str desc;
        EXPECT_EQ(m.get_value("@desc", desc), 0) << "desc is always written";
        // atoi turns a missing or unreadable idx into 0, an id that no test expects in the list,
        // so such a fault shows up as a wrong idx.
        d.methods.push_back(
            {std::atoi(m.get_value("@idx").c_str()), m.get_value("@name").c_str(), desc.c_str()});
    }
    return d;
}

// Only the flag differs from an ordinary command. Interface 5 and serial 23 stay fixed because the
// error reply is checked for carrying them back.
msg_hdr with_flag(uint8_t flag, unsigned method = 1) {
    msg_hdr h = make_cmd(5, method, 23);
    h.flag = flag;
    return h;
}

}  // namespace

TEST(handler_message, flag_decides_the_way) {
    struct row {
        uint8_t flag;
        int result;   // what on_message returns (an error reply's send result is 0 here)
        bool runs_a;  // the command reached method a
    };
    const row rows[] = {
        {0x01, 0, false},  // reply: consumed
        {0x03, 0, false},  // both bits: the reply bit wins
        {0x02, 11, true},  // command
        {0x06, 11, true},  // command with another bit
        {0x00, 0, false},  // neither: error reply
        {0x04, 0, false},  // neither: error reply
    };
    for (const row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.flag));
        // A fresh handler and channel for each row keep the call and sent counts from adding up
        // across rows.
        sample h;
        recording_channel ch;
        const msg_hdr hdr = with_flag(r.flag);
        EXPECT_EQ(h.on_message(&ch, hdr, "p"), r.result);
        EXPECT_EQ(h.calls.size(), r.runs_a ? 1u : 0u);
        // Tests the two deciding bits together: 0x04 has neither and so expects an error reply,
        // while 0x06 still has the command bit and expects none.
        const bool bad_flag = (r.flag & (FLAG_REPLY | FLAG_COMMAND)) == 0;
        if (!bad_flag) {
            EXPECT_TRUE(ch.sent.empty());
            continue;
        }
        ASSERT_EQ(ch.sent.size(), 1u);
        // 24 bytes is the header alone: the error reply carries no text, which agrees with the
        // size of 0 below.
        ASSERT_EQ(ch.sent[0].bytes.size(), 24u);
        const msg_hdr reply = ch.sent[0].hdr();
        EXPECT_EQ(reply.flag, FLAG_REPLY);
        EXPECT_RESULT(reply.hret, ERR_BAD_FLAG);
        EXPECT_EQ(reply.size, 0);
        // The reply field repeats the serial of the command, 23 here, which ties the answer to its
        // request.
        EXPECT_EQ(reply.reply, 23u);
        EXPECT_EQ(reply.ifid, 5);
        EXPECT_EQ(reply.method, 1);
    }
}

TEST(handler_message, error_replies_return_the_send_result) {
    struct row {
        const char* what;
        msg_hdr hdr;
        int code;  // the hret of the error reply
    };
    const row rows[] = {{"bad flag", with_flag(0x00), ERR_BAD_FLAG},
                        {"no method", with_flag(FLAG_COMMAND, 0), ERR_NO_ENTRY}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        sample h;
        recording_channel ch;
        // 77 is a value that neither method of sample returns, so seeing it come out of on_message
        // shows it is the channel's send result passed through.
        ch.transmit_result = 77;
        EXPECT_EQ(h.on_message(&ch, r.hdr, ""), 77);
        ASSERT_EQ(ch.sent.size(), 1u);
        EXPECT_RESULT(ch.sent[0].hdr().hret, r.code);
        ch.transmit_result = -9;
        EXPECT_EQ(h.on_message(&ch, r.hdr, ""), -9);
        // With no buffer to be had, the error reply can't be built, so nothing is added to sent:
        // it stays at the two messages recorded by the calls above, the one with the failing
        // result included.
        ch.refuse_buffers = true;
        EXPECT_RESULT(h.on_message(&ch, r.hdr, ""), ERR_NO_BUFFER);
        EXPECT_EQ(ch.sent.size(), 2u);
        // Without a channel there is nobody to answer: the code itself comes back.
        EXPECT_RESULT(h.on_message(nullptr, r.hdr, ""), r.code);
        EXPECT_TRUE(h.calls.empty());
    }
}

TEST(handler_command, calls_the_method_with_what_came_in) {
    sample h;
    recording_channel ch;
    const msg_hdr hdr = make_cmd(5, 1, 3);
    const char* data = "ifid=3;";
    EXPECT_EQ(h.on_message(&ch, hdr, data), 11);
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.calls[0].self, &h);
    EXPECT_EQ(h.calls[0].ch, &ch);
    // Address checks: the method gets the caller's own header and text, not copies of them.
    EXPECT_EQ(h.calls[0].hdr, &hdr);
    EXPECT_EQ(h.calls[0].data, data);

    // The header is a temporary here, so the second recorded call is only counted and its hdr is
    // left alone.
    EXPECT_EQ(h.on_message(&ch, make_cmd(5, 2), ""), 22);
    EXPECT_EQ(h.calls.size(), 2u);
    EXPECT_TRUE(ch.sent.empty());
}

TEST(handler_command, missing_text_reaches_the_method_as_empty) {
    sample h;
    recording_channel ch;
    // A null text is replaced before the method runs, so a method can read its data without a null
    // check.
    EXPECT_EQ(h.on_message(&ch, make_cmd(5, 1), nullptr), 11);
    ASSERT_EQ(h.calls.size(), 1u);
    ASSERT_NE(h.calls[0].data, nullptr);
    EXPECT_STREQ(h.calls[0].data, "");
}

TEST(handler_command, id_without_method_gets_no_entry) {
    // Id 0 is the empty row, 3 is the first id past the table, and 65535 is the largest value of
    // 16 bits.
    for (unsigned id : {0u, 3u, 4u, 65535u}) {
        SCOPED_TRACE(id);
        sample h;
        recording_channel ch;
        // The 0 is the send result of the error reply, not the result of a method.
        EXPECT_EQ(h.on_message(&ch, make_cmd(5, id, 8), "x"), 0);
        EXPECT_TRUE(h.calls.empty());
        ASSERT_EQ(ch.sent.size(), 1u);
        const msg_hdr reply = ch.sent[0].hdr();
        EXPECT_EQ(ch.sent[0].bytes.size(), 24u);
        EXPECT_RESULT(reply.hret, ERR_NO_ENTRY);
        EXPECT_EQ(reply.flag, FLAG_REPLY);
        EXPECT_EQ(reply.reply, 8u);
        EXPECT_EQ(reply.method, id);
    }
}

namespace {

// Keeps a value of its own that its method reports, so a test sees which object ran.
class keeper : public msg_cache {
   public:
    explicit keeper(int value) : msg_cache(rows, 2), m_value(value) {}
    const char* get_name() const override { return "keeper"; }
    int report(channel* ch, const msg_hdr& hdr, const char*) {
        // Answers through the channel instead of recording the call, so the text of the sent reply
        // shows which object's value was used.
        return ch->send_reply(hdr, 0, "value=%d;", m_value);
    }
    static const method rows[2];

   private:
    int m_value;
};

const msg_cache::method keeper::rows[2] = {{nullptr, nullptr, nullptr},
                                           {"report", to_msg_fun(&keeper::report), nullptr}};

// Hands out the methods of another handler, to run there (the way a stand-in serves the
// interface that replaced it).
class forwarder : public keeper {
   public:
    // The target is held by plain pointer and not owned, so it has to outlive the forwarder.
    forwarder(int value, msg_handler* target) : keeper(value), m_target(target) {}
    msg_fun find_method(int id, msg_handler*& owner) const override {
        // The function and the object it runs on must come from the same handler. If owner named
        // this object instead, the method would report the forwarder's own value and not the
        // target's.
        owner = m_target;
        return m_target->get_method(id);
    }

   private:
    msg_handler* m_target;
};

// Takes over how replies and commands are handled.
class own_ways : public sample {
   protected:
    int on_reply(channel*, const msg_hdr&, const char*) override { return 5; }
    int on_cmd(channel*, const msg_hdr&, const char*) override { return 6; }
};

}  // namespace

TEST(handler_command, method_runs_on_its_own_object) {
    keeper seven(7), nine(9);
    recording_channel ch;
    // Both objects share one static table and so get the same function for id 1; only the object
    // it is called on can make the replies differ.
    seven.on_message(&ch, make_cmd(2, 1), "");
    nine.on_message(&ch, make_cmd(2, 1), "");
    ASSERT_EQ(ch.sent.size(), 2u);
    EXPECT_EQ(ch.sent[0].text(), "value=7;");
    EXPECT_EQ(ch.sent[1].text(), "value=9;");
}

TEST(handler_command, method_runs_on_the_owner_that_find_method_names) {
    keeper target(42);
    forwarder front(1, &target);
    msg_handler* owner = nullptr;
    EXPECT_TRUE(front.find_method(1, owner) == target.get_method(1));
    EXPECT_EQ(owner, &target);
    // Without an override, find_method names the handler itself as the owner.
    msg_handler* self = nullptr;
    EXPECT_TRUE(target.find_method(1, self) == target.get_method(1));
    EXPECT_EQ(self, &target);

    recording_channel ch;
    // The reply has to read 42, the target's value; a 1 would mean the method ran on front.
    front.on_message(&ch, make_cmd(2, 1), "");
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].text(), "value=42;");
}

TEST(handler_message, derived_class_takes_over_replies_and_commands) {
    own_ways h;
    recording_channel ch;
    // The inherited handling would give 0 for the reply and 11 for the command, so 5 and 6 can
    // only come from the overrides.
    EXPECT_EQ(h.on_message(&ch, with_flag(FLAG_REPLY), ""), 5);
    EXPECT_EQ(h.on_message(&ch, with_flag(FLAG_COMMAND), ""), 6);
    EXPECT_TRUE(h.calls.empty());
    EXPECT_TRUE(ch.sent.empty());
}

TEST(method_table, lookups_by_id) {
    sample h;
    EXPECT_EQ(h.get_method_count(), 3);
    struct row {
        int id;
        msg_fun fun;
        const char* name;
        const char* desc;
    };
    const row rows[] = {{0, nullptr, nullptr, nullptr},  {1, fun_a, "a", "first"},
                        {2, fun_b, "b", nullptr},        {3, nullptr, nullptr, nullptr},
                        {-1, nullptr, nullptr, nullptr}, {65535, nullptr, nullptr, nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_TRUE(h.get_method(r.id) == r.fun);
        if (r.name)
            EXPECT_STREQ(h.get_method_name(r.id), r.name);
        else
            EXPECT_EQ(h.get_method_name(r.id), nullptr);
        if (r.desc)
            EXPECT_STREQ(h.get_method_desc(r.id), r.desc);
        else
            EXPECT_EQ(h.get_method_desc(r.id), nullptr);
    }
}

// The count, not the table's own length, bounds the ids.
TEST(method_table, count_shorter_than_the_table) {
    sample h;
    // The third row is still in memory but lies outside the count of 2, so id 2 must be unknown to
    // lookups by id, by name and to the dispatch of a command.
    h.set_cache(sample::rows, 2);
    EXPECT_TRUE(h.get_method(1) == fun_a);
    EXPECT_TRUE(h.get_method(2) == nullptr);
    EXPECT_EQ(h.get_method_name(2), nullptr);
    EXPECT_EQ(h.name2id("b"), -1);
    recording_channel ch;
    h.on_message(&ch, make_cmd(5, 2), "");
    EXPECT_TRUE(h.calls.empty());
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_RESULT(ch.sent[0].hdr().hret, ERR_NO_ENTRY);
}

TEST(method_table, lookups_by_name) {
    sample h;
    struct row {
        const char* name;
        int id;
    };
    // A name must match whole and in case: "A" and "ab" don't find "a". The empty name finds
    // nothing because row 0 has a null name, not an empty one.
    const row rows[] = {{"a", 1}, {"b", 2}, {"c", -1}, {"", -1}, {"A", -1}, {"ab", -1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(h.name2id(r.name), r.id);
    }
    EXPECT_EQ(h.name2id(nullptr), -1);
}

TEST(method_table, description_element) {
    sample h;
    const description d = describe(h);
    EXPECT_EQ(d.name, "sample");
    // mcount is the table's count with the empty row 0 included, so it says 3 while only two
    // methods are listed.
    EXPECT_EQ(d.mcount, "3");
    ASSERT_EQ(d.methods.size(), 2u);
    EXPECT_EQ(d.methods[0].idx, 1);
    EXPECT_EQ(d.methods[0].name, "a");
    EXPECT_EQ(d.methods[0].desc, "first");
    EXPECT_EQ(d.methods[1].idx, 2);
    EXPECT_EQ(d.methods[1].name, "b");
    EXPECT_EQ(d.methods[1].desc, "");
}

namespace {

class bare_cache : public msg_cache {
   public:
    using msg_cache::msg_cache;
    const char* get_name() const override { return "bare"; }
};

}  // namespace

TEST(method_table, no_table_with_a_count) {
    // The count claims five rows but there is no table, so a lookup that checked the id against
    // the count alone would read through a null pointer.
    bare_cache h(nullptr, 5);
    EXPECT_EQ(h.get_method_count(), 5);
    // Runs from one below the first id to one past the last, so both ends of the range are
    // covered.
    for (int id = -1; id <= 5; ++id) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(h.get_method(id) == nullptr);
        EXPECT_EQ(h.get_method_name(id), nullptr);
        EXPECT_EQ(h.get_method_desc(id), nullptr);
    }
    EXPECT_EQ(h.name2id(""), -1);
    EXPECT_EQ(h.name2id("a"), -1);
    const description d = describe(h);
    EXPECT_EQ(d.mcount, "5");
    EXPECT_TRUE(d.methods.empty());

    recording_channel ch;
    h.on_message(&ch, make_cmd(3, 1), "");
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_RESULT(ch.sent[0].hdr().hret, ERR_NO_ENTRY);

    bare_cache none;
    EXPECT_EQ(none.get_method_count(), 0);
    EXPECT_EQ(describe(none).mcount, "0");
}

TEST(method_table, empty_name_row) {
    // Row 1 has an empty name and row 4 a null one, though both have a function; rows 2 and 3
    // share a name.
    static const msg_cache::method rows[] = {
        {nullptr, nullptr, nullptr}, {"", fun_a, "hidden"},       {"x", fun_b, "shown"},
        {"x", fun_a, "second x"},    {nullptr, fun_a, "no name"},
    };
    bare_cache h(rows, 5);
    // An empty name can be looked up, yet its row is left out of the description below, which
    // lists rows 2 and 3 only.
    EXPECT_EQ(h.name2id(""), 1);
    EXPECT_EQ(h.name2id("x"), 2);  // the lowest id wins
    const description d = describe(h);
    EXPECT_EQ(d.mcount, "5");
    ASSERT_EQ(d.methods.size(), 2u);
    EXPECT_EQ(d.methods[0].idx, 2);
    EXPECT_EQ(d.methods[1].idx, 3);
    EXPECT_EQ(d.methods[1].desc, "second x");
}

TEST(method_table, set_cache_and_copies_share_the_table) {
    bare_cache h;
    EXPECT_EQ(h.get_method_count(), 0);
    EXPECT_TRUE(h.get_method(1) == nullptr);
    h.set_cache(sample::rows, 3);
    EXPECT_EQ(h.get_method_count(), 3);
    EXPECT_TRUE(h.get_method(1) == fun_a);
    EXPECT_EQ(h.name2id("b"), 2);

    bare_cache copy(h);
    EXPECT_TRUE(copy.get_method(2) == fun_b);
    bare_cache assigned;
    assigned = h;
    EXPECT_STREQ(assigned.get_method_name(1), "a");
    // Clearing h leaves the copy with its count of 3: the table setting belongs to the single
    // object, not to those copied from it.
    h.set_cache(nullptr, 0);
    EXPECT_EQ(copy.get_method_count(), 3);
    EXPECT_TRUE(h.get_method(1) == nullptr);
}

TEST(method_table, count_beyond_int_range_finds_nothing) {
    // Ids are compared with the count as signed 32-bit values: a count above INT_MAX is
    // negative there and no id is below it.
    bare_cache h(sample::rows, 0x80000001u);
    // As a signed 32-bit value 0x80000001 is -2147483647, so even id 1 isn't below the count.
    EXPECT_LT(h.get_method_count(), 0);
    EXPECT_TRUE(h.get_method(1) == nullptr);
    EXPECT_EQ(h.get_method_name(1), nullptr);
    EXPECT_EQ(h.name2id("a"), -1);
}

namespace {

// A handler written directly on msg_handler: the base name lookup runs over its answers.
class listed : public msg_handler {
   public:
    const char* get_name() const override { return "listed"; }
    int get_method_count() const override { return 5; }
    msg_fun get_method(int) const override { return nullptr; }
    const char* get_method_name(int id) const override {
        // The ids hold a null name, the same name twice (1 and 3) and an empty one (2), so the
        // scan meets each of these cases.
        static const char* const names[] = {nullptr, "x", "", "x", "y"};
        // The check keeps ids outside 0 to 4 from reading past the array.
        return id >= 0 && id < 5 ? names[id] : nullptr;
    }
    const char* get_method_desc(int) const override { return nullptr; }
};

}  // namespace

TEST(handler_names, base_lookup_scans_every_id) {
    listed h;
    struct row {
        const char* name;
        int id;
    };
    // "x" stands at 1 and 3 and the lower id is given. The lookup works on names alone, as this
    // class has no function for any id.
    const row rows[] = {{"x", 1}, {"", 2}, {"y", 4}, {"z", -1}, {"X", -1}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(h.name2id(r.name), r.id);
    }
    EXPECT_EQ(h.name2id(nullptr), -1);
    const description d = describe(h);
    EXPECT_EQ(d.name, "listed");
    EXPECT_EQ(d.mcount, "5");
    // Of the five ids, 0 has a null name and 2 an empty one, so 1, 3 and 4 are left. Duplicates
    // are listed separately.
    ASSERT_EQ(d.methods.size(), 3u);
    EXPECT_EQ(d.methods[0].idx, 1);
    EXPECT_EQ(d.methods[1].idx, 3);
    EXPECT_EQ(d.methods[2].idx, 4);
    EXPECT_EQ(d.methods[2].desc, "");
}

TEST(handler_names, replacers_are_refused) {
    sample h;
    sample other;
    bare_cache bare;
    // Tries a handler of the same class, one of another class, the handler itself and null. The
    // casts give the list one element type.
    for (msg_handler* candidate :
         {static_cast<msg_handler*>(&other), static_cast<msg_handler*>(&bare),
          static_cast<msg_handler*>(&h), static_cast<msg_handler*>(nullptr)}) {
        EXPECT_FALSE(h.set_replacer(candidate));
    }
    // Refused handlers are left alone: they still work.
    recording_channel ch;
    EXPECT_EQ(other.on_message(&ch, make_cmd(1, 1), ""), 11);
}
