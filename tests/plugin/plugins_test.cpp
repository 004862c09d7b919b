// The plugin registry with real plugin modules: loading, names, order, removal, lists.
#include <zor/plugin.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixtures.h"
#include "support/recording_channel.h"

using namespace zor;
using zor_test::events;
using zor_test::module_mapped;

namespace {

// Exercises the plugins registry with real modules: loading from records, paths and XML lists,
// then finding, adding, removing and clearing. Results are judged from three sides: the returned
// code, the reported names in list order, and the log of entries the modules ran. That log is
// shared by the modules and grows until it is cleared, so a test clears it after its preparation
// to see only the calls it is about. A plugin in the list belongs to the registry, which runs its
// cleanup on removal, on clear and on its own destruction.
class plugin_registry : public zor_test::plugin_fixture {};

plugin_conf make_conf(const char* name, const char* path) {
    // Zeroing first matters: strncpy is given one byte less than the field, so the last byte stays
    // NUL even when the text is cut.
    plugin_conf c{};
    std::strncpy(c.name, name, sizeof c.name - 1);
    std::strncpy(c.path, path, sizeof c.path - 1);
    return c;
}

// The reported names in list order, joined by ','.
std::string names(const plugins& reg) {
    std::string s;
    for (unsigned i = 0; i < reg.count(); ++i) {
        if (i) s += ',';
        s += reg.get_plugin(i)->get_name();
    }
    return s;
}

// Loads generic, named and cplug, in that order.
void load_three(plugins& reg) {
    // A failed assertion returns from this helper only, and the calling test goes on.
    ASSERT_RESULT(reg.load_plugin(nullptr, FX_GENERIC_PATH, "generic"), 0);
    ASSERT_RESULT(reg.load_plugin(nullptr, FX_NAMED_PATH, "named"), 0);
    ASSERT_RESULT(reg.load_plugin(nullptr, FX_CPLUG_PATH, "cplug"), 0);
    ASSERT_EQ(names(reg), "generic,named,cplug");
    // Drops the three init calls, so the caller's log begins with what it does next.
    fixture_events_clear();
}

TEST_F(plugin_registry, load_find_and_get) {
    plugins reg;
    EXPECT_EQ(reg.count(), 0u);
    EXPECT_EQ(reg.get_plugin(0), nullptr);
    plugin* p = nullptr;
    ASSERT_RESULT(reg.load_plugin(&p, make_conf("generic", FX_GENERIC_PATH)), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reg.get_plugin(0), p);
    EXPECT_TRUE(p->is_valid());

    plugin* q = nullptr;
    ASSERT_RESULT(reg.load_safe_plugin(&q, make_conf("named", FX_NAMED_PATH)), 0);
    EXPECT_EQ(reg.get_plugin(1), q);
    // A direct load_init hands back the 5, while the registry turns any such success into 0.
    EXPECT_RESULT(reg.load_plugin(nullptr, FX_FIVE_PATH, "five"), 0);  // init gave 5
    EXPECT_EQ(reg.count(), 3u);
    // The valid positions are 0 to count() - 1. With three plugins, 3 is the first one outside,
    // and ~0u is the largest value an unsigned can hold.
    EXPECT_EQ(reg.get_plugin(reg.count()), nullptr);
    EXPECT_EQ(reg.get_plugin(~0u), nullptr);

    EXPECT_EQ(reg.find_plugin("generic"), 0);
    EXPECT_EQ(reg.find_plugin("named"), 1);
    EXPECT_EQ(reg.find_plugin("five"), 2);
    // Names are compared whole and with case, so neither a different case nor a leading part is a
    // match.
    EXPECT_EQ(reg.find_plugin("GENERIC"), -1);
    EXPECT_EQ(reg.find_plugin("gener"), -1);
    EXPECT_EQ(reg.find_plugin(""), -1);
    EXPECT_EQ(reg.find_plugin(nullptr), -1);
    EXPECT_EQ(events(), "generic:plugin_init;named:named_init;five:plugin_init;");
}

// Failed loads hand the code through and leave the list and *out as they were.
TEST_F(plugin_registry, failed_loads_change_nothing) {
    const std::string missing = tmp.path("missing.so");
    // With "_init" added this makes 96 characters, one more than an entry name may have.
    const std::string long_name(91, 'x');
    struct row {
        const char* label;
        const char* path;
        const char* name;
        int result;
    };
    const row rows[] = {
        {"module file missing", missing.c_str(), "missing", ERR_NOT_FOUND},
        {"no init entry for the name", FX_NAMED_PATH, "unnamed", ERR_NO_ENTRY},
        {"init fails", FX_FAILINIT_PATH, "failinit", -1234},
        {"empty path", "", "generic", ERR_BAD_PARAM},
        {"null path", nullptr, "generic", ERR_BAD_PARAM},
        {"null name", FX_GENERIC_PATH, nullptr, ERR_BAD_PARAM},
        {"name too long", FX_GENERIC_PATH, long_name.c_str(), ERR_BAD_PARAM},
    };
    plugins reg;
    // One plugin is already in the list, so a failed load that emptied or reordered it would show.
    ASSERT_RESULT(reg.load_plugin(nullptr, FX_FIVE_PATH, "five"), 0);
    fixture_events_clear();
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // A recognisable non-null value that is compared but not followed. A failed load that set
        // the output to null would go unnoticed if it started as null.
        plugin* marker = reinterpret_cast<plugin*>(&reg);
        plugin* out = marker;
        EXPECT_RESULT(reg.load_plugin(&out, r.path, r.name), r.result);
        EXPECT_EQ(out, marker);
        EXPECT_EQ(names(reg), "five");
    }
    EXPECT_EQ(events(), "failinit:plugin_init;");  // its cleanup never runs
    EXPECT_FALSE(module_mapped(FX_FAILINIT_PATH));
    EXPECT_FALSE(module_mapped(FX_NAMED_PATH));
    EXPECT_FALSE(module_mapped(FX_GENERIC_PATH));
}

