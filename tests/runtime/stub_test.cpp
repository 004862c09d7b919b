// The message stub on its own: answers from configuration, the replacer rules and what
// changes once a replacer is in place. Loading real plugins is in lazy_load_test.cpp.
#include <gtest/gtest.h>
#include <zor/runtime.h>

#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "support/recording_channel.h"

namespace {

using zor::ERR_NO_ENTRY;

// Uses EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
// checks. After a failed parse the node is still returned, and the calling test goes on with
// whatever was read.
vodavu::xml_node parse_element(const char* text) {
    vodavu::xml_reader reader;
    EXPECT_EQ(reader.load_text(text, std::strlen(text)), 0);
    vodavu::xml_node node(vodavu::share_str(""), vodavu::xml_node::element);
    EXPECT_EQ(node.read(reader, false, true), 0);
    return node;
}

// Two elements give three rows once loaded, because load_conf puts a row of its own at id 0: "a"
// becomes id 1 and "b" id 2.
const char* const two_methods =
    "<interface><method name=\"a\" desc=\"x\"/><method name=\"b\" desc=\"y\"/></interface>";

// What print writes, read back as a document whose top element is "msgif".
std::string printed(const zor::msg_handler& h) {
    // The element is named by the caller, not by print, so this name has to match the one msgif_of
    // looks up.
    vodavu::xml_node node(vodavu::share_str("msgif"), vodavu::xml_node::element);
    h.print(node);
    std::ostringstream out;
    node.write(out, true);
    return out.str();
}

// The returned node is only a handle into doc, so the caller supplies the document and must keep
// it alive as long as the node is used.
pugi::xml_node msgif_of(pugi::xml_document& doc, const std::string& text) {
    EXPECT_TRUE(doc.load_string(text.c_str())) << text;
    return doc.child("msgif");
}

// A plain handler that notes its deletion and which object its method ran on.
class probe_handler : public zor::msg_cache {
   public:
    // The name is kept as a pointer, not copied, so it must outlive the handler. The deleted flag
    // may be null when a test has no interest in the deletion.
    probe_handler(const char* name, bool* deleted)
        : msg_cache(s_rows, 4), m_name(name), m_deleted(deleted) {}
    ~probe_handler() override {
        if (m_deleted) *m_deleted = true;
    }
    const char* get_name() const override { return m_name; }

    // Shared by all probes and never cleared by them. A test resets it to null before each
    // command, otherwise a value left from an earlier call would satisfy the check.
    static const zor::msg_handler* s_ran_on;

   protected:
    // Serves both named rows, ids 1 and 3. Storing this proves which object the dispatcher invoked
    // the method on, which the reply text alone cannot, since stub and replacer may share a name.
    int do_who(zor::channel* ch, const zor::msg_hdr& hdr, const char*) {
        s_ran_on = this;
        return ch->send_reply(hdr, 0, "probe=%s;", m_name);
    }

