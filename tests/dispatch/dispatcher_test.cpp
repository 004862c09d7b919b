// The dispatcher: its 128 slots, every outcome of registration, removal, routing and the
// interface description.
#include <gtest/gtest.h>
#include <zor/dispatch.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/recording_channel.h"

using namespace zor;
using zor_test::make_cmd;
using zor_test::recording_channel;

namespace {

// Who has been deleted, in order.
using death_log = std::vector<std::string>;

// A named handler that records its destruction and answers every command with its own
// result. With accepts set it takes a replacer (owning it), as a stub does.
class probe : public msg_cache {
   public:
    // The count of 2 passed to the base is the length of rows, empty row included, and has to
    // change with it. A null log is allowed; the handler's death then goes unrecorded.
    probe(std::string name, death_log* log, bool accepts = false)
        : msg_cache(rows, 2), m_name(std::move(name)), m_log(log), m_accepts(accepts) {}
    // The replacer goes first, so when both share a log its name comes before its holder's.
    // Deleting a null replacer does nothing.
    ~probe() override {
        delete m_replacer;
        if (m_log) m_log->push_back(m_name);
    }
    const char* get_name() const override { return m_name.c_str(); }
    // Returning true takes ownership; returning false leaves the handler with the caller, and the
    // tests below expect the dispatcher to delete it then. One replacer is the limit: a second is
    // refused while the first is held, so the first is never lost.
    bool set_replacer(msg_handler* handler) override {
        if (!m_accepts || m_replacer != nullptr) return false;
        m_replacer = handler;
        return true;
    }
    // Lets a test compare addresses; ownership stays with the probe.
    msg_handler* replacer() const { return m_replacer; }

    // The result is built from the header's ifid, so a test can tell which interface id the
    // message carried: ifid 2 gives 1002. No reply is sent from here.
    int answer(channel*, const msg_hdr& hdr, const char*) { return 1000 + hdr.ifid; }

   private:
    static const method rows[2];
    std::string m_name;
    death_log* m_log;
    bool m_accepts;
    // Owned. Null until set_replacer accepts a handler, and not reset or exchanged afterwards.
    msg_handler* m_replacer = nullptr;
};

// A method's number is its row index. Row 0 is an empty placeholder, so answer is method 1, the
// number the dispatch tests pass to make_cmd.
const msg_cache::method probe::rows[2] = {
    {nullptr, nullptr, nullptr},
    {"answer", to_msg_fun(&probe::answer), "answers with 1000 + its slot"},
};

// A dispatcher with every slot empty.
std::unique_ptr<msg_dispatcher> empty_dispatcher() {
    // The constructor has already put meta in slot 1. Clearing removes it, so automatic placement
    // starts at slot 1 and the handler count at 0.
    auto d = std::make_unique<msg_dispatcher>();
    d->clear();
    return d;
}

}  // namespace

// Slot 0 counts toward the 128 of get_max_handler, yet it is as empty as slots 2 to 127; a new
// dispatcher therefore reports one handler.
TEST(dispatcher_slots, new_dispatcher_holds_meta_in_slot_1) {
    msg_dispatcher d;
    EXPECT_EQ(d.get_handler_count(), 1u);
    EXPECT_EQ(d.get_max_handler(), 128u);
    ASSERT_NE(d.get_handler(1), nullptr);
    EXPECT_STREQ(d.get_handler(1)->get_name(), "meta");
    EXPECT_EQ(d.get_handler_type("meta"), 1);
    for (int i = 0; i < 128; ++i) {
        if (i != 1) {
            EXPECT_EQ(d.get_handler(i), nullptr) << "slot " << i;
        }
    }
}

