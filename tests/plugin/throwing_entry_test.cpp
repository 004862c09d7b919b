// A C++ plugin whose init or cleanup entry throws (the real module built from
// tests/fixtures/plugins/throwing_plugin.cpp): the load or the unload fails with ERR_FAILED
// and the exception's text, and the program goes on.
#include <zor/plugin.h>
#include <zor/runtime.h>

#include <string>

#include "plugin_fixtures.h"
#include "support/recording_channel.h"

using namespace zor;
using zor_test::module_mapped;

namespace {

// The modules register their interface in the published runtime.
class throwing_entry : public zor_test::plugin_fixture {
   protected:
    void SetUp() override {
        zor_test::plugin_fixture::SetUp();
        m_before = set_zor(&core);
    }
    void TearDown() override { set_zor(m_before); }
    zorcore core;

   private:
    zorcore* m_before = nullptr;
};

TEST_F(throwing_entry, an_init_that_throws_is_a_load_failure_with_its_text) {
    struct row {
        const char* how;
        bool registry;  // through plugins::load_plugin, else plugin::load_init
    };
    const row rows[] = {{"plugin", false}, {"registry", true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.how);
        if (r.registry) {
            plugins reg;
            plugin* out = nullptr;
            EXPECT_RESULT(reg.load_plugin(&out, FX_THROW_INIT_PATH, "thrower"), ERR_FAILED);
            EXPECT_EQ(reg.count(), 0u);
            EXPECT_EQ(out, nullptr);
        } else {
            plugin p;
            EXPECT_RESULT(p.load_init(FX_THROW_INIT_PATH, "thrower"), ERR_FAILED);
            EXPECT_FALSE(p.is_valid());
        }
        EXPECT_EQ(std::string(plugin::entry_failure()),
                  "its init entry threw: init failed: /srv/secret/config.xml is unreadable");
        EXPECT_FALSE(module_mapped(FX_THROW_INIT_PATH));
        EXPECT_LT(core.get_dispatcher().get_handler_type("thrower"), 0);
    }
    // The next entry that does not throw clears the text.
    plugin ok;
    ASSERT_RESULT(ok.load_init(FX_THROW_SERVE_PATH, "thrower"), 0);
    EXPECT_STREQ(plugin::entry_failure(), "");
    EXPECT_GT(core.get_dispatcher().get_handler_type("thrower"), 0);
}

TEST_F(throwing_entry, a_cleanup_that_throws_is_an_unload_failure_and_unloads) {
    {
        plugin p;
        ASSERT_RESULT(p.load_init(FX_THROW_CLEANUP_PATH, "thrower"), 0);
        ASSERT_TRUE(module_mapped(FX_THROW_CLEANUP_PATH));
        EXPECT_RESULT(p.unload_cleanup(), ERR_FAILED);
        EXPECT_EQ(std::string(plugin::entry_failure()), "its cleanup entry threw: cleanup failed");
        EXPECT_FALSE(p.is_valid());
        EXPECT_FALSE(module_mapped(FX_THROW_CLEANUP_PATH));
    }
    // From a destructor (the registry's clear, a plugin going out of scope) it must not
    // end the program either.
    {
        plugins reg;
        ASSERT_RESULT(reg.load_plugin(nullptr, FX_THROW_CLEANUP_PATH, "thrower"), 0);
        EXPECT_EQ(reg.count(), 1u);
    }
    EXPECT_EQ(std::string(plugin::entry_failure()), "its cleanup entry threw: cleanup failed");
    EXPECT_FALSE(module_mapped(FX_THROW_CLEANUP_PATH));
    EXPECT_LT(core.get_dispatcher().get_handler_type("thrower"), 0);
}

}  // namespace