   private:
    // The index in this table is the method id. Row 2 is left empty on purpose of the lookups: it
    // counts towards the 4 rows but has no name and no method, while row 3 has a method and a null
    // description.
    static const method s_rows[4];
    const char* m_name;
    bool* m_deleted;
};
const zor::msg_handler* probe_handler::s_ran_on = nullptr;
const zor::msg_cache::method probe_handler::s_rows[4] = {
    {nullptr, nullptr, nullptr},
    {"who", zor::to_msg_fun(&probe_handler::do_who), "real who"},
    {nullptr, nullptr, nullptr},
    {"third", zor::to_msg_fun(&probe_handler::do_who), nullptr},
};

// Publishes rt for the life of the guard.
struct published {
    // Declare the guard after the runtime it publishes, so that it is destroyed first and the
    // global pointer never outlives its object. It ends by setting null, not the previous value,
    // so guards do not nest. Null is accepted for a test that wants no runtime.
    explicit published(zor::zorcore* rt) { set_zor(rt); }
    ~published() { set_zor(nullptr); }
};

// The record starts zeroed, and both copies are bounded by the size of their field. The path leads
// to no file, so a load attempted from this record fails.
zor::plugin_conf conf_named(const char* name) {
    zor::plugin_conf conf{};
    vodavu::str::nstrcpy(conf.name, sizeof conf.name, name);
    vodavu::str::nstrcpy(conf.path, sizeof conf.path, "/nonexistent/plugin.so");
    return conf;
}

// Of the 70 characters given, the first 63 remain. A null name is accepted and reads back as an
// empty string, not as null.
TEST(msg_stub, a_long_name_is_cut_to_63_characters) {
    const std::string name(70, 'n');
    zor::msg_stub stub(name.c_str(), nullptr);
    EXPECT_EQ(std::string(stub.get_name()), name.substr(0, 63));
    zor::msg_stub unnamed(nullptr, nullptr);
    EXPECT_STREQ(unnamed.get_name(), "");
}

TEST(msg_stub, configured_methods_answer_lookups) {
    zor::msg_stub stub("calc", nullptr);
    ASSERT_EQ(stub.load_conf(parse_element(two_methods)), 0);
    // Row 0 is counted too: 1 + 2 configured methods = 3.
    EXPECT_EQ(stub.get_method_count(), 3);
    struct row {
        int id;
        const char* name;
        const char* desc;
    };
    // Ids -1 and 3 lie just outside the valid range 0 to 2 and give null. Id 0 is inside it, so it
    // gives a string even though no configured method stands there.
    const row rows[] = {
        {-1, nullptr, nullptr}, {0, "", ""}, {1, "a", "x"}, {2, "b", "y"}, {3, nullptr, nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        if (r.name == nullptr) {
            EXPECT_EQ(stub.get_method_name(r.id), nullptr);
            EXPECT_EQ(stub.get_method_desc(r.id), nullptr);
        } else {
            EXPECT_STREQ(stub.get_method_name(r.id), r.name);
            EXPECT_STREQ(stub.get_method_desc(r.id), r.desc);
        }
    }
    EXPECT_EQ(stub.name2id("b"), 2);
    EXPECT_EQ(stub.name2id("a"), 1);
    EXPECT_EQ(stub.name2id(""), 0);
    EXPECT_EQ(stub.name2id("c"), -1);
}

// Each load brings its own leading row, so two loads give 3 + 3 = 6 rows: the second "a" and "b"
// sit at ids 4 and 5, behind the leading row 3. A lookup by name returns the first match, so "b"
// is still 2 and the later copy is reached only by id.
TEST(msg_stub, a_second_load_conf_appends) {
    zor::msg_stub stub("calc", nullptr);
    const vodavu::xml_node node = parse_element(two_methods);
    ASSERT_EQ(stub.load_conf(node), 0);
    ASSERT_EQ(stub.load_conf(node), 0);
    EXPECT_EQ(stub.get_method_count(), 6);
    EXPECT_STREQ(stub.get_method_name(3), "");
    EXPECT_STREQ(stub.get_method_name(4), "a");
    EXPECT_STREQ(stub.get_method_name(5), "b");
    EXPECT_STREQ(stub.get_method_desc(5), "y");
    EXPECT_EQ(stub.name2id("b"), 2);
}

// Ids follow the position of the elements, so a nameless one must keep its row or the ids after it
// would shift. Here it takes id 1, and the two "a" methods take 2 and 3, of which the name lookup
// finds the lower.
TEST(msg_stub, methods_without_a_name_or_desc_still_take_their_row) {
    zor::msg_stub stub("calc", nullptr);
    ASSERT_EQ(stub.load_conf(parse_element(
                  "<i><method desc=\"nameless\"/><method name=\"a\"/><method name=\"a\"/></i>")),
              0);
    EXPECT_EQ(stub.get_method_count(), 4);
    EXPECT_STREQ(stub.get_method_name(1), "");
    EXPECT_STREQ(stub.get_method_desc(1), "nameless");
    EXPECT_STREQ(stub.get_method_desc(2), "");
    EXPECT_EQ(stub.name2id("a"), 2);
    pugi::xml_document doc;
    const pugi::xml_node msgif = msgif_of(doc, printed(stub));
    // print leaves out rows without a name: of the 4 rows, 0 and 1 are skipped and the two called
    // "a" are written.
    EXPECT_EQ(std::distance(msgif.children("method").begin(), msgif.children("method").end()), 2);
}

// The row at id 0 comes with load_conf, so a stub that never loaded any has not even that one, and
// id 0 is out of range.
TEST(msg_stub, without_configuration_it_has_no_methods) {
    zor::msg_stub stub("calc", nullptr);
    EXPECT_EQ(stub.get_method_count(), 0);
    EXPECT_EQ(stub.get_method_name(0), nullptr);
    EXPECT_EQ(stub.get_method_desc(0), nullptr);
    EXPECT_EQ(stub.name2id(""), -1);
    pugi::xml_document doc;
    const pugi::xml_node msgif = msgif_of(doc, printed(stub));
    // The default of -1 tells a missing attribute from a real count of 0.
    EXPECT_EQ(msgif.attribute("mcount").as_int(-1), 0);
    EXPECT_FALSE(msgif.child("method"));
}

// mcount is 3 because it includes row 0, yet only ids 1 and 2 are printed. The plugin attribute
// takes its value from the record, with a fixed placeholder when the stub was given none.
TEST(msg_stub, print_before_the_load_describes_the_configuration) {
    struct row {
        const char* what;
        bool with_conf;
        const char* plugin;
    };
    const row rows[] = {{"with record", true, "calcplugin"}, {"without record", false, "[NULL]"}};
    zor::plugin_conf conf = conf_named("calcplugin");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        zor::msg_stub stub("calc", r.with_conf ? &conf : nullptr);
        ASSERT_EQ(stub.load_conf(parse_element(two_methods)), 0);
        pugi::xml_document doc;
        const pugi::xml_node msgif = msgif_of(doc, printed(stub));
        EXPECT_STREQ(msgif.attribute("name").value(), "calc");
        EXPECT_EQ(msgif.attribute("mcount").as_int(-1), 3);
        EXPECT_STREQ(msgif.attribute("loaded").value(), "0");
        EXPECT_STREQ(msgif.attribute("plugin").value(), r.plugin);
        pugi::xml_node m = msgif.child("method");
        ASSERT_TRUE(m);
        EXPECT_EQ(m.attribute("idx").as_int(-1), 1);
        EXPECT_STREQ(m.attribute("name").value(), "a");
        EXPECT_STREQ(m.attribute("desc").value(), "x");
        m = m.next_sibling("method");
        ASSERT_TRUE(m);
        EXPECT_EQ(m.attribute("idx").as_int(-1), 2);
        EXPECT_STREQ(m.attribute("name").value(), "b");
        EXPECT_STREQ(m.attribute("desc").value(), "y");
        EXPECT_FALSE(m.next_sibling("method"));
    }
}

TEST(msg_stub, print_reads_an_unterminated_record_name_only_within_its_field) {
    zor::plugin_conf conf{};
    // Both fields are filled to their last byte with no terminating zero, so only a limit on the
    // length can end the read.
    std::memset(conf.name, 'p', sizeof conf.name);
    std::memset(conf.desc, 'd', sizeof conf.desc);
    zor::msg_stub stub("calc", &conf);
    pugi::xml_document doc;
    const pugi::xml_node msgif = msgif_of(doc, printed(stub));
    EXPECT_EQ(std::string(msgif.attribute("plugin").value()), std::string(63, 'p'));
}

TEST(msg_stub, replacer_rules) {
    zor::msg_stub stub("calc", nullptr);
    bool h1_deleted = false, h2_deleted = false;
    // h1 is on the heap because an accepted replacer belongs to the stub, which deletes it. h2 can
    // live on the stack because a refused one stays with the caller.
    probe_handler* h1 = new probe_handler("calc", &h1_deleted);
    probe_handler h2("calc", &h2_deleted);
    EXPECT_TRUE(stub.set_replacer(h1));
    EXPECT_EQ(stub.get_replacer(), h1);
    EXPECT_FALSE(stub.set_replacer(&h2));
    EXPECT_EQ(stub.get_replacer(), h1);
    EXPECT_FALSE(h2_deleted);
    // Null is the one value accepted while a replacer is set: it deletes the current one and
    // leaves the place free. From here on h1 dangles. Doing it again with nothing set also
    // succeeds.
    EXPECT_TRUE(stub.set_replacer(nullptr));
    EXPECT_TRUE(h1_deleted);
    EXPECT_EQ(stub.get_replacer(), nullptr);
    EXPECT_TRUE(stub.set_replacer(nullptr));
    EXPECT_FALSE(h2_deleted);
}

TEST(msg_stub, the_stub_deletes_its_replacer) {
    // Declared outside the inner scope, since the probe writes to it while the stub is being
    // destroyed.
    bool deleted = false;
    {
        zor::msg_stub stub("calc", nullptr);
        ASSERT_TRUE(stub.set_replacer(new probe_handler("calc", &deleted)));
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
}

// The configured rows are no longer consulted once a replacer is set: "a" is not found, id 1 means
// "who", and the count is the replacer's 4 instead of the configured 3.
TEST(msg_stub, after_replacement_lookups_and_print_are_the_replacers) {
    zor::plugin_conf conf = conf_named("calcplugin");
    zor::msg_stub stub("calc", &conf);
    ASSERT_EQ(stub.load_conf(parse_element(two_methods)), 0);
    probe_handler* real = new probe_handler("calc", nullptr);
    ASSERT_TRUE(stub.set_replacer(real));

    EXPECT_EQ(stub.get_method_count(), 4);
    EXPECT_STREQ(stub.get_method_name(1), "who");
    EXPECT_STREQ(stub.get_method_desc(1), "real who");
    EXPECT_EQ(stub.get_method_name(2), nullptr);
    EXPECT_EQ(stub.name2id("third"), 3);
    EXPECT_EQ(stub.name2id("a"), -1);
    EXPECT_STREQ(stub.get_name(), "calc");
    EXPECT_EQ(stub.get_method(1), real->get_method(1));
    zor::msg_handler* owner = nullptr;
    // The method pointer is a member of the replacer's class, so it must be called on the object
    // returned in owner, not on the stub that was asked.
    EXPECT_EQ(stub.find_method(3, owner), real->get_method(3));
    EXPECT_EQ(owner, real);
    EXPECT_EQ(stub.find_method(2, owner), nullptr);

    pugi::xml_document doc;
    const pugi::xml_node msgif = msgif_of(doc, printed(stub));
    EXPECT_STREQ(msgif.attribute("name").value(), "calc");
    EXPECT_EQ(msgif.attribute("mcount").as_int(-1), 4);
    EXPECT_STREQ(msgif.attribute("loaded").value(), "1");
    EXPECT_STREQ(msgif.attribute("plugin").value(), "calcplugin");
    // The replacer's own attributes come first, the stub's additions after them.
    EXPECT_STREQ(msgif.first_attribute().name(), "name");
    EXPECT_STREQ(msgif.last_attribute().name(), "plugin");
    pugi::xml_node m = msgif.child("method");
    ASSERT_TRUE(m);
    EXPECT_EQ(m.attribute("idx").as_int(-1), 1);
    EXPECT_STREQ(m.attribute("name").value(), "who");
    m = m.next_sibling("method");
    ASSERT_TRUE(m);
    // The printed idx is the method id, not a running number: with the empty row 2 skipped it goes
    // from 1 to 3. The null description of row 3 comes out as an empty attribute.
    EXPECT_EQ(m.attribute("idx").as_int(-1), 3);
    EXPECT_STREQ(m.attribute("desc").value(), "");
    EXPECT_FALSE(m.next_sibling("method"));
}

// Through a dispatcher: a replacement registered under the stub's name is handed to the
// stub, and commands to the stub's slot run on the replacer object.
TEST(msg_stub, commands_run_on_the_replacer) {
    zor::msg_dispatcher d;
    zor::msg_stub* stub = new zor::msg_stub("calc", nullptr);
    const int slot = d.register_handler(stub, false);
    ASSERT_EQ(slot, 2);
    probe_handler* real = new probe_handler("calc", nullptr);
    // With the second argument true, the existing slot is returned and no new one is taken: the
    // count stays at 2 and the dispatcher keeps holding the stub, so the slot number clients know
    // stays valid.
    ASSERT_EQ(d.register_handler(real, true), slot);
    EXPECT_EQ(d.get_handler_count(), 2u);
    EXPECT_EQ(d.get_handler(slot), stub);
    EXPECT_EQ(stub->get_replacer(), real);
    // A second replacement is refused and deleted.
    bool second_deleted = false;
    EXPECT_RESULT(d.register_handler(new probe_handler("calc", &second_deleted), true),
                  zor::ERR_LOCKED);
    EXPECT_TRUE(second_deleted);

    zor_test::recording_channel ch(&d);
    probe_handler::s_ran_on = nullptr;
    EXPECT_EQ(ch.on_message(zor_test::make_cmd(slot, 1, 7), ""), 0);
    EXPECT_EQ(probe_handler::s_ran_on, real);
    ASSERT_EQ(ch.sent.size(), 1u);
    EXPECT_EQ(ch.sent[0].text(), "probe=calc;");

    // Through "exec" as well.
    probe_handler::s_ran_on = nullptr;
    const char exec[] = "calc.third:";
    // The length counts the terminating zero, 11 + 1 = 12 bytes. "third" is resolved through the
    // stub to the replacer's id 3, and the reply carries that id along with serial 9 of the exec
    // command itself.
    EXPECT_EQ(ch.on_message(zor_test::make_cmd(1, 8, 9, sizeof exec), exec), 0);
    EXPECT_EQ(probe_handler::s_ran_on, real);
    ASSERT_EQ(ch.sent.size(), 2u);
    EXPECT_EQ(ch.sent[1].hdr().method, 3);
    EXPECT_EQ(ch.sent[1].hdr().reply, 9u);

    // A method id the replacer lacks.
    EXPECT_EQ(ch.on_message(zor_test::make_cmd(slot, 2, 11), ""), 0);
    ASSERT_EQ(ch.sent.size(), 3u);
    EXPECT_RESULT(ch.sent[2].hdr().hret, ERR_NO_ENTRY);

    // Replies to the stub's slot are consumed without an answer.
    zor::msg_hdr reply = zor_test::make_cmd(slot, 1, 12);
    reply.flag = zor::FLAG_REPLY;
    EXPECT_EQ(ch.on_message(reply, ""), 0);
    EXPECT_EQ(ch.sent.size(), 3u);
}

TEST(msg_stub, without_a_replacer_or_a_way_to_load_there_is_no_method) {
    zor::plugin_conf conf = conf_named("calcplugin");
    struct row {
        const char* what;
        bool publish;
        zor::plugin_conf* conf;
    };
    // Each row takes away one of the two things a load needs: the first has a record but no
    // published runtime, the second a runtime but no record. The configured names alone yield no
    // callable method, and no plugin gets registered in either case.
    const row rows[] = {{"no runtime", false, &conf}, {"no record", true, nullptr}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        zor::zorcore rt;
        published guard(r.publish ? &rt : nullptr);
        zor::msg_stub stub("calc", r.conf);
        ASSERT_EQ(stub.load_conf(parse_element(two_methods)), 0);
        EXPECT_EQ(stub.get_method(1), nullptr);
        zor::msg_handler* owner = nullptr;
        EXPECT_EQ(stub.find_method(1, owner), nullptr);
        EXPECT_EQ(rt.get_plugins().count(), 0u);
    }
}

TEST(msg_stub, a_plugin_that_fails_to_load_gives_no_method) {
    zor::zorcore rt;
    published guard(&rt);
    zor::plugin_conf conf = conf_named("calcplugin");  // its path does not exist
    zor::msg_stub stub("calc", &conf);
    // Asking for a method is what triggers the load. When that fails the caller just gets null,
    // and neither a replacer nor a plugin entry is left behind.
    EXPECT_EQ(stub.get_method(1), nullptr);
    EXPECT_EQ(stub.get_replacer(), nullptr);
    EXPECT_EQ(rt.get_plugins().count(), 0u);
}

}  // namespace