TEST_F(plugin_registry, same_record_twice_does_not_open_the_module) {
    plugins reg;
    plugin_conf conf = make_conf("generic", FX_GENERIC_PATH);
    ASSERT_RESULT(reg.load_plugin(nullptr, conf), 0);
    plugin* out = nullptr;
    // The configured name equals the reported name of a listed plugin, so the duplicate is found
    // before any module is opened.
    EXPECT_RESULT(reg.load_plugin(&out, conf), ERR_EXISTS);
    EXPECT_EQ(out, nullptr);
    // The same name with a module file that does not exist: refused by name, not by the
    // loader, so the file was never opened.
    std::strcpy(conf.path, tmp.path("missing.so").c_str());
    EXPECT_RESULT(reg.load_plugin(nullptr, conf), ERR_EXISTS);
    EXPECT_EQ(reg.count(), 1u);
    EXPECT_EQ(events(), "generic:plugin_init;");
}

// The configured name is not the reported one, so the second load gets as far as init;
// the registry refuses it afterwards and its cleanup runs.
TEST_F(plugin_registry, reported_name_loaded_twice) {
    plugins reg;
    // The registry lists this plugin as "reported", so a search for "cfgname" finds nothing and
    // cannot stop the second load early.
    plugin_conf conf = make_conf("cfgname", FX_RENAMED_PATH);
    plugin* first = nullptr;
    ASSERT_RESULT(reg.load_plugin(&first, conf), 0);
    EXPECT_STREQ(first->get_name(), "reported");
    plugin* out = nullptr;
    EXPECT_RESULT(reg.load_plugin(&out, conf), ERR_EXISTS);
    EXPECT_EQ(out, nullptr);
    // Both objects ran init, and the cleanup belongs to the second one, which was refused. The
    // first is still in the list.
    EXPECT_EQ(events(), "renamed:cfgname_init;renamed:cfgname_init;renamed:reported_cleanup;");
    ASSERT_EQ(reg.count(), 1u);
    EXPECT_EQ(reg.get_plugin(0), first);
    EXPECT_TRUE(first->is_valid());
    // Both loads share one mapping of the file. Unloading the refused object gives up its own
    // hold, and the first object's hold keeps the module in place.
    EXPECT_TRUE(module_mapped(FX_RENAMED_PATH));
    plugin_info* info = nullptr;
    // Calling into the module again proves that the first plugin still works after the other one's
    // cleanup.
    EXPECT_RESULT(first->get_info(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "reported");
}

TEST_F(plugin_registry, empty_reported_name) {
    plugins reg;
    ASSERT_RESULT(reg.load_plugin(nullptr, FX_EMPTYNAME_PATH, "emptyname"), 0);
    EXPECT_EQ(reg.find_plugin(""), 0);
    // An empty name takes part in the duplicate check like any other, so a second module reporting
    // one is refused. This is known only after its init has run, hence the cleanup in the log.
    EXPECT_RESULT(reg.load_plugin(nullptr, FX_EMPTYNAME2_PATH, "emptyname2"), ERR_EXISTS);
    EXPECT_EQ(reg.count(), 1u);
    EXPECT_FALSE(module_mapped(FX_EMPTYNAME2_PATH));
    EXPECT_EQ(events(), "emptyname:plugin_init;emptyname2:plugin_init;emptyname2:plugin_cleanup;");
}

TEST_F(plugin_registry, unterminated_record_fields_are_read_within_their_size) {
    plugins reg;
    plugin_conf conf;
    std::memset(&conf, 'x', sizeof conf);                          // no NUL in any field
    EXPECT_RESULT(reg.load_plugin(nullptr, conf), ERR_NOT_FOUND);  // no such module file
    // The name fills its field with no terminator. Even all of it plus "_init" stays below the
    // limit of 95 characters, so the load is not refused for length and goes on to find
    // plugin_init.
    std::memset(conf.name, 'g', sizeof conf.name);
    std::memset(conf.path, 0, sizeof conf.path);
    std::strcpy(conf.path, FX_GENERIC_PATH);
    plugin* p = nullptr;
    ASSERT_RESULT(reg.load_plugin(&p, conf), 0);  // found through plugin_init
    EXPECT_STREQ(p->get_name(), "generic");
    EXPECT_EQ(reg.count(), 1u);
}

TEST_F(plugin_registry, remove_by_position_and_by_pointer) {
    plugins reg;
    load_three(reg);
    // The pointers are taken before anything is removed, because positions shift afterwards while
    // the plugins stay at their addresses.
    plugin* second = reg.get_plugin(1);
    plugin* third = reg.get_plugin(2);

    // The count is one past the last position, so it is the smallest invalid one.
    EXPECT_RESULT(reg.remove(reg.count()), ERR_NOT_FOUND);
    EXPECT_RESULT(reg.remove(static_cast<plugin*>(nullptr)), ERR_NOT_FOUND);
    plugin outsider;  // not in the list: untouched
    ASSERT_RESULT(outsider.load_init(FX_FIVE_PATH), 5);
    EXPECT_RESULT(reg.remove(&outsider), ERR_NOT_FOUND);
    EXPECT_TRUE(outsider.is_valid());
    EXPECT_EQ(names(reg), "generic,named,cplug");
    EXPECT_EQ(events(), "five:plugin_init;");
    fixture_events_clear();

    // The suffix selects removal by position; a plain 0 could equally be converted to a null
    // plugin pointer. The later plugins move up by one, so the former second is now at 0.
    EXPECT_RESULT(reg.remove(0u), 0);
    EXPECT_EQ(reg.count(), 2u);
    EXPECT_EQ(reg.get_plugin(0), second);
    EXPECT_EQ(reg.get_plugin(1), third);
    EXPECT_EQ(reg.get_plugin(2), nullptr);
    EXPECT_FALSE(module_mapped(FX_GENERIC_PATH));
    EXPECT_EQ(events(), "generic:plugin_cleanup;");

    // The plugin loaded third is at position 1 by now. Removal by pointer depends on the address
    // and not on where the plugin stands.
    EXPECT_RESULT(reg.remove(third), 0);
    EXPECT_EQ(names(reg), "named");
    EXPECT_FALSE(module_mapped(FX_CPLUG_PATH));
    EXPECT_RESULT(reg.remove(third), ERR_NOT_FOUND);  // gone already
    EXPECT_EQ(events(), "generic:plugin_cleanup;cplug:plugin_cleanup;");
}

TEST_F(plugin_registry, failing_cleanup_is_not_reported_by_remove) {
    plugins reg;
    ASSERT_RESULT(reg.load_plugin(nullptr, FX_BADCLEANUP_PATH, "badcleanup"), 0);
    // The module's cleanup returns an error, but the plugin leaves the list and is unloaded, and
    // remove gives 0. A caller who needs the cleanup's code has to call unload_cleanup on the
    // plugin.
    EXPECT_RESULT(reg.remove(0u), 0);
    EXPECT_EQ(reg.count(), 0u);
    EXPECT_FALSE(module_mapped(FX_BADCLEANUP_PATH));
    EXPECT_EQ(events(), "badcleanup:plugin_init;badcleanup:plugin_cleanup;");
}

TEST_F(plugin_registry, clear_and_destruction_clean_up_last_first) {
    {
        plugins reg;
        reg.clear();  // empty: nothing happens
        EXPECT_EQ(reg.count(), 0u);
        load_three(reg);
        reg.clear();
        EXPECT_EQ(reg.count(), 0u);
        EXPECT_EQ(reg.get_plugin(0), nullptr);
        // Cleanup runs in reverse order of loading, so a plugin is cleaned up before those that
        // were loaded ahead of it.
        EXPECT_EQ(events(), "cplug:plugin_cleanup;named:named_cleanup;generic:plugin_cleanup;");
        // The registry is usable again after clear.
        ASSERT_RESULT(reg.load_plugin(nullptr, FX_GENERIC_PATH, "generic"), 0);
        ASSERT_RESULT(reg.load_plugin(nullptr, FX_FIVE_PATH, "five"), 0);
        // Forgets the cleanups of clear() and the two new inits, so only the calls made by the
        // registry's destructor are left to compare below.
        fixture_events_clear();
    }
    EXPECT_EQ(events(), "five:plugin_cleanup;generic:plugin_cleanup;");
    EXPECT_FALSE(module_mapped(FX_GENERIC_PATH));
    EXPECT_FALSE(module_mapped(FX_FIVE_PATH));
}

TEST_F(plugin_registry, add_takes_over_only_new_names) {
    plugins reg;
    // Made with new because a successful add hands the object to the registry; the test must not
    // delete it afterwards.
    plugin* mine = new plugin;
    ASSERT_RESULT(mine->load_init(FX_GENERIC_PATH), 0);
    EXPECT_RESULT(reg.add(mine), 0);
    EXPECT_EQ(reg.get_plugin(0), mine);

    // A second object of the same module reports the same name: the caller keeps it.
    plugin twin;
    ASSERT_RESULT(twin.load_init(FX_GENERIC_PATH), 0);
    // This object lives on the stack, so it must stay with the test. A refused add leaves
    // ownership with the caller and does not unload the module.
    EXPECT_RESULT(reg.add(&twin), ERR_EXISTS);
    EXPECT_RESULT(reg.add(mine), ERR_EXISTS);  // already in the list
    EXPECT_RESULT(reg.add(nullptr), ERR_BAD_PARAM);
    EXPECT_EQ(reg.count(), 1u);
    EXPECT_TRUE(twin.is_valid());
    // Two inits for one mapped file: every object runs the init entry for itself, even when the
    // library is already in memory.
    EXPECT_EQ(events(), "generic:plugin_init;generic:plugin_init;");
    // Cleans up the twin alone. The registry's object has its own hold on the library, which
    // therefore stays mapped.
    EXPECT_RESULT(twin.unload_cleanup(), 0);
    EXPECT_TRUE(mine->is_valid());
    EXPECT_TRUE(module_mapped(FX_GENERIC_PATH));  // still held by the registry's plugin
}

TEST_F(plugin_registry, checkdep_is_unsupported) {
    plugins reg;
    plugin_id ids[2] = {};
    // The result is the same for a real array and for null with a count of zero, so it does not
    // depend on the arguments.
    EXPECT_RESULT(reg.checkdep(ids, 2), ERR_UNSUPPORTED);
    EXPECT_RESULT(reg.checkdep(nullptr, 0), ERR_UNSUPPORTED);
}

// The plain C plugin's record, read field by field and byte by byte.
TEST_F(plugin_registry, c_plugin_info_layout) {
    plugins reg;
    plugin* p = nullptr;
    ASSERT_RESULT(reg.load_plugin(&p, FX_CPLUG_PATH, "cplug"), 0);
    EXPECT_STREQ(p->get_name(), "cplug");
    EXPECT_EQ(p->get_ver(), 0x01020304);
    plugin_info* info = nullptr;
    ASSERT_RESULT(p->get_info(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, 348u);
    EXPECT_EQ(info->ver, 0x01020304u);
    EXPECT_EQ(info->reserved1, 0u);
    EXPECT_STREQ(info->name, "cplug");
    EXPECT_STREQ(info->desc, "a plugin written in C");
    for (unsigned char b : info->reserved2) EXPECT_EQ(b, 0);

    // Reads the record at fixed offsets, without the C++ declaration, to prove that both languages
    // lay it out alike. The size is at 0, the version at 4, the name at 12, and the description at
    // 76, which is 12 plus the 64 bytes of the name.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(info);
    uint32_t size = 0, ver = 0;
    // Copying the bytes out avoids reading them through a pointer of another type.
    std::memcpy(&size, bytes + 0, 4);
    std::memcpy(&ver, bytes + 4, 4);
    EXPECT_EQ(size, 348u);
    EXPECT_EQ(ver, 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 12)), "cplug");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 76)), "a plugin written in C");
    EXPECT_EQ(events(), "cplug:plugin_init;cplug:plugin_getinfo;");
}

