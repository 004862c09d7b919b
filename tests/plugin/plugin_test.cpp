// One plugin module: entry names, results, unloading and the identity the init reports.
#include <zor/plugin.h>

#include <cstring>
#include <string>

#include "plugin_fixtures.h"
#include "support/recording_channel.h"

using namespace zor;
using zor_test::events;
using zor_test::module_mapped;

namespace {

// Drives single plugin objects through load_init, get_info and unload_cleanup against real fixture
// modules. Entries run by a module are added to a shared text log, which the tests compare with
// the exact calls expected; module_mapped then tells whether the library is still in the process.
// The log is cleared before each test, and tests with several cases clear it themselves where
// needed. A plugin object that goes out of scope still loaded runs its cleanup and unloads, so
// checks on the log depend on where the object's scope ends.
class plugin_module : public zor_test::plugin_fixture {};

// Exposes the protected entry lookup.
struct plugin_probe : plugin {
    using plugin::get_plugin_func;
};

TEST_F(plugin_module, new_object_is_empty) {
    plugin p;
    EXPECT_STREQ(p.get_name(), "");
    EXPECT_EQ(p.get_ver(), 0);
    EXPECT_FALSE(p.is_valid());
    plugin_info* info = reinterpret_cast<plugin_info*>(&p);  // any non-null marker
    // With no module loaded the lookup fails, and the caller's pointer must keep its old value
    // instead of being set to null.
    EXPECT_RESULT(p.get_info(&info), ERR_NO_ENTRY);
    EXPECT_EQ(info, reinterpret_cast<plugin_info*>(&p));
    // Unloading an empty object counts as success and runs no entry.
    EXPECT_RESULT(p.unload_cleanup(), 0);
    EXPECT_EQ(events(), "");
}

// Which init entry runs for which call, what it returns and what is left loaded.
TEST_F(plugin_module, init_entry_naming_and_results) {
    struct row {
        const char* label;
        const char* path;
        const char* name;  // null: the one-argument load_init
        int result;
        bool loaded;
        const char* reported;
        int ver;
        const char* after_load;  // events right after load_init
        const char* after_drop;  // events after the object is destroyed
    };
    // A non-negative init result counts as loaded and is handed back as it is, as with 5. A
    // negative one unloads the module without running its cleanup, but the name and version that
    // init had already written remain: "failinit" and 9. When no init entry is found, the name
    // stays empty and the version 0.
    const row rows[] = {
        {"generic", FX_GENERIC_PATH, nullptr, 0, true, "generic", 0x01020304,
         "generic:plugin_init;", "generic:plugin_init;generic:plugin_cleanup;"},
        {"both, one-argument", FX_BOTH_PATH, nullptr, 0, true, "both", 1, "both:plugin_init;",
         "both:plugin_init;both:plugin_cleanup;"},
        {"both, configured: generic wins", FX_BOTH_PATH, "both", 0, true, "both", 1,
         "both:plugin_init;", "both:plugin_init;both:plugin_cleanup;"},
        {"named only, one-argument", FX_NAMED_PATH, nullptr, ERR_NO_ENTRY, false, "", 0, "", ""},
        {"named only, configured", FX_NAMED_PATH, "named", 0, true, "named", 1, "named:named_init;",
         "named:named_init;named:named_cleanup;"},
        {"named only, other name", FX_NAMED_PATH, "nameless", ERR_NO_ENTRY, false, "", 0, "", ""},
        {"init returns 5", FX_FIVE_PATH, nullptr, 5, true, "five", 1, "five:plugin_init;",
         "five:plugin_init;five:plugin_cleanup;"},
        {"init writes a name and fails", FX_FAILINIT_PATH, nullptr, -1234, false, "failinit", 9,
         "failinit:plugin_init;", "failinit:plugin_init;"},
        {"plain C", FX_CPLUG_PATH, nullptr, 0, true, "cplug", 0x01020304, "cplug:plugin_init;",
         "cplug:plugin_init;cplug:plugin_cleanup;"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // SetUp clears the log once per test, so each row has to drop the calls of the row before
        // it.
        fixture_events_clear();
        {
            plugin p;
            // The two overloads differ in lookup: without a name only plugin_init can be found,
            // with one the named entry is a second choice.
            int got = r.name ? p.load_init(r.path, r.name) : p.load_init(r.path);
            EXPECT_RESULT(got, r.result);
            EXPECT_EQ(p.is_valid(), r.loaded);
            // This asks about the whole process, so it is meaningful only while no other object
            // holds the same module.
            EXPECT_EQ(module_mapped(r.path), r.loaded);
            EXPECT_STREQ(p.get_name(), r.reported);
            EXPECT_EQ(p.get_ver(), r.ver);
            EXPECT_EQ(events(), r.after_load);
        }
        // The inner scope has ended, so the destructor has run by now. A loaded row gains its
        // cleanup call here, and a failed row gains nothing.
        EXPECT_EQ(events(), r.after_drop);
        EXPECT_FALSE(module_mapped(r.path));
    }
}

// Failures before any entry runs: nothing is loaded and the object stays empty.
TEST_F(plugin_module, load_failures_leave_the_object_empty) {
    // The file exists and can be read, so the loader refuses it for its content. The result is
    // still ERR_NOT_FOUND, the same as for a missing file.
    const std::string not_a_module = tmp.write("not_a_module.so", "this is text\n");
    const std::string missing = tmp.path("missing.so");
    const std::string name90(90, 'x');  // 90 + "_init" = 95 characters: composed
    const std::string name91(91, 'x');  // 96 characters: refused
    struct row {
        const char* label;
        const char* path;
        const char* name;
        int result;
        bool loader_error;  // the loader explains itself in module::last_error()
    };
    // The last row uses a module that would load without trouble, so its refusal comes from the
    // length of the name alone. The rows marked false fail on their arguments, and the loader's
    // message is not looked at for them.
    const row rows[] = {
        {"file does not exist", missing.c_str(), nullptr, ERR_NOT_FOUND, true},
        {"file does not exist, configured", missing.c_str(), "generic", ERR_NOT_FOUND, true},
        {"not a shared library", not_a_module.c_str(), nullptr, ERR_NOT_FOUND, true},
        {"empty path", "", nullptr, ERR_BAD_PARAM, false},
        {"null path", nullptr, "generic", ERR_BAD_PARAM, false},
        {"name too long for an entry name", FX_GENERIC_PATH, name91.c_str(), ERR_BAD_PARAM, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        plugin p;
        int got = r.name ? p.load_init(r.path, r.name) : p.load_init(r.path);
        EXPECT_RESULT(got, r.result);
        EXPECT_FALSE(p.is_valid());
        EXPECT_STREQ(p.get_name(), "");
        if (r.loader_error) {
            EXPECT_STRNE(vodavu::module::last_error(), "");
        }
    }
    // Checked once after the loop, because no row may run an entry: the log must still be as empty
    // as SetUp left it.
    EXPECT_EQ(events(), "");
    EXPECT_FALSE(module_mapped(FX_GENERIC_PATH));

    plugin longest;
    // The composed name of 95 characters is accepted, though the module has no such entry. The
    // load succeeds through plugin_init, so the limit applies to the given name even when the
    // generic entry is the one used.
    EXPECT_RESULT(longest.load_init(FX_GENERIC_PATH, name90.c_str()), 0);
    EXPECT_STREQ(longest.get_name(), "generic");
}

// The reported name, not the configured one, finds cleanup and getinfo.
TEST_F(plugin_module, cleanup_and_getinfo_under_the_reported_name) {
    plugin p;
    // The configured name serves only to find cfgname_init. Once that has run, the object goes by
    // the name the init wrote.
    ASSERT_RESULT(p.load_init(FX_RENAMED_PATH, "cfgname"), 0);
    EXPECT_STREQ(p.get_name(), "reported");
    plugin_info* info = nullptr;
    ASSERT_RESULT(p.get_info(&info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "reported");
    EXPECT_RESULT(p.unload_cleanup(), 0);
    // The log shows the switch of names: the first call is found under "cfgname", the two later
    // ones under "reported".
    EXPECT_EQ(events(), "renamed:cfgname_init;renamed:reported_getinfo;renamed:reported_cleanup;");
    EXPECT_FALSE(p.is_valid());
    EXPECT_FALSE(module_mapped(FX_RENAMED_PATH));
    EXPECT_STREQ(p.get_name(), "reported");  // kept after unloading
}

TEST_F(plugin_module, entries_only_under_the_configured_name_are_not_found) {
    plugin p;
    // Init reports "other", and neither a generic entry nor one under that name exists for the
    // later calls.
    ASSERT_RESULT(p.load_init(FX_CONFONLY_PATH, "confonly"), 0);
    EXPECT_STREQ(p.get_name(), "other");
    plugin_info* info = nullptr;
    EXPECT_RESULT(p.get_info(&info), ERR_NO_ENTRY);
    EXPECT_EQ(info, nullptr);
    // A missing cleanup entry is returned as an error, but the module is unloaded all the same.
    // Callers must not take the error to mean that the plugin is still loaded.
    EXPECT_RESULT(p.unload_cleanup(), ERR_NO_ENTRY);
    EXPECT_FALSE(p.is_valid());
    EXPECT_FALSE(module_mapped(FX_CONFONLY_PATH));
    EXPECT_EQ(events(), "confonly:confonly_init;");
}

TEST_F(plugin_module, failing_cleanup_is_reported_and_the_module_unloaded) {
    plugin p;
    ASSERT_RESULT(p.load_init(FX_BADCLEANUP_PATH), 0);
    // The cleanup's own code is passed on, and the object ends up empty as after a successful
    // unload.
    EXPECT_RESULT(p.unload_cleanup(), -4321);
    EXPECT_FALSE(p.is_valid());
    EXPECT_FALSE(module_mapped(FX_BADCLEANUP_PATH));
    EXPECT_EQ(events(), "badcleanup:plugin_init;badcleanup:plugin_cleanup;");
}

TEST_F(plugin_module, cleanup_runs_exactly_once) {
    {
        plugin p;
        ASSERT_RESULT(p.load_init(FX_GENERIC_PATH), 0);
        EXPECT_RESULT(p.unload_cleanup(), 0);
        // The first call leaves the object empty, so the second has nothing to do and returns 0.
        // The destructor at the end of the scope is the third chance for a repeated cleanup.
        EXPECT_RESULT(p.unload_cleanup(), 0);
    }
    EXPECT_EQ(events(), "generic:plugin_init;generic:plugin_cleanup;");
}

// A second load on a loaded object would drop the first module without its cleanup.
TEST_F(plugin_module, load_over_a_loaded_module_is_refused) {
    plugin p;
    ASSERT_RESULT(p.load_init(FX_GENERIC_PATH), 0);
    // The refusal comes before the new file is opened: FX_FIVE_PATH is not mapped afterwards and
    // its init is not in the log.
    EXPECT_RESULT(p.load_init(FX_FIVE_PATH), ERR_EXISTS);
    EXPECT_RESULT(p.load_init(FX_NAMED_PATH, "named"), ERR_EXISTS);
    EXPECT_STREQ(p.get_name(), "generic");
    EXPECT_TRUE(module_mapped(FX_GENERIC_PATH));
    EXPECT_FALSE(module_mapped(FX_FIVE_PATH));
    // The object is still loaded at this point, so the generic cleanup is not in the log yet.
    EXPECT_EQ(events(), "generic:plugin_init;");
}

// An init entry that fills all 64 name bytes: the name is cut to 63 characters.
TEST_F(plugin_module, unterminated_reported_name_is_cut) {
    plugin p;
    ASSERT_RESULT(p.load_init(FX_LONGNAME_PATH), 0);
    // Building the string relies on a NUL within the name, which the plugin object has to supply
    // because the module did not.
    EXPECT_EQ(std::string(p.get_name()), std::string(63, 'n'));
    EXPECT_RESULT(p.unload_cleanup(), 0);
    EXPECT_EQ(events(), "longname:plugin_init;longname:plugin_cleanup;");
}

TEST_F(plugin_module, get_info_hands_out_the_plugin_record) {
    plugin p;
    ASSERT_RESULT(p.load_init(FX_GENERIC_PATH), 0);
    plugin_info* info = nullptr;
    ASSERT_RESULT(p.get_info(&info), 0);
    ASSERT_NE(info, nullptr);
    // The size the module writes into its record, in bytes.
    EXPECT_EQ(info->size, 348u);
    EXPECT_EQ(info->ver, 0x01020304u);
    EXPECT_STREQ(info->name, "generic");
    EXPECT_RESULT(p.get_info(nullptr), ERR_BAD_PARAM);
    // A single getinfo call is logged although get_info was called twice: the null argument is
    // refused before the module's entry runs.
    EXPECT_EQ(events(), "generic:plugin_init;generic:plugin_getinfo;");
}

// The lookup rule itself: "plugin" + suffix first, then name + suffix.
TEST_F(plugin_module, entry_lookup_order) {
    // Both probes stay loaded for the whole test. The rows refer to them, and module_symbol can
    // look into a module only while it is mapped.
    plugin_probe both;
    ASSERT_RESULT(both.load_init(FX_BOTH_PATH), 0);
    plugin_probe named;
    ASSERT_RESULT(named.load_init(FX_NAMED_PATH, "named"), 0);
    const std::string huge(1000, 'q');
    struct row {
        const char* label;
        const plugin_probe& p;
        const char* path;
        const char* name;
        const char* suffix;
        const char* expected;  // symbol expected, null for none
    };
    // The name must match as a whole and in case: neither "nam" nor "NAMED" finds named_init. A
    // name of 1000 characters or a null one gives null, not a crash or a cut-down lookup.
    const row rows[] = {
        {"generic wins", both, FX_BOTH_PATH, "both", "_init", "plugin_init"},
        {"generic cleanup", both, FX_BOTH_PATH, "both", "_cleanup", "plugin_cleanup"},
        {"no getinfo at all", both, FX_BOTH_PATH, "both", "_getinfo", nullptr},
        {"named", named, FX_NAMED_PATH, "named", "_init", "named_init"},
        {"named getinfo", named, FX_NAMED_PATH, "named", "_getinfo", "named_getinfo"},
        {"other name", named, FX_NAMED_PATH, "nam", "_init", nullptr},
        {"case matters", named, FX_NAMED_PATH, "NAMED", "_init", nullptr},
        {"name far too long", named, FX_NAMED_PATH, huge.c_str(), "_init", nullptr},
        {"null name", named, FX_NAMED_PATH, nullptr, "_init", nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Asks the dynamic linker for the symbol directly, as an independent answer to compare
        // with. The handle used for this is closed again, but the probe's own hold keeps the
        // address valid.
        void* want = r.expected ? zor_test::module_symbol(r.path, r.expected) : nullptr;
        if (r.expected) {
            // Without this check, a symbol missing from the fixture module would make both sides
            // null and the comparison would pass.
            ASSERT_NE(want, nullptr);
        }
        EXPECT_EQ(r.p.get_plugin_func(r.name, r.suffix), want);
    }
}

}  // namespace