TEST(dispatcher_slots, get_handler_outside_the_table_is_null) {
    msg_dispatcher d;
    // Index 0 lies inside the table and is null because nothing sits there. The other values lie
    // outside it on both sides, and the two extremes would expose a bounds check that overflows.
    for (int index : {0, -1, 128, 300, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(d.get_handler(index), nullptr);
    }
}

TEST(dispatcher_register, automatic_placement_takes_lowest_free_slot) {
    death_log log;
    msg_dispatcher d;
    EXPECT_EQ(d.register_handler(new probe("a", &log), false), 2);
    EXPECT_EQ(d.register_handler(new probe("b", &log), false), 3);
    EXPECT_EQ(d.get_handler_count(), 3u);
    EXPECT_EQ(d.get_handler_type("a"), 2);
    EXPECT_EQ(d.get_handler_type("b"), 3);

    // Frees slot 2 while slot 3 stays taken. The next handler must get 2; a dispatcher that merely
    // counted upward would hand out 4.
    EXPECT_EQ(d.unregister_handler(2), 0);
    EXPECT_EQ(log, death_log{"a"});
    EXPECT_EQ(d.get_handler_count(), 2u);
    EXPECT_EQ(d.register_handler(new probe("c", &log), false), 2);
    EXPECT_EQ(d.get_handler_count(), 3u);

    // Without meta the lowest usable slot is 1, not 0.
    auto e = empty_dispatcher();
    EXPECT_EQ(e->register_handler(new probe("a", &log), false), 1);
    EXPECT_EQ(e->register_handler(new probe("b", &log), false), 2);
    EXPECT_EQ(e->get_handler_count(), 2u);
}

// A second handler under a registered name, automatic placement. The slot's handler is "a"
// (refuses replacers) or "s" (takes one).
TEST(dispatcher_register, registered_name_automatic) {
    // In each row exactly one of deleted and held is true: registration either destroys the
    // newcomer or passes it to the handler already there, so nobody is left to free it.
    struct row {
        const char* name;
        bool replace;
        int result;
        bool deleted;  // the newcomer
        bool held;     // the newcomer is the registered handler's replacer
    };
    // Without replace the answer is ERR_EXISTS, whether or not the handler would take a replacer.
    // With replace the registered handler decides: a refusal gives ERR_LOCKED, acceptance gives
    // the slot of the holder, here 3.
    const row rows[] = {
        {"a", false, ERR_EXISTS, true, false},
        {"a", true, ERR_LOCKED, true, false},
        {"s", false, ERR_EXISTS, true, false},
        {"s", true, 3, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + (r.replace ? " replace" : " keep"));
        // Two logs are needed because the newcomer bears the same name as a registered handler; in
        // a single log nobody could tell which of the two had died.
        death_log log, newcomer_log;  // outlive the dispatcher, whose handlers write them
        msg_dispatcher d;
        ASSERT_EQ(d.register_handler(new probe("a", &log), false), 2);
        ASSERT_EQ(d.register_handler(new probe("s", &log, true), false), 3);
        // After registration this pointer may be dangling. It is read again only in the row where
        // the newcomer is held, and there it is still alive.
        probe* newcomer = new probe(r.name, &newcomer_log);
        EXPECT_RESULT(d.register_handler(newcomer, r.replace), r.result);
        // Meta, "a" and "s" make 3. A held replacer adds nothing, since it occupies no slot.
        EXPECT_EQ(d.get_handler_count(), 3u);
        EXPECT_EQ(newcomer_log.size(), r.deleted ? 1u : 0u);
        // The downcast holds because slot 3 was filled with a probe and no outcome in the table
        // exchanges the slot's own handler.
        auto* s = static_cast<probe*>(d.get_handler(3));
        EXPECT_EQ(s->replacer(), r.held ? newcomer : nullptr);
        EXPECT_TRUE(log.empty());
        // A held replacer goes with the handler that holds it.
        d.clear();
        // One death in every row: a refused newcomer died during registration, a held one dies now
        // with "s". A count of 2 would mean it was deleted twice.
        EXPECT_EQ(newcomer_log.size(), 1u);
    }
}

// Requested slots. The table starts with "a" in slot 5 (refuses replacers), "s" in slot 6
// (takes one) and slot 7 empty.
TEST(dispatcher_register, requested_slot_outcomes) {
    // result and placed_in can differ: an accepted replacer returns 6, the slot of its holder, but
    // placed_in stays 0 because the slot still points to "s".
    struct row {
        const char* what;
        int index;
        const char* name;
        bool replace;
        int result;
        bool deleted;
        int placed_in;  // the slot that holds the newcomer afterwards, 0 for none
        bool held;      // the newcomer is the replacer of "s"
    };
    // The name matters before the slot does. A name registered elsewhere is refused even with
    // replace set, and a replacer is offered only when the requested slot is the one bearing that
    // name. Replace never evicts a handler of another name: "n" for slot 6 fails although "s"
    // takes replacers.
    const row rows[] = {
        {"name elsewhere, keep", 7, "a", false, ERR_EXISTS, true, 0, false},
        {"name elsewhere, replace", 7, "a", true, ERR_EXISTS, true, 0, false},
        {"name elsewhere, occupied slot", 6, "a", true, ERR_EXISTS, true, 0, false},
        {"name here, replace, accepted", 6, "s", true, 6, false, 0, true},
        {"name here, replace, refused", 5, "a", true, ERR_LOCKED, true, 0, false},
        {"name here, keep", 5, "a", false, ERR_EXISTS, true, 0, false},
        {"name here, keep, would accept", 6, "s", false, ERR_EXISTS, true, 0, false},
        {"new name, occupied, keep", 5, "n", false, ERR_EXISTS, true, 0, false},
        {"new name, occupied, replace", 6, "n", true, ERR_EXISTS, true, 0, false},
        {"new name, empty slot", 7, "n", false, 7, false, 7, false},
        {"new name, empty slot, replace", 7, "n", true, 7, false, 7, false},
        {"new name, last slot", 127, "n", false, 127, false, 127, false},
        {"index 0 places automatically", 0, "n", false, 1, false, 1, false},
        {"negative index places automatically", -4, "n", false, 1, false, 1, false},
        {"automatic placement keeps its rules", 0, "a", false, ERR_EXISTS, true, 0, false},
        {"index 128", 128, "n", false, ERR_NOT_FOUND, true, 0, false},
        {"index far out", 100000, "n", true, ERR_NOT_FOUND, true, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        death_log log, newcomer_log;  // outlive the dispatcher, whose handlers write them
        // Meta is left out so that slot 1 is free for the rows placed automatically and the count
        // before the newcomer is 2.
        auto d = empty_dispatcher();
        ASSERT_EQ(d->register_handler(5, new probe("a", &log), false), 5);
        ASSERT_EQ(d->register_handler(6, new probe("s", &log, true), false), 6);
        probe* newcomer = new probe(r.name, &newcomer_log);
        EXPECT_RESULT(d->register_handler(r.index, newcomer, r.replace), r.result);
        EXPECT_EQ(newcomer_log.size(), r.deleted ? 1u : 0u);
        // The count rises from 2 to 3 only when the newcomer got a slot of its own; being refused
        // or held leaves it at 2.
        EXPECT_EQ(d->get_handler_count(), r.placed_in ? 3u : 2u);
        if (r.placed_in) {
            EXPECT_EQ(d->get_handler(r.placed_in), newcomer);
        }
        // Whatever the outcome, the two handlers registered first keep their slots.
        EXPECT_STREQ(d->get_handler(5)->get_name(), "a");
        EXPECT_STREQ(d->get_handler(6)->get_name(), "s");
        EXPECT_EQ(static_cast<probe*>(d->get_handler(6))->replacer(), r.held ? newcomer : nullptr);
        EXPECT_TRUE(log.empty());
    }
}

TEST(dispatcher_register, full_table_refuses_and_deletes) {
    death_log log;
    msg_dispatcher d;
    // Fills slots 2 to 127, which is 126 handlers. With meta that makes 127, the most the slots
    // take, as slot 0 is not given out.
    for (int i = 2; i < 128; ++i)
        ASSERT_EQ(d.register_handler(new probe("h" + std::to_string(i), &log), false), i);
    EXPECT_EQ(d.get_handler_count(), 127u);
    EXPECT_EQ(d.get_handler_type("h127"), 127);
    EXPECT_RESULT(d.register_handler(new probe("late", &log), false), ERR_NO_SLOT);
    EXPECT_EQ(log, death_log{"late"});
    // Index 0 asks for automatic placement, so it meets the same full table. Replace does not
    // help, because no handler bears this name.
    EXPECT_RESULT(d.register_handler(0, new probe("later", &log), true), ERR_NO_SLOT);
    EXPECT_EQ(d.get_handler_count(), 127u);
    // Both newcomers died and none of the registered handlers did.
    EXPECT_EQ(log, (death_log{"late", "later"}));
}

TEST(dispatcher_register, null_handler_is_refused) {
    msg_dispatcher d;
    EXPECT_RESULT(d.register_handler(nullptr, false), ERR_NOT_FOUND);
    EXPECT_RESULT(d.register_handler(nullptr, true), ERR_NOT_FOUND);
    EXPECT_RESULT(d.register_handler(5, nullptr, false), ERR_NOT_FOUND);
    // Index 500 with a real handler would give ERR_NOT_FOUND as well; here both arguments are bad
    // and the call must still return cleanly.
    EXPECT_RESULT(d.register_handler(500, nullptr, false), ERR_NOT_FOUND);
    EXPECT_EQ(d.get_handler_count(), 1u);
}

// Passing a handler that already sits in the table is a caller's mistake; refusing it must
// not delete the object that the slot still points to.
TEST(dispatcher_register, handler_already_in_the_table_is_not_deleted) {
    death_log log;
    msg_dispatcher d;
    // It accepts replacers on purpose. If the dispatcher did not recognise the same object,
    // replace would make this handler its own replacer, and its destructor would then delete
    // itself again.
    probe* a = new probe("a", &log, true);
    ASSERT_EQ(d.register_handler(a, false), 2);
    EXPECT_RESULT(d.register_handler(a, true), ERR_EXISTS);
    EXPECT_RESULT(d.register_handler(2, a, true), ERR_EXISTS);
    // Slot 9 is empty, so the refusal comes from the handler being registered already, not from
    // the slot.
    EXPECT_RESULT(d.register_handler(9, a, false), ERR_EXISTS);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(a->replacer(), nullptr);
    EXPECT_EQ(d.get_handler(2), a);
    EXPECT_EQ(d.get_handler_count(), 2u);
}

TEST(dispatcher_register, names_compare_exactly) {
    death_log log;
    msg_dispatcher d;
    // A different case, a shorter prefix and a trailing blank each count as a new name and get a
    // slot; a looser comparison would return ERR_EXISTS against meta.
    ASSERT_EQ(d.register_handler(new probe("Meta", &log), false), 2);
    ASSERT_EQ(d.register_handler(new probe("met", &log), false), 3);
    ASSERT_EQ(d.register_handler(new probe("meta ", &log), false), 4);
    EXPECT_EQ(d.get_handler_type("meta"), 1);
    EXPECT_EQ(d.get_handler_type("Meta"), 2);
    // "me" begins both "met" and "meta" but equals neither. The empty and the null name are
    // lookups that find nothing, not errors of another kind.
    EXPECT_RESULT(d.get_handler_type("me"), ERR_NOT_FOUND);
    EXPECT_RESULT(d.get_handler_type(""), ERR_NOT_FOUND);
    EXPECT_RESULT(d.get_handler_type(nullptr), ERR_NOT_FOUND);
    EXPECT_TRUE(log.empty());
}

namespace {

// Reaches the table directly, to put a handler where registration never does.
class open_table : public msg_dispatcher {
   public:
    // The count is raised by hand because registration is bypassed. What the slot held before is
    // neither deleted nor subtracted, so the slot must be empty.
    void put(int slot, msg_handler* h) {
        m_handlers[slot] = h;
        ++m_handler_count;
    }
};

}  // namespace

// Slot 0 is outside every name lookup and automatic placement, even when something sits
// there.
TEST(dispatcher_slots, slot_0_is_never_looked_at) {
    death_log log;
    open_table d;
    d.put(0, new probe("zero", &log));
    EXPECT_RESULT(d.get_handler_type("zero"), ERR_NOT_FOUND);
    // The same name again is no duplicate here, since the search does not see slot 0; it gets slot
    // 2, the first one after meta.
    EXPECT_EQ(d.register_handler(new probe("zero", &log), false), 2);
    EXPECT_TRUE(log.empty());
    // Unlike lookup and placement, clearing does cover slot 0, so both handlers are deleted.
    d.clear();
    EXPECT_EQ(log, (death_log{"zero", "zero"}));
}

TEST(dispatcher_unregister, removes_and_deletes) {
    death_log log;
    msg_dispatcher d;
    ASSERT_EQ(d.register_handler(new probe("a", &log), false), 2);
    // Removing from an empty slot inside the table succeeds and leaves the count alone; a blind
    // decrement would make it drift. Slot 0 is treated the same way.
    EXPECT_EQ(d.unregister_handler(9), 0);
    EXPECT_EQ(d.get_handler_count(), 2u);
    EXPECT_EQ(d.unregister_handler(0), 0);
    EXPECT_EQ(d.get_handler_count(), 2u);
    EXPECT_EQ(d.unregister_handler(2), 0);
    EXPECT_EQ(log, death_log{"a"});
    EXPECT_EQ(d.get_handler(2), nullptr);
    // The slot was emptied by the first removal, so a repeat finds nothing to delete.
    EXPECT_EQ(d.unregister_handler(2), 0);
    EXPECT_EQ(d.get_handler_count(), 1u);
    // The meta interface is removed like any other.
    EXPECT_EQ(d.unregister_handler(1), 0);
    EXPECT_EQ(d.get_handler_count(), 0u);
    EXPECT_RESULT(d.get_handler_type("meta"), ERR_NOT_FOUND);
}

TEST(dispatcher_unregister, index_outside_the_table) {
    msg_dispatcher d;
    // 0 is missing from this list because it is inside the table, where removal returns 0 even if
    // the slot is empty.
    for (int index : {-1, 128, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(index);
        EXPECT_RESULT(d.unregister_handler(index), ERR_NOT_FOUND);
    }
    EXPECT_EQ(d.get_handler_count(), 1u);
}

TEST(dispatcher_unregister, clear_and_destruction_delete_everything) {
    death_log log;
    {
        msg_dispatcher d;
        // These land in slots 2, 40 and 127, so clearing has to pass over long runs of empty slots
        // and reach the very last one.
        d.register_handler(new probe("a", &log), false);
        d.register_handler(40, new probe("b", &log), false);
        d.register_handler(127, new probe("c", &log), false);
        d.clear();
        EXPECT_EQ(log, (death_log{"a", "b", "c"}));
        EXPECT_EQ(d.get_handler_count(), 0u);
        for (int i = 0; i < 128; ++i) EXPECT_EQ(d.get_handler(i), nullptr) << "slot " << i;
        for (const char* name : {"meta", "a", "b", "c"}) {
            SCOPED_TRACE(name);
            EXPECT_RESULT(d.get_handler_type(name), ERR_NOT_FOUND);
        }
        // A second clear must find nothing left to delete, and the dispatcher has to stay usable:
        // the two handlers registered next are left for its destructor.
        d.clear();
        EXPECT_EQ(d.get_handler_count(), 0u);
        d.register_handler(new probe("d", &log), false);
        d.register_handler(new probe("e", &log), false);
    }
    // "a", "b" and "c" appear once each, so the destructor did not delete again what clear had
    // already removed.
    EXPECT_EQ(log, (death_log{"a", "b", "c", "d", "e"}));
}

TEST(dispatcher_dispatch, hands_message_to_the_slot) {
    death_log log;
    msg_dispatcher d;
    ASSERT_EQ(d.register_handler(new probe("a", &log), false), 2);
    recording_channel ch(&d);
    // 1002 is 1000 plus slot 2: the handler's result comes back unchanged. Being positive, it
    // causes no error reply, although the method itself answered nothing.
    EXPECT_EQ(d.dispatch(&ch, make_cmd(2, 1), ""), 1002);
    EXPECT_TRUE(ch.sent.empty());
}

// Messages for which no handler exists. Every message that is not a reply is answered:
// a command with ERR_NOT_FOUND, a message with neither bit with ERR_BAD_FLAG. A reply
// (both bits included) is consumed, never answered.
TEST(dispatcher_dispatch, empty_slot) {
    // result is what dispatch returns to its caller, answered whether the peer hears of it. They
    // are separate: a reply to an empty slot returns ERR_NOT_FOUND yet sends nothing.
    struct row {
        const char* what;
        unsigned ifid;
        uint8_t flag;
        int result;
        bool answered;
    };
    const row rows[] = {
        {"command to an empty slot", 9, FLAG_COMMAND, ERR_NOT_FOUND, true},
        {"command to slot 0", 0, FLAG_COMMAND, ERR_NOT_FOUND, true},
        {"command with ifid 300", 300, FLAG_COMMAND, ERR_NOT_FOUND, true},
        {"command with ifid 65535", 65535, FLAG_COMMAND, ERR_NOT_FOUND, true},
        {"command with an unknown bit", 9, FLAG_COMMAND | 0x80, ERR_NOT_FOUND, true},
        {"both bits", 9, FLAG_COMMAND | FLAG_REPLY, ERR_NOT_FOUND, false},
        {"reply", 9, FLAG_REPLY, ERR_NOT_FOUND, false},
        {"neither bit", 9, 0x00, ERR_BAD_FLAG, true},
        {"other bit", 9, 0x04, ERR_BAD_FLAG, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        msg_dispatcher d;
        recording_channel ch(&d);
        // Method 7 and serial 41 are values the reply has to echo. The size of 4 is "abc" with its
        // terminating NUL.
        msg_hdr hdr = make_cmd(r.ifid, 7, 41, 4);
        hdr.flag = r.flag;
        EXPECT_RESULT(d.dispatch(&ch, hdr, "abc"), r.result);
        if (!r.answered) {
            EXPECT_TRUE(ch.sent.empty());
            continue;
        }
        ASSERT_EQ(ch.sent.size(), 1u);
        // A bare 24-byte header with no text behind it, which is why its size field must be 0.
        ASSERT_EQ(ch.sent[0].bytes.size(), 24u);
        const msg_hdr h = ch.sent[0].hdr();
        EXPECT_EQ(h.magic, MSG_MAGIC);
        EXPECT_EQ(h.flag, FLAG_REPLY);
        EXPECT_RESULT(h.hret, r.result);
        EXPECT_EQ(h.size, 0);
        EXPECT_EQ(h.ifid, hdr.ifid);
        EXPECT_EQ(h.method, 7);
        // The command's serial moves into the reply field, which lets the caller match the answer
        // to its call; the reply's own serial stays 0.
        EXPECT_EQ(h.reply, 41u);
        EXPECT_EQ(h.serial, 0u);
        EXPECT_EQ(h.aux, 1);
    }
}

TEST(dispatcher_dispatch, unsendable_error_reply_still_gives_not_found) {
    msg_dispatcher d;
    recording_channel ch(&d);
    // Two ways to fail: first no buffer is to be had, then the buffer is filled but transmitting
    // it returns -7. Neither code may hide the ERR_NOT_FOUND that started it.
    ch.refuse_buffers = true;
    EXPECT_RESULT(d.dispatch(&ch, make_cmd(9, 1), ""), ERR_NOT_FOUND);
    ch.refuse_buffers = false;
    ch.transmit_result = -7;
    EXPECT_RESULT(d.dispatch(&ch, make_cmd(9, 1), ""), ERR_NOT_FOUND);
    // Only the second attempt got as far as the channel's record, and it was made once: a failed
    // error reply is not itself answered with another.
    EXPECT_EQ(ch.sent.size(), 1u);
}

namespace {

// Holds its own copy of the name, so the result stays valid after the XML tree is gone.
struct msgif {
    int ifno;
    std::string name;
};

// Prints under a fresh root and reads its child elements back in document order. A missing or
// non-numeric ifno becomes 0 through atoi, which matches none of the numbers the tests expect.
std::vector<msgif> printed(const msg_dispatcher& d) {
    vodavu::xml_node root(vodavu::share_str("messages"), vodavu::xml_node::element);
    d.print(root);
    std::vector<msgif> out;
    for (vodavu::xpath_iter it = root.find("*"); !it.IsDone(); ++it) {
        const vodavu::xml_node n = *it;
        EXPECT_STREQ(n.name(), "msgif");
        out.push_back({std::atoi(n.get_value("@ifno").c_str()), n.get_value("@name").c_str()});
    }
    return out;
}

}  // namespace

TEST(dispatcher_print, one_element_per_slot_in_order) {
    death_log log;
    auto d = empty_dispatcher();
    EXPECT_TRUE(printed(*d).empty());

    // Registered as 3, 127, 1 so that the expected order 1, 3, 127 can only come from the slot
    // numbers, not from the order of registration.
    ASSERT_EQ(d->register_handler(3, new probe("three", &log), false), 3);
    ASSERT_EQ(d->register_handler(127, new probe("last", &log), false), 127);
    ASSERT_EQ(d->register_handler(1, new probe("one", &log), false), 1);
    const std::vector<msgif> got = printed(*d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ifno, 1);
    EXPECT_EQ(got[0].name, "one");
    EXPECT_EQ(got[1].ifno, 3);
    EXPECT_EQ(got[1].name, "three");
    EXPECT_EQ(got[2].ifno, 127);
    EXPECT_EQ(got[2].name, "last");
}

TEST(dispatcher_print, element_carries_the_handler_description) {
    death_log log;
    auto d = empty_dispatcher();
    ASSERT_EQ(d->register_handler(4, new probe("p", &log), false), 4);
    vodavu::xml_node root(vodavu::share_str("messages"), vodavu::xml_node::element);
    d->print(root);
    EXPECT_STREQ(root.get_value("msgif/@ifno").c_str(), "4");
    // mcount is the table length, so it includes the empty row 0; the method value read next has
    // idx 1, the number a command would use.
    EXPECT_STREQ(root.get_value("msgif/@mcount").c_str(), "2");
    EXPECT_STREQ(root.get_value("msgif/method/@idx").c_str(), "1");
    EXPECT_STREQ(root.get_value("msgif/method/@name").c_str(), "answer");
}

/* The host's own interface, beside the slots */

// With every slot from 2 to 127 taken, the host's interface still finds its place; it is
// found by name, reached by its id, described and counted as a slot's interface is, and
// leaves no slot behind for automatic placement.
TEST(dispatcher_host, the_host_interface_takes_no_slot) {
    death_log log;
    msg_dispatcher d;
    // Takes all the slots meta leaves free, 126 of them, so the registration after the loop must
    // fail before the host interface is tried.
    for (unsigned i = 2; i < msg_dispatcher::max_handlers; ++i) {
        const std::string name = "s" + std::to_string(i);
        ASSERT_EQ(d.register_handler(new probe(name, &log), false), static_cast<int>(i));
    }
    EXPECT_EQ(d.register_handler(new probe("one_too_many", &log), false), ERR_NO_SLOT);
    ASSERT_EQ(d.register_handler(msg_dispatcher::host_ifid, new probe("host", &log), false),
              msg_dispatcher::host_ifid);
    EXPECT_EQ(d.get_handler_count(), msg_dispatcher::max_handlers);  // meta, 126, the host
    EXPECT_EQ(d.get_handler_type("host"), msg_dispatcher::host_ifid);
    ASSERT_NE(d.get_handler(msg_dispatcher::host_ifid), nullptr);
    EXPECT_STREQ(d.get_handler(msg_dispatcher::host_ifid)->get_name(), "host");
    // The host id is matched exactly; the id just below it belongs to nobody.
    EXPECT_EQ(d.get_handler(msg_dispatcher::host_ifid - 1), nullptr);
    // Still full: the host's place is not a slot for anyone else.
    EXPECT_EQ(d.register_handler(new probe("still_too_many", &log), false), ERR_NO_SLOT);

    recording_channel ch(&d);
    // The text may be null because the header announces size 0. The result shows that the header
    // kept the host id on its way to the handler.
    EXPECT_EQ(d.dispatch(&ch, make_cmd(msg_dispatcher::host_ifid, 1, 5, 0), nullptr),
              1000 + msg_dispatcher::host_ifid);

    const std::vector<msgif> got = printed(d);
    // The host comes after all the slots, so the last but one element is slot 127.
    ASSERT_EQ(got.size(), msg_dispatcher::max_handlers);
    EXPECT_EQ(got[got.size() - 2].ifno, 127);
    EXPECT_EQ(got.back().ifno, msg_dispatcher::host_ifid);
    EXPECT_EQ(got.back().name, "host");

    EXPECT_EQ(d.unregister_handler(msg_dispatcher::host_ifid), 0);
    EXPECT_EQ(d.get_handler(msg_dispatcher::host_ifid), nullptr);
    EXPECT_EQ(d.get_handler_type("host"), ERR_NOT_FOUND);
    // The host interface was counted when it was added, so its removal takes the count from 128
    // back to the 127 filled slots.
    EXPECT_EQ(d.get_handler_count(), msg_dispatcher::max_handlers - 1);
    ASSERT_FALSE(log.empty());
    // The two refused handlers died earlier and are in the log as well, so only the last entry is
    // compared.
    EXPECT_EQ(log.back(), "host");
}

// One host interface, under a name no slot bears, in every order of the two; the refused
// handler is deleted, the registered one stays; a replacer for it is refused as for any
// interface that takes none.
TEST(dispatcher_host, one_host_interface_under_a_name_of_its_own) {
    // Index 0 in a step asks for automatic placement. A result of 0 or more means the handler was
    // placed, a negative one that it was refused and deleted.
    struct step {
        int index;
        const char* name;
        bool replace;
        int result;
    };
    struct case_ {
        const char* what;
        std::vector<step> steps;
    } cases[] = {
        {"a second host interface",
         {{msg_dispatcher::host_ifid, "h", false, msg_dispatcher::host_ifid},
          {msg_dispatcher::host_ifid, "other", false, ERR_EXISTS}}},
        {"a host interface under a slot's name",
         {{0, "h", false, 2}, {msg_dispatcher::host_ifid, "h", false, ERR_EXISTS}}},
        {"a slot under the host interface's name",
         {{msg_dispatcher::host_ifid, "h", false, msg_dispatcher::host_ifid},
          {0, "h", false, ERR_EXISTS},
          {5, "h", false, ERR_EXISTS}}},
        {"a replacer the host interface refuses",
         {{msg_dispatcher::host_ifid, "h", false, msg_dispatcher::host_ifid},
          {0, "h", true, ERR_LOCKED}}},
    };
    for (const case_& c : cases) {
        SCOPED_TRACE(c.what);
        death_log log;
        msg_dispatcher d;
        // Starts at 1 for meta, which each new dispatcher already holds.
        unsigned placed = 1;
        for (const step& s : c.steps) {
            // Deaths are counted around each step because all handlers of a case share one log,
            // and several bear the same name.
            const size_t deaths = log.size();
            EXPECT_EQ(d.register_handler(s.index, new probe(s.name, &log), s.replace), s.result);
            if (s.result >= 0) {
                ++placed;
                EXPECT_EQ(log.size(), deaths);
            } else {
                EXPECT_EQ(log.size(), deaths + 1);  // the refused one, and only it
            }
        }
        EXPECT_EQ(d.get_handler_count(), placed);
        // The first step of each case places "h" and all later ones are refused, so the name must
        // still lead to where that first step put it.
        const int at = d.get_handler_type("h");
        ASSERT_GE(at, 0);
        EXPECT_EQ(at, c.steps[0].result);
    }
}

// clear() deletes the host interface with the rest.
TEST(dispatcher_host, clear_deletes_the_host_interface) {
    death_log log;
    {
        msg_dispatcher d;
        ASSERT_EQ(d.register_handler(msg_dispatcher::host_ifid, new probe("host", &log), false),
                  msg_dispatcher::host_ifid);
        d.clear();
        EXPECT_EQ(log, death_log{"host"});
        EXPECT_EQ(d.get_handler_count(), 0u);
        // The host's place is emptied along with the deletion; a pointer left there would be
        // deleted again when the dispatcher is destroyed.
        EXPECT_EQ(d.get_handler(msg_dispatcher::host_ifid), nullptr);
    }
    EXPECT_EQ(log, death_log{"host"});  // and only once
}