// Plugin list files: each row writes a list, may load one plugin first, and checks the
// result, the registry's names and the entry calls.
TEST_F(plugin_registry, load_plugins_from_list_files) {
    // Texts are inserted without escaping, so names and module paths must not contain characters
    // that are special in XML.
    auto entry = [](const char* name, const char* path) {
        return std::string("<plugin name=\"") + name + "\"><path>" + path + "</path></plugin>";
    };
    const std::string three = "<plugins>" + entry("generic", FX_GENERIC_PATH) +
                              entry("named", FX_NAMED_PATH) + entry("cplug", FX_CPLUG_PATH) +
                              "</plugins>";
    struct row {
        const char* label;
        std::string xml;  // empty: no file is written
        const char* xpath;
        bool preload_generic;
        int result;
        const char* names;
        const char* events;
    };
    // Loading stops at the first entry that fails, and the plugins loaded before it stay. With
    // generic loaded beforehand and a list of named, generic, cplug, named is added, generic gives
    // ERR_EXISTS and cplug is not tried, which leaves "generic,named". An expression that selects
    // nothing is a success with nothing loaded, while an invalid, empty or null one is an error.
    const row rows[] = {
        {"three entries in order", three, "/plugins/plugin", false, 0, "generic,named,cplug",
         "generic:plugin_init;named:named_init;cplug:plugin_init;"},
        {"relative xpath", three, "plugins/plugin[@name='named']", false, 0, "named",
         "named:named_init;"},
        {"second entry without a path",
         "<plugins>" + entry("generic", FX_GENERIC_PATH) +
             "<plugin name=\"named\"><desc>no path</desc></plugin>" +
             entry("cplug", FX_CPLUG_PATH) + "</plugins>",
         "/plugins/plugin", false, ERR_NOT_FOUND, "generic", "generic:plugin_init;"},
        {"second entry without a name",
         "<plugins>" + entry("generic", FX_GENERIC_PATH) +
             "<plugin><path>" FX_NAMED_PATH "</path></plugin>" + entry("cplug", FX_CPLUG_PATH) +
             "</plugins>",
         "/plugins/plugin", false, ERR_NOT_FOUND, "generic", "generic:plugin_init;"},
        {"an entry whose init fails",
         "<plugins>" + entry("generic", FX_GENERIC_PATH) + entry("failinit", FX_FAILINIT_PATH) +
             entry("cplug", FX_CPLUG_PATH) + "</plugins>",
         "/plugins/plugin", false, -1234, "generic", "generic:plugin_init;failinit:plugin_init;"},
        {"a plugin already loaded",
         "<plugins>" + entry("named", FX_NAMED_PATH) + entry("generic", FX_GENERIC_PATH) +
             entry("cplug", FX_CPLUG_PATH) + "</plugins>",
         "/plugins/plugin", true, ERR_EXISTS, "generic,named", "named:named_init;"},
        {"xpath selects nothing", three, "/plugins/nothing", false, 0, "", ""},
        {"invalid xpath", three, "/plugins/[", false, ERR_BAD_PARAM, "", ""},
        {"empty xpath", three, "", false, ERR_BAD_PARAM, "", ""},
        {"malformed file", "<plugins><plugin name=\"g\">", "/plugins/plugin", false, ERR_BAD_PARAM,
         "", ""},
        {"file missing", "", "/plugins/plugin", false, ERR_NOT_FOUND, "", ""},
        {"null xpath", three, nullptr, false, ERR_BAD_PARAM, "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // An empty text stands for the missing file: the path is composed but nothing is written
        // there. The other rows overwrite the same list.xml.
        const std::string file =
            r.xml.empty() ? tmp.path("missing.xml") : tmp.write("list.xml", r.xml);
        // Each row has its own registry, so plugins loaded by one row cannot cause duplicates in
        // the next.
        plugins reg;
        if (r.preload_generic) {
            ASSERT_RESULT(reg.load_plugin(nullptr, FX_GENERIC_PATH, "generic"), 0);
        }
        // Cleared at this point to drop two things: the init of the plugin loaded beforehand, and
        // the cleanups run when the previous row's registry was destroyed.
        fixture_events_clear();
        EXPECT_RESULT(reg.load_plugins(file.c_str(), r.xpath), r.result);
        EXPECT_EQ(names(reg), r.names);
        EXPECT_EQ(events(), r.events);
    }
    plugins reg;
    // The null file name is tried with a valid expression, so the error can only be about the
    // file.
    EXPECT_RESULT(reg.load_plugins(nullptr, "/plugins/plugin"), ERR_BAD_PARAM);
}

}  // namespace
